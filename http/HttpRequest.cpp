// HttpRequest.cpp: CHttpRequest: request line, target and path, head reading and writing.
#include "http/HttpRequest.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "http/HttpCryptoProtocol.h"
#include "http/HttpHeader.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"

namespace {

std::u16string ToText(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

TRef<IWideString> MakeText(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

TRef<IWideString> MakeText(const char16_t* psz) {
    TRef<IWideString> p;
    MakeWideString(p, psz);
    return p;
}

// A text of one UTF-16 unit per byte (the units a header list holds for bytes off the wire).
TRef<IWideString> UnitsOf(const char* p, size_t n, std::u16string& rScratch) {
    rScratch.resize(n);
    HttpUnitsOfBytes(rScratch.data(), p, n);
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, rScratch.data(), int32_t(n));
    return pText;
}

// The authority of a target in absolute form ("scheme://authority", then a path, a query or
// nothing), as the offsets [*pBegin, *pEnd) into it. False for any other target: a path (a "://"
// inside one belongs to its path or query), "*", or a text before "://" that is no scheme.
template <class Char>
bool FindAbsoluteAuthority(std::basic_string_view<Char> target, size_t* pBegin, size_t* pEnd) noexcept {
    auto isAlpha = [](Char ch) { return (ch >= Char('a') && ch <= Char('z')) || (ch >= Char('A') && ch <= Char('Z')); };
    auto isSchemeChar = [&](Char ch) {
        return isAlpha(ch) || (ch >= Char('0') && ch <= Char('9')) || ch == Char('+') || ch == Char('-') || ch == Char('.');
    };
    if (target.empty() || !isAlpha(target[0])) return false;
    size_t n = 1;
    while (n < target.size() && isSchemeChar(target[n])) ++n;
    if (target.size() - n < 3 || target[n] != Char(':') || target[n + 1] != Char('/') || target[n + 2] != Char('/')) {
        return false;
    }
    size_t nEnd = n + 3;
    while (nEnd < target.size() && target[nEnd] != Char('/') && target[nEnd] != Char('?') && target[nEnd] != Char('#')) ++nEnd;
    *pBegin = n + 3;
    *pEnd = nEnd;
    return true;
}

// The target the request keeps: a path stays as it is; a target in absolute form gives what
// follows its authority ("scheme://authority", then the path, "?" and the query), an empty path
// being "/" (RFC 9112 3.2.2: "http://h" and "http://h?q" ask for "/" and "/?q"); any other target
// is cut at its first '/' after a "://" (or at its first '/' at all, when that is not its start).
// Nothing to cut leaves *pOut empty and returns false.
template <class Char>
bool CutTargetToPath(std::basic_string_view<Char> target, std::basic_string<Char>* pOut) {
    pOut->clear();
    if (target.empty() || target[0] == Char('/')) return false;
    size_t nBegin = 0, nEnd = 0;
    if (FindAbsoluteAuthority(target, &nBegin, &nEnd)) {
        if (nEnd == target.size() || target[nEnd] != Char('/')) pOut->push_back(Char('/'));
        pOut->append(target.substr(nEnd));
        return true;
    }
    const Char rgScheme[] = {Char(':'), Char('/'), Char('/')};
    const size_t nScheme = target.find(std::basic_string_view<Char>(rgScheme, 3));
    const size_t nSlash = target.find(Char('/'), nScheme == std::basic_string_view<Char>::npos ? 0 : nScheme + 3);
    if (nSlash == std::basic_string_view<Char>::npos || nSlash < 1) return false;
    pOut->assign(target.substr(nSlash));
    return true;
}

// The first CR or LF in [p, pEnd), or pEnd.
const char* FindLineByte(const char* p, const char* pEnd) noexcept {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; pEnd - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int nMask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, lf)));
        if (nMask != 0) return p + __builtin_ctz(unsigned(nMask));
    }
#endif
    for (; p < pEnd; ++p) {
        if (*p == '\r' || *p == '\n') return p;
    }
    return pEnd;
}

bool IsSeparator(char16_t ch) noexcept { return ch == u'/' || ch == u'\\'; }

int32_t HexValue(char16_t ch) noexcept {
    if (ch >= u'0' && ch <= u'9') return ch - u'0';
    if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
    if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
    return -1;
}

