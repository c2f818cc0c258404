// IMediaObjectSource.h: a filter that hands out objects on request (340).
#pragma once
#include "kernel/IObject.h"

class IMediaObjectSource : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaObjectSource;

    // Slot 2: the object asked for by nArgument with one reference for the caller, or null.
    virtual void RequestObject(IObject** ppOut, int32_t nArgument) = 0;

protected:
    IMediaObjectSource() = default;
    ~IMediaObjectSource() = default;
};
