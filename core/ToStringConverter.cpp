// ToStringConverter.cpp: the value-to-text converter: sizes, rates, numbers, durations, dates,
// buffers, look-alike keys, GUIDs, digests, streams and element trees as JSON.
#include "core/ToStringConverter.h"

#include "core/ByteBuilder.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimMD5.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/IStringNumber.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/MemoryBlock.h"
#include "kernel/NumberText.h"
#include "kernel/StringBuilder.h"
#include "kernel/TextTranslation.h"

namespace {

constexpr int64_t kKB = int64_t(1) << 10;
constexpr int64_t kMB = int64_t(1) << 20;
constexpr int64_t kGB = int64_t(1) << 30;
constexpr int64_t kTB = int64_t(1) << 40;

constexpr int64_t kUnitsPerMinute = 60 * kTimeUnitsPerSecond;
constexpr int64_t kUnitsPerDay = 86400 * kTimeUnitsPerSecond;
constexpr int64_t kMsPerDay = 86400 * 1000;

// The code pages of BufferToText and BufferToTextUtf8.
constexpr int32_t kAnsiCodePage = 0;
constexpr int32_t kUtf8CodePage = 65001;

// Bytes read from a stream per call in BytesToText.
constexpr int32_t kReadChunk = 16384;

// The tenth digit of a value in a unit, from the part below one unit counted in the next smaller
// unit (0-1023): 1.99 GB has the MB part 1013 and the tenth digit 9.
inline int64_t TenthDigit(int64_t nBelow) noexcept { return nBelow * 10 / 1024; }

void AppendTwoDigits(CStringBuilder& builder, uint64_t n) noexcept {
    builder.AppendUInt64(n, 10, 2, EFormatFlags_ZeroPad);
}

// "<whole>.<tenth> <unit>" or "<whole> <unit>".
void AppendAmount(CStringBuilder& builder, int64_t nWhole, int64_t nTenth, bool bWithTenth,
                  const CWideStringRef& sUnit) noexcept {
    builder.AppendInt64(nWhole);
    if (bWithTenth) {
        builder.AppendChar(u'.');
        builder.AppendInt64(nTenth);
    }
    builder.AppendChar(u' ');
    builder.AppendString(sUnit.Get());
}

// *ppOut = a new string of the builder's text (null when no string can be made).
void Finish(IWideString** ppOut, const CStringBuilder& builder) noexcept { builder.ToString(ppOut); }

void MakeDash(IWideString** ppOut) noexcept {
    CStringBuilder builder;
    builder.AppendChar(u'-');
    builder.ToString(ppOut);
}

// Every occurrence of the pattern in the builder replaced (left to right, not overlapping).
void ReplaceAll(CStringBuilder& builder, const char16_t* pszPattern, const char16_t* pszReplacement) noexcept {
    const int32_t nPattern = WideStrLen(pszPattern);
    const int32_t n = builder.GetLength();
    const char16_t* p = builder.GetChars();
    if (nPattern <= 0 || !p || n < nPattern) return;
    CStringBuilder result;
    bool bChanged = false;
    for (int32_t i = 0; i < n;) {
        if (i + nPattern <= n && CompareWideStrings(p + i, nPattern, pszPattern, nPattern) == 0) {
            result.Append(pszReplacement);
            i += nPattern;
            bChanged = true;
        } else {
            result.AppendChar(p[i]);
            ++i;
        }
    }
    if (bChanged) builder = result;
}

// A JSON string: quotes around, and '"', '\' and the control characters U+0000-U+001F escaped.
void AppendJsonString(CStringBuilder& builder, IWideString* pText) noexcept {
    builder.AppendChar(u'"');
    const int32_t n = pText ? pText->m_nLength : 0;
    for (int32_t i = 0; i < n; ++i) {
        const char16_t ch = pText->m_pChars[i];
        switch (ch) {
            case u'"': builder.Append(u"\\\"", 2); break;
            case u'\\': builder.Append(u"\\\\", 2); break;
            case u'\n': builder.Append(u"\\n", 2); break;
            case u'\r': builder.Append(u"\\r", 2); break;
            case u'\t': builder.Append(u"\\t", 2); break;
            case u'\b': builder.Append(u"\\b", 2); break;
            case u'\f': builder.Append(u"\\f", 2); break;
            default:
                if (ch < 0x20) {
                    builder.Append(u"\\u", 2);
                    builder.AppendUInt(ch, 16, 4, EFormatFlags_ZeroPad | EFormatFlags_LowerCase);
                } else {
                    builder.AppendChar(ch);
                }
        }
    }
    builder.AppendChar(u'"');
}

void AppendTabs(CStringBuilder& builder, int32_t nCount) noexcept {
    for (int32_t i = 0; i < nCount; ++i) builder.AppendChar(u'\t');
}

// The look-alike table: Cyrillic letters that look like Latin letters or digits (capital and small
// of each), then the Latin letters that look like digits. The first matching row wins.
struct SLookalikeRow {
    char16_t chFrom;
    char16_t chTo;
};
constexpr SLookalikeRow kLookalikeRows[] = {
    {u'\u0423', u'y'}, {u'\u0443', u'y'},  // У у
    {u'\u041A', u'k'}, {u'\u043A', u'k'},  // К к
    {u'\u0415', u'e'}, {u'\u0435', u'e'},  // Е е
    {u'\u0417', u'3'}, {u'\u0437', u'3'},  // З з
    {u'\u0425', u'x'}, {u'\u0445', u'x'},  // Х х
    {u'\u0412', u'b'}, {u'\u0432', u'b'},  // В в
    {u'\u0410', u'a'}, {u'\u0430', u'a'},  // А а
    {u'\u0420', u'p'}, {u'\u0440', u'p'},  // Р р
    {u'\u041E', u'0'}, {u'\u043E', u'0'},  // О о
    {u'\u0421', u'c'}, {u'\u0441', u'c'},  // С с
    {u'\u041C', u'm'}, {u'\u043C', u'm'},  // М м
    {u'\u0422', u't'}, {u'\u0442', u't'},  // Т т
    {u'o', u'0'}, {u'O', u'0'}, {u'l', u'1'}, {u'L', u'1'}, {u'I', u'1'},
};
static_assert(sizeof(kLookalikeRows) / sizeof(kLookalikeRows[0]) == 29);

bool IsDroppedFromKey(char16_t ch) noexcept {
    return ch == u' ' || ch == u'.' || ch == u'\'' || ch == u'"' || ch == u'\r' || ch == u'\n' || ch == u'\t' ||
           ch == 0;
}

uint32_t ReadLE32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t ReadLE16(const uint8_t* p) noexcept { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Byte-order marks, tried in this order (the four-byte UTF-32 marks before the UTF-16 ones they
// begin with).
struct SMarkRow {
    uint8_t rgBytes[4];
    int32_t nLength;
    int32_t nCodePage;
};
constexpr SMarkRow kMarkRows[] = {
    {{0x00, 0x00, 0xFE, 0xFF}, 4, 12001}, {{0xFF, 0xFE, 0x00, 0x00}, 4, 12000},
    {{0x00, 0x00, 0xFF, 0xFE}, 4, 65500}, {{0xFE, 0xFF, 0x00, 0x00}, 4, 65501},
    {{0xEF, 0xBB, 0xBF, 0x00}, 3, 65001}, {{0xFE, 0xFF, 0x00, 0x00}, 2, 1201},
    {{0xFF, 0xFE, 0x00, 0x00}, 2, 1200},
};

}  // namespace

COrlimToStringConverter::COrlimToStringConverter() noexcept
    : m_sHours(TranslateTextOrKey("hours")),
      m_sMin(TranslateTextOrKey("min")),
      m_sTB(TranslateTextOrKey("TB")),
      m_sGB(TranslateTextOrKey("GB")),
      m_sMB(TranslateTextOrKey("MB")),
      m_sKB(TranslateTextOrKey("KB")),
      m_sBytes(TranslateTextOrKey("Bytes")),
      m_sGBPS(TranslateTextOrKey("GBPS")),
      m_sMBPS(TranslateTextOrKey("MBPS")),
      m_sKBPS(TranslateTextOrKey("KBPS")),
      m_sBPS(TranslateTextOrKey("BPS")) {}

IObject* COrlimToStringConverter::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimToStringConverter:
        case IID_Object:
            return Iface<IOrlimToStringConverter>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---------------------------------------------------------------------------------------------
// Sizes, rates and numbers

void COrlimToStringConverter::SizeToText(IWideString** ppOut, int64_t nBytes) {
    if (!ppOut) return;
    *ppOut = nullptr;
    const int64_t nGBPart = (nBytes >> 30) & 1023;
    const int64_t nMBPart = (nBytes >> 20) & 1023;
    const int64_t nKBPart = (nBytes >> 10) & 1023;
    const int64_t nBytePart = nBytes & 1023;
    CStringBuilder builder;
    if (nBytes >= kTB) {
        AppendAmount(builder, nBytes >> 40, TenthDigit(nGBPart), true, m_sTB);
    } else if (nBytes >= 2 * kGB) {
        AppendAmount(builder, nBytes >> 30, TenthDigit(nMBPart), true, m_sGB);
    } else if (nBytes >= 3 * kMB) {
        const int64_t nWhole = nBytes >> 20;
        AppendAmount(builder, nWhole, TenthDigit(nKBPart), nWhole < 100, m_sMB);
    } else if (nBytes >= kKB) {
        const int64_t nWhole = nBytes >> 10;
        AppendAmount(builder, nWhole, TenthDigit(nBytePart), nWhole < 100, m_sKB);
    } else {
        AppendAmount(builder, nBytes, 0, false, m_sBytes);
    }
    Finish(ppOut, builder);
}

void COrlimToStringConverter::RateToText(IWideString** ppOut, int64_t nPerSecond) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CStringBuilder builder;
    if (nPerSecond >= kGB) {
        AppendAmount(builder, nPerSecond >> 30, TenthDigit((nPerSecond >> 20) & 1023), true, m_sGBPS);
    } else if (nPerSecond >= kMB) {
        AppendAmount(builder, nPerSecond >> 20, TenthDigit((nPerSecond >> 10) & 1023), true, m_sMBPS);
    } else if (nPerSecond >= kKB) {
        AppendAmount(builder, nPerSecond >> 10, TenthDigit(nPerSecond & 1023), true, m_sKBPS);
    } else {
        AppendAmount(builder, nPerSecond, 0, false, m_sBPS);
    }
    Finish(ppOut, builder);
}

void COrlimToStringConverter::SizeToTextOrDash(IWideString** ppOut, int64_t nBytes) {
    if (!ppOut) return;
    if (nBytes == 0) {
        *ppOut = nullptr;
        MakeDash(ppOut);
        return;
    }
    SizeToText(ppOut, nBytes);
}

void COrlimToStringConverter::QuadToText(IWideString** ppOut, const int32_t* pQuad) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pQuad) return;
    CStringBuilder builder;
    builder.AppendFormat(u"{%i, %i, %i, %i}", int(pQuad[0]), int(pQuad[1]), int(pQuad[2]), int(pQuad[3]));
    Finish(ppOut, builder);
}

