// ThreadPool.cpp: the thread pool's jobs, workers and scheduler, and the job handle with its waker.
#include "kernel/ThreadPool.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <utility>

#include "core/IComparator.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/InlineStep.h"
#include "kernel/StringBuilder.h"
#include "platform/OsThread.h"

namespace {
constexpr Time100ns kRetireAfter = 600000000;  // 60 s: idle time before a worker may retire
constexpr int32_t kKeepIdle = 2;               // long-idle workers always kept for bursts
constexpr int32_t kRetireLookMs = 5000;        // the scheduler's longest sleep while workers may retire
constexpr Time100ns kStayOnWorker = 20000;     // 2 ms: how long a job that asks again keeps its worker
constexpr int32_t kZeroWaitMs = 10;            // a step result of 0 still waits this long
constexpr Time100ns kWaitsForWake = INT64_MAX; // due time of a job that sleeps until woken
// How long jobs may wait while every worker is busy before the pool grows: the time a job that
// asks to run again keeps its worker, so a worker busy with short jobs is always about to come.
constexpr Time100ns kGrowAfter = 20000;        // 2 ms
constexpr int32_t kGrowAfterMs = 2;

// Grows an array of pointers to at least nWanted entries (doubling); false when out of memory.
template <class T>
bool GrowArray(T**& rpArray, int32_t& rnCapacity, int32_t nCount, int32_t nWanted) noexcept {
    if (nWanted <= rnCapacity) return true;
    int32_t nNew = rnCapacity < 8 ? 8 : rnCapacity * 2;
    while (nNew < nWanted) nNew *= 2;
    T** pNew = new (std::nothrow) T*[size_t(nNew)];
    if (!pNew) return false;
    if (nCount > 0) std::memcpy(pNew, rpArray, sizeof(T*) * size_t(nCount));
    delete[] rpArray;
    rpArray = pNew;
    rnCapacity = nNew;
    return true;
}
}  // namespace

// ---- key object and job record ---------------------------------------------------------------

// The identity of a job, (callback, object), as a key object: Compare and GetHash read the two
// pointers of the key objects they are given, never their own.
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
    int64_t GetHash(IObject* pA) override { return pA ? int64_t(FromObject(pA)->Hash()) : 0; }

    uint64_t Hash() const noexcept { return HashPointer(m_pObject) ^ HashPointer(m_pCallback); }

    IObject* AsObject() noexcept { return static_cast<IKeyComparator*>(this); }
    static CPoolJobKey* FromObject(IObject* p) noexcept {
        return static_cast<CPoolJobKey*>(static_cast<IKeyComparator*>(p));
    }

    ISimpleThreadCallback* m_pCallback = nullptr;  // not counted
    void* m_pObject = nullptr;                     // never called
};

// A job: its identity and its state. Every field but the identity is guarded by the pool's lock.
// Held by the jobs index, its ready queue, the delayed list, the worker stepping it and the job
// handle with its waker; never handed out of the component.
class CPoolJob final : public CPoolJobKey {
public:
    CPoolJob(ISimpleThreadCallback* pCallback, void* pObject, int32_t nPriority) noexcept
        : CPoolJobKey(pCallback, pObject), m_nPriority(nPriority) {}

    Time100ns m_tDue = 0;             // kernel time of the next step; kWaitsForWake: until woken
    Time100ns m_tDelayKey = -1;       // due time under which it stands in the delayed list; -1: not there
    int32_t m_nPriority;              // index of its ready queue
    int32_t m_nDelayedIndex = -1;     // its place in the delayed heap while it is there
    CPoolJob* m_pPrevReady = nullptr; // links of its ready queue while it is queued
    CPoolJob* m_pNextReady = nullptr;
    CPoolJob* m_pNextInBucket = nullptr;  // chain of the jobs index
    bool m_bQueued = false;           // stands in a ready queue
    bool m_bWakePending = false;      // woken while its step ran
    bool m_bRunning = false;          // a worker is stepping it
    uint32_t m_nRunningThread = 0;    // the thread stepping it while m_bRunning
    // May be stepped again. Written under the pool's lock, read also by the worker stepping the job
    // between its calls (outside the lock), hence atomic.
    std::atomic<bool> m_bAlive{true};
    bool m_bFirstCallPending = true;  // the -2 call has not been made
    // The final call was made: set by a worker when its final call has returned, by RemoveJob and
    // StopAll before they make theirs (a job that runs has its final call from its worker only).
    bool m_bStopped = false;
    bool m_bInlineAllowed = false;    // a wake may step it on the waking thread (SetInlineSteps)
    bool m_bInlineRetired = false;    // an inline step took long: only workers step it from now on
};

