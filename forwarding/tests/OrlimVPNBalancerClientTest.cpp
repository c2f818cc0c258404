// OrlimVPNBalancerClientTest.cpp: balancer waves against a scripted balancer, answers, the choice
// of a NAT server on the kernel clock, and the back-off after failed waves.
#include <atomic>
#include <future>
#include <optional>

#include "core/IOrlimSmartArray.h"
#include "core/IStatusComment.h"
#include "forwarding/NatServerURLCompletion.h"
#include "forwarding/OrlimVPNBalancerClient.h"
#include "forwarding/tests/NatFixture.h"
#include "kernel/ISystemInfo.h"

namespace {

using httpserver::MakeText;

constexpr Time100ns kMinute = 600000000LL;

std::string GoodAnswer(const std::string& urls, const std::string& defines = "") {
    return "<answer>" + defines + "<natServer>" + urls + "</natServer></answer>";
}

// What a completion received.
struct SAnswer {
    bool bCalled = false;
    std::optional<std::u16string> session, uid, url;
};

std::optional<std::u16string> Opt(IWideString* p) {
    if (!p) return std::nullopt;
    return nat::Text(p);
}

class BalancerTest : public NatTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Peer.Start());
        ASSERT_TRUE(CreateInstanceById(m_pClient));
    }
    void TearDown() override {
        m_pClient.Reset();
        m_Peer.Stop();
    }

    // Configures the client with the peer's paths.
    void Configure(const std::vector<std::u16string>& paths, int32_t nTimeOutMS = -1, int32_t nAutoUpdateMS = 0,
                   int32_t nFlags = 7) {
        TRef<IOrlimSmartArray> pURLs;
        ASSERT_TRUE(CreateInstanceById(pURLs));
        for (const std::u16string& path : paths) ASSERT_EQ(XRES_OK, pURLs->Add(MakeText(m_Peer.Url(path)).Get()));
        NatClientBalancerSettings settings;
        settings.m_pBalancerURLs = pURLs.Get();
        settings.m_nTimeOutMS = nTimeOutMS;
        settings.m_nAutoUpdateMS = nAutoUpdateMS;
        settings.m_nRequestFlags = nFlags;
        ASSERT_EQ(XRES_OK, m_pClient->SetBalancerURLs(&settings));
    }

    // Asks for a URL (index -1 unless given) and waits for the completion.
    SAnswer Request(int32_t nIndex = -1) {
        auto pResult = std::make_shared<SAnswer>();
        auto pDone = std::make_shared<std::atomic<bool>>(false);
        TRef<INatServerURLCompletion> pCompletion = CNatServerURLCompletion::Make(
            "test", [pResult, pDone](IWideString* pSession, IWideString* pUid, IWideString* pURL) {
                pResult->bCalled = true;
                pResult->session = Opt(pSession);
                pResult->uid = Opt(pUid);
                pResult->url = Opt(pURL);
                pDone->store(true);
            });
        TRef<IAsyncOperation> pHandle;
        m_pClient->RequestNatServerURL(pHandle.Receive(), pCompletion.Get(), nIndex);
        EXPECT_TRUE(pHandle);
        EXPECT_TRUE(WaitUntil([&] { return pDone->load(); }));
        return *pResult;
    }

    std::u16string Choice() {
        TRef<IWideString> p;
        m_pClient->GetNatServerURL(p.Receive(), -1);
        return p ? nat::Text(p.Get()) : u"<null>";
    }

    int32_t Parse(const std::string& xml) {
        TRef<IOrlimXMLTag> pRoot = nat::Parse(reinterpret_cast<const uint8_t*>(xml.data()), int32_t(xml.size()));
        EXPECT_TRUE(pRoot) << xml;
        return m_pClient->ParseBalancerAnswer(pRoot.Get());
    }

    std::u16string Status() {
        TRef<IWideString> p;
        QueryAs<IStatusComment>(m_pClient.Get())->GetStatusComment(p.Receive());
        return nat::Text(p.Get());
    }

    static std::u16string OwnUid() {
        TRef<ISystemInfo> pInfo;
        EXPECT_TRUE(CreateInstanceById(pInfo));
        TRef<IWideString> p;
        pInfo->GetDeviceUID(p.Receive());
        return nat::Text(p.Get());
    }

    CScriptedPeer m_Peer;
    TRef<IOrlimVPNBalancerClient> m_pClient;
};

