// HttpHeader.cpp: CHttpHeader and ParseHttpHeaderLine.
#include "http/HttpHeader.h"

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

// Every request and answer makes a list: its two arrays are made here directly rather than through
// the class factory, and the comparators only when a bank is made (ToBank); look-ups compare the
// texts themselves.
CHttpHeader::CHttpHeader() noexcept
    : m_pNames(new (std::nothrow) COrlimSmartArray()), m_pValues(new (std::nothrow) COrlimSmartArray()) {}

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

void CHttpHeader::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CHttpHeader* pClone = new (std::nothrow) CHttpHeader();
    if (!pClone) return;
    TRef<IHttpHeader> pResult(pClone);
    CAutoLock lock(ObjectLock());
    pClone->m_pExact = m_pExact;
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

int32_t CHttpHeader::ReadFrom(ISourceStream* pSource) {
    for (;;) {
        IWideString* pRaw = nullptr;
        const int32_t nResult = ReadLine(pSource, &pRaw);
        TRef<IWideString> pLine = TRef<IWideString>::Adopt(pRaw);
        if (nResult < 0) {
            if (nResult != XRES_ENDOFSTREAM) (void)Clear();
            return nResult;
        }
        // A read that ended with a positive result but no line (nothing stored) ends the head too.
        if (!pLine || pLine->m_nLength == 0) return XRES_OK;
        IWideString* pName = nullptr;
        IWideString* pValue = nullptr;
        if (ParseHttpHeaderLine(pLine.Get(), &pName, &pValue) != XRES_OK) continue;
        TRef<IWideString> name = TRef<IWideString>::Adopt(pName);
        TRef<IWideString> value = TRef<IWideString>::Adopt(pValue);
        (void)Add(name.Get(), value.Get(), 0);  // always XRES_OK
    }
}

int32_t CHttpHeader::AppendTo(CStringBuilder& rBuilder) {
    CAutoLock lock(ObjectLock());
    const int32_t nCount = m_pNames ? m_pNames->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        AppendClean(rBuilder, WideAt(m_pNames.Get(), i).Get());
        rBuilder.Append(u": ", 2);
        AppendClean(rBuilder, WideAt(m_pValues.Get(), i).Get());
        rBuilder.Append(u"\r\n", 2);
    }
    return XRES_OK;
}

namespace {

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

void CHttpHeader::AppendHeadBytes(std::string& rOut) {
    rOut.reserve(rOut.size() + 512);
    CAutoLock lock(ObjectLock());
    const int32_t nCount = m_pNames ? m_pNames->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        AppendCleanBytes(rOut, WideAt(m_pNames.Get(), i).Get());
        rOut += ": ";
        AppendCleanBytes(rOut, WideAt(m_pValues.Get(), i).Get());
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

}  // namespace

template <bool bNoCase>
int32_t CHttpHeader::FindWith(IWideString* pName) {
    if (!pName || !m_pNames) return -1;
    const int32_t nCount = m_pNames->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IWideString> pStored = WideAt(m_pNames.Get(), i);
        if (pStored && SameName<bNoCase>(pStored.Get(), pName)) return i;
    }
    return -1;
}

int32_t CHttpHeader::FindLocked(IWideString* pName) {
    // One walk serves both searches: an exact match anywhere wins, else the first match without case.
    if (!pName || !m_pNames) return -1;
    int32_t nNoCase = -1;
    const int32_t nCount = m_pNames->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IWideString> pStored = WideAt(m_pNames.Get(), i);
        if (!pStored) continue;
        if (SameName<false>(pStored.Get(), pName)) return i;
        if (nNoCase < 0 && SameName<true>(pStored.Get(), pName)) nNoCase = i;
    }
    return nNoCase;
}

void CHttpHeader::Get(IWideString** ppOut, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    const int32_t nIndex = FindLocked(pName);
    if (nIndex < 0) return;
    *ppOut = WideAt(m_pValues.Get(), nIndex).Detach();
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
    const int32_t nCount = m_pNames ? m_pNames->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        (void)pWriter->Put(WideAt(m_pNames.Get(), i).Get(), WideAt(m_pValues.Get(), i).Get());
    }
    *ppOut = pBank.Detach();
}

void CHttpHeader::GetNames(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IOrlimSmartArray>(m_pNames).Detach();
}

void CHttpHeader::GetValues(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IOrlimSmartArray>(m_pValues).Detach();
}

void CHttpHeader::AddLocked(IWideString* pName, IWideString* pValue, int32_t nPlain) {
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
    (void)m_pValues->SetAt(nIndex, pValue);  // the index is inside the array
    m_rgPlain[size_t(nIndex)] = nPlain != 0 ? 1 : 0;
    return XRES_OK;
}

int32_t CHttpHeader::Remove(IWideString* pName) {
    CAutoLock lock(ObjectLock());
    const int32_t nIndex = FindWith<true>(pName);
    if (nIndex < 0) return XRES_OK;
    (void)m_pNames->RemoveAt(nIndex);
    (void)m_pValues->RemoveAt(nIndex);
    m_rgPlain.erase(m_rgPlain.begin() + nIndex);
    return XRES_OK;
}

int32_t CHttpHeader::Clear() {
    CAutoLock lock(ObjectLock());
    if (m_pNames) (void)m_pNames->Clear();
    if (m_pValues) (void)m_pValues->Clear();
    m_rgPlain.clear();
    return XRES_OK;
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
    if (!m_pNames || !m_pValues) return XRES_FAIL;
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
