// ParallelFor.h: CHyperThreadingOnSimpleThread (42), the parallel-for that runs numbered items on
// worker thread objects kept between runs and on the calling thread.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/IThreadPool.h"
#include "kernel/ObjectBase.h"

class ILock;
class IOrlimSmartArray;
class CParallelItem;

// Runs items 0 to n-1 of one batch at a time. Its workers are thread objects that sleep until a run
// wakes them; a run that needs fewer workers stops the surplus, so a run of 0 items stops them all.
//
// Locks: the run lock (a lock object) is held for the whole of Run, so runs are serialised. The
// object lock guards the lists and the current callback, context and name; items always run
// outside it, on several threads at once. Worker threads are stopped (their thread objects
// released) outside the object lock, since a worker's step takes it.
class CHyperThreadingOnSimpleThread final
    : public TLockableObject<IHyperThreadingOnSimpleThread, TClassInfo<IID_HyperThreadingOnSimpleThread, 0, 1145>>,
      private ISimpleThreadCallback {
public:
    CHyperThreadingOnSimpleThread() noexcept;
    ~CHyperThreadingOnSimpleThread() override;

    // Answers 42 and 1 with the main interface and 19 with the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_FAIL (and nothing runs) when the object's lists or run lock could not be made.
    int32_t Run(int32_t nCount, IParallelItemCallback* pCallback, void* pContext, const char* szName,
                int32_t nThreads, bool bWaitOnly) override;
    int32_t GetThreadCount() override;

private:
    // A worker's step: takes pending items while its record is busy, then signals its done event.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Sizes the worker list to nWorkers: new workers are made and started, surplus ones stopped.
    void ResizeWorkers(int32_t nWorkers) noexcept;
    // Takes the lowest pending item and runs it; false when none was pending. Caller holds the
    // object lock (released while the item runs).
    [[nodiscard]] bool RunPendingLocked() noexcept;
    // Runs pItem outside the object lock and stores its result. Caller holds the lock.
    void RunItemLocked(CParallelItem* pItem) noexcept;

    int32_t m_nThreadCount = -1;           // cached processor count; negative until first asked
    char* m_szName = nullptr;              // own copy of the last run's name; names new workers
    IParallelItemCallback* m_pItemCallback = nullptr;  // the current run's; not counted
    void* m_pContext = nullptr;
    TRef<ILock> m_pRunLock;                // held for the whole of Run
    bool m_bCallerParticipates = true;
    TRef<IOrlimSmartArray> m_pPending;     // items not taken yet, highest index first
    TRef<IOrlimSmartArray> m_pItems;       // one record per index, kept between runs
    TRef<IOrlimSmartArray> m_pWorkers;     // worker records, kept between runs
};

// Binds the constructor of 42.
void RegisterParallelForClasses() noexcept;