void COrlimToStringConverter::Fixed8ToText(IWideString** ppOut, const int32_t& nFixed8) {
    if (!ppOut) return;
    *ppOut = nullptr;
    // Rounded on the magnitude, so a negative value reads as the positive one with a sign (the
    // plain rule would give a negative tenth digit); 64 bits keep the sums of large values whole.
    const int64_t nMagnitude = nFixed8 < 0 ? -int64_t(nFixed8) : int64_t(nFixed8);
    const int64_t x = nMagnitude + 12;  // 12/256 brings the truncation up to the nearest tenth
    const int64_t nWhole = x / 256;
    const int64_t nTenth = x * 10 / 256 - nWhole * 10;
    CStringBuilder builder;
    if (nFixed8 < 0 && (nWhole != 0 || nTenth != 0)) builder.AppendChar(u'-');
    builder.AppendInt64(nWhole);
    builder.AppendChar(u'.');
    builder.AppendInt64(nTenth);
    Finish(ppOut, builder);
}

void COrlimToStringConverter::RatioToText(IWideString** ppOut, int64_t nWhole, int64_t nPart) {
    if (!ppOut) return;
    *ppOut = nullptr;
    // A zero whole has no ratio; 128-bit arithmetic keeps part x 10 from overflowing, and the range
    // test runs on the whole quotient (a cut to 32 bits would let huge ratios through).
    if (nWhole == 0) {
        MakeDash(ppOut);
        return;
    }
    const __int128 v = (__int128(nWhole / 2) + __int128(nPart) * 10) / nWhole;
    if (v < 0 || v > 1000) {
        MakeDash(ppOut);
        return;
    }
    CStringBuilder builder;
    builder.AppendInt(int32_t(v / 10));
    builder.AppendChar(u'.');
    builder.AppendInt(int32_t(v % 10));
    Finish(ppOut, builder);
}

