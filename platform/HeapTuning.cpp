// HeapTuning.cpp: the runtime heap's thresholds, set through mallopt.
#include "platform/HeapTuning.h"

#include <malloc.h>

namespace {

bool ApplyThresholds() noexcept {
    // Each call also switches off the heap's own adjustment of the threshold, which would
    // otherwise move it again after the first large free.
    const bool bMapping = mallopt(M_MMAP_THRESHOLD, int(kHeapMappingThreshold)) == 1;
    const bool bTrim = mallopt(M_TRIM_THRESHOLD, int(kHeapTrimThreshold)) == 1;
    return bMapping && bTrim;
}

}  // namespace

bool TuneRuntimeHeap() noexcept {
    static const bool s_bTuned = ApplyThresholds();  // once, whichever thread comes first
    return s_bTuned;
}
