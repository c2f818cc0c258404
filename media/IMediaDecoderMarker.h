// IMediaDecoderMarker.h: interface 533 of the video decoder, one operation answering 1.
#pragma once
#include "kernel/IObject.h"

class IMediaDecoderMarker : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaDecoderMarker;

    // Slot 2: 1 for a video decoder.
    virtual int32_t QueryMarker() = 0;

protected:
    IMediaDecoderMarker() = default;
    ~IMediaDecoderMarker() = default;
};
