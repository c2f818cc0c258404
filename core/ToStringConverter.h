// ToStringConverter.h: COrlimToStringConverter (122), the shared value-to-text converter.
#pragma once
#include "core/IOrlimToStringConverter.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// Registered as "OrlimToStringConverter" under 122, kind 0, share mode 1: the caching factory keeps
// the first instance and hands it to everyone. It answers 122 and 1 with IOrlimToStringConverter
// and 19/21 with its class information.
//
// Its only state is the unit words, each passed once through the text-translation hook when the
// converter is built and never changed afterwards; so it takes no lock and any thread may call any
// slot at any time. The services it needs (number text 123, date and time 35, MD5 773, string
// converter 121) are asked for by id during each call; a slot whose service is missing gives "-"
// (or null for the slots that give null for a null input).
class COrlimToStringConverter final
    : public TObject<IOrlimToStringConverter, TClassInfo<IID_OrlimToStringConverter, 0, 933>> {
public:
    COrlimToStringConverter() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    void SizeToText(IWideString** ppOut, int64_t nBytes) override;
    void RateToText(IWideString** ppOut, int64_t nPerSecond) override;
    // Null for a null pointer.
    void QuadToText(IWideString** ppOut, const int32_t* pQuad) override;
    // Negative values are rounded on their magnitude: -384 gives "-1.5".
    void Fixed8ToText(IWideString** ppOut, const int32_t& nFixed8) override;
    void DurationToText(IWideString** ppOut, int64_t nSpan, int32_t nUnused, bool bWithSeconds) override;
    void SizeToTextOrDash(IWideString** ppOut, int64_t nBytes) override;
    // "-" also for a zero whole, where there is no ratio.
    void RatioToText(IWideString** ppOut, int64_t nWhole, int64_t nPart) override;
    // On a 12-hour clock: 00:xx is "12:xx AM", 12:xx "12:xx PM", 13:xx "01:xx PM".
    void TimeOfDayToText(IWideString** ppOut, const DateTimeRecord* pRecord, int64_t nOffset) override;
    // A negative span is written as "-" and its magnitude.
    void AppendDuration(CStringBuilder& builder, int64_t nSpan, bool bWithUnit, bool bWithSeconds) override;
    void TimeToText(IWideString** ppOut, int64_t nSpan, const char16_t* szDaySeparator, bool bDropZeroTime,
                    bool bWithSeconds) override;
    void DateTimeToText(IWideString** ppOut, int64_t nUnixMs) override;
    void DateToText(IWideString** ppOut, int64_t nUnixMs) override;
    void TimeSpanToText(IWideString** ppOut, int64_t nThenMs, int64_t nNowMs) override;
    void BufferToText(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes) override;
    void BufferToTextUtf8(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes) override;
    // Null for a null text.
    void MakeLookalikeKey(IWideString** ppOut, IWideString* pText) override;
    // Null for a null pointer.
    void GuidToText(IWideString** ppOut, const uint8_t* pGuid) override;
    // The empty text also when no MD5 hasher can be had, and for a count whose text would pass
    // the largest string.
    void RotationsDigestText(IWideString** ppOut, const uint8_t* pBytes, int32_t nLength, int32_t nCount) override;
    // Reads the stream to its end (or its first failure); a byte-order mark at the start sets the
    // code page and is skipped. Null when nothing could be decoded (no code page, no bytes).
    void BytesToText(IWideString** ppOut, ISourceStream* pStream, int32_t nCodePage) override;
    // Names and values are written as JSON strings (quotes, backslashes and control characters
    // escaped). Elements nested deeper than kMaxJsonDepth are left out, so a tree that contains
    // itself cannot run the stack out.
    void ValueTreeToJson(IWideString** ppOut, IOrlimXMLTag* pTree) override;

    // The deepest element level ValueTreeToJson writes (the root is level 0).
    static constexpr int32_t kMaxJsonDepth = 256;

private:
    // BufferToText and BufferToTextUtf8 in nCodePage.
    void BufferText(IWideString** ppOut, IOrlimDataBuffer* pBuffer, int32_t nMaxBytes, int32_t nCodePage) noexcept;
    // The date of a Unix time exactly as given ("YYYY.MM.DD"); false without a date-time service.
    [[nodiscard]] bool AppendDate(CStringBuilder& builder, int64_t nUnixMs) noexcept;
    // TimeToText's text without the "-" for the unset spans.
    void AppendTime(CStringBuilder& builder, int64_t nSpan, const char16_t* szDaySeparator, bool bDropZeroTime,
                    bool bWithSeconds) noexcept;
    // One element of ValueTreeToJson, at nDepth.
    void AppendJsonElement(CStringBuilder& builder, IOrlimXMLTag* pElement, int32_t nDepth) noexcept;

    // The unit words, translated once.
    CWideStringRef m_sHours, m_sMin;
    CWideStringRef m_sTB, m_sGB, m_sMB, m_sKB, m_sBytes;
    CWideStringRef m_sGBPS, m_sMBPS, m_sKBPS, m_sBPS;
};

// Binds COrlimToStringConverter (122/0) to the class table.
void RegisterToStringConverterClasses() noexcept;
