// InetSocketSleepWaker.h: the socket waiter (CInetSocketWaiter) and the shared sleep-waker manager
// (CInetSocketSleepWakerManager, 1439) with its waiter threads.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/IStatusComment.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "net/IInetSocketSleepWakerManager.h"
#include "net/ISocketWaiter.h"
#include "platform/Epoll.h"

// Watches any number of sockets for readability over one epoll set. Made only by a socket class's
// waiter factory. Its slot table grows as sockets come and shrinks as they leave, so an emptied
// waiter keeps no memory per socket. Wait takes up to a batch of ready sockets from the set in
// one system call and hands them out one per call; several threads may Wait at once.
//
// Each slot's registration in the set carries a generation number besides the slot index: an
// event queued for a socket that was removed (or whose slot was given to another socket since)
// no longer matches its slot and reports nothing. So once RemoveSocket has returned, no Wait
// reports the removed socket's context. The object lock guards the slot table and the batch.
class CInetSocketWaiter final : public TLockableObject<ISocketWaiter> {
public:
    CInetSocketWaiter() noexcept;
    ~CInetSocketWaiter() override;

    IObject* QueryInterface(InterfaceId nId) override;
    bool Wait(int32_t nTimeoutMs, uint64_t* pnContext) override;
    int32_t AddSocket(int64_t nHandle, uint64_t nContext) override;
    void RemoveSocket(int32_t nSlot) override;
    void Wake() override;

    // RemoveSocket without ending a Wait under way (the socket is never reported all the same).
    void Forget(int32_t nSlot);
    // Ends every Wait under way and makes every later one return false at once, for good, on any
    // number of threads: what the owner of the threads that wait here calls before it joins them.
    void Stop() noexcept;
    [[nodiscard]] bool IsStopped() const noexcept { return m_Epoll.IsStopped(); }
    // Slots the table holds memory for, used or free.
    size_t SlotCapacity();
    // The most ready sockets one Wait takes from the set (1 to 64; 64 at construction). Several
    // threads waiting on one waiter take one each, so that no ready socket sits in the batch of a
    // thread that is busy with another one's wake.
    void SetBatchLimit(int32_t nLimit) noexcept;

private:
    struct SSlot {
        int64_t nHandle = 0;   // 0: free
        uint64_t nContext = 0;
        uint32_t nGeneration = 0;
    };
    // Takes the next batched event whose slot still matches; the object lock is held.
    bool TakeBatchedLocked(uint64_t* pnContext);

    CEpollWaiter m_Epoll;
    // Guarded by the object lock.
    std::vector<SSlot> m_Slots;
    size_t m_nFreeHint = 0;           // no free slot below this index
    uint32_t m_nNextGeneration = 1;
    std::vector<uint64_t> m_Batch;    // events taken from the set and not yet handed out
    size_t m_nBatchAt = 0;            // the next one to hand out
    std::atomic<int32_t> m_nBatchLimit;
};

// The waiter factory of plain TCP/UDP sockets: platform "Win32.InetSocket" (the name the status
// texts and pages know), 63 sockets per waiter. Stateless; built directly by the sockets.
class CInetSocketWaiterFactory final : public TObject<ISocketWaiterFactory> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    const char16_t* GetPlatformName() override { return u"Win32.InetSocket"; }
    int32_t GetWaiterCapacity() override { return 63; }
    void CreateWaiter(ISocketWaiter** ppOut) override;
};

class CInetSocketSleepWakerManager;

