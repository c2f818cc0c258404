// ParallelFor.cpp: the parallel-for's runs, its worker steps and its kept worker threads.
#include "kernel/ParallelFor.h"

#include <cstring>
#include <utility>

#include "core/IOrlimSmartArray.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IEvent.h"
#include "kernel/ILock.h"
#include "kernel/ISystemInfo.h"

// One item of the current run. Its fields are guarded by the parallel object's lock.
class CParallelItem final : public TObject<IObject> {
public:
    explicit CParallelItem(int32_t nIndex) noexcept : m_nIndex(nIndex) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }
    static CParallelItem* FromObject(IObject* p) noexcept { return static_cast<CParallelItem*>(p); }

    int32_t m_nIndex;
    int32_t m_nResult = 0;
};

// One worker: its thread object (which runs the parallel object's step), the event it sets when
// it found nothing more to take, and whether the current run counts on it. The flag is guarded by
// the parallel object's lock.
class CParallelWorker final : public TObject<IObject> {
public:
    // Stops the thread first, while the record is whole.
    ~CParallelWorker() override {
        TRef<ISimpleThreadOnThread> pThread = std::move(m_pThread);
        pThread.Reset();
    }
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }
    static CParallelWorker* FromObject(IObject* p) noexcept { return static_cast<CParallelWorker*>(p); }

    TRef<ISimpleThreadOnThread> m_pThread;
    TRef<IEvent> m_pDone;
    bool m_bBusy = false;
};

// ---- construction and teardown ---------------------------------------------------------------

CHyperThreadingOnSimpleThread::CHyperThreadingOnSimpleThread() noexcept {
    CreateInstanceById(m_pRunLock);
    CreateInstanceById(m_pPending);
    CreateInstanceById(m_pItems);
    CreateInstanceById(m_pWorkers);
}

CHyperThreadingOnSimpleThread::~CHyperThreadingOnSimpleThread() {
    // Each worker's thread object ends its thread when the list lets it go; its last step returns
    // at once without the object lock.
    TRef<IOrlimSmartArray> pWorkers = std::move(m_pWorkers);
    pWorkers.Reset();
    delete[] m_szName;
}

IObject* CHyperThreadingOnSimpleThread::QueryInterface(InterfaceId nId) {
    if (nId == IID_HyperThreadingOnSimpleThread || nId == IID_Object) return Iface<IHyperThreadingOnSimpleThread>();
    return ClassInfoFor(nId);
}

// ---- IHyperThreadingOnSimpleThread -----------------------------------------------------------

int32_t CHyperThreadingOnSimpleThread::GetThreadCount() {
    {
        CAutoLock lock(ObjectLock());
        if (m_nThreadCount >= 0) return m_nThreadCount;
    }
    // Asked outside the lock: the system information object may be created now.
    int32_t nCount = 1;
    TRef<ISystemInfo> pSystem;
    if (CreateInstanceById(pSystem)) nCount = pSystem->GetProcessorCount();
    if (nCount < 1) nCount = 1;
    CAutoLock lock(ObjectLock());
    m_nThreadCount = nCount;
    return nCount;
}

int32_t CHyperThreadingOnSimpleThread::Run(int32_t nCount, IParallelItemCallback* pCallback, void* pContext,
                                           const char* szName, int32_t nThreads, bool bWaitOnly) {
    if (!m_pRunLock || !m_pPending || !m_pItems || !m_pWorkers) return XRES_FAIL;
    m_pRunLock->Lock();

    char* szCopy = nullptr;
    if (szName) {
        const size_t nLength = std::strlen(szName);
        szCopy = new (std::nothrow) char[nLength + 1];
        if (szCopy) std::memcpy(szCopy, szName, nLength + 1);
    }
    const int32_t n = nCount < 0 ? 0 : nCount;
    const int32_t nThreadsWanted = nThreads < 0 ? GetThreadCount() : nThreads;
    int32_t nWorkers = nThreadsWanted == 0 ? n : (n < nThreadsWanted ? n : nThreadsWanted);
    if (!bWaitOnly) nWorkers = nWorkers > 0 ? nWorkers - 1 : 0;
    {
        CAutoLock lock(ObjectLock());
        std::swap(szCopy, m_szName);
        m_pItemCallback = pCallback;
        m_pContext = pContext;
        m_bCallerParticipates = !bWaitOnly;
    }
    delete[] szCopy;

    ResizeWorkers(nWorkers);

    int32_t nResult = 0;
    {
        CAutoLock lock(ObjectLock());
        // The item records: exactly n, each knowing its index.
        while (m_pItems->Count() < n) {
            TRef<IObject> pItem(new (std::nothrow) CParallelItem(m_pItems->Count()));
            if (!pItem || m_pItems->Add(pItem.Get()) < 0) break;
        }
        if (m_pItems->Count() > n) (void)m_pItems->RemoveRange(n, m_pItems->Count() - n);
        (void)m_pPending->Clear();

        const int32_t nItems = m_pItems->Count();  // less than n only when memory ran out
        if (nItems < n) nResult = XRES_FAIL;
        if (nItems > 0) {
            const int32_t nLowestPending = m_bCallerParticipates ? 1 : 0;
            for (int32_t i = nItems - 1; i >= nLowestPending; --i) (void)m_pPending->Add(m_pItems->At(i).Get());
            const int32_t nWorkerCount = m_pWorkers->Count();
            for (int32_t i = 0; i < nWorkerCount; ++i) {
                CParallelWorker* pWorker = CParallelWorker::FromObject(m_pWorkers->At(i).Get());
                pWorker->m_bBusy = true;
                (void)pWorker->m_pThread->Wake();
            }
            if (m_bCallerParticipates) {
                RunItemLocked(CParallelItem::FromObject(m_pItems->At(0).Get()));
                if (nItems > nWorkerCount + 1) {
                    while (RunPendingLocked()) {
                    }
                }
            }
            for (int32_t i = 0; i < nWorkerCount; ++i) {
                const TRef<IObject> pEntry = m_pWorkers->At(i);
                const TRef<IEvent> pDone = CParallelWorker::FromObject(pEntry.Get())->m_pDone;
                CAutoUnlock unlock(ObjectLock());
                (void)pDone->Wait(-1);
            }
            // Whatever no worker took (one could not be made) runs here, so every item runs once.
            while (RunPendingLocked()) {
            }
            if (nResult == XRES_OK) {
                for (int32_t i = 0; i < nItems; ++i) {
                    nResult = CParallelItem::FromObject(m_pItems->At(i).Get())->m_nResult;
                    if (nResult < 0) break;
                }
            }
        }
    }
    m_pRunLock->Unlock();
    return nResult;
}

