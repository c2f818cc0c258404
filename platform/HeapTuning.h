// HeapTuning.h: settings of the runtime heap for a process that runs for months.
#pragma once
#include <cstdint>

// Blocks up to this size come from the runtime heap's arenas rather than from a mapping of their
// own, so freeing one and allocating one of a similar size again costs no new pages.
inline constexpr int64_t kHeapMappingThreshold = int64_t(32) << 20;
// Free memory at the top of an arena is given back to the system only beyond this size.
inline constexpr int64_t kHeapTrimThreshold = int64_t(64) << 20;
// The arenas the runtime heap keeps: one for all threads. Only the main arena gives its free top
// back when asked (TrimRuntimeHeap); an arena of its own per thread would keep up to the trim
// threshold at its top for good, and reserve address space for it besides. The program's small
// blocks come from its own pools, so the runtime heap serves few requests and their lock is
// seldom contended.
inline constexpr int32_t kHeapArenas = 1;

// Applies the settings above once per process; later calls do nothing. By default the
// runtime heap maps every block above 128 KB by itself and unmaps it when freed (raising that
// limit only after the fact), so a buffer that grows step by step pays for fresh, zero-filled
// pages at every step. True when the settings are in force.
bool TuneRuntimeHeap() noexcept;

// The system's page size in bytes (a power of two).
int64_t SystemPageSize() noexcept;

// Gives the pages of [pStart, pStart + nBytes) back to the system while keeping them mapped: the
// range must be page-aligned and owned by the caller, which must not rely on its contents (the
// next touch of a page finds it zero-filled). False when the system refuses.
bool ReleasePages(void* pStart, int64_t nBytes) noexcept;

// Gives the runtime heap's free pages back to the system (the free space at the top of each
// arena and whole free pages inside them), whatever the trim threshold says.
void TrimRuntimeHeap() noexcept;

// The bytes the runtime heap holds free, over all its arenas (0 where it cannot tell).
int64_t RuntimeHeapFreeBytes() noexcept;