// One waiter thread "InetSocketSleepWaker": it waits on its group's waiter and wakes the sleep
// waker of each socket reported. The threads of a group share its waiter. Owned by the manager and
// kept for its life. The entry lock guards the meters; the step takes it only before and after its
// Wait, never around it.
//
// Inline steps: a wake is made under an inline-step offer (CInlineStepOffer) when another thread
// of the group stands in its Wait at that moment, so a pool job that allows it (a forwarded
// connection, an HTTP session) has its step run right here rather than on a pool worker, while
// the thread standing by serves every other socket: however long that step takes, no other
// socket's wake waits for it. Without a thread standing by the wake goes to the pool as before,
// and the group gets one more thread, up to the manager's bound. A thread added so ends itself
// once no step has run on it for the manager's retirement time; the manager drops its entry later.
class CSleepWakerEntry final : public ISimpleThreadCallback {
public:
    CSleepWakerEntry(CInetSocketSleepWakerManager* pManager, TRef<ISocketWaiter> pWaiter,
                     const std::atomic<int32_t>* pnGroupSockets, std::atomic<int32_t>* pnGroupWaiting,
                     std::atomic<int32_t>* pnGroupThreads, void* pGroup, bool bRetires, int64_t nRetireAfterMs) noexcept;
    ~CSleepWakerEntry();

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    CInetSocketSleepWakerManager* const m_pManager;  // outlives the entry
    const TRef<ISocketWaiter> m_pWaiter;
    const std::atomic<int32_t>* const m_pnGroupSockets;  // the group's socket count
    std::atomic<int32_t>* const m_pnGroupWaiting;        // the group's threads inside their Wait
    std::atomic<int32_t>* const m_pnGroupThreads;        // the group's threads that have not retired
    const bool m_bRetires;                               // added for inline steps: retires when idle
    std::atomic<bool> m_bRetired{false};                 // its loop has ended (or is ending)
    std::chrono::steady_clock::time_point m_tLastInline; // the thread's only
    const int64_t m_nRetireAfterMs;                       // idle time after which it retires
    void* const m_pGroup;                                 // the manager's group of this thread
    TRef<ISimpleThreadOnThread> m_pThread;  // started by the manager; released before the entry
    std::atomic<bool> m_bStopping{false};   // set by the manager's destructor: the loop ends
    CCriticalSection m_csLock;
    CRateMeter m_CyclesMeter;
    CRateMeter m_WakesMeter;
    std::atomic<int64_t> m_nInlineWakes{0};  // wakes whose job's step ran on this thread
};

