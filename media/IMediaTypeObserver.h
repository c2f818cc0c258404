// IMediaTypeObserver.h: told of a transform filter's type changes (378).
#pragma once
#include "kernel/IObject.h"

// No class of the program implements it: the transform base creates one by id and works without.
class IMediaTypeObserver : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeObserver;

    // Slot 2: a control call passed in through the filter's 377; the observer's answer.
    virtual int32_t OnControl(void* pArgument) = 0;
    // Slot 3: the filter's new input type (borrowed; may be null).
    virtual void OnInputType(IObject* pType) = 0;
    // Slot 4: the filter's new output type (borrowed; may be null).
    virtual void OnOutputType(IObject* pType) = 0;

protected:
    IMediaTypeObserver() = default;
    ~IMediaTypeObserver() = default;
};