// Undoes the escapes of a path made only of ASCII, whose escapes stand for ASCII bytes other than
// NUL (the usual "%20"), as the URL object would: "%XX" is that byte, a '%' without two hex digits
// stays. The result goes to pOut (room for path.size() units), its length to *pnOut. False for
// anything the URL object decodes by its code page: a '+', "%u" escapes, escaped bytes of 0x00 or
// above 0x7F, units above 0x7F; what pOut then holds is of no use.
bool UnescapeAsciiPath(std::u16string_view path, char16_t* pOut, size_t* pnOut) {
    const size_t n = path.size();
    size_t nOut = 0;
    for (size_t i = 0; i < n;) {
        const char16_t ch = path[i];
        if (ch == u'+' || ch >= 0x80) return false;
        if (ch != u'%') {
            pOut[nOut++] = ch;
            ++i;
            continue;
        }
        if (i + 1 < n && path[i + 1] == u'u') return false;
        const int32_t nHigh = i + 2 < n ? HexValue(path[i + 1]) : -1;
        const int32_t nLow = i + 2 < n ? HexValue(path[i + 2]) : -1;
        if (nHigh < 0 || nLow < 0) {
            pOut[nOut++] = u'%';
            ++i;
            continue;
        }
        const int32_t nByte = nHigh * 16 + nLow;
        if (nByte == 0 || nByte >= 0x80) return false;
        pOut[nOut++] = char16_t(nByte);
        i += 3;
    }
    *pnOut = nOut;
    return true;
}

// True when a ".." of the path stands next to a separator or an end of it (RemoveDotDot then
// removes every "..").
bool ClimbsOut(std::u16string_view path) noexcept {
    for (size_t nPos = path.find(u".."); nPos != std::u16string_view::npos; nPos = path.find(u"..", nPos + 1)) {
        const bool bBefore = nPos == 0 || IsSeparator(path[nPos - 1]);
        const bool bAfter = nPos + 2 >= path.size() || IsSeparator(path[nPos + 2]);
        if (bBefore || bAfter) return true;
    }
    return false;
}

// The bytes of a key text in the ANSI code page, as a new buffer; null when it cannot be made.
TRef<IOrlimDataBuffer> AnsiBytes(const std::u16string& text) {
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, text.data(), 0, int32_t(text.size()));
    TRef<IOrlimDataBuffer> p;
    if (pBytes) {
        MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(pBytes->m_pChars), pBytes->m_nLength});
    }
    return p;
}

void SetOut(IWideString** ppOut, const TRef<IWideString>& p) {
    if (ppOut) *ppOut = TRef<IWideString>(p).Detach();
}

}  // namespace

void RemoveDotDot(std::u16string& rPath) {
    // Every ".." goes as soon as one of them stands next to a separator or an end of the path:
    // deciding on the first one alone let "/x..y/../../etc" keep the segments that climb out.
    if (!ClimbsOut(rPath)) return;
    std::u16string result;
    result.reserve(rPath.size());
    for (size_t i = 0; i < rPath.size();) {
        if (rPath[i] == u'.' && i + 1 < rPath.size() && rPath[i + 1] == u'.') {
            i += 2;
            continue;
        }
        result.push_back(rPath[i++]);
    }
    rPath.swap(result);
}

CHttpRequest::CHttpRequest() noexcept : m_pOwnHeader(new (std::nothrow) CHttpHeader()) {
    m_pOwnRef = TRef<IHttpHeader>(m_pOwnHeader);
    m_pHeader = m_pOwnRef;
}

IObject* CHttpRequest::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpRequest:
        case IID_Cloneable:  // slot 2 is Clone here as well
        case IID_Object:
            return Iface<IHttpRequest>();
        default:
            return ClassInfoFor(nId);
    }
}

TRef<IWideString> CHttpRequest::MethodLocked() {
    if (m_bMethodPending) {
        std::u16string scratch;
        m_pMethod = UnitsOf(m_MethodBytes.data(), m_MethodBytes.size(), scratch);
        m_bMethodPending = false;
    }
    return m_pMethod;
}

TRef<IWideString> CHttpRequest::TargetLocked() {
    if (m_bTargetPending) {
        m_pTarget = MakeText(m_TargetUnits);
        m_bTargetPending = false;
    }
    return m_pTarget;
}

TRef<IWideString> CHttpRequest::PathLocked() {
    if (m_bPathPending) {
        m_pPath = m_bPathIsTarget ? TargetLocked() : MakeText(m_PathUnits);
        m_bPathPending = false;
    }
    return m_pPath;
}

void CHttpRequest::SettleTargetLocked() {
    // A pending path that is the target's text must be made before the target changes.
    if (m_bPathPending && m_bPathIsTarget) (void)PathLocked();
    m_bTargetPending = false;
}

TRef<IWideString> CHttpRequest::VersionLocked() {
    if (m_bVersionPending) {
        std::u16string scratch;
        m_pVersion = UnitsOf(m_VersionBytes.data(), m_VersionBytes.size(), scratch);
        m_bVersionPending = false;
    }
    return m_pVersion;
}

