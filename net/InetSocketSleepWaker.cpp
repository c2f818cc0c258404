// InetSocketSleepWaker.cpp: the socket waiter over epoll and the sleep-waker manager's threads.
#include "net/InetSocketSleepWaker.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/IWideString.h"
#include "kernel/InlineStep.h"
#include "kernel/SimpleThread.h"
#include "kernel/StringBuilder.h"
#include "net/InetSocket.h"

namespace {
constexpr int32_t kWaitCycleMs = 2000;
constexpr Time100ns kMeterWindow = 10000000;  // 1 s
constexpr int32_t kBatchEvents = 64;          // ready sockets taken from the set in one call
constexpr size_t kKeptSlots = 64;             // a waiter keeps room for this many slots when emptied

// A slot's value in the epoll set: its generation above, its index + 1 below.
uint64_t SlotKey(uint32_t nGeneration, size_t nIndex) { return (uint64_t(nGeneration) << 32) | uint64_t(nIndex + 1); }

// The retirement time of threads added for inline steps: kRetireAfterMs, or a shorter one that
// QUENFOLD_TEST_WAITER_RETIRE_MS gives (never a longer one).
int64_t RetireAfterMsOfEnvironment() noexcept {
    constexpr int64_t kDefault = CInetSocketSleepWakerManager::kRetireAfterMs;
    const char* psz = std::getenv("QUENFOLD_TEST_WAITER_RETIRE_MS");
    if (!psz || !*psz) return kDefault;
    char* pEnd = nullptr;
    const long long n = std::strtoll(psz, &pEnd, 10);
    if (!pEnd || *pEnd != 0 || n < 1 || n > kDefault) return kDefault;
    return int64_t(n);
}
}  // namespace

// ---- CInetSocketWaiter ---------------------------------------------------------------------------

CInetSocketWaiter::CInetSocketWaiter() noexcept : m_nBatchLimit(kBatchEvents) {}

// The epoll set goes with its descriptor, and every registration with it: nothing is removed one
// by one (a socket's number may be closed, or another socket's, by now).
CInetSocketWaiter::~CInetSocketWaiter() = default;

IObject* CInetSocketWaiter::QueryInterface(InterfaceId nId) {
    if (nId == IID_SocketWaiter || nId == IID_Object) return Iface<ISocketWaiter>();
    return nullptr;
}

bool CInetSocketWaiter::TakeBatchedLocked(uint64_t* pnContext) {
    AssertObjectLockHeld();
    while (m_nBatchAt < m_Batch.size()) {
        const uint64_t nKey = m_Batch[m_nBatchAt++];
        const size_t nIndex = size_t(uint32_t(nKey)) - 1;
        // A slot freed or given to another socket since the event was queued reports nothing.
        if (nIndex >= m_Slots.size() || m_Slots[nIndex].nHandle == 0 ||
            m_Slots[nIndex].nGeneration != uint32_t(nKey >> 32))
            continue;
        if (pnContext) *pnContext = m_Slots[nIndex].nContext;
        return true;
    }
    m_Batch.clear();
    m_nBatchAt = 0;
    return false;
}

bool CInetSocketWaiter::Wait(int32_t nTimeoutMs, uint64_t* pnContext) {
    if (m_Epoll.IsStopped()) return false;
    {
        CAutoLock lock(ObjectLock());
        if (TakeBatchedLocked(pnContext)) return true;
    }
    uint64_t keys[kBatchEvents];
    const int32_t nLimit = std::clamp(m_nBatchLimit.load(std::memory_order_relaxed), 1, kBatchEvents);
    const int32_t nReady = m_Epoll.WaitMany(nTimeoutMs, keys, nLimit);
    if (nReady <= 0) return false;  // time-out, wake or an interrupted wait
    CAutoLock lock(ObjectLock());
    m_Batch.insert(m_Batch.end(), keys, keys + nReady);
    return TakeBatchedLocked(pnContext);
}

