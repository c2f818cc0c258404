// HttpHeader.cpp: CHttpHeader and ParseHttpHeaderLine.
#include "http/HttpHeader.h"

#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

#include "core/IOrlimSmartSimpleBank.h"
#include "core/SmartArray.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"

namespace {

bool IsHeaderSpace(char16_t ch) noexcept {
    return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == u'\v' || ch == u'\f';
}

// Units that must never reach a serialised head: each would end a line (or the text) early and let
// a value taken from request data start a header or a body of its own.
bool IsLineBreaking(char16_t ch) noexcept { return ch == u'\r' || ch == u'\n' || ch == 0; }

void AppendClean(CStringBuilder& rBuilder, IWideString* pText) {
    if (!pText) return;
    const char16_t* p = pText->m_pChars;
    int32_t nStart = 0;
    for (int32_t i = 0; i < pText->m_nLength; ++i) {
        if (!IsLineBreaking(p[i])) continue;
        if (i > nStart) rBuilder.Append(p + nStart, i - nStart);
        nStart = i + 1;
    }
    if (pText->m_nLength > nStart) rBuilder.Append(p + nStart, pText->m_nLength - nStart);
}

TRef<IWideString> WideAt(IOrlimSmartArray* pArray, int32_t nIndex) {
    IObject* p = nullptr;
    pArray->GetAt(&p, nIndex);
    TRef<IObject> pItem = TRef<IObject>::Adopt(p);
    return QueryRef<IWideString>(pItem.Get());
}

bool EqualsAscii(IWideString* pText, const char16_t* pszAscii) {
    if (!pText) return false;
    int32_t i = 0;
    for (; pszAscii[i]; ++i) {
        if (i >= pText->m_nLength || pText->m_pChars[i] != pszAscii[i]) return false;
    }
    return i == pText->m_nLength;
}

}  // namespace

void HttpUnitsOfBytes(char16_t* pUnits, const char* pBytes, size_t n) noexcept {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: each byte interleaved with a zero byte is its unit (little endian).
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBytes + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pUnits + i), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pUnits + i + 8), _mm_unpackhi_epi8(bytes, zero));
    }
#endif
    for (; i < n; ++i) pUnits[i] = char16_t(static_cast<uint8_t>(pBytes[i]));
}

