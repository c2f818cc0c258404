// IMediaBypassFilter.h: the main interface of the filters with a bypass switch (470).
#pragma once
#include "media/IMediaFilterMain.h"

// The main interface plus a bypass switch: with bypass set, samples go straight to the
// downstream. Answered for 470 (and 280, 471, 473 by the classes that list them).
class IMediaBypassFilter : public IMediaFilterMain {
public:
    static constexpr InterfaceId kIid = IID_MediaBypassFilter;

    // Slot 5: sets or clears the bypass.
    virtual void SetBypass(bool bBypass) = 0;
    // Slot 6: the bypass.
    virtual bool GetBypass() = 0;

protected:
    IMediaBypassFilter() = default;
    ~IMediaBypassFilter() = default;
};
