// HttpsServerTest.cpp: the server with an "https" listener on loopback, fetched by curl, openssl
// s_client and raw sockets, with a certificate made by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/IEnumerator.h"
#include "files/IXMLLog.h"
#include "net/ISSLCertificate.h"
#include "net/tests/TestCertificate.h"
#include "http/tests/HttpServerFixture.h"
#include "testing/TestTemp.h"

namespace {

using httpserver::MakeText;
using httpserver::Widen;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool WriteFile(const std::string& path, const std::string& bytes) {
    FILE* p = std::fopen(path.c_str(), "wb");
    if (!p) return false;
    const bool bOk = std::fwrite(bytes.data(), 1, bytes.size(), p) == bytes.size();
    return std::fclose(p) == 0 && bOk;
}

}  // namespace

class HttpsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(TestCertificate().certificatePem.empty()) << "the openssl tool could not make a certificate";
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Pages));
        static_cast<CHttpServer*>(m_pServer.Get())->SetActionPages({u"*"});  // the test pages take any body
    }
    void TearDown() override {
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
        if (!m_folder.empty()) (void)std::system(("rm -rf " + m_folder).c_str());
    }

    // Gives the server a certificate object with the test's texts (and a name).
    void UseCertificate(const std::string& certificate, const std::string& key, const std::string& name) {
        TRef<ISSLCertificate> pCertificate;
        ASSERT_TRUE(CreateInstanceById(pCertificate));
        (void)pCertificate->Set(MakeText(U16(certificate)).Get(), MakeText(U16(key)).Get(),
                                name.empty() ? nullptr : MakeText(U16(name)).Get());
        HttpServerOptions options;
        options.m_pCertificate = pCertificate.Get();
        ASSERT_EQ(XRES_OK, m_pServer->SetOptions(options));
    }

    // Starts the server with an "https" listener on 127.0.0.1 and a free port (tried at random).
    bool StartHttps() {
        std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int i = 0; i < 20; ++i) {
            const int32_t nPort = 20000 + int32_t(random() % 12000);
            const std::u16string url = u"https://127.0.0.1:" + Widen(std::to_string(nPort)) + u"/";
            TRef<IWideString> pError;
            if (m_pServer->Start(MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                m_nPort = nPort;
                return true;
            }
        }
        return false;
    }

    // A new empty folder for the test, removed at the end.
    std::string Folder() {
        m_folder = MakeTestTempFolder("qf_https_");
        return m_folder;
    }

    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_nPort) + path; }

    // curl -k with the arguments, bounded to 30 s; stderr merged into the output.
    SCommandResult Curl(const std::string& args) const {
        return RunCommand("timeout 30 curl -k -sS " + args + " 2>&1");
    }

    // openssl s_client with the extra options sends request and reads until the answer holds
    // expected (or the peer closes, or 60 s pass: a busy machine may take long to start openssl
    // and shake hands); prints what arrived, then the exit status.
    SCommandResult SClient(const std::string& options, const std::string& request, const std::string& expected) {
        // A script of the call's own: a test may run several at once on one server.
        const std::string path = MakeTestTempFileWith("qf_sclient_" + std::to_string(m_nPort) + "_", R"PY(
import subprocess, sys, time, os, select
port, options, request, expected = sys.argv[1], sys.argv[2].split(), sys.argv[3], sys.argv[4]
proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:" + port, "-quiet"] + options,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
# A client the server refuses may have ended before the request is written: what it printed
# is read all the same.
try:
    proc.stdin.write(request.encode().decode("unicode_escape").encode("latin-1"))
    proc.stdin.flush()
except BrokenPipeError:
    pass
out = b""
deadline = time.time() + 60
while time.time() < deadline and expected.encode() not in out:
    r, _, _ = select.select([proc.stdout], [], [], 0.2)
    if r:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
proc.kill()
proc.wait()
sys.stdout.write(out.decode("latin-1"))
print("\nRESULT", "found" if expected.encode() in out else "missing")
)PY");
        const CTestTempRemover removeScript(path);
        if (path.empty()) return {};
        return RunCommand("timeout 90 python3 " + path + " " + std::to_string(m_nPort) + " '" + options + "' '" +
                          request + "' '" + expected + "' 2>&1");
    }

    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
    CTestPages m_Pages;
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
    std::string m_folder;
};

