// HttpResponse.cpp: CHttpResponse and the status and MIME tables.
#include "http/HttpResponse.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"

namespace {

struct SStatusRow {
    int32_t nCode;
    const char16_t* pszText;
};

// Searched in order up to the closing row (code 0), whose text is the default. The texts are what
// peers have always received, odd spellings included.
static_assert(kMaxHttpRequestHead == 64 * 1024, "the 414 text names the head's bound");
constexpr SStatusRow kStatusRows[] = {
    {100, u"Continue"},
    {200, u"OK"},
    {201, u"Created"},
    {202, u"Accepted"},
    {203, u"Non-authoritative Information"},
    {204, u"No Content"},
    {205, u"Reset Content"},
    {206, u"Partial Content"},
    {301, u"Moved Permanently"},
    {302, u"Moved Temporarily"},
    {303, u"See Other"},
    {304, u"Not Modified"},
    {305, u"Use Proxy"},
    {400, u"Bad Request"},
    {401, u"Unauthorized"},
    {403, u"Forbidden"},
    {404, u"Not Found"},
    {405, u"Method not allowed"},
    {406, u"Not Acceptable"},
    {407, u"Proxy Authentication Required"},
    {408, u"Request Timeout"},
    {409, u"Conflict"},
    {410, u"Gone"},
    {411, u"Length Required"},
    {412, u"Precondition Failed"},
    {413, u"Request Entity To Long"},
    // The server's bound: path and query count alike, with the fields.
    {414, u"Request-URI Too Long. 64 KiB max for the request line and its header fields"},
    {415, u"Unsupported Media Type"},
    {500, u"Internal Server Error"},
    {501, u"Not Implemented"},
    {502, u"Bad Gateway"},
    {503, u"Service Unavailable"},
    {504, u"Gateway timeout"},
    {505, u"HTTP version not supported"},
    {507, u"Insufficient Storage"},
    {0, u"Unknown Response Code"},
};

struct SMimeRow {
    const char16_t* pszExtension;
    const char16_t* pszType;
};

constexpr SMimeRow kMimeRows[] = {
    {u"html", u"text/html"},
    {u"htm", u"text/html"},
    {u"txt", u"text/plain"},
    {u"ini", u"text/plain"},
    {u"log", u"text/plain"},
    {u"xml", u"text/xml"},
    {u"css", u"text/css"},
    {u"js", u"text/javascript"},
    {u"cab", u"application/vnd.ms-cab-compressed"},
    {u"zip", u"application/x-zip-compressed"},
    {u"rar", u"application/x-tar"},
    {u"wasm", u"application/wasm"},
    {u"png", u"image/png"},
    {u"gif", u"image/gif"},
    {u"bmp", u"image/bmp"},
    {u"jpeg", u"image/jpeg"},
    {u"jpg", u"image/jpeg"},
    {u"ico", u"image/jpeg"},
    {u"sisx", u"x-epoc/x-sisx-app"},
    {u"sis", u"x-epoc/x-sisx-app"},
};

std::u16string ToText(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

TRef<IWideString> MakeText(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

std::u16string Ascii(const char* psz) { return std::u16string(psz, psz + std::char_traits<char>::length(psz)); }

std::u16string Lower(const std::u16string& text) {
    if (text.empty()) return text;
    TRef<IWideString> p;
    ToLowerWideString(p, text.data(), int32_t(text.size()));
    return p ? ToText(p.Get()) : text;
}

std::u16string Trim(const std::u16string& text) {
    size_t nStart = 0;
    size_t nEnd = text.size();
    while (nStart < nEnd && (text[nStart] == u' ' || text[nStart] == u'\t')) ++nStart;
    while (nEnd > nStart && (text[nEnd - 1] == u' ' || text[nEnd - 1] == u'\t')) --nEnd;
    return text.substr(nStart, nEnd - nStart);
}

// The HTTP date of a Unix time in milliseconds: "Thu, 01 Jan 1970 00:00:01 GMT".
std::u16string HttpDate(int64_t nUnixMs) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t nSeconds = time_t(nUnixMs / 1000);
    struct tm parts {};
    if (!gmtime_r(&nSeconds, &parts)) return u"";
    char rgText[64];
    std::snprintf(rgText, sizeof(rgText), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday % 7],
                  parts.tm_mday, kMonths[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return Ascii(rgText);
}

TRef<IInetURL2> MakeURL() {
    TRef<IInetURL2> pURL;
    if (!g_pServices) return pURL;
    IClassInfo* pInfo = nullptr;
    g_pServices->CreateInstanceByName(&pInfo, IID_InetURL, "InetURL", 0);
    TRef<IClassInfo> info = TRef<IClassInfo>::Adopt(pInfo);
    return QueryRef<IInetURL2>(info.Get());
}

}  // namespace

const char16_t* GetHttpStatusText(int32_t nCode) noexcept {
    for (const SStatusRow& row : kStatusRows) {
        if (row.nCode == nCode || row.nCode == 0) return row.pszText;
    }
    return u"Unknown Response Code";
}

const char16_t* GetHttpMimeType(const char16_t* pName, int32_t nLength) noexcept {
    std::u16string name(pName ? pName : u"", pName ? size_t(nLength) : 0);
    const size_t nDot = name.rfind(u'.');
    const std::u16string extension = Lower(nDot == std::u16string::npos ? name : name.substr(nDot + 1));
    for (const SMimeRow& row : kMimeRows) {
        if (extension == row.pszExtension) return row.pszType;
    }
    return u"application/octet-stream";
}

CHttpResponse::CHttpResponse() noexcept : m_pOwnHeader(new (std::nothrow) CHttpHeader()) {
    m_pHeader = TRef<IHttpHeader>(m_pOwnHeader);
    m_pVersion = MakeText(u"HTTP/1.1");
    m_pStatusText = MakeText(u"OK");
}

IObject* CHttpResponse::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpResponse:
        case IID_Object:
            return Iface<IHttpResponse>();
        default:
            return ClassInfoFor(nId);
    }
}

