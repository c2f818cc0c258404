// HttpServerFixture.h: a started HTTP server on loopback with a test page handler, and helpers that
// run curl and python3 against it with bounded waits.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "kernel/ObjectBase.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "http/HttpServer.h"
#include "http/IHttpServer.h"
#include "http/ServerText.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "net/NetRegistration.h"
#include "testing/TestTemp.h"

// Binds the classes the server needs before the kernel of the fixture is built.
struct CServerClassesBound {
    CServerClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
    }
};

// The result of a command: its exit status and everything it wrote (stdout, then stderr when
// merged by the command line).
struct SCommandResult {
    int nStatus = -1;
    std::string output;
};

inline SCommandResult RunCommand(const std::string& command) {
    SCommandResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
    r.nStatus = ::pclose(p);
    return r;
}

// The bytes of a text made of the digits 0-9 repeated, nBytes long (compressible, checkable).
inline std::string DigitText(int64_t nBytes) {
    std::string s(size_t(nBytes), '0');
    for (int64_t i = 0; i < nBytes; ++i) s[size_t(i)] = char('0' + i % 10);
    return s;
}

// A body of unknown length (no seekable interface), as a page that streams gives.
class CUnsizedBody final : public TObject<ISourceStream> {
public:
    explicit CUnsizedBody(std::string bytes) : m_Bytes(std::move(bytes)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nPos >= m_Bytes.size()) return XRES_ENDOFSTREAM;
        const size_t n = std::min(size_t(nSize < 0 ? 0 : nSize), m_Bytes.size() - m_nPos);
        std::copy_n(m_Bytes.data() + m_nPos, n, static_cast<char*>(pBuffer));
        m_nPos += n;
        *pnGot = int32_t(n);
        return XRES_OK;
    }

private:
    std::string m_Bytes;
    size_t m_nPos = 0;
};

