// IDelegate.h: the delegate (1361), its name (1379), the cancel part (12) and the asynchronous
// operation handle (1393).
#pragma once
#include "kernel/IObject.h"

// A unit of work handed around the system: a reference-counted object that carries a callable, the
// values it works on and a name for statistics (CDelegate in kernel/Delegate.h is the one family
// that implements it). A delegate has no lock: one delegate object must not be invoked from two
// threads at once, so executors that may run the same work concurrently invoke clones.
class IDelegate : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Delegate;

    // Slot 2: runs the callable. The int-result, int-argument and int-function kinds return the
    // callable's result; the plain and object-function kinds return XRES_OK (no information).
    virtual int32_t Invoke() = 0;
    // Slot 3: a new delegate of the same kind with the same name, value members (object members
    // with a reference added), holder (reference added) and a copy of the callable; *ppOut carries
    // one reference, null when memory ran out. The clone is invoked independently of this one.
    virtual void Clone(IDelegate** ppOut) = 0;
};

// Something whose asynchronous work can be cancelled: a handle, a socket, a data buffer's fill.
// Any thread.
class ICancelable : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Cancelable;

    // Slot 2: cancels (for a handle: completes) the work. XRES_OK; XRES_NOTIMPL for a delegate,
    // which cannot be cancelled.
    [[nodiscard]] virtual int32_t Cancel() = 0;
};

// The name of a delegate, as the executor's statistics show it ("CInetSocket::Close").
class IDelegateName : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DelegateName;

    // Slot 2: the NUL-terminated narrow name the creator gave (not copied: a static text), or null
    // when the delegate has none.
    virtual const char* GetName() = 0;
};

// The handle that an asynchronous call returns (CAsyncOperation in kernel/AsyncOperation.h): the
// caller cancels it to complete or abandon the work; the handle answers ICancelable (12) and
// IObject (1) with this same interface. Any thread.
class IAsyncOperation : public ICancelable {
public:
    static constexpr InterfaceId kIid = IID_AsyncOperation;
    // Slot 2 is ICancelable::Cancel: with pending parts it only uses one up; otherwise it marks the
    // handle done and calls its completion, second and third targets on the calling thread,
    // outside the handle's lock. XRES_OK.
};
