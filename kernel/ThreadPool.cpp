// ThreadPool.cpp: the thread pool's jobs, workers and scheduler, and the job handle with its waker.
#include "kernel/ThreadPool.h"

#include <cstring>
#include <utility>

#include "core/IComparator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IOrlimSmartSortedList.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/StringBuilder.h"

namespace {
constexpr Time100ns kRetireAfter = 600000000;  // 60 s: idle time before a worker may retire
constexpr int32_t kKeepIdle = 2;               // long-idle workers always kept for bursts
constexpr Time100ns kStayOnWorker = 20000;     // 2 ms: how long a job that asks again keeps its worker
constexpr int32_t kZeroWaitMs = 10;            // a step result of 0 still waits this long
constexpr Time100ns kWaitsForWake = INT64_MAX; // due time of a job that sleeps until woken
}  // namespace

// ---- key object and job record ---------------------------------------------------------------

// The identity of a job, (callback, object), as a key object that is also the comparator of the
// jobs bank: Compare and GetHash read the two pointers of the key objects they are given, never
// their own, so one instance serves as comparator and every record is a key. Only the pool's own
// records and probe key ever reach it.
class CPoolJobKey : public TObject<IKeyComparator> {
public:
    CPoolJobKey() noexcept = default;
    CPoolJobKey(ISimpleThreadCallback* pCallback, void* pObject) noexcept
        : m_pCallback(pCallback), m_pObject(pObject) {}

    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_KeyComparator:
            case IID_Comparator:
            case IID_Object:
                return Iface<IKeyComparator>();
            default:
                return nullptr;
        }
    }
    // Callback pointers first, then object pointers, as unsigned numbers: 1 when pA's is smaller.
    int32_t Compare(IObject* pA, IObject* pB) override {
        if (!pA || !pB) return pA == pB ? 0 : (pA ? -1 : 1);
        const CPoolJobKey* pKeyA = FromObject(pA);
        const CPoolJobKey* pKeyB = FromObject(pB);
        const uintptr_t nCallbackA = reinterpret_cast<uintptr_t>(pKeyA->m_pCallback);
        const uintptr_t nCallbackB = reinterpret_cast<uintptr_t>(pKeyB->m_pCallback);
        if (nCallbackA != nCallbackB) return nCallbackA < nCallbackB ? 1 : -1;
        const uintptr_t nObjectA = reinterpret_cast<uintptr_t>(pKeyA->m_pObject);
        const uintptr_t nObjectB = reinterpret_cast<uintptr_t>(pKeyB->m_pObject);
        if (nObjectA != nObjectB) return nObjectA < nObjectB ? 1 : -1;
        return 0;
    }
    int64_t GetHash(IObject* pA) override {
        if (!pA) return 0;
        const CPoolJobKey* pKey = FromObject(pA);
        return int64_t(HashPointer(pKey->m_pObject) ^ HashPointer(pKey->m_pCallback));
    }

    IObject* AsObject() noexcept { return static_cast<IKeyComparator*>(this); }
    static CPoolJobKey* FromObject(IObject* p) noexcept {
        return static_cast<CPoolJobKey*>(static_cast<IKeyComparator*>(p));
    }

    ISimpleThreadCallback* m_pCallback = nullptr;  // not counted
    void* m_pObject = nullptr;                     // never called
};

// A job: its identity and its state. Every field but the identity is guarded by the pool's lock.
// Held by the jobs bank, the ready queues, the delayed list, the worker stepping it and the job
// handle with its waker; never handed out of the component.
class CPoolJob final : public CPoolJobKey {
public:
    CPoolJob(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority) noexcept
        : CPoolJobKey(pCallback, pObject), m_nPriority(nPriority) {}

    static CPoolJob* FromObject(IObject* p) noexcept { return static_cast<CPoolJob*>(CPoolJobKey::FromObject(p)); }

    Time100ns m_tDue = 0;             // kernel time of the next step; kWaitsForWake: until woken
    Time100ns m_tDelayKey = -1;       // due time under which it stands in the delayed list; -1: not there
    int32_t m_nPriority;              // index of its ready queue
    bool m_bQueued = false;           // stands in a ready queue
    bool m_bWakePending = false;      // woken while its step ran
    bool m_bRunning = false;          // a worker is stepping it
    bool m_bAlive = true;             // may be stepped again
    bool m_bFirstCallPending = true;  // the -2 call has not been made
    bool m_bStopped = false;          // the -3 call was made (or is being made)
};

