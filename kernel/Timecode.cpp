// Timecode.cpp: broadcast timecodes as times.
#include "kernel/Timecode.h"

Time100ns TimecodeToTime(const uint8_t (&tc)[4]) noexcept {
    const Time100ns tSeconds = int64_t(tc[0]) * 3600 + int64_t(tc[1]) * 60 + tc[2];
    const int64_t nFrame = tc[3] & 0x3F;
    switch (tc[3] >> 6) {
        case 1: return tSeconds * kTimeUnitsPerSecond + nFrame * 400000;       // 25 frames per second
        case 3: return tSeconds * kTimeUnitsPerSecond + nFrame * 1000000 / 3;  // 30 frames per second
        default: return tSeconds * kTimeUnitsPerSecond;
    }
}
