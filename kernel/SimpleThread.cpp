// SimpleThread.cpp: the thread object's step loop, waits and teardown, and the sleep-waker adapter.
#include "kernel/SimpleThread.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "core/IOrlimSmartArray.h"
#include "kernel/ClassRegistry.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/Win32Event.h"
#include "kernel/Win32Thread.h"
#include "platform/OsThread.h"

namespace {
constexpr int32_t kZeroWaitMs = 10;  // a step result of 0 still sleeps this long

// A new event with one reference (the kernel's auto-reset event), or null.
TRef<IEvent> NewEvent() { return MakeObject<CWin32Event, IEvent>(); }

// Every live thread object, for the kernel's stop. A plain mutex, taken before any object's lock
// and never while one is held; the list holds no references.
struct SLiveThreads {
    std::mutex mx;
    CSimpleThreadOnThread* pFirst = nullptr;
    IOrlimServices* pStopping = nullptr;  // the kernel whose stop is under way, or null
};
SLiveThreads& LiveThreads() noexcept {
    static SLiveThreads s_Live;
    return s_Live;
}
}  // namespace

// ---- construction and teardown ---------------------------------------------------------------

CSimpleThreadOnThread::CSimpleThreadOnThread() noexcept {
    m_pThread = MakeObject<CWin32Thread, IOSThread>();
    m_pWaker = NewEvent();
    CreateInstanceById(m_pWaiters);
    CreateInstanceById(m_pSpareEvents);
    SLiveThreads& live = LiveThreads();
    std::lock_guard<std::mutex> lock(live.mx);
    m_pLiveNext = live.pFirst;
    if (live.pFirst) live.pFirst->m_pLivePrev = this;
    live.pFirst = this;
}

CSimpleThreadOnThread::~CSimpleThreadOnThread() {
    {
        SLiveThreads& live = LiveThreads();
        std::lock_guard<std::mutex> lock(live.mx);
        if (m_pLivePrev) m_pLivePrev->m_pLiveNext = m_pLiveNext;
        else live.pFirst = m_pLiveNext;
        if (m_pLiveNext) m_pLiveNext->m_pLivePrev = m_pLivePrev;
        m_pLivePrev = m_pLiveNext = nullptr;
    }
    WakeWaiters();
    // Without the waker the loop ends; setting it ends a sleep that is under way (or the next one).
    TRef<IEvent> pWaker;
    TRef<IOSThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        pWaker = static_cast<TRef<IEvent>&&>(m_pWaker);
        pThread = static_cast<TRef<IOSThread>&&>(m_pThread);
        if (m_pbDestroyedOnThread && COsThread::CurrentThreadId() == m_nLoopThreadId) {
            // Released from inside a step: the OS thread cannot wait for itself; the main routine
            // sees the flag when the step returns and leaves this freed object alone.
            *m_pbDestroyedOnThread = true;
            m_pbDestroyedOnThread = nullptr;
        }
    }
    if (pWaker) (void)pWaker->Set();
    // The OS thread object's destructor marks it stopped and waits for the thread, during which the
    // main routine makes the final -3 call with the callback still set.
    pThread.Reset();
    (void)Start(nullptr, nullptr);
    pWaker.Reset();
    TRef<IOrlimSmartArray> pWaiters;
    TRef<IOrlimSmartArray> pSpares;
    {
        CAutoLock lock(ObjectLock());
        pWaiters = static_cast<TRef<IOrlimSmartArray>&&>(m_pWaiters);
        pSpares = static_cast<TRef<IOrlimSmartArray>&&>(m_pSpareEvents);
    }
}

IObject* CSimpleThreadOnThread::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SimpleThreadOnThread:
        case IID_SimpleThread:
        case IID_SimpleThreadCompat:
        case IID_SleepWaker:
        case IID_Object:
            return Iface<ISimpleThreadOnThread>();
        case IID_ThreadPriority:
            return Iface<IThreadPriority>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- ISimpleThread ---------------------------------------------------------------------------

int32_t CSimpleThreadOnThread::Wake() {
    TRef<IEvent> pWaker;
    {
        CAutoLock lock(ObjectLock());
        pWaker = m_pWaker;
    }
    return pWaker ? pWaker->Set() : 0;
}

void CSimpleThreadOnThread::GetWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<ISleepWaker> pWaker(m_pWaker.Get());
    *ppOut = pWaker.Detach();
}

