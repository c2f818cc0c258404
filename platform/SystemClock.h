// SystemClock.h: the machine's wall clock and calendar conversions in UTC and local time.
#pragma once
#include <cstdint>

// A broken-down calendar time (the fields of the date-time record, plain).
struct SCalendarTime {
    int32_t nYear, nMonth, nDay, nDayOfWeek, nHour, nMinute, nSecond, nMilliseconds;
};

// Every call may come from any thread (the re-entrant forms of the C library are used).
class CSystemClock {
public:
    CSystemClock() = delete;

    // The wall clock in milliseconds since 1970-01-01 UTC.
    static int64_t NowUnixMs() noexcept;
    // The calendar time of nUnixMs in UTC or in the local time zone. False when the system
    // cannot represent it.
    static bool ToCalendar(int64_t nUnixMs, bool bLocal, SCalendarTime& rOut) noexcept;
    // The milliseconds of a calendar time read as UTC or as local time. False when a field lies
    // outside its range (month 1-12, day 1 to the month's length, hour 0-23, minute 0-59, second
    // 0-59, milliseconds 0-999, year 1601-30827) or the local time does not exist.
    static bool FromCalendar(const SCalendarTime& time, bool bLocal, int64_t* pnUnixMs) noexcept;
    // Sets the machine clock. XRES_OK; XRES_FAIL when the system refuses (no privilege, a time it
    // cannot take).
    [[nodiscard]] static int32_t SetUnixMs(int64_t nUnixMs) noexcept;
    // True when the user's locale writes times on a 12-hour clock (its time pattern uses %I, %l or
    // %r). The C locale answers false.
    static bool UsesTwelveHourClock() noexcept;
};
