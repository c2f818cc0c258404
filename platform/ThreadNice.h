// ThreadNice.h: thread priorities as per-thread nice values, and the process's priority that
// every thread follows.
#pragma once
#include <cstdint>

// The program names thread priorities by an index 0 to 6 (idle, lowest, below normal, normal,
// above normal, highest, time critical). On Linux the nice value is a per-thread attribute and a
// new thread takes its creator's; there is no priority of the process as a whole. So the process
// keeps one base nice value (its priority), and a thread's nice value is that base plus the
// thread's own offset (the nice value of its priority index: 0 for normal), kept within -20..19.
// Raising a nice value (lower priority) is always allowed; lowering it below what the process may
// use (RLIMIT_NICE, CAP_SYS_NICE) is refused, so callers treat a refusal as "best effort".
//
// Who applies what: every thread started through COsThread gives itself base + offset as it
// starts; SetProcessNice gives every thread listed in /proc/self/task (whoever started it) its
// value; SetThreadOffset and SetCurrentOffset record a thread's offset so that later changes of
// the base keep it. Any thread.
class CThreadNice {
public:
    CThreadNice() = delete;

    static constexpr int32_t kIndexCount = 7;
    static constexpr int32_t kHighest = -20;  // the lowest nice value, the highest priority
    static constexpr int32_t kLowest = 19;

    // The nice value of priority index nIndex (0 to 6): 19, 10, 5, 0, -5, -10, -20; 0 (normal)
    // for any other index. Relative to the process's base, it is the offset of a thread.
    [[nodiscard]] static int32_t NiceForIndex(int32_t nIndex) noexcept;
    // The first index whose nice value is not above nNice, i.e. whose priority is not below the
    // priority nNice stands for; 6 when nNice is below every value of the table.
    static int32_t IndexForNice(int32_t nNice) noexcept;

    // Sets the nice value of thread nThreadId (a kernel thread id of this process). XRES_OK;
    // XRES_FAIL when the system refused (not permitted, no such thread).
    [[nodiscard]] static int32_t Set(uint32_t nThreadId, int32_t nNice) noexcept;
    // The nice value of thread nThreadId into *pnNice. XRES_OK; XRES_FAIL when it cannot be read.
    [[nodiscard]] static int32_t Get(uint32_t nThreadId, int32_t* pnNice) noexcept;
    // Set and Get for the calling thread.
    [[nodiscard]] static int32_t SetCurrent(int32_t nNice) noexcept;
    [[nodiscard]] static int32_t GetCurrent(int32_t* pnNice) noexcept;

    // ---- the process's priority ----
    // The base: the nice value the process was started with until SetProcessNice changes it.
    static int32_t ProcessNice() noexcept;
    // Base + nOffset, kept within -20..19.
    static int32_t NiceWithOffset(int32_t nOffset) noexcept;
    // Makes nNice (kept within -20..19) the base and gives every thread of the process its new
    // value, also threads that start meanwhile (the listing is repeated until it shows no new
    // thread). A thread that starts through COsThread afterwards gives itself the new value.
    // XRES_OK when every thread took it; XRES_FAIL when the system refused for any (lowering
    // needs the privilege): the base is the new one all the same, the refused threads keep
    // theirs, and threads started later try the new value again.
    [[nodiscard]] static int32_t SetProcessNice(int32_t nNice) noexcept;
    // Records nOffset as thread nThreadId's offset (0 forgets it) and gives the thread
    // base + nOffset. The caller makes sure the id is the live thread's (SetCurrentOffset, or a
    // thread object that has not ended). Set's results.
    [[nodiscard]] static int32_t SetThreadOffset(uint32_t nThreadId, int32_t nOffset) noexcept;
    // The same for the calling thread; its offset is forgotten when it ends.
    [[nodiscard]] static int32_t SetCurrentOffset(int32_t nOffset) noexcept;
    // The offset recorded for thread nThreadId, 0 when none.
    static int32_t ThreadOffset(uint32_t nThreadId) noexcept;
    // For a thread that starts: gives the calling thread base + its recorded offset. Set's results.
    static int32_t ApplyToCurrent() noexcept;
    // For a thread that ends (called on it): forgets its offset, so that a later thread with the
    // same id does not take it.
    static void ForgetThread(uint32_t nThreadId) noexcept;

private:
    // SetProcessNice with cancellation held off by the caller.
    static int32_t SetProcessNiceUncancelled(int32_t nNice) noexcept;
};