// Order of the delayed list: by delayed-list key ascending, then by record address ascending, so
// that every record has a place of its own and can be removed by itself.
class CPoolDelayOrder final : public TObject<IComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Comparator || nId == IID_Object ? Iface<IComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        if (!pA || !pB) return pA == pB ? 0 : (pA ? -1 : 1);
        const CPoolJob* pJobA = CPoolJob::FromObject(pA);
        const CPoolJob* pJobB = CPoolJob::FromObject(pB);
        if (pJobA->m_tDelayKey != pJobB->m_tDelayKey) return pJobA->m_tDelayKey < pJobB->m_tDelayKey ? 1 : -1;
        if (pJobA == pJobB) return 0;
        return reinterpret_cast<uintptr_t>(pJobA) < reinterpret_cast<uintptr_t>(pJobB) ? 1 : -1;
    }
    int64_t GetHash(IObject* pA) override { return int64_t(HashPointer(pA)); }
};

// ---- worker record ---------------------------------------------------------------------------

// One worker: a thread object that runs this record's step, which asks the pool for work. Held by
// the workers bank and, while idle, by the idle list; the thread object does not hold the record.
// Its lock guards only the idle timer; the flags are guarded by the pool's lock.
class CPoolWorker final : public TLockableObject<IObject>, public ISimpleThreadCallback {
public:
    explicit CPoolWorker(CSimpleThreadPoll* pPool) noexcept : m_pPool(pPool) {}
    // Ends the thread first, while the record is whole: the thread's final call reaches this record.
    ~CPoolWorker() override {
        TRef<ISimpleThreadOnThread> pThread = std::move(m_pThread);
        pThread.Reset();
    }

    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }

    // Restarts the idle timer at every call, so that it measures the time since the last step.
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        {
            CAutoLock lock(ObjectLock());
            (void)m_IdleTimer.Restart();
        }
        if (nCode != ESimpleThreadCall_Next) return 0;
        return m_pPool->RunWorkerStep(this);
    }
    // True when no step has run for tPeriod.
    bool HasBeenIdleFor(Time100ns tPeriod) noexcept {
        CAutoLock lock(ObjectLock());
        return m_IdleTimer.IsElapsed(tPeriod, false);
    }

    IObject* AsObject() noexcept { return static_cast<IObject*>(this); }
    static CPoolWorker* FromObject(IObject* p) noexcept { return static_cast<CPoolWorker*>(p); }

    TRef<ISimpleThreadOnThread> m_pThread;  // set before the thread starts; cleared by the destructor
    CSimpleThreadPoll* m_pPool;             // not counted: the pool ends every worker before it dies
    bool m_bIdle = false;                   // stands in the idle list
    bool m_bRetired = false;                // taken out of the pool; its steps do nothing
private:
    CPeriodTimer m_IdleTimer;
};

// ---- job waker -------------------------------------------------------------------------------

// The waker of a job handle: wakes its job. Detach (from the handle's destructor) drops both
// references, after which Wake does nothing; a holder may keep the waker longer than the handle.
class CPoolJobWaker final : public TLockableObject<ISleepWaker> {
public:
    CPoolJobWaker(ISimpleThreadPoll* pPool, CPoolJob* pJob) noexcept : m_pPool(pPool), m_pJob(pJob) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SleepWaker || nId == IID_Object ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        TRef<ISimpleThreadPoll> pPool;
        TRef<CPoolJob> pJob;
        {
            CAutoLock lock(ObjectLock());
            pPool = m_pPool;
            pJob = m_pJob;
        }
        if (pPool && pJob) static_cast<CSimpleThreadPoll*>(pPool.Get())->WakeJobRecord(pJob.Get());
        return 0;
    }
    void Detach() noexcept {
        TRef<ISimpleThreadPoll> pPool;
        TRef<CPoolJob> pJob;
        CAutoLock lock(ObjectLock());
        pPool = std::move(m_pPool);
        pJob = std::move(m_pJob);
        // Both go after the lock: the locals are destroyed after the guard (declared first).
    }

private:
    TRef<ISimpleThreadPoll> m_pPool;
    TRef<CPoolJob> m_pJob;
};

// ---- construction and teardown ---------------------------------------------------------------

CSimpleThreadPoll::CSimpleThreadPoll() noexcept {
    m_pProbe = TRef<CPoolJobKey>(new (std::nothrow) CPoolJobKey());
    if (CreateInstanceById(m_pJobs) && m_pProbe) (void)m_pJobs->SetHasher(m_pProbe.Get());
    TRef<CPoolDelayOrder> pOrder(new (std::nothrow) CPoolDelayOrder());
    if (CreateInstanceById(m_pDelayed) && pOrder) (void)m_pDelayed->SetComparator(pOrder.Get());
    CreateInstanceById(m_pWorkers);  // keyed by the worker itself: the address comparator
    CreateInstanceById(m_pIdleWorkers);
    CreateInstanceById(m_pReadyQueues);
    // The monitor only counts jobs; the pool works without one.
    CreateInstanceById(m_pMonitor);
    (void)m_RetireTimer.Restart();
}

