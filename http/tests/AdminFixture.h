// AdminFixture.h: the admin pages service with its server started on loopback, page providers and
// a problem reporter scripted by the test, and curl and python3 helpers that fetch and read pages.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "files/IOrlimFileOps.h"
#include "http/IHttpAdmin.h"
#include "kernel/IHttpClient.h"
#include "http/tests/HttpServerFixture.h"
#include "kernel/IProblemReporter.h"
#include "kernel/ObjectBase.h"
#include "testing/TestTemp.h"

namespace admintest {

using httpserver::MakeText;
using httpserver::ToText;

// The request path a provider is asked with.
inline std::u16string PathOf(IHttpServerCallbackParams* pParams) {
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    TRef<IWideString> pPath;
    if (pRequest) pRequest->GetPath(pPath.Receive());
    return ToText(pPath.Get());
}

// Serves fixed pages (path -> body, as text/plain) and lists the paths it is given; records every
// path it was asked with. Thread-safe: sessions ask it from several threads.
class CScriptedProvider final : public TObject<IHttpPageProvider> {
public:
    CScriptedProvider(std::map<std::u16string, std::string> pages, std::vector<std::u16string> listed)
        : m_Pages(std::move(pages)), m_Listed(std::move(listed)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_HttpPageProvider || nId == IID_Object ? Iface<IHttpPageProvider>() : nullptr;
    }
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override {
        *ppBody = nullptr;
        const std::u16string path = PathOf(pParams);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Asked.push_back(path);
        }
        auto it = m_Pages.find(path);
        if (it == m_Pages.end()) return XRES_OK;
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        TRef<IOrlimDataBuffer> pBody = httpserver::MakeBuffer(it->second);
        *ppBody = QueryRef<ISourceStream>(pBody.Get()).Detach();
        return XRES_OK;
    }
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override {
        *ppPaths = nullptr;
        TRef<IOrlimSmartArray> p;
        if (!CreateInstanceById(p)) return XRES_OK;
        for (const auto& path : m_Listed) (void)p->Add(MakeText(path).Get());
        *ppPaths = p.Detach();
        return XRES_OK;
    }
    std::vector<std::u16string> Asked() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Asked;
    }

private:
    const std::map<std::u16string, std::string> m_Pages;
    const std::vector<std::u16string> m_Listed;
    std::mutex m_Mutex;
    std::vector<std::u16string> m_Asked;
};

// Answers GetProblem with a set result and text; answers IIdleState only when asked to.
class CScriptedReporter final : public TObject<IProblemReporter, IIdleState> {
public:
    CScriptedReporter(int32_t nResult, const char16_t* szText, bool bHasIdle, bool bIdle)
        : m_nResult(nResult), m_szText(szText), m_bHasIdle(bHasIdle), m_bIdle(bIdle) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_ProblemReporter || nId == IID_Object) return Iface<IProblemReporter>();
        if (nId == IID_IdleState && m_bHasIdle) return Iface<IIdleState>();
        return nullptr;
    }
    int32_t GetProblem(IWideString** ppText) override {
        *ppText = m_szText ? MakeText(m_szText).Detach() : nullptr;
        return m_nResult;
    }
    bool IsIdle() override { return m_bIdle; }

private:
    const int32_t m_nResult;
    const char16_t* m_szText;
    const bool m_bHasIdle;
    const bool m_bIdle;
};

