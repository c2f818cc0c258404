// IMediaObserverControl.h: passes a control call to a transform filter's type observer (377).
#pragma once
#include "kernel/IObject.h"

class IMediaObserverControl : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaObserverControl;

    // Slot 2: the observer's OnControl answer; XRES_NOTIMPL without an observer.
    virtual int32_t ObserverControl(void* pArgument) = 0;

protected:
    IMediaObserverControl() = default;
    ~IMediaObserverControl() = default;
};
