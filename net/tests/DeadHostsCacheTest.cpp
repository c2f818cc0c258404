// DeadHostsCacheTest.cpp: dead marks, per-peer limits, bans and their expiry, refused-connection
// garbage, the statistics XML and the refusal of a banned peer at accept.
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "kernel/ITickListener.h"
#include "net/DeadHostsCache.h"
#include "net/IConnectionLimits.h"
#include "net/tests/NetFixture.h"

namespace {

constexpr Time100ns kSecond = 10000000;
constexpr Time100ns kMinuteUnits = 60 * kSecond;

std::u16string AttributeOf(IOrlimXMLTag* pTag, const char16_t* szName) {
    CWideStringRef sName(szName);
    TRef<IWideString> pValue;
    if (IXMLAttributeReader* pReader = pTag->AttributeReader()) pReader->GetAttribute(pValue.Receive(), sName.Get());
    return pValue ? std::u16string(pValue->m_pChars, size_t(pValue->m_nLength)) : std::u16string(u"(none)");
}

}  // namespace

class DeadHostsCacheTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pCache));
    }
    void TearDown() override {
        m_pCache.Reset();
        NetTest::TearDown();
    }
    COrlimDeadHostsCache* Cache() { return static_cast<COrlimDeadHostsCache*>(m_pCache.Get()); }
    void Tick() { QueryAs<ITickListener>(m_pCache.Get())->OnTick(); }
    TRef<IOrlimXMLTag> Statistics(int32_t nLevel) {
        TRef<IOrlimXMLTag> pTag;
        Cache()->BuildStatisticsElement(pTag.Receive(), nLevel);
        return pTag;
    }

    TRef<IOrlimDeadHostsCache> m_pCache;
};

TEST_F(DeadHostsCacheTest, OneSharedInstance) {
    TRef<IOrlimDeadHostsCache> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_EQ(m_pCache.Get(), pOther.Get());
    EXPECT_TRUE(m_pCache->IsWhite(u"127.0.0.1"));
}

TEST_F(DeadHostsCacheTest, WithLimitsOffEveryConnectIsAcceptedAndCounted) {
    for (int i = 0; i < 50; ++i) ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.1"));
    TRef<IOrlimXMLTag> pStats = Statistics(0);
    EXPECT_EQ(u"50", AttributeOf(pStats.Get(), u"connections"));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.1"));
    EXPECT_EQ(u"0", AttributeOf(Statistics(0).Get(), u"connections"));
    EXPECT_EQ(XRES_FAIL, m_pCache->OnConnect(nullptr));
    EXPECT_EQ(-1, m_pCache->OnDisconnect(u"10.9.9.9"));
}

TEST_F(DeadHostsCacheTest, StrayDisconnectsNeverDriveTheTotalNegative) {
    ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.1"));
    EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.1"));
    // The address is known but has no open connection any more.
    EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.1"));
    EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.1"));
    ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.2"));
    EXPECT_EQ(u"1", AttributeOf(Statistics(0).Get(), u"connections"));
}

TEST_F(DeadHostsCacheTest, EleventhConnectionIsRefusedAndBannedWithOneEvent) {
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(10, -1, 30 * kSecond, -1, -1));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.1"));
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnect(u"10.0.0.1"));
    EXPECT_EQ(u"10", AttributeOf(Statistics(0).Get(), u"connections"));
    EXPECT_EQ(1, Cache()->BanEventCount());
    EXPECT_FALSE(m_pCache->IsAllowed(u"10.0.0.1", false));
    // Banned: even with room again, connects are refused; refusals lengthen the ban without events.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.1"));
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnect(u"10.0.0.1"));
    EXPECT_EQ(1, Cache()->BanEventCount());
    TRef<IOrlimXMLTag> pList = Statistics(1);
    EXPECT_EQ(u"1", AttributeOf(pList.Get(), u"banned"));
    EXPECT_EQ(1, pList->Count());  // one "network" child for the banned address

    // After the ban the address may connect again; a later ban writes a new event.
    m_Kernel.Advance(31 * kSecond);
    Tick();
    EXPECT_TRUE(m_pCache->IsAllowed(u"10.0.0.1", false));
    EXPECT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.1"));
    for (int i = 0; i < 3; ++i) (void)m_pCache->OnConnect(u"10.0.0.1");
    EXPECT_EQ(2, Cache()->BanEventCount());
}