// Pages of the test server, by path:
//   /               "root" as text/plain
//   /hello          "hello world" as text/plain
//   /bin?n=N        N bytes of digits as application/octet-stream
//   /text?n=N       N bytes of digits as text/html
//   /params         every text parameter as "name=value" lines (names in bank order), then
//                   "POST=<size>" when a POST data parameter exists
//   /upload         "<name>.filename=<value> size=<bytes>" for the parameter f
//   /missing        404 without a body
//   /close          "bye" with "Connection: close"
//   /chunked        "hello world" in two chunks, framed by the page itself ("Transfer-Encoding: chunked")
// Anything else gets 404.
class CTestPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        using namespace httpserver;
        TRef<IHttpRequest> pRequest;
        TRef<IHttpResponse> pResponse;
        pParams->GetRequest(pRequest.Receive());
        pParams->GetResponse(pResponse.Receive());
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        const std::u16string path = ToText(pPath.Get());
        std::string body;
        TRef<IHttpHeader> pHeader;
        pResponse->GetHeader(pHeader.Receive());
        const int64_t n = pParams->GetInt64(MakeText(u"n").Get(), 0);
        if (path == u"/hello") {
            body = "hello world";
            (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        } else if (path == u"/") {
            body = "root";
            (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        } else if (path == u"/bin") {
            body = DigitText(n);
            (void)pResponse->SetContentType(MakeText(u"application/octet-stream").Get());
        } else if (path == u"/text") {
            body = DigitText(n);
        } else if (path == u"/params") {
            TRef<IEnumerator> pNames;
            pParams->GetTextNames(pNames.Receive());
            while (pNames && pNames->MoveNext()) {
                IWideString* pName = QueryAs<IWideString>(pNames->Current());
                if (ToText(pName) == u"POST") continue;  // the raw body, also cached as text
                TRef<IWideString> pValue;
                pParams->GetText(pValue.Receive(), pName, nullptr);
                body += EncodeText(pName, 65001) + "=" + EncodeText(pValue.Get(), 65001) + "\n";
            }
            TRef<IOrlimDataBuffer> pPost;
            pParams->GetData(pPost.Receive(), MakeText(u"POST").Get());
            if (pPost) body += "POST=" + std::to_string(pPost->GetSize()) + "\n";
            (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        } else if (path == u"/upload") {
            TRef<IOrlimDataBuffer> pFile;
            pParams->GetData(pFile.Receive(), MakeText(u"f").Get());
            TRef<IWideString> pName;
            pParams->GetText(pName.Receive(), MakeText(u"f.filename").Get(), nullptr);
            body = "f.filename=" + EncodeText(pName.Get(), 65001) +
                   " size=" + std::to_string(pFile ? pFile->GetSize() : -1);
            (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        } else if (path == u"/chunked") {
            body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
            HeaderSet(pHeader.Get(), u"Transfer-Encoding", u"chunked");
            (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
            // A stream body: its length is its chunks' business, not a Content-Length's.
            *ppBody = TRef<IObject>(new CUnsizedBody(body)).Detach();
            return;
        } else if (path == u"/close") {
            body = "bye";
            HeaderSet(pHeader.Get(), u"Connection", u"close");
        } else {
            (void)pResponse->SetCode(404);
            return;
        }
        *ppBody = TRef<IObject>(MakeBuffer(body).Get()).Detach();
    }
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Pages));
        // The test pages take bodies of any size.
        static_cast<CHttpServer*>(m_pServer.Get())->SetActionPages({u"*"});
        ASSERT_EQ(XRES_OK, m_pServer->SetName(httpserver::MakeText(u"test").Get()));
        ASSERT_TRUE(StartOnFreePort(m_pServer.Get(), u"", &m_nPort));
    }
    void TearDown() override {
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
    }

    // Starts pServer on 127.0.0.1 and a free port (tried at random), with the URL arguments
    // szQuery ("?a=b" or empty). The ports tried lie below the system's range of ports for
    // clients (32768 and up here), where other tests take their free ports from the system and
    // start a server of their own on them: a port taken here meanwhile would draw their
    // connections.
    static bool StartOnFreePort(IHttpServer* pServer, const std::u16string& query, int32_t* pnPort) {
        std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int i = 0; i < 20; ++i) {
            const int32_t nPort = 20000 + int32_t(random() % 12000);
            const std::u16string url = u"http://127.0.0.1:" + httpserver::Widen(std::to_string(nPort)) + u"/" + query;
            TRef<IWideString> pError;
            if (pServer->Start(httpserver::MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                *pnPort = nPort;
                return true;
            }
        }
        return false;
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_nPort) + path; }

    // curl with the arguments, bounded to nSeconds (20 s); stderr merged into the output.
    SCommandResult Curl(const std::string& args, int32_t nSeconds = 20) const {
        return RunCommand("timeout " + std::to_string(nSeconds) + " curl -sS " + args + " 2>&1");
    }
    // python3 running szCode with PORT set, bounded to nSeconds (30 s).
    SCommandResult Python(const std::string& code, int32_t nSeconds = 30) const {
        // A script of the call's own: a test may run several at once on one server.
        const std::string path = MakeTestTempFileWith(
            "qf_http_" + std::to_string(m_nPort) + "_",
            "import socket, sys, time\nPORT = " + std::to_string(m_nPort) + "\n" + code);
        const CTestTempRemover removeScript(path);
        if (path.empty()) return {};
        return RunCommand("timeout " + std::to_string(nSeconds) + " python3 " + path + " 2>&1");
    }

    // The live sessions whose peer's port is one of ports (peers on loopback): a test's own, when
    // the ports are its client's. -1 without statistics.
    int32_t SessionsOf(const std::set<int32_t>& ports) {
        TRef<IOrlimXMLTag> pXml;
        m_pServer->GetStatistics(pXml.Receive(), true, false);
        if (!pXml) return -1;
        int32_t nCount = 0;
        TRef<IEnumerator> pChildren;
        pXml->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pChildren->Current());
            if (!pChild) continue;
            TRef<IWideString> pAddress;
            pChild->AttributeReader()->GetAttribute(pAddress.Receive(), httpserver::MakeText(u"address").Get());
            const std::u16string address = httpserver::ToText(pAddress.Get());
            const size_t nColon = address.rfind(u':');
            if (nColon == std::u16string::npos) continue;
            int32_t nPort = 0;
            for (size_t i = nColon + 1; i < address.size() && address[i] >= u'0' && address[i] <= u'9'; ++i) {
                nPort = nPort * 10 + int32_t(address[i] - u'0');
            }
            if (ports.count(nPort)) ++nCount;
        }
        return nCount;
    }

    // The server's "sessions" statistic.
    int32_t LiveSessions() {
        TRef<IOrlimXMLTag> pXml;
        m_pServer->GetStatistics(pXml.Receive(), false, false);
        if (!pXml) return -1;
        return pXml->GetAttributeInt(u"sessions");
    }

    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
    CTestPages m_Pages;
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
};
