// OrlimVPNTableTest.cpp: the NAT server's session table with an authorization service served by
// our HTTP server, driven on the kernel clock; its pages through curl.
#include <mutex>
#include <vector>

#include "core/IOrlimXMLTag.h"
#include "forwarding/IOrlimVPNTable.h"
#include "forwarding/OrlimVPNTable.h"
#include "forwarding/tests/NatFixture.h"
#include "forwarding/tests/NatPeers.h"
#include "http/IHttpAdmin.h"
#include "kernel/Delegate.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"

namespace {

using namespace nattest;

using httpserver::MakeText;
constexpr Time100ns kSecond = 10000000LL;

TRef<IWideString> W(const char16_t* p) { return p ? MakeText(p) : nullptr; }

// The exchange posts the request document to the peer's "/auth" and parses its answer.
class CHttpExchange final : public TObject<INatAuthExchange> {
public:
    explicit CHttpExchange(std::u16string url) : m_URL(std::move(url)) { (void)CreateInstanceById(m_pClient); }
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<INatAuthExchange>() : nullptr; }
    void Exchange(IOrlimXMLTag** ppAnswer, IOrlimXMLTag* pRequest) override {
        *ppAnswer = nullptr;
        TRef<IHttpClientQuery> pQuery;
        if (!CreateInstanceById(pQuery) || pQuery->SetURL(MakeText(m_URL).Get(), false) < 0) return;
        TRef<IOrlimDataBuffer> pBytes = nat::Save(pRequest, 65001);
        const std::string text(reinterpret_cast<const char*>(pBytes->GetDataConst()), size_t(pBytes->GetSize()));
        (void)pQuery->AddPostText(CNarrowStringRef("request").Get(), nat::Wide(nat::FromUtf8(text)).Get());
        (void)m_pClient->Request(pQuery.Get());
        TRef<IOrlimDataBuffer> pData;
        pQuery->GetResponseData(pData.Receive());
        *ppAnswer = nat::Parse(pData.Get()).Detach();
    }

private:
    std::u16string m_URL;
    TRef<IHttpClient> m_pClient;
};

// The values a completion was invoked with, in order: the table's thread adds them while the test
// reads them.
class CResults {
public:
    void Add(int32_t n) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Values.push_back(n);
    }
    std::vector<int32_t> Get() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Values;
    }
    size_t Size() { return Get().size(); }

private:
    std::mutex m_Mutex;
    std::vector<int32_t> m_Values;
};

// The authorization service: accepts the uids listed in m_Accepted, records every request.
class VPNTableTest : public NatTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Peer.Start());
        m_Peer.Script(u"/auth", [this](const SPeerRequest& r) {
            const std::string text = nat::Utf8(r.params.count(u"request") ? r.params.at(u"request") : u"");
            TRef<IOrlimXMLTag> pRequest = nat::Parse(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Requests.push_back(text);
            std::string answer = "<response>";
            if (pRequest && nat::Name(pRequest.Get()) == u"natCheck") {
                for (const TRef<IOrlimXMLTag>& pItem : nat::Children(pRequest.Get())) {
                    const std::u16string uid = nat::Attribute(pItem.Get(), u"uid").value_or(u"");
                    if (std::find(m_Accepted.begin(), m_Accepted.end(), uid) == m_Accepted.end()) continue;
                    answer += "<item uid='" + nat::Utf8(uid) + "' service='" +
                              nat::Utf8(nat::Attribute(pItem.Get(), u"service").value_or(u"")) + "' sessionid='" +
                              nat::Utf8(nat::Attribute(pItem.Get(), u"sessionid").value_or(u"")) + "' state='ok'/>";
                }
            }
            return SPeerAnswer{200, answer + "</response>"};
        });
        ASSERT_TRUE(CreateInstanceById(m_pTable));
        m_pExchange = TRef<INatAuthExchange>(new CHttpExchange(m_Peer.Url(u"/auth")));
        NatTableSettings settings;
        const TRef<IWideString> pGid = W(u"ns1"), pUrl = W(u"xttp://ns1:4000");
        settings.m_sGid = pGid.Get();
        settings.m_sUrl = pUrl.Get();
        (void)m_pTable->Configure(m_pExchange.Get(), &settings);
    }
    void TearDown() override { m_pTable.Reset(); }

    COrlimVPNTable* Impl() { return static_cast<COrlimVPNTable*>(m_pTable.Get()); }
    // A completion that records the value it is invoked with.
    TRef<IDelegate> Recorder(std::shared_ptr<CResults> pResults) {
        auto p = MakeDelegate<void()>("test", nullptr, [pResults](CPlainDelegate& self) {
            pResults->Add(self.m_nValue);
        });
        return TRef<IDelegate>(p->AsDelegate());
    }
    int32_t Open(const char16_t* uid, const char16_t* session, IDelegate* pCompletion = nullptr) {
        return m_pTable->OpenSession(W(uid).Get(), W(u"portforward").Get(), W(session).Get(), pCompletion,
                                     W(u"10.0.0.1:5000").Get());
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Requests;
    }

    CScriptedPeer m_Peer;
    std::mutex m_Mutex;
    std::vector<std::u16string> m_Accepted{u"DEV1"};
    std::vector<std::string> m_Requests;
    TRef<IOrlimVPNTable> m_pTable;
    TRef<INatAuthExchange> m_pExchange;
};