TEST_F(DeadHostsCacheTest, WhiteListedAddressesAreNeverBannedOnlyCappedByTheirOwnLimit) {
    ASSERT_EQ(XRES_OK, m_pCache->AddWhite(u"10.0.0.7"));
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(2, 1, 30 * kSecond, 5, -1));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.7"));
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnect(u"10.0.0.7"));
    EXPECT_EQ(0, Cache()->BanEventCount());
    EXPECT_TRUE(m_pCache->IsAllowed(u"10.0.0.7", false));
    EXPECT_EQ(0, m_pCache->Ban(u"10.0.0.7", false));  // a white address is never banned
    EXPECT_TRUE(m_pCache->IsAllowed(u"10.0.0.7", false));
    TRef<IWideString> pText;
    EXPECT_EQ(-1, m_pCache->CheckWhiteLimit(pText.Receive()));
    ASSERT_TRUE(pText);
    EXPECT_EQ(u"To many white-listed connections: 5 at 10.0.0.7", std::u16string(pText->m_pChars, size_t(pText->m_nLength)));
}

TEST_F(DeadHostsCacheTest, ConnectRateOverTheLimitIsRefusedOnceTheMeterTrustsItsSpan) {
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(-1, 10, 30 * kSecond, -1, -1));
    // A burst at one instant: the meter's span is too short to give a rate, so none is refused.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.3"));
        (void)m_pCache->OnDisconnect(u"10.0.0.3");
    }
    // Spread over 20 s of kernel time the rate (about 60 a minute) is above 10 a minute.
    int32_t nLast = XRES_OK;
    for (int i = 0; i < 20 && nLast == XRES_OK; ++i) {
        m_Kernel.Advance(kSecond);
        nLast = m_pCache->OnConnect(u"10.0.0.3");
        (void)m_pCache->OnDisconnect(u"10.0.0.3");
    }
    EXPECT_EQ(XRES_REJECTED, nLast);
    EXPECT_FALSE(m_pCache->IsAllowed(u"10.0.0.3", false));
}

TEST_F(DeadHostsCacheTest, IdleRecordsAreForgottenAfterAMinute) {
    ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.4"));
    (void)m_pCache->OnDisconnect(u"10.0.0.4");
    Tick();
    EXPECT_EQ(u"1", AttributeOf(Statistics(0).Get(), u"networks"));
    m_Kernel.Advance(kMinuteUnits + kSecond);
    Tick();
    EXPECT_EQ(u"0", AttributeOf(Statistics(0).Get(), u"networks"));
}

struct CanConnectCase {
    const char* szWhat;
    const char16_t* szMarkHost;
    int32_t nMarkPort;
    bool bMarkUdp;
    int32_t nExpected;  // CanConnect("h.example", 80, udp)
};

TEST_F(DeadHostsCacheTest, CanConnectLooksAtThreeKeys) {
    const CanConnectCase kCases[] = {
        {"every UDP target", nullptr, 0, true, 0},
        {"the host's UDP", u"h.example", 0, true, 0},
        {"the host and port's UDP", u"h.example", 80, true, 0},
        // Keys are compared without case.
        {"the same key in capitals", u"H.EXAMPLE", 80, true, 0},
        {"the TCP key does not stop UDP", u"h.example", 80, false, 1},
        {"another port", u"h.example", 81, true, 1},
    };
    for (const CanConnectCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, m_pCache->MarkDead(c.szMarkHost, c.nMarkPort, c.bMarkUdp, 10000));
        EXPECT_EQ(c.nExpected, m_pCache->CanConnect(u"h.example", 80, true));
        ASSERT_EQ(XRES_OK, m_pCache->ClearDead(c.szMarkHost, c.nMarkPort, c.bMarkUdp));
        EXPECT_EQ(1, m_pCache->CanConnect(u"h.example", 80, true));
    }
}