std::string HttpHeadBytes(const char16_t* pText, int32_t nLength) {
    std::string bytes;
    if (!pText || nLength <= 0) return bytes;
    // Nearly every head is all byte-sized units: those are copied in one run.
    int32_t nPlain = 0;
    while (nPlain < nLength && pText[nPlain] <= 0xFF) ++nPlain;
    bytes.resize(size_t(nPlain));
    for (int32_t i = 0; i < nPlain; ++i) bytes[size_t(i)] = char(pText[i]);
    if (nPlain == nLength) return bytes;
    bytes.reserve(size_t(nLength) + 16);
    for (int32_t i = nPlain; i < nLength; ++i) {
        uint32_t c = pText[i];
        if (c <= 0xFF) {
            bytes.push_back(char(c));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < nLength && pText[i + 1] >= 0xDC00 && pText[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(pText[++i]) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate is no character
        }
        if (c < 0x800) {
            bytes.push_back(char(0xC0 | (c >> 6)));
        } else if (c < 0x10000) {
            bytes.push_back(char(0xE0 | (c >> 12)));
            bytes.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        } else {
            bytes.push_back(char(0xF0 | (c >> 18)));
            bytes.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            bytes.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        }
        bytes.push_back(char(0x80 | (c & 0x3F)));
    }
    return bytes;
}

int32_t ParseHttpHeaderLine(IWideString* pLine, IWideString** ppName, IWideString** ppValue) {
    if (ppName) *ppName = nullptr;
    if (ppValue) *ppValue = nullptr;
    if (!pLine) return XRES_FAIL;
    const char16_t* p = pLine->m_pChars;
    const int32_t n = pLine->m_nLength;
    int32_t nColon = 0;
    while (nColon < n && p[nColon] != u':') ++nColon;
    if (nColon >= n) return XRES_FAIL;
    int32_t nStart = nColon + 1;
    int32_t nEnd = n;
    while (nStart < nEnd && IsHeaderSpace(p[nStart])) ++nStart;
    while (nEnd > nStart && IsHeaderSpace(p[nEnd - 1])) --nEnd;
    TRef<IWideString> pName;
    TRef<IWideString> pValue;
    MakeWideStringFromChars(pName, p, nColon);
    MakeWideStringFromChars(pValue, p + nStart, nEnd - nStart);
    if (!pName || !pValue) return XRES_FAIL;
    if (ppName) *ppName = pName.Detach();
    if (ppValue) *ppValue = pValue.Detach();
    return XRES_OK;
}

namespace {

// The two name comparisons of the list, as the string comparators make them (689 exact, 1082
// without case): unit by unit up to the first NUL of either text; without case, a-z and the
// Cyrillic а-я fold to their capitals.
inline char16_t FoldedUnit(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') || (c >= 0x0430 && c <= 0x044F) ? char16_t(c - 0x20) : c;
}

template <bool bNoCase>
bool SameName(IWideString* pA, IWideString* pB) noexcept {
    const char16_t* a = pA->m_pChars;
    const char16_t* b = pB->m_pChars;
    for (int32_t i = 0;; ++i) {
        const char16_t ca = bNoCase ? FoldedUnit(a[i]) : a[i];
        const char16_t cb = bNoCase ? FoldedUnit(b[i]) : b[i];
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

// The same comparison with a name kept as head bytes (one unit per byte; its end reads as NUL).
template <bool bNoCase>
bool SameNameBytes(const char* pA, uint32_t nA, IWideString* pB) noexcept {
    const char16_t* b = pB->m_pChars;
    for (uint32_t i = 0;; ++i) {
        const char16_t a = i < nA ? char16_t(static_cast<uint8_t>(pA[i])) : char16_t(0);
        const char16_t ca = bNoCase ? FoldedUnit(a) : a;
        const char16_t cb = bNoCase ? FoldedUnit(b[i]) : b[i];
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

// A text of one UTF-16 unit per byte (the units a header list holds for bytes off the wire).
TRef<IWideString> UnitsOf(const char* p, size_t n) {
    char16_t rgShort[256];
    std::u16string longText;
    char16_t* pUnits = rgShort;
    if (n > std::size(rgShort)) {
        longText.resize(n);
        pUnits = longText.data();
    }
    HttpUnitsOfBytes(pUnits, p, n);
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, pUnits, int32_t(n));
    return pText;
}

// Head bytes as AppendTo's text would hold them: one unit per byte, line-breaking ones left out.
void AppendCleanUnits(CStringBuilder& rBuilder, const char* p, size_t n) {
    char16_t rgUnits[256];
    size_t nHeld = 0;
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = char16_t(static_cast<uint8_t>(p[i]));
        if (IsLineBreaking(c)) continue;
        rgUnits[nHeld++] = c;
        if (nHeld == std::size(rgUnits)) {
            rBuilder.Append(rgUnits, int32_t(nHeld));
            nHeld = 0;
        }
    }
    if (nHeld > 0) rBuilder.Append(rgUnits, int32_t(nHeld));
}

// Head bytes as AppendHeadBytes writes them: as they came, line-breaking ones left out.
void AppendCleanHeadBytes(std::string& rOut, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!IsLineBreaking(char16_t(static_cast<uint8_t>(p[i])))) rOut.push_back(p[i]);
    }
}

// One name or value as AppendTo's text would hold it (line-breaking units left out), as head bytes.
void AppendCleanBytes(std::string& rOut, IWideString* pText) {
    if (!pText) return;
    const char16_t* p = pText->m_pChars;
    const int32_t n = pText->m_nLength;
    // One pass for the usual text of byte-sized units; the first wider unit undoes it and takes
    // the general way.
    const size_t nOld = rOut.size();
    rOut.resize(nOld + size_t(n));
    char* pOut = rOut.data() + nOld;
    int32_t i = 0;
    for (; i < n; ++i) {
        const char16_t c = p[i];
        if (c > 0xFF) break;
        if (!IsLineBreaking(c)) *pOut++ = char(c);
    }
    if (i == n) {
        rOut.resize(size_t(pOut - rOut.data()));
        return;
    }
    rOut.resize(nOld);
    std::u16string clean;
    clean.reserve(size_t(n));
    for (i = 0; i < n; ++i) {
        if (!IsLineBreaking(p[i])) clean.push_back(p[i]);
    }
    rOut += HttpHeadBytes(clean.data(), int32_t(clean.size()));
}

}  // namespace

// Every request and answer makes a list: it starts with no arrays (they are made only when asked
// for), and the comparators only when a bank is made (ToBank); look-ups compare the texts or head
// bytes themselves.
CHttpHeader::CHttpHeader() noexcept = default;

IObject* CHttpHeader::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpHeader:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IHttpHeader>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CHttpHeader::CountLocked() const noexcept {
    if (!m_bArrays) return int32_t(m_rgEntries.size());
    return m_pNames ? m_pNames->Count() : 0;
}

TRef<IWideString> CHttpHeader::NameAtLocked(int32_t nIndex) {
    if (m_bArrays) return WideAt(m_pNames.Get(), nIndex);
    SEntry& rEntry = m_rgEntries[size_t(nIndex)];
    if (!rEntry.bOwnName) {
        rEntry.pName = UnitsOf(m_Head.data() + rEntry.nNameAt, rEntry.nNameLength);
        rEntry.bOwnName = bool(rEntry.pName);
    }
    return rEntry.pName;
}

TRef<IWideString> CHttpHeader::ValueAtLocked(int32_t nIndex) {
    if (m_bArrays) return WideAt(m_pValues.Get(), nIndex);
    SEntry& rEntry = m_rgEntries[size_t(nIndex)];
    if (!rEntry.bOwnValue) {
        rEntry.pValue = UnitsOf(m_Head.data() + rEntry.nValueAt, rEntry.nValueLength);
        rEntry.bOwnValue = bool(rEntry.pValue);
    }
    return rEntry.pValue;
}

int32_t CHttpHeader::LinesWithoutColon() {
    CAutoLock lock(ObjectLock());
    return m_nLinesWithoutColon;
}

int32_t CHttpHeader::CopyFields(std::vector<std::pair<std::u16string, std::u16string>>& rOut) {
    auto text = [](IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); };
    auto units = [this](uint32_t nAt, uint32_t nLength) {
        std::u16string out(nLength, u'\0');
        HttpUnitsOfBytes(out.data(), m_Head.data() + nAt, nLength);
        return out;
    };
    CAutoLock lock(ObjectLock());
    const int32_t nCount = CountLocked();
    rOut.reserve(rOut.size() + size_t(nCount));
    for (int32_t i = 0; i < nCount; ++i) {
        if (m_bArrays) {
            rOut.emplace_back(text(WideAt(m_pNames.Get(), i).Get()), text(WideAt(m_pValues.Get(), i).Get()));
            continue;
        }
        const SEntry& rEntry = m_rgEntries[size_t(i)];
        rOut.emplace_back(rEntry.bOwnName ? text(rEntry.pName.Get()) : units(rEntry.nNameAt, rEntry.nNameLength),
                          rEntry.bOwnValue ? text(rEntry.pValue.Get()) : units(rEntry.nValueAt, rEntry.nValueLength));
    }
    return m_nLinesWithoutColon;
}