CSimpleThreadPoll::~CSimpleThreadPoll() {
    (void)StopAll();
    TRef<IOrlimSmartHashBank> pWorkers;
    TRef<IOrlimSmartArray> pIdle;
    TRef<ISimpleThreadOnThread> pScheduler;
    {
        CAutoLock lock(ObjectLock());
        m_bDestroying = true;
        pWorkers = std::move(m_pWorkers);
        pIdle = std::move(m_pIdleWorkers);
        pScheduler = std::move(m_pScheduler);
    }
    // Outside the lock: each release waits for a thread whose step may be waiting for the lock.
    pIdle.Reset();
    pScheduler.Reset();
    pWorkers.Reset();
    delete[] m_szName;
}

IObject* CSimpleThreadPoll::QueryInterface(InterfaceId nId) {
    if (nId == IID_SimpleThreadPoll || nId == IID_Object) return Iface<ISimpleThreadPoll>();
    return ClassInfoFor(nId);
}

// ---- ISimpleThreadPoll -----------------------------------------------------------------------

void CSimpleThreadPoll::NewJob(ISimpleThreadPollJob** ppOut) {
    if (!ppOut) return;
    TRef<ISimpleThreadPollJob> pJob(new (std::nothrow) CSimpleThreadPollJob(this));
    *ppOut = pJob.Detach();
}

int32_t CSimpleThreadPoll::AddJob(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority) {
    return AddJobRecord(pCallback, pObject, nPriority, nullptr);
}

int32_t CSimpleThreadPoll::AddJobRecord(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority,
                                        TRef<CPoolJob>* ppJob) noexcept {
    if (!pCallback || !m_pJobs || !m_pDelayed || !m_pWorkers || !m_pIdleWorkers || !m_pReadyQueues || !m_pProbe)
        return XRES_FAIL;
    // On every call, also for a pair that has a job: the monitor counts a pair once.
    if (m_pMonitor) (void)m_pMonitor->RegisterThread(pCallback, pObject, nullptr, true);
    EnsureScheduler();
    if (nPriority < kMinPriority) nPriority = kMinPriority;
    if (nPriority > kMaxPriority) nPriority = kMaxPriority;

    TRef<CPoolJob> pJob(new (std::nothrow) CPoolJob(pCallback, pObject, nPriority));
    CAutoLock lock(ObjectLock());
    if (m_bDestroying || !pJob || FindJobLocked(pCallback, pObject)) return XRES_FAIL;
    if (m_pJobs->Writer()->Put(pJob->AsObject(), pJob->AsObject()) < 0) return XRES_FAIL;
    QueueLocked(pJob.Get());
    WakeSchedulerLocked();
    if (ppJob) *ppJob = pJob;
    return XRES_OK;
}

int32_t CSimpleThreadPoll::RemoveJob(ISimpleThreadCallback* pCallback, void* pObject) {
    TRef<CPoolJob> pJob;
    {
        CAutoLock lock(ObjectLock());
        pJob = FindJobLocked(pCallback, pObject);
        if (!pJob) return XRES_FAIL;
        (void)m_pJobs->Remove(pJob->AsObject());
        if (pJob->m_bQueued) {
            pJob->m_bQueued = false;
            for (int32_t nPriority = m_pReadyQueues->Count() - 1; nPriority >= 0; --nPriority) {
                const TRef<IOrlimSmartArray> pQueue = QueryRef<IOrlimSmartArray>(m_pReadyQueues->At(nPriority).Get());
                if (pQueue && pQueue->RemoveMatching(pJob->AsObject(), nullptr) == XRES_OK) {
                    --m_nQueued;
                    break;
                }
            }
        }
        RemoveDelayedLocked(pJob.Get());
        pJob->m_bAlive = false;
        FinishJobLocked(pJob.Get());
    }
    if (m_pMonitor) (void)m_pMonitor->UnregisterThread(pCallback, pObject);
    return XRES_OK;
}

int32_t CSimpleThreadPoll::WakeJob(ISimpleThreadCallback* pCallback, void* pObject) {
    CAutoLock lock(ObjectLock());
    const TRef<CPoolJob> pJob = FindJobLocked(pCallback, pObject);
    if (pJob) WakeJobLocked(pJob.Get());
    return XRES_OK;
}