TEST_F(DeadHostsCacheTest, RetryIntervalNeedsTwoMarksAnIntervalApart) {
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"a.example", 80, false, 5000));
    EXPECT_EQ(0, m_pCache->CanConnect(u"a.example", 80, false));
    m_Kernel.Advance(6 * kSecond);
    EXPECT_EQ(1, m_pCache->CanConnect(u"a.example", 80, false));

    ASSERT_EQ(XRES_OK, m_pCache->SetRetryInterval(2000));
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"b.example", 80, false, 5000));
    EXPECT_EQ(1, m_pCache->CanConnect(u"b.example", 80, false));
    m_Kernel.Advance(kSecond);
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"b.example", 80, false, 5000));
    EXPECT_EQ(1, m_pCache->CanConnect(u"b.example", 80, false));
    m_Kernel.Advance(2 * kSecond);
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"b.example", 80, false, 5000));
    EXPECT_EQ(0, m_pCache->CanConnect(u"b.example", 80, false));

    // Without a length of its own a mark uses the dead time-out, and none when that is 0.
    ASSERT_EQ(XRES_OK, m_pCache->SetRetryInterval(0));
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"c.example", 0, false, 0));
    EXPECT_EQ(1, m_pCache->CanConnect(u"c.example", 0, false));
    ASSERT_EQ(XRES_OK, m_pCache->SetDeadTimeout(3000));
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"c.example", 0, false, 0));
    EXPECT_EQ(0, m_pCache->CanConnect(u"c.example", 0, false));
}

TEST_F(DeadHostsCacheTest, StatisticsListEveryAddressAndDeadMarkAtLevelTwo) {
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(-1, -1, 30 * kSecond, -1, 20 * kSecond));
    ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.5"));
    ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.5"));
    ASSERT_EQ(XRES_OK, m_pCache->Ban(u"10.0.0.6", true));
    ASSERT_EQ(XRES_OK, m_pCache->MarkDead(u"d.example", 80, false, 10000));
    TRef<IOrlimXMLTag> pAll = Statistics(2);
    ASSERT_TRUE(pAll);
    EXPECT_EQ(u"2", AttributeOf(pAll.Get(), u"networks"));
    EXPECT_EQ(u"2", AttributeOf(pAll.Get(), u"connections"));
    EXPECT_EQ(u"0", AttributeOf(pAll.Get(), u"banned"));
    EXPECT_EQ(u"1", AttributeOf(pAll.Get(), u"banned-udp"));
    EXPECT_EQ(u"1", AttributeOf(pAll.Get(), u"deadHosts"));
    EXPECT_EQ(u"1", AttributeOf(pAll.Get(), u"deadHostsActive"));
    EXPECT_EQ(3, pAll->Count());  // two "network" children and one "blackList"
    // Ascending connection counts: the banned address (0 open) comes first.
    CWideStringRef sNetwork(u"network");
    TRef<IOrlimXMLTag> pFirst;
    pAll->FindChildTag(pFirst.Receive(), sNetwork.Get());
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(u"10.0.0.6", AttributeOf(pFirst.Get(), u"id"));
    EXPECT_NE(u"(none)", AttributeOf(pFirst.Get(), u"banned-udp"));
    CWideStringRef sBlack(u"blackList");
    TRef<IOrlimXMLTag> pMark;
    pAll->FindChildTag(pMark.Receive(), sBlack.Get());
    ASSERT_TRUE(pMark);
    EXPECT_EQ(u"d.example:80", AttributeOf(pMark.Get(), u"host"));
    EXPECT_EQ(-1, m_pCache->GetStatistics(nullptr, 0));
}

TEST_F(DeadHostsCacheTest, BannedPeerIsAcceptedAsNullAndKeptAsGarbageUntilItCloses) {
    ASSERT_EQ(XRES_OK, m_pCache->RemoveWhite(u"127.0.0.1"));
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(-1, -1, 600 * kSecond, -1, -1));
    ASSERT_EQ(XRES_OK, m_pCache->Ban(u"127.0.0.1", false));
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient = NewSocket();
    ASSERT_EQ(XRES_OK, pClient->Connect(kLoopback, nPort, ESockType_Stream, 0));
    TRef<IInetSocket> pAccepted;
    ASSERT_TRUE(WaitUntil([&] {
        return QueryAs<ISocketAcceptor>(pListener.Get())->Accept(pAccepted.Receive()) == XRES_OK;
    }, std::chrono::milliseconds(3000)));
    EXPECT_FALSE(pAccepted);
    EXPECT_EQ(u"1", AttributeOf(Statistics(0).Get(), u"garbage"));
    EXPECT_EQ(u"0", AttributeOf(Statistics(0).Get(), u"connections"));

    // A silent peer keeps the entry (its bytes are drained); once it closes, the next tick drops it.
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pClient->Write("junk", 4, &nWritten));
    Tick();
    EXPECT_EQ(u"1", AttributeOf(Statistics(0).Get(), u"garbage"));
    (void)pClient->Close();
    ASSERT_TRUE(WaitUntil([&] {
        Tick();
        return AttributeOf(Statistics(0).Get(), u"garbage") == u"0";
    }, std::chrono::milliseconds(3000)));
}

