// EventManager.cpp: the event queue and its entries, the event manager's posting and dispatch passes, and the event checker.
#include "kernel/EventManager.h"

#include <utility>

#include "core/IOrlimSmartArray.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IBoxedValues.h"
#include "kernel/StringRef.h"
#include "kernel/Win32Event.h"

namespace {

// The kernel clock of the services an object was built with; 0 without a kernel.
Time100ns NowOf(IOrlimServices* pServices) noexcept { return pServices ? pServices->GetTime() : 0; }

// The entry that the queue's array holds as an IObject (the entry's one interface).
TRef<CEventQueueEntry> AdoptEntry(IObject* pItem) noexcept {
    auto* pEntry = pItem ? static_cast<CEventQueueEntry*>(static_cast<ISleepWaker*>(pItem)) : nullptr;
    return TRef<CEventQueueEntry>::Adopt(pEntry);
}

}  // namespace

// ---- CEventQueueEntry --------------------------------------------------------------------------

IObject* CEventQueueEntry::QueryInterface(InterfaceId nId) {
    return nId == IID_SleepWaker || nId == IID_Object ? Iface<ISleepWaker>() : nullptr;
}

int32_t CEventQueueEntry::Wake() {
    const Time100ns tNow = NowOf(Services());
    CAutoLock lock(ObjectLock());
    m_tDue = tNow;
    return XRES_OK;
}

Time100ns CEventQueueEntry::Due() noexcept {
    CAutoLock lock(ObjectLock());
    return m_tDue;
}

// ---- CEventQueue -------------------------------------------------------------------------------

CEventQueue::CEventQueue() noexcept { CreateInstanceById(m_pEntries); }

CEventQueue::~CEventQueue() = default;

IObject* CEventQueue::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_EventQueue:
        case IID_EventPoster:
        case IID_EventHandler:
        case IID_Object:
            return Iface<IEventQueue>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CEventQueue::OnEvent(TRef<IMediaEvent> pEvent) {
    TRef<ISleepWaker> pEntry;
    InsertEvent(pEntry.Receive(), pEvent.Get(), -1);
    return XRES_OK;
}

void CEventQueue::PostDelayedEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, int32_t nDelayMs) {
    const Time100ns tDue = nDelayMs <= 0 ? -1 : NowOf(Services()) + Time100ns(nDelayMs) * kTimeUnitsPerMs;
    InsertEvent(ppOut, pEvent, tDue);
}

int32_t CEventQueue::GetCount() {
    CAutoLock lock(ObjectLock());
    return m_pEntries ? m_pEntries->Count() : 0;
}

int32_t CEventQueue::Clear() {
    // Released on return, after the lock inside TakeAll was left.
    const TRef<IOrlimSmartArray> pTaken = TakeAll();
    return XRES_OK;
}

void CEventQueue::PopEvent(IMediaEvent** ppOut, Time100ns* pDue) {
    TRef<CEventQueueEntry> pEntry = PopEntry();
    TRef<IMediaEvent> pEvent(pEntry ? pEntry->Event() : nullptr);
    if (pDue) *pDue = pEntry ? pEntry->Due() : -1;
    if (ppOut) *ppOut = pEvent.Detach();
}

void CEventQueue::PeekEvent(IMediaEvent** ppOut, Time100ns* pDue) {
    TRef<CEventQueueEntry> pEntry;
    {
        CAutoLock lock(ObjectLock());
        IObject* pFirst = nullptr;
        if (m_pEntries) m_pEntries->PeekFirst(&pFirst);
        pEntry = AdoptEntry(pFirst);
    }
    TRef<IMediaEvent> pEvent(pEntry ? pEntry->Event() : nullptr);
    if (pDue) *pDue = pEntry ? pEntry->Due() : -1;
    if (ppOut) *ppOut = pEvent.Detach();
}

void CEventQueue::InsertEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, Time100ns nDue) {
    TRef<CEventQueueEntry> pEntry(new (std::nothrow) CEventQueueEntry(pEvent, nDue));
    if (pEntry) {
        CAutoLock lock(ObjectLock());
        // Nothing is queued when the array cannot take the entry; the entry goes after the lock.
        if (!AppendLocked(pEntry.Get())) pEntry.Reset();
    }
    if (ppOut) *ppOut = pEntry.Detach();
}

TRef<CEventQueueEntry> CEventQueue::PopEntry() noexcept {
    CAutoLock lock(ObjectLock());
    IObject* pFirst = nullptr;
    if (m_pEntries) m_pEntries->PopFirst(&pFirst);
    return AdoptEntry(pFirst);
}