int32_t CSimpleThreadPoll::Configure(int32_t nMinThreads, int32_t nMaxThreads, const char* szName, bool bCreateByName) {
    char* szCopy = nullptr;
    if (szName) {
        const size_t nLength = std::strlen(szName);
        szCopy = new (std::nothrow) char[nLength + 1];
        // Without memory for the copy the threads run without a name.
        if (szCopy) std::memcpy(szCopy, szName, nLength + 1);
    }
    char* szOld = nullptr;
    {
        CAutoLock lock(ObjectLock());
        m_nMinThreads = nMinThreads < 1 ? 1 : nMinThreads;
        m_nMaxThreads = nMaxThreads < m_nMinThreads ? m_nMinThreads : nMaxThreads;
        szOld = m_szName;
        m_szName = szCopy;
        m_bCreateByName = bCreateByName;
    }
    delete[] szOld;
    return XRES_OK;
}

void CSimpleThreadPoll::GetStatus(IWideString** ppOut) {
    if (!ppOut) return;
    int32_t nJobs = 0, nWorkers = 0, nPeak = 0, nIdle = 0, nQueued = 0, nProcessing = 0, nDelayed = 0;
    {
        CAutoLock lock(ObjectLock());
        nJobs = m_pJobs ? m_pJobs->Count() : 0;
        nWorkers = WorkerCountLocked();
        nPeak = m_nPeakWorkers;
        nIdle = IdleCountLocked();
        nQueued = m_nQueued;
        nProcessing = m_nProcessing;
        nDelayed = m_pDelayed ? m_pDelayed->Count() : 0;
    }
    CStringBuilder text;
    text.AppendFormat(u"jobs: %i, ", nJobs);
    text.AppendFormat(u"threads: %i, ", nWorkers);
    text.AppendFormat(u"max-threads: %i, ", nPeak);
    text.AppendFormat(u"active-threads: %i, ", nWorkers - nIdle);
    text.AppendFormat(u"processing: %i (%i), ", nQueued + nProcessing, nProcessing);
    text.AppendFormat(u"queue: %i", nDelayed);
    *ppOut = nullptr;
    (void)text.ToString(ppOut);
}

int32_t CSimpleThreadPoll::StopAll() {
    // The enumerator's snapshot keeps every job alive after the bank is cleared.
    TRef<IEnumerator> pJobs;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pJobs) return XRES_OK;
        m_pJobs->GetValueEnumerator(pJobs.Receive());
        if (!pJobs) return XRES_OK;
        while (pJobs->MoveNext()) {
            CPoolJob* pJob = CPoolJob::FromObject(pJobs->Current());
            pJob->m_bAlive = false;
            pJob->m_bQueued = false;
            pJob->m_tDelayKey = -1;
        }
        (void)m_pJobs->Clear();
        (void)m_pDelayed->Clear();
        (void)m_pReadyQueues->Clear();
        m_nQueued = 0;
        WakeSchedulerLocked();
        (void)pJobs->Reset();
        // Final calls are made outside the lock (a client's final call may call the pool again).
        while (pJobs->MoveNext()) FinishJobLocked(CPoolJob::FromObject(pJobs->Current()));
    }
    // The jobs are gone: the monitor stops counting them.
    if (m_pMonitor) {
        (void)pJobs->Reset();
        while (pJobs->MoveNext()) {
            const CPoolJob* pJob = CPoolJob::FromObject(pJobs->Current());
            (void)m_pMonitor->UnregisterThread(pJob->m_pCallback, pJob->m_pObject);
        }
    }
    return XRES_OK;
}

int32_t CSimpleThreadPoll::DisableAllJobs() {
    TRef<IEnumerator> pJobs;
    CAutoLock lock(ObjectLock());
    if (!m_pJobs) return XRES_OK;
    m_pJobs->GetValueEnumerator(pJobs.Receive());
    if (!pJobs) return XRES_OK;
    while (pJobs->MoveNext()) CPoolJob::FromObject(pJobs->Current())->m_bAlive = false;
    return XRES_OK;
}

// ---- job handle and waker support ------------------------------------------------------------

void CSimpleThreadPoll::WakeJobRecord(CPoolJob* pJob) noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_bDestroying) WakeJobLocked(pJob);
}

bool CSimpleThreadPoll::IsJobStopped(CPoolJob* pJob) noexcept {
    CAutoLock lock(ObjectLock());
    return pJob->m_bStopped;
}

// ---- queues ----------------------------------------------------------------------------------

void CSimpleThreadPoll::QueueLocked(CPoolJob* pJob) noexcept {
    if (pJob->m_bQueued || !m_pReadyQueues) return;
    const int32_t nPriority = pJob->m_nPriority;
    if (m_pReadyQueues->Count() <= nPriority && m_pReadyQueues->SetCount(nPriority + 1) < 0) return;
    TRef<IOrlimSmartArray> pQueue = QueryRef<IOrlimSmartArray>(m_pReadyQueues->At(nPriority).Get());
    if (!pQueue) {
        if (!CreateInstanceById(pQueue) || m_pReadyQueues->SetAt(nPriority, pQueue.Get()) < 0) return;
    }
    if (pQueue->Add(pJob->AsObject()) < 0) return;
    pJob->m_bQueued = true;
    ++m_nQueued;
}

