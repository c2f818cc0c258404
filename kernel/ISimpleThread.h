// ISimpleThread.h: the step protocol (ISimpleThreadCallback), the thread interface (ISimpleThread,
// 1375) served by thread objects and pool jobs, the thread object (ISimpleThreadOnThread, 31) and
// the exchangeable sleep waker (ISleepWakerAdapter, 1443).
#pragma once
#include "kernel/IEvent.h"
#include "kernel/ISleepWakerHolder.h"

class ISimpleThreadOnThread;

// Step codes passed to CallSimpleThread.
enum : int32_t {
    ESimpleThreadCall_First = -2,  // once, at start
    ESimpleThreadCall_Next = -1,   // every later step
    ESimpleThreadCall_Last = -3,   // once, when the loop has ended
};
// Step results: 0 or more is the wait in ms before the next step (0 means 10 ms).
enum : int32_t {
    ESimpleThreadWait_Again = -1,      // call again at once (as every negative value not named here)
    ESimpleThreadWait_UntilWoken = -2, // sleep until woken
    ESimpleThreadWait_Stop = -3,       // end the loop
};

// A thread's client. No id and no count: the thread does not hold the client, so the client keeps
// itself alive while its thread runs (and until the release of its thread object has returned,
// since the final call reaches it during that release). Called outside every lock of the thread
// object, so a client may call its own thread's Wake, Start or GetWaker from inside a step.
class ISimpleThreadCallback {
public:
    // Slot 0: one step of the thread. nCode is -2 for the first call, -1 for every later step and
    // -3 for the final call. The result is the wait before the next step (see ESimpleThreadWait);
    // the result of the final call is not used. pThread is null when a thread pool runs the client.
    [[nodiscard]] virtual int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) = 0;

protected:
    ~ISimpleThreadCallback() = default;
};

// Something that runs a client by the step protocol: a thread object of its own, or a job of a
// thread pool. It is its own sleep waker: slot 2 is ISleepWaker::Wake, so the object answers 1359
// with this same interface. Every slot may be called from any thread, except as noted.
class ISimpleThread : public ISleepWaker {
public:
    static constexpr InterfaceId kIid = IID_SimpleThread;

    // Slot 2 (ISleepWaker::Wake): ends the current sleep at once, or the next one when the client
    // is in a step (several wakes before one sleep count as one). The waker event's Set result (1);
    // 0 when there is no waker (the thread object is being destroyed).
    // Slot 3: the waker (an ISleepWaker that other objects may hold to wake this thread) with a
    // reference added; null when there is none.
    virtual void GetWaker(ISleepWaker** ppOut) = 0;
    // Slot 4: stores pCallback and szName (copied); with a callback, starts the thread. On a
    // running thread only the callback and the name change: the loop calls the new callback from
    // its next step (code -1); a null callback leaves the loop running without calling anything.
    // XRES_OK.
    [[nodiscard]] virtual int32_t Start(ISimpleThreadCallback* pCallback, const char* szName) = 0;
    // Slot 5: blocks the calling thread until the thread has finished its next step (or its final
    // call). Never from the thread's own step. XRES_OK.
    virtual int32_t WaitNextCall() = 0;
    // Slot 6: true only when the thread was started and its loop and final call have returned.
    virtual bool IsStopped() = 0;
};

// A thread object (31): one OS thread that runs its client by the step protocol. Also answers
// ISimpleThread (1375), ISleepWaker (1359), IThreadPriority (16) and IClassInfo (19); a new object
// per request. Releasing the last reference stops the loop, makes the final call and waits for the
// OS thread to end; it must not be released by its own thread.
class ISimpleThreadOnThread : public ISimpleThread {
public:
    static constexpr InterfaceId kIid = IID_SimpleThreadOnThread;
    // Slots 2 to 6 are those of ISimpleThread.
};

// A sleep waker whose target can be exchanged (1443): its ISleepWakerHolder slots replace and read
// the target, and its ISleepWaker part (answered for 1359) forwards Wake to the target outside the
// adapter's lock; without a target a Wake does nothing. A socket holds one so that the thread that
// polls it can be exchanged while data arrives.
class ISleepWakerAdapter : public ISleepWakerHolder {
public:
    static constexpr InterfaceId kIid = IID_SleepWakerAdapter;
    // Slots 2 and 3 are SetSleepWaker and GetSleepWaker (always XRES_OK).
};
