// StringBuilder.cpp: CStringBuilder storage, insertion and the text, number and object appenders.
#include "kernel/StringBuilder.h"

#include <cstring>

#include "core/IOrlimStringConstructor.h"
#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/NumberText.h"
#include "kernel/PeriodTimer.h"

namespace {

// Growable builders grow in steps of this many characters.
constexpr int64_t kGrowStep = 128;
// Numbers are converted in a local buffer of this many units.
constexpr int32_t kNumberBuffer = 128;
// The code page of narrow program text (the system ANSI page, UTF-8 on this platform).
constexpr int32_t kAnsiCodePage = 0;

constexpr char16_t kSpaces[] = u"                                ";  // 32 spaces
constexpr int32_t kSpaceRun = 32;

inline void CopyUnits(char16_t* pDst, const char16_t* pSrc, int32_t n) {
    if (n > 0) std::memcpy(pDst, pSrc, size_t(n) * sizeof(char16_t));
}
inline void MoveUnits(char16_t* pDst, const char16_t* pSrc, int32_t n) {
    if (n > 0) std::memmove(pDst, pSrc, size_t(n) * sizeof(char16_t));
}

// Decodes UTF-8 (code page 0 here) into the builder when no string converter exists (before the
// kernel is up or after it is gone). Invalid and truncated sequences give U+FFFD per bad byte,
// as the converter does.
void AppendUtf8Fallback(CStringBuilder& builder, const uint8_t* p, int32_t n) {
    char16_t rgOut[128];
    int32_t nOut = 0;
    auto Put = [&](char16_t ch) {
        if (nOut == 128) {
            builder.Append(rgOut, nOut);
            nOut = 0;
        }
        rgOut[nOut++] = ch;
    };
    int32_t i = 0;
    while (i < n) {
        const uint32_t b = p[i];
        int32_t nMore = 0;
        uint32_t nCode = 0;
        uint32_t nMin = 0;
        if (b < 0x80) { Put(char16_t(b)); ++i; continue; }
        if ((b & 0xE0) == 0xC0) { nMore = 1; nCode = b & 0x1F; nMin = 0x80; }
        else if ((b & 0xF0) == 0xE0) { nMore = 2; nCode = b & 0x0F; nMin = 0x800; }
        else if ((b & 0xF8) == 0xF0) { nMore = 3; nCode = b & 0x07; nMin = 0x10000; }
        else { Put(0xFFFD); ++i; continue; }
        int32_t k = 1;
        for (; k <= nMore && i + k < n && (p[i + k] & 0xC0) == 0x80; ++k) nCode = (nCode << 6) | (p[i + k] & 0x3F);
        if (k <= nMore || nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
            Put(0xFFFD);
            ++i;
            continue;
        }
        if (nCode >= 0x10000) {
            nCode -= 0x10000;
            Put(char16_t(0xD800 + (nCode >> 10)));
            Put(char16_t(0xDC00 + (nCode & 0x3FF)));
        } else {
            Put(char16_t(nCode));
        }
        i += nMore + 1;
    }
    if (nOut > 0) builder.Append(rgOut, nOut);
}

bool IsAscii(const char* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

CStringBuilder::CStringBuilder() noexcept : m_pStorage(&m_Block) {}

CStringBuilder::CStringBuilder(const char16_t* pText, int32_t nLength) noexcept : m_pStorage(&m_Block) {
    Insert(0, pText, nLength);
}

CStringBuilder::CStringBuilder(const CStringBuilder& other) noexcept : m_pStorage(&m_Block) {
    if (other.m_pChars) Insert(0, other.m_pChars, other.m_nLength);
}

CStringBuilder::CStringBuilder(int32_t nReserve) noexcept : m_pStorage(&m_Block) {
    if (nReserve > 0 && nReserve <= INT32_MAX / 2 && m_Block.Resize(nReserve * 2)) {
        m_pChars = reinterpret_cast<char16_t*>(m_Block.m_pData);
        m_nCapacity = nReserve;
        m_pChars[0] = 0;
    }
}

CStringBuilder::~CStringBuilder() = default;

CStringBuilder& CStringBuilder::operator=(const CStringBuilder& other) noexcept {
    if (this != &other) Assign(other.m_pChars, other.m_pChars ? other.m_nLength : 0);
    return *this;
}

CStringBuilder& CStringBuilder::operator=(const char16_t* pszText) noexcept {
    Assign(pszText, -1);
    return *this;
}

void CStringBuilder::Init(CMemoryBlock* pStorage, char16_t* pBuffer, int32_t nCapacity) noexcept {
    m_pStorage = pStorage;
    m_nLength = 0;
    if (pBuffer) {
        m_bGrowable = false;
        m_pChars = pBuffer;
        m_nCapacity = nCapacity > 0 ? nCapacity : 0;
    } else {
        if (pStorage) m_bGrowable = true;
        // Never claim more room than the block really holds.
        const int32_t nHeld = pStorage ? pStorage->m_nLength / 2 : 0;
        m_pChars = nHeld > 0 ? reinterpret_cast<char16_t*>(pStorage->m_pData) : nullptr;
        m_nCapacity = nCapacity < nHeld ? (nCapacity > 0 ? nCapacity : 0) : nHeld;
        if (m_nCapacity == 0) m_pChars = nullptr;
    }
    if (m_pChars && m_nCapacity > 0) m_pChars[0] = 0;
}

bool CStringBuilder::Grow(int32_t nNeeded) noexcept {
    if (!m_bGrowable || !m_pStorage) return false;
    // The next multiple of the step above the need; the block holds two bytes per character.
    const int64_t nNewCapacity = ((int64_t(nNeeded) + kGrowStep) / kGrowStep) * kGrowStep;
    if (nNewCapacity * 2 > INT32_MAX) return false;
    if (!m_pStorage->Resize(int32_t(nNewCapacity * 2))) return false;
    m_pChars = reinterpret_cast<char16_t*>(m_pStorage->m_pData);
    m_nCapacity = int32_t(nNewCapacity);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Editing

void CStringBuilder::Insert(int32_t nPos, const char16_t* pText, int32_t nLength) noexcept {
    if (!pText || nPos < 0 || nPos > m_nLength) return;
    if (nLength < 0) nLength = WideStrLen(pText);
    // Text that lies in our own buffer would move (growth) or be overwritten (the tail move):
    // insert a copy of it instead.
    if (m_pChars && nLength > 0 && pText < m_pChars + m_nCapacity && pText + nLength > m_pChars) {
        const CStringBuilder copy(pText, nLength);
        if (copy.m_nLength == nLength) Insert(nPos, copy.m_pChars, nLength);
        return;
    }
    const int64_t nTotal = int64_t(m_nLength) + nLength;
    // A growth that fails (no memory, or beyond the largest block) leaves the builder as it was,
    // and the insert is then cut like that of a fixed builder.
    if (nTotal >= m_nCapacity && nTotal <= INT32_MAX) (void)Grow(int32_t(nTotal));
    if (!m_pChars || m_nCapacity <= 0) return;
    if (nTotal < m_nCapacity) {
        MoveUnits(m_pChars + nPos + nLength, m_pChars + nPos, m_nLength - nPos);
        CopyUnits(m_pChars + nPos, pText, nLength);
        m_nLength = int32_t(nTotal);
        m_pChars[m_nLength] = 0;
        return;
    }
    // Cut at capacity - 1: the first nPos characters, as much of the text as fits, then as much
    // of the old tail as still fits.
    const int32_t nMax = m_nCapacity - 1;
    const int32_t nInsert = nLength < nMax - nPos ? nLength : nMax - nPos;
    const int32_t nRoomForTail = nMax - nPos - nInsert;
    const int32_t nTail = m_nLength - nPos < nRoomForTail ? m_nLength - nPos : nRoomForTail;
    MoveUnits(m_pChars + nPos + nInsert, m_pChars + nPos, nTail);
    CopyUnits(m_pChars + nPos, pText, nInsert);
    m_nLength = nPos + nInsert + nTail;
    m_pChars[m_nLength] = 0;
}

void CStringBuilder::Assign(const char16_t* pText, int32_t nLength) noexcept {
    // A text inside our own buffer must be kept before the length drops to 0.
    if (pText && m_pChars && pText >= m_pChars && pText < m_pChars + m_nCapacity) {
        const CStringBuilder copy(pText, nLength);
        Clear();
        Insert(0, copy.m_pChars ? copy.m_pChars : u"", copy.m_nLength);
        return;
    }
    Clear();
    Insert(0, pText, nLength);
}

void CStringBuilder::Append(const char16_t* pText, int32_t nLength) noexcept { Insert(m_nLength, pText, nLength); }

void CStringBuilder::AppendChar(char16_t ch) noexcept {
    if (m_pChars && m_nLength < m_nCapacity - 1) {
        m_pChars[m_nLength++] = ch;
        m_pChars[m_nLength] = 0;
        return;
    }
    Insert(m_nLength, &ch, 1);
}

void CStringBuilder::AppendNarrowChar(char ch) noexcept {
    // Sign-widened: bytes 0x80-0xFF become U+FF80-U+FFFF.
    AppendChar(char16_t(int16_t(static_cast<signed char>(ch))));
}

void CStringBuilder::AppendSpaces(int32_t n) noexcept {
    while (n > 0) {
        const int32_t nRun = n < kSpaceRun ? n : kSpaceRun;
        const int32_t nBefore = m_nLength;
        Insert(m_nLength, kSpaces, nRun);
        if (m_nLength - nBefore < nRun) return;  // full: the rest would be cut as well
        n -= nRun;
    }
}

void CStringBuilder::AppendPadded(const char16_t* pText, int32_t nLength, int32_t nWidth, int32_t nFlags) noexcept {
    if (!pText) pText = u"";
    if (nLength < 0) nLength = WideStrLen(pText);
    const int32_t nPad = nWidth > nLength ? nWidth - nLength : 0;
    if (nPad > 0 && !(nFlags & EFormatFlags_Left)) AppendSpaces(nPad);
    Insert(m_nLength, pText, nLength);
    if (nPad > 0 && (nFlags & EFormatFlags_Left)) AppendSpaces(nPad);
}

void CStringBuilder::AppendNarrow(const char* pText, int32_t nLength) noexcept {
    if (!pText) return;
    if (nLength < 0) nLength = StrLen(pText);
    if (nLength == 0) return;
    if (IsAscii(pText, nLength)) {
        // ASCII decodes to the same units in UTF-8: widen in place without a string object.
        char16_t rgWide[128];
        for (int32_t i = 0; i < nLength; i += 128) {
            const int32_t nRun = nLength - i < 128 ? nLength - i : 128;
            for (int32_t k = 0; k < nRun; ++k) rgWide[k] = char16_t(static_cast<unsigned char>(pText[i + k]));
            Insert(m_nLength, rgWide, nRun);
        }
        return;
    }
    TRef<IOrlimStringConverter> pConverter;
    if (g_pServices && CreateInstanceById(pConverter)) {
        TRef<IWideString> pWide;
        pConverter->ToWideChars(pWide.Receive(), kAnsiCodePage, pText, nLength);
        if (pWide) Insert(m_nLength, pWide->m_pChars, pWide->m_nLength);
        return;
    }
    AppendUtf8Fallback(*this, reinterpret_cast<const uint8_t*>(pText), nLength);
}

void CStringBuilder::AppendNarrowPadded(const char* pText, int32_t nLength, int32_t nWidth, int32_t nFlags) noexcept {
    if (!pText) pText = "";
    if (nLength < 0) nLength = StrLen(pText);
    if (IsAscii(pText, nLength)) {
        // One unit per byte: the padding is known before decoding.
        const int32_t nPad = nWidth > nLength ? nWidth - nLength : 0;
        if (nPad > 0 && !(nFlags & EFormatFlags_Left)) AppendSpaces(nPad);
        AppendNarrow(pText, nLength);
        if (nPad > 0 && (nFlags & EFormatFlags_Left)) AppendSpaces(nPad);
        return;
    }
    CStringBuilder decoded;
    decoded.AppendNarrow(pText, nLength);
    AppendPadded(decoded.GetCString(), decoded.m_nLength, nWidth, nFlags);
}

void CStringBuilder::AppendString(IWideString* pString, int32_t nStart, int32_t nLength) noexcept {
    InsertString(m_nLength, pString, nStart, nLength);
}

void CStringBuilder::InsertString(int32_t nPos, IWideString* pString, int32_t nStart, int32_t nLength) noexcept {
    if (!pString || nStart < 0 || nStart > pString->m_nLength) return;
    const int32_t nAvailable = pString->m_nLength - nStart;
    if (nLength < 0 || nLength > nAvailable) nLength = nAvailable;
    Insert(nPos, pString->m_pChars + nStart, nLength);
}

void CStringBuilder::AppendNarrowString(INarrowString* pString, int32_t nStart, int32_t nLength) noexcept {
    if (!pString || nStart < 0 || nStart > pString->m_nLength) return;
    const int32_t nAvailable = pString->m_nLength - nStart;
    if (nLength <= 0 || nLength > nAvailable) nLength = nAvailable;
    AppendNarrow(pString->m_pChars + nStart, nLength);
}

void CStringBuilder::AppendBuilder(const CStringBuilder& other, int32_t nStart, int32_t nLength) noexcept {
    if (!other.m_pChars || nStart < 0 || nStart > other.m_nLength) return;
    const int32_t nAvailable = other.m_nLength - nStart;
    if (nLength < 0 || nLength > nAvailable) nLength = nAvailable;
    Insert(m_nLength, other.m_pChars + nStart, nLength);
}

void CStringBuilder::Clear() noexcept {
    m_nLength = 0;
    if (m_pChars && m_nCapacity > 0) m_pChars[0] = 0;
}

// ---------------------------------------------------------------------------------------------
// Numbers

void CStringBuilder::AppendInt(int32_t nValue, int32_t nWidth, int32_t nFlags) noexcept {
    AppendInt64(nValue, nWidth, nFlags);
}

void CStringBuilder::AppendInt64(int64_t nValue, int32_t nWidth, int32_t nFlags) noexcept {
    char16_t rgBuffer[kNumberBuffer];
    const int32_t n = Int64ToText(nValue, rgBuffer, kNumberBuffer, 10, nWidth, nFlags);
    if (n > 0) Insert(m_nLength, rgBuffer, n);
}

void CStringBuilder::AppendUInt(uint32_t nValue, int32_t nBase, int32_t nWidth, int32_t nFlags) noexcept {
    AppendUInt64(nValue, nBase, nWidth, nFlags);
}

void CStringBuilder::AppendUInt64(uint64_t nValue, int32_t nBase, int32_t nWidth, int32_t nFlags) noexcept {
    char16_t rgBuffer[kNumberBuffer];
    const int32_t n = UInt64ToText(nValue, rgBuffer, kNumberBuffer, nBase, nWidth, nFlags);
    if (n > 0) Insert(m_nLength, rgBuffer, n);
}

void CStringBuilder::AppendDuration(Time100ns tDuration) noexcept {
    if (tDuration < 600000000) {
        AppendInt(TimeToMsInt(tDuration));
        Append(u" ms");
    } else if (tDuration < 6000000000) {
        AppendInt64(TimeToSeconds(tDuration));
        Append(u" secs");
    } else if (tDuration < 360000000000) {
        AppendInt64(TimeToMinutes(tDuration));
        Append(u" mins");
    } else {
        // 64-bit: the hours of the longest spans do not fit 32 bits.
        AppendInt64(TimeToHours(tDuration));
        Append(u" hours");
    }
}

void CStringBuilder::AppendObjectText(IObject* pObject) noexcept {
    if (!pObject) {
        AppendNarrow("L(null)");
        return;
    }
    if (IWideString* pWide = QueryAs<IWideString>(pObject)) {
        Insert(m_nLength, pWide->m_pChars, pWide->m_nLength);
    } else if (INarrowString* pNarrow = QueryAs<INarrowString>(pObject)) {
        AppendNarrow(pNarrow->m_pChars, pNarrow->m_nLength);
    } else {
        Append(u"(unknown)");
    }
}

// ---------------------------------------------------------------------------------------------
// Results

IWideString** CStringBuilder::ToString(IWideString** ppOut) const noexcept {
    if (!ppOut) return ppOut;
    *ppOut = nullptr;
    TRef<IOrlimStringConstructor> pConstructor;
    if (!g_pServices || !CreateInstanceById(pConstructor)) return ppOut;
    pConstructor->CreateWide(ppOut, m_pChars ? m_pChars : u"", m_pChars ? m_nLength : 0);
    return ppOut;
}

const char16_t* CStringBuilder::GetCString() noexcept {
    if (!m_pChars || m_nCapacity <= 0) return u"";
    m_pChars[m_nLength] = 0;
    return m_pChars;
}
