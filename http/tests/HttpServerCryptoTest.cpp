// HttpServerCryptoTest.cpp: the server's side of the encryption layer end to end over TCP: a client
// made here agrees a key and sends keyed requests, per-request keys ("md5", "rsa2"), damaged keyed
// requests, and the "encrypted" policy.
#include <gtest/gtest.h>

#include "http/tests/HttpServerCryptoClient.h"
#include "http/tests/HttpServerFixture.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/tests/NetFixture.h"

using namespace httpserver;

namespace {

class HttpServerCryptoTest : public HttpServerTest {
protected:
    // A new TCP connection to the test server.
    std::unique_ptr<CRawHttpConnection> Connect() {
        TRef<IInetSocket> p;
        if (!CreateInstanceById(p) || p->Connect(kLoopback, m_nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
        return std::make_unique<CRawHttpConnection>(p.Get());
    }
    // Restarts the server with the listen arguments query ("?a=b"). Loopback is white-listed in
    // the shared dead-hosts cache from the start, which exempts it from every policy; the policy
    // tests take it off (the cache lives and dies with the test's kernel).
    void Restart(const std::u16string& query) {
        (void)m_pServer->Stop();
        ASSERT_TRUE(StartOnFreePort(m_pServer.Get(), query, &m_nPort));
        TRef<IOrlimDeadHostsCache> pDeadHosts;
        ASSERT_TRUE(CreateInstanceById(pDeadHosts));
        (void)pDeadHosts->RemoveWhite(u"127.0.0.1");
        ASSERT_FALSE(pDeadHosts->IsWhite(u"127.0.0.1"));
    }
    // After an answer marked "Connection: close" the server waits for the client to close, and
    // ends the connection without an answer when it sends anything more.
    static void ExpectClosed(CRawHttpConnection& rConnection) {
        ASSERT_TRUE(rConnection.SendRequest(NewGet(u"/hello").Get()));
        EXPECT_TRUE(rConnection.WaitClosed()) << "the server answered on a connection it meant to close";
    }
    // Sends target enciphered with the agreed key on rConnection and reads the deciphered answer.
    static bool KeyedExchange(CRawHttpConnection& rConnection, IOrlimHTTPCryptoManager* pManager,
                              const std::u16string& target, SRawAnswer* pAnswer, const std::string& body = std::string(),
                              const std::u16string& contentType = std::u16string()) {
        TRef<IHttpRequest> pRequest = NewGet(target, body.empty() ? u"GET" : u"POST");
        TRef<IOrlimDataBuffer> pBody = body.empty() ? TRef<IOrlimDataBuffer>() : MakeBuffer(body);
        if (!contentType.empty()) {
            TRef<IHttpHeader> pHeader;
            pRequest->GetHeader(pHeader.Receive());
            HeaderAdd(pHeader.Get(), u"Content-Type", contentType);
        }
        if (pBody) {
            TRef<IHttpHeader> pHeader;
            pRequest->GetHeader(pHeader.Receive());
            HeaderAdd(pHeader.Get(), u"Content-Length", Widen(std::to_string(body.size())));
        }
        if (EncryptHttpSessionRequest(pRequest.Get(), pManager, &pBody) < 0) return false;
        const std::string wire = pBody ? std::string(reinterpret_cast<const char*>(pBody->GetDataConst()), size_t(pBody->GetSize()))
                                       : std::string();
        return rConnection.Exchange(pRequest.Get(), pAnswer, wire) && DecryptAnswer(pManager, pAnswer);
    }
};

TEST_F(HttpServerCryptoTest, AgreedKeyEnciphersTargetsHeadersAndBodies) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer agreement;
    TRef<IOrlimHTTPCryptoManager> pManager = AgreeKey(*pConnection, &agreement);
    ASSERT_TRUE(pManager) << "status " << agreement.Status();
    EXPECT_EQ(200, agreement.Status());
    // The first offered name wins, and the answer itself travels plain with an empty body.
    EXPECT_EQ(u"rc4", agreement.Value(u"X-K"));
    EXPECT_TRUE(agreement.Has(u"X-p"));
    EXPECT_TRUE(agreement.body.empty());
    EXPECT_FALSE(agreement.Has(u"Server"));

    SRawAnswer answer;
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/hello", &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ("hello world", answer.body);
    EXPECT_FALSE(answer.Has(u"Server"));  // a keyed connection does not name the server
    EXPECT_FALSE(answer.Has(kHttpNoCryptDataHeader));

    // The query rides inside the encoded target, and a form body is deciphered before parsing.
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/params?a=1&b=%41", &answer, "c=3&d=x%20y",
                              u"application/x-www-form-urlencoded"));
    EXPECT_EQ(200, answer.Status());
    EXPECT_NE(std::string::npos, answer.body.find("a=1\n")) << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find("b=A\n")) << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find("c=3\n")) << answer.body;
    EXPECT_NE(std::string::npos, answer.body.find("d=x y\n")) << answer.body;

    // A body larger than one write goes out enciphered in pieces and deciphers whole.
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/bin?n=100000", &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ(DigitText(100000), answer.body);

    // Under a key even a small text is compressed, before it is enciphered.
    {
        TRef<IHttpRequest> pRequest = NewGet(u"/text?n=300");
        TRef<IHttpHeader> pHeader;
        pRequest->GetHeader(pHeader.Receive());
        HeaderAdd(pHeader.Get(), u"Accept-Encoding", u"gzip");
        ASSERT_EQ(XRES_OK, EncryptHttpSessionRequest(pRequest.Get(), pManager.Get(), nullptr));
        ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer));
        ASSERT_TRUE(DecryptAnswer(pManager.Get(), &answer));
        EXPECT_EQ(u"gzip", answer.Value(u"Content-Encoding"));
        EXPECT_FALSE(answer.Has(u"X-UnZIP-Length"));  // dropped with the header encoding
        ASSERT_GE(answer.body.size(), 2u);
        EXPECT_EQ('\x1f', answer.body[0]);
        EXPECT_EQ('\x8b', answer.body[1]);
    }

    // An empty body cannot be enciphered and says so; an answer without a body has nothing to say.
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/bin?n=0", &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ(u"true", answer.Value(kHttpNoCryptDataHeader));
    EXPECT_TRUE(answer.body.empty());
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/missing", &answer));
    EXPECT_EQ(404, answer.Status());
    EXPECT_FALSE(answer.Has(kHttpNoCryptDataHeader));

    // The session's statistics name the agreed cryptor.
    TRef<IOrlimXMLTag> pXml;
    m_pServer->GetStatistics(pXml.Receive(), true, true);
    ASSERT_TRUE(pXml);
    TRef<IOrlimXMLTag> pSession;
    pXml->FindChildTag(pSession.Receive(), MakeText(u"session").Get());
    ASSERT_TRUE(pSession);
    TRef<IWideString> pCrypto;
    pSession->AttributeReader()->GetAttribute(pCrypto.Receive(), MakeText(u"crypto").Get());
    EXPECT_EQ(u"rc4", ToText(pCrypto.Get()));
}

