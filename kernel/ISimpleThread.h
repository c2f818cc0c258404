// ISimpleThread.h: thread objects that run a client's step method (31) and the step protocol.
#pragma once
#include "kernel/IObject.h"

class ISleepWaker;
class ISimpleThreadOnThread;

// Step codes passed to CallSimpleThread.
enum : int32_t {
    ESimpleThreadCall_First = -2,  // once, at start
    ESimpleThreadCall_Next = -1,   // every later step
    ESimpleThreadCall_Last = -3,   // once, when the loop has ended
};
// Step results: 0 or more is the wait in ms before the next step (0 means 10 ms).
enum : int32_t {
    ESimpleThreadWait_Again = -1,      // call again at once
    ESimpleThreadWait_UntilWoken = -2, // sleep until woken
    ESimpleThreadWait_Stop = -3,       // end the loop
};

// A thread's client. No id and no count: the client keeps itself alive while its thread runs.
class ISimpleThreadCallback {
public:
    // Slot 0: one step (or the first or last call) of the thread.
    virtual int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) = 0;

protected:
    ~ISimpleThreadCallback() = default;
};

class ISimpleThreadOnThread : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SimpleThreadOnThread;
    // Slot 2: ends the thread's current or next sleep at once.
    virtual void Wake() = 0;
    // Slot 3: the waker event with a reference added.
    virtual ISleepWaker* GetWaker(ISleepWaker** ppOut) = 0;
    // Slot 4: stores the callback and name; with a callback, starts the OS thread. 0.
    virtual int32_t Start(ISimpleThreadCallback* pCallback, const char* szName) = 0;
    // Slot 5: blocks until the thread has finished its next step. 0.
    virtual int32_t WaitNextCall() = 0;
    // Slot 6: true only when the OS thread exists and its body has returned.
    virtual bool IsStopped() = 0;
};