TEST_F(HttpsServerTest, CurlKeepsTheConnectionForTwoRequests) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "test-cert");
    ASSERT_TRUE(StartHttps());
    const SCommandResult r = Curl("-v " + Url("/hello") + " " + Url("/hello"));
    EXPECT_EQ(0, r.nStatus) << r.output;
    // -v interleaves curl's notes with the bodies: count the bodies.
    size_t nBodies = 0;
    for (size_t at = r.output.find("hello world"); at != std::string::npos; at = r.output.find("hello world", at + 1)) {
        ++nBodies;
    }
    EXPECT_EQ(2u, nBodies) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Re-using existing connection")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("TLSv1.3")) << r.output;
}

TEST_F(HttpsServerTest, CurlPostsFormAndLargeBody) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "");
    ASSERT_TRUE(StartHttps());
    SCommandResult r = Curl("-d 'a=1&b=two' " + Url("/params"));
    EXPECT_EQ(0, r.nStatus) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("a=1\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("b=two\n")) << r.output;
    // A body far larger than one TLS record and the connection's read bounds.
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(WriteFile(folder + "/body.bin", DigitText(3000000)));
    r = Curl("-H 'Content-Type: application/octet-stream' --data-binary @" + folder + "/body.bin " + Url("/params"));
    EXPECT_EQ(0, r.nStatus) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("POST=3000000")) << r.output.substr(0, 400);
}

TEST_F(HttpsServerTest, CurlDownloadsLargeBodyWhole) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "");
    ASSERT_TRUE(StartHttps());
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
    const SCommandResult r = Curl("-o " + folder + "/got.bin " + Url("/bin?n=5000000"));
    EXPECT_EQ(0, r.nStatus) << r.output;
    EXPECT_TRUE(ReadWholeFile(folder + "/got.bin") == DigitText(5000000));
}

TEST_F(HttpsServerTest, OpensslClientGetsAnswersOverTls12AndTls13) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "");
    ASSERT_TRUE(StartHttps());
    for (const char* szVersion : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(szVersion);
        const SCommandResult r = SClient(szVersion, "GET /hello HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n", "hello world");
        EXPECT_NE(std::string::npos, r.output.find("RESULT found")) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("HTTP/1.1 200")) << r.output;
    }
}

TEST_F(HttpsServerTest, Tls11ClientIsRefusedAndServerGoesOn) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "");
    ASSERT_TRUE(StartHttps());
    // The client's own security level would stop it from offering TLS 1.1 at all; lowered, it
    // really asks, and the server must say no.
    const SCommandResult r = SClient("-tls1_1 -cipher DEFAULT@SECLEVEL=0", "GET /hello HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n",
                                     "hello world");
    EXPECT_NE(std::string::npos, r.output.find("RESULT missing")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("alert")) << r.output;
    const SCommandResult ok = Curl(Url("/hello"));
    EXPECT_EQ("hello world", ok.output);
}

TEST_F(HttpsServerTest, PlainHttpInsteadOfClientHelloIsClosed) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "");
    ASSERT_TRUE(StartHttps());
    const std::string path = TestTempPath("qf_garbage_" + std::to_string(m_nPort) + ".py");
    const CTestTempRemover removeScript(path);
    FILE* p = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, p);
    std::fputs(R"PY(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
start = time.time()
s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
data = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    print("still open after 10 s")
    sys.exit(1)
print("closed after %.1f s with %d bytes" % (time.time() - start, len(data)))
print("HTTP answer" if b"HTTP/1.1" in data else "no HTTP answer")
)PY", p);
    std::fclose(p);
    const SCommandResult r = RunCommand("timeout 30 python3 " + path + " " + std::to_string(m_nPort) + " 2>&1");
    EXPECT_EQ(0, r.nStatus) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("closed after")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("no HTTP answer")) << r.output;
    // The session of the broken connection ends at once, not after the idle limit.
    TRef<IOrlimXMLTag> pXml;
    EXPECT_TRUE(WaitUntil([&] {
        m_pServer->GetStatistics(pXml.Receive(), false, false);
        return pXml && pXml->GetAttributeInt(u"sessions") == 0;
    }));
}

