// InetURL.cpp: the internet URL object: parsing, composing, escaping and the query arguments.
#include "core/InetURL.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ByteBuilder.h"
#include "core/HashBank.h"
#include "core/IOrlimUStringComparator.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringBuilder.h"

namespace {

// The largest port number; a port text outside 0..65535 is not a port.
constexpr int32_t kMaxPort = 65535;

inline bool IsSeparator(char16_t ch) noexcept { return ch == u'/' || ch == u'\\'; }
inline bool IsHighSurrogate(char16_t ch) noexcept { return ch >= 0xD800 && ch <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t ch) noexcept { return ch >= 0xDC00 && ch <= 0xDFFF; }

// Characters that Escape copies unchanged.
bool IsUnreserved(char16_t ch) noexcept {
    if ((ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9')) return true;
    switch (ch) {
        case u'!': case u'\'': case u'(': case u')': case u'*': case u',':
        case u'-': case u'.': case u'_': case u'~': case u'|':
            return true;
        default:
            return false;
    }
}

// The value of one hexadecimal digit, or -1 for any other character.
int32_t HexValue(char16_t ch) noexcept {
    if (ch >= u'0' && ch <= u'9') return ch - u'0';
    if (ch >= u'A' && ch <= u'F') return ch - u'A' + 10;
    if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
    return -1;
}

// The value of nDigits hexadecimal digits at p, or -1 when one of them is not a digit. The caller
// has checked that they lie inside the text.
int32_t HexNumber(const char16_t* p, int32_t nDigits) noexcept {
    int32_t nValue = 0;
    for (int32_t i = 0; i < nDigits; ++i) {
        const int32_t nDigit = HexValue(p[i]);
        if (nDigit < 0) return -1;
        nValue = nValue * 16 + nDigit;
    }
    return nValue;
}

void AppendPercentByte(CStringBuilder& builder, uint8_t nByte) noexcept {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    builder.AppendChar(u'%');
    builder.AppendChar(kDigits[nByte >> 4]);
    builder.AppendChar(kDigits[nByte & 15]);
}

// Searches of [nStart, nEnd) of p: the first index holding ch (or any unit of pszSet), else -1.
int32_t FindChar(const char16_t* p, int32_t nStart, int32_t nEnd, char16_t ch) noexcept {
    for (int32_t i = nStart; i < nEnd; ++i) {
        if (p[i] == ch) return i;
    }
    return -1;
}
int32_t FindLastChar(const char16_t* p, int32_t nStart, int32_t nEnd, char16_t ch) noexcept {
    for (int32_t i = nEnd - 1; i >= nStart; --i) {
        if (p[i] == ch) return i;
    }
    return -1;
}
int32_t FindAnyOf(const char16_t* p, int32_t nStart, int32_t nEnd, const char16_t* pszSet) noexcept {
    for (int32_t i = nStart; i < nEnd; ++i) {
        for (const char16_t* s = pszSet; *s; ++s) {
            if (p[i] == *s) return i;
        }
    }
    return -1;
}
// The first index of "://" in [0, n), else -1.
int32_t FindSchemeEnd(const char16_t* p, int32_t n) noexcept {
    for (int32_t i = 0; i + 2 < n; ++i) {
        if (p[i] == u':' && p[i + 1] == u'/' && p[i + 2] == u'/') return i;
    }
    return -1;
}

bool TextEquals(const char16_t* p, int32_t n, const char16_t* pszOther) noexcept {
    return CompareWideStrings(p, n, pszOther, -1) == 0;
}

bool ContainsAny(IWideString* pText, const char16_t* pszSet) noexcept {
    return FindAnyOf(pText->m_pChars, 0, pText->m_nLength, pszSet) >= 0;
}

// The wide string an array or enumerator item stands for (borrowed), or null.
IWideString* AsText(IObject* pItem) noexcept { return QueryAs<IWideString>(pItem); }

}  // namespace

template <class TInfo>
TInetURL<TInfo>::TInetURL() noexcept {
    (void)CreateInstanceById(m_pStrings);
    (void)CreateInstanceById(m_pConverter);
    TRef<IOrlimUStringComparator> pComparator;
    if (CreateInstanceById(pComparator)) m_pComparator = TRef<IKeyComparator>(pComparator.Get());
}

template <class TInfo>
IObject* TInetURL<TInfo>::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_InetURL2:
        case IID_InetURL:
        case IID_Object:
            return this->template Iface<IInetURL2>();
        case IID_Cloneable:
            return this->template Iface<ICloneable>();
        case IID_ClassPriority:
            return this->template Iface<IClassPriority>();
        default:
            return this->ClassInfoFor(nId);
    }
}