TEST_F(VPNTableTest, BeforeTheFirstOpen) {
    EXPECT_EQ(XRES_FAIL, m_pTable->CloseSession(W(u"DEV1").Get(), nullptr, nullptr));
    EXPECT_EQ(XRES_FAIL, m_pTable->IsSessionOpen(W(u"DEV1").Get(), nullptr));
    TRef<IOrlimXMLTag> p;
    m_pTable->GetStatistics(p.Receive(), true);
    EXPECT_TRUE(nat::Children(p.Get()).empty());
}

TEST_F(VPNTableTest, AcceptedAndRejectedSessions) {
    auto pAccepted = std::make_shared<CResults>();
    auto pRejected = std::make_shared<CResults>();
    EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV1", u"s1", Recorder(pAccepted).Get()));
    EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV9", u"s9", Recorder(pRejected).Get()));
    (void)Impl()->StepForTests();  // the table's thread may have asked already: both answers agree
    ASSERT_TRUE(WaitUntil([&] { return pRejected->Size() > 0; }));
    ASSERT_EQ(std::vector<int32_t>{0}, pAccepted->Get());
    ASSERT_EQ(std::vector<int32_t>{-65}, pRejected->Get());
    EXPECT_EQ(XRES_OK, m_pTable->IsSessionOpen(W(u"DEV1").Get(), W(u"portforward").Get()));
    EXPECT_EQ(XRES_NOTFOUND, m_pTable->IsSessionOpen(W(u"DEV9").Get(), W(u"portforward").Get()));
    // Confirmed: a second open is answered at once.
    auto pSecond = std::make_shared<CResults>();
    EXPECT_EQ(XRES_OK, Open(u"DEV1", u"s1", Recorder(pSecond).Get()));
    EXPECT_EQ(std::vector<int32_t>{0}, pSecond->Get());
    const std::vector<std::string> requests = Requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_NE(std::string::npos, requests[0].find("natCheck")) << requests[0];
    EXPECT_NE(std::string::npos, requests[0].find("gid=\"ns1\""));
    EXPECT_NE(std::string::npos, requests[0].find("url=\"xttp://ns1:4000\""));
    EXPECT_NE(std::string::npos, requests[0].find("from=\"10.0.0.1:5000\""));
}

// Two closed sessions: the younger one was closed after the older; both expire and both are
// reported, the scan is not stopped by the order of a hash.
TEST_F(VPNTableTest, ClosedSessionsAreReportedOnceExpired) {
    for (const char16_t* s : {u"a", u"b", u"c"}) EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV1", s));
    (void)Impl()->StepForTests();
    EXPECT_EQ(1, m_pTable->CloseSession(W(u"DEV1").Get(), W(u"portforward").Get(), W(u"c").Get()));
    m_Kernel.Advance(kSecond);
    EXPECT_EQ(1, m_pTable->CloseSession(W(u"DEV1").Get(), W(u"portforward").Get(), W(u"a").Get()));
    EXPECT_EQ(1, m_pTable->CloseSession(W(u"NOSUCH").Get(), nullptr, nullptr));
    m_Kernel.Advance(61 * kSecond);
    (void)Impl()->StepForTests();
    const std::vector<std::string> requests = Requests();
    std::string close;
    for (const std::string& r : requests) {
        if (r.find("natClose") != std::string::npos) close = r;
    }
    EXPECT_NE(std::string::npos, close.find("sessionid=\"a\"")) << close;
    EXPECT_NE(std::string::npos, close.find("sessionid=\"c\""));
    EXPECT_EQ(std::string::npos, close.find("sessionid=\"b\""));
    EXPECT_NE(std::string::npos, close.find("rc=\"0\""));
    EXPECT_EQ(XRES_OK, m_pTable->IsSessionOpen(W(u"DEV1").Get(), W(u"portforward").Get()));  // b is open
}