TEST_F(BalancerTest, SendsTheNodeDescriptionAndTakesTheAnswer) {
    m_Peer.Script(u"/b", [](const SPeerRequest&) {
        return SPeerAnswer{200, GoodAnswer("<natServer url='xttp://10.0.0.1:4000'/><natServer url='xttp://10.0.0.2:4000'/>",
                                           "<define name='sessionid' value='s1'/>")};
    });
    Configure({u"/b"});
    const SAnswer a = Request();
    EXPECT_EQ(u"xttp://10.0.0.1:4000", a.url.value_or(u"<null>"));
    EXPECT_EQ(u"s1", a.session.value_or(u"<null>"));
    EXPECT_EQ(OwnUid(), a.uid.value_or(u"<null>"));

    const std::vector<SPeerRequest> requests = m_Peer.Requests();
    ASSERT_EQ(1u, requests.size());
    const auto& p = requests[0].params;
    EXPECT_EQ(OwnUid(), p.count(u"deviceuid") ? p.at(u"deviceuid") : u"");
    EXPECT_EQ(u"Linux", p.count(u"system") ? p.at(u"system") : u"");
    EXPECT_TRUE(p.count(u"sysVersion"));
    ASSERT_TRUE(p.count(u"deviceinfo"));
    EXPECT_NE(std::u16string::npos, p.at(u"deviceinfo").find(u"DeviceUID"));
    EXPECT_EQ(std::u16string::npos, p.at(u"deviceinfo").find(u'\n'));  // one-line forms
    EXPECT_FALSE(p.count(u"version"));  // no program-version source
    EXPECT_EQ(u"uid: " + OwnUid() + u", sessionid: s1, urls: 2", Status());
}

TEST_F(BalancerTest, FlagsChooseTheArguments) {
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("")}; });
    Configure({u"/b"}, -1, 0, 1);
    (void)Request();
    const auto requests = m_Peer.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_TRUE(requests[0].params.count(u"deviceuid"));
    EXPECT_FALSE(requests[0].params.count(u"system"));
    EXPECT_FALSE(requests[0].params.count(u"deviceinfo"));
}

// The refresh thread starts a wave with nobody waiting; the balancer asked first answers at once,
// so the other one, due 2 s later, is never asked.
TEST_F(BalancerTest, SecondBalancerIsNeverAskedWhenTheFirstAnswers) {
    m_Kernel.SpeedUp(25600);  // 100 times: the 2-s stagger passes in 20 ms
    for (const char16_t* path : {u"/b1", u"/b2"}) {
        m_Peer.Script(path, [](const SPeerRequest&) {
            return SPeerAnswer{200, GoodAnswer("<natServer url='xttp://10.0.0.1:4000'/>")};
        });
    }
    Configure({u"/b1", u"/b2"}, -1, 3600000);
    ASSERT_TRUE(WaitUntil([&] { return Choice() == u"xttp://10.0.0.1:4000"; }));
    // 500 kernel seconds pass: far beyond the stagger.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, m_Peer.Count(u"/b1") + m_Peer.Count(u"/b2"));
}

// An answer without the "natServer" container is no answer: the wave goes on to the next balancer.
TEST_F(BalancerTest, AnswerWithoutContainerLetsTheWaveGoOn) {
    m_Kernel.SpeedUp(25600);
    const std::string defineOnly = "<answer><define name='sessionid' value='bad'/></answer>";
    const std::string good = GoodAnswer("<natServer url='xttp://10.0.0.9:1'/>", "<define name='sessionid' value='ok'/>");
    // The scripts keep copies: a staggered request may still be answered after the test body ends.
    m_Peer.Script(u"/b1", [=](const SPeerRequest&) { return SPeerAnswer{200, defineOnly}; });
    m_Peer.Script(u"/b2", [=](const SPeerRequest&) { return SPeerAnswer{200, defineOnly}; });
    m_Peer.Script(u"/b3", [=](const SPeerRequest&) { return SPeerAnswer{200, good}; });
    Configure({u"/b1", u"/b2", u"/b3"});
    const SAnswer a = Request();
    EXPECT_EQ(u"xttp://10.0.0.9:1", a.url.value_or(u"<null>"));
    EXPECT_EQ(u"ok", a.session.value_or(u"<null>"));
}