// ---------------------------------------------------------------------------------------------
// Durations and times

void COrlimToStringConverter::DurationToText(IWideString** ppOut, int64_t nSpan, int32_t nUnused,
                                             bool bWithSeconds) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IStringNumber> pNumbers;
    if (nSpan < 0 || !CreateInstanceById(pNumbers)) {
        MakeDash(ppOut);
        return;
    }
    pNumbers->FormatDuration(ppOut, nSpan, bWithSeconds, false);
}

void COrlimToStringConverter::AppendDuration(CStringBuilder& builder, int64_t nSpan, bool bWithUnit,
                                             bool bWithSeconds) {
    const uint64_t nMagnitude = nSpan < 0 ? uint64_t(0) - uint64_t(nSpan) : uint64_t(nSpan);
    const uint64_t nMs = nMagnitude / 10000;
    const uint64_t nHours = nMs / 3600000;
    // Negative spans keep their digits and carry the sign in front.
    if (nSpan < 0 && nMs > 0) builder.AppendChar(u'-');
    if (nHours > 0) {
        builder.AppendUInt64(nHours);
        builder.AppendChar(u':');
    }
    AppendTwoDigits(builder, (nMs % 3600000) / 60000);
    if (bWithSeconds) {
        builder.AppendChar(u':');
        AppendTwoDigits(builder, (nMs % 60000) / 1000);
    }
    if (bWithUnit) {
        builder.AppendChar(u' ');
        builder.AppendString(nHours > 0 ? m_sHours.Get() : m_sMin.Get());
    }
}

