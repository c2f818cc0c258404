// PeriodTimer.cpp: CPeriodTimer and the time conversions.
#include "kernel/PeriodTimer.h"

#include "kernel/Arith.h"
#include "kernel/IOrlimServices.h"

namespace {

// The kernel clock; 0 without a kernel, as the kernel itself answers before its timer exists.
Time100ns Now() noexcept {
    IOrlimServices* pServices = g_pServices;
    return pServices ? pServices->GetTime() : 0;
}

// Sums that saturate instead of wrapping, so that a caller's "never" period (INT64_MAX) stays
// "never" once the extra time is added.
Time100ns SaturatingAdd(Time100ns a, Time100ns b) noexcept {
    Time100ns nSum;
    if (__builtin_add_overflow(a, b, &nSum)) return b > 0 ? INT64_MAX : INT64_MIN + 1;
    return nSum;
}

Time100ns SaturatingSub(Time100ns a, Time100ns b) noexcept {
    Time100ns nDiff;
    if (__builtin_sub_overflow(a, b, &nDiff)) return b < 0 ? INT64_MAX : INT64_MIN + 1;
    return nDiff;
}

}  // namespace

Time100ns CPeriodTimer::Restart(Time100ns tBackdate) noexcept {
    m_tStart = SaturatingSub(Now(), tBackdate);
    return m_tStart;
}

Time100ns CPeriodTimer::GetElapsed(bool bRestart) noexcept {
    const Time100ns tNow = Now();
    const Time100ns tElapsed = m_tStart == TIME_UNSET ? TIME_UNSET : SaturatingSub(tNow, m_tStart);
    if (bRestart) m_tStart = tNow;
    return tElapsed;
}

bool CPeriodTimer::IsElapsed(Time100ns tPeriod, bool bRestart, Time100ns* pElapsed, Time100ns* pTimeToDue) noexcept {
    if (m_tExtra < 0) return false;
    const Time100ns tNow = Now();
    bool bElapsed;
    if (m_tStart == TIME_UNSET) {
        bElapsed = true;
        if (pElapsed) *pElapsed = TIME_UNSET;
        if (pTimeToDue) *pTimeToDue = TIME_UNSET;
    } else {
        // The absolute value: a start in the future (a backdated restart the other way) counts alike.
        Time100ns tElapsed = SaturatingSub(tNow, m_tStart);
        if (tElapsed < 0) tElapsed = -tElapsed;
        const Time100ns tDue = SaturatingAdd(tPeriod, m_tExtra);
        bElapsed = tElapsed >= tDue;
        if (pElapsed) *pElapsed = tElapsed;
        if (pTimeToDue) *pTimeToDue = SaturatingSub(SaturatingAdd(m_tStart, tDue), tNow);
    }
    if (bElapsed && bRestart) m_tStart = tNow;
    return bElapsed;
}

Time100ns CPeriodTimer::GetTimeToDue(Time100ns tPeriod) noexcept {
    Time100ns tTimeToDue = TIME_UNSET;
    (void)IsElapsed(tPeriod, false, nullptr, &tTimeToDue);
    return tTimeToDue;
}

bool CPeriodTimer::SleepUntilElapsed(int32_t nPeriodMs, int32_t nMinMs, int32_t nMaxMs) noexcept {
    Time100ns tElapsed = TIME_UNSET;
    if (!IsElapsed(Time100ns(nPeriodMs) * kTimeUnitsPerMs, false, &tElapsed, nullptr)) return false;
    // TIME_UNSET converts to INT32_MIN, so a never-started timer sleeps nMinMs.
    int32_t nSleepMs = TimeToMsInt(tElapsed);
    if (nSleepMs > nMaxMs) nSleepMs = nMaxMs;
    if (nSleepMs < nMinMs) nSleepMs = nMinMs;
    if (IOrlimServices* pServices = g_pServices; pServices && nSleepMs >= 0) pServices->Sleep(nSleepMs);
    Restart(0);
    return true;
}

int32_t TimeToMsInt(Time100ns t) noexcept {
    if (t < -21474836470000LL) return INT32_MIN;
    if (t >= 21474836470000LL) return INT32_MAX;
    return int32_t(t / kTimeUnitsPerMs);
}

int64_t TimeToMs(Time100ns t) noexcept { return t / kTimeUnitsPerMs; }

int64_t TimeToSeconds(Time100ns t) noexcept { return t / kTimeUnitsPerSecond; }

int64_t TimeToMinutes(Time100ns t) noexcept { return (t / 60) / kTimeUnitsPerSecond; }

int64_t TimeToHours(Time100ns t) noexcept { return (t / 3600) / kTimeUnitsPerSecond; }

Time100ns FramesToTime(int32_t nCount, int32_t nRateNumerator, int32_t nRateDenominator) noexcept {
    return MulDiv64(int64_t(nCount) * nRateDenominator, int32_t(kTimeUnitsPerSecond), nRateNumerator);
}

int64_t TimeToFrames(Time100ns t, int32_t nRateNumerator, int32_t nRateDenominator) noexcept {
    return MulDiv64(t, nRateNumerator, int32_t(kTimeUnitsPerSecond)) / nRateDenominator;
}

Time100ns UnitsToTime(int32_t nCount, int32_t nUnitsPerSecond) noexcept {
    return int64_t(nCount) * kTimeUnitsPerSecond / nUnitsPerSecond;
}

int64_t TimeToUnits(Time100ns t, int32_t nUnitsPerSecond) noexcept {
    return MulDiv64(t, nUnitsPerSecond, int32_t(kTimeUnitsPerSecond));
}
