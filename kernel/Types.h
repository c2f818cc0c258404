// Types.h: the scalar types every component shares (ids, kinds, clock values).
#pragma once
#include <cstdint>
#include <climits>

// Names an interface; CreateInstance and QueryInterface take one.
using InterfaceId = uint32_t;
// Picks one of the implementations registered under one InterfaceId; 0 is the default.
using Kind = int32_t;
// A signed count of 100-ns units of the kernel clock.
using Time100ns = int64_t;

// Marks the absence of a time: a timer never started, a meter without samples.
inline constexpr Time100ns TIME_UNSET = INT64_MIN;
inline constexpr Time100ns kTimeUnitsPerSecond = 10000000;
inline constexpr Time100ns kTimeUnitsPerMs = 10000;