int32_t CSimpleThreadOnThread::Start(ISimpleThreadCallback* pCallback, const char* szName) {
    CAutoLock lock(ObjectLock());
    m_pCallback = pCallback;
    ReplaceNameLocked(szName);
    // A thread that exists already refuses the start; then only the callback and the name change,
    // and the running loop picks the new callback up at its next step.
    if (pCallback && m_pThread) (void)m_pThread->Start(static_cast<IThreadBody*>(this), nullptr, m_nPriority, m_szName);
    return XRES_OK;
}

void CSimpleThreadOnThread::ReplaceNameLocked(const char* szName) noexcept {
    AssertObjectLockHeld();
    char* szOld = m_szName;
    m_szName = nullptr;
    if (szName) {
        const size_t nLength = std::strlen(szName);
        m_szName = new (std::nothrow) char[nLength + 1];
        // Without memory for the copy the thread runs without a name.
        if (m_szName) std::memcpy(m_szName, szName, nLength + 1);
    }
    delete[] szOld;
}

int32_t CSimpleThreadOnThread::WaitNextCall() {
    TRef<IEvent> pEvent;
    {
        CAutoLock lock(ObjectLock());
        if (m_bFinished) return XRES_OK;
        if (!m_pWaiters) return XRES_FAIL;
        if (m_pSpareEvents) {
            IObject* pRaw = nullptr;
            m_pSpareEvents->PopLast(&pRaw);
            const TRef<IObject> pSpare = TRef<IObject>::Adopt(pRaw);
            pEvent = QueryRef<IEvent>(pSpare.Get());
        }
        if (!pEvent) pEvent = NewEvent();
        if (!pEvent) return XRES_FAIL;
        if (m_pWaiters->Add(pEvent.Get()) < 0) return XRES_FAIL;
    }
    (void)pEvent->Wait(-1);
    // The event goes back to the spares only now that its signal has been taken: a spare handed
    // out while still signalled would let its next waiter return before the next step.
    {
        CAutoLock lock(ObjectLock());
        if (m_pSpareEvents) (void)m_pSpareEvents->Add(pEvent.Get());
    }
    return XRES_OK;
}

bool CSimpleThreadOnThread::IsStopped() {
    TRef<IOSThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        pThread = m_pThread;
    }
    return pThread && pThread->IsRunning() == 0;
}

void CSimpleThreadOnThread::WakeWaiters() noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_pWaiters || m_pWaiters->Count() == 0) return;
    TRef<IEnumerator> pWaiting;
    m_pWaiters->GetEnumerator(pWaiting.Receive());
    if (!pWaiting) return;
    while (pWaiting->MoveNext()) {
        if (IEvent* pEvent = QueryAs<IEvent>(pWaiting->Current())) (void)pEvent->Set();
    }
    // Each waiter holds its own reference to its event; the list's references may go here.
    (void)m_pWaiters->Clear();
}

void CSimpleThreadOnThread::EndLoop() noexcept {
    m_bEndLoop.store(true, std::memory_order_release);
    (void)Wake();
    // A step waiting on something of its own ends its wait too; it then finds the loop ending.
    if (m_pAlsoWake) (void)m_pAlsoWake->Wake();
}

void CSimpleThreadOnThread::EndAtKernelStop(ISleepWaker* pAlsoWake) noexcept {
    SLiveThreads& live = LiveThreads();
    std::lock_guard<std::mutex> lock(live.mx);
    m_bEndsAtKernelStop = true;
    m_pAlsoWake.Assign(pAlsoWake);
    // Asked while its kernel stops (by a thread that is itself ending): its loop ends at once.
    if (live.pStopping && live.pStopping == Services()) EndLoop();
}

void CSimpleThreadOnThread::EndLoopsOf(IOrlimServices* pKernel) noexcept {
    SLiveThreads& live = LiveThreads();
    std::lock_guard<std::mutex> lock(live.mx);
    live.pStopping = pKernel;
    if (!pKernel) return;
    // Under the list's lock, so that none of them is destroyed meanwhile; Wake only sets an event.
    for (CSimpleThreadOnThread* p = live.pFirst; p; p = p->m_pLiveNext) {
        if (p->m_bEndsAtKernelStop && p->Services() == pKernel) p->EndLoop();
    }
}

// ---- IThreadPriority -------------------------------------------------------------------------

int32_t CSimpleThreadOnThread::SetPriority(int32_t nIndex) {
    CAutoLock lock(ObjectLock());
    m_nPriority = nIndex;
    return m_pThread ? m_pThread->SetPriority(nIndex) : XRES_OK;
}

