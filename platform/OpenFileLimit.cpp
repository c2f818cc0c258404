// OpenFileLimit.cpp: RLIMIT_NOFILE through getrlimit and setrlimit.
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

#include "platform/XResult.h"

namespace {

int64_t FromLimit(rlim_t n) noexcept { return n == RLIM_INFINITY ? -1 : int64_t(n); }

}  // namespace

int32_t GetOpenFileLimit(int64_t* pnSoft, int64_t* pnHard) noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return XRES_FAIL;
    if (pnSoft) *pnSoft = FromLimit(limit.rlim_cur);
    if (pnHard) *pnHard = FromLimit(limit.rlim_max);
    return XRES_OK;
}

int32_t RaiseOpenFileLimit(int64_t nWanted, int64_t* pnSoft) noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return XRES_FAIL;
    const rlim_t nTarget = limit.rlim_max == RLIM_INFINITY || rlim_t(nWanted) < limit.rlim_max ? rlim_t(nWanted) : limit.rlim_max;
    if (nWanted > 0 && limit.rlim_cur != RLIM_INFINITY && nTarget > limit.rlim_cur) {
        limit.rlim_cur = nTarget;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return XRES_FAIL;
    }
    if (pnSoft) *pnSoft = FromLimit(limit.rlim_cur);
    return XRES_OK;
}