int32_t CInetSocketWaiter::AddSocket(int64_t nHandle, uint64_t nContext) {
    if (nHandle <= 0 || nHandle > INT32_MAX) return 0;
    CAutoLock lock(ObjectLock());
    size_t nIndex = m_nFreeHint;
    while (nIndex < m_Slots.size() && m_Slots[nIndex].nHandle != 0) ++nIndex;
    if (nIndex >= size_t(INT32_MAX)) return 0;
    const uint32_t nGeneration = m_nNextGeneration++;
    if (m_Epoll.Add(int(nHandle), SlotKey(nGeneration, nIndex)) < 0) return 0;
    if (nIndex == m_Slots.size()) {
        try {
            m_Slots.emplace_back();
        } catch (...) {
            (void)m_Epoll.Remove(int(nHandle));
            return 0;
        }
    }
    m_Slots[nIndex] = SSlot{nHandle, nContext, nGeneration};
    m_nFreeHint = nIndex + 1;
    return int32_t(nIndex + 1);
}

void CInetSocketWaiter::RemoveSocket(int32_t nSlot) {
    Forget(nSlot);
    // A Wait under way returns, as it would on a platform whose wait covers a fixed set.
    Wake();
}

void CInetSocketWaiter::Forget(int32_t nSlot) {
    {
        CAutoLock lock(ObjectLock());
        if (nSlot < 1 || size_t(nSlot) > m_Slots.size() || m_Slots[size_t(nSlot) - 1].nHandle == 0) return;
        const size_t nIndex = size_t(nSlot) - 1;
        (void)m_Epoll.Remove(int(m_Slots[nIndex].nHandle));
        m_Slots[nIndex] = SSlot{};
        m_nFreeHint = std::min(m_nFreeHint, nIndex);
        // Free slots at the end go, and the table's memory with them once it is mostly unused.
        while (!m_Slots.empty() && m_Slots.back().nHandle == 0) m_Slots.pop_back();
        if (m_Slots.capacity() > kKeptSlots && m_Slots.size() * 4 < m_Slots.capacity()) {
            std::vector<SSlot> kept;
            try {
                kept.reserve(std::max(kKeptSlots, m_Slots.size() * 2));
                kept.assign(m_Slots.begin(), m_Slots.end());
                m_Slots.swap(kept);
            } catch (...) {
                // Out of memory while shrinking: keep the larger table.
            }
        }
        m_nFreeHint = std::min(m_nFreeHint, m_Slots.size());
    }
}

void CInetSocketWaiter::Wake() { m_Epoll.Wake(); }

void CInetSocketWaiter::Stop() noexcept { m_Epoll.Stop(); }

void CInetSocketWaiter::SetBatchLimit(int32_t nLimit) noexcept {
    m_nBatchLimit.store(std::clamp(nLimit, 1, kBatchEvents), std::memory_order_relaxed);
}

size_t CInetSocketWaiter::SlotCapacity() {
    CAutoLock lock(ObjectLock());
    return m_Slots.capacity();
}

// ---- CInetSocketWaiterFactory --------------------------------------------------------------------

IObject* CInetSocketWaiterFactory::QueryInterface(InterfaceId nId) {
    if (nId == IID_SocketWaiterFactory || nId == IID_Object) return Iface<ISocketWaiterFactory>();
    return nullptr;
}

void CInetSocketWaiterFactory::CreateWaiter(ISocketWaiter** ppOut) {
    if (!ppOut) return;
    *ppOut = MakeObject<CInetSocketWaiter, ISocketWaiter>().Detach();
}

namespace {

// Ends the wait on sockets of a waiter thread at its kernel's stop: the thread returns from it at
// once and finds its loop ending.
class CWaiterWaker final : public TObject<ISleepWaker> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SleepWaker || nId == IID_Object ? Iface<ISleepWaker>() : nullptr;
    }
    // Called at the kernel's stop only: our waiter is stopped for good (every thread in its wait
    // returns, and every later wait at once); another is woken once per thread that ends.
    int32_t Wake() override {
        if (CInetSocketWaiter* pOurs = dynamic_cast<CInetSocketWaiter*>(m_pWaiter.Get())) {
            pOurs->Stop();
        } else if (m_pWaiter) {
            m_pWaiter->Wake();
        }
        return 0;
    }
    TRef<ISocketWaiter> m_pWaiter;  // set once, before the waker is handed out
};

}  // namespace

// ---- CSleepWakerEntry ----------------------------------------------------------------------------

