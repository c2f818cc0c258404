// IDestStreamLimit.h: the largest write a destination takes.
#pragma once
#include "kernel/IObject.h"

// How many bytes a destination takes at most in one write; answered by size-limited destinations.
class IDestStreamLimit : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DestStreamLimit;

    // Slot 2: the limit in bytes; negative for none.
    [[nodiscard]] virtual int32_t GetLimit() = 0;
};