void CSimpleThreadPoll::RemoveDelayedLocked(CPoolJob* pJob) noexcept {
    if (pJob->m_tDelayKey < 0) return;
    // Removed under the key it was filed with; the key changes only after it left the list.
    (void)m_pDelayed->Remove(pJob->AsObject(), nullptr);
    pJob->m_tDelayKey = -1;
}

void CSimpleThreadPoll::PutDelayedLocked(CPoolJob* pJob) noexcept {
    RemoveDelayedLocked(pJob);
    if (pJob->m_tDue < 0) return;
    pJob->m_tDelayKey = pJob->m_tDue;
    if (m_pDelayed->Add(pJob->AsObject(), nullptr) < 0) {
        // Out of memory: run it again rather than lose it.
        pJob->m_tDelayKey = -1;
        QueueLocked(pJob);
    }
    WakeSchedulerLocked();
}

void CSimpleThreadPoll::WakeJobLocked(CPoolJob* pJob) noexcept {
    if (pJob->m_bRunning) {
        // The worker looks at the flag when the step ends, under this lock, before it lets the
        // job go: the wake is never lost.
        pJob->m_bWakePending = true;
        return;
    }
    if (pJob->m_bQueued) return;
    RemoveDelayedLocked(pJob);
    pJob->m_bWakePending = true;
    pJob->m_tDue = Services() ? Services()->GetTime() : 0;
    QueueLocked(pJob);
    WakeSchedulerLocked();
}

void CSimpleThreadPoll::WakeSchedulerLocked() noexcept {
    if (m_pScheduler) (void)m_pScheduler->Wake();
}

TRef<CPoolJob> CSimpleThreadPoll::FindJobLocked(ISimpleThreadCallback* pCallback, void* pObject) noexcept {
    if (!pCallback || !m_pJobs || !m_pProbe) return {};
    m_pProbe->m_pCallback = pCallback;
    m_pProbe->m_pObject = pObject;
    TRef<IObject> pFound;
    m_pJobs->FindKey(pFound.Receive(), m_pProbe->AsObject());
    return pFound ? TRef<CPoolJob>(CPoolJob::FromObject(pFound.Get())) : TRef<CPoolJob>();
}

TRef<CPoolJob> CSimpleThreadPoll::PickJobLocked() noexcept {
    if (!m_pReadyQueues) return {};
    for (int32_t nPriority = m_pReadyQueues->Count() - 1; nPriority >= 0; --nPriority) {
        const TRef<IOrlimSmartArray> pQueue = QueryRef<IOrlimSmartArray>(m_pReadyQueues->At(nPriority).Get());
        if (!pQueue) continue;
        while (pQueue->Count() > 0) {
            TRef<IObject> pEntry;
            pQueue->PopFirst(pEntry.Receive());
            --m_nQueued;
            if (!pEntry) continue;
            CPoolJob* pJob = CPoolJob::FromObject(pEntry.Get());
            pJob->m_bQueued = false;
            if (pJob->m_bAlive) return TRef<CPoolJob>(pJob);
            // A job disabled or removed while it waited is dropped here.
        }
    }
    return {};
}

// ---- workers ---------------------------------------------------------------------------------

int32_t CSimpleThreadPoll::WorkerCountLocked() noexcept { return m_pWorkers ? m_pWorkers->Count() : 0; }

int32_t CSimpleThreadPoll::IdleCountLocked() noexcept { return m_pIdleWorkers ? m_pIdleWorkers->Count() : 0; }

int32_t CSimpleThreadPoll::TargetWorkersLocked() noexcept {
    const int32_t nWanted = m_nQueued + m_nProcessing;
    if (nWanted < m_nMinThreads) return m_nMinThreads;
    return nWanted > m_nMaxThreads ? m_nMaxThreads : nWanted;
}

char* CSimpleThreadPoll::CopyName() noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_szName) return nullptr;
    const size_t nLength = std::strlen(m_szName);
    char* szCopy = new (std::nothrow) char[nLength + 1];
    if (szCopy) std::memcpy(szCopy, m_szName, nLength + 1);
    return szCopy;
}

