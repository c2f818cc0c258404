// SlidingMedian.h: the median of the last few values.
#pragma once
#include <cstdint>
#include "kernel/MemoryBlock.h"

// The median of the last few values (3 by default). Not thread-safe: the owner serialises calls.
class CSlidingMedian {
public:
    CSlidingMedian() noexcept;
    ~CSlidingMedian() = default;
    CSlidingMedian(const CSlidingMedian&) = delete;
    CSlidingMedian& operator=(const CSlidingMedian&) = delete;

    // The number of values kept (negative counts as 0); the excess is dropped at the next call.
    void SetCapacity(int32_t nCapacity) noexcept;
    // Appends a value and drops the oldest ones beyond the capacity. A value that cannot be stored
    // (memory ran out) is lost.
    void Add(int32_t nValue) noexcept;
    // The value at index count / 2 of the kept values sorted ascending; INT_MIN without values.
    int32_t GetMedian() noexcept;

private:
    // Drops the oldest values beyond the capacity (and the cached median when any go).
    void DropExcess() noexcept;

    CMemoryBlock m_Scratch;  // the sorted copy
    CMemoryBlock m_Values;   // int32 values, oldest first
    int32_t m_nCapacity = 3;
    int32_t m_nMedian = INT32_MIN;  // cached; INT_MIN when none is cached
};