TEST_F(HttpServerCryptoTest, OfferWithLeadingSpaceSkipsTheEmptyName) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer agreement;
    // The block cipher refuses the 4-byte key and takes its mix on both sides.
    TRef<IOrlimHTTPCryptoManager> pManager = AgreeKey(*pConnection, &agreement, u" 3des");
    ASSERT_TRUE(pManager);
    EXPECT_EQ(u"3des", agreement.Value(u"X-K"));
    SRawAnswer answer;
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/text?n=3000", &answer));
    EXPECT_EQ(DigitText(3000), answer.body);
}

TEST_F(HttpServerCryptoTest, RefusedAgreementLeavesTheConnectionPlain) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    struct SCase {
        const char* szWhat;
        const char16_t* pszName;
        const char16_t* pszValue;  // null: the header is removed
    };
    const SCase kCases[] = {
        {"no modulus", u"X-A", nullptr},
        {"zero public value", u"X-q", u"0"},
        // Only the modulus every client sends is served: another would cost a root search.
        {"another modulus", u"X-A", u"4294967291"},
        {"no cryptor this side knows", u"X-K", u"aes rot13 "},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimHTTPCryptoManager> pManager;
        ASSERT_TRUE(CreateInstanceById(pManager));
        TRef<IHttpRequest> pRequest = NewGet(u"/xyzzy1");
        TRef<IHttpHeader> pHeader;
        pRequest->GetHeader(pHeader.Receive());
        uint32_t nSecret = 0;
        ASSERT_EQ(XRES_OK, AddHttpKeyOffer(pHeader.Get(), pManager.Get(), &nSecret));
        if (c.pszValue) HeaderSet(pHeader.Get(), c.pszName, c.pszValue);
        else HeaderRemove(pHeader.Get(), c.pszName);
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer));
        EXPECT_EQ(404, answer.Status());
        EXPECT_TRUE(answer.body.empty());
        EXPECT_FALSE(answer.Has(u"X-p"));
    }
    // Still plain and still open.
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
    EXPECT_EQ("hello world", answer.body);
    EXPECT_EQ(u"RU2 3.1.1655", answer.Value(u"Server"));
}

