// DelayedReleaseQueue.h: CDelayedReleaseQueue (40), which keeps objects alive for a while after
// their owners have let them go.
#pragma once
#include <atomic>

#include "kernel/IDelayedRelease.h"
#include "kernel/ObjectBase.h"

class IOrlimSmartArray;
class IOrlimSmartBank;
class IOrlimSmartSortedList;

// Finished connections, sessions and sockets may still be touched by other threads for a moment
// after their owner lets them go. The owner hands such an object to the kernel's queue and drops
// its own reference; the queue drops its references later, from the kernel tick on "C2Kernel".
//
// Three containers, each holding counted references:
//   held     every object the queue keeps alive (an object kept twice is in it twice);
//   due      a bank from due time (kernel clock, 100 ns) to object, for KeepAlive;
//   release  objects to let go at the next run.
// The due bank's keys are IOrlimInt64Key objects: the key is the due time, the second value a
// number unique to the entry, ordered by key, then number. A bank keeps one entry per distinct key,
// so two objects due at the same time need distinct keys, else the second would replace the first
// in the bank and the first would stay in held for ever.
//
// Threads: KeepAlive, Hold, Enable and the collecting part of ProcessDue run under the queue's
// lock; ReleaseAtNextTick takes none (the containers lock themselves). Objects are released
// outside the queue's lock, so a destructor may call the queue again.
class CDelayedReleaseQueue final : public TLockableObject<IDelayedRelease> {
public:
    // Creates the containers through the kernel (the array, sorted list and bank classes); without
    // them the queue keeps nothing and every object stays with its caller.
    CDelayedReleaseQueue() noexcept;
    ~CDelayedReleaseQueue() override;

    // Answers 40 and 1.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: when enabled and pObject is not null, keeps pObject until the first ProcessDue at
    // least nMs after now. 1.
    int32_t KeepAlive(IObject* pObject, int32_t nMs) override;
    // Slot 3: when enabled and pObject is not null, keeps pObject without a due time: the held
    // list's Add result (0). 1 when disabled, for a null object or without a held list.
    int32_t Hold(IObject* pObject) override;
    // Slot 4: when enabled and pObject is not null, releases pObject (and every hold of it) at the
    // next run; in every case asks the kernel for a run at its next tick. 1.
    int32_t ReleaseAtNextTick(IObject* pObject) override;
    // Slot 5: moves the objects whose due time is below now to the release list, then lets go of
    // every object of that list (and of its holds), outside the lock. 0.
    int32_t ProcessDue() override;
    // Slot 6: stores the flag; disabling drops what held and release contain. Entries with a due
    // time stay and go when due. 0.
    int32_t Enable(bool bEnable) override;

    // Builds a queue with one reference, for the kernel's Init (bound as the kernel's built-in).
    static IObject* CreateBuiltin() noexcept;

private:
    TRef<IOrlimSmartSortedList> m_pHeld;
    TRef<IOrlimSmartBank> m_pDue;      // keyed by IOrlimInt64Key (due time, entry number)
    TRef<IOrlimSmartArray> m_pRelease;
    std::atomic<bool> m_bEnabled{true};  // read without the lock by ReleaseAtNextTick
    uint64_t m_nNextEntry = 0;           // number of the next due entry; under the lock
};

// Binds the queue as the kernel's delayed-release built-in.
void RegisterDelayedReleaseQueue() noexcept;
