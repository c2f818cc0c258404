// InetSocketSleepWaker.h: the socket waiter (CInetSocketWaiter) and the shared sleep-waker manager
// (CInetSocketSleepWakerManager, 1439) with its waiter threads.
#pragma once
#include <atomic>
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

// Watches up to 64 sockets (its owner gives it at most 63) for readability over one epoll set.
// Made only by a socket class's waiter factory.
//
// Locks: the entry gate, then the wait gate, then the object lock. Wait passes the entry gate and
// holds the wait gate while it waits; RemoveSocket holds the entry gate, wakes the waiter and
// passes the wait gate before it frees the slot, so once it returns no Wait covers that socket.
class CInetSocketWaiter final : public TLockableObject<ISocketWaiter> {
public:
    static constexpr int32_t kSlotCount = 64;

    CInetSocketWaiter() noexcept;
    ~CInetSocketWaiter() override;

    IObject* QueryInterface(InterfaceId nId) override;
    bool Wait(int32_t nTimeoutMs, uint64_t* pnContext) override;
    int32_t AddSocket(int64_t nHandle, uint64_t nContext) override;
    void RemoveSocket(int32_t nSlot) override;
    void Wake() override;

private:
    struct SSlot {
        int64_t nHandle = 0;   // 0: free
        uint64_t nContext = 0;
    };

    CEpollWaiter m_Epoll;
    SSlot m_Slots[kSlotCount];       // guarded by the object lock
    CCriticalSection m_csEntryGate;
    CCriticalSection m_csWaitGate;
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

// One waiter thread "InetSocketSleepWaker" and the sockets it watches. Owned by the manager and
// kept for its life. The entry lock guards every member but the constants; the thread's step
// takes it only before and after its Wait, never around it.
class CSleepWakerEntry final : public ISimpleThreadCallback {
public:
    CSleepWakerEntry(const char16_t* pName, int32_t nCapacity, TRef<ISocketWaiter> pWaiter) noexcept;
    ~CSleepWakerEntry();

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    CCriticalSection m_csLock;
    const char16_t* m_pName;          // the platform name (a static text of the factory)
    const int32_t m_nCapacity;
    int32_t m_nCount = 0;             // sockets registered here
    int32_t m_nEnabled = 0;           // of those, the ones in the waiter
    TRef<ISocketWaiter> m_pWaiter;
    TRef<ISimpleThreadOnThread> m_pThread;  // started by the manager; released before the entry
    std::vector<int64_t> m_Sockets;               // 0: free index
    std::vector<TRef<ISleepWaker>> m_Contexts;    // same index
    std::vector<int32_t> m_WaiterSlots;           // same index; 0 when not in the waiter
    CRateMeter m_CyclesMeter;
    CRateMeter m_WakesMeter;
};

// The manager: groups sockets by platform name and spreads them over waiter threads. Shared and
// pinned (one per process). The manager lock comes before every entry lock; wakes happen on the
// waiter threads outside every lock.
class CInetSocketSleepWakerManager final
    : public TLockableObject<IInetSocketSleepWakerManager, IStatusComment, TClassInfo<IID_InetSocketSleepWakerManager, 0, 1162>> {
public:
    CInetSocketSleepWakerManager() noexcept = default;
    ~CInetSocketSleepWakerManager() override;

    IObject* QueryInterface(InterfaceId nId) override;
    void AddSocket(int64_t nHandle, ISleepWaker* pContext, ISocketWaiterFactory* pFactory, bool bEnable) override;
    void EnableWake(int64_t nHandle, bool bEnable) override;
    void RemoveSocket(int64_t nHandle) override;
    // "sockets: n/capacity, threads: n" and one part per group.
    void GetStatusComment(IWideString** ppOut) override;

private:
    struct SGroup {
        std::u16string sName;
        int32_t nCapacityTotal = 0;
        int32_t nSockets = 0;
        int32_t nEnabled = 0;
        std::vector<CSleepWakerEntry*> Available;  // entries with room; the last is used first
        std::vector<CSleepWakerEntry*> All;
    };
    struct SRegistration {
        CSleepWakerEntry* pEntry;
        SGroup* pGroup;
    };

    // Finds the handle's index in the entry; the entry lock is held. -1 when absent.
    static int32_t IndexOfLocked(CSleepWakerEntry* pEntry, int64_t nHandle) noexcept;
    static void WakeEntry(CSleepWakerEntry* pEntry) noexcept;

    // Guarded by the object lock.
    std::vector<std::unique_ptr<SGroup>> m_Groups;
    std::vector<std::unique_ptr<CSleepWakerEntry>> m_Entries;
    std::unordered_map<int64_t, SRegistration> m_Sockets;
};
