// Formatter.cpp: the string builder's printf-like formatter (Format, AppendFormatV and the 'f' directive).
#include "kernel/Formatter.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/IWideString.h"
#include "kernel/NumberText.h"

namespace {

// The length part of a directive.
enum ELengthModifier { ELength_None, ELength_Wide, ELength_64 };

// A width of more digits than this ends the directive without output.
constexpr int32_t kMaxWidthDigits = 10;

// Runs one directive whose conversion character is ch, reading its argument from *pArgs. Returns
// false for an unknown conversion (nothing written, nothing consumed).
bool RunDirective(CStringBuilder& builder, char16_t ch, int32_t nFlags, int32_t nWidth, ELengthModifier eLength,
                  va_list* pArgs) {
    switch (ch) {
        case u'd':
        case u'i':
            if (eLength == ELength_64) builder.AppendInt64(va_arg(*pArgs, long long), nWidth, nFlags);
            else builder.AppendInt64(va_arg(*pArgs, int), nWidth, nFlags);
            return true;
        case u'u':
        case u'o':
        case u'b':
        case u'x':
        case u'X': {
            const int32_t nBase = ch == u'u' ? 10 : ch == u'o' ? 8 : ch == u'b' ? 2 : 16;
            if (ch == u'x') nFlags |= EFormatFlags_LowerCase;
            if (ch == u'X') nFlags &= ~EFormatFlags_LowerCase;
            const uint64_t nValue = eLength == ELength_64 ? uint64_t(va_arg(*pArgs, unsigned long long))
                                                          : uint64_t(va_arg(*pArgs, unsigned int));
            builder.AppendUInt64(nValue, nBase, nWidth, nFlags);
            return true;
        }
        case u'c':
            // Promoted to int in the argument list; width and flags do not apply.
            if (eLength == ELength_Wide) builder.AppendChar(char16_t(va_arg(*pArgs, int)));
            else builder.AppendNarrowChar(char(va_arg(*pArgs, int)));
            return true;
        case u's':
            if (eLength == ELength_Wide) builder.AppendPadded(va_arg(*pArgs, const char16_t*), -1, nWidth, nFlags);
            else builder.AppendNarrowPadded(va_arg(*pArgs, const char*), -1, nWidth, nFlags);
            return true;
        case u'S':
            // A width here is a count of characters taken from the string's start; no padding.
            if (eLength == ELength_Wide) {
                IWideString* pString = va_arg(*pArgs, IWideString*);
                builder.AppendString(pString, 0, nWidth >= 0 ? nWidth : -1);
            } else {
                INarrowString* pString = va_arg(*pArgs, INarrowString*);
                // 0 means "to the end" for narrow strings; a width always asks for at least one.
                builder.AppendNarrowString(pString, 0, nWidth > 0 ? nWidth : 0);
            }
            return true;
        case u'f':
            AppendFormattedDouble(builder, va_arg(*pArgs, double));
            return true;
        case u'$':
            builder.AppendObjectText(va_arg(*pArgs, IObject*));
            return true;
        case u'%':
            builder.AppendChar(u'%');
            return true;
        default:
            return false;
    }
}

}  // namespace

void AppendFormattedDouble(CStringBuilder& builder, double dValue) noexcept {
    if (std::isnan(dValue)) {
        builder.Append(u"nan");
        return;
    }
    if (std::signbit(dValue) && dValue != 0.0) {
        builder.AppendChar(u'-');
        dValue = -dValue;
    }
    if (std::isinf(dValue)) {
        builder.Append(u"inf");
        return;
    }
    const double dInteger = std::trunc(dValue);
    if (dInteger < 18446744073709551616.0) {
        builder.AppendUInt64(uint64_t(dInteger));
    } else {
        // Integer parts beyond 64 bits: every digit of the double's exact value (at most 309).
        char szDigits[320];
        const std::to_chars_result r =
            std::to_chars(szDigits, szDigits + sizeof(szDigits), dInteger, std::chars_format::fixed, 0);
        if (r.ec == std::errc()) builder.AppendNarrow(szDigits, int32_t(r.ptr - szDigits));
    }
    builder.AppendChar(u'.');
    // Truncated, not rounded: 1.05 gives 05000, 0.3 gives 29999 (0.3 is a little below 3/10).
    const uint32_t nFraction = uint32_t((dValue - dInteger) * 100000.0);
    builder.AppendUInt(nFraction < 100000u ? nFraction : 99999u, 10, 5, EFormatFlags_ZeroPad);
}