CSleepWakerEntry::CSleepWakerEntry(CInetSocketSleepWakerManager* pManager, TRef<ISocketWaiter> pWaiter,
                                   const std::atomic<int32_t>* pnGroupSockets, std::atomic<int32_t>* pnGroupWaiting,
                                   std::atomic<int32_t>* pnGroupThreads, void* pGroup, bool bRetires,
                                   int64_t nRetireAfterMs) noexcept
    : m_pManager(pManager), m_pWaiter(std::move(pWaiter)), m_pnGroupSockets(pnGroupSockets),
      m_pnGroupWaiting(pnGroupWaiting), m_pnGroupThreads(pnGroupThreads), m_bRetires(bRetires),
      m_tLastInline(std::chrono::steady_clock::now()), m_nRetireAfterMs(nRetireAfterMs), m_pGroup(pGroup) {
    m_CyclesMeter.SetWindow(kMeterWindow);
    m_WakesMeter.SetWindow(kMeterWindow);
}

CSleepWakerEntry::~CSleepWakerEntry() = default;

int32_t CSleepWakerEntry::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    {
        CAutoLock lock(m_csLock);
        m_CyclesMeter.Add(0);
    }
    // The manager is being destroyed. Whatever wait comes after this test ends at once all the
    // same: the waiter is stopped for good, and the thread's own sleep has its wake.
    if (m_bStopping.load(std::memory_order_acquire)) return ESimpleThreadWait_Stop;
    // A thread that retires waits no longer than until its retirement is due.
    int64_t nWaitMs = kWaitCycleMs;
    if (m_bRetires) {
        nWaitMs = m_nRetireAfterMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - m_tLastInline)
                                         .count();
    }
    if (nWaitMs <= 0) {
        // Added for inline steps and none has run here for a while: the thread ends; the manager
        // drops its entry when it next adds a thread or is destroyed.
        m_bRetired.store(true, std::memory_order_release);
        m_pnGroupThreads->fetch_sub(1, std::memory_order_acq_rel);
        return ESimpleThreadWait_Stop;
    }
    if (m_pnGroupSockets->load(std::memory_order_acquire) < 1) {
        return m_bRetires ? int32_t(nWaitMs) : ESimpleThreadWait_UntilWoken;
    }
    uint64_t nContext = 0;
    m_pnGroupWaiting->fetch_add(1, std::memory_order_acq_rel);
    const bool bReady = m_pWaiter->Wait(int32_t(std::min<int64_t>(nWaitMs, kWaitCycleMs)), &nContext);
    // The threads still waiting once this one has left its Wait: with one of them, this thread may
    // run a woken job's step itself. Two threads leaving at once both count the other as gone at
    // worst (neither runs a step inline), never as waiting.
    const int32_t nStandingBy = m_pnGroupWaiting->fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!bReady || nContext == 0) return ESimpleThreadWait_Again;
    // The waker comes with a reference: a RemoveSocket on another thread may drop the manager's
    // right after, and the wake below runs outside every lock.
    TRef<ISleepWaker> pWaker = m_pManager->WakerToCall(m_pWaiter.Get(), nContext);
    if (pWaker) {
        const auto tStart = std::chrono::steady_clock::now();
        bool bInline = false;
        bool bWanted = false;
        {
            CInlineStepOffer offer(nStandingBy > 0);
            (void)pWaker->Wake();
            bInline = offer.WasTaken();
            bWanted = offer.WasWanted();
        }
        const int64_t nMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
        {
            CAutoLock lock(m_csLock);
            m_WakesMeter.Add(0);
        }
        if (bInline) {
            m_nInlineWakes.fetch_add(1, std::memory_order_relaxed);
            m_tLastInline = std::chrono::steady_clock::now();
        }
        if (nMs >= CInetSocketSleepWakerManager::kSlowWakeMs) m_pManager->OnSlowWake(m_pGroup, nMs);
        if (bWanted) m_pManager->OnInlineWanted(m_pGroup);
    }
    return ESimpleThreadWait_Again;
}

// ---- CInetSocketSleepWakerManager ----------------------------------------------------------------

CInetSocketSleepWakerManager::CInetSocketSleepWakerManager() noexcept : m_nRetireAfterMs(RetireAfterMsOfEnvironment()) {}

