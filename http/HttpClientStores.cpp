// HttpClientStores.cpp: CHttpCookieJar and CHttpClientCredentials.
#include "http/HttpClientStores.h"

#include <new>
#include <string_view>

#include "core/IOrlimSmartArray.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimBase64.h"
#include "http/ServerText.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

TRef<IHttpHeader> ResponseHeader(IHttpClientQuery* pQuery) {
    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    TRef<IHttpHeader> pHeader;
    if (pResponse) pResponse->GetHeader(pHeader.Receive());
    return pHeader;
}

TRef<IHttpHeader> RequestHeader(IHttpClientQuery* pQuery, TRef<IHttpRequest>* pRequestOut) {
    TRef<IHttpRequest> pRequest;
    pQuery->GetRequest(pRequest.Receive());
    TRef<IHttpHeader> pHeader;
    if (pRequest) pRequest->GetHeader(pHeader.Receive());
    if (pRequestOut) *pRequestOut = pRequest;
    return pHeader;
}

std::string Utf8(IWideString* p) { return httpserver::EncodeText(p, 65001); }

// A cookie name is a token: visible ASCII without the separators. A control character (NUL, CR,
// LF among them) or a byte above 0x7E would reach the next request's "Cookie" header as it is.
bool IsCookieName(const std::u16string& name) {
    if (name.empty()) return false;
    for (char16_t c : name) {
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::u16string_view(u"()<>@,;:\\\"/[]?={}").find(c) != std::u16string_view::npos) return false;
    }
    return true;
}

// A cookie value: cookie-octets (visible ASCII but for '"', ',', ';' and '\\'), bare or between
// two double quotes; empty is allowed.
bool IsCookieValue(std::u16string_view value) {
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') value = value.substr(1, value.size() - 2);
    for (char16_t c : value) {
        const bool bOctet = c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
                            (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
        if (!bOctet) return false;
    }
    return true;
}

// Blanks and tabs around a name or a value are not part of it (a server may write "a = 1 ;").
std::u16string Trimmed(std::u16string_view text) {
    size_t nStart = 0, nEnd = text.size();
    while (nStart < nEnd && (text[nStart] == u' ' || text[nStart] == u'\t')) ++nStart;
    while (nEnd > nStart && (text[nEnd - 1] == u' ' || text[nEnd - 1] == u'\t')) --nEnd;
    return std::u16string(text.substr(nStart, nEnd - nStart));
}

}  // namespace

CHttpCookieJar::SHost* CHttpCookieJar::FindHostLocked(const std::u16string& host, bool bCreate) {
    AssertObjectLockHeld();
    for (SHost& rHost : m_Hosts) {
        if (rHost.host == host) return &rHost;
    }
    if (!bCreate) return nullptr;
    m_Hosts.push_back(SHost{host, {}});
    return &m_Hosts.back();
}

void CHttpCookieJar::StoreLocked(const std::u16string& host, const std::u16string& name, const std::u16string* pText) {
    SHost* pHost = FindHostLocked(host, true);
    for (auto it = pHost->cookies.begin(); it != pHost->cookies.end(); ++it) {
        if (it->name == name) {
            pHost->cookies.erase(it);
            break;
        }
    }
    if (pText) pHost->cookies.push_back(SCookie{name, *pText});
}

void CHttpCookieJar::ReadSetCookies(IHttpClientQuery* pQuery) {
    if (!pQuery) return;
    TRef<IHttpHeader> pHeader = ResponseHeader(pQuery);
    if (!pHeader) return;
    TRef<IOrlimSmartArray> pNames, pValues;
    pHeader->GetNames(pNames.Receive());
    pHeader->GetValues(pValues.Receive());
    if (!pNames || !pValues) return;
    const int32_t nCount = pNames->Count();
    if (nCount <= 0 || nCount != pValues->Count()) return;
    std::u16string key;
    bool bKeyTaken = false;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pName, pValue;
        pNames->GetAt(pName.Receive(), i);
        if (ToText(QueryAs<IWideString>(pName.Get())) != u"Set-Cookie") continue;
        pValues->GetAt(pValue.Receive(), i);
        std::u16string text = ToText(QueryAs<IWideString>(pValue.Get()));
        const size_t nSemicolon = text.find(u';');
        if (nSemicolon != std::u16string::npos && nSemicolon > 0) text.resize(nSemicolon);
        const size_t nEquals = text.find(u'=');
        if (nEquals == std::u16string::npos || nEquals == 0) continue;
        // A name or a value outside what a cookie may hold is refused whole: it would otherwise go
        // out again, control characters and all, in every later request to this host.
        const std::u16string name = Trimmed(std::u16string_view(text).substr(0, nEquals));
        const std::u16string value = Trimmed(std::u16string_view(text).substr(nEquals + 1));
        if (!IsCookieName(name) || !IsCookieValue(value)) continue;
        text = name + u"=" + value;
        if (!bKeyTaken) {
            TRef<IWideString> pKey;
            pQuery->GetHostKey(pKey.Receive());
            key = ToText(pKey.Get());
            bKeyTaken = true;
        }
        try {
            CAutoLock lock(ObjectLock());
            StoreLocked(key, name, &text);
        } catch (const std::bad_alloc&) {
            return;  // the jar keeps what it had; a lost cookie only costs the server a new session
        }
    }
}

