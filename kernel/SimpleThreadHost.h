// SimpleThreadHost.h: the thread host (ISimpleThreadHost, 1427), which runs a delegate as the step
// of a thread, and its implementation CSimpleThreadHost.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/IDelegate.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISimpleThreadHost.h"
#include "kernel/ObjectBase.h"

// The thread host (1427; a new object per request). Answers 1427 and 1 with ISimpleThreadHost and
// 19 with the class information; its ISimpleThreadCallback part is handed to the thread only.
//
// Detaching a thread hands it a null client before releasing it, so a thread that someone else
// still holds does not go on calling this host (and its delegate) once it is detached or the
// host is gone; a thread held only by the host is stopped by the release.
//
// Threads: the members are read and written under the object's lock; the delegate is invoked and
// threads are started with a null client or released outside it.
class CSimpleThreadHost final
    : public TLockableObject<ISimpleThreadHost, TClassInfo<IID_SimpleThreadHost, 0, 1153>>,
      private ISimpleThreadCallback {
public:
    CSimpleThreadHost() noexcept = default;
    // Detaches the thread (which stops it when the host held its last reference) and releases
    // the delegate.
    ~CSimpleThreadHost() override;

    // Answers 1427 and 1 with the main interface and 19 with the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the old thread is detached first, so a thread held only by the host has ended (its
    // steps included) before the new one starts. XRES_OK.
    int32_t Attach(ISimpleThread* pThread, IDelegate* pTarget) override;

private:
    // The step: -3 (stop) without a thread or a delegate, or when pThread is a thread object other
    // than the attached one (one detached during its step); -1 (run again at once) for the first
    // and final calls (codes -2 and -3), which do not invoke the delegate; for a step (-1), the
    // delegate's Invoke result, the delegate being invoked outside the lock.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Takes the thread out of the host, clears its client and releases it, outside the lock.
    // False when no thread was attached.
    [[nodiscard]] bool Detach() noexcept;

    TRef<ISimpleThread> m_pThread;  // counted; null until Attach
    TRef<IDelegate> m_pTarget;      // counted; null until Attach
};

// Binds the constructor of 1427.
void RegisterSimpleThreadHostClass() noexcept;