TRef<IHttpHeader> CHttpRequest::CopyRequestLine(std::u16string& rMethod, std::u16string& rTarget,
                                                std::u16string& rPath, std::u16string& rVersion) {
    // One UTF-16 unit per byte, as the pending texts are made.
    auto units = [](const std::string& bytes, std::u16string& rOut) {
        rOut.resize(bytes.size());
        HttpUnitsOfBytes(rOut.data(), bytes.data(), bytes.size());
    };
    auto text = [](IWideString* p, std::u16string& rOut) {
        if (p) rOut.assign(p->m_pChars, size_t(p->m_nLength));
        else rOut.clear();
    };
    CAutoLock lock(ObjectLock());
    if (m_bMethodPending) units(m_MethodBytes, rMethod);
    else text(m_pMethod.Get(), rMethod);
    if (m_bVersionPending) units(m_VersionBytes, rVersion);
    else text(m_pVersion.Get(), rVersion);
    if (m_bTargetPending) rTarget = m_TargetUnits;
    else text(m_pTarget.Get(), rTarget);
    if (!m_bPathPending) text(m_pPath.Get(), rPath);
    else if (!m_bPathIsTarget) rPath = m_PathUnits;
    else if (m_bTargetPending) rPath = m_TargetUnits;
    else text(m_pTarget.Get(), rPath);
    return m_pHeader;
}

TRef<IHttpHeader> CHttpRequest::Header() {
    CAutoLock lock(ObjectLock());
    return m_pHeader;
}

void CHttpRequest::Clone(IHttpRequest** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CHttpRequest* pClone = new (std::nothrow) CHttpRequest();
    if (!pClone) return;
    TRef<IHttpRequest> pResult(pClone);
    CAutoLock lock(ObjectLock());
    if (m_pHeader) {
        IObject* p = nullptr;
        m_pHeader->Clone(&p);
        TRef<IObject> pHeader = TRef<IObject>::Adopt(p);
        pClone->m_pHeader = QueryRef<IHttpHeader>(pHeader.Get());
        if (!pClone->m_pHeader) return;
    }
    pClone->m_pMethod = m_pMethod;
    pClone->m_bMethodPending = m_bMethodPending;
    pClone->m_bVersionPending = m_bVersionPending;
    pClone->m_MethodBytes = m_MethodBytes;
    pClone->m_VersionBytes = m_VersionBytes;
    pClone->m_pTarget = m_pTarget;
    pClone->m_TargetUnits = m_TargetUnits;
    pClone->m_bTargetPending = m_bTargetPending;
    pClone->m_pVersion = m_pVersion;
    *ppOut = pResult.Detach();
}

int32_t CHttpRequest::Clear() {
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) (void)pHeader->Clear();
    return XRES_OK;
}

void CHttpRequest::GetHeader(IHttpHeader** ppOut) {
    if (ppOut) *ppOut = Header().Detach();
}

int32_t CHttpRequest::SetHeader(IHttpHeader* pHeader) {
    CAutoLock lock(ObjectLock());
    m_pHeader.Assign(pHeader);
    return XRES_OK;
}

int32_t CHttpRequest::SetMethod(IWideString* pMethod) {
    CAutoLock lock(ObjectLock());
    m_pMethod.Assign(pMethod);
    m_bMethodPending = false;
    return XRES_OK;
}

void CHttpRequest::GetMethod(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, MethodLocked());
}

int32_t CHttpRequest::SetTarget(IWideString* pTarget) {
    CAutoLock lock(ObjectLock());
    SettleTargetLocked();
    m_pTarget.Assign(pTarget);
    m_AuthorityUnits.clear();
    m_SchemeUnits.clear();
    m_bAbsoluteForm = false;
    return XRES_OK;
}

bool CHttpRequest::GetAbsoluteFormAuthority(std::u16string& rAuthority, std::u16string* pScheme) {
    CAutoLock lock(ObjectLock());
    if (!m_bAbsoluteForm) return false;
    rAuthority = m_AuthorityUnits;
    if (pScheme) *pScheme = m_SchemeUnits;
    return true;
}

int32_t CHttpRequest::SetPath(IWideString* pPath) {
    CAutoLock lock(ObjectLock());
    m_pPath.Assign(pPath);
    m_bPathPending = false;
    return XRES_OK;
}

int32_t CHttpRequest::ParseTarget() {
    TRef<IWideString> pTarget;
    {
        CAutoLock lock(ObjectLock());
        pTarget = TargetLocked();
    }
    TRef<IWideString> pPath = PathOfTarget(pTarget);
    CAutoLock lock(ObjectLock());
    m_pPath = pPath;
    m_bPathPending = false;
    return XRES_OK;
}

TRef<IWideString> CHttpRequest::PathOfTarget(const TRef<IWideString>& pTarget) {
    const std::u16string_view target =
        pTarget ? std::u16string_view(pTarget->m_pChars, size_t(pTarget->m_nLength)) : std::u16string_view();
    std::u16string path;
    if (PathTextOf(target, path) && pTarget) return pTarget;
    return MakeText(path);
}

