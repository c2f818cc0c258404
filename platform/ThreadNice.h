// ThreadNice.h: thread priorities as per-thread nice values.
#pragma once
#include <cstdint>

// The program names thread priorities by an index 0 to 6 (idle, lowest, below normal, normal,
// above normal, highest, time critical). On Linux the nice value is a per-thread attribute, so the
// index maps to a nice value of one thread. Raising a nice value (lower priority) is always
// allowed; lowering it below what the process may use (RLIMIT_NICE, CAP_SYS_NICE) is refused, so
// callers treat a refusal as "best effort". Any thread.
class CThreadNice {
public:
    CThreadNice() = delete;

    static constexpr int32_t kIndexCount = 7;

    // The nice value of priority index nIndex (0 to 6): 19, 10, 5, 0, -5, -10, -20; 0 (normal)
    // for any other index.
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
};