namespace {
// Order of the delayed list: by delayed-list key ascending, then by record address ascending, so
// that every record has a place of its own.
bool DueBefore(const CPoolJob* pA, const CPoolJob* pB) noexcept {
    if (pA->m_tDelayKey != pB->m_tDelayKey) return pA->m_tDelayKey < pB->m_tDelayKey;
    return reinterpret_cast<uintptr_t>(pA) < reinterpret_cast<uintptr_t>(pB);
}

// Binary-heap moves over the delayed array; each record's m_nDelayedIndex follows it.
void PlaceAt(CPoolJob** ppHeap, int32_t nIndex, CPoolJob* pJob) noexcept {
    ppHeap[nIndex] = pJob;
    pJob->m_nDelayedIndex = nIndex;
}

void SiftUp(CPoolJob** ppHeap, int32_t nIndex) noexcept {
    CPoolJob* pJob = ppHeap[nIndex];
    while (nIndex > 0) {
        const int32_t nParent = (nIndex - 1) / 2;
        if (!DueBefore(pJob, ppHeap[nParent])) break;
        PlaceAt(ppHeap, nIndex, ppHeap[nParent]);
        nIndex = nParent;
    }
    PlaceAt(ppHeap, nIndex, pJob);
}

void SiftDown(CPoolJob** ppHeap, int32_t nCount, int32_t nIndex) noexcept {
    CPoolJob* pJob = ppHeap[nIndex];
    for (;;) {
        int32_t nChild = 2 * nIndex + 1;
        if (nChild >= nCount) break;
        if (nChild + 1 < nCount && DueBefore(ppHeap[nChild + 1], ppHeap[nChild])) ++nChild;
        if (!DueBefore(ppHeap[nChild], pJob)) break;
        PlaceAt(ppHeap, nIndex, ppHeap[nChild]);
        nIndex = nChild;
    }
    PlaceAt(ppHeap, nIndex, pJob);
}
}  // namespace

// ---- worker record ---------------------------------------------------------------------------

// One worker: a thread object that runs this record's step, which asks the pool for work. Held by
// the workers list; the thread object does not hold the record. Its lock guards only the idle
// timer; the flags are guarded by the pool's lock.
class CPoolWorker final : public TLockableObject<IObject>, public ISimpleThreadCallback {
public:
    explicit CPoolWorker(CSimpleThreadPoll* pPool) noexcept : m_pPool(pPool) {}
    // Ends the thread first, while the record is whole: the thread's final call reaches this record.
    ~CPoolWorker() override {
        TRef<ISimpleThreadOnThread> pThread = std::move(m_pThread);
        pThread.Reset();
    }

    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }

    // Restarts the idle timer at every call, so that it measures the time since the last step. The
    // first call asks for the next at once: a new worker is made because jobs wait.
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        RestartIdleTimer();
        if (nCode == ESimpleThreadCall_First) return ESimpleThreadWait_Again;
        if (nCode != ESimpleThreadCall_Next) return 0;
        return m_pPool->RunWorkerStep(this);
    }
    void RestartIdleTimer() noexcept {
        CAutoLock lock(ObjectLock());
        (void)m_IdleTimer.Restart();
    }
    // True when no step has run for tPeriod.
    bool HasBeenIdleFor(Time100ns tPeriod) noexcept {
        CAutoLock lock(ObjectLock());
        return m_IdleTimer.IsElapsed(tPeriod, false);
    }

    TRef<ISimpleThreadOnThread> m_pThread;  // set before the thread starts; cleared by the destructor
    CSimpleThreadPoll* m_pPool;             // not counted: the pool ends every worker before it dies
    bool m_bIdle = false;                   // stands in the idle list
    bool m_bRetired = false;                // taken out of the pool; its steps do nothing
    bool m_bStarting = true;                // its first step has not run yet
    bool m_bWokenForWork = false;           // woken from the idle list for queued jobs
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
    // The monitor only counts jobs; the pool works without one.
    CreateInstanceById(m_pMonitor);
    (void)m_RetireTimer.Restart();
}

CSimpleThreadPoll::~CSimpleThreadPoll() {
    (void)StopAll();
    CPoolWorker** ppWorkers = nullptr;
    int32_t nWorkers = 0;
    TRef<ISimpleThreadOnThread> pScheduler;
    {
        CAutoLock lock(ObjectLock());
        m_bDestroying = true;
        ppWorkers = m_ppWorkers;
        nWorkers = m_nWorkers;
        m_ppWorkers = nullptr;
        m_nWorkers = 0;
        m_nWorkersCapacity = 0;
        m_nIdle = 0;
        pScheduler = std::move(m_pScheduler);
    }
    // Outside the lock: each release waits for a thread whose step may be waiting for the lock.
    pScheduler.Reset();
    for (int32_t i = 0; i < nWorkers; ++i) ppWorkers[i]->Release();
    delete[] ppWorkers;
    delete[] m_ppIdle;
    delete[] m_ppDelayed;
    delete[] m_ppJobBuckets;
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
                                        TRef<CPoolJob>* ppJob, bool bQueue) noexcept {
    if (!pCallback) return XRES_FAIL;
    // On every call, also for a pair that has a job: the monitor counts a pair once.
    if (m_pMonitor) (void)m_pMonitor->RegisterThread(pCallback, pObject, nullptr, true);
    EnsureScheduler();
    if (nPriority < kMinPriority) nPriority = kMinPriority;
    if (nPriority > kMaxPriority) nPriority = kMaxPriority;

    TRef<CPoolJob> pJob(new (std::nothrow) CPoolJob(pCallback, pObject, nPriority));
    CAutoLock lock(ObjectLock());
    if (m_bDestroying || !pJob || FindJobLocked(pCallback, pObject)) return XRES_FAIL;
    if (!IndexJobLocked(pJob.Get())) return XRES_FAIL;
    if (bQueue) QueueLocked(pJob.Get());
    if (ppJob) *ppJob = std::move(pJob);
    return XRES_OK;
}

int32_t CSimpleThreadPoll::RemoveJob(ISimpleThreadCallback* pCallback, void* pObject) {
    return RemoveJobRecord(pCallback, pObject, true);
}