template <bool bNoCase>
bool CHttpHeader::NameIsLocked(int32_t nIndex, IWideString* pName) {
    if (m_bArrays) {
        TRef<IWideString> pStored = WideAt(m_pNames.Get(), nIndex);
        return pStored && SameName<bNoCase>(pStored.Get(), pName);
    }
    const SEntry& rEntry = m_rgEntries[size_t(nIndex)];
    if (rEntry.bOwnName) return rEntry.pName && SameName<bNoCase>(rEntry.pName.Get(), pName);
    return SameNameBytes<bNoCase>(m_Head.data() + rEntry.nNameAt, rEntry.nNameLength, pName);
}

bool CHttpHeader::UseArraysLocked() {
    if (m_bArrays) return m_pNames && m_pValues;
    TRef<IOrlimSmartArray> pNames(new (std::nothrow) COrlimSmartArray());
    TRef<IOrlimSmartArray> pValues(new (std::nothrow) COrlimSmartArray());
    if (!pNames || !pValues) return false;
    std::vector<uint8_t> rgPlain;
    rgPlain.reserve(m_rgEntries.size());
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        const bool bOwnName = m_rgEntries[size_t(i)].bOwnName;
        const bool bOwnValue = m_rgEntries[size_t(i)].bOwnValue;
        TRef<IWideString> pName = NameAtLocked(i);
        TRef<IWideString> pValue = ValueAtLocked(i);
        // A text that had to be made from head bytes and could not be: the list stays as it is.
        if ((!bOwnName && !pName) || (!bOwnValue && !pValue)) return false;
        if (pNames->Add(pName.Get()) != XRES_OK || pValues->Add(pValue.Get()) != XRES_OK) return false;
        rgPlain.push_back(m_rgEntries[size_t(i)].nPlain);
    }
    m_pNames = std::move(pNames);
    m_pValues = std::move(pValues);
    m_rgPlain = std::move(rgPlain);
    m_bArrays = true;
    m_rgEntries = std::vector<SEntry>();
    m_Head = std::string();
    return true;
}

