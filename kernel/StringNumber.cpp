// StringNumber.cpp: CStringNumber, the number text service: formatting and parsing of numbers as wide strings.
#include "kernel/StringNumber.h"

#include "core/IOrlimStringConstructor.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/NumberText.h"
#include "kernel/StringBuilder.h"

namespace {

// Every formatting slot converts into a local buffer of this many units.
constexpr int32_t kBufferUnits = 128;
// Fraction digits beyond this many are produced as zeros: 16.16 and 24.8 values are exact within
// 16 decimals, so the rounding digit of a longer request is always 0.
constexpr int32_t kExactDigits = 40;
// The most fraction digits a fixed-point text shows, however many are asked for: a bound on the
// string made for a nonsensical request.
constexpr int64_t kMaxFractionDigits = 1024;
// Fraction digits of a parsed text beyond this many cannot change the truncated 16.16 value
// (k / 65536 has at most 16 decimals), so they are checked but not accumulated.
constexpr int32_t kMaxParsedFractionDigits = 19;

inline void SetOut(int32_t* p, int32_t n) {
    if (p) *p = n;
}

inline bool IsBlank(char16_t ch) { return ch == u' ' || ch == u'\t' || ch == u'\n'; }

// Appends exactly two decimal digits (00-99).
void AppendTwoDigits(CStringBuilder& builder, uint64_t n) { builder.AppendUInt64(n, 10, 2, EFormatFlags_ZeroPad); }

}  // namespace

int64_t ParseFixed16Text(const char16_t* pText, int32_t nLength, int32_t* pnStatus) noexcept {
    SetOut(pnStatus, -1);
    if (!pText) return 0;
    if (nLength < 0) nLength = WideStrLen(pText);
    int32_t nDot = -1;
    for (int32_t i = 0; i < nLength; ++i) {
        if (pText[i] == u'.') {
            nDot = i;
            break;
        }
    }
    int32_t nStatus = -1;
    if (nDot <= 0) {
        // No point, or a point first: the whole text as an integer (".5" is then an error).
        const int64_t nInteger = ::TextToInt(pText, nLength, &nStatus, nullptr);
        if (nStatus != 0) return 0;
        SetOut(pnStatus, 0);
        return nInteger * 65536;
    }

    // The integer part, with radix detection; it keeps its full 32-bit range here, and the caller
    // refuses a value that does not fit its format.
    const int64_t nInteger = ::TextToInt(pText, nDot, &nStatus, nullptr);
    if (nStatus != 0) return 0;
    int32_t nFirst = 0;
    while (nFirst < nDot && pText[nFirst] == u' ') ++nFirst;
    const bool bNegative = nFirst < nDot && pText[nFirst] == u'-';

    // The fraction: decimal digits up to the end or a blank.
    uint64_t nFraction = 0;
    uint64_t nScale = 1;
    int32_t nDigits = 0;
    for (int32_t i = nDot + 1; i < nLength; ++i) {
        const char16_t ch = pText[i];
        if (ch >= u'0' && ch <= u'9') {
            if (nDigits < kMaxParsedFractionDigits) {
                nFraction = nFraction * 10 + uint64_t(ch - u'0');
                nScale *= 10;
            }
            ++nDigits;
            continue;
        }
        if (!IsBlank(ch)) return 0;
        break;
    }
    if (nDigits == 0) return 0;

    const uint64_t nMagnitude = uint64_t(nInteger < 0 ? -nInteger : nInteger);
    // 19 digits times 65536 exceeds 64 bits: the fraction's product is formed in 128 bits.
    const uint64_t nFraction16 = uint64_t((static_cast<unsigned __int128>(nFraction) * 65536u) / nScale);
    const int64_t nValue = int64_t(nMagnitude * 65536u + nFraction16);
    SetOut(pnStatus, 0);
    return bNegative ? -nValue : nValue;
}

CStringNumber::CStringNumber() noexcept {
    // Taken once here: the slots run on many threads at once and must not race to fill it later.
    EnsureInstance(m_pConstructor);
}

CStringNumber::~CStringNumber() = default;

IObject* CStringNumber::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_StringNumber:
        case IID_StringNumber2:
            return Iface<IStringNumber>();
        case IID_Object:
            return Iface<TClassInfo<IID_StringNumber, 0, 336>>();
        default:
            return ClassInfoFor(nId);
    }
}