CInetSocketSleepWakerManager::~CInetSocketSleepWakerManager() {
    // No thread is added from now on (a slow wake may still report one).
    {
        CAutoLock lock(ObjectLock());
        m_bClosing = true;
    }
    // Each thread calls its entry until its release has returned, so the threads go first. Every
    // thread is told before any is joined, so that they end together: the stop flag, seen at its
    // next step; the waiter's stop, which ends its Wait (or the one it is about to enter); its own
    // wake, which ends a sleep until woken or until it retires (or the one it is about to begin).
    for (auto& pGroup : m_Groups) {
        for (auto& pEntry : pGroup->Threads) pEntry->m_bStopping.store(true, std::memory_order_seq_cst);
    }
    for (auto& pGroup : m_Groups) {
        if (CInetSocketWaiter* pOurs = dynamic_cast<CInetSocketWaiter*>(pGroup->pWaiter.Get())) pOurs->Stop();
        else pGroup->pWaiter->Wake();
        for (auto& pEntry : pGroup->Threads) {
            if (pEntry->m_pThread) (void)pEntry->m_pThread->Wake();
        }
    }
    for (auto& pGroup : m_Groups) {
        // Another kind of waiter may give one wake to one thread only: it is woken until every
        // thread on it has ended.
        const bool bOurs = dynamic_cast<CInetSocketWaiter*>(pGroup->pWaiter.Get()) != nullptr;
        for (auto& pEntry : pGroup->Threads) {
            if (!pEntry->m_pThread) continue;
            // No longer than the release's own join would wait for a thread that does not end.
            const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!bOurs && !pEntry->m_pThread->IsStopped() && std::chrono::steady_clock::now() < tGiveUp) {
                pGroup->pWaiter->Wake();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            pEntry->m_pThread.Reset();
        }
    }
    m_Groups.clear();
}

IObject* CInetSocketSleepWakerManager::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_InetSocketSleepWakerManager:
        case IID_Object:
            return Iface<IInetSocketSleepWakerManager>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        default:
            return ClassInfoFor(nId);
    }
}

void CInetSocketSleepWakerManager::WakeGroupLocked(SGroup* pGroup) noexcept {
    pGroup->pWaiter->Wake();
    for (auto& pEntry : pGroup->Threads) {
        if (pEntry->m_pThread) (void)pEntry->m_pThread->Wake();
    }
}

void CInetSocketSleepWakerManager::DropRetiredLocked(SGroup* pGroup) noexcept {
    // A retired thread's loop has ended or is about to: its release waits only for that.
    for (size_t i = pGroup->Threads.size(); i-- > 0;) {
        if (!pGroup->Threads[i]->m_bRetired.load(std::memory_order_acquire)) continue;
        pGroup->Threads[i]->m_pThread.Reset();
        pGroup->Threads.erase(pGroup->Threads.begin() + ptrdiff_t(i));
    }
    // One thread again: it takes whole batches from our waiter.
    if (pGroup->Threads.size() == 1) {
        if (CInetSocketWaiter* pOurs = dynamic_cast<CInetSocketWaiter*>(pGroup->pWaiter.Get())) pOurs->SetBatchLimit(kBatchEvents);
    }
}

