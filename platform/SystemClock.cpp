// SystemClock.cpp: clock_gettime, clock_settime and the calendar conversions of the C library.
#include "platform/SystemClock.h"

#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <locale.h>

#include "platform/XResult.h"

namespace {
constexpr int64_t kMsPerDay = 86400000;

int64_t FloorDiv(int64_t a, int64_t b) noexcept { return a / b - ((a % b) != 0 && ((a < 0) != (b < 0))); }

bool IsLeap(int32_t nYear) noexcept { return (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0; }

int32_t DaysInMonth(int32_t nYear, int32_t nMonth) noexcept {
    static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return nMonth == 2 && IsLeap(nYear) ? 29 : kDays[nMonth - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) noexcept {
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& rYear, int32_t& rMonth, int32_t& rDay) noexcept {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    rYear = int32_t(yoe + era * 400 + (m <= 2));
    rMonth = int32_t(m);
    rDay = int32_t(d);
}
}  // namespace

int64_t CSystemClock::NowUnixMs() noexcept {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool CSystemClock::ToCalendar(int64_t nUnixMs, bool bLocal, SCalendarTime& rOut) noexcept {
    const int64_t nDays = FloorDiv(nUnixMs, kMsPerDay);
    int64_t nMsOfDay = nUnixMs - nDays * kMsPerDay;
    if (!bLocal) {
        // UTC by arithmetic: no limit from time_t or the C library's year range.
        CivilFromDays(nDays, rOut.nYear, rOut.nMonth, rOut.nDay);
        rOut.nDayOfWeek = int32_t(((nDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
        rOut.nHour = int32_t(nMsOfDay / 3600000);
        rOut.nMinute = int32_t(nMsOfDay / 60000 % 60);
        rOut.nSecond = int32_t(nMsOfDay / 1000 % 60);
        rOut.nMilliseconds = int32_t(nMsOfDay % 1000);
        return true;
    }
    const time_t t = time_t(FloorDiv(nUnixMs, 1000));
    tm parts;
    if (!::localtime_r(&t, &parts)) return false;
    rOut.nYear = parts.tm_year + 1900;
    rOut.nMonth = parts.tm_mon + 1;
    rOut.nDay = parts.tm_mday;
    rOut.nDayOfWeek = parts.tm_wday;
    rOut.nHour = parts.tm_hour;
    rOut.nMinute = parts.tm_min;
    rOut.nSecond = parts.tm_sec;
    rOut.nMilliseconds = int32_t(nUnixMs - FloorDiv(nUnixMs, 1000) * 1000);
    return true;
}

bool CSystemClock::FromCalendar(const SCalendarTime& time, bool bLocal, int64_t* pnUnixMs) noexcept {
    if (time.nYear < 1601 || time.nYear > 30827 || time.nMonth < 1 || time.nMonth > 12 || time.nDay < 1 ||
        time.nDay > DaysInMonth(time.nYear, time.nMonth) || time.nHour < 0 || time.nHour > 23 ||
        time.nMinute < 0 || time.nMinute > 59 || time.nSecond < 0 || time.nSecond > 59 ||
        time.nMilliseconds < 0 || time.nMilliseconds > 999)
        return false;
    if (!bLocal) {
        const int64_t nDays = DaysFromCivil(time.nYear, time.nMonth, time.nDay);
        *pnUnixMs = nDays * kMsPerDay + int64_t(time.nHour) * 3600000 + int64_t(time.nMinute) * 60000 +
                    int64_t(time.nSecond) * 1000 + time.nMilliseconds;
        return true;
    }
    tm parts{};
    parts.tm_year = time.nYear - 1900;
    parts.tm_mon = time.nMonth - 1;
    parts.tm_mday = time.nDay;
    parts.tm_hour = time.nHour;
    parts.tm_min = time.nMinute;
    parts.tm_sec = time.nSecond;
    parts.tm_isdst = -1;
    const time_t t = ::mktime(&parts);
    if (t == time_t(-1) && !(parts.tm_year == 69 && parts.tm_mon == 11 && parts.tm_mday == 31)) return false;
    *pnUnixMs = int64_t(t) * 1000 + time.nMilliseconds;
    return true;
}

int32_t CSystemClock::SetUnixMs(int64_t nUnixMs) noexcept {
    timespec ts;
    ts.tv_sec = time_t(FloorDiv(nUnixMs, 1000));
    ts.tv_nsec = long((nUnixMs - FloorDiv(nUnixMs, 1000) * 1000) * 1000000);
    return ::clock_settime(CLOCK_REALTIME, &ts) == 0 ? XRES_OK : XRES_FAIL;
}

bool CSystemClock::UsesTwelveHourClock() noexcept {
    // The user's locale from the environment, without touching the process-wide locale.
    locale_t loc = ::newlocale(LC_TIME_MASK, "", locale_t(0));
    if (!loc) return false;
    const char* pszPattern = ::nl_langinfo_l(T_FMT, loc);
    const bool bTwelve = pszPattern && (std::strstr(pszPattern, "%I") || std::strstr(pszPattern, "%l") ||
                                        std::strstr(pszPattern, "%r"));
    ::freelocale(loc);
    return bTwelve;
}
