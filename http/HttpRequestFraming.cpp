// HttpRequestFraming.cpp: request-head rules (framing, persistence, refusals) and header tokens.
#include "http/HttpRequestFraming.h"

#include <algorithm>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "http/HttpHeader.h"
#include "http/HttpRequest.h"
#include "http/IHttpHeader.h"
#include "kernel/IHttpRequest.h"

namespace {

bool IsBlank(char16_t ch) noexcept { return ch == u' ' || ch == u'\t'; }

// RFC 9110 token characters.
bool IsTokenChar(char16_t ch) noexcept {
    if ((ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || (ch >= u'0' && ch <= u'9')) return true;
    switch (ch) {
        case u'!': case u'#': case u'$': case u'%': case u'&': case u'\'': case u'*': case u'+':
        case u'-': case u'.': case u'^': case u'_': case u'`': case u'|': case u'~':
            return true;
        default:
            return false;
    }
}

bool IsToken(const std::u16string& text) noexcept {
    if (text.empty()) return false;
    for (char16_t ch : text) {
        if (!IsTokenChar(ch)) return false;
    }
    return true;
}

char16_t Lower(char16_t ch) noexcept { return ch >= u'A' && ch <= u'Z' ? char16_t(ch - u'A' + u'a') : ch; }

bool EqualsNoCase(const std::u16string& a, const char16_t* pszB) noexcept {
    size_t i = 0;
    for (; pszB[i]; ++i) {
        if (i >= a.size() || Lower(a[i]) != Lower(pszB[i])) return false;
    }
    return i == a.size();
}

std::u16string Trim(const std::u16string& text) {
    size_t a = 0, b = text.size();
    while (a < b && IsBlank(text[a])) ++a;
    while (b > a && IsBlank(text[b - 1])) --b;
    return text.substr(a, b - a);
}

// The comma-separated pieces of a value, trimmed; empty pieces dropped.
std::vector<std::u16string> ListItems(const std::u16string& value) {
    std::vector<std::u16string> items;
    size_t nStart = 0;
    while (nStart <= value.size()) {
        size_t nEnd = value.find(u',', nStart);
        if (nEnd == std::u16string::npos) nEnd = value.size();
        std::u16string item = Trim(value.substr(nStart, nEnd - nStart));
        if (!item.empty()) items.push_back(std::move(item));
        nStart = nEnd + 1;
    }
    return items;
}

// A Content-Length item: decimal digits only, at most 18 of them (no overflow); -1 otherwise.
int64_t ContentLengthValue(const std::u16string& item) noexcept {
    if (item.empty() || item.size() > 18) return -1;
    int64_t n = 0;
    for (char16_t ch : item) {
        if (ch < u'0' || ch > u'9') return -1;
        n = n * 10 + (ch - u'0');
    }
    return n;
}

SHttpRequestFraming Refuse(int32_t nStatus) {
    SHttpRequestFraming r;
    r.nStatus = nStatus;
    r.bPersistent = false;
    return r;
}

bool IsKnownMethod(const std::u16string& method) noexcept {
    for (const char16_t* p : {u"GET", u"HEAD", u"POST", u"PUT", u"DELETE", u"OPTIONS", u"TRACE", u"CONNECT"}) {
        if (method == p) return true;
    }
    return false;
}

}  // namespace

bool HttpHasToken(const std::u16string& value, const char16_t* pszToken) {
    for (std::u16string item : ListItems(value)) {
        const size_t nParams = item.find(u';');
        if (nParams != std::u16string::npos) item = Trim(item.substr(0, nParams));
        if (EqualsNoCase(item, pszToken)) return true;
    }
    return false;
}

bool HttpAcceptsGzip(const std::u16string& acceptEncoding) {
    int32_t nGzip = -1, nAny = -1;  // -1 not listed, 0 refused, 1 accepted
    for (const std::u16string& item : ListItems(acceptEncoding)) {
        const size_t nParams = item.find(u';');
        const std::u16string coding = Trim(item.substr(0, nParams));
        bool bAccepted = true;
        if (nParams != std::u16string::npos) {
            // "q=" with a value whose digits are all zero ("0", "0.0", "0.000") refuses the coding.
            std::u16string params = item.substr(nParams + 1);
            for (char16_t& ch : params) ch = Lower(ch);
            const size_t nQ = params.find(u"q=");
            if (nQ != std::u16string::npos) {
                bool bNonZero = false;
                for (size_t i = nQ + 2; i < params.size() && (params[i] == u'.' || (params[i] >= u'0' && params[i] <= u'9')); ++i) {
                    if (params[i] >= u'1' && params[i] <= u'9') bNonZero = true;
                }
                bAccepted = bNonZero;
            }
        }
        if (EqualsNoCase(coding, u"gzip") || EqualsNoCase(coding, u"x-gzip")) {
            nGzip = bAccepted ? 1 : 0;
        } else if (coding == u"*") {
            nAny = bAccepted ? 1 : 0;
        }
    }
    return nGzip >= 0 ? nGzip == 1 : nAny == 1;
}

SHttpRequestFraming FrameHttpRequest(const SHttpRequestHead& head) {
    const bool b11 = head.version == u"HTTP/1.1";
    if (!b11 && head.version != u"HTTP/1.0" && head.version != u"HTTP/0.9") return Refuse(400);
    if (!IsToken(head.method) || head.target.empty()) return Refuse(400);
    for (char16_t ch : head.target) {
        if (ch <= 0x20 || ch == 0x7F) return Refuse(400);
    }
    // An escaped NUL would end the path early for every file name or text made of it.
    if (head.path.find(u'\0') != std::u16string::npos) return Refuse(400);
    // "ftp://host/x" asks for a resource this server does not have: not served as its own "/x".
    if (head.bAbsoluteForm && !EqualsNoCase(head.scheme, u"http") && !EqualsNoCase(head.scheme, u"https")) {
        return Refuse(400);
    }

    // A field line without a colon is neither a field nor the end of the head: a proxy in front
    // may take it for either, and then the two disagree on where this request ends.
    if (head.nLinesWithoutColon > 0) return Refuse(400);

    int32_t nHosts = 0;
    int64_t nLength = -1;
    bool bLength = false;
    std::vector<std::u16string> codings;
    std::u16string connection;
    bool bExpect = false;
    for (const auto& [name, value] : head.fields) {
        // A blank before the colon or at the start of a folded line makes a name that a proxy in
        // front may read differently: refused, not guessed.
        if (!IsToken(name)) return Refuse(400);
        if (value.find(u'\0') != std::u16string::npos) return Refuse(400);
        if (EqualsNoCase(name, u"Host")) {
            if (++nHosts > 1) return Refuse(400);
        } else if (EqualsNoCase(name, u"Content-Length")) {
            const std::vector<std::u16string> items = ListItems(value);
            if (items.empty()) return Refuse(400);
            for (const std::u16string& item : items) {
                const int64_t n = ContentLengthValue(item);
                if (n < 0 || (bLength && n != nLength)) return Refuse(400);
                nLength = n;
                bLength = true;
            }
        } else if (EqualsNoCase(name, u"Transfer-Encoding")) {
            for (std::u16string& item : ListItems(value)) {
                const size_t nParams = item.find(u';');
                if (nParams != std::u16string::npos) item = Trim(item.substr(0, nParams));
                for (char16_t& ch : item) ch = Lower(ch);
                codings.push_back(std::move(item));
            }
            if (ListItems(value).empty()) return Refuse(400);
        } else if (EqualsNoCase(name, u"Connection")) {
            connection += connection.empty() ? value : u"," + value;
        } else if (EqualsNoCase(name, u"Expect")) {
            bExpect = bExpect || HttpHasToken(value, u"100-continue");
        }
    }
    if (!IsKnownMethod(head.method)) return Refuse(501);

    SHttpRequestFraming r;
    r.bHead = head.method == u"HEAD";
    r.bHttp11 = b11;
    r.bKeepAliveAsked = HttpHasToken(connection, u"keep-alive");
    r.bPersistent = b11 ? !HttpHasToken(connection, u"close")
                        : r.bKeepAliveAsked && !HttpHasToken(connection, u"close");
    if (!codings.empty()) {
        // Only chunked is decoded here, and it must come last and once, or the body has no end.
        for (size_t i = 0; i + 1 < codings.size(); ++i) {
            if (codings[i] == u"chunked") return Refuse(400);
        }
        if (codings.back() != u"chunked") return Refuse(400);
        if (codings.size() > 1) return Refuse(501);
        r.eBody = EHttpBodyFraming_Chunked;
        // Both framings on one request, or chunked from a 1.0 client: whoever sits in front may
        // have framed it the other way, so nothing further is read from this connection.
        if (bLength || !b11) r.bPersistent = false;
    } else if (bLength && nLength > 0) {
        r.eBody = EHttpBodyFraming_Length;
        r.nContentLength = nLength;
    }
    r.bExpectContinue = b11 && bExpect && r.eBody != EHttpBodyFraming_None;
    return r;
}

bool HttpRequestHeadOf(IHttpRequest* pRequest, SHttpRequestHead* pHead) {
    if (!pRequest || !pHead) return false;
    auto text = [](IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); };
    TRef<IHttpHeader> pHeader;
    if (auto* pOwnRequest = dynamic_cast<CHttpRequest*>(pRequest)) {
        // Our own request hands the line over without a counted text for each part.
        pHeader = pOwnRequest->CopyRequestLine(pHead->method, pHead->target, pHead->path, pHead->version);
        pHead->bAbsoluteForm = pOwnRequest->GetAbsoluteFormAuthority(pHead->authority, &pHead->scheme);
        if (!pHead->bAbsoluteForm) {
            pHead->authority.clear();
            pHead->scheme.clear();
        }
    } else {
        // Another request keeps no received target: its form is not known.
        pHead->bAbsoluteForm = false;
        pHead->authority.clear();
        pHead->scheme.clear();
        TRef<IWideString> pMethod, pTarget, pPath, pVersion;
        pRequest->GetMethod(pMethod.Receive());
        pRequest->GetTarget(pTarget.Receive());
        pRequest->GetPath(pPath.Receive());
        pRequest->GetVersion(pVersion.Receive());
        pHead->method = text(pMethod.Get());
        pHead->target = text(pTarget.Get());
        pHead->path = text(pPath.Get());
        pHead->version = text(pVersion.Get());
        pRequest->GetHeader(pHeader.Receive());
    }
    pHead->fields.clear();
    pHead->nLinesWithoutColon = 0;
    if (!pHeader) return false;
    // Our own list hands its fields over without turning each into a counted text.
    if (auto* pOwn = dynamic_cast<CHttpHeader*>(pHeader.Get())) {
        pHead->nLinesWithoutColon = pOwn->CopyFields(pHead->fields);
        return true;
    }
    TRef<IOrlimSmartArray> pNames, pValues;
    pHeader->GetNames(pNames.Receive());
    pHeader->GetValues(pValues.Receive());
    if (!pNames || !pValues) return false;
    const int32_t nCount = std::min(pNames->Count(), pValues->Count());
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pName, pValue;
        pNames->GetAt(pName.Receive(), i);
        pValues->GetAt(pValue.Receive(), i);
        pHead->fields.emplace_back(text(QueryAs<IWideString>(pName.Get())), text(QueryAs<IWideString>(pValue.Get())));
    }
    return true;
}
