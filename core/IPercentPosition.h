// IPercentPosition.h: progress as a part of a whole, as read by FormatPosition.
#pragma once
#include "kernel/IObject.h"

// Progress as a part of a whole: slot 2 the whole and slot 4 the part done. No class of the
// program answers it; it is named so that a player or reader could.
class IPercentPosition : public IObject {
public:
    static constexpr InterfaceId kIid = IID_PercentPosition;
    // Slot 2: the whole; 0 or less when unknown.
    virtual int64_t GetTotal() = 0;
    // Slot 3: not read by this program.
    virtual int64_t GetReserved3() = 0;
    // Slot 4: the part done; negative when unknown.
    [[nodiscard]] virtual int64_t GetPosition() = 0;
};
