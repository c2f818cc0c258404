// Win32Thread.h: CWin32Thread, the OS thread object (15, with its priority part 16).
#pragma once
#include <string>

#include "kernel/IOSThread.h"
#include "kernel/ObjectBase.h"
#include "platform/OsThread.h"

class IThreadRegistry;

// The only code of the program that starts OS threads. One object runs one OS thread at a time:
// Start creates it, the thread runs pBody->RunThread(pArgument, this) and marks itself stopped,
// and Wait (or the destructor) reaps it; then the object may be started again.
//
// Every object is counted in the kernel's thread registry from construction until its thread has
// ended (or, never started, until its destruction), and again from each later Start, so shutdown
// can wait for every thread: an object that something holds past the shutdown (a finished
// connection kept alive a while) holds up that wait only while its thread runs. Destroying the
// object waits for its thread (10 s, then without limit); the object never tells its body to
// stop: a body ends by itself or watches IsRunning, which the destructor clears first. An object released by its own body is
// not waited for (the thread would wait for itself): its thread is let go and ends on its own.
//
// Threads: every method except Wait and Terminate runs under the object's lock; Wait waits
// without it, so the body may call IsRunning while another thread waits for it.
class CWin32Thread final : public TLockableObject<IOSThread> {
public:
    // Registers the object with the kernel's thread registry (when there is a kernel).
    CWin32Thread() noexcept;
    ~CWin32Thread() override;

    // Waits at most nMs for the threads whose object was released by their own body: they have
    // left the registry but still unwind their body's locals, which frees blocks through the
    // kernel, so the kernel must not go before they are done. True when none remains.
    static bool WaitForReleasedThreads(int32_t nMs) noexcept;

    // Answers 1, 15 and 16 with the same pointer.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: sets the thread's priority by index, relative to the process's priority (index 3,
    // normal, is the process's own; the thread keeps its offset when the process's changes). 0
    // (the system may refuse a priority the process may not take; the index is kept all the same);
    // -1 without a thread, for an index other than 0 to 6, or for the index already set.
    int32_t SetPriority(int32_t nIndex) override;
    // Slot 3: the index last set for the current thread, -1 before any.
    int32_t GetPriority() override;
    // Slot 4: starts a thread running pBody->RunThread(pArgument, this) at priority index
    // nPriority (any other index: the process's priority) named szName (may be null; the
    // object keeps a copy). 0; -1 while a thread exists (also one whose body has returned and
    // that no Wait reaped yet) or when creation failed; XRES_INVALIDARG for a null body.
    int32_t Start(IThreadBody* pBody, void* pArgument, int32_t nPriority, const char* szName) override;
    // Slot 5: -1 without a thread; 1 while running; 0 once the body returned or MarkStopped ran.
    int32_t IsRunning() override;
    // Slot 6: waits nMs (negative: without limit) for the thread to end. 0 when it ended (the
    // object has no thread afterwards) or there was none; XRES_TIMEOUT (the thread stays);
    // XRES_FAIL when the wait failed (also when called on the object's own thread).
    int32_t Wait(int32_t nMs) override;
    // Slot 7: clears the running flag. 0.
    int32_t MarkStopped() override;
    // Slot 8: last resort: cancels the thread without any clean-up by its body and forgets it.
    // The cancellation takes effect at the thread's next wait, sleep or I/O call. 0.
    int32_t Terminate() override;

private:
    // The routine of the OS thread; pContext is the object.
    static int32_t ThreadEntry(void* pContext);
    // The kernel's thread registry, null without a kernel that has one.
    IThreadRegistry* Registry() const noexcept;
    // Takes the object out of the registry when it is in it. Caller holds the object lock.
    void UnregisterLocked() noexcept;

    COsThread m_Thread;        // the thread "handle": none before Start and after Wait or Terminate
    void* m_pArgument = nullptr;   // handed to the body; not owned
    uint32_t m_nThreadId = 0;      // kernel thread id of the last thread started
    IThreadBody* m_pBody = nullptr;  // not owned: the body outlives its thread
    bool m_bRunning = false;       // set by Start, cleared by MarkStopped
    std::string m_sName;           // whole name of the last Start that gave one; the registry
                                   // keeps a pointer to its characters
    int32_t m_nPriority = -1;      // index set for the current thread, -1 before any
    // Points at a flag on the running thread's stack while its body runs; the destructor sets it
    // when it runs on that thread, so the entry routine leaves the freed object alone.
    bool* m_pbDestroyedOnThread = nullptr;
    bool m_bRegistered = false;    // counted in the thread registry now
};
