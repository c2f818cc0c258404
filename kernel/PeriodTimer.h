// PeriodTimer.h: CPeriodTimer, the embedded "has this period passed" timer, and the time conversions.
#pragma once
#include <cstdint>

#include "kernel/Types.h"

// A timer that components embed by value to test whether a period has passed since its last
// restart (keep-alive pings, retries, refreshes, time-outs). It is a plain pair of values: its
// owner serialises access, usually under the owner's own lock. Every method reads the kernel clock
// (g_pServices->GetTime(), 100-ns units) once; without a kernel the clock reads 0.
//
// A new timer (start unset, extra 0) is elapsed at its first test, whatever the period.
class CPeriodTimer {
public:
    // Start of the current period; TIME_UNSET while the timer was never started.
    Time100ns m_tStart = TIME_UNSET;
    // Added to every period tested; a negative value disables the timer, which then never elapses.
    Time100ns m_tExtra = 0;

    // start = now - tBackdate; returns the new start. A backdate of 10 days (8,640,000,000,000)
    // makes the next test pass for any shorter period.
    Time100ns Restart(Time100ns tBackdate = 0) noexcept;
    // now - start, restarting at now when bRestart. A never-started timer gives TIME_UNSET (and is
    // started when bRestart).
    Time100ns GetElapsed(bool bRestart) noexcept;
    // True when |now - start| >= tPeriod + extra, or when the timer was never started; false
    // always, with nothing written, when extra is negative. *pElapsed gets |now - start| and
    // *pTimeToDue the time left until the test passes (0 or negative once it has), both TIME_UNSET
    // for a never-started timer; either pointer may be null. A passing test with bRestart restarts
    // the timer at now.
    bool IsElapsed(Time100ns tPeriod, bool bRestart, Time100ns* pElapsed = nullptr,
                   Time100ns* pTimeToDue = nullptr) noexcept;
    // The time left until IsElapsed(tPeriod) passes; TIME_UNSET for a never-started timer.
    Time100ns GetTimeToDue(Time100ns tPeriod) noexcept;
    // When nPeriodMs has passed: sleeps max(nMinMs, min(nMaxMs, elapsed ms)) through the kernel
    // (nMinMs for a never-started timer), restarts the timer and returns true. Otherwise false at
    // once.
    [[nodiscard]] bool SleepUntilElapsed(int32_t nPeriodMs, int32_t nMinMs, int32_t nMaxMs) noexcept;
};

/// @name Time conversions (all divisions truncate toward zero)
/// @{
// t / 10,000 as int32: INT32_MIN when t < -21,474,836,470,000, INT32_MAX when t >= 21,474,836,470,000.
[[nodiscard]] int32_t TimeToMsInt(Time100ns t) noexcept;
int64_t TimeToMs(Time100ns t) noexcept;       // t / 10,000
int64_t TimeToSeconds(Time100ns t) noexcept;  // t / 10,000,000
int64_t TimeToMinutes(Time100ns t) noexcept;  // (t / 60) / 10,000,000
int64_t TimeToHours(Time100ns t) noexcept;    // (t / 3600) / 10,000,000
// The duration of nCount frames at nRateNumerator / nRateDenominator frames a second.
Time100ns FramesToTime(int32_t nCount, int32_t nRateNumerator, int32_t nRateDenominator) noexcept;
// The number of whole frames in t at nRateNumerator / nRateDenominator frames a second.
int64_t TimeToFrames(Time100ns t, int32_t nRateNumerator, int32_t nRateDenominator) noexcept;
// nCount x 10,000,000 / nUnitsPerSecond (64-bit product).
Time100ns UnitsToTime(int32_t nCount, int32_t nUnitsPerSecond) noexcept;
// t x nUnitsPerSecond / 10,000,000 without overflow.
int64_t TimeToUnits(Time100ns t, int32_t nUnitsPerSecond) noexcept;
/// @}