bool CEventQueue::AppendEntry(CEventQueueEntry* pEntry) noexcept {
    CAutoLock lock(ObjectLock());
    return AppendLocked(pEntry);
}

bool CEventQueue::AppendLocked(CEventQueueEntry* pEntry) noexcept {
    AssertObjectLockHeld();
    return m_pEntries && pEntry && m_pEntries->Add(static_cast<ISleepWaker*>(pEntry)) >= 0;
}

TRef<IOrlimSmartArray> CEventQueue::TakeAll() noexcept {
    // The empty array that takes the place of the full one is made before the lock is taken.
    TRef<IOrlimSmartArray> pEmpty;
    CreateInstanceById(pEmpty);
    CAutoLock lock(ObjectLock());
    if (!m_pEntries || m_pEntries->Count() == 0) return nullptr;
    if (!pEmpty) {
        // Without memory for a new array the entries go at once, under the lock.
        (void)m_pEntries->Clear();
        return nullptr;
    }
    std::swap(pEmpty, m_pEntries);
    return pEmpty;
}

// ---- CDelayedEventWaker ------------------------------------------------------------------------

IObject* CDelayedEventWaker::QueryInterface(InterfaceId nId) {
    return nId == IID_SleepWaker || nId == IID_Object ? Iface<ISleepWaker>() : nullptr;
}

int32_t CDelayedEventWaker::Wake() {
    // The entry first: the manager woken next must find the event due.
    if (m_pEntry) (void)m_pEntry->Wake();
    return m_pManagerWaker ? m_pManagerWaker->Wake() : 0;
}

// ---- CEventManager: construction, posting and control ------------------------------------------

CEventManager::CEventManager() noexcept
    : m_pImmediate(new (std::nothrow) CEventQueue()),
      m_pDelayed(new (std::nothrow) CEventQueue()),
      m_pWaker(MakeObject<CWin32Event, IEvent>()) {}

CEventManager::~CEventManager() {
    TRef<ISimpleThreadOnThread> pThread;
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pThread);
        pWaker = m_pWaker;
    }
    if (pWaker) (void)pWaker->Wake();
    // The thread object's release waits for the OS thread: a running pass ends first and the final
    // step call reaches this object while it is still whole. Then the members go.
    pThread.Reset();
}

IObject* CEventManager::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_EventManager:
        case IID_EventPoster:
        case IID_EventHandler:
        case IID_Object:
            return Iface<IEventManager>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CEventManager::OnEvent(TRef<IMediaEvent> pEvent) {
    TRef<ISleepWaker> pEntry;  // released after the lock is left
    {
        CAutoLock lock(ObjectLock());
        EnsureThreadLocked();
        if (m_pImmediate) Immediate()->InsertEvent(pEntry.Receive(), pEvent.Get(), -1);
        if (m_pWaker) (void)m_pWaker->Wake();
    }
    // pEvent, our reference, goes on return, outside the lock.
    return XRES_OK;
}

void CEventManager::PostDelayedEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, int32_t nDelayMs) {
    // The handle is made first: when it cannot be, nothing is queued.
    TRef<CDelayedEventWaker> pHandle(new (std::nothrow) CDelayedEventWaker());
    TRef<ISleepWaker> pEntry;
    if (pHandle) {
        CAutoLock lock(ObjectLock());
        EnsureThreadLocked();
        // No special case for nDelayMs <= 0: such an event is simply due at once.
        const Time100ns tDue = Now() + Time100ns(nDelayMs) * kTimeUnitsPerMs;
        if (m_pDelayed) Delayed()->InsertEvent(pEntry.Receive(), pEvent, tDue);
        if (pEntry) pHandle->Set(pEntry.Get(), m_pWaker.Get());
        if (m_pWaker) (void)m_pWaker->Wake();
    }
    if (!pEntry) pHandle.Reset();
    if (ppOut) *ppOut = pHandle.Detach();
}

