// SSLConnection2Test.cpp: the TLS server connection against an in-process OpenSSL client over
// loopback, its certificate object and the shared context cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "core/IOrlimXMLTag.h"
#include "files/FilesRegistration.h"
#include "net/ISSLCertificate.h"
#include "net/ISSLConnection2.h"
#include "net/SSLContextCache.h"
#include "net/tests/NetFixture.h"
#include "net/tests/TlsTestSupport.h"
#include "testing/TestTemp.h"

namespace {

TRef<IWideString> Wide(const std::string& text) {
    TRef<IWideString> p;
    const std::u16string u(text.begin(), text.end());
    MakeWideStringFromChars(p, u.data(), int32_t(u.size()));
    return p;
}

std::string Text(IWideString* p) {
    std::string s;
    if (p) {
        for (int32_t i = 0; i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    }
    return s;
}

std::string StatusOf(IObject* p) {
    TRef<IWideString> pText;
    if (IStatusComment* pStatus = QueryAs<IStatusComment>(p)) pStatus->GetStatusComment(pText.Receive());
    return Text(pText.Get());
}

struct CTlsClassesBound {
    CTlsClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
    }
};

void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* p = std::fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, p);
    std::fwrite(bytes.data(), 1, bytes.size(), p);
    std::fclose(p);
}

}  // namespace

class SSLConnection2Test : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = CInetSocket::LiveCount();
        ASSERT_FALSE(TestCertificate().certificatePem.empty()) << "the openssl tool could not make a certificate";
        m_pListener = NewListener(&m_nPort);
        ASSERT_TRUE(m_pListener);
    }
    void TearDown() override {
        m_pServer.Reset();
        m_pClientSocket.Reset();
        m_pListener.Reset();
        const bool bBack = WaitUntil(
            [&] { return CInetSocket::LiveCount() == m_nLiveAtStart && CInetSocket::PendingCloseCount() == 0; },
            std::chrono::milliseconds(3000));
        EXPECT_TRUE(bBack) << "sockets left: " << CInetSocket::LiveCount() - m_nLiveAtStart;
    }

    TRef<ISSLCertificate> MakeCertificate(const std::string& name = "") {
        TRef<ISSLCertificate> p;
        EXPECT_TRUE(CreateInstanceById(p));
        if (p) {
            (void)p->Set(Wide(TestCertificate().certificatePem).Get(), Wide(TestCertificate().keyPem).Get(),
                         name.empty() ? nullptr : Wide(name).Get());
        }
        return p;
    }

    // Connects the client's socket and accepts TLS on the server side; the accept's result.
    int32_t Accept(CTlsTestClient* pClient, ISSLCertificate* pCertificate) {
        TRef<IInetSocket> pRaw;
        if (!MakePair(m_pListener.Get(), m_nPort, m_pClientSocket, pRaw)) return XRES_FAIL;
        pClient->Attach(m_pClientSocket.Get());
        (void)pRaw->SetBlocking(false);
        if (!CreateInstanceById(m_pServer)) return XRES_FAIL;
        if (pCertificate) (void)QueryAs<ISSLCertificateUser>(m_pServer.Get())->SetCertificate(pCertificate);
        return m_pServer->AcceptSocket(pRaw.Get());
    }

    bool Handshake(CTlsTestClient* pClient) {
        return pClient->Handshake([&] {
            int32_t nReady = 0;
            (void)m_pServer->PollWrite(&nReady);
        });
    }

    // Reads from the server until nBytes plaintext arrived or the wait ends.
    std::string ServerReceive(CTlsTestClient* pClient, size_t nBytes) {
        std::string got;
        (void)WaitUntil([&] {
            (void)pClient->Pump();
            char buffer[4096];
            int32_t nGot = 0;
            (void)m_pServer->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr);
            if (nGot > 0) got.append(buffer, size_t(nGot));
            return got.size() >= nBytes;
        });
        return got;
    }

    CTlsClassesBound m_Bound;
    CKernelScope m_Kernel;
    int32_t m_nLiveAtStart = 0;
    TRef<IInetSocket> m_pListener;
    int32_t m_nPort = 0;
    TRef<IInetSocket> m_pClientSocket;
    TRef<ISSLConnection2> m_pServer;
};

// ---- The certificate object ------------------------------------------------------------------------