int32_t CSimpleThreadPoll::RemoveJobRecord(ISimpleThreadCallback* pCallback, void* pObject, bool bWait) noexcept {
    TRef<CPoolJob> pJob;
    {
        CAutoLock lock(ObjectLock());
        CPoolJob* pFound = FindJobLocked(pCallback, pObject);
        if (!pFound) return XRES_FAIL;
        if (!bWait && pFound->m_bRunning) return 1;
        pJob = UnindexJobLocked(pFound);
        if (pJob->m_bQueued) {
            UnlinkReadyLocked(pJob.Get());
            --m_nQueued;
            ++m_nDequeued;
        }
        RemoveDelayedLocked(pJob.Get());
        pJob->m_bAlive = false;
        FinishJobLocked(pJob.Get());
    }
    if (m_pMonitor) (void)m_pMonitor->UnregisterThread(pCallback, pObject);
    return XRES_OK;
}

void CSimpleThreadPoll::RemoveJobsIfIdle(ISimpleThreadCallback* const* ppCallbacks, void* const* ppObjects,
                                         int32_t nCount, bool* pbGone) noexcept {
    // The removed records, released (and unregistered) after the lock.
    CPoolJob* removed[kRemoveBatch];
    int32_t nRemoved = 0;
    {
        CAutoLock lock(ObjectLock());
        for (int32_t i = 0; i < nCount; ++i) {
            CPoolJob* pFound = FindJobLocked(ppCallbacks[i], ppObjects[i]);
            pbGone[i] = !pFound || !pFound->m_bRunning;
            if (!pFound || pFound->m_bRunning || nRemoved == kRemoveBatch) {
                if (pFound && !pFound->m_bRunning) pbGone[i] = false;  // no room: the next batch
                continue;
            }
            TRef<CPoolJob> pJob = UnindexJobLocked(pFound);
            if (pJob->m_bQueued) {
                UnlinkReadyLocked(pJob.Get());
                --m_nQueued;
                ++m_nDequeued;
            }
            RemoveDelayedLocked(pJob.Get());
            pJob->m_bAlive = false;
            FinishJobLocked(pJob.Get());
            removed[nRemoved++] = pJob.Detach();
        }
    }
    for (int32_t i = 0; i < nRemoved; ++i) {
        if (m_pMonitor) (void)m_pMonitor->UnregisterThread(removed[i]->m_pCallback, removed[i]->m_pObject);
        removed[i]->Release();
    }
}

int32_t CSimpleThreadPoll::WakeJob(ISimpleThreadCallback* pCallback, void* pObject) {
    CAutoLock lock(ObjectLock());
    if (CPoolJob* pJob = FindJobLocked(pCallback, pObject)) WakeJobLocked(pJob);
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
        nJobs = m_nJobs;
        nWorkers = m_nWorkers;
        nPeak = m_nPeakWorkers;
        nIdle = m_nIdle;
        nQueued = m_nQueued;
        nProcessing = m_nProcessing;
        nDelayed = m_nDelayed;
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
    // Every job leaves the index, the queues and the delayed list; the private array keeps them.
    CPoolJob** ppJobs = nullptr;
    int32_t nJobs = 0;
    {
        CAutoLock lock(ObjectLock());
        if (m_nJobs > 0) {
            ppJobs = new (std::nothrow) CPoolJob*[size_t(m_nJobs)];
            if (!ppJobs) return XRES_FAIL;
            for (int32_t b = 0; b < m_nJobBuckets; ++b) {
                CPoolJob* pJob = m_ppJobBuckets[b];
                while (pJob) {
                    CPoolJob* pNext = pJob->m_pNextInBucket;
                    pJob->m_pNextInBucket = nullptr;
                    pJob->m_bAlive = false;
                    ppJobs[nJobs++] = pJob;  // the index's reference moves into the array
                    pJob = pNext;
                }
                m_ppJobBuckets[b] = nullptr;
            }
            m_nJobs = 0;
        }
        for (int32_t i = 0; i < m_nDelayed; ++i) {
            m_ppDelayed[i]->m_tDelayKey = -1;
            m_ppDelayed[i]->m_nDelayedIndex = -1;
            m_ppDelayed[i]->Release();
        }
        m_nDelayed = 0;
        for (int32_t p = 0; p <= m_nTopReady; ++p) {
            while (CPoolJob* pJob = m_Ready[p].pHead) {
                UnlinkReadyLocked(pJob);
                ++m_nDequeued;
            }
        }
        m_nTopReady = -1;
        m_nQueued = 0;
        WakeSchedulerLocked();
        // Final calls are made outside the lock (a client's final call may call the pool again).
        for (int32_t i = 0; i < nJobs; ++i) FinishJobLocked(ppJobs[i]);
    }
    // The jobs are gone: the monitor stops counting them.
    for (int32_t i = 0; i < nJobs; ++i) {
        if (m_pMonitor) (void)m_pMonitor->UnregisterThread(ppJobs[i]->m_pCallback, ppJobs[i]->m_pObject);
        ppJobs[i]->Release();
    }
    delete[] ppJobs;
    return XRES_OK;
}

int32_t CSimpleThreadPoll::DisableAllJobs() {
    CAutoLock lock(ObjectLock());
    for (int32_t b = 0; b < m_nJobBuckets; ++b) {
        for (CPoolJob* pJob = m_ppJobBuckets[b]; pJob; pJob = pJob->m_pNextInBucket) pJob->m_bAlive = false;
    }
    return XRES_OK;
}

// ---- job handle and waker support ------------------------------------------------------------

