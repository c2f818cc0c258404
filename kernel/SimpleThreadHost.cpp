// SimpleThreadHost.cpp: the thread host, which runs a delegate as the step of a thread.
#include "kernel/SimpleThreadHost.h"

#include <utility>

#include "kernel/ClassRegistry.h"

CSimpleThreadHost::~CSimpleThreadHost() {
    (void)Detach();
    // The delegate goes with the members; no thread calls the host any more.
}

IObject* CSimpleThreadHost::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SimpleThreadHost:
        case IID_Object:
            return Iface<ISimpleThreadHost>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CSimpleThreadHost::Attach(ISimpleThread* pThread, IDelegate* pTarget) {
    TRef<IDelegate> pOldTarget;  // released after the lock, whatever its release sets off
    for (;;) {
        // Detached outside the lock: releasing a thread waits for it, and its step takes the lock.
        // Repeated until no thread is attached, in case another Attach got in meanwhile.
        if (Detach()) continue;
        CAutoLock lock(ObjectLock());
        if (m_pThread) continue;
        pOldTarget = std::move(m_pTarget);
        m_pThread.Assign(pThread);
        m_pTarget.Assign(pTarget);
        if (m_pThread && m_pTarget) {
            // Started under the lock, so that a concurrent Detach cannot clear the client first and
            // leave this thread calling a host it is no longer attached to.
            IDelegateName* pName = QueryAs<IDelegateName>(m_pTarget.Get());
            (void)m_pThread->Start(static_cast<ISimpleThreadCallback*>(this), pName ? pName->GetName() : nullptr);
        }
        return XRES_OK;
    }
}

int32_t CSimpleThreadHost::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    TRef<IDelegate> pTarget;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pThread || !m_pTarget) return ESimpleThreadWait_Stop;
        // A thread detached while its step was already on the way here is not the attached one:
        // it must not run the delegate beside the attached thread. (A pool job passes no thread.)
        if (pThread && static_cast<ISimpleThread*>(pThread) != m_pThread.Get()) return ESimpleThreadWait_Stop;
        // The first call is answered "again at once", so the delegate's first run follows it.
        if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
        pTarget = m_pTarget;
    }
    // The host is not touched after the delegate has run: only the delegate, held here, is.
    return pTarget->Invoke();
}

bool CSimpleThreadHost::Detach() noexcept {
    TRef<ISimpleThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pThread);
    }
    if (!pThread) return false;
    // A null client first: a thread that someone else still holds keeps running, but calls
    // nothing, instead of calling a host that has let it go (or is being destroyed). A thread
    // held only by the host is stopped by the release, which waits for it to end.
    (void)pThread->Start(nullptr, nullptr);
    pThread.Reset();
    return true;
}

void RegisterSimpleThreadHostClass() noexcept {
    BindRegisteredClass(IID_SimpleThreadHost, 0, ConstructClass<CSimpleThreadHost>);
}
