// OsThread.h: a POSIX thread that is created held and runs its routine once resumed.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <mutex>

// A bare thread of the system's own on pfnEntry(pArg), detached, or joinable through *pJoinable
// when given: nothing is taken from the program's allocator for it, so a thread that ends frees
// nothing there either, and it may end after the kernel that serves that allocator has shut down.
// False when the system has no thread for us now.
[[nodiscard]] bool StartBareThread(void* (*pfnEntry)(void*), void* pArg, pthread_t* pJoinable = nullptr) noexcept;

// One OS thread at a time. Create starts a thread that gives itself the process's priority
// (CThreadNice), records its id and then waits until Resume lets it run the routine (the
// "suspended" creation: the creator can name it and give it a priority of its own first). The thread's bookkeeping lives in a block shared by this object and the thread, so the
// object may be destroyed while the thread still runs (on the thread itself, for instance) and
// the thread never touches the object after its routine has returned.
//
// Every method may be called from any thread; an internal mutex guards the current thread. Join
// waits without holding it, so several threads may wait for the same thread at once.
class COsThread {
public:
    // The thread's work; the result is the thread's exit code.
    using PfnRoutine = int32_t (*)(void* pContext);

    COsThread() noexcept = default;
    // A thread that still exists is let go (detached); one that was never resumed ends without
    // running its routine.
    ~COsThread();
    COsThread(const COsThread&) = delete;
    COsThread& operator=(const COsThread&) = delete;

    // Creates the thread held before pfnRoutine(pContext); returns once its id is known. XRES_OK;
    // XRES_EXISTS when this object has a thread already; XRES_INVALIDARG for a null routine;
    // XRES_FAIL when the system refused.
    [[nodiscard]] int32_t Create(PfnRoutine pfnRoutine, void* pContext) noexcept;
    // Lets a held thread run its routine. XRES_OK; XRES_FAIL when there is no held thread.
    [[nodiscard]] int32_t Resume() noexcept;
    // Gives the thread its OS name, cut to the 15 bytes Linux keeps (never inside a UTF-8
    // character). XRES_OK; XRES_FAIL without a thread or when the system refused.
    [[nodiscard]] int32_t SetName(const char* szName) noexcept;
    // Gives the thread its own priority: nOffset from the process's nice value (CThreadNice), kept
    // when the process's value changes, while the thread has not ended (a finished thread's id may
    // already belong to another thread). XRES_OK; XRES_FAIL without a live thread or when refused.
    [[nodiscard]] int32_t SetNiceOffset(int32_t nOffset) noexcept;

    // True while this object has a thread (from Create until Join succeeds, Detach or Cancel).
    bool HasThread() const noexcept;
    // True when called on this object's thread.
    bool IsCurrent() const noexcept;
    // The kernel thread id of the thread, 0 without one.
    uint32_t ThreadId() const noexcept;

    // Waits nMs (negative: without limit) for the thread to end, then reaps it; the object has no
    // thread afterwards. XRES_OK when it ended or there was no thread; XRES_TIMEOUT; XRES_FAIL when
    // called on the thread itself (it would wait for itself) or the join failed.
    // Not noexcept: a wait is a cancellation point.
    [[nodiscard]] int32_t Join(int32_t nMs);
    // Lets the thread end on its own; the object has no thread afterwards. XRES_OK (also without
    // a thread).
    int32_t Detach() noexcept;
    // Last resort: asks the system to cancel the thread and lets it go. Cancellation takes effect
    // at the thread's next cancellation point (a wait, a sleep, most I/O); a thread that computes
    // without reaching one runs on. The thread unwinds (destructors run), so code that it unwinds
    // through must not be noexcept. XRES_OK (also without a thread).
    int32_t Cancel() noexcept;

    // The kernel thread id of the calling thread.
    static uint32_t CurrentThreadId() noexcept;
    // Gives the calling thread its OS name, cut as SetName does. XRES_OK; XRES_FAIL when refused.
    [[nodiscard]] static int32_t SetCurrentName(const char* szName) noexcept;
    // Copies the calling thread's OS name (at most 15 bytes, as SetName cut it) into szOut of
    // nCapacity bytes, terminated. XRES_OK; XRES_INVALIDARG for a null or empty buffer; XRES_FAIL
    // when the system refused (szOut is then empty).
    [[nodiscard]] static int32_t GetCurrentName(char* szOut, int32_t nCapacity) noexcept;
    // Copies at most 15 bytes of szName into szOut (16 bytes), never cutting a UTF-8 character.
    static void CutName(const char* szName, char* szOut) noexcept;

    // The bookkeeping shared by the object and its thread (defined beside the implementation).
    struct SThreadState;

private:
    // Takes this object's thread away under m_mutex (for Detach and Cancel); null without one.
    SThreadState* TakeState() noexcept;

    mutable std::mutex m_mutex;
    SThreadState* m_pState = nullptr;  // guarded by m_mutex; counted: one reference for this object
};