void CSimpleThreadPoll::WakeJobRecord(CPoolJob* pJob) noexcept {
    CAutoLock lock(ObjectLock());
    if (m_bDestroying) return;
    // An idle job that allows it is stepped by the waking thread when that thread offers it (a
    // socket waiter with another one standing by): no worker wake, no context switch. A job that
    // runs or waits in a queue goes the usual way. One started idle makes its first call so.
    if (pJob->m_bInlineAllowed && !pJob->m_bInlineRetired && pJob->m_bAlive && !pJob->m_bRunning &&
        !pJob->m_bQueued && !pJob->m_bStopped) {
        if (TakeInlineStepOffer()) {
            RemoveDelayedLocked(pJob);  // the caller holds the job
            RunJobLocked(pJob, true);
            return;
        }
        NoteInlineStepWanted();
    }
    WakeJobLocked(pJob);
}

void CSimpleThreadPoll::SetJobInline(CPoolJob* pJob, bool bAllow) noexcept {
    CAutoLock lock(ObjectLock());
    pJob->m_bInlineAllowed = bAllow;
}

bool CSimpleThreadPoll::IsJobRunningHere(CPoolJob* pJob) noexcept {
    CAutoLock lock(ObjectLock());
    return pJob->m_bRunning && pJob->m_nRunningThread == COsThread::CurrentThreadId();
}

bool CSimpleThreadPoll::IsJobStopped(CPoolJob* pJob) noexcept {
    CAutoLock lock(ObjectLock());
    return pJob->m_bStopped;
}

// ---- jobs index ------------------------------------------------------------------------------

CPoolJob* CSimpleThreadPoll::FindJobLocked(ISimpleThreadCallback* pCallback, void* pObject) const noexcept {
    if (!pCallback || m_nJobBuckets == 0) return nullptr;
    const CPoolJobKey probe(pCallback, pObject);
    CPoolJob* pJob = m_ppJobBuckets[probe.Hash() & uint64_t(m_nJobBuckets - 1)];
    while (pJob && (pJob->m_pCallback != pCallback || pJob->m_pObject != pObject)) pJob = pJob->m_pNextInBucket;
    return pJob;
}

bool CSimpleThreadPoll::IndexJobLocked(CPoolJob* pJob) noexcept {
    if (m_nJobs >= m_nJobBuckets) {
        // Keeps at most one job per bucket on average; the chains move into a table twice as big.
        const int32_t nNew = m_nJobBuckets == 0 ? 16 : m_nJobBuckets * 2;
        CPoolJob** ppNew = new (std::nothrow) CPoolJob*[size_t(nNew)]();
        if (!ppNew) {
            if (m_nJobBuckets == 0) return false;  // longer chains are slower but still right
        } else {
            for (int32_t b = 0; b < m_nJobBuckets; ++b) {
                CPoolJob* pEntry = m_ppJobBuckets[b];
                while (pEntry) {
                    CPoolJob* pNext = pEntry->m_pNextInBucket;
                    CPoolJob*& rHead = ppNew[pEntry->Hash() & uint64_t(nNew - 1)];
                    pEntry->m_pNextInBucket = rHead;
                    rHead = pEntry;
                    pEntry = pNext;
                }
            }
            delete[] m_ppJobBuckets;
            m_ppJobBuckets = ppNew;
            m_nJobBuckets = nNew;
        }
    }
    CPoolJob*& rHead = m_ppJobBuckets[pJob->Hash() & uint64_t(m_nJobBuckets - 1)];
    pJob->m_pNextInBucket = rHead;
    rHead = pJob;
    pJob->AddRef();
    ++m_nJobs;
    return true;
}

TRef<CPoolJob> CSimpleThreadPoll::UnindexJobLocked(CPoolJob* pJob) noexcept {
    CPoolJob** ppLink = &m_ppJobBuckets[pJob->Hash() & uint64_t(m_nJobBuckets - 1)];
    while (*ppLink && *ppLink != pJob) ppLink = &(*ppLink)->m_pNextInBucket;
    if (!*ppLink) return {};
    *ppLink = pJob->m_pNextInBucket;
    pJob->m_pNextInBucket = nullptr;
    --m_nJobs;
    return TRef<CPoolJob>::Adopt(pJob);
}

// ---- queues ----------------------------------------------------------------------------------

void CSimpleThreadPoll::QueueLocked(CPoolJob* pJob) noexcept {
    if (pJob->m_bQueued) return;
    SReadyQueue& rQueue = m_Ready[pJob->m_nPriority];
    pJob->m_pPrevReady = rQueue.pTail;
    pJob->m_pNextReady = nullptr;
    if (rQueue.pTail) {
        rQueue.pTail->m_pNextReady = pJob;
    } else {
        rQueue.pHead = pJob;
    }
    rQueue.pTail = pJob;
    pJob->AddRef();
    pJob->m_bQueued = true;
    ++m_nQueued;
    if (pJob->m_nPriority > m_nTopReady) m_nTopReady = pJob->m_nPriority;
    DispatchLocked();
}

void CSimpleThreadPoll::UnlinkReadyLocked(CPoolJob* pJob) noexcept {
    SReadyQueue& rQueue = m_Ready[pJob->m_nPriority];
    if (pJob->m_pPrevReady) {
        pJob->m_pPrevReady->m_pNextReady = pJob->m_pNextReady;
    } else {
        rQueue.pHead = pJob->m_pNextReady;
    }
    if (pJob->m_pNextReady) {
        pJob->m_pNextReady->m_pPrevReady = pJob->m_pPrevReady;
    } else {
        rQueue.pTail = pJob->m_pPrevReady;
    }
    pJob->m_pPrevReady = nullptr;
    pJob->m_pNextReady = nullptr;
    pJob->m_bQueued = false;
    pJob->Release();  // the queue's reference; another holder (the index, a taker) keeps it
}