TEST_F(DeadHostsCacheTest, SilentGarbageIsReleasedAfterTenMinutesAndTheListIsCapped) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    ASSERT_EQ(XRES_OK, m_pCache->AddGarbage(u"127.0.0.1", pServer.Get()));
    pServer.Reset();
    EXPECT_EQ(-1, m_pCache->AddGarbage(u"127.0.0.1", nullptr));
    Tick();
    EXPECT_EQ(u"1", AttributeOf(Statistics(0).Get(), u"garbage"));
    m_Kernel.Advance(601 * kSecond);
    Tick();
    EXPECT_EQ(u"0", AttributeOf(Statistics(0).Get(), u"garbage"));

    // Beyond the cap the oldest entry goes (plain UDP sockets stand in for refused peers).
    for (size_t i = 0; i < COrlimDeadHostsCache::kMaxGarbage + 5; ++i) {
        TRef<IInetSocket> p = NewSocket();
        ASSERT_EQ(XRES_OK, p->Connect(0, 0, ESockType_Datagram, 0));
        ASSERT_EQ(XRES_OK, m_pCache->AddGarbage(u"10.0.0.9", p.Get()));
    }
    EXPECT_EQ(std::u16string(u"512"), AttributeOf(Statistics(0).Get(), u"garbage"));
    m_Kernel.Advance(601 * kSecond);
    Tick();
    EXPECT_EQ(u"0", AttributeOf(Statistics(0).Get(), u"garbage"));
}

TEST_F(DeadHostsCacheTest, StatisticsSaveAsUtf16XmlText) {
    ASSERT_EQ(XRES_OK, m_pCache->OnConnect(u"10.0.0.8"));
    TRef<IOrlimXMLTag> pTree = Statistics(2);
    ASSERT_TRUE(pTree);
    TRef<IOrlimDataBuffer> pBuffer;
    ASSERT_TRUE(CreateInstanceById(pBuffer));
    ASSERT_GE(pTree->Save(QueryAs<IDestStream>(pBuffer.Get()), 1200, EXMLWriteMode_Normal), 0);
    const int32_t nSize = pBuffer->GetSize();
    ASSERT_GT(nSize, 2);
    const uint8_t* p = pBuffer->GetDataConst();
    std::u16string sText;
    for (int32_t i = 0; i + 1 < nSize; i += 2) sText.push_back(char16_t(p[i] | (p[i + 1] << 8)));
    EXPECT_EQ(u'\xFEFF', sText[0]);  // UTF-16 little-endian with its mark
    EXPECT_NE(std::u16string::npos, sText.find(u"<networks"));
    EXPECT_NE(std::u16string::npos, sText.find(u"<network id=\"10.0.0.8\" count=\"1\""));
    EXPECT_NE(std::u16string::npos, sText.find(u"connections=\"1\""));
    (void)m_pCache->OnDisconnect(u"10.0.0.8");
}

// A listener's own limits replace the cache's for its peers: limits that are all off refuse
// nobody (a peer banned elsewhere neither), tight ones refuse and ban; null is the cache's own.
TEST_F(DeadHostsCacheTest, ListenerLimitsReplaceTheCachesOwn) {
    // The cache's own limits, tight, as a firewalled server sets them.
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(1, -1, 30 * kSecond, -1, -1));
    const SDeadHostsLimits none;
    SDeadHostsLimits tight;
    tight.nMaxPerAddress = 3;
    tight.tTcpBan = 30 * kSecond;
    EXPECT_FALSE(none.AnyOn());
    EXPECT_TRUE(tight.AnyOn());

    // Without limits: 50 open connections of one address, all counted, none refused.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(XRES_OK, m_pCache->OnConnectLimited(u"10.0.0.1", &none)) << i;
    EXPECT_EQ(u"50", AttributeOf(Statistics(0).Get(), u"connections"));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.1"));

    // Under its own tight limits the fourth is refused and the address banned.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(XRES_OK, m_pCache->OnConnectLimited(u"10.0.0.2", &tight)) << i;
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnectLimited(u"10.0.0.2", &tight));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.2"));
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnectLimited(u"10.0.0.2", &tight));  // banned
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnect(u"10.0.0.2"));                 // the cache's own: banned too
    // The listener without limits still serves the banned address.
    ASSERT_EQ(XRES_OK, m_pCache->OnConnectLimited(u"10.0.0.2", &none));
    EXPECT_EQ(1, m_pCache->OnDisconnect(u"10.0.0.2"));

    // Null: the cache's own limits (one connection per address).
    ASSERT_EQ(XRES_OK, m_pCache->OnConnectLimited(u"10.0.0.3", nullptr));
    EXPECT_EQ(XRES_REJECTED, m_pCache->OnConnectLimited(u"10.0.0.3", nullptr));
    EXPECT_EQ(XRES_FAIL, m_pCache->OnConnectLimited(nullptr, &none));
}

