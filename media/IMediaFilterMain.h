// IMediaFilterMain.h: a media filter's main interface (331, 332).
#pragma once
#include "media/IMediaSampleSink.h"

// The main interface of a filter base: the three sample-sink slots, which the class follows with
// its hooks. Answered for 1, 331 and 332 by the filter base.
class IMediaFilterMain : public IMediaSampleSink {
public:
    static constexpr InterfaceId kIid = IID_MediaFilterMain;

protected:
    IMediaFilterMain() = default;
    ~IMediaFilterMain() = default;
};