int32_t CEventManager::Start(IEventHandler* pHandler, const char* szName, bool bNoOwnThread, IEventChecker* pFilter) {
    // Old values are swapped into these and released after both locks are left; releasing the old
    // thread object ends that thread.
    TRef<IEventChecker> pOldFilter(pFilter);
    TRef<INarrowString> pOldName;
    if (szName) MakeNarrowString(pOldName, szName);
    TRef<ISimpleThreadOnThread> pOldThread;
    {
        // The dispatch lock first: a running pass ends before anything changes.
        CAutoLock dispatch(m_csDispatch);
        CAutoLock lock(ObjectLock());
        m_bNoOwnThread = bNoOwnThread;
        m_pHandler = pHandler;
        std::swap(m_pFilter, pOldFilter);
        std::swap(m_pName, pOldName);
        if (bNoOwnThread) {
            pOldThread = std::move(m_pThread);
        } else {
            // Events queued while the manager had no thread of its own (or before a handler came)
            // would otherwise wait for the next post to make one.
            if (pHandler && !m_pThread && ((m_pImmediate && Immediate()->GetCount() > 0) ||
                                           (m_pDelayed && Delayed()->GetCount() > 0)))
                EnsureThreadLocked();
            if (m_pWaker) (void)m_pWaker->Wake();
        }
    }
    return XRES_OK;
}

int32_t CEventManager::Clear() {
    // Taken out under the lock, released after it.
    TRef<IOrlimSmartArray> pDelayed;
    TRef<IOrlimSmartArray> pImmediate;
    {
        CAutoLock lock(ObjectLock());
        if (m_pDelayed) pDelayed = Delayed()->TakeAll();
        if (m_pImmediate) pImmediate = Immediate()->TakeAll();
        if (m_pWaker) (void)m_pWaker->Wake();
        (void)m_PassDone.Set();
    }
    return XRES_OK;
}

int32_t CEventManager::WaitUntilEmpty() {
    if (const TRef<ISleepWaker> pWaker = Waker()) (void)pWaker->Wake();
    for (;;) {
        const bool bEmpty = (!m_pImmediate || Immediate()->GetCount() == 0) && (!m_pDelayed || Delayed()->GetCount() == 0);
        if (bEmpty) break;
        (void)m_PassDone.Wait(10);
    }
    // A pass pops an event before it hands it over: the queues are empty while the handler still
    // runs the last one. Entering the dispatch lock once waits for that pass to end.
    CAutoLock dispatch(m_csDispatch);
    return XRES_OK;
}

void CEventManager::NewTicket(IOrlimInt** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pFilter) m_pFilter->NewTicket(ppOut);
    if (m_pWaker) (void)m_pWaker->Wake();
}

void CEventManager::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    int32_t nImmediate = 0;
    int32_t nDelayed = 0;
    {
        CAutoLock lock(ObjectLock());
        if (m_pImmediate) nImmediate = Immediate()->GetCount();
        if (m_pDelayed) nDelayed = Delayed()->GetCount();
    }
    TRef<IWideString> pText;
    FormatWideString(pText, u"queue: %i, delayed: %i", nImmediate, nDelayed);
    *ppOut = pText.Detach();
}

// ---- CEventManager: the thread and the dispatch pass -------------------------------------------

void CEventManager::EnsureThreadLocked() noexcept {
    AssertObjectLockHeld();
    if (m_bNoOwnThread || m_pThread) return;
    TRef<ISimpleThreadOnThread> pThread;
    if (!CreateInstanceById(pThread)) return;
    TRef<ISleepWaker> pWaker;
    pThread->GetWaker(pWaker.Receive());
    if (pWaker) m_pWaker = std::move(pWaker);
    TRef<INarrowString> pThreadName;
    if (m_pName) ConcatNarrowChars(pThreadName, "EManager - ", -1, m_pName->m_pChars, m_pName->m_nLength);
    m_pThread = pThread;
    (void)pThread->Start(static_cast<ISimpleThreadCallback*>(this), pThreadName ? pThreadName->m_pChars : "EventManager");
}

int32_t CEventManager::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    int32_t nWait = -1;
    const bool bIdle = ProcessEvents(&nWait);
    if (!bIdle || nWait == 0) return ESimpleThreadWait_Again;
    if (nWait > 0) return nWait;
    return ESimpleThreadWait_UntilWoken;
}