bool CInetSocketSleepWakerManager::AddThreadLocked(SGroup* pGroup, bool bRetires) {
    AssertObjectLockHeld();
    DropRetiredLocked(pGroup);
    TRef<ISimpleThreadOnThread> pThread;
    if (!CreateInstanceById(pThread)) return false;
    std::unique_ptr<CSleepWakerEntry> pEntry(
        new (std::nothrow) CSleepWakerEntry(this, pGroup->pWaiter, &pGroup->nSockets, &pGroup->nWaiting,
                                            &pGroup->nThreads, pGroup, bRetires, m_nRetireAfterMs));
    if (!pEntry) return false;
    try {
        pGroup->Threads.reserve(pGroup->Threads.size() + 1);
    } catch (...) {
        return false;
    }
    // Several threads on our waiter take one ready socket per Wait each: none is left in the
    // batch of a thread busy with a step.
    if (!pGroup->Threads.empty()) {
        if (CInetSocketWaiter* pOurs = dynamic_cast<CInetSocketWaiter*>(pGroup->pWaiter.Get())) pOurs->SetBatchLimit(1);
    }
    // The manager lives as long as any socket holds it, which may be past the kernel's stop (the
    // sockets of finished connections kept a while): that stop ends its threads all the same.
    // A thread inside its wait on sockets is woken from it as well.
    if (CSimpleThreadOnThread* pOurs = dynamic_cast<CSimpleThreadOnThread*>(pThread.Get())) {
        TRef<ISleepWaker> pWaiterWaker = MakeObject<CWaiterWaker, ISleepWaker>();
        if (CWaiterWaker* pWaker = static_cast<CWaiterWaker*>(pWaiterWaker.Get())) pWaker->m_pWaiter = pGroup->pWaiter;
        pOurs->EndAtKernelStop(pWaiterWaker.Get());
    }
    pEntry->m_pThread = std::move(pThread);
    (void)pEntry->m_pThread->Start(pEntry.get(), "InetSocketSleepWaker");
    pGroup->Threads.push_back(std::move(pEntry));
    pGroup->nThreads.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

CInetSocketSleepWakerManager::SGroup* CInetSocketSleepWakerManager::GroupForLocked(ISocketWaiterFactory* pFactory) {
    AssertObjectLockHeld();
    const char16_t* pName = pFactory->GetPlatformName();
    if (!pName) pName = u"";
    for (auto& g : m_Groups) {
        if (g->sName == pName) return g.get();
    }
    TRef<ISocketWaiter> pWaiter;
    pFactory->CreateWaiter(pWaiter.Receive());
    if (!pWaiter) return nullptr;
    std::unique_ptr<SGroup> pGroup(new (std::nothrow) SGroup());
    if (!pGroup) return nullptr;
    pGroup->sName = pName;
    pGroup->nWaiterCapacity = std::max(1, pFactory->GetWaiterCapacity());
    pGroup->pWaiter = std::move(pWaiter);
    if (!AddThreadLocked(pGroup.get())) return nullptr;
    m_Groups.push_back(std::move(pGroup));
    return m_Groups.back().get();
}

void CInetSocketSleepWakerManager::EnableLocked(int64_t nHandle, SRegistration& rReg) {
    rReg.nWaiterSlot = rReg.pGroup->pWaiter->AddSocket(nHandle, WakeContext(nHandle, rReg));
    if (rReg.nWaiterSlot > 0) ++rReg.pGroup->nEnabled;
    else rReg.nWaiterSlot = 0;
    // An epoll set takes a new socket while a thread waits on it: the group's threads are woken
    // only for another waiter, whose wait may cover a fixed set.
    if (!dynamic_cast<CInetSocketWaiter*>(rReg.pGroup->pWaiter.Get())) WakeGroupLocked(rReg.pGroup);
}

void CInetSocketSleepWakerManager::DisableLocked(SRegistration& rReg) {
    const int32_t nSlot = rReg.nWaiterSlot;
    rReg.nWaiterSlot = 0;
    --rReg.pGroup->nEnabled;
    // Our waiter never reports a socket once it has left (its slot's generation has moved on), so
    // its threads' waits need not end; a busy server takes sockets in and out thousands of times
    // a second.
    if (CInetSocketWaiter* pOurs = dynamic_cast<CInetSocketWaiter*>(rReg.pGroup->pWaiter.Get())) {
        pOurs->Forget(nSlot);
        return;
    }
    rReg.pGroup->pWaiter->RemoveSocket(nSlot);
    WakeGroupLocked(rReg.pGroup);
}

void CInetSocketSleepWakerManager::OnSlowWake(void* pGroupOfThread, int64_t) {
    CAutoLock lock(ObjectLock());
    if (m_bClosing) return;
    for (auto& g : m_Groups) {
        if (g.get() != pGroupOfThread) continue;
        if (g->nThreads.load(std::memory_order_acquire) < kMaxThreadsPerGroup) (void)AddThreadLocked(g.get());
        return;
    }
}

void CInetSocketSleepWakerManager::OnInlineWanted(void* pGroupOfThread) {
    SGroup* pGroup = static_cast<SGroup*>(pGroupOfThread);
    // Read without the lock first: at the bound (the usual case under load) nothing is to be done.
    const int32_t nBound = InlineThreadBound();
    if (pGroup->nThreads.load(std::memory_order_acquire) >= nBound) return;
    CAutoLock lock(ObjectLock());
    if (m_bClosing) return;
    for (auto& g : m_Groups) {
        if (g.get() != pGroup) continue;
        if (g->nThreads.load(std::memory_order_acquire) < nBound) (void)AddThreadLocked(g.get(), true);
        return;
    }
}

int32_t CInetSocketSleepWakerManager::InlineThreadBound() noexcept {
    static const int32_t s_nBound = [] {
        int32_t nCores = 1;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) == 0) nCores = CPU_COUNT(&set);
        return std::clamp(nCores, 2, kMaxInlineCores);
    }();
    return s_nBound;
}

