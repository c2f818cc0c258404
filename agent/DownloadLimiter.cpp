// DownloadLimiter.cpp: CDownloadLimiter.
#include "agent/DownloadLimiter.h"

#include <algorithm>

#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "platform/CriticalSection.h"

// Nothing is queued by now unless the tasks' holders did not keep the limiter alive; such tasks
// never run (a worker cannot be given a limiter that is going).
CDownloadLimiter::~CDownloadLimiter() {
    std::vector<TRef<IObject>> running;
    std::deque<SQueued> queued;
    CAutoLock lock(ObjectLock());
    m_bClosed = true;
    running.swap(m_Running);
    queued.swap(m_Queue);
}

IObject* CDownloadLimiter::QueryInterface(InterfaceId nId) {
    return nId == IID_Object || nId == IID_CountedObject ? static_cast<IObject*>(this) : nullptr;
}

bool CDownloadLimiter::TryAdd(IObject* pToken) {
    CAutoLock lock(ObjectLock());
    if (m_bClosed) return true;
    // Queued tasks were there first.
    if (int32_t(m_Running.size()) >= m_nLimit || !m_Queue.empty()) return false;
    m_Running.emplace_back(pToken);
    return true;
}

bool CDownloadLimiter::WaitAdd(IObject* pToken) {
    while (!TryAdd(pToken)) {
        if (IOrlimServices* pServices = Services()) pServices->Sleep(100);
    }
    return true;
}

bool CDownloadLimiter::ReleaseAndTakeNext(IObject* pToken, TRef<IObject>& rGone, SQueued& rNext) {
    if (pToken) {
        auto it = std::find_if(m_Running.begin(), m_Running.end(),
                               [pToken](const TRef<IObject>& p) { return p.Get() == pToken; });
        if (it != m_Running.end()) {
            rGone = std::move(*it);
            m_Running.erase(it);
        }
    }
    if (m_Queue.empty() || (!m_bClosed && int32_t(m_Running.size()) >= m_nLimit)) return false;
    rNext = std::move(m_Queue.front());
    m_Queue.pop_front();
    if (!m_bClosed) m_Running.push_back(rNext.pToken);
    return true;
}

void CDownloadLimiter::Remove(IObject* pToken) {
    TRef<IObject> pGone;  // released after the lock: a token's destruction may take other locks
    SQueued next;
    bool bNext = false;
    {
        CAutoLock lock(ObjectLock());
        if (m_bClosed) return;
        const bool bHeld = std::any_of(m_Running.begin(), m_Running.end(),
                                       [pToken](const TRef<IObject>& p) { return p.Get() == pToken; });
        if (!bHeld) return;
        bNext = ReleaseAndTakeNext(pToken, pGone, next);
    }
    if (bNext && !StartWorker(next)) RunTasks(std::move(next));  // no thread to be had: this one runs it
}

int32_t CDownloadLimiter::Run(IObject* pToken, TRef<IDelegate> pTask) {
    if (!pToken || !pTask) return XRES_INVALIDARG;
    SQueued task{TRef<IObject>(pToken), std::move(pTask)};
    {
        CAutoLock lock(ObjectLock());
        if (!m_bClosed) {
            if (int32_t(m_Running.size()) >= m_nLimit || !m_Queue.empty()) {
                if (int32_t(m_Queue.size()) >= m_nMaxQueued) return XRES_WOULDBLOCK;
                m_Queue.push_back(std::move(task));
                return XRES_OK;
            }
            m_Running.push_back(task.pToken);
        }
    }
    if (StartWorker(task)) return XRES_OK;
    // No worker: the place goes back, and whatever it lets start is started (or run here).
    Remove(pToken);
    return XRES_FAIL;
}

bool CDownloadLimiter::StartWorker(SQueued task) {
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return false;
    // The worker keeps the limiter alive (as its holder) until the queue it drains is empty.
    auto pWorker = MakeDelegate<void()>("CDownloadLimiter::Run", this,
                                        [this, task] { RunTasks(task); });
    if (!pWorker) return false;
    pExecutor->Asynchronize(nullptr, TRef<IDelegate>(std::move(pWorker)), 0, 0);
    return true;
}

void CDownloadLimiter::RunTasks(SQueued task) {
    for (;;) {
        (void)task.pTask->Invoke();  // a download reports its own outcome
        TRef<IObject> pGone;
        SQueued next;
        bool bNext = false;
        {
            CAutoLock lock(ObjectLock());
            bNext = ReleaseAndTakeNext(task.pToken.Get(), pGone, next);
        }
        // The finished task, its token and what they hold go outside the lock.
        task = SQueued{};
        pGone.Reset();
        if (!bNext) return;
        task = std::move(next);
    }
}

void CDownloadLimiter::Close() {
    std::vector<TRef<IObject>> gone;
    SQueued next;
    bool bNext = false;
    {
        CAutoLock lock(ObjectLock());
        if (m_bClosed) return;
        m_bClosed = true;
        gone.swap(m_Running);
        // Queued tasks no longer wait for places. The running ones' threads take them on as they
        // end; one more thread starts now, in case every place was held by TryAdd callers.
        TRef<IObject> pNone;
        bNext = ReleaseAndTakeNext(nullptr, pNone, next);
    }
    if (bNext && !StartWorker(next)) RunTasks(std::move(next));
}

int32_t CDownloadLimiter::GetRunning() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Running.size());
}

int32_t CDownloadLimiter::GetQueued() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Queue.size());
}

bool CDownloadLimiter::ReserveRoom(IObject* pToken, uint64_t nVolume, int64_t nBytes,
                                   const std::function<int64_t(int64_t*)>& fnFree, SRoomCheck* pCheck) {
    SRoomCheck check;
    bool bAdmitted = false;
    {
        CAutoLock lock(ObjectLock());
        std::erase_if(m_Rooms, [pToken](const SRoom& r) { return r.pToken == pToken; });
        for (const SRoom& r : m_Rooms) {
            if (r.nVolume == nVolume) check.nOthers += r.nStillToWrite;
        }
        // Measured with the lock held, so that two downloads never both count the same free
        // bytes. A running download lowers what it still needs only after it has written those
        // bytes: the free space and the rooms kept then agree, or leave a little more aside.
        check.nFree = fnFree ? fnFree(&check.nMargin) : -1;
        bAdmitted = check.nFree < 0 || check.nFree - check.nOthers - nBytes >= check.nMargin;
        if (bAdmitted) m_Rooms.push_back(SRoom{pToken, nVolume, std::max<int64_t>(nBytes, 0)});
    }
    if (pCheck) *pCheck = check;
    return bAdmitted;
}

void CDownloadLimiter::UpdateRoom(IObject* pToken, int64_t nStillToWrite) {
    CAutoLock lock(ObjectLock());
    for (SRoom& r : m_Rooms) {
        if (r.pToken == pToken) r.nStillToWrite = std::max<int64_t>(nStillToWrite, 0);
    }
}

int64_t CDownloadLimiter::RoomOfOthers(IObject* pToken, uint64_t nVolume) {
    CAutoLock lock(ObjectLock());
    int64_t nOthers = 0;
    for (const SRoom& r : m_Rooms) {
        if (r.pToken != pToken && r.nVolume == nVolume) nOthers += r.nStillToWrite;
    }
    return nOthers;
}

void CDownloadLimiter::ReleaseRoom(IObject* pToken) {
    CAutoLock lock(ObjectLock());
    std::erase_if(m_Rooms, [pToken](const SRoom& r) { return r.pToken == pToken; });
}