// Two listeners in one process, one firewalled with tight limits: the other one's peers meet
// none of them, however many connect at once.
TEST_F(DeadHostsCacheTest, TightLimitsOfOneListenerDoNotReachAnothersPeers) {
    ASSERT_EQ(XRES_OK, m_pCache->RemoveWhite(u"127.0.0.1"));
    // As the firewalled server sets them, the cache's own limits are tight as well.
    ASSERT_EQ(XRES_OK, m_pCache->SetLimits(2, 2, 600 * kSecond, -1, -1));
    int32_t nFirewalledPort = 0, nPlainPort = 0;
    TRef<IInetSocket> pFirewalled = NewListener(&nFirewalledPort);
    TRef<IInetSocket> pPlain = NewListener(&nPlainPort);
    ASSERT_TRUE(pFirewalled && pPlain);
    SDeadHostsLimits tight;
    tight.nMaxPerAddress = 2;
    tight.nMaxPerMinute = 2;
    tight.tTcpBan = 600 * kSecond;
    const SDeadHostsLimits none;
    ASSERT_EQ(XRES_OK, QueryAs<IConnectionLimits>(pFirewalled.Get())->SetConnectionLimits(&tight));
    ASSERT_EQ(XRES_OK, QueryAs<IConnectionLimits>(pPlain.Get())->SetConnectionLimits(&none));

    // 50 quick connections to the plain listener, all served and kept open at once.
    std::vector<TRef<IInetSocket>> clients, served;
    for (int i = 0; i < 50; ++i) {
        TRef<IInetSocket> pClient, pServer;
        ASSERT_TRUE(MakePair(pPlain.Get(), nPlainPort, pClient, pServer)) << i;
        clients.push_back(pClient);
        served.push_back(pServer);
    }
    for (TRef<IInetSocket>& p : served) (void)p->Close();
    for (TRef<IInetSocket>& p : clients) (void)p->Close();
    served.clear();
    clients.clear();

    // The firewalled listener refuses the third open connection and bans the address...
    TRef<IInetSocket> pClient1, pServer1, pClient2, pServer2;
    ASSERT_TRUE(MakePair(pFirewalled.Get(), nFirewalledPort, pClient1, pServer1));
    ASSERT_TRUE(MakePair(pFirewalled.Get(), nFirewalledPort, pClient2, pServer2));
    TRef<IInetSocket> pRefused = NewSocket();
    ASSERT_EQ(XRES_OK, pRefused->Connect(kLoopback, nFirewalledPort, ESockType_Stream, 0));
    TRef<IInetSocket> pAccepted;
    ASSERT_TRUE(WaitUntil([&] {
        return QueryAs<ISocketAcceptor>(pFirewalled.Get())->Accept(pAccepted.Receive()) == XRES_OK;
    }, std::chrono::milliseconds(3000)));
    EXPECT_FALSE(pAccepted);
    EXPECT_FALSE(m_pCache->IsAllowed(u"127.0.0.1", false));
    // ...and the plain listener still serves it.
    TRef<IInetSocket> pClient3, pServer3;
    EXPECT_TRUE(MakePair(pPlain.Get(), nPlainPort, pClient3, pServer3));

    // The refused connection is garbage until its peer closes.
    (void)pRefused->Close();
    ASSERT_TRUE(WaitUntil([&] {
        Tick();
        return AttributeOf(Statistics(0).Get(), u"garbage") == u"0";
    }, std::chrono::milliseconds(3000)));
}