int32_t CStringBuilder::Format(const char16_t* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    const int32_t nDone = FormatV(pszFormat, args);
    va_end(args);
    return nDone;
}

int32_t CStringBuilder::FormatV(const char16_t* pszFormat, va_list args) noexcept {
    Clear();
    return AppendFormatV(pszFormat, args);
}

CStringBuilder& CStringBuilder::AppendFormat(const char16_t* pszFormat, ...) noexcept {
    va_list args;
    va_start(args, pszFormat);
    (void)AppendFormatV(pszFormat, args);  // the builder is returned for chaining, not the count
    va_end(args);
    return *this;
}

CStringBuilder& CStringBuilder::AppendFormatSeparated(const char16_t* pszSeparator, const char16_t* pszFormat,
                                                      ...) noexcept {
    if (m_nLength > 0) Append(pszSeparator, -1);
    va_list args;
    va_start(args, pszFormat);
    (void)AppendFormatV(pszFormat, args);
    va_end(args);
    return *this;
}

int32_t CStringBuilder::AppendFormatV(const char16_t* pszFormat, va_list args) noexcept {
    if (!pszFormat) return 0;
    // The directives read their arguments through a pointer to one copy of the list, so that a
    // helper's reads advance it for the next directive on every ABI.
    va_list argsCopy;
    va_copy(argsCopy, args);
    int32_t nDone = 0;
    const char16_t* pRun = pszFormat;  // start of the pending run of plain characters
    const char16_t* p = pszFormat;
    while (*p) {
        if (*p != u'%') {
            ++p;
            continue;
        }
        if (p > pRun) Append(pRun, int32_t(p - pRun));
        ++p;  // past the '%'

        int32_t nFlags = 0;
        for (;; ++p) {
            if (*p == u'0') nFlags |= EFormatFlags_ZeroPad;
            else if (*p == u'-') nFlags |= EFormatFlags_Left;
            else if (*p == u'+') nFlags |= EFormatFlags_Plus;
            else if (*p == u' ') nFlags |= EFormatFlags_Space;
            else break;
        }

        int32_t nWidth = -1;
        bool bDropped = false;
        if (*p >= u'1' && *p <= u'9') {
            int64_t nValue = 0;
            int32_t nDigits = 0;
            while (*p >= u'0' && *p <= u'9' && nDigits < kMaxWidthDigits) {
                nValue = nValue * 10 + (*p - u'0');
                ++nDigits;
                ++p;
            }
            if (*p >= u'0' && *p <= u'9') {
                // An eleventh digit ends the directive like an unknown conversion.
                ++p;
                bDropped = true;
            }
            // Ten digits may exceed 32 bits: saturate instead of wrapping to a negative width.
            nWidth = nValue > INT32_MAX ? INT32_MAX : int32_t(nValue);
        }

        ELengthModifier eLength = ELength_None;
        if (!bDropped) {
            if (*p == u'h') {
                ++p;
                if (*p == u'h') ++p;
            } else if (*p == u'l') {
                ++p;
                eLength = ELength_Wide;
                if (*p == u'l') {
                    ++p;
                    eLength = ELength_64;
                }
            } else if (*p == u't') {
                ++p;
            }
        }

        if (!bDropped) {
            if (*p == 0) {
                // Cut off by the end of the format: dropped.
                pRun = p;
                break;
            }
            if (RunDirective(*this, *p, nFlags, nWidth, eLength, &argsCopy)) ++nDone;
            ++p;  // past the conversion character, whether it was known or dropped
        }
        pRun = p;
    }
    if (p > pRun) Append(pRun, int32_t(p - pRun));
    va_end(argsCopy);
    return nDone;
}
