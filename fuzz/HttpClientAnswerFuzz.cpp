// HttpClientAnswerFuzz.cpp: libFuzzer target for what the HTTP client takes from an answer's head:
// arbitrary bytes (in chunks of a size taken from the first byte) are read as a response head into
// a client query, the cookie jar stores its "Set-Cookie" entries, and the next request of the same
// host key gets its "Cookie" header.
//
// Checks: no crash, no access outside the input; the head read answers only its documented results;
// the "Cookie" header holds no CR, LF or NUL (it must not start a line of its own) and ends with
// "; "; each cookie the answer set can be read back by its name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/IOrlimSmartArray.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "http/HttpClientStores.h"
#include "http/HttpRegistration.h"
#include "http/IHttpHeader.h"
#include "http/ServerText.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/ObjectBase.h"

#include "fuzz/ChunkSource.h"
#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "HttpClientAnswerFuzz", __LINE__)

void RegisterMore() {
    RegisterFilesClasses();
    RegisterHttpClasses();
}

TRef<IHttpClientQuery> NewQuery() {
    TRef<IHttpClientQuery> pQuery;
    Check(CreateInstanceById(pQuery));
    Check(pQuery->SetURL(httpserver::MakeText(u"http://fuzz.example:81/p").Get(), false) == XRES_OK);
    return pQuery;
}

std::u16string Trim(const std::u16string& text) {
    size_t nFirst = 0, nEnd = text.size();
    while (nFirst < nEnd && (text[nFirst] == u' ' || text[nFirst] == u'\t')) ++nFirst;
    while (nEnd > nFirst && (text[nEnd - 1] == u' ' || text[nEnd - 1] == u'\t')) --nEnd;
    return text.substr(nFirst, nEnd - nFirst);
}

bool IsToken(const std::u16string& text) {
    if (text.empty()) return false;
    for (char16_t ch : text) {
        const bool bAlnum = (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z');
        if (!bAlnum && std::u16string_view(u"!#$%&'*+-.^_`|~").find(ch) == std::u16string_view::npos) return false;
    }
    return true;
}

bool AreCookieOctets(const std::u16string& text) {
    for (char16_t ch : text) {
        if (ch < 0x21 || ch > 0x7E || ch == u'"' || ch == u',' || ch == u';' || ch == u'\\') return false;
    }
    return true;
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterMore);
    if (nSize < 1 || nSize > 100000) return 0;
    const size_t nChunk = size_t(pData[0] % 16) + 1;
    TRef<IHttpClientQuery> pAnswered = NewQuery();
    TRef<IHttpResponse> pResponse;
    pAnswered->GetResponse(pResponse.Receive());
    Check(bool(pResponse));
    TRef<fuzz::CChunkSource> pSource(new fuzz::CChunkSource(pData + 1, nSize - 1, nChunk));
    const int32_t nRead = pResponse->ReadFrom(pSource.Get());
    Check(nRead == XRES_OK || nRead == XRES_ENDOFSTREAM || nRead == XRES_FAIL);

    TRef<CHttpCookieJar> pJar(new CHttpCookieJar());
    pJar->ReadSetCookies(pAnswered.Get());
    TRef<IHttpClientQuery> pNext = NewQuery();
    pJar->AddCookieHeader(pNext.Get());
    TRef<IHttpRequest> pRequest;
    pNext->GetRequest(pRequest.Receive());
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    std::u16string cookies;
    if (!httpserver::HeaderValue(pHeader.Get(), u"Cookie", &cookies)) return 0;
    for (char16_t ch : cookies) Check(ch != u'\r' && ch != u'\n' && ch != 0);
    Check(cookies.size() >= 2 && cookies.compare(cookies.size() - 2, 2, u"; ") == 0);
    // Every "Set-Cookie" value the jar should have kept reads back by its name: the text before the
    // first ';' (when that is not the first character), named by what stands before its first '='.
    TRef<IHttpHeader> pAnswerHeader;
    pResponse->GetHeader(pAnswerHeader.Receive());
    TRef<IOrlimSmartArray> pNames, pValues;
    pAnswerHeader->GetNames(pNames.Receive());
    pAnswerHeader->GetValues(pValues.Receive());
    const int32_t nCount = pNames && pValues ? std::min(pNames->Count(), pValues->Count()) : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pName, pValue;
        pNames->GetAt(pName.Receive(), i);
        pValues->GetAt(pValue.Receive(), i);
        if (httpserver::ToText(QueryAs<IWideString>(pName.Get())) != u"Set-Cookie") continue;
        std::u16string text = httpserver::ToText(QueryAs<IWideString>(pValue.Get()));
        const size_t nSemicolon = text.find(u';');
        if (nSemicolon != std::u16string::npos && nSemicolon > 0) text.resize(nSemicolon);
        const size_t nEquals = text.find(u'=');
        if (nEquals == std::u16string::npos || nEquals == 0) continue;
        // Only cookies RFC 6265 allows are kept: a token for the name and cookie-octets (bare or
        // quoted) for the value, blanks around either trimmed.
        const std::u16string name = Trim(text.substr(0, nEquals));
        std::u16string value = Trim(text.substr(nEquals + 1));
        if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') value = value.substr(1, value.size() - 2);
        if (!IsToken(name) || !AreCookieOctets(value)) continue;
        TRef<IWideString> pStored;
        pJar->GetCookie(pStored.Receive(), httpserver::MakeText(u"fuzz.example:81").Get(),
                        httpserver::MakeText(name).Get());
        Check(bool(pStored));
    }
    return 0;
}
