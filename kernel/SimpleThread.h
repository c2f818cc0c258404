// SimpleThread.h: CSimpleThreadOnThread, the thread object that runs a client by the step protocol
// (31), and CSleepWakerAdapter, the exchangeable sleep waker (1443).
#pragma once
#include <atomic>

#include "kernel/IOSThread.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

class IOrlimSmartArray;

// One OS thread (a CWin32Thread made at construction) that calls its client's CallSimpleThread:
// once with -2 after Start, then with -1 per step, then once with -3 when the loop has ended.
// Each result says how the thread sleeps on its waker event before the next step: 0 or more
// milliseconds (0 means 10 ms), -2 until woken, -3 ends the loop, any other negative value calls
// again at once. The waker is an auto-reset event, so a Wake during a step ends the next sleep at
// once; several Wakes before one sleep count as one.
//
// Ending: the loop ends on a -3 result, when the OS thread object is marked stopped, when the
// thread object is destroyed (the waker field becomes null), or, when its owner asked for it, when
// its kernel stops (EndLoopsOf). The final -3 call is made in every case. The last reference must be released from
// another thread than the object's own; the release waits for the OS thread to end (the final
// call reaches the client during it).
//
// Threads: every member is read and written under the object's lock; the client, the OS thread's
// start and every wait are called outside it, except that Start starts the OS thread under it.
class CSimpleThreadOnThread final
    : public TLockableObject<ISimpleThreadOnThread, IThreadPriority, TClassInfo<IID_SimpleThreadOnThread, 0, 243>>,
      private IThreadBody {
public:
    CSimpleThreadOnThread() noexcept;
    ~CSimpleThreadOnThread() override;

    // Answers 31, 1375, 1374, 1359 and 1 with the main interface, 16 with the priority part and
    // 19 with the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: sets the waker event. The event's Set result; 0 once the object is being destroyed.
    int32_t Wake() override;
    // Slot 3: the waker event as an ISleepWaker with a reference added; null once destroyed.
    void GetWaker(ISleepWaker** ppOut) override;
    // Slot 4: stores the callback and a copy of the name; with a callback, starts the OS thread at
    // the stored priority. A running thread keeps running with the new callback. XRES_OK.
    int32_t Start(ISimpleThreadCallback* pCallback, const char* szName) override;
    // Slot 5: returns after the first step (or final call) that ends after this call; at once when
    // the main routine has already made its final call (no step would ever come). Not from the
    // object's own thread. XRES_OK; XRES_FAIL when no event can be made.
    int32_t WaitNextCall() override;
    // Slot 6: true when the OS thread exists and its main routine has returned.
    bool IsStopped() override;

    // IThreadPriority slot 2: stores nIndex for the next Start and passes it to the OS thread: its
    // result (-1 before the thread exists, the index being kept all the same).
    int32_t SetPriority(int32_t nIndex) override;
    // IThreadPriority slot 3: the OS thread's priority index, -1 before it was set.
    int32_t GetPriority() override;

    // Asks that the loop end at the stop of the kernel the object was made under (EndLoopsOf),
    // for a thread whose owner may be held past that stop: a shared service that sockets or
    // connections keep alive, whose release, and so the thread's usual end, may come only after
    // the kernel's wait for its threads. Other threads end only as their owners end them.
    // pAlsoWake (may be null) is woken with the thread, for a client whose step itself waits on
    // something of its own (a wait on sockets): its wait ends too.
    void EndAtKernelStop(ISleepWaker* pAlsoWake = nullptr) noexcept;
    // The stop of kernel pKernel: ends the loop of every thread object made under it that asked
    // for it (EndAtKernelStop), wherever the thread waits (asleep until woken or for a time,
    // between two steps; a step under way finishes first), with the final call as at any end of
    // the loop. Until EndLoopsOf(nullptr) such a loop ends as soon as it is asked for. The kernel
    // calls it once its own threads and shared objects are gone, before it waits for the threads
    // left. At most one kernel stops at a time.
    static void EndLoopsOf(IOrlimServices* pKernel) noexcept;

private:
    // Whether the loop is to end: set by EndLoopsOf.
    [[nodiscard]] bool LoopEnding() const noexcept { return m_bEndLoop.load(std::memory_order_acquire); }
    // Marks the loop to end and wakes it.
    void EndLoop() noexcept;

    // The main routine on the OS thread (the body's slot 0).
    int32_t RunThread(void* pArgument, IOSThread* pThread) override;
    // Sets every event of the waiters and empties the list.
    void WakeWaiters() noexcept;
    // Replaces the name by a copy of szName (null: none). Caller holds the object lock.
    void ReplaceNameLocked(const char* szName) noexcept;

    TRef<IOSThread> m_pThread;             // made at construction; null from the destructor on
    ISimpleThreadCallback* m_pCallback = nullptr;  // not counted; null until Start
    TRef<IEvent> m_pWaker;                 // the loop sleeps on it; null from the destructor on,
                                           // which ends the loop
    TRef<IOrlimSmartArray> m_pWaiters;     // events of the callers blocked in WaitNextCall
    char* m_szName = nullptr;              // own copy of the name, null when none was given
    int32_t m_nPriority = EThreadPriority_Normal;  // index used by the next Start
    TRef<IOrlimSmartArray> m_pSpareEvents; // events kept for reuse by WaitNextCall
    bool m_bFinished = false;              // set when the main routine has made its final call
    // While the main routine runs: a flag on its stack and its thread id, so that a destructor
    // run by the loop's own thread (a misuse) can tell the routine to leave the freed object alone.
    bool* m_pbDestroyedOnThread = nullptr;
    uint32_t m_nLoopThreadId = 0;
    std::atomic<bool> m_bEndLoop{false};   // the kernel stops: the loop ends at its next check
    bool m_bEndsAtKernelStop = false;      // EndAtKernelStop was asked; under the list's lock
    TRef<ISleepWaker> m_pAlsoWake;         // woken with the thread at that stop; under the list's lock
    // Links of the list of live thread objects that EndLoopsOf walks (its own lock).
    CSimpleThreadOnThread* m_pLivePrev = nullptr;
    CSimpleThreadOnThread* m_pLiveNext = nullptr;
};

// A sleep waker whose target can be exchanged (1443). Answers 1443, 1368 and 1 with its
// ISleepWakerHolder part, 1359 with its ISleepWaker part and 19 with the class information. The
// target is kept under the adapter's lock and woken outside it.
class CSleepWakerAdapter final
    : public TLockableObject<ISleepWakerAdapter, ISleepWaker, TClassInfo<IID_SleepWakerAdapter, 0, 1163>> {
public:
    CSleepWakerAdapter() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    // ISleepWakerHolder slot 2: keeps a reference to pWaker (null disconnects) and releases the old
    // target. XRES_OK.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    // ISleepWakerHolder slot 3: the target with a reference added, or null.
    void GetSleepWaker(ISleepWaker** ppOut) override;
    // ISleepWaker slot 2: wakes the target; its Wake result, 0 without a target.
    int32_t Wake() override;

private:
    TRef<ISleepWaker> m_pTarget;  // null at construction
};

// Binds the constructors of 31 and 1443.
void RegisterSimpleThreadClasses() noexcept;
