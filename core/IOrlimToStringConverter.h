// IOrlimToStringConverter.h: the shared value-to-text converter (122) behind the short texts of
// status pages, statistics and log lines.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class ISourceStream;
class IOrlimDataBuffer;
class IOrlimXMLTag;
class CStringBuilder;
struct DateTimeRecord;

// One shared instance, created by id with kind 0. It keeps no state between calls and takes no
// lock, so any thread may use it. Every slot except AppendDuration returns a new wide string object
// through ppOut (null where said). Spans are signed counts of 100-ns units; calendar times are
// Unix milliseconds; sizes count units of 1024 (1 KB = 1024 bytes).
class IOrlimToStringConverter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimToStringConverter;

    // Slot 2: a byte count (not negative) in the largest fitting unit: "1.5 KB", "1536 MB" for
    // 1.5 GB, "0 Bytes".
    virtual void SizeToText(IWideString** ppOut, int64_t nBytes) = 0;
    // Slot 3: an amount per second (not negative) with one decimal: "1.5 KBPS", "1023 BPS".
    virtual void RateToText(IWideString** ppOut, int64_t nPerSecond) = 0;
    // Slot 4: four values as "{a, b, c, d}"; pQuad points at four int32 values.
    virtual void QuadToText(IWideString** ppOut, const int32_t* pQuad) = 0;
    // Slot 5: a 24.8 fixed-point value as its whole part, "." and one decimal digit, rounded to
    // the nearest tenth: 384 gives "1.5".
    virtual void Fixed8ToText(IWideString** ppOut, const int32_t& nFixed8) = 0;
    // Slot 6: a span as [H:]MM[:SS]; "-" for a negative span. nUnused is ignored.
    virtual void DurationToText(IWideString** ppOut, int64_t nSpan, int32_t nUnused,
                                bool bWithSeconds) = 0;
    // Slot 7: SizeToText, but "-" for 0.
    virtual void SizeToTextOrDash(IWideString** ppOut, int64_t nBytes) = 0;
    // Slot 8: nPart / nWhole with one decimal, rounded half up: (3, 1) gives "0.3"; "-" below 0.0
    // or above 100.0, and for a zero nWhole.
    virtual void RatioToText(IWideString** ppOut, int64_t nWhole, int64_t nPart) = 0;
    // Slot 9: the hour and minute of the record moved on by nOffset, in the user's time format; "-"
    // for a null record or a negative offset.
    virtual void TimeOfDayToText(IWideString** ppOut, const DateTimeRecord* pRecord, int64_t nOffset) = 0;
    // Slot 10: appends [H:]MM[:SS] to the builder, with " hours" or " min" when bWithUnit.
    virtual void AppendDuration(CStringBuilder& builder, int64_t nSpan, bool bWithUnit,
                                bool bWithSeconds) = 0;
    // Slot 11: [-][days szDaySeparator]HH:MM[:SS]; "-" for the unset spans -1 and -10000. With
    // bDropZeroTime every " 00:00:00" is removed and a month count is added from 30 days on.
    virtual void TimeToText(IWideString** ppOut, int64_t nSpan, const char16_t* szDaySeparator,
                            bool bDropZeroTime, bool bWithSeconds) = 0;
    // Slot 12: "YYYY.MM.DD_HH-MM-SS" in UTC; a negative nUnixMs means now.
    virtual void DateTimeToText(IWideString** ppOut, int64_t nUnixMs) = 0;
    // Slot 13: "YYYY.MM.DD" in UTC; nUnixMs <= 0 means now.
    virtual void DateToText(IWideString** ppOut, int64_t nUnixMs) = 0;
    // Slot 14: the HTTP date of nThenMs followed by "(... ago)" or "(left ...)" relative to nNowMs
    // (<= 0 means now).
    virtual void TimeSpanToText(IWideString** ppOut, int64_t nThenMs, int64_t nNowMs) = 0;
    // Slot 15: the first nMaxBytes bytes of the buffer (all for a negative value) decoded in the
    // system code page, control bytes shown as spaces and "[...]" when cut; null for a null buffer.
    virtual void BufferToText(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes) = 0;
    // Slot 16: the same, decoded as UTF-8.
    virtual void BufferToTextUtf8(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes) = 0;
    // Slot 17: a key under which texts that differ only in look-alike characters, letter case and
    // some punctuation are equal.
    virtual void MakeLookalikeKey(IWideString** ppOut, IWideString* pText) = 0;
    // Slot 18: a GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; pGuid points at its
    // 16 bytes in the little-endian GUID layout.
    virtual void GuidToText(IWideString** ppOut, const uint8_t* pGuid) = 0;
    // Slot 19: nCount MD5 hex digests, the i-th over the bytes rotated left by i modulo nLength,
    // joined; an empty text when nLength or nCount is not positive.
    virtual void RotationsDigestText(IWideString** ppOut, const uint8_t* pBytes, int32_t nLength,
                                     int32_t nCount) = 0;
    // Slot 20: the whole stream read as text in nCodePage; null for a null stream.
    virtual void BytesToText(IWideString** ppOut, ISourceStream* pStream, int32_t nCodePage) = 0;
    // Slot 21: an element tree as JSON-like text (child elements, then attributes; names and
    // values escaped as JSON strings); null for a null element.
    virtual void ValueTreeToJson(IWideString** ppOut, IOrlimXMLTag* pTree) = 0;
};