void COrlimToStringConverter::AppendTime(CStringBuilder& builder, int64_t nSpan, const char16_t* szDaySeparator,
                                         bool bDropZeroTime, bool bWithSeconds) noexcept {
    const uint64_t nMagnitude = nSpan < 0 ? uint64_t(0) - uint64_t(nSpan) : uint64_t(nSpan);
    const uint64_t nDays = nMagnitude / uint64_t(kUnitsPerDay);
    const uint64_t nSeconds = (nMagnitude / uint64_t(kTimeUnitsPerSecond)) % 86400;
    CStringBuilder text;
    if (nSpan < 0) text.AppendChar(u'-');
    if (nDays >= 1) {
        text.AppendUInt64(nDays);
        if (szDaySeparator) text.Append(szDaySeparator);
    }
    AppendTwoDigits(text, nSeconds / 3600);
    text.AppendChar(u':');
    AppendTwoDigits(text, (nSeconds / 60) % 60);
    if (bWithSeconds) {
        text.AppendChar(u':');
        AppendTwoDigits(text, nSeconds % 60);
    }
    if (bDropZeroTime) {
        ReplaceAll(text, u" 00:00:00", u"");
        const uint64_t nMonths = (nMagnitude + uint64_t(kUnitsPerDay)) / (30 * uint64_t(kUnitsPerDay));
        if (nMonths >= 1) {
            text.Append(u" (", 2);
            text.AppendUInt64(nMonths);
            text.Append(u" months)");
        }
    }
    builder.AppendBuilder(text);
}