// ---------------------------------------------------------------------------------------------
// Cloning

template <class TInfo>
template <class TOther>
void TInetURL<TInfo>::CopyFrom(TInetURL<TOther>& source) noexcept {
    // This object is new and not yet shared: only the source needs its lock.
    CAutoLock lock(source.ObjectLock());
    m_sScheme = source.m_sScheme;
    m_sUser = source.m_sUser;
    m_sPassword = source.m_sPassword;
    m_sHost = source.m_sHost;
    m_nPort = source.m_nPort;
    m_bFolder = source.m_bFolder;
    m_sRawQuery = source.m_sRawQuery;
    m_nCodePage.store(source.m_nCodePage.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (source.m_pSegments) m_pSegments = source.m_pSegments->CloneArray();
    if (source.m_pArgNames) m_pArgNames = source.m_pArgNames->CloneArray();
    if (source.m_pArgValues) {
        IObject* p = nullptr;
        source.m_pArgValues->Clone(&p);
        TRef<IObject> pClone = TRef<IObject>::Adopt(p);
        m_pArgValues = QueryRef<IOrlimSmartHashBank>(pClone.Get());
    }
}

template <class TInfo>
void TInetURL<TInfo>::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    // Always the plain "InetURL", whichever class this object is.
    CInetURL* pClone = new (std::nothrow) CInetURL();
    if (!pClone) return;
    TRef<IInetURL2> pResult(static_cast<IInetURL2*>(pClone));
    pClone->CopyFrom(*this);
    *ppOut = static_cast<IObject*>(pResult.Detach());
}

// ---------------------------------------------------------------------------------------------
// Parsing

