// ISamplePosition.h: a position in samples, as read by FormatPosition.
#pragma once
#include "kernel/IObject.h"

// Position in samples: slot 2 the total and slot 4 the current sample. No class of the program
// answers it; it is named so that a player or reader could.
class ISamplePosition : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SamplePosition;
    // Slot 2: the number of samples.
    virtual int64_t GetTotal() = 0;
    // Slot 3: not read by this program.
    virtual int64_t GetReserved3() = 0;
    // Slot 4: the current sample; negative when unknown.
    [[nodiscard]] virtual int64_t GetPosition() = 0;
};