void CSimpleThreadPoll::RemoveDelayedLocked(CPoolJob* pJob) noexcept {
    const int32_t nIndex = pJob->m_nDelayedIndex;
    if (nIndex < 0) return;
    --m_nDelayed;
    if (nIndex != m_nDelayed) {
        CPoolJob* pLast = m_ppDelayed[m_nDelayed];
        PlaceAt(m_ppDelayed, nIndex, pLast);
        // The moved entry goes up or down from the freed place.
        if (nIndex > 0 && DueBefore(pLast, m_ppDelayed[(nIndex - 1) / 2])) {
            SiftUp(m_ppDelayed, nIndex);
        } else {
            SiftDown(m_ppDelayed, m_nDelayed, nIndex);
        }
    }
    pJob->m_nDelayedIndex = -1;
    pJob->m_tDelayKey = -1;
    pJob->Release();  // the list's reference
}

void CSimpleThreadPoll::PutDelayedLocked(CPoolJob* pJob) noexcept {
    RemoveDelayedLocked(pJob);
    if (pJob->m_tDue < 0) return;
    if (!GrowArray(m_ppDelayed, m_nDelayedCapacity, m_nDelayed, m_nDelayed + 1)) {
        // Out of memory: run it again rather than lose it.
        QueueLocked(pJob);
        return;
    }
    pJob->m_tDelayKey = pJob->m_tDue;
    pJob->AddRef();
    PlaceAt(m_ppDelayed, m_nDelayed, pJob);
    ++m_nDelayed;
    SiftUp(m_ppDelayed, m_nDelayed - 1);
    // The scheduler sleeps until the first due time it saw; only an earlier one needs it now.
    if (pJob->m_tDue < m_tSchedulerDue) WakeSchedulerLocked();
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
}

void CSimpleThreadPoll::WakeSchedulerLocked() noexcept {
    if (!m_pScheduler || m_bSchedulerWoken) return;
    m_bSchedulerWoken = true;
    (void)m_pScheduler->Wake();
}

void CSimpleThreadPoll::DispatchLocked() noexcept {
    if (m_nQueued <= 0 || m_bWakeInFlight) return;
    if (m_nIdle > 0) {
        // The most recently idled first: the longest idle stay idle and are the ones that retire.
        CPoolWorker* pWorker = m_ppIdle[--m_nIdle];
        pWorker->m_bIdle = false;
        pWorker->m_bWokenForWork = true;
        m_bWakeInFlight = true;
        (void)pWorker->m_pThread->Wake();
        return;
    }
    // Nobody idle: a busy worker takes the job when its step ends. The scheduler adds a worker
    // when the pool has fewer than its minimum, or watches whether the busy ones keep up.
    if (m_nStarting > 0 || m_bGrowthMarked) return;
    if (m_nWorkers < m_nMinThreads || m_nWorkers < m_nMaxThreads) WakeSchedulerLocked();
}

TRef<CPoolJob> CSimpleThreadPoll::PickJobLocked() noexcept {
    while (m_nTopReady >= 0) {
        SReadyQueue& rQueue = m_Ready[m_nTopReady];
        CPoolJob* pJob = rQueue.pHead;
        if (!pJob) {
            --m_nTopReady;
            continue;
        }
        TRef<CPoolJob> pTaken(pJob);
        UnlinkReadyLocked(pJob);
        --m_nQueued;
        ++m_nDequeued;
        if (pJob->m_bAlive) return pTaken;
        // A job disabled or removed while it waited is dropped here.
    }
    return {};
}

// ---- workers ---------------------------------------------------------------------------------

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
    return pWorker;
}

void CSimpleThreadPoll::StartWorker(CPoolWorker* pWorker) noexcept {
    char* szName = CopyName();
    (void)pWorker->m_pThread->Start(pWorker, szName);
    delete[] szName;
}

void CSimpleThreadPoll::EnsureScheduler() noexcept {
    if (m_bSchedulerMade.load(std::memory_order_acquire)) return;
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
            m_bSchedulerMade.store(true, std::memory_order_release);
        }
    }
    if (!pThread) return;
    char* szName = CopyName();
    (void)pThread->Start(static_cast<ISimpleThreadCallback*>(this), szName);
    delete[] szName;
}

bool CSimpleThreadPoll::WakeIdleWorkersLocked() noexcept {
    if (m_nQueued <= 0 || m_bWakeInFlight || m_nIdle == 0) return false;
    DispatchLocked();
    return true;
}

TRef<CPoolWorker> CSimpleThreadPoll::RemoveWorkerLocked(CPoolWorker* pWorker) noexcept {
    for (int32_t i = 0; i < m_nWorkers; ++i) {
        if (m_ppWorkers[i] != pWorker) continue;
        // Kept in the order they were made.
        std::memmove(&m_ppWorkers[i], &m_ppWorkers[i + 1], sizeof(CPoolWorker*) * size_t(m_nWorkers - i - 1));
        --m_nWorkers;
        return TRef<CPoolWorker>::Adopt(pWorker);
    }
    return {};
}