// ---- workers ---------------------------------------------------------------------------------

void CHyperThreadingOnSimpleThread::ResizeWorkers(int32_t nWorkers) noexcept {
    // Only Run changes the list, and runs are serialised, so the count read here stays true while
    // workers are made outside the lock.
    for (;;) {
        {
            CAutoLock lock(ObjectLock());
            if (m_pWorkers->Count() >= nWorkers) break;
        }
        TRef<CParallelWorker> pWorker(new (std::nothrow) CParallelWorker());
        if (!pWorker) break;
        CreateInstanceById(pWorker->m_pThread);
        CreateInstanceById(pWorker->m_pDone);
        if (!pWorker->m_pThread || !pWorker->m_pDone) break;
        char* szName = nullptr;
        {
            CAutoLock lock(ObjectLock());
            if (m_szName) {
                const size_t nLength = std::strlen(m_szName);
                szName = new (std::nothrow) char[nLength + 1];
                if (szName) std::memcpy(szName, m_szName, nLength + 1);
            }
        }
        // The thread starts before it joins the list: a run waits for every listed worker, so a
        // worker whose thread could not start must never be listed. Until it is listed its steps
        // find no entry and it sleeps until woken; its first step returns 0: it sleeps 10 ms.
        const int32_t nStarted = pWorker->m_pThread->Start(static_cast<ISimpleThreadCallback*>(this), szName);
        delete[] szName;
        if (nStarted < 0) break;  // the items it would have taken run on the calling thread
        {
            CAutoLock lock(ObjectLock());
            if (m_pWorkers->Add(static_cast<IObject*>(pWorker.Get())) < 0) break;
        }
    }
    for (;;) {
        TRef<IObject> pSurplus;
        {
            CAutoLock lock(ObjectLock());
            if (m_pWorkers->Count() <= nWorkers) break;
            m_pWorkers->PopLast(pSurplus.Receive());
        }
        // Released outside the lock: the release waits for the worker's thread, whose step takes it.
        pSurplus.Reset();
    }
}

int32_t CHyperThreadingOnSimpleThread::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    CAutoLock lock(ObjectLock());
    if (!m_pWorkers) return ESimpleThreadWait_UntilWoken;
    TRef<IObject> pEntry;
    const int32_t nWorkers = m_pWorkers->Count();
    for (int32_t i = 0; i < nWorkers && !pEntry; ++i) {
        TRef<IObject> pCandidate = m_pWorkers->At(i);
        if (pCandidate && CParallelWorker::FromObject(pCandidate.Get())->m_pThread.Get() == pThread)
            pEntry = std::move(pCandidate);
    }
    if (!pEntry) return ESimpleThreadWait_UntilWoken;
    CParallelWorker* pWorker = CParallelWorker::FromObject(pEntry.Get());
    if (!pWorker->m_bBusy) return ESimpleThreadWait_UntilWoken;
    if (RunPendingLocked()) return ESimpleThreadWait_Again;
    pWorker->m_bBusy = false;
    (void)pWorker->m_pDone->Set();
    return ESimpleThreadWait_UntilWoken;
}

bool CHyperThreadingOnSimpleThread::RunPendingLocked() noexcept {
    AssertObjectLockHeld();
    TRef<IObject> pEntry;
    m_pPending->PopLast(pEntry.Receive());
    if (!pEntry) return false;
    RunItemLocked(CParallelItem::FromObject(pEntry.Get()));
    return true;
}

void CHyperThreadingOnSimpleThread::RunItemLocked(CParallelItem* pItem) noexcept {
    AssertObjectLockHeld();
    IParallelItemCallback* pCallback = m_pItemCallback;
    void* pContext = m_pContext;
    const int32_t nIndex = pItem->m_nIndex;
    int32_t nResult = XRES_FAIL;
    if (pCallback) {
        CAutoUnlock unlock(ObjectLock());
        nResult = pCallback->RunItem(nIndex, pContext);
    }
    pItem->m_nResult = nResult;
}

// ---- registration ----------------------------------------------------------------------------

void RegisterParallelForClasses() noexcept {
    BindRegisteredClass(IID_HyperThreadingOnSimpleThread, 0, ConstructClass<CHyperThreadingOnSimpleThread>);
}