bool CHttpRequest::PathTextOf(std::u16string_view target, std::u16string& rPath) {
    // One pass finds the query and tells whether the path has escapes or a "..".
    size_t nQuery = target.size();
    bool bEscapes = false;
    bool bDots = false;
    for (size_t i = 0; i < target.size(); ++i) {
        const char16_t ch = target[i];
        if (ch == u'?') {
            nQuery = i;
            break;
        }
        if (ch == u'%' || ch == u'+') bEscapes = true;
        else if (ch == u'.' && i + 1 < target.size() && target[i + 1] == u'.') bDots = true;
    }
    std::u16string_view path = target.substr(0, nQuery);

    // Unescaping changes only '%' escapes and '+': a path without either (nearly every one) is
    // taken as it is, one of plain ASCII escapes is unescaped here, and only the rest needs a URL
    // object.
    char16_t rgShort[512];
    std::u16string longPath;
    bool bEscaped = false;
    if (bEscapes) {
        char16_t* pOut = rgShort;
        if (path.size() > std::size(rgShort)) {
            longPath.resize(path.size());
            pOut = longPath.data();
        }
        size_t nOut = 0;
        if (UnescapeAsciiPath(path, pOut, &nOut)) {
            path = std::u16string_view(pOut, nOut);
        } else {
            bEscaped = true;
        }
    }
    // An escape may stand for a '.', so an unescaped path is looked at again.
    if (!bEscaped && !((bDots || bEscapes) && ClimbsOut(path))) {
        // A target that is its own path already (no query, nothing unescaped, no "..").
        if (path.data() == target.data() && path.size() == target.size()) return true;
        rPath.assign(path);
        return false;
    }
    rPath.assign(path);
    TRef<IInetURL2> pURL;
    if (bEscaped && g_pServices) {
        IClassInfo* pInfo = nullptr;
        g_pServices->CreateInstanceByName(&pInfo, IID_InetURL, "InetURL", 0);
        TRef<IClassInfo> info = TRef<IClassInfo>::Adopt(pInfo);
        pURL = QueryRef<IInetURL2>(info.Get());
    }
    if (pURL) {
        IWideString* p = nullptr;
        pURL->Unescape(&p, MakeText(rPath).Get());
        TRef<IWideString> unescaped = TRef<IWideString>::Adopt(p);
        rPath = ToText(unescaped.Get());
    } else if (bEscaped) {
        std::erase(rPath, u'%');
    }
    RemoveDotDot(rPath);
    return false;
}

void CHttpRequest::GetTarget(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, TargetLocked());
}

void CHttpRequest::GetPath(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, PathLocked());
}

int32_t CHttpRequest::SetRange(int64_t nOffset, int64_t nLength) {
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_OK;
    if (nOffset < 0) nOffset = 0;
    if (nOffset == 0 && nLength < 0) {
        (void)pHeader->Remove(MakeText(u"Range").Get());
        return XRES_OK;
    }
    // Formatted wide, then cut to the 31 characters the range text ever had room for.
    char rgText[64];
    if (nLength >= 0) {
        const int64_t nLast = nLength > INT64_MAX - nOffset ? INT64_MAX : nOffset + nLength - 1;
        std::snprintf(rgText, sizeof(rgText), "bytes=%lld-%lld", (long long)nOffset, (long long)nLast);
    } else {
        std::snprintf(rgText, sizeof(rgText), "bytes=%lld-", (long long)nOffset);
    }
    rgText[31] = 0;
    std::u16string text(rgText, rgText + std::char_traits<char>::length(rgText));
    (void)pHeader->Set(MakeText(u"Range").Get(), MakeText(text).Get(), 0);
    return XRES_OK;
}

void CHttpRequest::GetHost(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return;
    pHeader->Get(ppOut, MakeText(u"NS-Client-Host").Get());
    if (!*ppOut) pHeader->Get(ppOut, MakeText(u"Host").Get());
}

void CHttpRequest::GetAbsoluteURL(IWideString** ppOut) {
    if (!ppOut) return;
    IWideString* p = nullptr;
    GetHost(&p);
    TRef<IWideString> pHost = TRef<IWideString>::Adopt(p);
    *ppOut = MakeText(u"http://" + ToText(pHost.Get())).Detach();
}

void CHttpRequest::GetHostName(IWideString** ppOut) {
    if (!ppOut) return;
    IWideString* p = nullptr;
    GetHost(&p);
    TRef<IWideString> pHost = TRef<IWideString>::Adopt(p);
    std::u16string host = ToText(pHost.Get());
    const size_t nColon = host.find(u':');
    if (nColon != std::u16string::npos && nColon >= 1) host.resize(nColon);
    *ppOut = MakeText(host).Detach();
}

int32_t CHttpRequest::GetHostPort() {
    IWideString* p = nullptr;
    GetHost(&p);
    TRef<IWideString> pHost = TRef<IWideString>::Adopt(p);
    const std::u16string host = ToText(pHost.Get());
    const size_t nColon = host.find(u':');
    if (nColon == std::u16string::npos || nColon < 1) return 0;
    const std::u16string port = host.substr(nColon + 1);
    int32_t nStatus = 0;
    return ParseInt(port.c_str(), &nStatus);
}

