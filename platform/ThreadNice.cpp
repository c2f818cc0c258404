// ThreadNice.cpp: setpriority/getpriority on single threads.
#include "platform/ThreadNice.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/XResult.h"

namespace {
// Index 0 to 6 to nice value. The steps are wider at the ends, as the priorities they stand for
// are far from their neighbours (idle and time critical).
constexpr int32_t kNiceByIndex[CThreadNice::kIndexCount] = {19, 10, 5, 0, -5, -10, -20};
}  // namespace

int32_t CThreadNice::NiceForIndex(int32_t nIndex) noexcept {
    if (uint32_t(nIndex) >= uint32_t(kIndexCount)) return 0;
    return kNiceByIndex[nIndex];
}

int32_t CThreadNice::IndexForNice(int32_t nNice) noexcept {
    for (int32_t i = 0; i < kIndexCount; ++i) {
        if (kNiceByIndex[i] <= nNice) return i;
    }
    return kIndexCount - 1;
}

int32_t CThreadNice::Set(uint32_t nThreadId, int32_t nNice) noexcept {
    // With PRIO_PROCESS and a thread id Linux changes that one thread, not the whole process.
    return setpriority(PRIO_PROCESS, id_t(nThreadId), nNice) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CThreadNice::Get(uint32_t nThreadId, int32_t* pnNice) noexcept {
    if (!pnNice) return XRES_INVALIDARG;
    // -1 is a valid nice value, so only errno tells a failure apart.
    errno = 0;
    const int nNice = getpriority(PRIO_PROCESS, id_t(nThreadId));
    if (nNice == -1 && errno != 0) return XRES_FAIL;
    *pnNice = nNice;
    return XRES_OK;
}

int32_t CThreadNice::SetCurrent(int32_t nNice) noexcept { return Set(uint32_t(gettid()), nNice); }

int32_t CThreadNice::GetCurrent(int32_t* pnNice) noexcept { return Get(uint32_t(gettid()), pnNice); }
