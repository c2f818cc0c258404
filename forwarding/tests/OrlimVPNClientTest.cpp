// OrlimVPNClientTest.cpp: the tunnel client against NAT server listeners on loopback, with a
// scripted balancer client: states, hellos, Accept, target moves and the idle limit.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/IStatusComment.h"
#include "forwarding/INatServerURLCompletion.h"
#include "forwarding/OrlimVPNClient.h"
#include "forwarding/tests/NatFixture.h"
#include "forwarding/tests/NatPeers.h"
#include "kernel/IClassInfo.h"

namespace {

using namespace nattest;

// A balancer client that answers every request at once (within the call) with the current script.
class CScriptedBalancer final : public TObject<IOrlimVPNBalancerClient> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_OrlimVPNBalancerClient || nId == IID_Object ? Iface<IOrlimVPNBalancerClient>() : nullptr;
    }
    void RequestNatServerURL(IAsyncOperation** ppHandle, INatServerURLCompletion* pCompletion, int32_t) override {
        if (ppHandle) *ppHandle = nullptr;
        std::u16string url, uid;
        std::optional<std::u16string> session;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_nRequests;
            url = m_URL;
            uid = m_Uid;
            session = m_Session;
        }
        if (!pCompletion) return;
        if (m_bHold) {
            // As a balancer client still asking its balancers: the completion waits with it.
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Held.emplace_back(pCompletion);
            return;
        }
        (void)pCompletion->SetNatServerAnswer(nat::WideOpt(session).Get(), nat::Wide(uid).Get(),
                                              url.empty() ? nullptr : nat::Wide(url).Get());
        (void)pCompletion->Invoke();
    }
    int32_t MarkNatServerFailed(IWideString* pURL) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Failed.push_back(nat::Text(pURL));
        return XRES_OK;
    }
    int32_t SetBalancerURLs(const NatClientBalancerSettings*) override { return XRES_OK; }
    int32_t SetNatServers(IEnumerator*, IWideString*, IWideString*) override { return XRES_OK; }
    int32_t ParseBalancerAnswer(IOrlimXMLTag*) override { return XRES_FAIL; }
    int32_t RefreshNatServers() override { return XRES_OK; }
    void GetNatServerURL(IWideString** ppOut, int32_t) override { *ppOut = nullptr; }
    void GetDeviceUid(IWideString** ppOut) override { *ppOut = nullptr; }

    void Answer(const std::u16string& url, const std::u16string& uid, std::optional<std::u16string> session) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_URL = url;
        m_Uid = uid;
        m_Session = std::move(session);
    }
    int32_t Requests() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nRequests;
    }
    std::vector<std::u16string> Failed() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Failed;
    }
    // Answers the requests it holds (with no server), then lets their completions go.
    void AnswerHeld() {
        std::vector<TRef<INatServerURLCompletion>> held;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            held.swap(m_Held);
        }
        for (const TRef<INatServerURLCompletion>& p : held) {
            (void)p->SetNatServerAnswer(nullptr, nullptr, nullptr);
            (void)p->Invoke();
        }
    }

    std::atomic<bool> m_bHold{false};  // requests are kept unanswered

private:
    std::vector<TRef<INatServerURLCompletion>> m_Held;
    std::mutex m_Mutex;
    std::u16string m_URL, m_Uid;
    std::optional<std::u16string> m_Session;
    int32_t m_nRequests = 0;
    std::vector<std::u16string> m_Failed;
};

int64_t CountOf(const std::u16string& text, char16_t ch) { return std::count(text.begin(), text.end(), ch); }

std::u16string UrlOf(const CTunnelListener& listener) {
    return u"xttp://127.0.0.1:" + nat::Decimal(listener.Port());
}

class TunnelClientTest : public NatTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pClient));
        m_pBalancer = MakeObject<CScriptedBalancer, CScriptedBalancer>();
        ASSERT_TRUE(m_pBalancer);
        ASSERT_TRUE(m_ServerA.Start());
    }
    void TearDown() override {
        if (m_pClient) (void)m_pClient->Stop();
        m_pClient.Reset();
        m_ServerA.Stop();
        m_ServerB.Stop();
    }
    std::u16string Status() {
        TRef<IWideString> p;
        QueryAs<IStatusComment>(m_pClient.Get())->GetStatusComment(p.Receive());
        return nat::Text(p.Get());
    }
    // Accepts from the client, waiting up to 10 s.
    TRef<IInetSocket> AcceptFromClient() {
        TRef<IInetSocket> p;
        EXPECT_TRUE(WaitUntil([&] { return m_pClient->Accept(p.Receive()) == XRES_OK && p; })) << nat::Utf8(Status());
        return p;
    }

    TRef<IOrlimVPNClient> m_pClient;
    TRef<CScriptedBalancer> m_pBalancer;
    CTunnelListener m_ServerA, m_ServerB;
};