TEST_F(SSLConnection2Test, SaveSettingsWritesThreePrefixedAttributes) {
    TRef<ISSLCertificate> pCertificate = MakeCertificate("main");
    TRef<IOrlimXMLTag> pTag;
    ASSERT_TRUE(CreateInstanceById(pTag));
    ASSERT_EQ(XRES_OK, pCertificate->SaveSettings(pTag->AttributeWriter(), Wide("admin.").Get()));
    TRef<IWideString> pValue;
    pTag->AttributeReader()->GetAttribute(pValue.Receive(), Wide("admin.sslCertificate").Get());
    EXPECT_EQ(TestCertificate().certificatePem, Text(pValue.Get()));
    pTag->AttributeReader()->GetAttribute(pValue.Receive(), Wide("admin.sslPrivateKey").Get());
    EXPECT_EQ(TestCertificate().keyPem, Text(pValue.Get()));
    pTag->AttributeReader()->GetAttribute(pValue.Receive(), Wide("admin.sslName").Get());
    EXPECT_EQ("main", Text(pValue.Get()));
    EXPECT_EQ(-1, pCertificate->SaveSettings(nullptr, nullptr));
}

TEST_F(SSLConnection2Test, LoadSettingsNeedsBothCertificateAndKey) {
    TRef<ISSLCertificate> pCertificate = MakeCertificate("old");
    TRef<IOrlimXMLTag> pTag;
    ASSERT_TRUE(CreateInstanceById(pTag));
    // A certificate with an empty key is refused and the old texts stay.
    (void)pTag->AttributeWriter()->SetAttribute(Wide("sslCertificate").Get(), Wide("CERT").Get());
    (void)pTag->AttributeWriter()->SetAttribute(Wide("sslPrivateKey").Get(), Wide("").Get());
    EXPECT_EQ(-1, pCertificate->LoadSettings(pTag->AttributeReader(), nullptr));
    TRef<IWideString> pValue;
    pCertificate->GetName(pValue.Receive());
    EXPECT_EQ("old", Text(pValue.Get()));
    pCertificate->GetCertificate(pValue.Receive());
    EXPECT_EQ(TestCertificate().certificatePem, Text(pValue.Get()));
    // Both present without a name: accepted, and the name becomes null.
    (void)pTag->AttributeWriter()->SetAttribute(Wide("sslPrivateKey").Get(), Wide("KEY").Get());
    EXPECT_EQ(XRES_OK, pCertificate->LoadSettings(pTag->AttributeReader(), nullptr));
    pCertificate->GetName(pValue.Receive());
    EXPECT_FALSE(pValue);
    pCertificate->GetPrivateKey(pValue.Receive());
    EXPECT_EQ("KEY", Text(pValue.Get()));
    EXPECT_EQ(-1, pCertificate->LoadSettings(nullptr, nullptr));
}

// ---- Accepting and the handshake ---------------------------------------------------------------------

TEST_F(SSLConnection2Test, AcceptStreamWithoutStreamFailsClosed) {
    TRef<ISSLConnection2> p;
    ASSERT_TRUE(CreateInstanceById(p));
    EXPECT_EQ(-1, p->AcceptStream(nullptr));
    EXPECT_EQ("closed", StatusOf(p.Get()));
    EXPECT_EQ(XRES_NOTIMPL, p->SetTimeout(1000));
    int32_t nReady = 5;
    EXPECT_EQ(XRES_FAIL, p->PollWrite(&nReady));
    EXPECT_EQ(0, nReady);
}

TEST_F(SSLConnection2Test, StatusDuringHandshakeNamesCertificateThenReadsClosed) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate("edge");
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    EXPECT_EQ("handshaking, cer-name: edge, overhead: 0", StatusOf(m_pServer.Get()));
    int32_t nReady = 7;
    EXPECT_EQ(XRES_TIMEOUT, m_pServer->PollWrite(&nReady));  // no handshake bytes yet
    EXPECT_EQ(0, nReady);
    ASSERT_TRUE(Handshake(&client));
    EXPECT_EQ(XRES_OK, m_pServer->PollWrite(&nReady));
    EXPECT_EQ(0x1fffffff, nReady);
    EXPECT_EQ("cer-name: edge, overhead: 0", StatusOf(m_pServer.Get()));
    EXPECT_EQ(XRES_OK, m_pServer->Close());
    EXPECT_EQ("closed", StatusOf(m_pServer.Get()));
    EXPECT_FALSE(m_pServer->IsConnected());
}

