// HeapTuning.cpp: the runtime heap's thresholds, set through mallopt.
#include "platform/HeapTuning.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

bool ApplyThresholds() noexcept {
    // Each call also switches off the heap's own adjustment of the threshold, which would
    // otherwise move it again after the first large free.
    const bool bMapping = mallopt(M_MMAP_THRESHOLD, int(kHeapMappingThreshold)) == 1;
    const bool bTrim = mallopt(M_TRIM_THRESHOLD, int(kHeapTrimThreshold)) == 1;
    const bool bArenas = mallopt(M_ARENA_MAX, int(kHeapArenas)) == 1;
    return bMapping && bTrim && bArenas;
}

}  // namespace

bool TuneRuntimeHeap() noexcept {
    static const bool s_bTuned = ApplyThresholds();  // once, whichever thread comes first
    return s_bTuned;
}

int64_t SystemPageSize() noexcept {
    static const int64_t s_nPageSize = [] {
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? int64_t(n) : int64_t(4096);
    }();
    return s_nPageSize;
}

bool ReleasePages(void* pStart, int64_t nBytes) noexcept {
    if (!pStart || nBytes <= 0) return true;
    return madvise(pStart, size_t(nBytes), MADV_DONTNEED) == 0;
}

void TrimRuntimeHeap() noexcept { (void)malloc_trim(0); }

int64_t RuntimeHeapFreeBytes() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    return int64_t(info.fordblks);
#else
    return 0;
#endif
}