int32_t CHttpRequest::SetVersion(IWideString* pVersion) {
    CAutoLock lock(ObjectLock());
    m_pVersion.Assign(pVersion);
    m_bVersionPending = false;
    return XRES_OK;
}

void CHttpRequest::GetVersion(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, VersionLocked());
}

int32_t CHttpRequest::ReadFrom(ISourceStream* pSource) {
    if (!pSource) return XRES_FAIL;
    (void)Clear();
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_FAIL;
    IWideString* pRaw = nullptr;
    const int32_t nLine = pHeader->ReadLine(pSource, &pRaw);
    TRef<IWideString> pLine = TRef<IWideString>::Adopt(pRaw);
    if (nLine < 0) return nLine;
    const std::u16string line = ToText(pLine.Get());
    {
        CAutoLock lock(ObjectLock());
        const size_t nFirst = line.find(u' ');
        if (nFirst == std::u16string::npos) return XRES_BADFORMAT;
        m_pMethod = MakeText(line.substr(0, nFirst));
        m_bMethodPending = false;
        const size_t nSecond = line.find(u' ', nFirst + 1);
        if (nSecond == std::u16string::npos) return XRES_BADFORMAT;
        SettleTargetLocked();
        m_pTarget = MakeText(line.substr(nFirst + 1, nSecond - nFirst - 1));
        m_pVersion = MakeText(line.substr(nSecond + 1));
        m_bVersionPending = false;
    }
    int32_t nResult = pHeader->ReadFrom(pSource);
    FinishTarget();
    if (nResult == XRES_WOULDBLOCK) nResult = XRES_OK;
    return nResult;
}

TRef<IWideString> CHttpRequest::CutAbsoluteTarget(const TRef<IWideString>& pTarget) {
    // An absolute target is cut to its path. A target that starts with '/' is a path already:
    // a "://" in it belongs to its path or query ("/go?to=http://host/next") and marks no host.
    const std::u16string_view target =
        pTarget ? std::u16string_view(pTarget->m_pChars, size_t(pTarget->m_nLength)) : std::u16string_view();
    std::u16string cut;
    return CutTargetToPath(target, &cut) ? MakeText(cut) : pTarget;
}

void CHttpRequest::FinishTarget() {
    {
        CAutoLock lock(ObjectLock());
        TRef<IWideString> pReceived = TargetLocked();
        const std::u16string_view received =
            pReceived ? std::u16string_view(pReceived->m_pChars, size_t(pReceived->m_nLength)) : std::u16string_view();
        size_t nBegin = 0, nEnd = 0;
        m_bAbsoluteForm = FindAbsoluteAuthority(received, &nBegin, &nEnd);
        m_AuthorityUnits.assign(m_bAbsoluteForm ? received.substr(nBegin, nEnd - nBegin) : std::u16string_view());
        m_SchemeUnits.assign(m_bAbsoluteForm ? received.substr(0, nBegin - 3) : std::u16string_view());
        TRef<IWideString> pTarget = CutAbsoluteTarget(pReceived);
        SettleTargetLocked();
        m_pTarget = pTarget;
    }
    (void)ParseTarget();
}

