// HeapTuning.h: settings of the runtime heap for a process that runs for months.
#pragma once
#include <cstdint>

// Blocks up to this size come from the runtime heap's arenas rather than from a mapping of their
// own, so freeing one and allocating one of a similar size again costs no new pages.
inline constexpr int64_t kHeapMappingThreshold = int64_t(32) << 20;
// Free memory at the top of an arena is given back to the system only beyond this size.
inline constexpr int64_t kHeapTrimThreshold = int64_t(64) << 20;

// Applies the two thresholds above once per process; later calls do nothing. By default the
// runtime heap maps every block above 128 KB by itself and unmaps it when freed (raising that
// limit only after the fact), so a buffer that grows step by step pays for fresh, zero-filled
// pages at every step. True when the settings are in force.
bool TuneRuntimeHeap() noexcept;