TEST_F(BalancerTest, AllBalancersFailingGiveTheOldListAndStayStale) {
    m_Kernel.SpeedUp(25600);
    m_Peer.Script(u"/b1", [](const SPeerRequest&) { return SPeerAnswer{500, "no"}; });
    m_Peer.Script(u"/b2", [](const SPeerRequest&) { return SPeerAnswer{200, "not xml <"}; });
    Configure({u"/b1", u"/b2"});
    const SAnswer a = Request();
    EXPECT_TRUE(a.bCalled);
    EXPECT_FALSE(a.url);
    // Stale: the next request asks again.
    (void)Request();
    EXPECT_EQ(4, m_Peer.Count(u"/b1") + m_Peer.Count(u"/b2"));
}

struct SParseCase {
    const char* szWhat;
    std::string xml;
    int32_t nResult;
    const char16_t* szSession;  // null: none
    std::u16string uidSuffix;   // after the own UID, or the whole UID when it starts with '='
    int32_t nURLs;
};

TEST_F(BalancerTest, AnswerTable) {
    const SParseCase cases[] = {
        {"defines without a container", "<a><define name='sessionid' value='x'/></a>", XRES_FAIL, nullptr, u"", -1},
        // An empty container is a good answer with an empty list.
        {"empty container", "<a><natServer/></a>", XRES_OK, nullptr, u"", 0},
        {"cookie-like S value", "<a><natServer/><define name='S' value='a=1&amp;sessionid=XYZ&amp;b'/></a>", XRES_OK,
         u"XYZ", u"", 0},
        // The bare word without "=" is skipped; the part with two "=" is not a key=value pair.
        {"S without a usable part", "<a><define name='S' value='sessionid&amp;sessionid=a=b'/><natServer/></a>",
         XRES_OK, nullptr, u"", 0},
        {"S replaces an earlier sessionid",
         "<a><define name='sessionid' value='old'/><define name='S' value='sessionid=new'/><natServer/></a>", XRES_OK,
         u"new", u"", 0},
        {"resolved UID after an empty detected one",
         "<a><define name='detected-deviceuid' value=''/><define name='resolved-deviceuid' value='R'/><natServer/></a>",
         XRES_OK, nullptr, u"@R", 0},
        {"detected UID replaces the own one",
         "<a><define name='detected-deviceuid' value='D'/><define name='resolved-deviceuid' value='R'/><natServer/></a>",
         XRES_OK, nullptr, u"=D@R", 0},
        {"nested servers only",
         "<a><natServer><natServer url='u1'/><other url='x'/><natServer url='u2'/></natServer></a>", XRES_OK, nullptr,
         u"", 2},
    };
    for (const SParseCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pBefore;
        m_pClient->GetDeviceUid(pBefore.Receive());
        EXPECT_EQ(c.nResult, Parse(c.xml));
        if (c.nResult < 0) {
            TRef<IWideString> pAfter;
            m_pClient->GetDeviceUid(pAfter.Receive());
            EXPECT_EQ(nat::Text(pBefore.Get()), nat::Text(pAfter.Get()));  // nothing changed
            continue;
        }
        TRef<IWideString> pUid;
        m_pClient->GetDeviceUid(pUid.Receive());
        const std::u16string expectedUid =
            !c.uidSuffix.empty() && c.uidSuffix[0] == u'=' ? c.uidSuffix.substr(1) : OwnUid() + c.uidSuffix;
        EXPECT_EQ(expectedUid, nat::Text(pUid.Get()));
        const std::u16string status = Status();
        if (c.szSession) {
            EXPECT_NE(std::u16string::npos, status.find(std::u16string(u"sessionid: ") + c.szSession)) << nat::Utf8(status);
        } else {
            EXPECT_EQ(std::u16string::npos, status.find(u"sessionid:")) << nat::Utf8(status);
        }
        EXPECT_NE(std::u16string::npos, status.find(u"urls: " + nat::Decimal(c.nURLs)));
    }
}