template <class TInfo>
int32_t TInetURL<TInfo>::Parse(IWideString* pText) {
    if (!pText || pText->m_nLength <= 0) return XRES_INVALIDARG;
    if (!m_pStrings) return XRES_NOTREADY;
    SDropped dropped;  // released after the lock
    CAutoLock lock(this->ObjectLock());

    CWideStringRef sText;
    m_pStrings->TrimWide(sText.Receive(), pText->m_pChars, pText->m_nLength);
    dropped.sScheme = std::move(m_sScheme);
    dropped.sUser = std::move(m_sUser);
    dropped.sPassword = std::move(m_sPassword);
    dropped.sHost = std::move(m_sHost);
    dropped.sRawQuery = std::move(m_sRawQuery);
    dropped.pSegments = std::move(m_pSegments);
    dropped.pArgNames = std::move(m_pArgNames);
    dropped.pArgValues = std::move(m_pArgValues);
    m_bFolder = true;

    const char16_t* p = sText.Chars();
    const int32_t n = sText.Length();
    if (n <= 0) return XRES_BADURL;

    const int32_t nSchemeEnd = FindSchemeEnd(p, n);
    if (nSchemeEnd <= 0) return XRES_BADURL;
    m_sScheme = MakeText(p, nSchemeEnd);
    // These belong to other parsers of the URL manager, which tries them after this one.
    if (TextEquals(p, nSchemeEnd, u"temp") || TextEquals(p, nSchemeEnd, u"assets")) return XRES_BADURL;

    const int32_t nAuthority = nSchemeEnd + 3;
    if (nAuthority >= n) return XRES_BADURL;
    int32_t nPath = FindAnyOf(p, nAuthority, n, u"\\/?");
    if (nPath < 0) nPath = n;
    if (nPath == nAuthority) return XRES_BADURL;
    const int32_t nResult = ParseAuthority(p, nAuthority, nPath);
    if (nResult < 0) return nResult;

    if (nPath < n && IsSeparator(p[nPath])) ++nPath;
    if (nPath >= n) return XRES_OK;
    int32_t nQuery = FindChar(p, nPath, n, u'?');
    if (nQuery < 0) nQuery = n;
    {
        // The path is unescaped as a whole before it is cut, so an escaped separator separates.
        CWideStringRef sPath = MakeText(p + nPath, nQuery - nPath);
        CWideStringRef sUnescaped;
        Unescape(sUnescaped.Receive(), sPath.Get());
        // An empty path ("host?query") leaves the path empty and the folder flag set.
        (void)AppendPath(sUnescaped.Get());
    }
    if (nQuery + 1 < n) return ParseQuery(p, nQuery + 1, n);
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::ParseAuthority(const char16_t* p, int32_t nStart, int32_t nEnd) noexcept {
    const int32_t nAt = FindChar(p, nStart, nEnd, u'@');
    if (nAt >= 0) {
        const int32_t nColon = FindChar(p, nStart, nAt, u':');
        if (nColon < 0) {
            if (nAt == nStart) return XRES_BADURL;  // an empty user
            m_sUser = MakeText(p + nStart, nAt - nStart);
        } else {
            if (nColon == nStart) return XRES_BADURL;
            m_sUser = MakeText(p + nStart, nColon - nStart);
            m_sPassword = MakeText(p + nColon + 1, nAt - nColon - 1);  // may be empty
        }
        nStart = nAt + 1;
    }
    // User information right before the end of the authority ("web://user@/x") leaves no host, and
    // without a host the user cannot be written back and the path would read as the host.
    if (nStart >= nEnd) return XRES_BADURL;
    return ParseHostAndPort(p, nStart, nEnd);
}

template <class TInfo>
int32_t TInetURL<TInfo>::ParseHostAndPort(const char16_t* p, int32_t nStart, int32_t nEnd) noexcept {
    int32_t nColon = -1;
    const int32_t nBracket = p[nStart] == u'[' ? FindChar(p, nStart, nEnd, u']') : -1;
    if (nBracket >= 0) {
        // An IPv6 literal: its own colons are not the port's. Only ":port" may follow it.
        if (nBracket + 1 < nEnd) {
            if (p[nBracket + 1] != u':') {
                m_sHost = MakeText(p + nStart, nEnd - nStart);
                m_nPort = 0;
                return XRES_BADURL;
            }
            nColon = nBracket + 1;
        }
    } else {
        nColon = FindLastChar(p, nStart, nEnd, u':');
    }
    if (nColon < 0) {
        m_sHost = MakeText(p + nStart, nEnd - nStart);
        return XRES_OK;
    }
    m_sHost = MakeText(p + nStart, nColon - nStart);
    // A host must be there, and only a bracketed address may hold colons: "web://:0/" and
    // "web://h:1:0" would be written as texts that read back differently.
    if (nColon == nStart || (nBracket < 0 && FindChar(p, nStart, nColon, u':') >= 0)) {
        m_nPort = 0;
        return XRES_BADURL;
    }

    // The port text must be a whole number from 0 to 65535: an empty text, a sign, trailing
    // characters (the number parser stops quietly at a blank) or an embedded NUL are refused.
    const int32_t nPortLength = nEnd - nColon - 1;
    bool bValid = nPortLength > 0 && FindChar(p, nColon + 1, nEnd, 0) < 0;
    int32_t nPort = 0;
    if (bValid) {
        CWideStringRef sPort = MakeText(p + nColon + 1, nPortLength);
        int32_t nStatus = -1;
        TRef<IWideString> pRest;
        nPort = ParseInt(sPort.Chars(), &nStatus, &pRest);
        bValid = nStatus == 0 && (!pRest || pRest->m_nLength == 0) && nPort >= 0 && nPort <= kMaxPort;
    }
    if (!bValid) {
        m_nPort = 0;
        return XRES_BADURL;
    }
    m_nPort = nPort;
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::ParseQuery(const char16_t* p, int32_t nStart, int32_t nEnd) noexcept {
    m_sRawQuery = MakeText(p + nStart, nEnd - nStart);
    // The pairs are unescaped first; a name that comes again later is added only at its last
    // place, which leaves the names in the order and with the values that adding every pair in
    // turn gives (a repeated name moves to the end with its latest value), without searching the
    // name list once per repeat.
    struct SPair {
        CWideStringRef sName;
        CWideStringRef sValue;
    };
    std::vector<SPair> pairs;
    std::unordered_map<std::u16string_view, int32_t> lastOf;
    try {
        for (int32_t nPair = nStart; nPair < nEnd;) {
            int32_t nPairEnd = FindChar(p, nPair, nEnd, u'&');
            if (nPairEnd < 0) nPairEnd = nEnd;
            int32_t nEquals = FindChar(p, nPair, nPairEnd, u'=');
            if (nEquals < 0) nEquals = nPairEnd;
            CWideStringRef sName = MakeText(p + nPair, nEquals - nPair);
            CWideStringRef sValue = MakeText(p + nEquals + 1, nPairEnd - nEquals - 1);
            SPair pair;
            Unescape(pair.sName.Receive(), sName.Get());
            Unescape(pair.sValue.Receive(), sValue.Get());
            pairs.push_back(std::move(pair));
            nPair = nPairEnd + 1;
        }
        lastOf.reserve(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            const IWideString* pName = pairs[i].sName.Get();
            if (!pName) continue;
            lastOf[std::u16string_view(pName->m_pChars, size_t(pName->m_nLength))] = int32_t(i);
        }
    } catch (...) {
        return XRES_FAIL;  // no memory for the pairs: the query gives no arguments
    }
    int32_t nResult = XRES_OK;
    for (size_t i = 0; i < pairs.size(); ++i) {
        IWideString* pName = pairs[i].sName.Get();
        if (pName) {
            const auto it = lastOf.find(std::u16string_view(pName->m_pChars, size_t(pName->m_nLength)));
            if (it != lastOf.end() && it->second != int32_t(i)) continue;
        }
        nResult = AddArgument(pName, pairs[i].sValue.Get());
        if (nResult < 0) break;
    }
    return nResult;
}

// ---------------------------------------------------------------------------------------------
// Path

template <class TInfo>
int32_t TInetURL<TInfo>::AppendPath(IWideString* pText) {
    if (!pText) return XRES_INVALIDARG;
    const char16_t* p = pText->m_pChars;
    int32_t n = pText->m_nLength;
    if (n > 0 && IsSeparator(p[0])) {
        ++p;
        --n;
    }
    if (n <= 0) return XRES_INVALIDARG;

    CAutoLock lock(this->ObjectLock());
    // Without a closing separator the last piece is a file name.
    m_bFolder = IsSeparator(p[n - 1]);
    if (!EnsureSegments()) return XRES_FAIL;
    int32_t nPiece = 0;
    for (int32_t i = 0; i <= n; ++i) {
        const bool bEnd = i == n;
        if (bEnd ? m_bFolder : !IsSeparator(p[i])) continue;
        CWideStringRef sSegment = MakeText(p + nPiece, i - nPiece);
        if (!sSegment) return XRES_FAIL;
        const int32_t nResult = m_pSegments->Add(sSegment.Get());
        if (nResult < 0) return nResult;
        nPiece = i + 1;
    }
    return XRES_OK;
}

template <class TInfo>
void TInetURL<TInfo>::GetFileName(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(this->ObjectLock());
    if (!m_pSegments) return;
    const int32_t nCount = m_pSegments->Count();
    if (nCount <= 0) return;
    TRef<IObject> pLast = m_pSegments->At(nCount - 1);
    TRef<IWideString> pName(AsText(pLast.Get()));
    *ppOut = pName.Detach();
}

template <class TInfo>
void TInetURL<TInfo>::GetPathSegments(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(this->ObjectLock());
    TRef<IOrlimSmartArray> pSegments(m_pSegments);
    *ppOut = pSegments.Detach();
}

template <class TInfo>
bool TInetURL<TInfo>::IsFolder() {
    CAutoLock lock(this->ObjectLock());
    return m_bFolder;
}

template <class TInfo>
int32_t TInetURL<TInfo>::RemoveFileName() {
    CAutoLock lock(this->ObjectLock());
    if (m_bFolder) return -1;
    if (m_pSegments) {
        const int32_t nCount = m_pSegments->Count();
        if (nCount > 0) (void)m_pSegments->RemoveAt(nCount - 1);
    }
    m_bFolder = true;
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::RemoveLastFolder() {
    CAutoLock lock(this->ObjectLock());
    if (!m_bFolder) return -1;
    if (m_pSegments) {
        const int32_t nCount = m_pSegments->Count();
        if (nCount > 0) (void)m_pSegments->RemoveAt(nCount - 1);
    }
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// Text

template <class TInfo>
void TInetURL<TInfo>::AppendEscaped(CStringBuilder& builder, IWideString* pText) noexcept {
    CWideStringRef sEscaped;
    Escape(sEscaped.Receive(), pText);
    builder.AppendString(sEscaped.Get());
}

template <class TInfo>
void TInetURL<TInfo>::AppendPathText(CStringBuilder& builder) noexcept {
    const bool bHost = bool(m_sHost);
    const int32_t nCount = m_pSegments ? m_pSegments->Count() : 0;
    if (bHost && nCount > 0) {
        // Parse skips the separator after the host and AppendPath one more, so a path whose first
        // segment is empty needs one separator more to read back the same.
        TRef<IObject> pFirst = m_pSegments->At(0);
        IWideString* pText = AsText(pFirst.Get());
        if (!pText || pText->m_nLength == 0) builder.AppendChar(u'/');
    }
    for (int32_t i = 0; i < nCount; ++i) {
        if (bHost || i > 0) builder.AppendChar(u'/');
        TRef<IObject> pSegment = m_pSegments->At(i);
        AppendEscaped(builder, AsText(pSegment.Get()));
    }
    if (m_bFolder) builder.AppendChar(u'/');
}

template <class TInfo>
void TInetURL<TInfo>::AppendQueryText(CStringBuilder& builder) noexcept {
    if (!m_pArgNames || !m_pArgValues) return;
    const int32_t nCount = m_pArgNames->Count();
    IBankReader* pReader = m_pArgValues->Reader();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pName = m_pArgNames->At(i);
        TRef<IObject> pValue;
        if (pReader && pName) pReader->Get(pValue.Receive(), pName.Get());
        builder.AppendChar(i == 0 ? u'?' : u'&');
        AppendEscaped(builder, AsText(pName.Get()));
        builder.AppendChar(u'=');
        AppendEscaped(builder, AsText(pValue.Get()));
    }
}

template <class TInfo>
void TInetURL<TInfo>::ToText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CStringBuilder builder;
    {
        CAutoLock lock(this->ObjectLock());
        if (m_sScheme) {
            builder.AppendString(m_sScheme.Get());
            builder.Append(u"://", 3);
        }
        // User information and port are written only with a host, all of them as stored.
        if (m_sHost) {
            if (m_sUser) {
                builder.AppendString(m_sUser.Get());
                if (m_sPassword) {
                    builder.AppendChar(u':');
                    builder.AppendString(m_sPassword.Get());
                }
                builder.AppendChar(u'@');
            }
            builder.AppendString(m_sHost.Get());
            // Port 0 too: a parsed ":0" must read back as port 0, not as no port.
            if (m_nPort >= 0) {
                builder.AppendChar(u':');
                builder.AppendInt(m_nPort);
            }
        }
        AppendPathText(builder);
        AppendQueryText(builder);
    }
    builder.ToString(ppOut);
}

template <class TInfo>
void TInetURL<TInfo>::GetPathText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CStringBuilder builder;
    {
        CAutoLock lock(this->ObjectLock());
        AppendPathText(builder);
    }
    builder.ToString(ppOut);
}

template <class TInfo>
void TInetURL<TInfo>::GetQueryText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CStringBuilder builder;
    {
        CAutoLock lock(this->ObjectLock());
        AppendQueryText(builder);
    }
    builder.ToString(ppOut);
}