TRef<IHttpHeader> CHttpResponse::Header() {
    CAutoLock lock(ObjectLock());
    return m_pHeader;
}

int32_t CHttpResponse::ReadFrom(ISourceStream* pSource) {
    if (!pSource) return XRES_INVALIDARG;
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_FAIL;
    (void)pHeader->Clear();
    IWideString* pRaw = nullptr;
    const int32_t nLine = pHeader->ReadLine(pSource, &pRaw);
    TRef<IWideString> pLine = TRef<IWideString>::Adopt(pRaw);
    if (nLine < 0) return nLine;
    const std::u16string line = ToText(pLine.Get());
    {
        CAutoLock lock(ObjectLock());
        const size_t nSpace = line.find(u' ');
        m_pVersion = MakeText(line.substr(0, nSpace));
        uint32_t nCode = 0;
        std::u16string text;
        if (nSpace != std::u16string::npos) {
            // The code is the (at most) three characters after the space; the text starts after
            // them and one more character.
            const std::u16string code = line.substr(nSpace + 1, 3);
            for (char16_t ch : code) {
                if (ch < u'0' || ch > u'9') break;
                nCode = nCode * 10 + uint32_t(ch - u'0');
            }
            if (line.size() > nSpace + 5) text = line.substr(nSpace + 5);
        }
        m_nCode = int32_t(nCode);
        m_pStatusText = MakeText(text);
    }
    return pHeader->ReadFrom(pSource);
}

int32_t CHttpResponse::WriteTo(IDestStream* pDest) {
    if (!pDest) return XRES_FAIL;
    CStringBuilder builder;
    TRef<IHttpHeader> pHeader;
    {
        CAutoLock lock(ObjectLock());
        if (m_pVersion) builder.Append(m_pVersion->m_pChars, m_pVersion->m_nLength);
        const std::u16string code = u" " + Ascii(std::to_string(uint32_t(m_nCode)).c_str()) + u" ";
        builder.Append(code.data(), int32_t(code.size()));
        if (m_pStatusText) builder.Append(m_pStatusText->m_pChars, m_pStatusText->m_nLength);
        builder.Append(u"\r\n", 2);
        pHeader = m_pHeader;
    }
    std::string bytes = HttpHeadBytes(builder.GetChars(), builder.GetLength());
    if (pHeader && pHeader.Get() == static_cast<IHttpHeader*>(m_pOwnHeader)) {
        m_pOwnHeader->AppendHeadBytes(bytes);
    } else if (pHeader) {
        CStringBuilder fields;
        (void)pHeader->AppendTo(fields);  // always XRES_OK
        bytes += HttpHeadBytes(fields.GetChars(), fields.GetLength());
    }
    bytes += "\r\n";
    return pDest->Write(bytes.data(), int32_t(bytes.size()));
}

void CHttpResponse::GetVersion(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IWideString>(m_pVersion).Detach();
}

int32_t CHttpResponse::SetVersion(IWideString* pVersion) {
    CAutoLock lock(ObjectLock());
    m_pVersion.Assign(pVersion);
    return XRES_OK;
}

int32_t CHttpResponse::GetCode() {
    CAutoLock lock(ObjectLock());
    return m_nCode;
}

