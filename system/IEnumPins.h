// IEnumPins.h: the pins of a filter.
#pragma once
#include "system/GraphTypes.h"

class IPin;

// A snapshot of a filter's pins in the filter's order.
class IEnumPins : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphEnumPins;
    // Slot 2: the next pin with a reference. S_OK; S_FALSE past the last one; E_POINTER.
    [[nodiscard]] virtual int32_t Next(IPin** ppPin) = 0;
    // Slot 3: back before the first pin. S_OK.
    virtual int32_t Reset() = 0;
};
