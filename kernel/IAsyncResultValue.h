// IAsyncResultValue.h: the result value of an asynchronous lookup (562).
#pragma once
#include "kernel/IObject.h"

// Carries the object an asynchronous operation found to its completion. No class of the program
// implements it: callers create it by id and fail clearly when it cannot be made.
class IAsyncResultValue : public IObject {
public:
    static constexpr InterfaceId kIid = IID_AsyncResultValue;

    // Slot 2: takes pValue (a reference is added; null: nothing found) in place of the held one.
    // XRES_OK.
    virtual int32_t SetValue(IObject* pValue) = 0;
    // Slot 3: the held object with a reference added, or null.
    virtual void GetValue(IObject** ppOut) = 0;
};