int32_t CHttpRequest::ParseHead(std::string&& head, bool bRequestLineOnly) {
    std::u16string scratch;
    size_t nLineEnd = head.find('\n');
    if (nLineEnd == std::string::npos) nLineEnd = head.size();
    const std::string_view line(head.data(), nLineEnd);
    // The method and version stay bytes until asked for; the target and its path are made now,
    // before the lock, and set with the rest of the line at once.
    const size_t nFirst = line.find(' ');
    const size_t nSecond = nFirst == std::string_view::npos ? nFirst : line.find(' ', nFirst + 1);
    // Both stay UTF-16 texts of their own until asked for as counted texts.
    std::u16string target;
    std::u16string path;
    std::u16string authority;
    std::u16string scheme;
    bool bPathIsTarget = false;
    bool bAbsoluteForm = false;
    if (nSecond != std::string_view::npos) {
        std::string_view bytes = line.substr(nFirst + 1, nSecond - nFirst - 1);
        size_t nBegin = 0, nEnd = 0;
        bAbsoluteForm = FindAbsoluteAuthority(bytes, &nBegin, &nEnd);
        if (bAbsoluteForm) {
            authority.resize(nEnd - nBegin);
            HttpUnitsOfBytes(authority.data(), bytes.data() + nBegin, nEnd - nBegin);
            scheme.resize(nBegin - 3);
            HttpUnitsOfBytes(scheme.data(), bytes.data(), nBegin - 3);
        }
        // An absolute target is cut to its path (as CutAbsoluteTarget does).
        std::string cut;
        if (CutTargetToPath(bytes, &cut)) bytes = cut;
        target.resize(bytes.size());
        HttpUnitsOfBytes(target.data(), bytes.data(), bytes.size());
        bPathIsTarget = PathTextOf(target, path);
    }
    TRef<IHttpHeader> pHeader;
    {
        CAutoLock lock(ObjectLock());
        pHeader = m_pHeader;
        if (pHeader && nFirst != std::string_view::npos) {
            m_MethodBytes.assign(line.data(), nFirst);
            m_pMethod = nullptr;
            m_bMethodPending = true;
            if (nSecond != std::string_view::npos) {
                m_TargetUnits.swap(target);
                m_pTarget = nullptr;
                m_bTargetPending = true;
                m_PathUnits.swap(path);
                m_bPathIsTarget = bPathIsTarget;
                m_AuthorityUnits.swap(authority);
                m_SchemeUnits.swap(scheme);
                m_bAbsoluteForm = bAbsoluteForm;
                m_pPath = nullptr;
                m_bPathPending = true;
                m_VersionBytes.assign(line.data() + nSecond + 1, line.size() - nSecond - 1);
                m_pVersion = nullptr;
                m_bVersionPending = true;
            }
        }
    }
    if (!pHeader) return XRES_FAIL;
    if (nSecond == std::string_view::npos || bRequestLineOnly) {
        // A request line without its three parts, or a head too large: no fields.
        (void)pHeader->Clear();
        return nSecond == std::string_view::npos ? XRES_BADFORMAT : XRES_OK;
    }
    if (m_pOwnHeader && pHeader.Get() == static_cast<IHttpHeader*>(m_pOwnHeader)) {
        // The list keeps the head's bytes and makes texts only for what is asked.
        m_pOwnHeader->AdoptHead(std::move(head), nLineEnd + 1);
        return XRES_OK;
    }
    // Another list (SetHeader): the fields as its lines, added one by one.
    (void)pHeader->Clear();
    for (size_t nPos = nLineEnd + 1; nPos < head.size();) {
        size_t nEnd = head.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = head.size();
        if (nEnd == nPos) break;
        TRef<IWideString> pLine = UnitsOf(head.data() + nPos, nEnd - nPos, scratch);
        nPos = nEnd + 1;
        IWideString* pName = nullptr;
        IWideString* pValue = nullptr;
        if (!pLine || ParseHttpHeaderLine(pLine.Get(), &pName, &pValue) != XRES_OK) continue;
        TRef<IWideString> name = TRef<IWideString>::Adopt(pName);
        TRef<IWideString> value = TRef<IWideString>::Adopt(pValue);
        (void)pHeader->Add(name.Get(), value.Get(), 0);  // always XRES_OK
    }
    return XRES_OK;
}