void CHttpHeader::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CHttpHeader* pClone = new (std::nothrow) CHttpHeader();
    if (!pClone) return;
    TRef<IHttpHeader> pResult(pClone);
    CAutoLock lock(ObjectLock());
    pClone->m_pExact = m_pExact;
    pClone->m_nLinesWithoutColon = m_nLinesWithoutColon;
    if (!m_bArrays) {
        // Texts are never changed once made: the clone shares them, and has its own head bytes.
        pClone->m_Head = m_Head;
        pClone->m_rgEntries = m_rgEntries;
        *ppOut = pResult.Detach();
        return;
    }
    pClone->m_bArrays = true;
    if (m_pNames) pClone->m_pNames = m_pNames->CloneArray();
    if (m_pValues) pClone->m_pValues = m_pValues->CloneArray();
    pClone->m_rgPlain = m_rgPlain;
    if (!pClone->m_pNames || !pClone->m_pValues) return;
    *ppOut = pResult.Detach();
}

int32_t CHttpHeader::ReadLine(ISourceStream* pSource, IWideString** ppOut) {
    if (!pSource) return XRES_INVALIDARG;
    std::u16string text;
    int32_t nResult = XRES_OK;
    for (;;) {
        char ch = 0;
        int32_t nGot = 0;
        nResult = pSource->Read(&ch, 1, &nGot);
        if (nResult < 0) return nResult;
        if (nGot <= 0) break;
        if (ch == '\r') continue;
        if (ch == '\n') {
            nResult = XRES_OK;
            break;
        }
        // One unit per byte, of the byte's value: written back (HttpHeadBytes) it is the same byte,
        // so a header passed through is not changed on the wire.
        text.push_back(char16_t(static_cast<uint8_t>(ch)));
        if (int32_t(text.size()) > kMaxHttpHeaderLine) return XRES_FAIL;
    }
    TRef<IWideString> pLine;
    MakeWideStringFromChars(pLine, text.data(), int32_t(text.size()));
    if (!pLine) return XRES_FAIL;
    if (ppOut) {
        if (*ppOut) (*ppOut)->Release();
        *ppOut = pLine.Detach();
    }
    return nResult;
}

void CHttpHeader::AddHeadLineLocked(size_t nAt, size_t nLength) {
    const char* p = m_Head.data() + nAt;
    const char* pColon = static_cast<const char*>(std::memchr(p, ':', nLength));
    if (!pColon) {
        ++m_nLinesWithoutColon;
        return;
    }
    const size_t nColon = size_t(pColon - p);
    size_t nStart = nColon + 1;
    size_t nStop = nLength;
    while (nStart < nStop && IsHeaderSpace(char16_t(static_cast<uint8_t>(p[nStart])))) ++nStart;
    while (nStop > nStart && IsHeaderSpace(char16_t(static_cast<uint8_t>(p[nStop - 1])))) --nStop;
    if (m_bArrays || nAt + nLength > UINT32_MAX) {
        TRef<IWideString> pName = UnitsOf(p, nColon);
        TRef<IWideString> pValue = UnitsOf(p + nStart, nStop - nStart);
        if (pName && pValue) AddLocked(pName.Get(), pValue.Get(), 0);
        return;
    }
    SEntry entry;
    entry.nNameAt = uint32_t(nAt);
    entry.nNameLength = uint32_t(nColon);
    entry.nValueAt = uint32_t(nAt + nStart);
    entry.nValueLength = uint32_t(nStop - nStart);
    m_rgEntries.push_back(std::move(entry));
}

