// PostedFields.cpp: the guard of the pages that take posted fields.
#include "agent/PostedFields.h"

#include <algorithm>
#include <string>

#include "agent/AgentText.h"

#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "http/HttpServerSession.h"
#include "http/IHttpHeader.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {

std::u16string CharsOf(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

// Equal ignoring the case of ASCII letters (the field names are ASCII).
bool SameName(const std::u16string& a, const char16_t* szB) {
    const std::u16string b(szB);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// True when one of the arguments of the raw (still escaped) query is named like one of the fields.
// The arguments are split as the server splits them ('&' between arguments, '=' after the name)
// and each name is unescaped by the same URL object; one pass over the query.
bool QueryNamesField(const std::u16string& query, std::initializer_list<const char16_t*> fields) {
    if (query.empty()) return false;
    TRef<IInetURL> pBase;
    TRef<IInetURL2> pUrl;
    if (CreateInstanceById(pBase)) pUrl = QueryRef<IInetURL2>(pBase.Get());
    for (size_t nPair = 0; nPair <= query.size();) {
        size_t nEnd = query.find(u'&', nPair);
        if (nEnd == std::u16string::npos) nEnd = query.size();
        const size_t nEquals = std::min(query.find(u'=', nPair), nEnd);
        std::u16string name = query.substr(nPair, nEquals - nPair);
        if (pUrl && name.find_first_of(u"%+") != std::u16string::npos) {
            TRef<IWideString> pName;
            pUrl->Unescape(pName.Receive(), Text(name).Get());
            name = CharsOf(pName.Get());
        }
        for (const char16_t* szField : fields) {
            if (SameName(name, szField)) return true;
        }
        nPair = nEnd + 1;
    }
    return false;
}

}  // namespace

bool RefuseFieldsNotPosted(ISourceStream** ppBody, IHttpServerCallbackParams* pParams,
                           std::initializer_list<const char16_t*> fields) {
    TRef<IHttpRequest> pRequest;
    TRef<IHttpResponse> pResponse;
    pParams->GetRequest(pRequest.Receive());
    pParams->GetResponse(pResponse.Receive());
    TRef<IWideString> pMethod, pQuery;
    if (pRequest) pRequest->GetMethod(pMethod.Receive());
    pParams->GetQueryText(pQuery.Receive());
    int32_t nCode = 0;
    if (CharsOf(pMethod.Get()) != u"POST") {
        // A link, an <img> or a form of GET carries its fields in the query: never a command.
        nCode = 405;
    } else if (QueryNamesField(CharsOf(pQuery.Get()), fields)) {
        nCode = 400;  // the body must carry them: a query could supply what the body left out
    }
    if (nCode == 0) return false;
    if (pResponse) {
        (void)pResponse->SetCode(nCode);
        TRef<IHttpHeader> pHeader;
        pResponse->GetHeader(pHeader.Receive());
        if (pHeader && nCode == 405) (void)pHeader->Set(CWideStringRef(u"Allow").Get(), CWideStringRef(u"POST").Get(), 0);
    }
    TRef<IOrlimDataBuffer> pEmpty;
    if (CreateInstanceById(pEmpty)) *ppBody = QueryRef<ISourceStream>(pEmpty.Get()).Detach();
    return true;
}

void SetAnswerStatus(IHttpServerCallbackParams* pParams, int32_t nCode) {
    TRef<IHttpResponse> pResponse;
    if (pParams) pParams->GetResponse(pResponse.Receive());
    if (!pResponse) return;
    (void)pResponse->SetCode(nCode);
    if (nCode != 503) return;
    TRef<IHttpHeader> pHeader;
    pResponse->GetHeader(pHeader.Receive());
    if (pHeader) (void)pHeader->Set(CWideStringRef(u"Retry-After").Get(), CWideStringRef(kHttpBusyRetryAfter).Get(), 0);
}