// A client that only gives statistics and counts its freezes.
class CStatisticsClient final : public TObject<IHttpClient> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_HttpClient || nId == IID_Object ? Iface<IHttpClient>() : nullptr;
    }
    void AsyncRequest(ICancelable** ppHandle, IDelegate*, IHttpClientQuery*) override {
        if (ppHandle) *ppHandle = nullptr;
    }
    int32_t AsyncRequestFn(IHttpClientQuery*, IHttpClientCallback*, IObject*) override { return -1; }
    int32_t CancelAsyncRequest(IHttpClientQuery*) override { return XRES_OK; }
    int32_t SetAsyncThreads(int32_t, int32_t) override { return XRES_OK; }
    int32_t CancelAllAsyncRequests() override { return XRES_OK; }
    void GetData(IOrlimDataBuffer** ppOut, IWideString*, int32_t) override { *ppOut = nullptr; }
    int32_t Request(IHttpClientQuery*) override { return -1; }
    int32_t SetTimeouts(int32_t, int32_t) override { return XRES_OK; }
    int32_t SetCryptoMode(int32_t) override { return XRES_OK; }
    int32_t SetKeepAlive(bool, int32_t) override { return XRES_OK; }
    int32_t SetRUDPThreads(int32_t) override { return XRES_OK; }
    int32_t SetCredentials(IWideString*, IWideString*, IWideString*) override { return XRES_OK; }
    int32_t ClearCredentials() override { return XRES_OK; }
    int32_t SetProxy(IWideString*) override { return XRES_OK; }
    void GetCookie(IWideString** ppOut, IWideString*, IWideString*) override { *ppOut = nullptr; }
    int32_t SetCookie(IWideString*, IWideString*, IWideString*) override { return XRES_OK; }
    void GetStatistics(IOrlimXMLTag** ppOut, bool bSessions) override {
        *ppOut = nullptr;
        TRef<IOrlimXMLTag> p;
        if (!CreateInstanceById(p)) return;
        (void)p->SetName(MakeText(u"HttpClient").Get());
        (void)p->AttributeWriter()->SetAttribute(MakeText(u"sessions").Get(), MakeText(bSessions ? u"listed" : u"counted").Get());
        *ppOut = p.Detach();
    }
    int32_t CloseAll() override { return XRES_OK; }
    int32_t Freeze() override {
        ++m_nFreezes;
        return XRES_OK;
    }
    std::atomic<int32_t> m_nFreezes{0};
};

// One fetched page.
struct SPage {
    int nCode = 0;
    std::string type;  // the Content-Type, as curl reports it
    std::string body;
    std::string file;  // where the body was saved, for python3
};

class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pAdmin));
        ASSERT_EQ(XRES_OK, m_pAdmin->GetServer(m_pServer.Receive()));
        ASSERT_TRUE(m_pServer);
        std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int i = 0; i < 20 && m_nPort == 0; ++i) {
            const int32_t nPort = 20000 + int32_t(random() % 12000);
            const std::string url = "http://127.0.0.1:" + std::to_string(nPort) + "/";
            TRef<IWideString> pError;
            if (m_pServer->Start(MakeText(httpserver::Widen(url)).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                m_nPort = nPort;
            }
        }
        ASSERT_NE(0, m_nPort) << "no free port";
    }
    void TearDown() override {
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
        if (m_pAdmin) {
            (void)m_pAdmin->ClearPageProviders();
            (void)m_pAdmin->ClearServers();
            (void)m_pAdmin->ClearClients(false);
            (void)m_pAdmin->SetProblemReporter(nullptr);
        }
        m_pAdmin.Reset();
    }

    std::string Url(const std::string& pathAndQuery) const {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + pathAndQuery;
    }

    // GET (or whatever curlArgs say) of the page, bounded to 20 s.
    SPage Fetch(const std::string& pathAndQuery, const std::string& curlArgs = "") {
        SPage page;
        page.file = m_Scratch.File("page" + std::to_string(m_nFetches++));
        const SCommandResult r = RunCommand("timeout 20 curl -sS -o '" + page.file + "' -w '%{http_code} %{content_type}' " +
                                            curlArgs + " '" + Url(pathAndQuery) + "' 2>&1");
        std::istringstream in(r.output);
        in >> page.nCode;
        std::getline(in >> std::ws, page.type);
        std::ifstream file(page.file, std::ios::binary);
        page.body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return page;
    }

    // Runs python3 on the script with the page's file as sys.argv[1]; its output.
    static std::string Python(const SPage& page, const std::string& script) {
        const std::string path = page.file + ".py";
        std::ofstream(path) << script;
        return RunCommand("timeout 30 python3 '" + path + "' '" + page.file + "' 2>&1").output;
    }

    // The root element's tag, then "child: url" lines for each child's attribute szAttribute.
    static std::string XmlChildren(const SPage& page, const std::string& attribute) {
        return Python(page,
                      "import sys, xml.etree.ElementTree as E\n"
                      "root = E.parse(sys.argv[1]).getroot()\n"
                      "print(root.tag)\n"
                      "for c in root: print(c.tag + ': ' + str(c.get('" + attribute + "')))\n");
    }

    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
    TRef<IHttpAdmin> m_pAdmin;
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
    int32_t m_nFetches = 0;
    const CTestTempFolder m_Scratch{"qf_admin_"};  // the fetched pages and their scripts
};

}  // namespace admintest