TEST_F(BalancerTest, EmptyListGivesNoChoiceButIsFresh) {
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("")}; });
    Configure({u"/b"}, 600000);
    const SAnswer a = Request();
    EXPECT_TRUE(a.bCalled);
    EXPECT_FALSE(a.url);
    (void)Request();  // fresh for 10 minutes: answered without asking
    EXPECT_EQ(1, m_Peer.Count(u"/b"));
}

TEST_F(BalancerTest, ReorderedURLsKeepTheListAndChangedOnesMakeItStale) {
    for (const char16_t* path : {u"/b1", u"/b2", u"/b3"}) {
        m_Peer.Script(path, [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("<natServer url='n1'/>")}; });
    }
    m_Kernel.SpeedUp(25600);
    Configure({u"/b1", u"/b2"}, -1);
    EXPECT_EQ(u"n1", Request().url.value_or(u""));
    const int32_t nAfterFirst = m_Peer.Count(u"/b1") + m_Peer.Count(u"/b2");
    Configure({u"/b2", u"/b1"}, -1);
    EXPECT_EQ(u"n1", Request().url.value_or(u""));
    EXPECT_EQ(nAfterFirst, m_Peer.Count(u"/b1") + m_Peer.Count(u"/b2"));
    Configure({u"/b2", u"/b1", u"/b3"}, -1);
    EXPECT_EQ(u"n1", Request().url.value_or(u""));
    // The changed list is asked again; the answer may come from the list in hand while that ask is
    // still on its way, so the ask is awaited rather than counted at once.
    EXPECT_TRUE(WaitUntil([&] { return nAfterFirst < m_Peer.Count(u"/b1") + m_Peer.Count(u"/b2") + m_Peer.Count(u"/b3"); }));
}

TEST_F(BalancerTest, NegativeTimeOutNeverAsksAgainUntilRefreshed) {
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("<natServer url='n1'/>")}; });
    Configure({u"/b"}, -1);
    (void)Request();
    m_Kernel.Advance(24 * 60 * kMinute);
    (void)Request();
    EXPECT_EQ(1, m_Peer.Count(u"/b"));
    ASSERT_EQ(XRES_OK, m_pClient->RefreshNatServers());
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return Choice() == u"n1"; }));
}

TEST_F(BalancerTest, PositiveTimeOutAsksAgainOnceStale) {
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("<natServer url='n1'/>")}; });
    Configure({u"/b"}, 60000);
    (void)Request();
    m_Kernel.Advance(kMinute / 2);
    (void)Request();
    EXPECT_EQ(1, m_Peer.Count(u"/b"));
    m_Kernel.Advance(kMinute);
    (void)Request();
    EXPECT_EQ(2, m_Peer.Count(u"/b"));
}

TEST_F(BalancerTest, FailedServerIsSkippedForTenMinutes) {
    TRef<IOrlimSmartArray> pURLs;
    ASSERT_TRUE(CreateInstanceById(pURLs));
    ASSERT_EQ(XRES_OK, pURLs->Add(MakeText(u"A").Get()));
    ASSERT_EQ(XRES_OK, pURLs->Add(MakeText(u"B").Get()));
    TRef<IEnumerator> pItems;
    pURLs->GetEnumerator(pItems.Receive());
    ASSERT_EQ(XRES_OK, m_pClient->SetNatServers(pItems.Get(), MakeText(u"U").Get(), nullptr));
    EXPECT_EQ(u"A", Choice());
    ASSERT_EQ(XRES_OK, m_pClient->MarkNatServerFailed(MakeText(u"A").Get()));
    EXPECT_EQ(u"B", Choice());
    m_Kernel.Advance(9 * kMinute);
    ASSERT_EQ(XRES_OK, m_pClient->MarkNatServerFailed(MakeText(u"B").Get()));
    EXPECT_EQ(u"<null>", Choice());  // both failed
    m_Kernel.Advance(kMinute);
    EXPECT_EQ(u"A", Choice());  // A's mark is 10 minutes old
    // Index 0 or more ignores the marks and the current choice.
    TRef<IWideString> pSecond;
    m_pClient->GetNatServerURL(pSecond.Receive(), 1);
    EXPECT_EQ(u"B", nat::Text(pSecond.Get()));
    TRef<IWideString> pOut;
    m_pClient->GetNatServerURL(pOut.Receive(), 2);
    EXPECT_FALSE(pOut);
}

