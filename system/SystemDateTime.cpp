// SystemDateTime.cpp: the date-time service over the platform's clock.
#include "system/SystemDateTime.h"

#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"
#include "platform/SystemClock.h"

namespace {
// Milliseconds between 1601-01-01 and 1970-01-01: what a record that does not convert yields.
constexpr int64_t kMsFrom1601To1970 = 11644473600000;

const char16_t* const kDayNames[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
const char16_t* const kMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                         u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};

SCalendarTime ToCalendar(const DateTimeRecord& r) noexcept {
    return {r.nYear, r.nMonth, r.nDay, r.nDayOfWeek, r.nHour, r.nMinute, r.nSecond, r.nMilliseconds};
}

void ToRecord(const SCalendarTime& t, DateTimeRecord& r) noexcept {
    r = {t.nYear, t.nMonth, t.nDay, t.nDayOfWeek, t.nHour, t.nMinute, t.nSecond, t.nMilliseconds};
}

// Appends n as at least nDigits decimal digits (negative numbers with their sign).
void AppendNumber(char16_t*& p, int32_t n, int32_t nDigits) noexcept {
    if (n < 0) {
        *p++ = u'-';
        n = n == INT32_MIN ? INT32_MAX : -n;
    }
    char16_t digits[12];
    int32_t nCount = 0;
    do {
        digits[nCount++] = char16_t(u'0' + n % 10);
        n /= 10;
    } while (n > 0);
    for (int32_t i = nCount; i < nDigits; ++i) *p++ = u'0';
    while (nCount > 0) *p++ = digits[--nCount];
}

void AppendText(char16_t*& p, const char16_t* psz) noexcept {
    while (*psz) *p++ = *psz++;
}

int32_t Modulo(int32_t n, int32_t m) noexcept { return int32_t(((int64_t(n) % m) + m) % m); }

// Reads a number as "%0<nWidth>d" does: blanks skipped, then at most nWidth characters of an
// optional sign and digits. False when no digit was read.
bool ReadNumber(const char16_t* p, int32_t nWidth, int32_t* pnOut) noexcept {
    while (*p == u' ' || *p == u'\t' || *p == u'\n' || *p == u'\r' || *p == u'\v' || *p == u'\f') ++p;
    bool bNegative = false;
    int32_t nUsed = 0;
    if (*p == u'-' || *p == u'+') {
        bNegative = *p == u'-';
        ++p;
        ++nUsed;
    }
    int32_t nValue = 0;
    bool bDigit = false;
    while (nUsed < nWidth && *p >= u'0' && *p <= u'9') {
        nValue = nValue * 10 + (*p - u'0');
        bDigit = true;
        ++p;
        ++nUsed;
    }
    if (!bDigit) return false;
    *pnOut = bNegative ? -nValue : nValue;
    return true;
}

bool SameThree(const char16_t* a, const char16_t* b) noexcept { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

IWideString* Hand(IWideString** ppOut, const char16_t* pText, int32_t nLength) noexcept {
    CWideStringRef s;
    s.Assign(pText, nLength);
    IWideString* p = s.Detach();
    if (ppOut) *ppOut = p;
    return p;
}
}  // namespace

IObject* CSystemDateTime::QueryInterface(InterfaceId nId) {
    if (nId == IID_SystemDateTime || nId == IID_Object) return Iface<ISystemDateTime>();
    return ClassInfoFor(nId);
}

int64_t CSystemDateTime::GetUnixTimeMs(const DateTimeRecord* pRecord) {
    if (!pRecord) return CSystemClock::NowUnixMs();
    int64_t nMs = 0;
    if (!CSystemClock::FromCalendar(ToCalendar(*pRecord), false, &nMs)) return -kMsFrom1601To1970;
    return nMs;
}

int32_t CSystemDateTime::UnixTimeMsToDateTime(int64_t nUnixMs, DateTimeRecord* pRecord) {
    if (!pRecord) return XRES_OK;
    SCalendarTime t{};
    // Outside 1601..30827 the record is all zero: such times have no calendar form here.
    if (!CSystemClock::ToCalendar(nUnixMs, false, t) || t.nYear < 1601 || t.nYear > 30827) t = SCalendarTime{};
    ToRecord(t, *pRecord);
    return XRES_OK;
}

int32_t CSystemDateTime::GetNow(DateTimeRecord* pRecord, bool bLocal) {
    if (!pRecord) return XRES_FAIL;
    SCalendarTime t{};
    if (!CSystemClock::ToCalendar(CSystemClock::NowUnixMs(), bLocal, t)) return XRES_FAIL;
    ToRecord(t, *pRecord);
    return XRES_OK;
}

int32_t CSystemDateTime::SetNow(const DateTimeRecord* pRecord, bool bLocal) {
    if (!pRecord) return XRES_FAIL;
    int64_t nMs = 0;
    if (!CSystemClock::FromCalendar(ToCalendar(*pRecord), bLocal, &nMs)) return XRES_FAIL;
    const int32_t nResult = m_pSetter ? m_pSetter->SetClock(nMs) : CSystemClock::SetUnixMs(nMs);
    return nResult < 0 ? nResult : XRES_OK;
}

IWideString* CSystemDateTime::FormatTime(IWideString** ppOut, const DateTimeRecord* pRecord,
                                         IWideString* pFormatName) {
    char16_t buffer[32];
    char16_t* p = buffer;
    if (!pRecord) {
        AppendNumber(p, XRES_INVALIDARG, 1);
        return Hand(ppOut, buffer, int32_t(p - buffer));
    }
    const CWideStringRef sName(pFormatName);
    const bool bForced24 = WideStringEqualsChars(sName, u"HH:MM:SS") || WideStringEqualsChars(sName, u"24");
    if (bForced24 || !CSystemClock::UsesTwelveHourClock()) {
        AppendNumber(p, pRecord->nHour, 2);
        *p++ = u':';
        AppendNumber(p, pRecord->nMinute, 2);
    } else {
        const int32_t nHour12 = Modulo(pRecord->nHour, 12) == 0 ? 12 : Modulo(pRecord->nHour, 12);
        AppendNumber(p, nHour12, 1);
        *p++ = u':';
        AppendNumber(p, pRecord->nMinute, 2);
        AppendText(p, pRecord->nHour < 12 ? u" AM" : u" PM");
    }
    return Hand(ppOut, buffer, int32_t(p - buffer));
}

int32_t CSystemDateTime::Is12HourClock(bool* pbTwelveHour) {
    if (pbTwelveHour) *pbTwelveHour = CSystemClock::UsesTwelveHourClock();
    return XRES_OK;
}

IWideString* CSystemDateTime::FormatHttpDate(IWideString** ppOut, const DateTimeRecord* pRecord, bool bOmitZone) {
    char16_t buffer[96];
    char16_t* p = buffer;
    if (pRecord) {
        AppendText(p, kDayNames[Modulo(pRecord->nDayOfWeek, 7)]);
        AppendText(p, u", ");
        AppendNumber(p, pRecord->nDay, 2);
        *p++ = u' ';
        AppendText(p, kMonthNames[Modulo(pRecord->nMonth - 1, 12)]);
        *p++ = u' ';
        AppendNumber(p, pRecord->nYear, 4);
        *p++ = u' ';
        AppendNumber(p, pRecord->nHour, 2);
        *p++ = u':';
        AppendNumber(p, pRecord->nMinute, 2);
        *p++ = u':';
        AppendNumber(p, pRecord->nSecond, 2);
        if (!bOmitZone) AppendText(p, u" GMT");
    }
    return Hand(ppOut, buffer, int32_t(p - buffer));
}

int32_t CSystemDateTime::ParseHttpDate(const char16_t* szText, DateTimeRecord* pRecord) {
    if (!szText || !pRecord) return XRES_BADFORMAT;
    int32_t nLength = 0;
    while (szText[nLength] && nLength <= 29) ++nLength;
    if (nLength != 29 || !SameThree(szText + 26, u"GMT")) return XRES_BADFORMAT;
    pRecord->nDayOfWeek = -1;
    pRecord->nMilliseconds = 0;
    for (int32_t i = 0; i < 7 && pRecord->nDayOfWeek < 0; ++i) {
        if (SameThree(szText, kDayNames[i])) pRecord->nDayOfWeek = i;
    }
    if (pRecord->nDayOfWeek < 0) return XRES_BADFORMAT;
    if (!ReadNumber(szText + 5, 2, &pRecord->nDay)) return XRES_BADFORMAT;
    int32_t nMonth = -1;
    for (int32_t i = 0; i < 12 && nMonth < 0; ++i) {
        if (SameThree(szText + 8, kMonthNames[i])) nMonth = i;
    }
    if (nMonth < 0) return XRES_BADFORMAT;
    pRecord->nMonth = nMonth + 1;
    if (!ReadNumber(szText + 12, 4, &pRecord->nYear)) return XRES_BADFORMAT;
    if (!ReadNumber(szText + 17, 2, &pRecord->nHour) || szText[19] != u':' ||
        !ReadNumber(szText + 20, 2, &pRecord->nMinute) || szText[22] != u':' ||
        !ReadNumber(szText + 23, 2, &pRecord->nSecond))
        return XRES_BADFORMAT;
    return XRES_OK;
}

int32_t CSystemDateTime::ConvertLocalUtc(DateTimeRecord* pRecord, bool bToLocal) {
    if (!pRecord) return XRES_FAIL;
    int64_t nMs = 0;
    if (!CSystemClock::FromCalendar(ToCalendar(*pRecord), !bToLocal, &nMs)) return XRES_FAIL;
    SCalendarTime t{};
    if (!CSystemClock::ToCalendar(nMs, bToLocal, t)) return XRES_FAIL;
    ToRecord(t, *pRecord);
    return XRES_OK;
}

void RegisterSystemDateTimeClass() noexcept {
    BindRegisteredClass(IID_SystemDateTime, 0, ConstructClass<CSystemDateTime>);
}