TEST_F(TunnelClientTest, StartNeedsABalancerClient) {
    EXPECT_EQ(XRES_FAIL, m_pClient->Start());
    EXPECT_EQ(EVPNClientState_Stopped, m_pClient->GetState());
    TRef<IInetSocket> p;
    EXPECT_EQ(XRES_FAIL, m_pClient->Accept(p.Receive()));
    EXPECT_EQ(u"stopped", Status());
    EXPECT_EQ(m_pClient.Get(), QueryAs<IOrlimVPNClient>(QueryAs<ISocketAcceptor>(m_pClient.Get())));
    EXPECT_STREQ("OrlimVPNClient", QueryAs<IClassInfo>(m_pClient.Get())->GetClassName());
}

TEST_F(TunnelClientTest, HelloBytes) {
    const std::string hello = BuildNatClientHello(u"DEV1", u"s1", true);
    const std::string expected = std::string("\x6A\xC6\xF5\x45\x59\x05\x18\x4A\x89\xF3\x52\x24\xEC\x6E\xF9\x82", 16) +
                                 std::string("DEV1\0s1\0portforward\0", 20);
    EXPECT_EQ(expected, hello);
    // No session id: an empty second string. An older target: "portforward~".
    EXPECT_EQ(expected.substr(0, 16) + std::string("D\0\0portforward~\0", 16),
              BuildNatClientHello(u"D", std::nullopt, false));
}

TEST_F(TunnelClientTest, TunnelGoesFromWaitingToReadyAndIsReplaced) {
    m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", u"s1");
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    EXPECT_NE(EVPNClientState_Stopped, m_pClient->GetState());

    TRef<IInetSocket> pTunnel = m_ServerA.Accept();
    ASSERT_TRUE(pTunnel);
    const std::string hello = BuildNatClientHello(u"DEV1", u"s1", true);
    EXPECT_EQ(hello, ReadExactly(pTunnel.Get(), hello.size()));
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetState() == EVPNClientState_Ready; }));

    TRef<IInetSocket> p;
    EXPECT_EQ(XRES_WOULDBLOCK, m_pClient->Accept(p.Receive()));  // silent so far
    ASSERT_TRUE(WriteAll(pTunnel.Get(), "GET /"));
    TRef<IInetSocket> pUser = AcceptFromClient();
    ASSERT_TRUE(pUser);
    (void)pUser->SetBlocking(true);
    (void)pUser->SetTimeout(5000);
    EXPECT_EQ("GET /", ReadExactly(pUser.Get(), 5));
    ASSERT_TRUE(WriteAll(pUser.Get(), "200"));
    EXPECT_EQ("200", ReadExactly(pTunnel.Get(), 3));

    // The replacement tunnel; the same target is named again, without a new target.
    TRef<IInetSocket> pSecond = m_ServerA.Accept();
    ASSERT_TRUE(pSecond);
    EXPECT_EQ(hello, ReadExactly(pSecond.Get(), hello.size()));
    EXPECT_EQ(EVPNClientState_Ready, m_pClient->GetState());
    ASSERT_TRUE(WaitUntil([&] {
        return Status() == u"ready, {" + UrlOf(m_ServerA) + u" (c: 0, w: 1 {0 ms}, r: 0)}" ||
               Status().find(u"w: 1 {") != std::u16string::npos;
    })) << nat::Utf8(Status());
    EXPECT_EQ(1, CountOf(Status(), u'{') - 1);  // one target, one idle time

    ASSERT_EQ(XRES_OK, m_pClient->Stop());
    EXPECT_EQ(XRES_FAIL, m_pClient->Accept(p.Receive()));
    EXPECT_EQ(EVPNClientState_Stopped, m_pClient->GetState());
    (void)pUser->Close();
}

