// WaitingBankTest.cpp: parking, checking and taking tunnels in the waiting bank.
#include <gtest/gtest.h>

#include "core/IEnumerator.h"
#include "core/IOrlimXMLTag.h"
#include "forwarding/IOrlimVPNWaitingBank.h"
#include "forwarding/ForwardText.h"
#include "forwarding/OrlimVPNWaitingBank.h"
#include "forwarding/tests/ForwardFixture.h"
#include "net/IOrlimRUDPSocket.h"

namespace {

// A tunnel socket whose connected state and idle time the test sets; without bRudp it answers no
// reliable-UDP interface and so has no idle time.
class CFakeTunnel final : public TObject<IInetConnection, IOrlimRUDPSocket> {
public:
    explicit CFakeTunnel(bool bRudp = true) : m_bRudp(bRudp) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_InetConnection || nId == IID_Object) return Iface<IInetConnection>();
        if (nId == IID_OrlimRUDPSocket && m_bRudp) return Iface<IOrlimRUDPSocket>();
        return nullptr;
    }
    int32_t Write(const void*, int32_t, int32_t*) override { return XRES_OK; }
    int32_t Read(void*, int32_t, int32_t*, uint32_t*, int32_t*) override { return XRES_WOULDBLOCK; }
    int32_t PollRead(int32_t*, bool) override { return XRES_WOULDBLOCK; }
    int32_t WaitRead(int32_t*, int32_t) override { return XRES_WOULDBLOCK; }
    int32_t PollWrite(int32_t*) override { return XRES_OK; }
    int32_t Close() override { return XRES_OK; }
    bool IsConnected() override { return m_bConnected; }
    int32_t SetTimeout(int32_t) override { return XRES_OK; }
    int32_t GetMaxPayload() override { return 1358; }
    int32_t SetLocalIP(uint32_t) override { return XRES_OK; }
    int32_t SetWindow(int32_t, int32_t) override { return XRES_OK; }
    int32_t WriteSample(int32_t, const void*, int32_t, bool) override { return XRES_OK; }
    int32_t PollReadSample(int32_t*, int32_t*) override { return XRES_WOULDBLOCK; }
    int32_t ReadSample(void*, int32_t*, int32_t*) override { return XRES_WOULDBLOCK; }
    int32_t GetRemoteEndpoint(uint32_t*, int32_t*) override { return XRES_OK; }
    int32_t SetDeadHostsKey(const char16_t*) override { return XRES_OK; }
    Time100ns GetIdleTime() override { return m_tIdle; }

    bool m_bConnected = true;
    Time100ns m_tIdle = 0;

private:
    bool m_bRudp;
};

TRef<IInetConnection> Tunnel(bool bRudp = true) {
    return TRef<IInetConnection>(static_cast<IInetConnection*>(new CFakeTunnel(bRudp)));
}
IInetConnection* C(const TRef<IInetConnection>& p) { return p.Get(); }
CFakeTunnel* F(const TRef<IInetConnection>& p) { return static_cast<CFakeTunnel*>(p.Get()); }

TRef<IInetConnection> Take(IOrlimVPNWaitingBank* pBank, const char16_t* pHost) {
    TRef<IInetConnection> p;
    pBank->TakeFirst(p.Receive(), pHost);
    return p;
}

// The "host" children of the statistics: key -> count of tunnels.
std::vector<std::pair<std::u16string, int32_t>> Hosts(IOrlimVPNWaitingBank* pBank) {
    TRef<IOrlimXMLTag> pRoot;
    pBank->GetStatistics(pRoot.Receive(), nullptr);
    std::vector<std::pair<std::u16string, int32_t>> hosts;
    TRef<IEnumerator> pChildren;
    if (pRoot) pRoot->GetChildTagEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        TRef<IObject> p(pChildren->Current());  // borrowed: shared here
        IOrlimXMLTag* pHost = QueryAs<IOrlimXMLTag>(p.Get());
        hosts.emplace_back(forwarding::GetAttributeText(pHost, u"globalID"), pHost->GetAttributeInt(u"n"));
    }
    return hosts;
}

class WaitingBankTest : public ::testing::Test {
protected:
    CForwardingClassesBound m_Bound;
    CKernelScope m_Kernel;
    TRef<IOrlimVPNWaitingBank> m_pBank;
    void SetUp() override { ASSERT_TRUE(CreateInstanceById(m_pBank)); }
};

}  // namespace