TRef<ISimpleThreadOnThread> CSimpleThreadPoll::MakeThreadObject() noexcept {
    bool bByName = false;
    {
        CAutoLock lock(ObjectLock());
        bByName = m_bCreateByName;
    }
    TRef<ISimpleThreadOnThread> pThread;
    if (bByName && Services()) {
        TRef<IClassInfo> pInfo;
        Services()->CreateInstanceByName(pInfo.Receive(), IID_SimpleThreadOnThread, "SimpleThreadOnThread", 0);
        pThread = QueryRef<ISimpleThreadOnThread>(pInfo.Get());
    }
    if (!pThread) CreateInstanceById(pThread);
    return pThread;
}

TRef<CPoolWorker> CSimpleThreadPoll::MakeWorker() noexcept {
    TRef<CPoolWorker> pWorker(new (std::nothrow) CPoolWorker(this));
    if (!pWorker) return {};
    pWorker->m_pThread = MakeThreadObject();
    if (!pWorker->m_pThread) return {};
    char* szName = CopyName();
    (void)pWorker->m_pThread->Start(pWorker.Get(), szName);
    delete[] szName;
    return pWorker;
}

void CSimpleThreadPoll::EnsureScheduler() noexcept {
    {
        CAutoLock lock(ObjectLock());
        if (m_pScheduler || m_bDestroying) return;
    }
    // Made outside the lock: creation may run the kernel's tick on this thread.
    TRef<ISimpleThreadOnThread> pThread;
    if (!CreateInstanceById(pThread)) return;
    TRef<ISimpleThreadOnThread> pSurplus;
    {
        CAutoLock lock(ObjectLock());
        if (m_pScheduler || m_bDestroying) {
            pSurplus = std::move(pThread);  // another AddJob was first; never started, so this is cheap
        } else {
            m_pScheduler = pThread;
        }
    }
    if (!pThread) return;
    char* szName = CopyName();
    (void)pThread->Start(static_cast<ISimpleThreadCallback*>(this), szName);
    delete[] szName;
}

bool CSimpleThreadPoll::WakeIdleWorkersLocked() noexcept {
    int32_t nNeed = m_nQueued + m_nProcessing - (WorkerCountLocked() - IdleCountLocked());
    bool bWoken = false;
    while (nNeed > 0 && IdleCountLocked() > 0) {
        // The most recently idled first: the longest idle stay idle and are the ones that retire.
        TRef<IObject> pEntry;
        m_pIdleWorkers->PopLast(pEntry.Receive());
        if (!pEntry) continue;
        CPoolWorker* pWorker = CPoolWorker::FromObject(pEntry.Get());
        pWorker->m_bIdle = false;
        (void)pWorker->m_pThread->Wake();
        --nNeed;
        bWoken = true;
    }
    return bWoken;
}

TRef<IOrlimSmartArray> CSimpleThreadPoll::RetireIdleWorkersLocked() noexcept {
    if (!m_pIdleWorkers || !m_RetireTimer.IsElapsed(kRetireAfter, true)) return {};
    const int32_t nIdle = m_pIdleWorkers->Count();
    int32_t nLongIdle = 0;
    while (nLongIdle < nIdle) {
        const TRef<IObject> pEntry = m_pIdleWorkers->At(nLongIdle);
        if (!pEntry || !CPoolWorker::FromObject(pEntry.Get())->HasBeenIdleFor(kRetireAfter)) break;
        ++nLongIdle;
    }
    if (nLongIdle <= kKeepIdle) return {};
    const int32_t nRetire = nLongIdle - kKeepIdle;
    // The clone holds the retiring workers once the pool lets them go; the caller releases it after
    // the lock, which ends their threads.
    TRef<IOrlimSmartArray> pRetired = m_pIdleWorkers->CloneArray();
    if (!pRetired || pRetired->SetCount(nRetire) < 0) return {};
    for (int32_t i = 0; i < nRetire; ++i) {
        const TRef<IObject> pEntry = pRetired->At(i);
        CPoolWorker* pWorker = CPoolWorker::FromObject(pEntry.Get());
        pWorker->m_bRetired = true;
        pWorker->m_bIdle = false;
        (void)m_pWorkers->Remove(pEntry.Get());
    }
    (void)m_pIdleWorkers->RemoveRange(0, nRetire);
    return pRetired;
}

// ---- scheduler step --------------------------------------------------------------------------

int32_t CSimpleThreadPoll::PromoteDueJobsLocked() noexcept {
    int32_t nResult = ESimpleThreadWait_UntilWoken;
    const Time100ns tNow = Services() ? Services()->GetTime() : 0;
    while (m_pDelayed->Count() > 0) {
        TRef<IObject> pFirst;
        m_pDelayed->PeekFirst(pFirst.Receive());
        if (!pFirst) break;
        CPoolJob* pJob = CPoolJob::FromObject(pFirst.Get());
        if (pJob->m_bAlive && pJob->m_tDue > tNow) {
            if (pJob->m_tDue != kWaitsForWake) nResult = TimeToMsInt(pJob->m_tDue - tNow);
            break;
        }
        if (pJob->m_bAlive) QueueLocked(pJob);
        RemoveDelayedLocked(pJob);
        nResult = ESimpleThreadWait_Again;
    }
    return nResult;
}