int32_t CHttpRequest::ReadRaw(ISourceStream* pSource, int32_t* pnTaken) {
    if (pnTaken) *pnTaken = 0;
    if (!pSource) return XRES_FAIL;
    // A source that can step back (a socket stream) is read a block at a time, and what follows
    // the head (a body, the next request) is stepped back; any other source gives one byte per
    // read, so that nothing past the head is taken from it.
    IBackBufferedSource* pBack = QueryAs<IBackBufferedSource>(pSource);
    char rgBlock[2048];
    const int32_t nBlock = pBack ? int32_t(sizeof(rgBlock)) : 1;
    int32_t nTaken = 0;
    // The head received so far is taken out of the request while this call reads (the lock is
    // not held around reads), and put back when the head is still incomplete.
    std::string rawHead;
    // A CR is part of a line end only right before its LF: one anywhere else (a "bare" CR) is
    // not taken as a space or left out silently, since whoever sits in front may read the head
    // otherwise (RFC 9112 2.2); the head is read to its end and refused.
    bool bCrPending = false;  // the last byte taken was a CR
    bool bBareCr = false;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bRawActive) {
            m_RawHead.clear();
            m_bRawCrPending = false;
            m_bRawBareCr = false;
        }
        rawHead.swap(m_RawHead);
        bCrPending = m_bRawCrPending;
        bBareCr = m_bRawBareCr;
        m_bRawActive = false;
    }
    // Room for a browser's head at once, rather than growing a line at a time.
    if (rawHead.capacity() < 1024) rawHead.reserve(1024);
    auto keepPartial = [&] {
        CAutoLock lock(ObjectLock());
        m_RawHead.swap(rawHead);
        m_bRawCrPending = bCrPending;
        m_bRawBareCr = bBareCr;
        m_bRawActive = true;
    };
    for (;;) {
        int32_t nGot = 0;
        const int32_t nRead = pSource->Read(rgBlock, nBlock, &nGot);
        if (nRead == XRES_WOULDBLOCK || (nRead >= 0 && nGot <= 0)) {
            keepPartial();
            if (pnTaken) *pnTaken = nTaken;
            return XRES_INCOMPLETE;
        }
        if (nRead < 0) {
            keepPartial();
            if (pnTaken) *pnTaken = nTaken;
            return nRead;
        }
        // The head ends at the first empty line; CR bytes are not kept, so "\r\n\r\n", "\n\n"
        // and "\n\r\n" all end it.
        int32_t nUsed = 0;
        bool bEnd = false;
        bool bTooLarge = false;
        if (bCrPending) {
            // The CR that ended the last block.
            bCrPending = false;
            if (rgBlock[0] != '\n') bBareCr = true;
        }
        if (int32_t(rawHead.size()) + nGot < kMaxHttpRequestHead) {
            // The block cannot reach the limit: copied a run at a time, up to each CR (left out)
            // or LF (where the head may end).
            const size_t nOld = rawHead.size();
            rawHead.resize(nOld + size_t(nGot));
            char* const pBase = rawHead.data();
            char* pOut = pBase + nOld;
            const char* p = rgBlock;
            const char* const pEnd = rgBlock + nGot;
            while (p < pEnd) {
                const char* pHit = FindLineByte(p, pEnd);
                std::memcpy(pOut, p, size_t(pHit - p));
                pOut += pHit - p;
                p = pHit;
                if (p == pEnd) break;
                if (*p == '\r') {
                    // A CR is left out; the usual CR LF is taken in one step.
                    ++p;
                    if (p == pEnd) {
                        bCrPending = true;
                        continue;
                    }
                    if (*p != '\n') {
                        bBareCr = true;
                        continue;
                    }
                }
                ++p;
                *pOut++ = '\n';
                const size_t n = size_t(pOut - pBase);
                if (n > 2 && pBase[n - 2] == '\n') {
                    bEnd = true;
                    break;
                }
            }
            rawHead.resize(size_t(pOut - pBase));
            nUsed = int32_t(p - rgBlock);
        }
        while (nUsed < nGot && !bEnd) {
            const char ch = rgBlock[nUsed++];
            if (bCrPending && ch != '\n') bBareCr = true;
            bCrPending = ch == '\r';
            if (ch == '\r') continue;
            rawHead.push_back(ch);
            const size_t n = rawHead.size();
            if (ch == '\n' && n > 2 && rawHead[n - 2] == '\n') {
                bEnd = true;
                break;
            }
            if (int32_t(n) >= kMaxHttpRequestHead) {
                bTooLarge = true;
                break;
            }
        }
        nTaken += nUsed;
        if (!bEnd && !bTooLarge) continue;
        if (nUsed < nGot) (void)pBack->StepBack(nGot - nUsed);  // within the block just read
        if (pnTaken) *pnTaken = nTaken;
        std::string head;
        head.swap(rawHead);
        int32_t nResult = XRES_TOOLARGE;
        if (bEnd) {
            const bool bTooLong = int32_t(head.size()) >= kMaxHttpRequestHead;
            nResult = ParseHead(std::move(head), false);
            if (bTooLong) nResult = XRES_TOOLARGE;
            else if (bBareCr && nResult == XRES_OK) nResult = XRES_BADFORMAT;
        } else if (head.find('\n') != std::string::npos) {
            // Too long: with the request line whole it is parsed (the caller tells a header
            // section too large from a request line too long by the target being set).
            (void)ParseHead(std::move(head), true);
        }
        // The buffer of the next head: kept, with its room, unless one huge head grew it or the
        // header list took it.
        if (head.capacity() >= 1024 && head.capacity() <= 8192) {
            head.clear();
            CAutoLock lock(ObjectLock());
            if (!m_bRawActive) m_RawHead.swap(head);
        }
        return nResult;
    }
}

int32_t CHttpRequest::WriteTo(IDestStream* pDest) {
    if (!pDest) return XRES_INVALIDARG;
    CStringBuilder builder;
    TRef<IHttpHeader> pHeader;
    {
        CAutoLock lock(ObjectLock());
        if (TRef<IWideString> pMethod = MethodLocked()) builder.Append(pMethod->m_pChars, pMethod->m_nLength);
        builder.AppendChar(u' ');
        const std::u16string target = ToText(TargetLocked().Get());
        if (target.empty()) {
            builder.AppendChar(u'*');
        } else {
            if (target[0] != u'/' && target != u"*" && target.rfind(u"http:", 0) != 0 && target.rfind(u"https:", 0) != 0) {
                builder.AppendChar(u'/');
            }
            builder.Append(target.data(), int32_t(target.size()));
        }
        builder.AppendChar(u' ');
        if (TRef<IWideString> pVersion = VersionLocked()) builder.Append(pVersion->m_pChars, pVersion->m_nLength);
        builder.Append(u"\r\n", 2);
        pHeader = m_pHeader;
    }
    if (pHeader) (void)pHeader->AppendTo(builder);  // always XRES_OK
    builder.Append(u"\r\n", 2);
    const std::string bytes = HttpHeadBytes(builder.GetChars(), builder.GetLength());
    return pDest->Write(bytes.data(), int32_t(bytes.size()));
}