void CHttpCookieJar::AddCookieHeader(IHttpClientQuery* pQuery) {
    if (!pQuery) return;
    TRef<IWideString> pKey;
    pQuery->GetHostKey(pKey.Receive());
    std::u16string text;
    {
        CAutoLock lock(ObjectLock());
        SHost* pHost = FindHostLocked(ToText(pKey.Get()), false);
        if (!pHost || pHost->cookies.empty()) return;
        for (const SCookie& cookie : pHost->cookies) text += cookie.text + u"; ";
    }
    // The request belongs to the query; setting its header needs no jar lock.
    httpserver::HeaderSet(RequestHeader(pQuery, nullptr).Get(), u"Cookie", text);
}

void CHttpCookieJar::GetCookie(IWideString** ppOut, IWideString* pHost, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pHost || !pName) return;
    const std::u16string name = ToText(pName);
    std::u16string value;
    {
        CAutoLock lock(ObjectLock());
        SHost* pRecord = FindHostLocked(ToText(pHost), false);
        if (!pRecord) return;
        bool bFound = false;
        for (const SCookie& cookie : pRecord->cookies) {
            if (cookie.name != name) continue;
            value = cookie.text.substr(std::min(cookie.text.size(), name.size() + 1));
            bFound = true;
            break;
        }
        if (!bFound) return;
    }
    *ppOut = MakeText(value).Detach();
}

int32_t CHttpCookieJar::SetCookie(IWideString* pHost, IWideString* pName, IWideString* pValue) {
    if (!pHost || !pName) return XRES_OK;
    const std::u16string name = ToText(pName);
    // Removing takes any name; a stored cookie must be one that can go out in a "Cookie" header.
    if (pValue && (!IsCookieName(name) || !IsCookieValue(ToText(pValue)))) return XRES_INVALIDARG;
    const std::u16string text = name + u"=" + ToText(pValue);
    try {
        CAutoLock lock(ObjectLock());
        StoreLocked(ToText(pHost), name, pValue ? &text : nullptr);
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CHttpClientCredentials::SetCredentials(IWideString* pHost, IWideString* pUser, IWideString* pPassword) {
    if (!pHost || !pUser || !pPassword || pHost->m_nLength == 0 || pUser->m_nLength == 0) return XRES_OK;
    const std::u16string host = ToText(pHost);
    try {
        SEntry entry{host, Utf8(pUser), Utf8(pPassword)};
        CAutoLock lock(ObjectLock());
        for (SEntry& rEntry : m_Entries) {
            if (rEntry.host == host) {
                rEntry = std::move(entry);
                return XRES_OK;
            }
        }
        m_Entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CHttpClientCredentials::ClearCredentials() {
    CAutoLock lock(ObjectLock());
    m_Entries.clear();
    return XRES_OK;
}

void CHttpClientCredentials::AddAuthorization(IHttpClientQuery* pQuery) {
    if (!pQuery) return;
    TRef<IHttpRequest> pRequest;
    TRef<IHttpHeader> pHeader = RequestHeader(pQuery, &pRequest);
    if (!pRequest || !pHeader) return;
    TRef<IWideString> pHostName;
    pRequest->GetHostName(pHostName.Receive());
    const std::u16string host = ToText(pHostName.Get());
    std::string pair;
    bool bFound = false;
    {
        CAutoLock lock(ObjectLock());
        for (const SEntry& entry : m_Entries) {
            if (entry.host != host) continue;
            pair = entry.user + ":" + entry.password;
            bFound = true;
            break;  // one entry per host
        }
    }
    if (!bFound) return;
    TRef<IOrlimBase64> pBase64;
    if (!CreateInstanceById(pBase64)) return;
    CNarrowStringRef bytes;
    MakeNarrowStringFromChars(bytes, pair.data(), int32_t(pair.size()));
    INarrowString* pCodeRaw = nullptr;
    pBase64->Encode(&pCodeRaw, bytes.Get());
    CNarrowStringRef code = CNarrowStringRef::Adopt(pCodeRaw);
    if (!code) return;
    httpserver::HeaderAdd(pHeader.Get(), u"Authorization", u"Basic " + httpserver::Widen(std::string(code.Chars(), size_t(code.Length()))));
}

bool CHttpClientCredentials::CanRetryUnauthorized(IHttpClientQuery* /*pQuery*/) { return false; }