void CHttpHeader::AdoptHead(std::string&& head, size_t nFrom) {
    CAutoLock lock(ObjectLock());
    ClearLocked();
    m_Head = std::move(head);
    if (m_Head.size() > nFrom) m_rgEntries.reserve(16);
    const char* const pHead = m_Head.data();
    const size_t nSize = m_Head.size();
    for (size_t nPos = nFrom; nPos < nSize;) {
        const void* pNewLine = std::memchr(pHead + nPos, '\n', nSize - nPos);
        const size_t nEnd = pNewLine ? size_t(static_cast<const char*>(pNewLine) - pHead) : nSize;
        if (nEnd == nPos) break;
        AddHeadLineLocked(nPos, nEnd - nPos);
        nPos = nEnd + 1;
    }
    if (m_bArrays) m_Head.clear();  // the texts hold the entries
}

int32_t CHttpHeader::ReadFrom(ISourceStream* pSource) {
    // A line at a time, one byte per read so that nothing past the head is taken from the source;
    // its bytes join the head bytes the entries point into.
    std::string line;
    int64_t nHeadBytes = 0;
    for (;;) {
        line.clear();
        int32_t nResult = pSource ? XRES_OK : XRES_INVALIDARG;
        while (pSource) {
            char ch = 0;
            int32_t nGot = 0;
            nResult = pSource->Read(&ch, 1, &nGot);
            if (nResult < 0 || nGot <= 0) break;
            if (++nHeadBytes > kMaxHttpHeadBytes) {
                nResult = XRES_TOOLARGE;
                break;
            }
            if (ch == '\r') continue;
            if (ch == '\n') {
                nResult = XRES_OK;
                break;
            }
            line.push_back(ch);
            if (line.size() > size_t(kMaxHttpHeaderLine)) {
                nResult = XRES_FAIL;
                break;
            }
        }
        if (nResult < 0) {
            if (nResult != XRES_ENDOFSTREAM) (void)Clear();
            return nResult;
        }
        // A read that ended with a positive result but no line (nothing stored) ends the head too.
        if (line.empty()) return XRES_OK;

        CAutoLock lock(ObjectLock());
        const size_t nAt = m_Head.size();
        m_Head += line;
        AddHeadLineLocked(nAt, line.size());
        if (m_bArrays) m_Head.clear();
    }
}

int32_t CHttpHeader::AppendTo(CStringBuilder& rBuilder) {
    CAutoLock lock(ObjectLock());
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        if (m_bArrays) {
            AppendClean(rBuilder, WideAt(m_pNames.Get(), i).Get());
            rBuilder.Append(u": ", 2);
            AppendClean(rBuilder, WideAt(m_pValues.Get(), i).Get());
        } else {
            const SEntry& rEntry = m_rgEntries[size_t(i)];
            if (rEntry.bOwnName) {
                AppendClean(rBuilder, rEntry.pName.Get());
            } else {
                AppendCleanUnits(rBuilder, m_Head.data() + rEntry.nNameAt, rEntry.nNameLength);
            }
            rBuilder.Append(u": ", 2);
            if (rEntry.bOwnValue) {
                AppendClean(rBuilder, rEntry.pValue.Get());
            } else {
                AppendCleanUnits(rBuilder, m_Head.data() + rEntry.nValueAt, rEntry.nValueLength);
            }
        }
        rBuilder.Append(u"\r\n", 2);
    }
    return XRES_OK;
}

void CHttpHeader::AppendHeadBytes(std::string& rOut) {
    rOut.reserve(rOut.size() + 512);
    CAutoLock lock(ObjectLock());
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        if (m_bArrays) {
            AppendCleanBytes(rOut, WideAt(m_pNames.Get(), i).Get());
            rOut += ": ";
            AppendCleanBytes(rOut, WideAt(m_pValues.Get(), i).Get());
        } else {
            const SEntry& rEntry = m_rgEntries[size_t(i)];
            if (rEntry.bOwnName) {
                AppendCleanBytes(rOut, rEntry.pName.Get());
            } else {
                AppendCleanHeadBytes(rOut, m_Head.data() + rEntry.nNameAt, rEntry.nNameLength);
            }
            rOut += ": ";
            if (rEntry.bOwnValue) {
                AppendCleanBytes(rOut, rEntry.pValue.Get());
            } else {
                AppendCleanHeadBytes(rOut, m_Head.data() + rEntry.nValueAt, rEntry.nValueLength);
            }
        }
        rOut += "\r\n";
    }
}

