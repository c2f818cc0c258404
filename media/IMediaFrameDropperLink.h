// IMediaFrameDropperLink.h: gives a video decoder its frame dropper (531).
#pragma once
#include "kernel/IObject.h"

class IMediaFrameDropperLink : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaFrameDropperLink;

    // Slot 2: the dropper (an object answering IMediaFrameDropper; borrowed, a reference is kept;
    // null removes it). XRES_OK.
    virtual int32_t SetFrameDropper(IObject* pDropper) = 0;

protected:
    IMediaFrameDropperLink() = default;
    ~IMediaFrameDropperLink() = default;
};
