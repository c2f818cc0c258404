// NatFixture.h: a kernel with the classes the NAT and routing components use, and a scripted HTTP
// peer (our own server in the test binary) that plays balancers, routing servers and an
// authorization service, counting what it is asked.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "forwarding/NatSupport.h"
#include "http/HttpRegistration.h"
#include "http/IHttpServer.h"
#include "http/ServerText.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "net/tests/Rudp2Relay.h"
#include "net/NetRegistration.h"
#include "system/SystemRegistration.h"

void BindNatClassesForTests();

// Binds the classes of every library the components reach before the kernel is built.
struct CNatClassesBound {
    CNatClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        BindNatClassesForTests();
    }
};

// The exit status and output of a shell command (bounded by the command itself, e.g. timeout).
struct SNatCommandResult {
    int nStatus = -1;
    std::string output;
};

// Starts pServer on a free loopback port (trying up to 30); the port, or 0 when none was taken.
inline int32_t StartOnFreeLoopbackPort(IHttpServer* pServer) {
    for (int i = 0; i < 30; ++i) {
        const int32_t nPort = NextCandidatePortPair();
        TRef<IWideString> pError;
        const std::u16string url = u"http://127.0.0.1:" + nat::Decimal(nPort) + u"/";
        if (pServer->Start(httpserver::MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) return nPort;
    }
    return 0;
}

inline SNatCommandResult NatRunCommand(const std::string& command) {
    SNatCommandResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
    r.nStatus = ::pclose(p);
    return r;
}

// One request as the peer saw it.
struct SPeerRequest {
    std::u16string path;
    std::map<std::u16string, std::u16string> params;  // query and form fields
};

// One answer of the peer: status, body (UTF-8).
struct SPeerAnswer {
    int32_t nCode = 200;
    std::string body;
};

// An HTTP server on 127.0.0.1 and a free port whose answers come from a script per path.
class CScriptedPeer final : public IHttpMainHandler {
public:
    using TScript = std::function<SPeerAnswer(const SPeerRequest&)>;

    CScriptedPeer() = default;
    ~CScriptedPeer() { Stop(); }

    bool Start() {
        if (!CreateInstanceById(m_pServer)) return false;
        (void)m_pServer->SetMainHandler(this);
        std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int i = 0; i < 30; ++i) {
            const int32_t nPort = 20000 + int32_t(random() % 40000);
            const std::u16string url = u"http://127.0.0.1:" + httpserver::Widen(std::to_string(nPort)) + u"/";
            TRef<IWideString> pError;
            if (m_pServer->Start(httpserver::MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                m_nPort = nPort;
                return true;
            }
        }
        return false;
    }
    void Stop() {
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
    }
    int32_t Port() const { return m_nPort; }
    std::u16string Url(const std::u16string& path) const {
        return u"http://127.0.0.1:" + httpserver::Widen(std::to_string(m_nPort)) + path;
    }

    void Script(const std::u16string& path, TScript script) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Scripts[path] = std::move(script);
    }
    int32_t Count(const std::u16string& path) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int32_t n = 0;
        for (const SPeerRequest& r : m_Requests) n += r.path == path ? 1 : 0;
        return n;
    }
    std::vector<SPeerRequest> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }

    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<IHttpRequest> pRequest;
        TRef<IHttpResponse> pResponse;
        pParams->GetRequest(pRequest.Receive());
        pParams->GetResponse(pResponse.Receive());
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        SPeerRequest request;
        request.path = httpserver::ToText(pPath.Get());
        TRef<IEnumerator> pNames;
        pParams->GetTextNames(pNames.Receive());
        while (pNames && pNames->MoveNext()) {
            IWideString* pName = QueryAs<IWideString>(pNames->Current());
            if (!pName) continue;
            TRef<IWideString> pValue;
            pParams->GetText(pValue.Receive(), pName, nullptr);
            request.params[httpserver::ToText(pName)] = httpserver::ToText(pValue.Get());
        }
        TScript script;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Requests.push_back(request);
            auto it = m_Scripts.find(request.path);
            if (it != m_Scripts.end()) script = it->second;
        }
        SPeerAnswer answer{404, {}};
        if (script) answer = script(request);
        (void)pResponse->SetCode(answer.nCode);
        (void)pResponse->SetContentType(httpserver::MakeText(u"text/xml").Get());
        if (!answer.body.empty()) *ppBody = TRef<IObject>(httpserver::MakeBuffer(answer.body).Get()).Detach();
    }

private:
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
    std::mutex m_Mutex;
    std::map<std::u16string, TScript> m_Scripts;
    std::vector<SPeerRequest> m_Requests;
};

// A kernel per test with the classes bound, and a state folder of its own.
class NatTest : public ::testing::Test {
protected:
    NatTest() = default;
    CNatClassesBound m_Bound;
    CKernelScope m_Kernel;
};