TEST_F(BalancerTest, ChoiceIsRenewedAfterTwoHours) {
    auto setList = [&](std::initializer_list<const char16_t*> urls) {
        TRef<IOrlimSmartArray> pURLs;
        ASSERT_TRUE(CreateInstanceById(pURLs));
        for (const char16_t* u : urls) ASSERT_EQ(XRES_OK, pURLs->Add(MakeText(u).Get()));
        TRef<IEnumerator> pItems;
        pURLs->GetEnumerator(pItems.Receive());
        ASSERT_EQ(XRES_OK, m_pClient->SetNatServers(pItems.Get(), MakeText(u"U").Get(), MakeText(u"s").Get()));
    };
    setList({u"A", u"B"});
    EXPECT_EQ(u"A", Choice());
    setList({u"B", u"A"});
    m_Kernel.Advance(119 * kMinute);
    EXPECT_EQ(u"A", Choice());  // still in the list, chosen less than 2 hours ago
    m_Kernel.Advance(kMinute);
    EXPECT_EQ(u"B", Choice());  // re-chosen: the first of the list
    setList({u"C"});
    EXPECT_EQ(u"C", Choice());  // the old choice left the list
}

// A balancer that refuses every request: after the failed wave the refresh thread backs off (5 s,
// doubling up to the re-asking period) instead of starting a new wave at every 10-ms step, which
// would ask the balancer about a hundred times in the second this test watches.
TEST_F(BalancerTest, RefusingBalancerIsAskedABoundedNumberOfTimes) {
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{503, "busy"}; });
    Configure({u"/b"}, -1, 60000);
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") >= 1; }));
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, m_Peer.Count(u"/b"));
    EXPECT_EQ(1, static_cast<COrlimVPNBalancerClient*>(m_pClient.Get())->WaveCount());
}

// The back-off doubles after every wave in which all balancers failed (5, 10, 20, 40 s), up to the
// re-asking period (60 s here), and a good answer ends it. The kernel clock is stopped and moved by
// hand: the refresh thread's waits follow it, so each wave comes when the clock reaches its due
// time and not before. Before each due time the test waits longer than the thread's longest sleep.
TEST_F(BalancerTest, BackoffDoublesUpToTheReaskingPeriodOnTheKernelClock) {
    constexpr Time100ns kMs = 10000;
    m_Kernel.SpeedUp(0);  // only Advance moves the clock
    std::atomic<bool> bRefuse{true};
    m_Peer.Script(u"/b", [&bRefuse](const SPeerRequest&) {
        return bRefuse.load() ? SPeerAnswer{503, "busy"} : SPeerAnswer{200, GoodAnswer("<natServer url='n1'/>")};
    });
    auto* pClient = static_cast<COrlimVPNBalancerClient*>(m_pClient.Get());
    Configure({u"/b"}, -1, 60000);
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") == 1 && !pClient->IsWaveRunning(); }));
    ASSERT_EQ(5000, pClient->BackoffMs());
    const auto idle = [] {  // longer than the refresh thread's longest sleep
        std::this_thread::sleep_for(std::chrono::milliseconds(COrlimVPNBalancerClient::kClockSliceMs + 200));
    };
    int32_t nAsked = 1;
    for (const int32_t nNextMs : {10000, 20000, 40000, 60000, 60000}) {
        const int32_t nNowMs = pClient->BackoffMs();
        SCOPED_TRACE(nNowMs);
        m_Kernel.Advance((nNowMs - 100) * kMs);
        idle();
        EXPECT_EQ(nAsked, m_Peer.Count(u"/b")) << "asked before the back-off had passed";
        m_Kernel.Advance(100 * kMs);
        ++nAsked;
        ASSERT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") == nAsked && !pClient->IsWaveRunning(); }));
        EXPECT_EQ(nNextMs, pClient->BackoffMs());
    }
    // A good answer ends the back-off; the next wave comes after the re-asking period.
    bRefuse = false;
    m_Kernel.Advance(60000 * kMs);
    ++nAsked;
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") == nAsked && !pClient->IsWaveRunning(); }));
    EXPECT_EQ(0, pClient->BackoffMs());
    EXPECT_EQ(u"n1", Choice());
    m_Kernel.Advance(59000 * kMs);
    idle();
    EXPECT_EQ(nAsked, m_Peer.Count(u"/b"));
    m_Kernel.Advance(1000 * kMs);
    EXPECT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") == nAsked + 1; }));
}

