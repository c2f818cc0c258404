// IEnumMoniker.h: the devices of a category.
#pragma once
#include "system/GraphTypes.h"

class IMoniker;

// The devices of one category in the order the system gives them.
class IEnumMoniker : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphEnumMoniker;
    // Slot 2: the next device with a reference. S_OK; S_FALSE past the last one; E_POINTER.
    [[nodiscard]] virtual int32_t Next(IMoniker** ppMoniker) = 0;
    // Slot 3: back before the first device. S_OK.
    virtual int32_t Reset() = 0;
};