// The manager: groups sockets by platform name; each group watches all its sockets in one waiter
// (one epoll set for our sockets). One waiter thread, made with the group's first socket, serves
// it; a wake that held a thread for long (a waker that blocks) adds another, up to
// kMaxThreadsPerGroup, so that one slow waker does not hold up the others. The thread count does
// not grow with the sockets. A socket the waiter refuses (the system would not watch it) stays
// registered but unwatched, as one whose waking is off. Shared and pinned (one per process).
//
// Nothing is kept per socket once it has left: its registration is erased and the map shrunk
// when it has emptied, and the waiter frees its slot.
//
// The manager lock comes before every entry lock; a waiter's calls are made under it. Wakes
// happen on the waiter threads outside every lock.
class CInetSocketSleepWakerManager final
    : public TLockableObject<IInetSocketSleepWakerManager, IStatusComment, TClassInfo<IID_InetSocketSleepWakerManager, 0, 1162>> {
public:
    CInetSocketSleepWakerManager() noexcept;
    // Ends every thread of every group and waits for them, wherever each is: in its Wait, asleep
    // until woken (its group has no socket) or until it retires, in a step, or between two. All
    // are told before any is joined: each thread's stop flag, the waiter's stop (our waiter stays
    // stopped, so a thread on its way into its Wait returns at once; another waiter is woken
    // again and again until its threads have ended) and each thread's own wake. No thread waits
    // out a cycle; no wake has to be passed on from one thread to the next.
    ~CInetSocketSleepWakerManager() override;

    IObject* QueryInterface(InterfaceId nId) override;
    void AddSocket(int64_t nHandle, ISleepWaker* pContext, ISocketWaiterFactory* pFactory, bool bEnable) override;
    void EnableWake(int64_t nHandle, bool bEnable) override;
    void RemoveSocket(int64_t nHandle) override;
    // "sockets: n/capacity, threads: n" and one part per group. A group's capacity is its
    // platform's waiter capacity times the blocks of that size its sockets fill (at least one).
    void GetStatusComment(IWideString** ppOut) override;

    // The sleep waker of a socket its waiter reported, with a reference; null when the socket has
    // left the waiter since, also when another socket has taken its number meanwhile. Called by
    // the waiter threads.
    TRef<ISleepWaker> WakerToCall(ISocketWaiter* pWaiter, uint64_t nContext);
    // Bytes the manager holds for its socket registrations (the map's nodes and buckets).
    size_t RegistrationBytes();
    // Wakes whose job's step ran on a waiter thread, over every group, and the waiter threads.
    int64_t InlineWakeCount();
    int32_t ThreadCount();
    // The threads inside their Wait, over every group.
    int32_t WaitingThreadCount();
    // How long a thread added for inline steps stays without one before it ends: kRetireAfterMs,
    // or less when QUENFOLD_TEST_WAITER_RETIRE_MS says so at the manager's construction (tests
    // see threads retire without waiting seconds).
    int64_t RetireAfterMs() const noexcept { return m_nRetireAfterMs; }
    // A thread of group pGroup spent tMs in one wake: adds a thread to the group when that was
    // long and the group has room for one. Called by the waiter threads, outside every lock.
    void OnSlowWake(void* pGroup, int64_t nMs);
    // A thread of group pGroup woke a job that would have run inline but found no other thread
    // standing by: adds one while the group has fewer than InlineThreadBound. Outside every lock.
    void OnInlineWanted(void* pGroup);
    // The most threads a group grows to for inline steps: one per processor this process may run
    // on, at least 2 (one runs a step, one stands by) and at most 8. No more than the processors:
    // a waiter thread that waits for a processor holds up the steps of the sockets it took.
    static int32_t InlineThreadBound() noexcept;

    static constexpr int32_t kMaxThreadsPerGroup = 4;
    static constexpr int32_t kMaxInlineCores = 8;
    static constexpr int64_t kSlowWakeMs = 100;
    static constexpr int64_t kRetireAfterMs = 5000;

private:
    struct SGroup {
        std::u16string sName;
        int32_t nWaiterCapacity = 1;      // the factory's capacity of one waiter
        std::atomic<int32_t> nSockets{0};  // written under the manager lock, read by the threads
        std::atomic<int32_t> nWaiting{0};  // threads inside their Wait
        std::atomic<int32_t> nThreads{0};  // threads not retired, read by the threads without the lock
        int32_t nEnabled = 0;
        TRef<ISocketWaiter> pWaiter;                                 // all the group's sockets
        std::vector<std::unique_ptr<CSleepWakerEntry>> Threads;      // at least one
    };
    struct SRegistration {
        TRef<ISleepWaker> pWaker;
        SGroup* pGroup = nullptr;
        int32_t nWaiterSlot = 0;  // the waiter's AddSocket result; 0 when not watched
        uint32_t nSerial = 0;     // this registration's own number (see WakeContext)
    };

    // The group of the factory's platform, made with its waiter and thread on first use; null
    // when they cannot be made. Manager lock held.
    SGroup* GroupForLocked(ISocketWaiterFactory* pFactory);
    // The context a registration is watched with: its serial above, the descriptor number below.
    // A waiter thread may hold a reported context while the socket closes and a new socket takes
    // the number: the new registration has another serial, so the event wakes nobody rather than
    // the new socket's waker.
    static uint64_t WakeContext(int64_t nHandle, const SRegistration& reg) noexcept {
        return (uint64_t(reg.nSerial) << 32) | uint64_t(uint32_t(nHandle));
    }
    // Puts a registered socket into its group's waiter / takes it out. Manager lock held.
    static void EnableLocked(int64_t nHandle, SRegistration& rReg);
    static void DisableLocked(SRegistration& rReg);
    // Gives back the map's buckets once most of its sockets have left. Manager lock held.
    void ShrinkLocked();
    // Starts one more thread on the group's waiter (one that retires when idle with bRetires).
    // Manager lock held.
    bool AddThreadLocked(SGroup* pGroup, bool bRetires = false);
    // Drops the entries of the group's threads that have retired. Manager lock held.
    static void DropRetiredLocked(SGroup* pGroup) noexcept;
    // Wakes the group's waiter and threads (a socket came or left, or its waking changed).
    static void WakeGroupLocked(SGroup* pGroup) noexcept;

    // Guarded by the object lock.
    std::vector<std::unique_ptr<SGroup>> m_Groups;
    std::unordered_map<int64_t, SRegistration> m_Sockets;
    bool m_bClosing = false;  // set by the destructor: no thread is added any more
    uint32_t m_nNextSerial = 1;  // never 0, so no context is 0
    const int64_t m_nRetireAfterMs;
};

// The descriptor of one of our plain TCP/UDP sockets (a CInetSocket, told by its class
// information), for adding it to a waiter its factory made; 0 for any other object or a socket
// without one.
int64_t InetSocketHandleOf(IObject* pSocket) noexcept;
// Adds such a socket's descriptor to pWaiter (AddSocket) while holding it, so that a Close on
// another thread cannot hand the number to another socket before it is added; the slot, or 0 for
// another object, a socket without a descriptor or a waiter that could not take it.
int32_t AddInetSocketToWaiter(ISocketWaiter* pWaiter, IObject* pSocket, uint64_t nContext) noexcept;
