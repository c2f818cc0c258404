// IOSThread.h: an OS thread object (15) and thread priorities (16).
#pragma once
#include "kernel/IObject.h"

// Thread priority indexes 0 to 6 (idle, lowest, below normal, normal, above normal, highest,
// time critical); 3 is normal.
enum : int32_t { EThreadPriority_Idle = 0, EThreadPriority_Normal = 3, EThreadPriority_TimeCritical = 6 };

class IThreadPriority : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ThreadPriority;
    // Slot 2: sets the priority by index. 0; -1 for an invalid index (and the causes the
    // implementation names).
    [[nodiscard]] virtual int32_t SetPriority(int32_t nIndex) = 0;
    // Slot 3: the priority index, -1 when unknown.
    [[nodiscard]] virtual int32_t GetPriority() = 0;
};

class IOSThread;

// The routine a thread object runs on its new OS thread. No id: handed to Start only.
class IThreadBody {
public:
    // Slot 0: the thread's work; the result is the thread's exit code.
    virtual int32_t RunThread(void* pArgument, IOSThread* pThread) = 0;

protected:
    ~IThreadBody() = default;
};

class IOSThread : public IThreadPriority {
public:
    static constexpr InterfaceId kIid = IID_OSThread;
    // Slots 2 and 3 are SetPriority and GetPriority: -1 also when there is no thread yet or the
    // index equals the current one.
    // Slot 4: starts the OS thread running pBody->RunThread(pArgument, this). 0; -1 when a thread
    // handle exists already or creation failed. szName (may be null) names the thread.
    [[nodiscard]] virtual int32_t Start(IThreadBody* pBody, void* pArgument, int32_t nPriority, const char* szName) = 0;
    // Slot 5: -1 without a thread handle; 1 while running, 0 after MarkStopped.
    [[nodiscard]] virtual int32_t IsRunning() = 0;
    // Slot 6: waits nMs (negative: without limit) for the thread to end. 0 when there is no handle
    // or the thread ended (the handle is then cleared); XRES_TIMEOUT; XRES_FAIL.
    [[nodiscard]] virtual int32_t Wait(int32_t nMs) = 0;
    // Slot 7: clears the running flag. 0.
    virtual int32_t MarkStopped() = 0;
    // Slot 8: ends the OS thread without any clean-up of its body and clears the handle. 0.
    virtual int32_t Terminate() = 0;
};