int32_t CSimpleThreadPoll::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    int32_t nResult = ESimpleThreadWait_UntilWoken;
    int32_t nMissing = 0;
    {
        CAutoLock lock(ObjectLock());
        if (m_bDestroying) return 0;
        nResult = PromoteDueJobsLocked();
        nMissing = TargetWorkersLocked() - WorkerCountLocked();
    }
    // Workers are made outside the lock (making a thread object may run the kernel's tick, and
    // starting an OS thread is slow); only this thread adds workers, so the count stays right.
    while (nMissing > 0) {
        TRef<CPoolWorker> pWorker = MakeWorker();
        if (!pWorker) break;
        TRef<CPoolWorker> pUnused;
        {
            CAutoLock lock(ObjectLock());
            if (m_bDestroying || m_pWorkers->Writer()->Put(pWorker->AsObject(), pWorker->AsObject()) < 0) {
                pUnused = std::move(pWorker);
                nMissing = 0;
            } else {
                if (WorkerCountLocked() > m_nPeakWorkers) m_nPeakWorkers = WorkerCountLocked();
                nResult = ESimpleThreadWait_Again;
                nMissing = TargetWorkersLocked() - WorkerCountLocked();
            }
        }
        // pUnused (released here, after the lock) ends its thread.
    }
    TRef<IOrlimSmartArray> pRetired;
    {
        CAutoLock lock(ObjectLock());
        if (m_bDestroying) return 0;
        if (WakeIdleWorkersLocked()) nResult = ESimpleThreadWait_Again;
        pRetired = RetireIdleWorkersLocked();
    }
    // Retiring workers end here, outside the lock: each release waits for the worker's thread,
    // whose step may be waiting for the lock.
    pRetired.Reset();
    return nResult;
}

// ---- worker step -----------------------------------------------------------------------------

int32_t CSimpleThreadPoll::RunWorkerStep(CPoolWorker* pWorker) noexcept {
    CAutoLock lock(ObjectLock());
    if (m_bDestroying || pWorker->m_bRetired) return ESimpleThreadWait_UntilWoken;
    const TRef<CPoolJob> pJob = PickJobLocked();
    if (!pJob) {
        if (!pWorker->m_bIdle && m_pIdleWorkers->Add(pWorker->AsObject()) == XRES_OK) {
            pWorker->m_bIdle = true;
            WakeSchedulerLocked();
        }
        return ESimpleThreadWait_UntilWoken;
    }

    if (pWorker->m_bIdle) {
        // Woken by something else than the scheduler while it stood in the idle list: it is busy now.
        (void)m_pIdleWorkers->RemoveMatching(pWorker->AsObject(), nullptr);
        pWorker->m_bIdle = false;
    }
    pJob->m_bWakePending = false;
    pJob->m_bRunning = true;
    ++m_nProcessing;
    IOrlimServices* pServices = Services();
    const Time100ns tTaken = pServices ? pServices->GetTime() : 0;
    ISimpleThreadCallback* pCallback = pJob->m_pCallback;

    if (pJob->m_bFirstCallPending) {
        pJob->m_bFirstCallPending = false;
        int32_t nFirst = 0;
        {
            CAutoUnlock unlock(ObjectLock());
            nFirst = pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_First);
        }
        if (nFirst == ESimpleThreadWait_Stop) pJob->m_bAlive = false;
    }

    while (pJob->m_bAlive) {
        int32_t nStep = 0;
        {
            CAutoUnlock unlock(ObjectLock());
            nStep = pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Next);
        }
        if (nStep == ESimpleThreadWait_Again && pJob->m_bAlive) {
            CAutoUnlock unlock(ObjectLock());
            nStep = pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Next);
        }
        if (!pJob->m_bAlive) break;
        if (nStep == ESimpleThreadWait_Stop) {
            pJob->m_bAlive = false;
            break;
        }
        const Time100ns tNow = pServices ? pServices->GetTime() : 0;
        if ((nStep < 0 && nStep != ESimpleThreadWait_UntilWoken) || pJob->m_bWakePending) {
            if (tNow - tTaken < kStayOnWorker) {
                pJob->m_bWakePending = false;
                continue;
            }
            QueueLocked(pJob.Get());
            break;
        }
        if (nStep == ESimpleThreadWait_UntilWoken) {
            pJob->m_tDue = kWaitsForWake;
        } else {
            pJob->m_tDue = tNow + Time100ns(nStep == 0 ? kZeroWaitMs : nStep) * 10000;
        }
        PutDelayedLocked(pJob.Get());
        break;
    }

    if (!pJob->m_bAlive && !pJob->m_bStopped) {
        pJob->m_bStopped = true;
        CAutoUnlock unlock(ObjectLock());
        (void)pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Last);
    }
    // The job is let go in the same lock scope that placed it: a wake after this point finds it
    // not running and queues it, one before it was seen as the wake-pending flag above.
    --m_nProcessing;
    pJob->m_bRunning = false;
    return ESimpleThreadWait_Again;
}

