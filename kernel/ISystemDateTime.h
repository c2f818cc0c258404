// ISystemDateTime.h: the date-time service (35) and the calendar record it reads and fills.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// A calendar time, eight signed 32-bit fields in this order.
struct DateTimeRecord {
    int32_t nYear = 0;          // four digits
    int32_t nMonth = 0;         // 1 January ... 12 December
    int32_t nDay = 0;           // 1-31
    int32_t nDayOfWeek = 0;     // 0 Sunday ... 6 Saturday; ignored when a record is turned into a time
    int32_t nHour = 0;          // 0-23
    int32_t nMinute = 0;        // 0-59
    int32_t nSecond = 0;        // 0-59
    int32_t nMilliseconds = 0;  // 0-999
};

// The one place where the program reads, sets, converts and formats calendar time. It keeps no
// state, so the shared instance serves any thread without a lock. Unix times are signed 64-bit
// milliseconds since 1970-01-01 00:00:00 UTC.
class ISystemDateTime : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SystemDateTime;

    // Slot 2: the Unix time of the record, or of the current UTC time for null.
    virtual int64_t GetUnixTimeMs(const DateTimeRecord* pRecord) = 0;
    // Slot 3: fills the record (when not null) with the UTC calendar time of nUnixMs. XRES_OK.
    virtual int32_t UnixTimeMsToDateTime(int64_t nUnixMs, DateTimeRecord* pRecord) = 0;
    // Slot 4: fills the record with the current local (bLocal) or UTC time. XRES_OK; XRES_FAIL
    // without a record.
    [[nodiscard]] virtual int32_t GetNow(DateTimeRecord* pRecord, bool bLocal) = 0;
    // Slot 5: sets the machine clock from a local (bLocal) or UTC record. XRES_OK; XRES_FAIL
    // without a record, for a record that names no valid time, or when the system refuses the
    // time (no privilege, a time out of its range).
    [[nodiscard]] virtual int32_t SetNow(const DateTimeRecord* pRecord, bool bLocal) = 0;
    // Slot 6: the record's hours and minutes in the user's time format, or in 24-hour form when
    // pFormatName is "HH:MM:SS" or "24"; the decimal text of XRES_INVALIDARG without a record.
    // Returns *ppOut.
    virtual IWideString* FormatTime(IWideString** ppOut, const DateTimeRecord* pRecord,
                                    IWideString* pFormatName) = 0;
    // Slot 7: *pbTwelveHour is true when the user's time format uses a 12-hour clock. XRES_OK.
    virtual int32_t Is12HourClock(bool* pbTwelveHour) = 0;
    // Slot 8: the RFC 1123 date "Sun, 06 Nov 1994 08:49:37 GMT", without " GMT" when bOmitZone.
    // Returns *ppOut.
    virtual IWideString* FormatHttpDate(IWideString** ppOut, const DateTimeRecord* pRecord,
                                        bool bOmitZone) = 0;
    // Slot 9: parses exactly the 29-character RFC 1123 form into the record. XRES_OK;
    // XRES_BADFORMAT (-9) for any other text (the record may then hold the fields parsed so far).
    [[nodiscard]] virtual int32_t ParseHttpDate(const char16_t* szText, DateTimeRecord* pRecord) = 0;
    // Slot 10: rewrites the record from UTC to local time (bToLocal) or back. XRES_OK; XRES_FAIL
    // (record unchanged) when it does not convert.
    [[nodiscard]] virtual int32_t ConvertLocalUtc(DateTimeRecord* pRecord, bool bToLocal) = 0;
};