int32_t CHttpHeader::WriteTo(IDestStream* pDest) {
    if (!pDest) return XRES_INVALIDARG;
    CStringBuilder builder;
    (void)AppendTo(builder);  // always XRES_OK
    const std::string bytes = HttpHeadBytes(builder.GetChars(), builder.GetLength());
    return pDest->Write(bytes.data(), int32_t(bytes.size()));
}

template <bool bNoCase>
int32_t CHttpHeader::FindWith(IWideString* pName) {
    if (!pName) return -1;
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        if (NameIsLocked<bNoCase>(i, pName)) return i;
    }
    return -1;
}

int32_t CHttpHeader::FindLocked(IWideString* pName) {
    // One walk serves both searches: an exact match anywhere wins, else the first match without case.
    if (!pName) return -1;
    int32_t nNoCase = -1;
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        if (NameIsLocked<false>(i, pName)) return i;
        if (nNoCase < 0 && NameIsLocked<true>(i, pName)) nNoCase = i;
    }
    return nNoCase;
}

void CHttpHeader::Get(IWideString** ppOut, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    const int32_t nIndex = FindLocked(pName);
    if (nIndex < 0) return;
    *ppOut = ValueAtLocked(nIndex).Detach();
}

void CHttpHeader::GetParameter(IWideString** ppOut, IWideString* pHeaderName, IWideString* pParameter) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pParameter) return;
    IWideString* pRaw = nullptr;
    Get(&pRaw, pHeaderName);
    TRef<IWideString> pValue = TRef<IWideString>::Adopt(pRaw);
    if (!pValue) return;
    std::u16string pattern(pParameter->m_pChars, size_t(pParameter->m_nLength));
    pattern.push_back(u'=');
    const std::u16string_view value(pValue->m_pChars, size_t(pValue->m_nLength));
    const size_t nFound = value.find(pattern);
    if (nFound == std::u16string_view::npos) return;
    size_t nStart = nFound + pattern.size();
    size_t nEnd = 0;
    if (nStart < value.size() && value[nStart] == u'"') {
        ++nStart;
        nEnd = value.find(u'"', nStart);
    } else {
        nEnd = value.find(u' ', nStart);
    }
    if (nEnd == std::u16string_view::npos) nEnd = value.size();
    // Each unit stands for one byte read off the wire (see ReadLine): its low 8 bits.
    std::string bytes;
    bytes.reserve(nEnd - nStart);
    for (size_t i = nStart; i < nEnd; ++i) bytes.push_back(char(uint8_t(value[i] & 0xFF)));
    TRef<IWideString> pResult;
    if (bytes.empty()) {
        MakeEmptyWideString(pResult);
    } else {
        NarrowToWideString(pResult, bytes.data(), 65001, int32_t(bytes.size()));
    }
    *ppOut = pResult.Detach();
}

void CHttpHeader::ToBank(IOrlimSmartBank2** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimSmartSimpleBank> pBank;
    if (!CreateInstanceById(pBank)) return;
    TRef<IOrlimUStringComparator> pExact;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pExact) (void)CreateInstanceById(m_pExact);
        pExact = m_pExact;
    }
    (void)pBank->SetComparator(pExact.Get());  // always XRES_OK
    TRef<IBankWriter> pWriter = QueryRef<IBankWriter>(pBank.Get());
    if (!pWriter) return;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = CountLocked();
    for (int32_t i = 0; i < nCount; ++i) {
        (void)pWriter->Put(NameAtLocked(i).Get(), ValueAtLocked(i).Get());
    }
    *ppOut = pBank.Detach();
}

void CHttpHeader::GetNames(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = UseArraysLocked() ? TRef<IOrlimSmartArray>(m_pNames).Detach() : nullptr;
}

void CHttpHeader::GetValues(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = UseArraysLocked() ? TRef<IOrlimSmartArray>(m_pValues).Detach() : nullptr;
}

void CHttpHeader::AddLocked(IWideString* pName, IWideString* pValue, int32_t nPlain) {
    if (!m_bArrays) {
        SEntry entry;
        entry.pName.Assign(pName);
        entry.pValue.Assign(pValue);
        entry.bOwnName = true;
        entry.bOwnValue = true;
        entry.nPlain = nPlain != 0 ? 1 : 0;
        m_rgEntries.push_back(std::move(entry));
        return;
    }
    if (!m_pNames || !m_pValues) return;
    // The three sequences grow together or not at all.
    if (m_pNames->Add(pName) != XRES_OK) return;
    if (m_pValues->Add(pValue) != XRES_OK) {
        (void)m_pNames->RemoveAt(m_pNames->Count() - 1);
        return;
    }
    m_rgPlain.push_back(nPlain != 0 ? 1 : 0);
}