IWideString** CStringNumber::MakeString(IWideString** ppOut, const char16_t* p, int32_t n) {
    if (!ppOut) return ppOut;
    *ppOut = nullptr;
    if (m_pConstructor) m_pConstructor->CreateWide(ppOut, p, n < 0 ? 0 : n);
    return ppOut;
}

void CStringNumber::MakeRest(IWideString* pText, int32_t nConsumed, IWideString** ppRest) {
    if (!ppRest) return;
    if (!pText) {
        *ppRest = nullptr;
        return;
    }
    if (nConsumed < 0) nConsumed = 0;
    if (nConsumed > pText->m_nLength) nConsumed = pText->m_nLength;
    MakeString(ppRest, pText->m_pChars + nConsumed, pText->m_nLength - nConsumed);
}

// ---------------------------------------------------------------------------------------------
// Formatting

IWideString** CStringNumber::FixedToText(IWideString** ppOut, int32_t nValue, int64_t nUnit, int32_t nDecimals,
                                         bool bKeepTrailingZeros) {
    const bool bNegative = nValue < 0;
    // In 64 bits: the smallest int32 has a magnitude too.
    const int64_t nMagnitude = bNegative ? -int64_t(nValue) : int64_t(nValue);
    int64_t nInteger = nMagnitude / nUnit;
    int64_t nFraction = nMagnitude % nUnit;
    int64_t nCount = nDecimals < 0 ? 30 : int64_t(nDecimals) + 1;
    if (nCount > kMaxFractionDigits + 1) nCount = kMaxFractionDigits + 1;

    int32_t rgDigits[kExactDigits] = {};
    const int32_t nComputed = nCount < kExactDigits ? int32_t(nCount) : kExactDigits;
    for (int32_t i = 0; i < nComputed; ++i) {
        nFraction *= 10;
        rgDigits[i] = int32_t(nFraction / nUnit);
        nFraction -= rgDigits[i] * nUnit;
    }
    // Round on the last digit produced (always 0 beyond the computed ones), then carry.
    const int64_t nLast = nCount - 1;
    if (nLast < kExactDigits && rgDigits[nLast] >= 5) {
        if (nLast == 0) ++nInteger;
        else ++rgDigits[nLast - 1];
    }
    const int32_t nKept = nLast < kExactDigits ? int32_t(nLast) : kExactDigits;
    for (int32_t i = nKept - 1; i > 0; --i) {
        if (rgDigits[i] == 10) {
            rgDigits[i] = 0;
            ++rgDigits[i - 1];
        }
    }
    if (nKept > 0 && rgDigits[0] == 10) {
        rgDigits[0] = 0;
        ++nInteger;
    }

    int64_t nShown = nCount - 1;
    if (!bKeepTrailingZeros) {
        while (nShown > 0 && (nShown > kExactDigits || rgDigits[nShown - 1] == 0)) --nShown;
    }

    CStringBuilder text;
    if (bNegative) text.AppendChar(u'-');
    text.AppendInt64(nInteger);
    if (nShown > 0) {
        text.AppendChar(u'.');
        for (int64_t i = 0; i < nShown; ++i) text.AppendChar(char16_t(u'0' + (i < kExactDigits ? rgDigits[i] : 0)));
    }
    return MakeString(ppOut, text.GetCString(), text.GetLength());
}

IWideString** CStringNumber::Fixed16ToText(IWideString** ppOut, const SFixed16& value, int32_t nDecimals,
                                           bool bKeepTrailingZeros) {
    return FixedToText(ppOut, value.nValue, 65536, nDecimals, bKeepTrailingZeros);
}

IWideString** CStringNumber::Fixed8ToText(IWideString** ppOut, const SFixed8& value, int32_t nDecimals,
                                          bool bKeepTrailingZeros) {
    return FixedToText(ppOut, value.nValue, 256, nDecimals, bKeepTrailingZeros);
}

IWideString** CStringNumber::IntToText(IWideString** ppOut, int32_t nValue) {
    char16_t rgBuffer[kBufferUnits];
    const int32_t n = ::IntToText(nValue, rgBuffer, kBufferUnits, 10, 0, 0);
    return MakeString(ppOut, rgBuffer, n);
}