TEST_F(SSLConnection2Test, DataBothWaysAndPayloadSizeFollowsOverhead) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    ASSERT_TRUE(Handshake(&client));
    EXPECT_EQ(1000, m_pServer->GetPayloadSize(1000));  // no write yet
    EXPECT_EQ(0, m_pServer->GetPayloadSize(0));

    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", ServerReceive(&client, 18));

    const std::string answer(100, 'a');
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, m_pServer->Write(answer.data(), 100, &nWritten));
    EXPECT_EQ(100, nWritten);
    const int32_t nPayload = m_pServer->GetPayloadSize(1000);
    // One record: a header, the content type byte and the AEAD tag at least.
    EXPECT_LT(nPayload, 1000 - 16);
    EXPECT_GT(nPayload, 1000 - 100);
    EXPECT_EQ(0, m_pServer->GetPayloadSize(1000 - nPayload));
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
        client.Receive(&got);
        return got.size() >= answer.size();
    }));
    EXPECT_EQ(answer, got);
    EXPECT_NE(std::string::npos, StatusOf(m_pServer.Get()).find("overhead: " + std::to_string(1000 - nPayload)));
}

TEST_F(SSLConnection2Test, PeerAddressComesFromTheInnerSocket) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    IInetSocket* pAsSocket = QueryAs<IInetSocket>(m_pServer.Get());
    ASSERT_NE(nullptr, pAsSocket);
    TRef<IWideString> pAddress;
    int32_t nPort = 0;
    ASSERT_TRUE(pAsSocket->GetAddress(pAddress.Receive(), &nPort, nullptr));
    EXPECT_EQ("127.0.0.1", Text(pAddress.Get()));
    EXPECT_GT(nPort, 0);
    EXPECT_EQ(XRES_NOTIMPL, pAsSocket->Listen(u"127.0.0.1", 0, 1));
    TRef<IInetSocket> pInner;
    m_pServer->GetSocket(pInner.Receive());
    EXPECT_TRUE(pInner);
}

TEST_F(SSLConnection2Test, PartialRecordReadsNothingAndWouldBlock) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    ASSERT_TRUE(Handshake(&client));
    const std::string record = client.Encrypt("hello");
    ASSERT_GT(record.size(), 8u);
    client.SendRaw(record.substr(0, 3));
    // Once the three bytes reached the server's side they are taken, and still nothing decrypts.
    int32_t nResult = XRES_OK, nGot = -1;
    ASSERT_TRUE(WaitUntil([&] {
        char buffer[64];
        nResult = m_pServer->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr);
        int32_t nAtSocket = 0;
        TRef<IInetSocket> pInner;
        m_pServer->GetSocket(pInner.Receive());
        return pInner && pInner->PollRead(&nAtSocket, true) == XRES_WOULDBLOCK && nResult == XRES_WOULDBLOCK;
    }));
    EXPECT_EQ(0, nGot);
    client.SendRaw(record.substr(3));
    EXPECT_EQ("hello", ServerReceive(&client, 5));
}

TEST_F(SSLConnection2Test, GarbageInsteadOfClientHelloClosesTheConnection) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    client.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The failed handshake ends the connection at once instead of leaving it handshaking.
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->PollWrite(nullptr) == XRES_FAIL; }));
    EXPECT_EQ("closed", StatusOf(m_pServer.Get()));
    EXPECT_FALSE(m_pServer->IsConnected());
    // The client's side sees the end of the stream.
    EXPECT_TRUE(WaitUntil([&] {
        (void)client.Pump();
        return client.PeerClosed();
    }));
}

TEST_F(SSLConnection2Test, ClientOfferingOnlyTls11IsRefused) {
    CTlsTestClient client(TLS1_1_VERSION);
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    EXPECT_FALSE(Handshake(&client));
    EXPECT_TRUE(WaitUntil([&] { return m_pServer->PollWrite(nullptr) == XRES_FAIL; }));
}

TEST_F(SSLConnection2Test, LargeTransfersBothWaysArriveWhole) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    ASSERT_TRUE(Handshake(&client));
    std::string upload(3 << 20, '\0');
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = char(i * 7 + i / 251);
    ASSERT_TRUE(client.Send(upload));
    // More than the connection buffers before its user reads: the rest waits in the socket.
    EXPECT_EQ(upload, ServerReceive(&client, upload.size()));

    std::string download(2 << 20, '\0');
    for (size_t i = 0; i < download.size(); ++i) download[i] = char(i * 13 + i / 509);
    size_t nSent = 0;
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
        if (nSent < download.size()) {
            int32_t nWritten = 0;
            const int32_t nPiece = int32_t(std::min<size_t>(24000, download.size() - nSent));
            const int32_t nResult = m_pServer->Write(download.data() + nSent, nPiece, &nWritten);
            if (nResult == XRES_OK) nSent += size_t(nWritten);
            else EXPECT_EQ(XRES_TIMEOUT, nResult);
        }
        client.Receive(&got);
        return got.size() >= download.size();
    }));
    EXPECT_EQ(download, got);
}