void CInetSocketSleepWakerManager::ShrinkLocked() {
    AssertObjectLockHeld();
    // Rehashing to the size in use gives the bucket array back; done only when it has become
    // mostly empty, so a steady coming and going does not rehash on every removal.
    const size_t nBuckets = m_Sockets.bucket_count();
    if (nBuckets > 64 && m_Sockets.size() * 8 < nBuckets) {
        try {
            m_Sockets.rehash(0);
        } catch (...) {
            // Out of memory while shrinking: keep the larger array.
        }
    }
}

void CInetSocketSleepWakerManager::AddSocket(int64_t nHandle, ISleepWaker* pContext, ISocketWaiterFactory* pFactory,
                                             bool bEnable) {
    if (nHandle <= 0 || !pFactory) return;
    CAutoLock lock(ObjectLock());
    if (m_Sockets.count(nHandle)) return;
    SGroup* pGroup = GroupForLocked(pFactory);
    if (!pGroup) return;
    SRegistration* pReg = nullptr;
    try {
        pReg = &m_Sockets[nHandle];
    } catch (...) {
        return;  // out of memory: the socket stays unwatched
    }
    pReg->pWaker = TRef<ISleepWaker>(pContext);
    pReg->pGroup = pGroup;
    pReg->nSerial = m_nNextSerial++;
    if (m_nNextSerial == 0) m_nNextSerial = 1;
    const bool bFirst = pGroup->nSockets.fetch_add(1, std::memory_order_release) == 0;
    if (bEnable) EnableLocked(nHandle, *pReg);
    if (bFirst) WakeGroupLocked(pGroup);  // its threads sleep while the group has no socket
}

void CInetSocketSleepWakerManager::EnableWake(int64_t nHandle, bool bEnable) {
    CAutoLock lock(ObjectLock());
    auto it = m_Sockets.find(nHandle);
    if (it == m_Sockets.end()) return;
    SRegistration& reg = it->second;
    if (bEnable && reg.nWaiterSlot == 0) EnableLocked(nHandle, reg);
    else if (!bEnable && reg.nWaiterSlot != 0) DisableLocked(reg);
}

void CInetSocketSleepWakerManager::RemoveSocket(int64_t nHandle) {
    TRef<ISleepWaker> pDropped;  // released after the lock: a waker's release may run far
    CAutoLock lock(ObjectLock());
    auto it = m_Sockets.find(nHandle);
    if (it == m_Sockets.end()) return;
    SRegistration& reg = it->second;
    SGroup* pGroup = reg.pGroup;
    if (reg.nWaiterSlot != 0) DisableLocked(reg);
    pDropped = std::move(reg.pWaker);
    m_Sockets.erase(it);
    pGroup->nSockets.fetch_sub(1, std::memory_order_release);
    ShrinkLocked();
}

TRef<ISleepWaker> CInetSocketSleepWakerManager::WakerToCall(ISocketWaiter* pWaiter, uint64_t nContext) {
    CAutoLock lock(ObjectLock());
    // The number below finds the registration; the serial above tells whether it is still the one
    // the event was for (a socket that took the number since has a registration of its own).
    auto it = m_Sockets.find(int64_t(uint32_t(nContext)));
    if (it == m_Sockets.end() || it->second.nWaiterSlot == 0 || it->second.pGroup->pWaiter.Get() != pWaiter ||
        WakeContext(it->first, it->second) != nContext)
        return nullptr;
    return it->second.pWaker;
}

