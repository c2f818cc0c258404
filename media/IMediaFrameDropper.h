// IMediaFrameDropper.h: tells a video decoder to drop pictures it need not show.
#pragma once
#include "kernel/IObject.h"

// Set on a video decoder through IMediaFrameDropperLink; asked before each non-reference picture.
class IMediaFrameDropper : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaFrameDropper;

    // Slot 2: how many pictures should be dropped now; above 0 drops the next non-reference one.
    virtual int32_t GetDropCount() = 0;
    // Slot 3: one picture was dropped. XRES_OK.
    virtual int32_t DropFrame() = 0;

protected:
    IMediaFrameDropper() = default;
    ~IMediaFrameDropper() = default;
};