IWideString** CStringNumber::UIntToText(IWideString** ppOut, uint32_t nValue) {
    char16_t rgBuffer[kBufferUnits];
    const int32_t n = ::UIntToText(nValue, rgBuffer, kBufferUnits, 10, 0, 0);
    return MakeString(ppOut, rgBuffer, n);
}

IWideString** CStringNumber::Int64ToText(IWideString** ppOut, int64_t nValue) {
    char16_t rgBuffer[kBufferUnits];
    const int32_t n = ::Int64ToText(nValue, rgBuffer, kBufferUnits, 10, 0, 0);
    return MakeString(ppOut, rgBuffer, n);
}

IWideString** CStringNumber::UInt64ToText(IWideString** ppOut, uint64_t nValue) {
    char16_t rgBuffer[kBufferUnits];
    const int32_t n = ::UInt64ToText(nValue, rgBuffer, kBufferUnits, 10, 0, 0);
    return MakeString(ppOut, rgBuffer, n);
}

IWideString** CStringNumber::UIntToTextRadix(IWideString** ppOut, uint32_t nValue, int32_t nBase, int32_t nWidth) {
    return UInt64ToTextRadix(ppOut, nValue, nBase, nWidth);
}

IWideString** CStringNumber::UInt64ToTextRadix(IWideString** ppOut, uint64_t nValue, int32_t nBase,
                                               int32_t nWidth) {
    char16_t rgBuffer[kBufferUnits];
    // A width beyond the buffer is cut to it by the layout, never written past it.
    const int32_t n = ::UInt64ToText(nValue, rgBuffer, kBufferUnits, nBase, nWidth, EFormatFlags_ZeroPad);
    return MakeString(ppOut, rgBuffer, n);
}

IWideString** CStringNumber::FormatDuration(IWideString** ppOut, Time100ns tSpan, bool bWithSeconds,
                                            bool bWithHundredths) {
    CStringBuilder text;
    uint64_t nMagnitude = uint64_t(tSpan);
    if (tSpan < 0) {
        text.AppendChar(u'-');
        nMagnitude = uint64_t(0) - uint64_t(tSpan);  // INT64_MIN has a magnitude too
    }
    const uint64_t nMs = nMagnitude / 10000;
    const uint64_t nHours = nMs / 3600000;
    if (nHours > 0) {
        text.AppendUInt64(nHours);
        text.AppendChar(u':');
    }
    AppendTwoDigits(text, (nMs % 3600000) / 60000);
    if (bWithSeconds) {
        text.AppendChar(u':');
        AppendTwoDigits(text, (nMs % 60000) / 1000);
    }
    if (bWithHundredths) {
        text.AppendChar(u':');
        AppendTwoDigits(text, (nMs % 1000) / 10);
    }
    return MakeString(ppOut, text.GetCString(), text.GetLength());
}

IWideString** CStringNumber::IPv4ToText(IWideString** ppOut, uint32_t nAddress) {
    CStringBuilder text;
    text.Format(u"%i.%i.%i.%i", int(nAddress & 0xFF), int((nAddress >> 8) & 0xFF), int((nAddress >> 16) & 0xFF),
                int(nAddress >> 24));
    return MakeString(ppOut, text.GetCString(), text.GetLength());
}

// ---------------------------------------------------------------------------------------------
// Parsing

int32_t CStringNumber::ParseInt(IWideString* pText, int32_t* pnValue, IWideString** ppRest) {
    int32_t nStatus = -1;
    int32_t nConsumed = 0;
    int32_t nValue = 0;
    if (pText) nValue = ::TextToInt(pText->m_pChars, pText->m_nLength, &nStatus, &nConsumed);
    if (nStatus != 0) nValue = 0;
    if (pnValue) *pnValue = nValue;
    MakeRest(pText, nConsumed, ppRest);
    return nStatus;
}

int32_t CStringNumber::ParseUInt(IWideString* pText, uint32_t* pnValue, IWideString** ppRest) {
    int32_t nStatus = -1;
    int32_t nConsumed = 0;
    uint32_t nValue = 0;
    if (pText) nValue = ::TextToUInt(pText->m_pChars, pText->m_nLength, &nStatus, &nConsumed);
    if (nStatus != 0) nValue = 0;
    if (pnValue) *pnValue = nValue;
    MakeRest(pText, nConsumed, ppRest);
    return nStatus;
}