size_t CInetSocketSleepWakerManager::RegistrationBytes() {
    CAutoLock lock(ObjectLock());
    // A node holds the pair and the next pointer (and the cached hash of libstdc++ when kept).
    constexpr size_t kNodeBytes = sizeof(std::pair<const int64_t, SRegistration>) + 2 * sizeof(void*);
    return m_Sockets.size() * kNodeBytes + m_Sockets.bucket_count() * sizeof(void*);
}

int64_t CInetSocketSleepWakerManager::InlineWakeCount() {
    CAutoLock lock(ObjectLock());
    int64_t nCount = 0;
    for (auto& g : m_Groups) {
        for (auto& pEntry : g->Threads) nCount += pEntry->m_nInlineWakes.load(std::memory_order_relaxed);
    }
    return nCount;
}

int32_t CInetSocketSleepWakerManager::ThreadCount() {
    CAutoLock lock(ObjectLock());
    int32_t nCount = 0;
    for (auto& g : m_Groups) nCount += g->nThreads.load(std::memory_order_acquire);
    return nCount;
}

int32_t CInetSocketSleepWakerManager::WaitingThreadCount() {
    CAutoLock lock(ObjectLock());
    int32_t nCount = 0;
    for (auto& g : m_Groups) nCount += g->nWaiting.load(std::memory_order_acquire);
    return nCount;
}

void CInetSocketSleepWakerManager::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CStringBuilder text;
    CAutoLock lock(ObjectLock());
    // A group's capacity: its platform's waiter capacity times the blocks of that size its
    // sockets fill, at least one.
    auto capacityOf = [](const SGroup& g) {
        const int32_t nSockets = g.nSockets.load(std::memory_order_relaxed);
        const int32_t nBlocks = std::max(1, (nSockets + g.nWaiterCapacity - 1) / g.nWaiterCapacity);
        return nBlocks * g.nWaiterCapacity;
    };
    int32_t nCapacity = 0;
    int32_t nThreads = 0;
    for (auto& g : m_Groups) {
        nCapacity += capacityOf(*g);
        nThreads += g->nThreads.load(std::memory_order_acquire);
    }
    text.AppendFormat(u"sockets: %i/%i, threads: %i", int32_t(m_Sockets.size()), nCapacity, nThreads);
    for (auto& g : m_Groups) {
        text.AppendFormat(u", {type: %ls, objects: %i/%i/%i, threads: %i", g->sName.c_str(), g->nEnabled,
                          g->nSockets.load(std::memory_order_relaxed), capacityOf(*g), g->nThreads.load(std::memory_order_acquire));
        for (auto& pEntry : g->Threads) {
            if (pEntry->m_bRetired.load(std::memory_order_acquire)) continue;
            CAutoLock entry(pEntry->m_csLock);
            text.Append(u", (");
            pEntry->m_WakesMeter.AppendText(text, true, false, false);
            text.Append(u"/");
            pEntry->m_CyclesMeter.AppendText(text, true, false, false);
            text.Append(u")");
        }
        text.Append(u"}");
    }
    *ppOut = nullptr;
    text.ToString(ppOut);
}

int32_t AddInetSocketToWaiter(ISocketWaiter* pWaiter, IObject* pSocket, uint64_t nContext) noexcept {
    if (!pWaiter || InetSocketHandleOf(pSocket) == 0) return 0;
    // Held while the number is handed to the waiter: a Close meanwhile leaves it open until the add
    // is done, so no other socket's number is ever added. Once added, a close takes the
    // registration with it.
    CInetSocket::CHandleHold hold(static_cast<CInetSocket*>(QueryAs<IInetSocket>(pSocket)));
    if (hold.Fd() <= 0) return 0;
    return pWaiter->AddSocket(hold.Fd(), nContext);
}

int64_t InetSocketHandleOf(IObject* pSocket) noexcept {
    IClassInfo* pInfo = QueryAs<IClassInfo>(pSocket);
    if (!pInfo || pInfo->GetCreationId() != IID_InetSocket || pInfo->GetImplementationNumber() != 799) return 0;
    IInetSocket* pInet = QueryAs<IInetSocket>(pSocket);
    if (!pInet) return 0;
    const int nFd = static_cast<CInetSocket*>(pInet)->GetHandle();
    return nFd > 0 ? nFd : 0;
}