TEST_F(HttpsServerTest, DefaultFilesServeWhenNoCertificateIsSet) {
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(WriteFile(folder + "/default.cer", TestCertificate().certificatePem));
    ASSERT_TRUE(WriteFile(folder + "/default.key", TestCertificate().keyPem));
    CWorkingFolder here(folder);
    ASSERT_TRUE(here.Entered());
    ASSERT_TRUE(StartHttps());
    const SCommandResult r = Curl(Url("/hello"));
    EXPECT_EQ("hello world", r.output);
}

TEST_F(HttpsServerTest, WithoutAnyCertificateConnectionsAreDroppedAndServerStays) {
    const std::string folder = Folder();
    ASSERT_FALSE(folder.empty());
    CWorkingFolder here(folder);  // no default files here
    ASSERT_TRUE(here.Entered());
    ASSERT_TRUE(StartHttps());
    const SCommandResult r = Curl(Url("/hello"));
    EXPECT_NE(0, r.nStatus) << r.output;
    EXPECT_EQ(std::string::npos, r.output.find("hello world")) << r.output;
    TRef<IWideString> pText;
    EXPECT_EQ(XRES_OK, m_pServer->CheckHealth(pText.Receive()));
}

TEST_F(HttpsServerTest, StatisticsNameTheCertificateOfEachAcceptor) {
    UseCertificate(TestCertificate().certificatePem, TestCertificate().keyPem, "edge-cert");
    ASSERT_TRUE(StartHttps());
    TRef<IOrlimXMLTag> pXml;
    m_pServer->GetStatistics(pXml.Receive(), false, false);
    ASSERT_TRUE(pXml);
    TRef<IOrlimXMLTag> pAcceptor;
    pXml->FindChildTag(pAcceptor.Receive(), MakeText(u"acceptor").Get());
    ASSERT_TRUE(pAcceptor);
    TRef<IWideString> pName;
    pAcceptor->AttributeReader()->GetAttribute(pName.Receive(), MakeText(u"ssl-certificate-name").Get());
    EXPECT_EQ(u"edge-cert", httpserver::ToText(pName.Get()));
    TRef<IWideString> pPorts;
    pXml->AttributeReader()->GetAttribute(pPorts.Receive(), MakeText(u"port").Get());
    EXPECT_EQ(Widen(std::to_string(m_nPort)) + u"t", httpserver::ToText(pPorts.Get()));
}

TEST_F(HttpsServerTest, UnusableConfiguredCertificateIsReportedPerConnection) {
    TRef<IXMLLog> pLog;
    ASSERT_TRUE(CreateInstanceById(pLog));
    ASSERT_EQ(XRES_OK, pLog->SetEnabled(true));
    UseCertificate(TestCertificate().certificatePem, "not a key", "broken");
    ASSERT_TRUE(StartHttps());
    const SCommandResult r = Curl(Url("/hello"));
    EXPECT_NE(0, r.nStatus) << r.output;
    // The event log names the certificate whose connection could not start TLS.
    const std::u16string expected = u"SSL-ERROR accept: " + U16(TestCertificate().certificatePem);
    std::string seen;
    EXPECT_TRUE(WaitUntil([&] {
        TRef<IOrlimXMLTag> pEvents;
        (void)pLog->GetEvents(pEvents.Receive(), false, 1000);
        TRef<IEnumerator> pItems;
        if (pEvents) pEvents->GetChildTagEnumerator(pItems.Receive());
        while (pItems && pItems->MoveNext()) {
            TRef<IWideString> pText;
            QueryAs<IOrlimXMLTag>(pItems->Current())->GetText(pText.Receive());
            if (httpserver::ToText(pText.Get()) == expected) return true;
            seen += httpserver::Narrow(httpserver::ToText(pText.Get())).substr(0, 60) + "|";
        }
        return false;
    })) << seen;
    // The server keeps listening.
    TRef<IWideString> pHealth;
    EXPECT_EQ(XRES_OK, m_pServer->CheckHealth(pHealth.Receive()));
}