int32_t CSimpleThreadOnThread::GetPriority() {
    CAutoLock lock(ObjectLock());
    return m_pThread ? m_pThread->GetPriority() : -1;
}

// ---- the main routine ------------------------------------------------------------------------

int32_t CSimpleThreadOnThread::RunThread(void*, IOSThread* pOSThread) {
    bool bDestroyed = false;
    // The thread monitor only counts threads; without one the thread runs all the same.
    TRef<ISimpleThreadMonitor> pMonitor;
    CreateInstanceById(pMonitor);
    // The pair registered with the monitor is kept, so that the same pair is unregistered even when
    // Start exchanged the callback meanwhile.
    ISimpleThreadCallback* pRegistered = nullptr;
    {
        CAutoLock lock(ObjectLock());
        m_pbDestroyedOnThread = &bDestroyed;
        m_nLoopThreadId = COsThread::CurrentThreadId();
        pRegistered = m_pCallback;
        // Under the lock: Start may replace (and free) the name at any time.
        if (pMonitor) (void)pMonitor->RegisterThread(pRegistered, this, m_szName, false);
    }

    int32_t nCode = ESimpleThreadCall_First;
    int32_t nResult = 0;
    if (pOSThread->IsRunning() == 1) {
        while (nResult != ESimpleThreadWait_Stop) {
            ISimpleThreadCallback* pCallback = nullptr;
            TRef<IEvent> pWaker;
            {
                CAutoLock lock(ObjectLock());
                pCallback = m_pCallback;
                pWaker = m_pWaker;
            }
            if (!pWaker) break;  // the object is being destroyed
            if (LoopEnding()) break;  // its kernel stops
            if (pCallback) {
                nResult = pCallback->CallSimpleThread(this, nCode);
                if (bDestroyed) return 0;
                nCode = ESimpleThreadCall_Next;
            }
            WakeWaiters();
            if (nResult == ESimpleThreadWait_UntilWoken) {
                (void)pWaker->Wait(-1);
            } else if (nResult >= 0) {
                (void)pWaker->Wait(nResult == 0 ? kZeroWaitMs : nResult);
            }
            if (pOSThread->IsRunning() != 1 || LoopEnding()) break;
        }
    }

    ISimpleThreadCallback* pCallback = nullptr;
    {
        CAutoLock lock(ObjectLock());
        pCallback = m_pCallback;
    }
    // The final call comes whatever ended the loop, also after the client's own -3.
    if (pCallback) {
        (void)pCallback->CallSimpleThread(this, ESimpleThreadCall_Last);
        if (bDestroyed) return 0;
    }
    {
        // One lock scope, so that no WaitNextCall can slip in between and wait for a step that
        // will never come.
        CAutoLock lock(ObjectLock());
        m_bFinished = true;
        WakeWaiters();
    }
    if (pMonitor) (void)pMonitor->UnregisterThread(pRegistered, this);
    {
        CAutoLock lock(ObjectLock());
        m_pbDestroyedOnThread = nullptr;
    }
    return 0;
}

// ---- CSleepWakerAdapter ----------------------------------------------------------------------

IObject* CSleepWakerAdapter::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SleepWakerAdapter:
        case IID_SleepWakerHolder:
        case IID_Object:
            return Iface<ISleepWakerAdapter>();
        case IID_SleepWaker:
            return Iface<ISleepWaker>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CSleepWakerAdapter::SetSleepWaker(ISleepWaker* pWaker) {
    TRef<ISleepWaker> pOld(pWaker);
    {
        CAutoLock lock(ObjectLock());
        std::swap(pOld, m_pTarget);
    }
    // The old target is released outside the lock: its destruction may call back.
    return XRES_OK;
}

void CSleepWakerAdapter::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<ISleepWaker> p = m_pTarget;
    *ppOut = p.Detach();
}

int32_t CSleepWakerAdapter::Wake() {
    TRef<ISleepWaker> pTarget;
    {
        CAutoLock lock(ObjectLock());
        pTarget = m_pTarget;
    }
    // Outside the lock, so the target may be exchanged while another thread wakes it.
    return pTarget ? pTarget->Wake() : 0;
}

// ---- registration ----------------------------------------------------------------------------

void RegisterSimpleThreadClasses() noexcept {
    BindRegisteredClass(IID_SimpleThreadOnThread, 0, ConstructClass<CSimpleThreadOnThread>);
    BindRegisteredClass(IID_SleepWakerAdapter, 0, ConstructClass<CSleepWakerAdapter>);
}