int32_t CHttpHeader::Add(IWideString* pName, IWideString* pValue, int32_t nPlain) {
    CAutoLock lock(ObjectLock());
    AddLocked(pName, pValue, nPlain);
    return XRES_OK;
}

int32_t CHttpHeader::AddIfAbsent(IWideString* pName, IWideString* pValue) {
    CAutoLock lock(ObjectLock());
    if (FindLocked(pName) >= 0) return XRES_EXISTS;
    AddLocked(pName, pValue, 0);
    return XRES_OK;
}

int32_t CHttpHeader::Set(IWideString* pName, IWideString* pValue, int32_t nPlain) {
    CAutoLock lock(ObjectLock());
    // Cookies are never replaced: each "Set-Cookie" is a line of its own.
    const int32_t nIndex = EqualsAscii(pName, u"Set-Cookie") ? -1 : FindLocked(pName);
    if (nIndex < 0) {
        AddLocked(pName, pValue, nPlain);
        return XRES_OK;
    }
    if (!m_bArrays) {
        SEntry& rEntry = m_rgEntries[size_t(nIndex)];
        rEntry.pValue.Assign(pValue);
        rEntry.bOwnValue = true;
        rEntry.nPlain = nPlain != 0 ? 1 : 0;
        return XRES_OK;
    }
    (void)m_pValues->SetAt(nIndex, pValue);  // the index is inside the array
    m_rgPlain[size_t(nIndex)] = nPlain != 0 ? 1 : 0;
    return XRES_OK;
}

int32_t CHttpHeader::Remove(IWideString* pName) {
    CAutoLock lock(ObjectLock());
    const int32_t nIndex = FindWith<true>(pName);
    if (nIndex < 0) return XRES_OK;
    if (!m_bArrays) {
        m_rgEntries.erase(m_rgEntries.begin() + nIndex);
        return XRES_OK;
    }
    (void)m_pNames->RemoveAt(nIndex);
    (void)m_pValues->RemoveAt(nIndex);
    m_rgPlain.erase(m_rgPlain.begin() + nIndex);
    return XRES_OK;
}

int32_t CHttpHeader::Clear() {
    CAutoLock lock(ObjectLock());
    ClearLocked();
    return XRES_OK;
}

void CHttpHeader::ClearLocked() {
    m_rgEntries.clear();
    m_Head.clear();
    m_nLinesWithoutColon = 0;
    if (m_pNames) (void)m_pNames->Clear();
    if (m_pValues) (void)m_pValues->Clear();
    m_rgPlain.clear();
}

namespace {

// Values an encrypted session sends readable: the peer's HTTP layer needs them before it can
// decipher anything. Exact names: an entry stored as "Cache-Control" is encoded.
constexpr const char16_t* kNeverEncoded[] = {u"Host", u"Connection", u"Content-Type", u"Content-Length", u"Pragma",
                                             u"Cache-control", u"Content-Encoding", u"Accept-Ranges",
                                             u"Accept-Encoding"};
// Entries that would tell an observer what the peers are; one of each name goes before encoding.
constexpr const char16_t* kRemovedBeforeEncoding[] = {u"User-Agent", u"UA-OS", u"X-UnZIP-Length", u"Server"};
// Entries a packed header keeps beside its block.
constexpr const char16_t* kKeptBesidePack[] = {u"Host", u"Content-Length", u"Cache-control"};

template <size_t N>
bool IsOneOf(IWideString* pName, const char16_t* const (&rgNames)[N]) {
    for (const char16_t* psz : rgNames) {
        if (EqualsAscii(pName, psz)) return true;
    }
    return false;
}

TRef<IWideString> MakeAscii(const char16_t* psz) {
    TRef<IWideString> p;
    MakeWideString(p, psz);
    return p;
}

}  // namespace

