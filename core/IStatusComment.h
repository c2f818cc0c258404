// IStatusComment.h: the short status text an object gives about itself (316).
#pragma once
#include "kernel/IObject.h"

class IWideString;

// A short status text that an object gives about itself (the event manager answers it); the
// string constructor's DescribeObject and GetStatusComment ask any object for it.
class IStatusComment : public IObject {
public:
    static constexpr InterfaceId kIid = IID_StatusComment;
    // Slot 2: the status text with one reference owned by the caller, or null when there is none.
    virtual void GetStatusComment(IWideString** ppOut) = 0;

protected:
    IStatusComment() = default;
    ~IStatusComment() = default;
};