template <class TInfo>
void TInetURL<TInfo>::GetPathAndQuery(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CStringBuilder builder;
    {
        CAutoLock lock(this->ObjectLock());
        AppendPathText(builder);
        AppendQueryText(builder);
    }
    builder.ToString(ppOut);
}

// ---------------------------------------------------------------------------------------------
// Parts

namespace {
// Hands out a member string with a reference.
void CopyOut(IWideString** ppOut, const CWideStringRef& sValue) noexcept {
    TRef<IWideString> p(sValue.Get());
    *ppOut = p.Detach();
}
}  // namespace

template <class TInfo>
void TInetURL<TInfo>::GetScheme(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(this->ObjectLock());
    CopyOut(ppOut, m_sScheme);
}

template <class TInfo>
void TInetURL<TInfo>::GetHost(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(this->ObjectLock());
    CopyOut(ppOut, m_sHost);
}

template <class TInfo>
int32_t TInetURL<TInfo>::GetPort() {
    CAutoLock lock(this->ObjectLock());
    return m_nPort;
}

template <class TInfo>
void TInetURL<TInfo>::GetUser(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(this->ObjectLock());
    CopyOut(ppOut, m_sUser);
}

template <class TInfo>
void TInetURL<TInfo>::GetPassword(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(this->ObjectLock());
    CopyOut(ppOut, m_sPassword);
}