// A new NAT server: the new target comes first and says "portforward"; the old one stays 60 s
// more and its new tunnels say "portforward~".
TEST_F(TunnelClientTest, NewNatServerBecomesThePrimaryTarget) {
    ASSERT_TRUE(m_ServerB.Start());
    m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", u"s1");
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    TRef<IInetSocket> pA1 = m_ServerA.Accept();
    ASSERT_TRUE(pA1);
    const std::string primary = BuildNatClientHello(u"DEV1", u"s1", true);
    EXPECT_EQ(primary, ReadExactly(pA1.Get(), primary.size()));

    m_pBalancer->Answer(UrlOf(m_ServerB), u"DEV1", u"s2");
    ASSERT_TRUE(WriteAll(pA1.Get(), "x"));
    TRef<IInetSocket> pUser = AcceptFromClient();
    ASSERT_TRUE(pUser);

    TRef<IInetSocket> pB1 = m_ServerB.Accept();
    ASSERT_TRUE(pB1);
    const std::string primaryB = BuildNatClientHello(u"DEV1", u"s2", true);
    EXPECT_EQ(primaryB, ReadExactly(pB1.Get(), primaryB.size()));
    TRef<IInetSocket> pA2 = m_ServerA.Accept();
    ASSERT_TRUE(pA2);
    const std::string secondary = BuildNatClientHello(u"DEV1", u"s1", false);
    EXPECT_EQ(secondary, ReadExactly(pA2.Get(), secondary.size()));
    const std::u16string status = Status();
    EXPECT_LT(status.find(UrlOf(m_ServerB)), status.find(UrlOf(m_ServerA))) << nat::Utf8(status);

    // Bytes on the old target's tunnel are handed out too, after the newest target's (none yet).
    ASSERT_TRUE(WriteAll(pA2.Get(), "y"));
    TRef<IInetSocket> pUser2 = AcceptFromClient();
    ASSERT_TRUE(pUser2);
    (void)pUser2->SetBlocking(true);
    (void)pUser2->SetTimeout(5000);
    EXPECT_EQ("y", ReadExactly(pUser2.Get(), 1));
    (void)pUser->Close();
    (void)pUser2->Close();
}

TEST_F(TunnelClientTest, SameServerAgainKeepsTheTargetAndUpdatesTheSession) {
    m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", u"s1");
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    TRef<IInetSocket> pA1 = m_ServerA.Accept();
    ASSERT_TRUE(pA1);
    (void)ReadExactly(pA1.Get(), BuildNatClientHello(u"DEV1", u"s1", true).size());
    m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", u"s9");
    ASSERT_TRUE(WriteAll(pA1.Get(), "x"));
    TRef<IInetSocket> pUser = AcceptFromClient();
    TRef<IInetSocket> pA2 = m_ServerA.Accept();
    ASSERT_TRUE(pA2);
    const std::string hello = BuildNatClientHello(u"DEV1", u"s9", true);
    EXPECT_EQ(hello, ReadExactly(pA2.Get(), hello.size()));
    EXPECT_EQ(1, CountOf(Status(), u'('));  // still one target
    // The expiry kept running from the target's creation: 60 s after it the target goes.
    m_pBalancer->Answer(u"", u"", std::nullopt);
    m_Kernel.Advance(COrlimVPNClient::kTargetLife);
    (void)static_cast<COrlimVPNClient*>(m_pClient.Get())->StepForTests();
    EXPECT_EQ(std::u16string::npos, Status().find(u"(c:")) << nat::Utf8(Status());
    if (pUser) (void)pUser->Close();
}

// A balancer that gives no session id: the hello carries an empty session string (which NAT
// servers refuse); the status comment says so.
TEST_F(TunnelClientTest, MissingSessionIdShowsInTheStatus) {
    m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", std::nullopt);
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    TRef<IInetSocket> pA1 = m_ServerA.Accept();
    ASSERT_TRUE(pA1);
    const std::string hello = BuildNatClientHello(u"DEV1", std::nullopt, true);
    EXPECT_EQ(hello, ReadExactly(pA1.Get(), hello.size()));
    EXPECT_NE(std::u16string::npos, Status().find(u", nosessionid")) << nat::Utf8(Status());
}