bool CEventManager::ProcessEvents(int32_t* pnNextWaitMs) {
    bool bResult = true;
    int32_t nWait = -1;
    {
        CAutoLock dispatch(m_csDispatch);
        // Immediate events, including those posted meanwhile (by handlers or other threads). The
        // handler is read per event: a handler may retire the manager from inside OnEvent.
        while (m_pHandler && m_pImmediate) {
            TRef<IMediaEvent> pEvent;
            Immediate()->PopEvent(pEvent.Receive(), nullptr);
            if (!pEvent) break;
            bResult = false;
            Dispatch(std::move(pEvent));
        }
        // Delayed events: each of the n entries queued now is examined once; the due ones are
        // dispatched, the others go back with their entry (and so their waker and due time).
        const int32_t nDelayed = m_pHandler && m_pDelayed ? Delayed()->GetCount() : 0;
        if (nDelayed > 0) {
            const Time100ns tNow = Now();
            int64_t nMinMs = INT32_MAX;
            for (int32_t i = 0; i < nDelayed && m_pHandler; ++i) {
                TRef<CEventQueueEntry> pEntry = Delayed()->PopEntry();
                if (!pEntry) break;
                const Time100ns tDue = pEntry->Due();
                if (tDue <= tNow) {
                    TRef<IMediaEvent> pEvent(pEntry->Event());
                    pEntry.Reset();
                    Dispatch(std::move(pEvent));
                    continue;
                }
                const int64_t nGap = tDue - tNow < INT32_MAX ? tDue - tNow : INT32_MAX;
                // ms = gap / 10000 by a multiply and shift, truncating: a gap of one millisecond
                // exactly gives 0, and the thread runs again at once.
                const int64_t nMs = (nGap * 429496) >> 32;
                if (nMs < nMinMs) nMinMs = nMs;
                (void)Delayed()->AppendEntry(pEntry.Get());
            }
            if (nMinMs <= 0) {
                bResult = false;
                nWait = -1;
            } else {
                bResult = true;
                nWait = int32_t(nMinMs < kMaxDelayedWaitMs ? nMinMs : kMaxDelayedWaitMs);
            }
        }
    }
    (void)m_PassDone.Set();
    if (pnNextWaitMs) *pnNextWaitMs = nWait;
    return bResult;
}

void CEventManager::Dispatch(TRef<IMediaEvent> pEvent) noexcept {
    // A dropped event is released here, without a trace.
    if (m_pFilter && !m_pFilter->IsCurrent(pEvent.Get())) return;
    if (m_pHandler) (void)m_pHandler->OnEvent(std::move(pEvent));
}

TRef<ISleepWaker> CEventManager::Waker() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pWaker;
}

Time100ns CEventManager::Now() noexcept { return NowOf(Services()); }

// ---- CEventChecker -----------------------------------------------------------------------------

IObject* CEventChecker::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_EventChecker:
        case IID_EventHandler:
        case IID_Object:
            return Iface<IEventChecker>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CEventChecker::OnEvent(TRef<IMediaEvent> pEvent) {
    TRef<IEventHandler> pHandler;
    {
        CAutoLock lock(ObjectLock());
        if (m_pHandler && IsCurrentLocked(pEvent.Get())) pHandler = m_pHandler;
    }
    // Outside the lock: the handler may ask this checker for a new ticket.
    if (!pHandler) return 1;
    return pHandler->OnEvent(std::move(pEvent));
}

int32_t CEventChecker::SetHandler(IEventHandler* pHandler) {
    TRef<IEventHandler> pOld(pHandler);
    {
        CAutoLock lock(ObjectLock());
        std::swap(m_pHandler, pOld);
    }
    return XRES_OK;
}

void CEventChecker::NewTicket(IOrlimInt** ppOut) {
    TRef<IOrlimInt> pTicket;
    CreateInstanceById(pTicket);
    {
        CAutoLock lock(ObjectLock());
        ++m_nGeneration;
        if (pTicket) (void)pTicket->SetValue(m_nGeneration);
    }
    if (ppOut) *ppOut = pTicket.Detach();
}

bool CEventChecker::IsCurrent(IMediaEvent* pEvent) {
    CAutoLock lock(ObjectLock());
    return IsCurrentLocked(pEvent);
}

bool CEventChecker::IsCurrentLocked(IMediaEvent* pEvent) noexcept {
    AssertObjectLockHeld();
    if (!pEvent) return false;
    TRef<IObject> pSource;
    pEvent->GetSource(pSource.Receive());
    IOrlimInt* pTicket = QueryAs<IOrlimInt>(pSource.Get());
    return pTicket && pTicket->GetValue() == m_nGeneration;
}

// ---- registration ------------------------------------------------------------------------------

void RegisterEventManagerClasses() noexcept {
    BindRegisteredClass(IID_EventQueue, 0, ConstructClass<CEventQueue>);
    BindRegisteredClass(IID_EventManager, 0, ConstructClass<CEventManager>);
    BindRegisteredClass(IID_EventChecker, 0, ConstructClass<CEventChecker>);
}