template <class TInfo>
void TInetURL<TInfo>::GetRawQuery(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(this->ObjectLock());
    CopyOut(ppOut, m_sRawQuery);
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetScheme(IWideString* pScheme) {
    if (pScheme && (pScheme->m_nLength == 0 || ContainsAny(pScheme, u":"))) return XRES_INVALIDARG;
    CWideStringRef sOld;
    CAutoLock lock(this->ObjectLock());
    sOld = std::move(m_sScheme);
    m_sScheme = CWideStringRef(pScheme);
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetHost(IWideString* pHost) {
    CWideStringRef sOld;
    CAutoLock lock(this->ObjectLock());
    sOld = std::move(m_sHost);
    m_sHost = CWideStringRef(pHost);
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetPort(int32_t nPort) {
    if (nPort > kMaxPort) return XRES_INVALIDARG;
    CAutoLock lock(this->ObjectLock());
    m_nPort = nPort < -1 ? -1 : nPort;
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetUser(IWideString* pUser) {
    if (pUser && (pUser->m_nLength == 0 || ContainsAny(pUser, u":@"))) return XRES_INVALIDARG;
    CWideStringRef sOld;
    CAutoLock lock(this->ObjectLock());
    sOld = std::move(m_sUser);
    m_sUser = CWideStringRef(pUser);
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetPassword(IWideString* pPassword) {
    if (pPassword && ContainsAny(pPassword, u":@")) return XRES_INVALIDARG;
    CWideStringRef sOld;
    CAutoLock lock(this->ObjectLock());
    sOld = std::move(m_sPassword);
    m_sPassword = CWideStringRef(pPassword);
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetCodePage(int32_t nCodePage) {
    m_nCodePage.store(nCodePage, std::memory_order_relaxed);
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// Arguments

template <class TInfo>
bool TInetURL<TInfo>::EnsureSegments() noexcept {
    return EnsureInstance(m_pSegments);
}

template <class TInfo>
bool TInetURL<TInfo>::EnsureValueBank() noexcept {
    if (!m_pArgValues) CreateSmartHashBank(m_pArgValues.Receive(), m_pComparator.Get(), 0);
    return bool(m_pArgValues);
}

template <class TInfo>
bool TInetURL<TInfo>::EnsureArguments() noexcept {
    return EnsureInstance(m_pArgNames) && EnsureValueBank();
}

template <class TInfo>
void TInetURL<TInfo>::GetArgument(IWideString** ppOut, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pName || pName->m_nLength == 0) return;
    TRef<IObject> pValue;
    {
        CAutoLock lock(this->ObjectLock());
        if (!m_pArgValues) return;
        IBankReader* pReader = m_pArgValues->Reader();
        if (pReader) pReader->Get(pValue.Receive(), pName);
    }
    TRef<IWideString> pText(AsText(pValue.Get()));
    *ppOut = pText.Detach();
}

template <class TInfo>
void TInetURL<TInfo>::GetArgumentNames(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(this->ObjectLock());
    if (m_pArgNames) m_pArgNames->GetEnumerator(ppOut);
}

template <class TInfo>
void TInetURL<TInfo>::GetArguments(IOrlimSmartHashBank** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IObject> pClone;
    {
        CAutoLock lock(this->ObjectLock());
        if (!EnsureValueBank()) return;
        m_pArgValues->Clone(pClone.Receive());
    }
    TRef<IOrlimSmartHashBank> pBank = QueryRef<IOrlimSmartHashBank>(pClone.Get());
    *ppOut = pBank.Detach();
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetArguments(IOrlimSmartBank2* pBank) {
    if (!pBank) return -1;
    TRef<IEnumerator> pKeys;
    pBank->GetKeyEnumerator(pKeys.Receive());
    IBankReader* pReader = pBank->Reader();
    if (!pKeys || !pReader) return XRES_OK;
    // The other bank's lock is taken inside ours; it never calls back into a URL.
    CAutoLock lock(this->ObjectLock());
    while (pKeys->MoveNext()) {
        IObject* pKey = pKeys->Current();
        IWideString* pName = AsText(pKey);
        if (!pName) continue;  // only text keys name arguments
        TRef<IObject> pValue;
        pReader->Get(pValue.Receive(), pKey);
        if (!pValue) {
            (void)RemoveArgument(pName);
        } else if (IWideString* pText = AsText(pValue.Get())) {
            (void)AddArgument(pName, pText);
        }
    }
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::AddArgument(IWideString* pName, IWideString* pValue) {
    if (!pName) return XRES_INVALIDARG;
    if (pName->m_nLength == 0) return 1;
    CAutoLock lock(this->ObjectLock());
    (void)RemoveArgument(pName);
    if (!EnsureArguments()) return XRES_FAIL;
    CWideStringRef sValue(pValue);
    if (!sValue) sValue = MakeText(nullptr, 0);
    int32_t nResult = m_pArgNames->Add(pName);
    if (nResult < 0) return nResult;
    IBankWriter* pWriter = m_pArgValues->Writer();
    nResult = pWriter ? pWriter->Put(pName, sValue.Get()) : XRES_FAIL;
    if (nResult < 0) {
        // Keep the name list and the bank in step: a name without a value is taken out again.
        (void)m_pArgNames->RemoveAt(m_pArgNames->Count() - 1);
        return nResult;
    }
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::SetArgument(IWideString* pName, IWideString* pValue) {
    if (!pName || !pValue) return -1;
    // The lock is re-entrant: AddArgument and RemoveArgument take it again, and holding it over
    // the whole change keeps the containers from being replaced between the steps.
    CAutoLock lock(this->ObjectLock());
    if (!m_pArgNames || !m_pArgValues) return AddArgument(pName, pValue);
    (void)RemoveArgument(pName);
    int32_t nResult = m_pArgNames->Add(pName);
    if (nResult < 0) return nResult;
    IBankWriter* pWriter = m_pArgValues->Writer();
    nResult = pWriter ? pWriter->Put(pName, pValue) : XRES_FAIL;
    if (nResult < 0) {
        (void)m_pArgNames->RemoveAt(m_pArgNames->Count() - 1);
        return nResult;
    }
    return XRES_OK;
}

template <class TInfo>
int32_t TInetURL<TInfo>::RemoveArgument(IWideString* pName) {
    if (!pName) return -1;
    CAutoLock lock(this->ObjectLock());
    if (!m_pArgNames || !m_pArgValues) return -1;
    // Every name of the list has its value in the bank: a name the bank does not hold is not in
    // the list either, and the list (searched one name after another) is left alone.
    if (m_pArgValues->Remove(pName) == XRES_NOTFOUND) return XRES_OK;
    const int32_t nIndex = m_pArgNames->IndexOf(pName, m_pComparator.Get());
    if (nIndex >= 0) (void)m_pArgNames->RemoveAt(nIndex);
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// Escaping

template <class TInfo>
void TInetURL<TInfo>::AppendCodePageBytes(CByteBuilder& rBytes, const char16_t* pText, bool bPair,
                                          int32_t nCodePage) noexcept {
    if (!m_pConverter) return;
    CNarrowStringRef sBytes;
    m_pConverter->ToNarrowChars(sBytes.Receive(), nCodePage, pText, bPair ? 2 : 1);
    rBytes.Append(sBytes.Chars(), sBytes.Length());
}

template <class TInfo>
void TInetURL<TInfo>::Escape(IWideString** ppOut, IWideString* pText) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText || pText->m_nLength <= 0) {
        if (m_pStrings) m_pStrings->EmptyWide(ppOut);
        return;
    }
    const char16_t* p = pText->m_pChars;
    const int32_t n = pText->m_nLength;
    int32_t nFirst = 0;
    while (nFirst < n && IsUnreserved(p[nFirst])) ++nFirst;
    if (nFirst == n) {
        TRef<IWideString> pSame(pText);
        *ppOut = pSame.Detach();
        return;
    }

    const int32_t nCodePage = m_nCodePage.load(std::memory_order_relaxed);
    const bool bAsciiDirect = nCodePage == 65001 || nCodePage == 0;
    CStringBuilder builder;
    builder.Append(p, nFirst);
    for (int32_t i = nFirst; i < n; ++i) {
        const char16_t ch = p[i];
        if (IsUnreserved(ch)) {
            builder.AppendChar(ch);
        } else if (ch < 0x80 && bAsciiDirect) {
            AppendPercentByte(builder, uint8_t(ch));
        } else {
            // A surrogate pair is one character: converted apart, each half would become a
            // replacement character.
            const bool bPair = IsHighSurrogate(ch) && i + 1 < n && IsLowSurrogate(p[i + 1]);
            CByteBuilder bytes;
            AppendCodePageBytes(bytes, p + i, bPair, nCodePage);
            for (int32_t k = 0; k < bytes.GetLength(); ++k) AppendPercentByte(builder, bytes.GetData()[k]);
            if (bPair) ++i;
        }
    }
    builder.ToString(ppOut);
}

template <class TInfo>
void TInetURL<TInfo>::Unescape(IWideString** ppOut, IWideString* pText) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText || pText->m_nLength <= 0) {
        if (m_pStrings) m_pStrings->EmptyWide(ppOut);
        return;
    }
    const char16_t* p = pText->m_pChars;
    const int32_t n = pText->m_nLength;
    if (FindAnyOf(p, 0, n, u"%+") < 0 || !m_pConverter) {
        TRef<IWideString> pSame(pText);
        *ppOut = pSame.Detach();
        return;
    }

    const int32_t nCodePage = m_nCodePage.load(std::memory_order_relaxed);
    CByteBuilder bytes;
    for (int32_t i = 0; i < n;) {
        const char16_t ch = p[i];
        if (ch == u'%') {
            // "%uXXXX": one UTF-16 unit; a high surrogate followed by "%uXXXX" holding a low one
            // forms a pair, converted together.
            const int32_t nUnit = (i + 5 < n && p[i + 1] == u'u') ? HexNumber(p + i + 2, 4) : -1;
            if (nUnit >= 0) {
                char16_t rgUnits[2] = {char16_t(nUnit), 0};
                bool bPair = false;
                if (IsHighSurrogate(rgUnits[0]) && i + 11 < n && p[i + 6] == u'%' && p[i + 7] == u'u') {
                    const int32_t nLow = HexNumber(p + i + 8, 4);
                    bPair = nLow >= 0 && IsLowSurrogate(char16_t(nLow));
                    if (bPair) rgUnits[1] = char16_t(nLow);
                }
                AppendCodePageBytes(bytes, rgUnits, bPair, nCodePage);
                i += bPair ? 12 : 6;
                continue;
            }
            // "%XX": one byte. A '%' without two hexadecimal digits stays a '%'.
            const int32_t nByte = i + 2 < n ? HexNumber(p + i + 1, 2) : -1;
            if (nByte >= 0) {
                const uint8_t b = uint8_t(nByte);
                bytes.Append(&b, 1);
                i += 3;
                continue;
            }
            bytes.Append("%", 1);
            ++i;
        } else if (ch == u'+') {
            bytes.Append(" ", 1);
            ++i;
        } else if (ch < 0x80) {
            const char b = char(ch);
            bytes.Append(&b, 1);
            ++i;
        } else {
            const bool bPair = IsHighSurrogate(ch) && i + 1 < n && IsLowSurrogate(p[i + 1]);
            AppendCodePageBytes(bytes, p + i, bPair, nCodePage);
            i += bPair ? 2 : 1;
        }
    }
    if (bytes.GetLength() == 0) {
        if (m_pStrings) m_pStrings->EmptyWide(ppOut);
        return;
    }
    m_pConverter->ToWideChars(ppOut, nCodePage, reinterpret_cast<const char*>(bytes.GetData()),
                              bytes.GetLength());
}

// ---------------------------------------------------------------------------------------------
// Helpers

template <class TInfo>
CWideStringRef TInetURL<TInfo>::MakeText(const char16_t* pText, int32_t nLength) noexcept {
    CWideStringRef sText;
    if (!m_pStrings) return sText;
    if (!pText || nLength <= 0) {
        m_pStrings->EmptyWide(sText.Receive());
    } else {
        m_pStrings->CreateWide(sText.Receive(), pText, nLength);
    }
    return sText;
}

template class TInetURL<TClassInfo<IID_InetURL, 0, 1>>;
template class TInetURL<TClassInfo<IID_InetURL2, 0, 1111>>;

void RegisterInetURLClasses() noexcept {
    BindRegisteredClass(IID_InetURL, 0, ConstructClass<CInetURL>);
    BindRegisteredClass(IID_InetURL2, 0, ConstructClass<CInetURL2>);
}
