// Timecode.h: broadcast timecodes as times.
#pragma once
#include <cstdint>
#include "kernel/Types.h"

// A broadcast timecode {hours, minutes, seconds, frames}: (h x 3600 + m x 60 + s) x 10,000,000,
// plus frame x 400,000 when the top two bits of the frames byte are 01 (25 frames per second) or
// frame x 1,000,000 / 3 when they are 11 (30); 00 and 10 ignore the frames. The frame number is
// the low 6 bits.
Time100ns TimecodeToTime(const uint8_t (&tc)[4]) noexcept;
