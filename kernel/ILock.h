// ILock.h: a re-entrant lock object (interface 14).
#pragma once
#include "kernel/IObject.h"

class ILock : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Lock;
    // Slot 2: enters the lock; re-entrant for the thread that holds it.
    virtual void Lock() = 0;
    // Slot 3: leaves it.
    virtual void Unlock() = 0;
    // Slot 4: runs the destructor; with bit 0 also frees the object.
    virtual void DeletingDestructor(int32_t nFlags) = 0;
};