// The crypto slots call the manager while the list's lock is held: the order is always list, then
// manager, then cryptor, and neither of those ever calls back into a header list.
int32_t CHttpHeader::EncodeValues(IOrlimHTTPCryptoManager* pManager) {
    if (!pManager) return XRES_INVALIDARG;
    for (const char16_t* psz : kRemovedBeforeEncoding) (void)Remove(MakeAscii(psz).Get());
    CAutoLock lock(ObjectLock());
    if (!UseArraysLocked()) return XRES_FAIL;
    const int32_t nCount = m_pNames ? m_pNames->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        if (m_rgPlain[size_t(i)] != 0) continue;
        TRef<IWideString> pName = WideAt(m_pNames.Get(), i);
        if (IsOneOf(pName.Get(), kNeverEncoded)) continue;
        TRef<IWideString> pValue = WideAt(m_pValues.Get(), i);
        TRef<IWideString> pEncoded;
        pManager->EncodeString(pEncoded.Receive(), pValue.Get(), nullptr);
        if (!pEncoded) return XRES_FAIL;  // a value must never go out readable by mistake
        (void)m_pValues->SetAt(i, pEncoded.Get());  // the index is inside the array
    }
    return XRES_OK;
}

int32_t CHttpHeader::DecodeValues(IOrlimHTTPCryptoManager* pManager) {
    if (!pManager) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!UseArraysLocked()) return XRES_FAIL;
    const int32_t nCount = m_pValues ? m_pValues->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IWideString> pValue = WideAt(m_pValues.Get(), i);
        TRef<IWideString> pDecoded;
        pManager->DecodeString(pDecoded.Receive(), pValue.Get(), nullptr);
        if (pDecoded) (void)m_pValues->SetAt(i, pDecoded.Get());
    }
    return XRES_OK;
}

int32_t CHttpHeader::Pack(IOrlimHTTPCryptoManager* pManager, int32_t nDataFlag) {
    if (!pManager) return XRES_INVALIDARG;
    CStringBuilder builder;
    (void)AppendTo(builder);  // always XRES_OK
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, builder.GetChars() ? builder.GetChars() : u"", builder.GetLength());
    TRef<IWideString> pPacked;
    pManager->EncodeString(pPacked.Receive(), pText.Get(), nullptr);
    if (!pPacked) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (!UseArraysLocked()) return XRES_FAIL;
    for (int32_t i = m_pNames->Count() - 1; i >= 0; --i) {
        TRef<IWideString> pName = WideAt(m_pNames.Get(), i);
        if (IsOneOf(pName.Get(), kKeptBesidePack)) continue;
        (void)m_pNames->RemoveAt(i);
        (void)m_pValues->RemoveAt(i);
        m_rgPlain.erase(m_rgPlain.begin() + i);
    }
    AddLocked(MakeAscii(nDataFlag != 0 ? u"rsa-data" : u"rsa-key").Get(), pPacked.Get(), 0);
    return XRES_OK;
}

int32_t CHttpHeader::Unpack(IOrlimHTTPCryptoManager* pManager, int32_t* pnDataFlag) {
    if (pnDataFlag) *pnDataFlag = 0;
    if (!pManager) return XRES_INVALIDARG;
    TRef<IWideString> pDataName = MakeAscii(u"rsa-data");
    TRef<IWideString> pKeyName = MakeAscii(u"rsa-key");
    TRef<IWideString> pPacked;
    Get(pPacked.Receive(), pDataName.Get());
    int32_t nFlag = 1;
    if (!pPacked) {
        Get(pPacked.Receive(), pKeyName.Get());
        nFlag = 0;
    }
    if (!pPacked) return XRES_FAIL;
    if (pnDataFlag) *pnDataFlag = nFlag;
    (void)Remove(pDataName.Get());
    (void)Remove(pKeyName.Get());
    TRef<IWideString> pText;
    pManager->DecodeString(pText.Receive(), pPacked.Get(), nullptr);
    if (!pText || pText->m_nLength == 0) return XRES_FAIL;
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, pText->m_pChars, 65001, pText->m_nLength);
    if (!pBytes) return XRES_FAIL;
    TRef<IOrlimDataBuffer> pSource;
    MakeDataBuffer(pSource.Receive(),
                   SConstByteSpan{reinterpret_cast<const uint8_t*>(pBytes->m_pChars), pBytes->m_nLength});
    if (!pSource) return XRES_FAIL;
    const int32_t nResult = ReadFrom(pSource.Get());
    return nResult == XRES_ENDOFSTREAM ? XRES_OK : nResult;
}
