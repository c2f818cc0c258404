// ThreadRegistry.h: CThreadRegistry (41), the list of every OS thread object that exists.
#pragma once
#include <vector>

#include "kernel/IEvent.h"
#include "kernel/IThreadRegistry.h"
#include "kernel/ObjectBase.h"

// Every CWin32Thread registers itself when it is constructed and unregisters when it is destroyed,
// so shutdown can wait until all of them are gone. The registry keeps plain pointers (no
// references: a thread object's registration must not keep it alive) and, per entry, the name
// pointer that SetName gave; the name's characters belong to the thread object, and nothing
// reads them back.
//
// Threads: each operation takes the registry's lock for its one step; WaitUntilEmpty holds it
// only while it reads the count, so threads can unregister while shutdown waits.
class CThreadRegistry final : public TLockableObject<IThreadRegistry> {
public:
    // Longest wait of WaitUntilEmpty whatever its time-out: 30 s of the kernel clock.
    static constexpr Time100ns kMaxWait = 30 * kTimeUnitsPerSecond;
    // Poll interval of WaitUntilEmpty.
    static constexpr int32_t kPollMs = 10;

    CThreadRegistry() noexcept;

    // Answers 41 and 1.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: appends pThread with no name. 0; -1 for a null thread or when there is no memory
    // for the entry.
    int32_t Register(IOSThread* pThread) override;
    // Slot 3: stores szName for the first entry of pThread. 0; -1 when it is not registered.
    int32_t SetName(IOSThread* pThread, const char* szName) override;
    // Slot 4: removes the first entry of pThread. 0; -1 when it is not registered.
    int32_t Unregister(IOSThread* pThread) override;
    // Slot 5: polls every 10 ms until no thread is registered, until tTimeout (100-ns units of the
    // kernel clock) has passed when it is not 0, and never longer than kMaxWait. 0 when empty;
    // -1 when threads remain. pContext is not used.
    int32_t WaitUntilEmpty(void* pContext, Time100ns tTimeout) override;
    // Slot 6: takes and releases the registry's lock. 0.
    int32_t Sync() override;

private:
    // The number of registered threads, read under the lock.
    size_t Count() noexcept;

    std::vector<IOSThread*> m_Threads;   // guarded by the object lock; not counted references
    std::vector<const char*> m_Names;    // parallel to m_Threads; null until SetName
    TRef<IEvent> m_pWaitEvent;  // never set: WaitUntilEmpty's 10-ms waits; null when out of memory
};