int32_t CHttpResponse::SetCode(int32_t nCode) {
    TRef<IWideString> pText;
    MakeWideString(pText, GetHttpStatusText(nCode));
    CAutoLock lock(ObjectLock());
    m_nCode = nCode;
    m_pStatusText = pText;
    return XRES_OK;
}

void CHttpResponse::GetStatusText(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IWideString>(m_pStatusText).Detach();
}

int32_t CHttpResponse::SetStatusText(IWideString* pText) {
    CAutoLock lock(ObjectLock());
    m_pStatusText.Assign(pText);
    return XRES_OK;
}

void CHttpResponse::Dump(IWideString** ppOut) {
    if (!ppOut) return;
    CStringBuilder builder;
    const std::u16string head = u"Code: " + Ascii(std::to_string(uint32_t(GetCode())).c_str()) + u"\r\nBegin Dump\r\n";
    builder.Append(head.data(), int32_t(head.size()));
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) (void)pHeader->AppendTo(builder);  // always XRES_OK
    builder.Append(u"End Dump\r\n", 10);
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, builder.GetChars(), builder.GetLength());
    *ppOut = pText.Detach();
}

int64_t CHttpResponse::GetContentLength() {
    IWideString* pRaw = nullptr;
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) pHeader->Get(&pRaw, MakeText(u"Content-Length").Get());
    TRef<IWideString> pValue = TRef<IWideString>::Adopt(pRaw);
    if (!pValue) return -1;
    // Decimal digits only: "010" is ten bytes, not eight, and anything else is no length at all.
    // Reading a length in another radix would take the wrong number of body bytes and lose the
    // next response on a kept-alive connection.
    const std::u16string text = Trim(ToText(pValue.Get()));
    if (text.empty() || text.size() > 18) return -1;
    int64_t nLength = 0;
    for (char16_t ch : text) {
        if (ch < u'0' || ch > u'9') return -1;
        nLength = nLength * 10 + (ch - u'0');
    }
    return nLength;
}

void CHttpResponse::GetContentType(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) pHeader->Get(ppOut, MakeText(u"Content-Type").Get());
}

int32_t CHttpResponse::SetContentType(IWideString* pType) {
    TRef<IHttpHeader> pHeader = Header();
    if (pType && pHeader) (void)pHeader->Set(MakeText(u"Content-Type").Get(), pType, 0);
    return XRES_OK;
}

int32_t CHttpResponse::SetContentTypeByExtension(IWideString* pFileName) {
    if (!pFileName) return XRES_OK;
    TRef<IWideString> pType;
    MakeWideString(pType, GetHttpMimeType(pFileName->m_pChars, pFileName->m_nLength));
    return SetContentType(pType.Get());
}

void CHttpResponse::GetHeader(IHttpHeader** ppOut) {
    if (ppOut) *ppOut = Header().Detach();
}

int32_t CHttpResponse::SetHeader(IHttpHeader* pHeader) {
    CAutoLock lock(ObjectLock());
    m_pHeader.Assign(pHeader);
    return XRES_OK;
}

void CHttpResponse::GetPragma(IWideString** ppOut, IWideString* pDirective) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IHttpHeader> pHeader = Header();
    if (!pDirective || !pHeader) return;
    const std::u16string directive = Lower(ToText(pDirective));
    IOrlimSmartArray* pRawNames = nullptr;
    IOrlimSmartArray* pRawValues = nullptr;
    // Snapshots, so that the walk is not disturbed by changes made meanwhile.
    pHeader->GetNames(&pRawNames);
    pHeader->GetValues(&pRawValues);
    TRef<IOrlimSmartArray> pNames = TRef<IOrlimSmartArray>::Adopt(pRawNames);
    TRef<IOrlimSmartArray> pValues = TRef<IOrlimSmartArray>::Adopt(pRawValues);
    if (!pNames || !pValues) return;
    pNames = pNames->CloneArray();
    pValues = pValues->CloneArray();
    if (!pNames || !pValues) return;
    const int32_t nCount = std::min(pNames->Count(), pValues->Count());
    for (int32_t i = 0; i < nCount; ++i) {
        IObject* p = nullptr;
        pNames->GetAt(&p, i);
        TRef<IObject> name = TRef<IObject>::Adopt(p);
        if (Lower(ToText(QueryRef<IWideString>(name.Get()).Get())) != u"pragma") continue;
        pValues->GetAt(&p, i);
        TRef<IObject> value = TRef<IObject>::Adopt(p);
        const std::u16string text = ToText(QueryRef<IWideString>(value.Get()).Get());
        size_t nStart = 0;
        for (;;) {
            const size_t nComma = text.find(u',', nStart);
            const std::u16string item = Lower(Trim(text.substr(nStart, nComma == std::u16string::npos ? std::u16string::npos : nComma - nStart)));
            const size_t nEquals = item.find(u'=');
            if (nEquals == std::u16string::npos) {
                if (item == directive) {
                    *ppOut = MakeText(item).Detach();
                    return;
                }
            } else if (item.substr(0, nEquals) == directive) {
                std::u16string found = item.substr(nEquals + 1);
                if (found.size() >= 2 && found.front() == u'"' && found.back() == u'"') found = found.substr(1, found.size() - 2);
                if (!found.empty()) {
                    *ppOut = MakeText(found).Detach();
                    return;
                }
            }
            if (nComma == std::u16string::npos) break;
            nStart = nComma + 1;
        }
    }
}