void COrlimToStringConverter::TimeToText(IWideString** ppOut, int64_t nSpan, const char16_t* szDaySeparator,
                                         bool bDropZeroTime, bool bWithSeconds) {
    if (!ppOut) return;
    *ppOut = nullptr;
    // -1 and one millisecond before zero are the "not set" marks of their callers.
    if (nSpan == -1 || nSpan == -kTimeUnitsPerMs) {
        MakeDash(ppOut);
        return;
    }
    CStringBuilder builder;
    AppendTime(builder, nSpan, szDaySeparator, bDropZeroTime, bWithSeconds);
    Finish(ppOut, builder);
}

void COrlimToStringConverter::TimeOfDayToText(IWideString** ppOut, const DateTimeRecord* pRecord,
                                              int64_t nOffset) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISystemDateTime> pDateTime;
    if (!pRecord || nOffset < 0 || !CreateInstanceById(pDateTime)) {
        MakeDash(ppOut);
        return;
    }
    int64_t nMinutes = nOffset / kUnitsPerMinute + int64_t(pRecord->nHour) * 60 + pRecord->nMinute;
    nMinutes %= 1440;
    if (nMinutes < 0) nMinutes += 1440;  // a record with negative fields still gives a time of day
    DateTimeRecord time;
    time.nHour = int32_t(nMinutes / 60);
    time.nMinute = int32_t(nMinutes % 60);

    bool bTwelveHour = false;
    (void)pDateTime->Is12HourClock(&bTwelveHour);
    const char16_t* pszSuffix = nullptr;
    if (bTwelveHour) {
        // Noon belongs to the afternoon and midnight is 12 AM, as a 12-hour clock reads them.
        pszSuffix = time.nHour >= 12 ? u" PM" : u" AM";
        if (time.nHour > 12) time.nHour -= 12;
        if (time.nHour == 0) time.nHour = 12;
    }
    CWideStringRef sFormat(u"24");
    CWideStringRef sTime;
    pDateTime->FormatTime(sTime.Receive(), &time, sFormat.Get());
    CStringBuilder builder;
    builder.AppendString(sTime.Get());
    if (pszSuffix) builder.Append(pszSuffix);
    Finish(ppOut, builder);
}

bool COrlimToStringConverter::AppendDate(CStringBuilder& builder, int64_t nUnixMs) noexcept {
    TRef<ISystemDateTime> pDateTime;
    if (!CreateInstanceById(pDateTime)) return false;
    DateTimeRecord record;
    if (pDateTime->UnixTimeMsToDateTime(nUnixMs, &record) < 0) return false;
    builder.AppendInt(record.nYear, 4, EFormatFlags_ZeroPad);
    builder.AppendChar(u'.');
    builder.AppendInt(record.nMonth, 2, EFormatFlags_ZeroPad);
    builder.AppendChar(u'.');
    builder.AppendInt(record.nDay, 2, EFormatFlags_ZeroPad);
    return true;
}

void COrlimToStringConverter::DateToText(IWideString** ppOut, int64_t nUnixMs) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISystemDateTime> pDateTime;
    if (!CreateInstanceById(pDateTime)) {
        MakeDash(ppOut);
        return;
    }
    if (nUnixMs <= 0) nUnixMs = pDateTime->GetUnixTimeMs(nullptr);  // now, in UTC
    CStringBuilder builder;
    if (!AppendDate(builder, nUnixMs)) {
        MakeDash(ppOut);
        return;
    }
    Finish(ppOut, builder);
}