TEST_F(TunnelClientTest, UnreachableServerIsReportedFailed) {
    m_ServerA.Stop();
    m_pBalancer->Answer(u"xttp://127.0.0.1:1", u"DEV1", u"s1");
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    ASSERT_TRUE(WaitUntil([&] { return !m_pBalancer->Failed().empty(); }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(u"xttp://127.0.0.1:1", m_pBalancer->Failed().front());
    EXPECT_EQ(EVPNClientState_Connecting, m_pClient->GetState());
}

TEST_F(TunnelClientTest, NoServerNamedWaitsBeforeAskingAgain) {
    m_pBalancer->Answer(u"", u"", std::nullopt);
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    ASSERT_TRUE(WaitUntil([&] { return m_pBalancer->Requests() >= 1; }));
    auto* pImpl = static_cast<COrlimVPNClient*>(m_pClient.Get());
    (void)pImpl->StepForTests();
    EXPECT_EQ(1, m_pBalancer->Requests());
    m_Kernel.Advance(COrlimVPNClient::kRetry);
    (void)pImpl->StepForTests();
    EXPECT_EQ(2, m_pBalancer->Requests());
}

// A waiting tunnel idle for more than 20 s is closed and replaced.
TEST_F(TunnelClientTest, IdleWaitingTunnelIsReplaced) {
    m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", u"s1");
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
    ASSERT_EQ(XRES_OK, m_pClient->Start());
    TRef<IInetSocket> pA1 = m_ServerA.Accept();
    ASSERT_TRUE(pA1);
    (void)ReadExactly(pA1.Get(), BuildNatClientHello(u"DEV1", u"s1", true).size());
    ASSERT_TRUE(WaitUntil([&] { return Status().find(u"w: 1") != std::u16string::npos; }));
    auto* pImpl = static_cast<COrlimVPNClient*>(m_pClient.Get());
    // The jump of the clock also wakes both ends' keep-alives: a ping that arrives between the jump
    // and the step makes the tunnel fresh again. Each round jumps past the limit and steps at once;
    // one in which the step comes first replaces the tunnel.
    TRef<IInetSocket> pA2;
    for (int nRound = 0; nRound < 10 && !pA2; ++nRound) {
        m_Kernel.Advance(COrlimVPNClient::kIdleLimit + 10000000);
        (void)pImpl->StepForTests();
        pA2 = m_ServerA.Accept(1000);
    }
    EXPECT_TRUE(pA2) << nat::Utf8(Status());
}

// A tunnel client that nobody holds ends as if stopped, whatever it has on its way: a question to
// its balancer client that is not answered yet, or a tunnel waiting at a NAT server (closed).
TEST_F(TunnelClientTest, ATunnelClientThatNobodyHoldsEnds) {
    for (const bool bAsking : {true, false}) {
        SCOPED_TRACE(bAsking ? "a question to the balancer on its way" : "a tunnel waiting");
        if (!m_pClient) {
            ASSERT_TRUE(CreateInstanceById(m_pClient));
        }
        m_pBalancer->m_bHold = bAsking;
        m_pBalancer->Answer(UrlOf(m_ServerA), u"DEV1", u"s1");
        const int32_t nRequests = m_pBalancer->Requests();
        ASSERT_EQ(XRES_OK, m_pClient->SetBalancerClient(m_pBalancer.Get()));
        ASSERT_EQ(XRES_OK, m_pClient->Start());
        TRef<IInetSocket> pTunnel;
        if (bAsking) {
            ASSERT_TRUE(WaitUntil([&] { return m_pBalancer->Requests() > nRequests; }));
        } else {
            pTunnel = m_ServerA.Accept();
            ASSERT_TRUE(pTunnel);
            ASSERT_TRUE(WaitUntil([&] { return m_pClient->GetState() == EVPNClientState_Ready; }));
        }
        m_pClient.Reset();
        // Gone: it let its balancer client go, and its tunnel is closed.
        EXPECT_TRUE(WaitUntil([&] { return m_pBalancer->GetRefCount() == 1; })) << m_pBalancer->GetRefCount();
        if (pTunnel) {
            EXPECT_TRUE(WaitUntil([&] { return !pTunnel->IsConnected(); }));
        }
        const int32_t nAfter = m_pBalancer->Requests();
        // An answer that comes afterwards reaches nobody.
        m_pBalancer->AnswerHeld();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(nAfter, m_pBalancer->Requests());
        if (pTunnel) (void)pTunnel->Close();
    }
    m_pBalancer->m_bHold = false;
}

TEST(TunnelIdleLimit, ExactlyTwentySecondsIsKept) {
    EXPECT_FALSE(COrlimVPNClient::IsIdleTooLong(200000000LL));
    EXPECT_TRUE(COrlimVPNClient::IsIdleTooLong(200000001LL));
    EXPECT_FALSE(COrlimVPNClient::IsIdleTooLong(TIME_UNSET));
}

}  // namespace