TEST_F(BalancerTest, NoAutoUpdateMeansNoBackgroundRequests) {
    m_Kernel.SpeedUp(25600);
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("<natServer url='n'/>")}; });
    Configure({u"/b"}, -1, 0);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, m_Peer.Count(u"/b"));
    EXPECT_EQ(u"n", Request().url.value_or(u""));
    EXPECT_EQ(1, m_Peer.Count(u"/b"));
}

// Releasing the client while a balancer request is in flight destroys it on the releasing thread:
// the request in flight does not keep it alive (it used to, until the answer came, so the HTTP
// sender thread ran on past the client's owner and even the kernel). Its destructor answers the
// waiter with what is known and stops the sender thread before Reset returns.
TEST_F(BalancerTest, ReleaseWithARequestInFlightDestroysTheClientAtOnce) {
    auto pGate = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = pGate->get_future().share();
    m_Peer.Script(u"/b", [gate](const SPeerRequest&) {
        (void)gate.wait_for(std::chrono::seconds(5));  // bounded: the test opens it below
        return SPeerAnswer{200, GoodAnswer("<natServer url='n1'/>")};
    });
    Configure({u"/b"}, -1, -1);  // no refresh thread steps that hold the client for a moment
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    auto pURL = std::make_shared<std::optional<std::u16string>>();
    TRef<INatServerURLCompletion> pCompletion =
        CNatServerURLCompletion::Make("test", [pDone, pURL](IWideString*, IWideString*, IWideString* p) {
            *pURL = Opt(p);
            pDone->store(true);
        });
    {
        TRef<IAsyncOperation> pHandle;
        m_pClient->RequestNatServerURL(pHandle.Receive(), pCompletion.Get(), -1);
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Peer.Count(u"/b") == 1; }));
    // Once the wave's job has queued the request, only the test holds the client.
    const bool bOnlyHolder = WaitUntil([&] { return m_pClient->RefCount() == 1; }, std::chrono::seconds(3));
    EXPECT_TRUE(bOnlyHolder) << "held by " << m_pClient->RefCount() - 1 << " more";
    const auto tStart = std::chrono::steady_clock::now();
    m_pClient.Reset();
    const auto tReset = std::chrono::steady_clock::now() - tStart;
    const bool bAnsweredByRelease = pDone->load();
    pGate->set_value();
    EXPECT_TRUE(bAnsweredByRelease);
    EXPECT_FALSE(pURL->has_value());  // nothing was known yet
    // Closing the connection ended the request: Reset did not wait for the balancer's answer.
    EXPECT_LT(tReset, std::chrono::seconds(4));
    ASSERT_TRUE(WaitUntil([&] { return pDone->load(); }));
}

TEST_F(BalancerTest, UnconfiguredClientAnswersAtOnceWithNothing) {
    const SAnswer a = Request();
    EXPECT_TRUE(a.bCalled);
    EXPECT_FALSE(a.url);
    EXPECT_FALSE(a.uid);
    EXPECT_EQ(u"urls: 0", Status());
    // Configured, then unconfigured again by a record without URLs.
    m_Peer.Script(u"/b", [](const SPeerRequest&) { return SPeerAnswer{200, GoodAnswer("<natServer url='n'/>")}; });
    Configure({u"/b"}, -1, 60000);
    NatClientBalancerSettings none;
    none.m_pBalancerURLs = nullptr;
    ASSERT_EQ(XRES_OK, m_pClient->SetBalancerURLs(&none));
    const int32_t nBefore = m_Peer.Count(u"/b");
    (void)Request();
    EXPECT_EQ(nBefore, m_Peer.Count(u"/b"));
}

}  // namespace