int32_t CHttpResponse::Redirect(IWideString* pLocation) {
    (void)SetCode(302);
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) (void)pHeader->Set(MakeText(u"Location").Get(), pLocation, 0);
    return XRES_OK;
}

void CHttpResponse::GetLocation(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) pHeader->Get(ppOut, MakeText(u"Location").Get());
}

int32_t CHttpResponse::SetNoCache() {
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_OK;
    (void)pHeader->Set(MakeText(u"Pragma").Get(), MakeText(u"no-cache").Get(), 0);
    (void)pHeader->Set(MakeText(u"Cache-control").Get(),
                       MakeText(u"no-cache, no-store, must-revalidate, post-check=0, pre-check=0, s-maxage=0, max-age=0").Get(), 0);
    return XRES_OK;
}

int32_t CHttpResponse::SetMaxAge(int32_t nSeconds) {
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_OK;
    (void)pHeader->Remove(MakeText(u"Pragma").Get());
    (void)pHeader->Add(MakeText(u"Cache-Control").Get(),
                       MakeText(u"max-age=" + Ascii(std::to_string(nSeconds).c_str())).Get(), 0);
    return XRES_OK;
}

int32_t CHttpResponse::SetAttachment(IWideString* pFileName) {
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_OK;
    // The name goes inside a quoted string: '"' and '\' are escaped and line breaks left out, so a
    // file name can neither end the parameter early nor start a header of its own.
    std::u16string value = u"attachment; filename=\"";
    for (char16_t ch : ToText(pFileName)) {
        if (ch == u'\r' || ch == u'\n' || ch == 0) continue;
        if (ch == u'"' || ch == u'\\') value.push_back(u'\\');
        value.push_back(ch);
    }
    value.push_back(u'"');
    (void)pHeader->Set(MakeText(u"Content-Disposition").Get(), MakeText(value).Get(), 0);
    return SetContentTypeByExtension(pFileName);
}

int32_t CHttpResponse::SetCookie(IWideString* pName, IWideString* pValue, IWideString* pPath, int64_t nExpiryMs) {
    if (!pName) return XRES_OK;
    TRef<IHttpHeader> pHeader = Header();
    if (!pHeader) return XRES_OK;
    TRef<IInetURL2> pURL = MakeURL();
    auto escape = [&](IWideString* pText) {
        if (!pURL) return ToText(pText);
        IWideString* p = nullptr;
        pURL->Escape(&p, pText);
        TRef<IWideString> r = TRef<IWideString>::Adopt(p);
        return ToText(r.Get());
    };
    std::u16string text = escape(pName) + u"=";
    if (pValue) {
        text += escape(pValue);
    } else {
        nExpiryMs = 1;  // the first moment of 1970: the browser deletes the cookie
    }
    if (pPath && pPath->m_nLength >= 1) text += u"; path=" + ToText(pPath);
    if (nExpiryMs > 0) text += u"; expires=" + HttpDate(nExpiryMs);
    (void)pHeader->Add(MakeText(u"Set-Cookie").Get(), MakeText(text).Get(), 0);
    return XRES_OK;
}

void CHttpResponse::SetMaxBitRate(int32_t nBitsPerSecond) {
    CAutoLock lock(ObjectLock());
    m_nMaxBitRate = nBitsPerSecond;
}

int32_t CHttpResponse::GetMaxBitRate() {
    CAutoLock lock(ObjectLock());
    return m_nMaxBitRate;
}

bool CHttpResponse::IsChunked() {
    IWideString* pRaw = nullptr;
    TRef<IHttpHeader> pHeader = Header();
    if (pHeader) pHeader->Get(&pRaw, MakeText(u"Transfer-Encoding").Get());
    TRef<IWideString> pValue = TRef<IWideString>::Adopt(pRaw);
    return pValue && ToText(pValue.Get()) == u"chunked";
}
