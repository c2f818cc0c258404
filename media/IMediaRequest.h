// IMediaRequest.h: a request passed into a media filter (374).
#pragma once
#include "kernel/IObject.h"

class IMediaRequest : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaRequest;

    // Slot 2: a request and its argument; the filter's answer (0 when it takes none).
    virtual int32_t ForwardRequest(int32_t nRequest, void* pArgument) = 0;

protected:
    IMediaRequest() = default;
    ~IMediaRequest() = default;
};