TEST_F(HttpServerCryptoTest, PerRequestKeyRestoresTheRealTarget) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    TRef<IOrlimHTTPCryptoManager> pSession;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        TRef<IHttpRequest> pRequest = NewGet(u"/params?k=v" + Widen(std::to_string(i)), u"POST");
        TRef<IHttpHeader> pHeader;
        pRequest->GetHeader(pHeader.Receive());
        HeaderAdd(pHeader.Get(), u"Content-Type", u"application/x-www-form-urlencoded");
        HeaderAdd(pHeader.Get(), u"Content-Length", u"3");
        TRef<IOrlimDataBuffer> pBody = MakeBuffer(std::string("p=q"));
        ASSERT_EQ(XRES_OK, EncryptHttpRequestWithOwnKey(pRequest.Get(), pSession, &pBody));
        TRef<IWideString> pTarget;
        pRequest->GetTarget(pTarget.Receive());
        EXPECT_EQ(std::u16string::npos, ToText(pTarget.Get()).find(u"params"));  // the real target is packed away
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer,
                                          std::string(reinterpret_cast<const char*>(pBody->GetDataConst()), size_t(pBody->GetSize()))));
        ASSERT_TRUE(DecryptAnswer(pSession.Get(), &answer));
        EXPECT_EQ(200, answer.Status());
        EXPECT_NE(std::string::npos, answer.body.find("k=v" + std::to_string(i) + "\n")) << answer.body;
        EXPECT_NE(std::string::npos, answer.body.find("p=q\n")) << answer.body;
    }
}

TEST_F(HttpServerCryptoTest, PlainBodyBesidePerRequestKeyIsKept) {
    // A client that sends the body of an "md5" request plain: the server keeps what it received
    // instead of handing the handler the empty result of a failed decipher.
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    TRef<IOrlimHTTPCryptoManager> pSession;
    TRef<IHttpRequest> pRequest = NewGet(u"/params", u"POST");
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    HeaderAdd(pHeader.Get(), u"Content-Type", u"application/x-www-form-urlencoded");
    HeaderAdd(pHeader.Get(), u"Content-Length", u"7");
    ASSERT_EQ(XRES_OK, EncryptHttpRequestWithOwnKey(pRequest.Get(), pSession, nullptr));
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer, "plain=1"));
    ASSERT_TRUE(DecryptAnswer(pSession.Get(), &answer));
    EXPECT_NE(std::string::npos, answer.body.find("plain=1\n")) << answer.body;
}

TEST_F(HttpServerCryptoTest, HeaderKeyPacksTheAnswerHeader) {
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    for (int32_t nDataFlag : {1, 0}) {
        SCOPED_TRACE(nDataFlag);
        TRef<IOrlimHTTPCryptoManager> pManager;
        ASSERT_TRUE(CreateInstanceById(pManager));
        TRef<IOrlimHTTPCryptor> pRaiden;
        {
            TRef<IClassInfo> pInfo;
            g_pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, "OrlimHTTPCryptorRaiden", 0);
            pRaiden = QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
        }
        ASSERT_TRUE(pRaiden);
        ASSERT_EQ(XRES_OK, pManager->SetCryptor(pRaiden.Get()));
        TRef<IHttpRequest> pRequest = NewGet(u"/hello");
        ASSERT_EQ(XRES_OK, pRequest->EncryptRSA2(pManager.Get(), nDataFlag));
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer));
        EXPECT_EQ(200, answer.Status());
        EXPECT_EQ("hello world", answer.body);  // only the header is packed
        EXPECT_FALSE(answer.Has(u"Content-Type"));
        EXPECT_TRUE(answer.Has(nDataFlag ? u"rsa-data" : u"rsa-key"));
        int32_t nFlag = -1;
        ASSERT_EQ(XRES_OK, answer.pHeader->Unpack(pManager.Get(), &nFlag));
        EXPECT_EQ(nDataFlag, nFlag);
        EXPECT_EQ(u"text/plain", answer.Value(u"Content-Type"));
        EXPECT_FALSE(answer.Has(u"Server"));
    }
}

