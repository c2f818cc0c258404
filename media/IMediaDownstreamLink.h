// IMediaDownstreamLink.h: links a media filter to the next one (302, 304).
#pragma once
#include "kernel/IObject.h"

class IMediaDownstreamLink : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaDownstreamLink;

    // Slot 2: the object samples go to next (borrowed; the filter keeps a reference; null
    // unlinks). The filter's result; XRES_OK for the bases.
    [[nodiscard]] virtual int32_t SetDownstream(IObject* pObject) = 0;

protected:
    IMediaDownstreamLink() = default;
    ~IMediaDownstreamLink() = default;
};