void COrlimToStringConverter::DateTimeToText(IWideString** ppOut, int64_t nUnixMs) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISystemDateTime> pDateTime;
    if (!CreateInstanceById(pDateTime)) {
        MakeDash(ppOut);
        return;
    }
    if (nUnixMs < 0) nUnixMs = pDateTime->GetUnixTimeMs(nullptr);
    // The date is taken of this very time: 0 is the first of January 1970 here, not "now".
    CStringBuilder builder;
    if (!AppendDate(builder, nUnixMs)) {
        MakeDash(ppOut);
        return;
    }
    builder.AppendChar(u'_');
    CStringBuilder time;
    AppendTime(time, (nUnixMs % kMsPerDay) * kTimeUnitsPerMs, u"d ", false, true);
    ReplaceAll(time, u":", u"-");
    builder.AppendBuilder(time);
    Finish(ppOut, builder);
}

void COrlimToStringConverter::TimeSpanToText(IWideString** ppOut, int64_t nThenMs, int64_t nNowMs) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISystemDateTime> pDateTime;
    if (!CreateInstanceById(pDateTime)) {
        MakeDash(ppOut);
        return;
    }
    if (nNowMs <= 0) nNowMs = pDateTime->GetUnixTimeMs(nullptr);
    DateTimeRecord record;
    (void)pDateTime->UnixTimeMsToDateTime(nThenMs, &record);
    CWideStringRef sDate;
    pDateTime->FormatHttpDate(sDate.Receive(), &record, true);

    // The difference in 100-ns units, kept inside the int64 range whatever the two times are.
    __int128 nWide = (__int128(nNowMs) - nThenMs) * kTimeUnitsPerMs;
    if (nWide > INT64_MAX) nWide = INT64_MAX;
    if (nWide < -INT64_MAX) nWide = -INT64_MAX;
    int64_t nDiff = int64_t(nWide);
    if (nDiff > 3 * kUnitsPerDay || nDiff < -3 * kUnitsPerDay) nDiff = nDiff / kUnitsPerDay * kUnitsPerDay;

    CStringBuilder builder;
    builder.AppendString(sDate.Get());
    if (nDiff >= 1) {
        builder.Append(u" (", 2);
        AppendTime(builder, nDiff, u"d ", false, true);
        builder.Append(u" ago)");
    } else {
        builder.Append(u" (left ");
        AppendTime(builder, -nDiff, u"d ", false, true);
        builder.AppendChar(u')');
    }
    ReplaceAll(builder, u"d 00:00:00", u" days");
    Finish(ppOut, builder);
}

// ---------------------------------------------------------------------------------------------
// Buffers, keys, GUIDs, digests and streams

void COrlimToStringConverter::BufferText(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes,
                                         int32_t nCodePage) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pBuffer) return;
    const int32_t nSize = pBuffer->GetSize();
    const int32_t nWanted = nMaxBytes < 0 ? nSize : nMaxBytes;
    int32_t nTake = nWanted < nSize ? nWanted : nSize;
    if (nTake < 0) nTake = 0;
    if (nTake > INT32_MAX - 5) return;  // no room left for the mark in one block
    // A copy taken under the buffer's lock: another thread may resize the buffer meanwhile.
    CMemoryBlock bytes;
    if (!bytes.Resize(nTake + 5)) return;
    if (nTake > 0 && pBuffer->ReadAt(bytes.m_pData, nTake, 0) < 0) nTake = 0;
    for (int32_t i = 0; i < nTake; ++i) {
        if (bytes.m_pData[i] < 32) bytes.m_pData[i] = ' ';
    }
    int32_t nLength = nTake;
    if (nWanted < nSize) {
        for (const char ch : {'[', '.', '.', '.', ']'}) bytes.m_pData[nLength++] = uint8_t(ch);
    }
    TRef<IOrlimStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return;
    pConverter->ToWideChars(ppOut, nCodePage, reinterpret_cast<const char*>(bytes.m_pData), nLength);
}