TEST_F(HttpServerCryptoTest, DamagedKeyedRequestsAreRefusedAndClosed) {
    struct SCase {
        const char* szWhat;
        std::u16string target;
        bool bKeyed;
    };
    const SCase kCases[] = {
        // The packed block lost its last bytes on the way: it no longer deciphers.
        {"damaged packed block", u"/params", true},
        // An encoded target needs the key this connection never agreed.
        {"encoded target without agreement", u"/EnCoDeQUJDRA==", false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::unique_ptr<CRawHttpConnection> pConnection = Connect();
        ASSERT_TRUE(pConnection);
        TRef<IHttpRequest> pRequest = NewGet(c.target);
        if (c.bKeyed) {
            TRef<IOrlimHTTPCryptoManager> pSession;
            ASSERT_EQ(XRES_OK, EncryptHttpRequestWithOwnKey(pRequest.Get(), pSession, nullptr));
            TRef<IHttpHeader> pHeader;
            pRequest->GetHeader(pHeader.Receive());
            std::u16string block;
            ASSERT_TRUE(HeaderValue(pHeader.Get(), u"rsa-data", &block));
            ASSERT_GT(block.size(), 12u);
            block.resize(block.size() - 4);
            HeaderSet(pHeader.Get(), u"rsa-data", block);
        }
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(pRequest.Get(), &answer));
        EXPECT_EQ(400, answer.Status());
        EXPECT_EQ(u"close", answer.Value(u"Connection"));
        ExpectClosed(*pConnection);
    }
}

TEST_F(HttpServerCryptoTest, ForcePolicyServesOnlyKeyedOrBypassingRequests) {
    Restart(u"?firewall=true&firewallLimit=100&firewallLimitPerMin=1000&encrypted=force");
    {
        std::unique_ptr<CRawHttpConnection> pConnection = Connect();
        ASSERT_TRUE(pConnection);
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
        EXPECT_EQ(403, answer.Status());
        ExpectClosed(*pConnection);
    }
    {
        std::unique_ptr<CRawHttpConnection> pConnection = Connect();
        ASSERT_TRUE(pConnection);
        SRawAnswer answer;
        ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello?cturomfvaeiqowdxjb=1").Get(), &answer));
        EXPECT_EQ(200, answer.Status());
        EXPECT_EQ("hello world", answer.body);
    }
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer agreement;
    TRef<IOrlimHTTPCryptoManager> pManager = AgreeKey(*pConnection, &agreement);
    ASSERT_TRUE(pManager);
    SRawAnswer answer;
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/hello", &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ("hello world", answer.body);
    // The agreed key counts for the rest of the connection: a plain target is served (its answer
    // enciphered).
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
    ASSERT_TRUE(DecryptAnswer(pManager.Get(), &answer));
    EXPECT_EQ(200, answer.Status());
    EXPECT_EQ("hello world", answer.body);
}

TEST_F(HttpServerCryptoTest, NonePolicyRefusesKeyedRequestsButAnswersTheAgreement) {
    Restart(u"?firewall=true&firewallLimit=100&firewallLimitPerMin=1000&encrypted=none");
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
    EXPECT_EQ(200, answer.Status());
    SRawAnswer agreement;
    TRef<IOrlimHTTPCryptoManager> pManager = AgreeKey(*pConnection, &agreement);
    ASSERT_TRUE(pManager);
    EXPECT_EQ(200, agreement.Status());
    ASSERT_TRUE(KeyedExchange(*pConnection, pManager.Get(), u"/hello", &answer));
    EXPECT_EQ(403, answer.Status());
    ExpectClosed(*pConnection);
}

TEST_F(HttpServerCryptoTest, WhiteListedPeerIsServedUnderForce) {
    Restart(u"?firewall=true&firewallLimit=100&firewallLimitPerMin=1000&encrypted=force");
    TRef<IOrlimDeadHostsCache> pDeadHosts;
    ASSERT_TRUE(CreateInstanceById(pDeadHosts));
    (void)pDeadHosts->AddWhite(u"127.0.0.1");
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
    EXPECT_EQ(200, answer.Status());
}

TEST_F(HttpServerCryptoTest, ServerWithoutFirewallExemptsItsPeersFromForce) {
    Restart(u"?encrypted=force");
    std::unique_ptr<CRawHttpConnection> pConnection = Connect();
    ASSERT_TRUE(pConnection);
    SRawAnswer answer;
    ASSERT_TRUE(pConnection->Exchange(NewGet(u"/hello").Get(), &answer));
    EXPECT_EQ(200, answer.Status());
}

}  // namespace