TEST_F(SSLConnection2Test, DataBeforeCloseNotifyStaysReadable) {
    CTlsTestClient client;
    TRef<ISSLCertificate> pCertificate = MakeCertificate();
    ASSERT_EQ(XRES_OK, Accept(&client, pCertificate.Get()));
    ASSERT_TRUE(Handshake(&client));
    ASSERT_TRUE(client.Send("last words"));
    client.SendCloseNotify();
    ASSERT_TRUE(WaitUntil([&] {
        int32_t nAvailable = 0;
        (void)m_pServer->PollRead(&nAvailable, true);
        return StatusOf(m_pServer.Get()) == "closed";
    }));
    char buffer[64];
    int32_t nGot = 0;
    EXPECT_EQ(XRES_OK, m_pServer->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr));
    EXPECT_EQ("last words", std::string(buffer, size_t(nGot)));
    EXPECT_EQ(XRES_FAIL, m_pServer->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr));
    EXPECT_EQ(0, nGot);
}

// ---- Default files and the context cache ----------------------------------------------------------

TEST_F(SSLConnection2Test, DefaultFilesServeWithoutCertificateAndAreReadOnce) {
    const std::string folder = MakeTestTempFolder("qf_tls_default_");
    ASSERT_FALSE(folder.empty());
    const CTestTempRemover removeFolder(folder);
    WriteFile(folder + "/default.cer", TestCertificate().certificatePem);
    WriteFile(folder + "/default.key", TestCertificate().keyPem);
    CWorkingFolder here(folder);
    ASSERT_TRUE(here.Entered());
    {
        CTlsTestClient client;
        ASSERT_EQ(XRES_OK, Accept(&client, nullptr));
        EXPECT_TRUE(Handshake(&client));
    }
    // The files go; the second connection still gets the context built from them.
    ASSERT_EQ(0, ::unlink((folder + "/default.cer").c_str()));
    ASSERT_EQ(0, ::unlink((folder + "/default.key").c_str()));
    m_pServer.Reset();
    {
        CTlsTestClient client;
        ASSERT_EQ(XRES_OK, Accept(&client, nullptr));
        EXPECT_TRUE(Handshake(&client));
    }
    TRef<CSSLContextCache> pCache = GetSSLContextCache();
    ASSERT_TRUE(pCache);
    EXPECT_EQ(1, pCache->BuildCount());
}

TEST_F(SSLConnection2Test, FailedPairIsNotRetriedAfterTheFilesAppear) {
    const std::string folder = MakeTestTempFolder("qf_tls_default_");
    ASSERT_FALSE(folder.empty());
    const CTestTempRemover removeFolder(folder);
    CWorkingFolder here(folder);
    ASSERT_TRUE(here.Entered());
    {
        CTlsTestClient client;
        EXPECT_EQ(-1, Accept(&client, nullptr));  // no certificate, no default files
        EXPECT_EQ("closed", StatusOf(m_pServer.Get()));
    }
    WriteFile(folder + "/default.cer", TestCertificate().certificatePem);
    WriteFile(folder + "/default.key", TestCertificate().keyPem);
    m_pServer.Reset();
    {
        CTlsTestClient client;
        EXPECT_EQ(-1, Accept(&client, nullptr));
    }
    TRef<CSSLContextCache> pCache = GetSSLContextCache();
    ASSERT_TRUE(pCache);
    EXPECT_EQ(1, pCache->BuildCount());
    // A certificate with a key that does not parse fails the same way.
    TRef<ISSLCertificate> pBroken;
    ASSERT_TRUE(CreateInstanceById(pBroken));
    (void)pBroken->Set(Wide(TestCertificate().certificatePem).Get(), Wide("not a key").Get(), nullptr);
    m_pServer.Reset();
    {
        CTlsTestClient client;
        EXPECT_EQ(-1, Accept(&client, pBroken.Get()));
    }
}

TEST_F(SSLConnection2Test, ConnectionsWithTheSameTextsShareOneContext) {
    TRef<CSSLContextCache> pCache = GetSSLContextCache();
    ASSERT_TRUE(pCache);
    EXPECT_EQ(pCache.Get(), GetSSLContextCache().Get());
    const std::u16string certificate(TestCertificate().certificatePem.begin(), TestCertificate().certificatePem.end());
    const std::u16string key(TestCertificate().keyPem.begin(), TestCertificate().keyPem.end());
    ssl_ctx_st* pFirst = pCache->GetContext(certificate, key, 0x0302);
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(pFirst, pCache->GetContext(certificate, key, 0x0302));
    EXPECT_NE(pFirst, pCache->GetContext(certificate, key, 0x0303));  // another minimum, another context
    EXPECT_EQ(nullptr, pCache->GetContext(certificate, key, -1));
    EXPECT_EQ(2, pCache->BuildCount());
}
