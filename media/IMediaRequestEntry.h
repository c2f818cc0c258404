// IMediaRequestEntry.h: requests that an element translates through its inner processor (1173).
#pragma once
#include "kernel/IObject.h"

class IMediaRequestEntry : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaRequestEntry;

    // Slot 2: the element's answer to a request; 0 when it takes none.
    virtual int32_t TranslateRequest(int32_t nRequest, void* pArgument) = 0;

protected:
    IMediaRequestEntry() = default;
    ~IMediaRequestEntry() = default;
};
