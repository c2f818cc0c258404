// ITimePosition.h: a position in time, as read by FormatPosition.
#pragma once
#include "kernel/IObject.h"

// Where an object stands in the stream it plays or reads, as read by FormatPosition (with
// ISamplePosition and IPercentPosition). No class of the program answers these three; they are
// named so that a player or reader could.
// Position in time: slot 2 the total and slot 4 the position, both in 100-ns units.
class ITimePosition : public IObject {
public:
    static constexpr InterfaceId kIid = IID_TimePosition;
    // Slot 2: the total length in 100-ns units; below -1 when unknown.
    [[nodiscard]] virtual int64_t GetTotal() = 0;
    // Slot 3: not read by this program.
    virtual int64_t GetReserved3() = 0;
    // Slot 4: the position in 100-ns units; negative when unknown.
    [[nodiscard]] virtual int64_t GetPosition() = 0;
};