CPoolWorker** CSimpleThreadPoll::RetireIdleWorkersLocked(int32_t& rnRetired) noexcept {
    rnRetired = 0;
    if (m_nIdle == 0 || !m_RetireTimer.IsElapsed(kRetireAfter, true)) return nullptr;
    int32_t nLongIdle = 0;
    while (nLongIdle < m_nIdle && m_ppIdle[nLongIdle]->HasBeenIdleFor(kRetireAfter)) ++nLongIdle;
    if (nLongIdle <= kKeepIdle) return nullptr;
    const int32_t nRetire = nLongIdle - kKeepIdle;
    CPoolWorker** ppRetired = new (std::nothrow) CPoolWorker*[size_t(nRetire)];
    if (!ppRetired) return nullptr;  // they retire at a later test
    for (int32_t i = 0; i < nRetire; ++i) {
        CPoolWorker* pWorker = m_ppIdle[i];
        pWorker->m_bRetired = true;
        pWorker->m_bIdle = false;
        TRef<CPoolWorker> pRemoved = RemoveWorkerLocked(pWorker);
        ppRetired[rnRetired++] = pRemoved.Detach();
    }
    std::memmove(&m_ppIdle[0], &m_ppIdle[nRetire], sizeof(CPoolWorker*) * size_t(m_nIdle - nRetire));
    m_nIdle -= nRetire;
    return ppRetired;
}

// ---- scheduler step --------------------------------------------------------------------------

int32_t CSimpleThreadPoll::PromoteDueJobsLocked(Time100ns tNow) noexcept {
    int32_t nResult = ESimpleThreadWait_UntilWoken;
    while (m_nDelayed > 0) {
        CPoolJob* pJob = m_ppDelayed[0];
        if (pJob->m_bAlive && pJob->m_tDue > tNow) {
            if (pJob->m_tDue != kWaitsForWake) nResult = TimeToMsInt(pJob->m_tDue - tNow);
            break;
        }
        TRef<CPoolJob> pKeep(pJob);
        if (pJob->m_bAlive) QueueLocked(pJob);
        RemoveDelayedLocked(pJob);
        nResult = ESimpleThreadWait_Again;
    }
    return nResult;
}

int32_t CSimpleThreadPoll::WorkersToAddLocked(Time100ns tNow, int32_t* pnResult) noexcept {
    if (m_nWorkers < m_nMinThreads) {
        m_bGrowthMarked = false;
        return m_nMinThreads - m_nWorkers;
    }
    const int32_t nWanted = m_nQueued + m_nProcessing;
    const int32_t nTarget = nWanted > m_nMaxThreads ? m_nMaxThreads : nWanted;
    if (m_nQueued <= 0 || m_nIdle > 0 || m_bWakeInFlight || m_nWorkers >= nTarget) {
        m_bGrowthMarked = false;
        return 0;
    }
    // Jobs wait and every worker is busy. The busy ones are about to come unless they did not take
    // as many jobs in kGrowAfter as were waiting at its start (or the workers added last are still
    // starting): only then is a worker added, at most doubling the pool per round.
    int32_t nAdd = 0;
    if (m_bGrowthMarked && tNow - m_tGrowthMark >= kGrowAfter) {
        const bool bKeptUp = m_nDequeued - m_nMarkDequeued >= m_nMarkQueued;
        if (!bKeptUp && m_nStarting == 0) {
            nAdd = nTarget - m_nWorkers;
            if (nAdd > m_nWorkers && m_nWorkers > 0) nAdd = m_nWorkers;
        }
        m_bGrowthMarked = false;
    }
    if (!m_bGrowthMarked) {
        m_bGrowthMarked = true;
        m_tGrowthMark = tNow;
        m_nMarkQueued = m_nQueued;
        m_nMarkDequeued = m_nDequeued;
    }
    Time100ns tLeft = m_tGrowthMark + kGrowAfter - tNow;
    int32_t nMs = tLeft <= 0 ? 1 : TimeToMsInt(tLeft + 9999);
    if (nMs < 1) nMs = 1;
    if (nMs > kGrowAfterMs) nMs = kGrowAfterMs;
    if (*pnResult == ESimpleThreadWait_UntilWoken || (*pnResult >= 0 && *pnResult > nMs)) *pnResult = nMs;
    return nAdd;
}

