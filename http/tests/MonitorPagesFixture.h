// MonitorPagesFixture.h: calling page providers without a server (a real parameters object with a
// path), reading their UTF-16 XML and text bodies, and a server on loopback whose main handler asks
// a list of page providers in turn, as the admin pages do.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "http/ServerText.h"
#include "http/tests/HttpServerFixture.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"

// What a provider answered for one path.
struct SPageAnswer {
    bool bAnswered = false;    // a body was left
    std::string bytes;         // the body's bytes
    std::u16string contentType;
};

inline std::string BufferBytes(IOrlimDataBuffer* pBuffer) {
    if (!pBuffer) return std::string();
    SConstByteSpan span{nullptr, 0};
    pBuffer->GetConstSpan(&span);
    return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
}

// Asks pProvider for path through fresh parameters, as a server session would.
inline SPageAnswer AskProvider(IHttpPageProvider* pProvider, const std::u16string& path) {
    SPageAnswer answer;
    TRef<IHttpServerCallbackParams> pParams;
    if (!CreateInstanceById(pParams)) return answer;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    (void)pRequest->SetPath(httpserver::MakeText(path).Get());
    TRef<ISourceStream> pBody;
    EXPECT_EQ(XRES_OK, pProvider->HandleHttpRequest(pBody.Receive(), pParams.Get()));
    if (!pBody) return answer;
    answer.bAnswered = true;
    answer.bytes = BufferBytes(QueryAs<IOrlimDataBuffer>(pBody.Get()));
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    TRef<IWideString> pType;
    pResponse->GetContentType(pType.Receive());
    answer.contentType = httpserver::ToText(pType.Get());
    return answer;
}

// UTF-16LE bytes (a leading byte-order mark dropped) as UTF-8.
inline std::string Utf16ToUtf8(const std::string& bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(char16_t(uint8_t(bytes[i]) | (uint16_t(uint8_t(bytes[i + 1])) << 8)));
    if (!text.empty() && text[0] == u'\xFEFF') text.erase(0, 1);
    return httpserver::EncodeText(httpserver::MakeText(text).Get(), 65001);
}

// The server's main handler: every provider in turn until one leaves a body; 404 when none does.
class CProviderPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        for (IHttpPageProvider* pProvider : m_Providers) {
            TRef<ISourceStream> pBody;
            (void)pProvider->HandleHttpRequest(pBody.Receive(), pParams);  // always XRES_OK
            if (pBody) {
                *ppBody = TRef<IObject>(static_cast<IObject*>(pBody.Get())).Detach();
                return;
            }
        }
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        (void)pResponse->SetCode(404);
    }
    std::vector<IHttpPageProvider*> m_Providers;  // borrowed: the test keeps them alive
};

// A server on a free loopback port that serves the providers the test adds to m_Pages before it
// fetches.
class MonitorPagesServerTest : public HttpServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Providers));
        ASSERT_EQ(XRES_OK, m_pServer->SetName(httpserver::MakeText(u"admin").Get()));
        ASSERT_TRUE(StartOnFreePort(m_pServer.Get(), u"", &m_nPort));
    }

    // curl's body of path followed by a last line "type=<content type> code=<status>".
    SCommandResult Fetch(const std::string& path) const {
        return Curl("-w '\\ntype=%{content_type} code=%{http_code}' " + Url(path));
    }

    CProviderPages m_Providers;
};