void COrlimToStringConverter::BufferToText(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes) {
    BufferText(ppOut, pBuffer, nMaxBytes, kAnsiCodePage);
}

void COrlimToStringConverter::BufferToTextUtf8(IWideString** ppOut, IOrlimDataBuffer* pBuffer,
                                               int32_t nMaxBytes) {
    BufferText(ppOut, pBuffer, nMaxBytes, kUtf8CodePage);
}

void COrlimToStringConverter::MakeLookalikeKey(IWideString** ppOut, IWideString* pText) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText) return;
    CStringBuilder builder;
    for (int32_t i = 0; i < pText->m_nLength; ++i) {
        char16_t ch = pText->m_pChars[i];
        if (IsDroppedFromKey(ch)) continue;
        for (const SLookalikeRow& row : kLookalikeRows) {
            if (row.chFrom == ch) {
                ch = row.chTo;
                break;
            }
        }
        builder.AppendChar(ch);
    }
    TRef<IWideString> pLower;
    ToLowerWideString(pLower, builder.GetCString(), builder.GetLength());
    *ppOut = pLower.Detach();
}

void COrlimToStringConverter::GuidToText(IWideString** ppOut, const uint8_t* pGuid) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pGuid) return;
    CStringBuilder builder;
    builder.AppendChar(u'{');
    builder.AppendUInt(ReadLE32(pGuid), 16, 8, EFormatFlags_ZeroPad);
    builder.AppendChar(u'-');
    builder.AppendUInt(ReadLE16(pGuid + 4), 16, 4, EFormatFlags_ZeroPad);
    builder.AppendChar(u'-');
    builder.AppendUInt(ReadLE16(pGuid + 6), 16, 4, EFormatFlags_ZeroPad);
    builder.AppendChar(u'-');
    builder.AppendUInt(uint32_t(pGuid[8]) << 8 | pGuid[9], 16, 4, EFormatFlags_ZeroPad);
    builder.AppendChar(u'-');
    for (int32_t i = 10; i < 16; ++i) builder.AppendUInt(pGuid[i], 16, 2, EFormatFlags_ZeroPad);
    builder.AppendChar(u'}');
    Finish(ppOut, builder);
}

void COrlimToStringConverter::RotationsDigestText(IWideString** ppOut, const uint8_t* pBytes, int32_t nLength,
                                                  int32_t nCount) {
    if (!ppOut) return;
    *ppOut = nullptr;
    // 32 hexadecimal digits per digest; a count whose text could not be held gives no text.
    constexpr int32_t kMaxCount = (INT32_MAX / 2 - 256) / 32;
    CStringBuilder builder;
    TRef<IOrlimMD5> pMD5;
    if (pBytes && nLength > 0 && nCount > 0 && nCount <= kMaxCount && CreateInstanceById(pMD5)) {
        for (int32_t i = 0; i < nCount; ++i) {
            // The data rotated left by r: bytes r .. length - 1, then 0 .. r - 1.
            const int32_t r = i % nLength;
            (void)pMD5->Update(pBytes + r, nLength - r);
            (void)pMD5->Update(pBytes, r);
            CWideStringRef sHex;
            pMD5->FinalHex(sHex.Receive());
            builder.AppendString(sHex.Get());
        }
    }
    Finish(ppOut, builder);  // the empty text when nothing was appended
}