int32_t CSimpleThreadPoll::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    int32_t nResult = ESimpleThreadWait_UntilWoken;
    int32_t nMissing = 0;
    IOrlimServices* pServices = Services();
    {
        CAutoLock lock(ObjectLock());
        if (m_bDestroying) return 0;
        m_bSchedulerWoken = false;
        // While this step runs every new delayed job calls it again: it may not have seen it.
        m_tSchedulerDue = INT64_MAX;
        const Time100ns tNow = pServices ? pServices->GetTime() : 0;
        nResult = PromoteDueJobsLocked(tNow);
        nMissing = WorkersToAddLocked(tNow, &nResult);
    }
    // Workers are made outside the lock (making a thread object may run the kernel's tick, and
    // starting an OS thread is slow); only this thread adds workers, so the count stays right.
    while (nMissing > 0) {
        {
            // Starting a thread takes a while: a worker is not started for jobs that are gone.
            CAutoLock lock(ObjectLock());
            if (m_bDestroying || (m_nWorkers >= m_nMinThreads && m_nQueued <= 0)) break;
        }
        TRef<CPoolWorker> pWorker = MakeWorker();
        if (!pWorker) break;
        TRef<CPoolWorker> pUnused;
        CPoolWorker* pAdded = nullptr;
        {
            CAutoLock lock(ObjectLock());
            if (m_bDestroying || !GrowArray(m_ppWorkers, m_nWorkersCapacity, m_nWorkers, m_nWorkers + 1) ||
                !GrowArray(m_ppIdle, m_nIdleCapacity, m_nIdle, m_nWorkers + 1)) {
                pUnused = std::move(pWorker);
                nMissing = 0;
            } else {
                pAdded = pWorker.Detach();
                m_ppWorkers[m_nWorkers++] = pAdded;
                ++m_nStarting;
                if (m_nWorkers > m_nPeakWorkers) m_nPeakWorkers = m_nWorkers;
                nResult = ESimpleThreadWait_Again;
                --nMissing;
            }
        }
        // A worker's thread starts only once the pool counts it: its first step takes jobs and
        // joins the idle list, which must never hold a worker the counts do not know. The
        // worker stays alive here: only this thread retires workers, and the destructor
        // releases them after this thread has ended. pUnused (released here, after the lock)
        // was never started.
        if (pAdded) StartWorker(pAdded);
    }
    CPoolWorker** ppRetired = nullptr;
    int32_t nRetired = 0;
    {
        CAutoLock lock(ObjectLock());
        if (m_bDestroying) return 0;
        if (WakeIdleWorkersLocked()) nResult = ESimpleThreadWait_Again;
        ppRetired = RetireIdleWorkersLocked(nRetired);
        if (nRetired > 0) nResult = ESimpleThreadWait_Again;
        // More idle workers than are kept: the scheduler looks again within a few seconds, so a
        // pool that has gone quiet after a burst retires them too (no worker may come to wake it).
        if (m_nIdle > kKeepIdle && (nResult == ESimpleThreadWait_UntilWoken || nResult > kRetireLookMs)) {
            nResult = kRetireLookMs;
        }
        if (nResult >= 0) {
            const Time100ns tNow = pServices ? pServices->GetTime() : 0;
            m_tSchedulerDue = tNow + Time100ns(nResult == 0 ? kZeroWaitMs : nResult) * 10000;
        } else if (nResult == ESimpleThreadWait_UntilWoken) {
            m_tSchedulerDue = INT64_MAX;
        }
    }
    // Retiring workers end here, outside the lock: each release waits for the worker's thread,
    // whose step may be waiting for the lock.
    for (int32_t i = 0; i < nRetired; ++i) ppRetired[i]->Release();
    delete[] ppRetired;
    return nResult;
}

// ---- worker step -----------------------------------------------------------------------------

int32_t CSimpleThreadPoll::RunWorkerStep(CPoolWorker* pWorker) noexcept {
    CAutoLock lock(ObjectLock());
    if (pWorker->m_bStarting) {
        pWorker->m_bStarting = false;
        --m_nStarting;
    }
    if (pWorker->m_bWokenForWork) {
        // It has arrived: the next queued job may wake another idle worker.
        pWorker->m_bWokenForWork = false;
        m_bWakeInFlight = false;
    }
    // Takes job after job while there are any, as steps that return "again at once" would.
    while (!m_bDestroying && !pWorker->m_bRetired) {
        const TRef<CPoolJob> pJob = PickJobLocked();
        if (!pJob) {
            if (!pWorker->m_bIdle && GrowArray(m_ppIdle, m_nIdleCapacity, m_nIdle, m_nIdle + 1)) {
                pWorker->m_bIdle = true;
                m_ppIdle[m_nIdle++] = pWorker;
                // Its idle time starts now, also after a long run of jobs within this one call.
                pWorker->RestartIdleTimer();
                // Retirement is the scheduler's; it looks when the retirement timer has run, and
                // a scheduler asleep without a due time is told that more workers than are kept
                // stand idle now, so that it comes back to retire them (nothing else may wake it
                // once a burst is over).
                if (m_RetireTimer.IsElapsed(kRetireAfter, false) ||
                    (m_nIdle > kKeepIdle && m_tSchedulerDue == INT64_MAX)) {
                    WakeSchedulerLocked();
                }
            }
            return ESimpleThreadWait_UntilWoken;
        }
        if (pWorker->m_bIdle) {
            // Woken by something else than a dispatch while it stood in the idle list: busy now.
            for (int32_t i = 0; i < m_nIdle; ++i) {
                if (m_ppIdle[i] != pWorker) continue;
                std::memmove(&m_ppIdle[i], &m_ppIdle[i + 1], sizeof(CPoolWorker*) * size_t(m_nIdle - i - 1));
                --m_nIdle;
                break;
            }
            pWorker->m_bIdle = false;
        }
        // More work waits: pass the wake on to the next idle worker.
        DispatchLocked();
        RunJobLocked(pJob.Get(), false);
    }
    return ESimpleThreadWait_UntilWoken;
}