// Per-request keys -------------------------------------------------------------------------------

int32_t CHttpRequest::EncryptRSA2(IOrlimHTTPCryptoManager* pManager, int32_t nFlag) {
    if (!pManager) return XRES_INVALIDARG;
    TRef<IOrlimHTTPCryptor> pCryptor;
    pManager->GetCryptor(pCryptor.Receive());
    if (!pCryptor) return XRES_FAIL;
    std::u16string key;
    int32_t nResult = MakeHttpRandomText(key, 16, kHttpRandomAlphabet);
    if (nResult < 0) return nResult;
    TRef<IOrlimDataBuffer> pKey = AnsiBytes(key);
    if (!pKey) return XRES_FAIL;
    (void)pCryptor->SetKey(pKey.Get());  // 16 bytes: enough for every cryptor
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_FAIL;
    TRef<IWideString> pTarget;
    GetTarget(pTarget.Receive());
    (void)pHeader->Add(MakeText(u"http-crypto-path").Get(), pTarget ? pTarget.Get() : MakeText(u"/").Get(), 0);
    nResult = pHeader->Pack(pManager, nFlag);
    if (nResult < 0) return nResult;
    std::u16string target;
    if (nFlag != 0) {
        (void)pHeader->Add(MakeText(u"rsa2").Get(), MakeText(key).Get(), 0);
        nResult = MakeHttpRandomTarget(target, 64);
        if (nResult < 0) return nResult;
    } else {
        // The key travels as the target itself.
        (void)pHeader->Add(MakeText(u"rsa2").Get(), MakeText(u"on").Get(), 0);
        target = u"/" + key;
    }
    return SetTarget(MakeText(target).Get());
}

void CHttpRequest::DecryptRSA2(IOrlimHTTPCryptoManager** ppOut, int32_t* pnDataFlag) {
    DecryptWithKeyHeader(u"rsa2", ppOut, pnDataFlag);
}

void CHttpRequest::DecryptMD5(IOrlimHTTPCryptoManager** ppOut) { DecryptWithKeyHeader(u"md5", ppOut, nullptr); }

void CHttpRequest::DecryptWithKeyHeader(const char16_t* pszKeyHeader, IOrlimHTTPCryptoManager** ppOut,
                                        int32_t* pnDataFlag) {
    if (ppOut) *ppOut = nullptr;
    if (pnDataFlag) *pnDataFlag = 0;
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader || !ppOut) return;
    TRef<IWideString> pKeyName = MakeText(pszKeyHeader);
    TRef<IWideString> pKeyValue;
    pHeader->Get(pKeyValue.Receive(), pKeyName.Get());
    if (!pKeyValue) return;
    // With the headers packed in "rsa-data" the key is the key header's value; otherwise the
    // target (without its '/') is the key.
    TRef<IWideString> pPackedData;
    pHeader->Get(pPackedData.Receive(), MakeText(u"rsa-data").Get());
    std::u16string key;
    if (pPackedData) {
        key = ToText(pKeyValue.Get());
    } else {
        TRef<IWideString> pTarget;
        GetTarget(pTarget.Receive());
        key = ToText(pTarget.Get());
        if (!key.empty() && key[0] == u'/') key.erase(0, 1);
    }
    TRef<IOrlimHTTPCryptoManager> pManager;
    if (!CreateInstanceById(pManager)) return;
    TRef<IOrlimHTTPCryptor> pCryptor;
    {
        TRef<IClassInfo> pInfo;
        if (g_pServices) g_pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, "OrlimHTTPCryptorRaiden", 0);
        pCryptor = QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
    }
    TRef<IOrlimDataBuffer> pKey = AnsiBytes(key);
    if (!pCryptor || !pKey) return;
    (void)pManager->SetCryptor(pCryptor.Get());
    (void)pCryptor->SetKey(pKey.Get());  // a short key is refused, and nothing then deciphers
    (void)pHeader->Remove(pKeyName.Get());
    int32_t nFlag = 0;
    // Without a packed block the request keeps the headers it has; the target falls back below.
    (void)pHeader->Unpack(pManager.Get(), &nFlag);
    TRef<IWideString> pPathName = MakeText(u"http-crypto-path");
    TRef<IWideString> pRealTarget;
    pHeader->Get(pRealTarget.Receive(), pPathName.Get());
    (void)SetTarget(pRealTarget ? pRealTarget.Get() : MakeText(u"/").Get());
    (void)pHeader->Remove(pPathName.Get());
    (void)ParseTarget();
    if (pnDataFlag) *pnDataFlag = nFlag;
    *ppOut = pManager.Detach();
}