TEST_F(WaitingBankTest, PrefixesShareOneKey) {
    struct SCase {
        const char* szWhat;
        const char16_t* pParked;
        const char16_t* pTaken;
        bool bSame;
    };
    const SCase kCases[] = {
        {"udpn. prefix, taken without", u"udpn.DEV1", u"DEV1", true},
        {"udp. prefix, taken with udpn.", u"udp.DEV1", u"udpn.DEV1", true},
        {"plain, taken with udp.", u"DEV1", u"udp.DEV1", true},
        // One prefix is removed, not two, and the comparison is case-sensitive.
        {"two prefixes", u"udpn.udp.DEV1", u"DEV1", false},
        {"other case", u"UDPN.DEV1", u"DEV1", false},
        {"other device", u"DEV1", u"DEV2", false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IInetConnection> p = Tunnel();
        ASSERT_EQ(XRES_OK, m_pBank->Add(c.pParked, C(p)));
        EXPECT_TRUE(m_pBank->Contains(c.pTaken, C(p)) == c.bSame);
        TRef<IInetConnection> pTaken = Take(m_pBank.Get(), c.pTaken);
        EXPECT_EQ(c.bSame, pTaken.Get() == C(p));
        (void)m_pBank->Remove(c.pParked, C(p));
    }
}

TEST_F(WaitingBankTest, OldestFirstAndNumbersCountOverTheBanksLife) {
    TRef<IInetConnection> a = Tunnel(), b = Tunnel(), c = Tunnel();
    ASSERT_EQ(XRES_OK, m_pBank->Add(u"DEV1", C(a)));
    ASSERT_EQ(XRES_OK, m_pBank->Add(u"DEV2", C(b)));
    ASSERT_EQ(XRES_OK, m_pBank->Add(u"DEV1", C(c)));
    EXPECT_EQ(C(a), Take(m_pBank.Get(), u"DEV1").Get());
    EXPECT_EQ(C(c), Take(m_pBank.Get(), u"DEV1").Get());
    EXPECT_FALSE(Take(m_pBank.Get(), u"DEV1"));
    // After TakeFirst of the last tunnel the key stays with "n" 0; after Remove it goes.
    EXPECT_EQ((std::vector<std::pair<std::u16string, int32_t>>{{u"DEV1", 0}, {u"DEV2", 1}}), Hosts(m_pBank.Get()));
    EXPECT_TRUE(m_pBank->Remove(u"DEV2", C(b)));
    EXPECT_FALSE(m_pBank->Remove(u"DEV2", C(b)));
    EXPECT_EQ((std::vector<std::pair<std::u16string, int32_t>>{{u"DEV1", 0}}), Hosts(m_pBank.Get()));
    // The parking number goes on counting: the fourth tunnel is number 3.
    ASSERT_EQ(XRES_OK, m_pBank->Add(u"DEV3", C(a)));
    TRef<IOrlimXMLTag> pRoot;
    m_pBank->GetStatistics(pRoot.Receive(), nullptr);
    TRef<IWideString> pName;
    MakeWideString(pName, u"host");
    TRef<IOrlimXMLTag> pHost;
    // The hosts are listed in key order; DEV3 is the second.
    TRef<IEnumerator> pChildren;
    pRoot->GetChildTagEnumerator(pChildren.Receive());
    ASSERT_TRUE(pChildren->MoveNext() && pChildren->MoveNext());
    TRef<IObject> pItem(pChildren->Current());  // borrowed: shared here
    pHost = QueryRef<IOrlimXMLTag>(pItem.Get());
    MakeWideString(pName, u"socket");
    TRef<IOrlimXMLTag> pSocket;
    pHost->FindChildTag(pSocket.Receive(), pName.Get());
    ASSERT_TRUE(pSocket);
    EXPECT_EQ(3, pSocket->GetAttributeInt(u"id"));
    EXPECT_EQ(0, pSocket->GetAttributeInt(u"action-sec"));
}

TEST_F(WaitingBankTest, DeadTunnelsAreDroppedAtTheNextTake) {
    struct SCase {
        const char* szWhat;
        bool bConnected;
        Time100ns tIdle;
        bool bRudp;
        bool bHandedOut;
    };
    const SCase kCases[] = {
        {"connected, idle 0", true, 0, true, true},
        {"idle exactly 60 s", true, 600000000, true, true},
        {"idle 60 s and 100 ns", true, 600000001, true, false},
        {"disconnected", false, 0, true, false},
        // A socket without an idle time lives while it is connected.
        {"no idle time, connected", true, 0, false, true},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IInetConnection> p = Tunnel(c.bRudp);
        F(p)->m_bConnected = c.bConnected;
        F(p)->m_tIdle = c.tIdle;
        ASSERT_EQ(XRES_OK, m_pBank->Add(u"DEV", C(p)));
        TRef<IInetConnection> pTaken = Take(m_pBank.Get(), u"DEV");
        EXPECT_EQ(c.bHandedOut, bool(pTaken));
        // The dead one is gone from the bank (and its reference released).
        EXPECT_FALSE(m_pBank->Contains(u"DEV", C(p)));
        pTaken.Reset();
        EXPECT_EQ(1, p->RefCount());
    }
}

TEST_F(WaitingBankTest, AKeyHoldsAtMost64Tunnels) {
    std::vector<TRef<IInetConnection>> tunnels;
    for (size_t i = 0; i < COrlimVPNWaitingBank::kMaxTunnelsPerKey; ++i) {
        tunnels.push_back(Tunnel());
        ASSERT_EQ(XRES_OK, m_pBank->Add(u"DEV", C(tunnels.back())));
    }
    TRef<IInetConnection> pOneMore = Tunnel();
    EXPECT_EQ(XRES_QUEUEFULL, m_pBank->Add(u"udpn.DEV", C(pOneMore)));
    EXPECT_FALSE(m_pBank->Contains(u"DEV", C(pOneMore)));
    // Other keys are not affected, and taking one makes room again.
    EXPECT_EQ(XRES_OK, m_pBank->Add(u"OTHER", C(pOneMore)));
    EXPECT_TRUE(Take(m_pBank.Get(), u"DEV"));
    EXPECT_EQ(XRES_OK, m_pBank->Add(u"DEV", C(tunnels.front())));
    EXPECT_EQ(XRES_INVALIDARG, m_pBank->Add(nullptr, C(pOneMore)));
    EXPECT_EQ(XRES_INVALIDARG, m_pBank->Add(u"DEV", nullptr));
    EXPECT_FALSE(m_pBank->Contains(nullptr, C(pOneMore)));
}