void CSimpleThreadPoll::RunJobLocked(CPoolJob* pJob, bool bInline) noexcept {
    pJob->m_bWakePending = false;
    pJob->m_bRunning = true;
    pJob->m_nRunningThread = COsThread::CurrentThreadId();
    ++m_nProcessing;
    IOrlimServices* pServices = Services();
    ISimpleThreadCallback* pCallback = pJob->m_pCallback;
    bool bFirst = pJob->m_bFirstCallPending;
    pJob->m_bFirstCallPending = false;
    Time100ns tTaken = TIME_UNSET;
    // While the job runs only this worker makes its final call: RemoveJob, StopAll and the
    // handle's release wait until it is let go. So the calls of one turn (first call, steps, final
    // call) run in one stretch outside the lock; the alive flag is read between them.
    bool bFinalMade = false;
    bool bToWorker = false;  // inline: the step asked for a worker
    bool bSlow = false;      // inline: the step took long
    int32_t nStep = 0;
    for (;;) {
        {
            CAutoUnlock unlock(ObjectLock());
            if (tTaken == TIME_UNSET) tTaken = pServices ? pServices->GetTime() : 0;
            // Inline, the step runs with the waker's offer hidden (its own wakes go to workers).
            std::optional<CInlineStepScope> inlineScope;
            if (bInline) inlineScope.emplace();
            const Time100ns tStepStart = bInline && pServices ? pServices->GetTime() : 0;
            if (bFirst) {
                bFirst = false;
                // Results of the first call other than -3 are ignored.
                if (pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_First) == ESimpleThreadWait_Stop)
                    pJob->m_bAlive = false;
            }
            if (pJob->m_bAlive) {
                nStep = pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Next);
                if (nStep == ESimpleThreadWait_Again && pJob->m_bAlive && !(bInline && IsPoolRequested()))
                    nStep = pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Next);
                if (nStep == ESimpleThreadWait_Stop) pJob->m_bAlive = false;
            }
            if (!pJob->m_bAlive) {
                (void)pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Last);
                bFinalMade = true;
            }
            if (bInline) {
                bToWorker = TakePoolRequest();
                bSlow = pServices && pServices->GetTime() - tStepStart >= kInlineSlowStep;
            }
        }
        if (bSlow) pJob->m_bInlineRetired = true;
        if (bFinalMade) {
            pJob->m_bStopped = true;
            break;
        }
        if (!pJob->m_bAlive) {
            // Disabled or removed after the last look: the final call is still this worker's.
            pJob->m_bStopped = true;
            CAutoUnlock unlock(ObjectLock());
            (void)pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Last);
            break;
        }
        if ((nStep < 0 && nStep != ESimpleThreadWait_UntilWoken) || pJob->m_bWakePending || bToWorker) {
            const Time100ns tNow = pServices ? pServices->GetTime() : 0;
            if (!bToWorker && !bSlow && tNow - tTaken < kStayOnWorker) {
                pJob->m_bWakePending = false;
                continue;
            }
            QueueLocked(pJob);
            break;
        }
        if (nStep == ESimpleThreadWait_UntilWoken) {
            pJob->m_tDue = kWaitsForWake;
        } else {
            const Time100ns tNow = pServices ? pServices->GetTime() : 0;
            pJob->m_tDue = tNow + Time100ns(nStep == 0 ? kZeroWaitMs : nStep) * 10000;
        }
        PutDelayedLocked(pJob);
        break;
    }
    // The job is let go in the same lock scope that placed it: a wake after this point finds it
    // not running and queues it, one before it was seen as the wake-pending flag above.
    --m_nProcessing;
    pJob->m_bRunning = false;
}

void CSimpleThreadPoll::FinishJobLocked(CPoolJob* pJob) noexcept {
    IOrlimServices* pServices = Services();
    // Removed from inside its own turn (a step or its final call let go of the job's last
    // handle): the turn would never end while this thread waited for it. It sees the job dead
    // when the step returns and makes the final call then (or is making it now).
    if (pJob->m_bRunning && pJob->m_nRunningThread == COsThread::CurrentThreadId()) return;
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
    CSimpleThreadPoll* pPool = static_cast<CSimpleThreadPoll*>(m_pPool.Get());
    const bool bOwnTurn = pJob && pPool->IsJobRunningHere(pJob.Get());
    if (pJob) (void)m_pPool->RemoveJob(pCallback, static_cast<ISimpleThreadPollJob*>(this));
    if (!bOwnTurn) return;
    // Released inside the job's own turn: this reference may be the pool's last, and a pool never
    // goes on one of its own threads (the turn under way still runs in it). The kernel's tick
    // lets go of it; once the kernel is shutting down it is kept for good.
    TRef<ISimpleThreadPoll> pKept = std::move(m_pPool);
    TRef<IDelayedRelease> pDelayed;
    if (CreateInstanceById(pDelayed) && pDelayed->Hold(pKept.Get()) == 0) {
        (void)pDelayed->ReleaseAtNextTick(pKept.Get());
        return;
    }
    (void)pKept.Detach();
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

int32_t CSimpleThreadPollJob::Start(ISimpleThreadCallback* pCallback, const char*) { return StartJob(pCallback, true); }

int32_t CSimpleThreadPollJob::StartIdle(ISimpleThreadCallback* pCallback) { return StartJob(pCallback, false); }

int32_t CSimpleThreadPollJob::StartJob(ISimpleThreadCallback* pCallback, bool bQueue) {
    CAutoLock lock(ObjectLock());
    if (m_pJob || !pCallback) return XRES_FAIL;
    CSimpleThreadPoll* pPool = static_cast<CSimpleThreadPoll*>(m_pPool.Get());
    TRef<CPoolJob> pJob;
    if (pPool->AddJobRecord(pCallback, static_cast<ISimpleThreadPollJob*>(this), m_nPriority, &pJob, bQueue) != XRES_OK ||
        !pJob)
        return XRES_FAIL;
    // Before the waker exists nothing can wake an idle job: its first wake already knows.
    if (m_bInlineSteps) pPool->SetJobInline(pJob.Get(), true);
    m_pJob = pJob;
    m_pCallback = pCallback;
    m_pWaker = TRef<ISleepWaker>(new (std::nothrow) CPoolJobWaker(m_pPool.Get(), pJob.Get()));
    return XRES_OK;
}

int32_t CSimpleThreadPollJob::WaitNextCall() { return XRES_NOTIMPL; }

void CSimpleThreadPollJob::SetInlineSteps(bool bAllow) {
    CAutoLock lock(ObjectLock());
    m_bInlineSteps = bAllow;
    if (m_pJob) static_cast<CSimpleThreadPoll*>(m_pPool.Get())->SetJobInline(m_pJob.Get(), bAllow);
}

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
