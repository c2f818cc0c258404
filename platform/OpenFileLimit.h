// OpenFileLimit.h: the process's limit of open descriptors, and raising it towards its ceiling.
#pragma once
#include <cstdint>

// The soft and hard limits of open descriptors (RLIMIT_NOFILE); -1 for "unlimited". XRES_OK;
// XRES_FAIL when they cannot be read.
[[nodiscard]] int32_t GetOpenFileLimit(int64_t* pnSoft, int64_t* pnHard) noexcept;
// Raises the soft limit to nWanted, or to the hard limit when that is lower; never lowers it.
// *pnSoft (may be null) receives the soft limit in force afterwards. XRES_OK; XRES_FAIL when the
// limits cannot be read or set.
[[nodiscard]] int32_t RaiseOpenFileLimit(int64_t nWanted, int64_t* pnSoft) noexcept;