void COrlimToStringConverter::BytesToText(IWideString** ppOut, ISourceStream* pStream, int32_t nCodePage) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pStream) return;
    // The whole stream, up to its end or its first failure (or a source with nothing ready).
    CByteBuilder bytes;
    uint8_t rgChunk[kReadChunk];
    for (;;) {
        int32_t nGot = 0;
        const int32_t nResult = pStream->Read(rgChunk, kReadChunk, &nGot);
        if (nResult < 0 || nGot <= 0) break;
        if (nGot > kReadChunk) nGot = kReadChunk;  // a source may not report more than it was given room for
        const int32_t nBefore = bytes.GetLength();
        bytes.Append(rgChunk, nGot);
        if (bytes.GetLength() == nBefore) break;  // the text would pass the largest block
    }
    const uint8_t* p = bytes.GetData();
    int32_t n = bytes.GetLength();
    for (const SMarkRow& row : kMarkRows) {
        if (n < row.nLength) continue;
        bool bMatch = true;
        for (int32_t i = 0; i < row.nLength; ++i) bMatch = bMatch && p[i] == row.rgBytes[i];
        if (!bMatch) continue;
        nCodePage = row.nCodePage;
        p += row.nLength;
        n -= row.nLength;
        break;
    }
    if (nCodePage == -1 || n <= 0) return;  // no code page given or found, or nothing after the mark
    // Narrow text ends at its first NUL byte; UTF-16 text is whole units.
    if (nCodePage == 1200 || nCodePage == 1201) {
        n &= ~1;
    } else {
        for (int32_t i = 0; i < n; ++i) {
            if (p[i] == 0) {
                n = i;
                break;
            }
        }
    }
    if (n <= 0) return;
    TRef<IOrlimStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return;
    TRef<IWideString> pText;
    pConverter->ToWideChars(pText.Receive(), nCodePage, reinterpret_cast<const char*>(p), n);
    if (pText && pText->m_nLength > 0) *ppOut = pText.Detach();
}

// ---------------------------------------------------------------------------------------------
// Element trees

void COrlimToStringConverter::AppendJsonElement(CStringBuilder& builder, IOrlimXMLTag* pElement,
                                                int32_t nDepth) noexcept {
    if (nDepth == 0) {
        builder.AppendChar(u'{');
    } else {
        CWideStringRef sName;
        pElement->GetName(sName.Receive());
        AppendJsonString(builder, sName.Get());
        builder.Append(u": {", 3);
    }
    bool bFirst = true;
    auto Separate = [&]() {
        builder.Append(bFirst ? u"\n" : u",\n");
        bFirst = false;
        AppendTabs(builder, nDepth + 1);
    };

    // Child elements first (text children are left out), then the attributes.
    if (nDepth < kMaxJsonDepth) {
        TRef<IEnumerator> pChildren;
        pElement->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pChildren->Current());
            if (!pChild) continue;
            Separate();
            AppendJsonElement(builder, pChild, nDepth + 1);
        }
    }
    TRef<IOrlimSmartArray> pNames;
    pElement->GetAttributeNames(pNames.Receive());
    IXMLAttributeReader* pReader = pElement->AttributeReader();
    const int32_t nNames = pNames ? pNames->Count() : 0;
    for (int32_t i = 0; i < nNames; ++i) {
        TRef<IObject> pItem = pNames->At(i);
        IWideString* pName = QueryAs<IWideString>(pItem.Get());
        if (!pName) continue;
        CWideStringRef sValue;
        if (pReader) pReader->GetAttribute(sValue.Receive(), pName);
        Separate();
        AppendJsonString(builder, pName);
        builder.Append(u": ", 2);
        AppendJsonString(builder, sValue.Get());
    }
    builder.AppendChar(u'\n');
    AppendTabs(builder, nDepth);
    builder.AppendChar(u'}');
}

void COrlimToStringConverter::ValueTreeToJson(IWideString** ppOut, IOrlimXMLTag* pTree) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pTree) return;
    CStringBuilder builder;
    AppendJsonElement(builder, pTree, 0);
    Finish(ppOut, builder);
}

void RegisterToStringConverterClasses() noexcept {
    BindRegisteredClass(IID_OrlimToStringConverter, 0, ConstructClass<COrlimToStringConverter>);
}