int32_t CStringNumber::ParseInt64(IWideString* pText, int64_t* pnValue, IWideString** ppRest) {
    int32_t nStatus = -1;
    int32_t nConsumed = 0;
    int64_t nValue = 0;
    if (pText) nValue = ::TextToInt64(pText->m_pChars, pText->m_nLength, &nStatus, &nConsumed);
    if (nStatus != 0) nValue = 0;
    if (pnValue) *pnValue = nValue;
    MakeRest(pText, nConsumed, ppRest);
    return nStatus;
}

int32_t CStringNumber::ParseUInt64(IWideString* pText, uint64_t* pnValue, IWideString** ppRest) {
    int32_t nStatus = -1;
    int32_t nConsumed = 0;
    uint64_t nValue = 0;
    if (pText) nValue = ::TextToUInt64(pText->m_pChars, pText->m_nLength, &nStatus, &nConsumed);
    if (nStatus != 0) nValue = 0;
    if (pnValue) *pnValue = nValue;
    MakeRest(pText, nConsumed, ppRest);
    return nStatus;
}

int32_t CStringNumber::TextToInt(IWideString* pText, int32_t* pnStatus) {
    int32_t nValue = 0;
    SetOut(pnStatus, ParseInt(pText, &nValue, nullptr));
    return nValue;
}

uint32_t CStringNumber::TextToUInt(IWideString* pText, int32_t* pnStatus) {
    uint32_t nValue = 0;
    SetOut(pnStatus, ParseUInt(pText, &nValue, nullptr));
    return nValue;
}

int64_t CStringNumber::TextToInt64(IWideString* pText, int32_t* pnStatus) {
    int64_t nValue = 0;
    SetOut(pnStatus, ParseInt64(pText, &nValue, nullptr));
    return nValue;
}

uint64_t CStringNumber::TextToUInt64(IWideString* pText, int32_t* pnStatus) {
    uint64_t nValue = 0;
    SetOut(pnStatus, ParseUInt64(pText, &nValue, nullptr));
    return nValue;
}

int32_t CStringNumber::ReservedParse19(IWideString* pText, int32_t* pnStatus) {
    SetOut(pnStatus, XRES_NOTIMPL);
    return 0;
}

int32_t CStringNumber::Reserved20() { return XRES_NOTIMPL; }

SFixed16 CStringNumber::TextToFixed16(IWideString* pText, int32_t* pnStatus) {
    SFixed16 result;
    int32_t nStatus = -1;
    const int64_t nValue = pText ? ParseFixed16Text(pText->m_pChars, pText->m_nLength, &nStatus) : 0;
    // A value outside 16.16 is refused, never wrapped.
    if (nStatus == 0 && nValue >= INT32_MIN && nValue <= INT32_MAX) result.nValue = int32_t(nValue);
    else nStatus = -1;
    SetOut(pnStatus, nStatus);
    return result;
}

SFixed8 CStringNumber::TextToFixed8(IWideString* pText, int32_t* pnStatus) {
    SFixed8 result;
    int32_t nStatus = -1;
    const int64_t nValue16 = pText ? ParseFixed16Text(pText->m_pChars, pText->m_nLength, &nStatus) : 0;
    const int64_t nValue = nValue16 / 256;  // truncates towards zero
    if (nStatus == 0 && nValue >= INT32_MIN && nValue <= INT32_MAX) result.nValue = int32_t(nValue);
    else nStatus = -1;
    SetOut(pnStatus, nStatus);
    return result;
}

uint64_t CStringNumber::ParseIntegerRadix(IWideString* pText, int32_t nBase, int32_t* pnStatus) {
    if (!pText) {
        SetOut(pnStatus, -1);
        return 0;
    }
    return TextToUInt64Base(pText->m_pChars, pText->m_nLength, nBase, pnStatus, nullptr);
}

IWideString** CStringNumber::ReservedFormat25(IWideString** ppOut) {
    if (ppOut) *ppOut = nullptr;
    return ppOut;
}

int32_t CStringNumber::Reserved26() { return XRES_NOTIMPL; }

void RegisterStringNumberClass() noexcept {
    BindRegisteredClass(IID_StringNumber, 0, ConstructClass<CStringNumber>);
}