TEST_F(VPNTableTest, OpenSessionsAreCheckedAgain) {
    auto pResults = std::make_shared<CResults>();
    EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV1", u"s1", Recorder(pResults).Get()));
    (void)Impl()->StepForTests();
    ASSERT_TRUE(WaitUntil([&] { return pResults->Size() == 1; }));
    m_Kernel.Advance(61 * kSecond);
    (void)Impl()->StepForTests();
    ASSERT_TRUE(WaitUntil([&] { return pResults->Size() == 2; }));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), pResults->Get());  // told again at the confirmation
    // The service no longer accepts it: rejected and forgotten.
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Accepted.clear();
    }
    m_Kernel.Advance(61 * kSecond);
    (void)Impl()->StepForTests();
    ASSERT_TRUE(WaitUntil([&] { return pResults->Size() == 3; }));
    EXPECT_EQ((std::vector<int32_t>{0, 0, -65}), pResults->Get());
    EXPECT_EQ(XRES_NOTFOUND, m_pTable->IsSessionOpen(W(u"DEV1").Get(), W(u"portforward").Get()));
}

TEST_F(VPNTableTest, PeriodsBelowOneSecondAreRaised) {
    NatTableSettings settings;
    settings.m_nCloseAfterMS = 0;
    settings.m_nRecheckMS = -5;
    EXPECT_EQ(XRES_FAIL, m_pTable->Configure(m_pExchange.Get(), &settings));
    EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV1", u"s1"));
    // The table's own thread may be checking the session at the same time (a step that finds it
    // under check asks at once again); once it is confirmed, every step waits the raised period.
    int32_t nLast = 0;
    EXPECT_TRUE(WaitUntil([&] { return (nLast = Impl()->StepForTests()) == COrlimVPNTable::kMinPeriodMs; }))
        << "the last step asked to wait " << nLast;
}

TEST_F(VPNTableTest, DestroyedTableCancelsWaiters) {
    auto pResults = std::make_shared<CResults>();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Accepted.clear();
    }
    (void)m_pTable->Configure(nullptr, nullptr);  // no exchange: nothing is answered
    EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV1", u"s1", Recorder(pResults).Get()));
    m_pTable.Reset();
    EXPECT_EQ(std::vector<int32_t>{XRES_CANCELLED}, pResults->Get());
}

TEST_F(VPNTableTest, PagesThroughCurl) {
    TRef<IHttpAdmin> pAdmin;
    ASSERT_TRUE(CreateInstanceById(pAdmin));
    TRef<IHttpServer> pServer;
    ASSERT_EQ(XRES_OK, pAdmin->GetServer(pServer.Receive()));
    const int32_t nPort = StartOnFreeLoopbackPort(pServer.Get());
    ASSERT_NE(0, nPort);
    ASSERT_EQ(XRES_OK, pAdmin->AddPageProvider(m_pTable.Get()));
    EXPECT_EQ(XRES_INCOMPLETE, Open(u"DEV1", u"s1"));
    const std::string base = "timeout 20 curl -sS http://127.0.0.1:" + std::to_string(nPort);
    const SNatCommandResult sessions = NatRunCommand(base + "/vpntable/sessions | iconv -f UTF-16 -t UTF-8");
    EXPECT_NE(std::string::npos, sessions.output.find("<checking")) << sessions.output;
    EXPECT_NE(std::string::npos, sessions.output.find("uid=\"DEV1\""));
    EXPECT_NE(std::string::npos, sessions.output.find("keepAlive="));
    const SNatCommandResult statistics = NatRunCommand(base + "/vpntable/statistics | iconv -f UTF-16 -t UTF-8");
    EXPECT_NE(std::string::npos, statistics.output.find("<garbage nItems=\"0\"")) << statistics.output;
    EXPECT_EQ(std::string::npos, statistics.output.find("uid=\"DEV1\""));
    (void)pServer->Stop();
}

}  // namespace