void CSimpleThreadPoll::FinishJobLocked(CPoolJob* pJob) noexcept {
    IOrlimServices* pServices = Services();
    while (pJob->m_bRunning) {
        CAutoUnlock unlock(ObjectLock());
        if (pServices) pServices->Sleep(1);
    }
    if (pJob->m_bStopped) return;
    pJob->m_bStopped = true;
    CAutoUnlock unlock(ObjectLock());
    (void)pJob->m_pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Last);
}

// ---- CSimpleThreadPollJob --------------------------------------------------------------------

CSimpleThreadPollJob::CSimpleThreadPollJob(CSimpleThreadPoll* pPool) noexcept
    : m_pPool(static_cast<ISimpleThreadPoll*>(pPool)) {}

CSimpleThreadPollJob::~CSimpleThreadPollJob() {
    TRef<ISleepWaker> pWaker;
    TRef<CPoolJob> pJob;
    ISimpleThreadCallback* pCallback = nullptr;
    {
        CAutoLock lock(ObjectLock());
        pWaker = std::move(m_pWaker);
        pJob = std::move(m_pJob);
        pCallback = m_pCallback;
    }
    // A waker kept by someone else wakes nothing from now on.
    if (pWaker) static_cast<CPoolJobWaker*>(pWaker.Get())->Detach();
    if (pJob) (void)m_pPool->RemoveJob(pCallback, static_cast<ISimpleThreadPollJob*>(this));
}

IObject* CSimpleThreadPollJob::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SimpleThreadPollJob:
        case IID_SimpleThread:
        case IID_SimpleThreadCompat:
        case IID_SleepWaker:
        case IID_Object:
            return Iface<ISimpleThreadPollJob>();
        case IID_ThreadPriority:
            return Iface<IThreadPriority>();
        default:
            return nullptr;
    }
}

int32_t CSimpleThreadPollJob::Wake() {
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        pWaker = m_pWaker;
    }
    return pWaker ? pWaker->Wake() : 0;
}

void CSimpleThreadPollJob::GetWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<ISleepWaker> pWaker = m_pWaker;
    *ppOut = pWaker.Detach();
}

int32_t CSimpleThreadPollJob::Start(ISimpleThreadCallback* pCallback, const char*) {
    CAutoLock lock(ObjectLock());
    if (m_pJob || !pCallback) return XRES_FAIL;
    CSimpleThreadPoll* pPool = static_cast<CSimpleThreadPoll*>(m_pPool.Get());
    TRef<CPoolJob> pJob;
    if (pPool->AddJobRecord(pCallback, static_cast<ISimpleThreadPollJob*>(this), m_nPriority, &pJob) != XRES_OK || !pJob)
        return XRES_FAIL;
    m_pJob = pJob;
    m_pCallback = pCallback;
    m_pWaker = TRef<ISleepWaker>(new (std::nothrow) CPoolJobWaker(m_pPool.Get(), pJob.Get()));
    return XRES_OK;
}

int32_t CSimpleThreadPollJob::WaitNextCall() { return XRES_NOTIMPL; }

bool CSimpleThreadPollJob::IsStopped() {
    TRef<CPoolJob> pJob;
    {
        CAutoLock lock(ObjectLock());
        pJob = m_pJob;
    }
    return pJob && static_cast<CSimpleThreadPoll*>(m_pPool.Get())->IsJobStopped(pJob.Get());
}

int32_t CSimpleThreadPollJob::SetPriority(int32_t nIndex) {
    CAutoLock lock(ObjectLock());
    if (nIndex != -1) m_nPriority = nIndex;
    return XRES_OK;
}

int32_t CSimpleThreadPollJob::GetPriority() {
    CAutoLock lock(ObjectLock());
    return m_nPriority;
}

// ---- registration ----------------------------------------------------------------------------

void RegisterThreadPoolClasses() noexcept {
    BindRegisteredClass(IID_SimpleThreadPoll, 0, ConstructClass<CSimpleThreadPoll>);
}
