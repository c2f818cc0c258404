// NatTraversalTest.cpp: NAT traversal end to end. Forwarder A is the NAT server: a programmable
// nat-server forward over the second reliable-UDP protocol parks tunnels, and a nat-server forward
// for device DEV1 pairs users with them. Forwarder B is behind the NAT: its nat-client forward asks
// a balancer (our HTTP server in the test) for A, keeps tunnels to it and carries a user's bytes to
// an echo server.
#include <memory>
#include <string>

#include "forwarding/NatSupport.h"
#include "forwarding/OrlimVPNClient.h"
#include "forwarding/tests/ForwardFixture.h"
#include "forwarding/tests/NatFixture.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/tests/Rudp2Relay.h"

namespace {

std::string Str(int32_t n) { return std::to_string(n); }

std::string Program(const std::string& forwards) { return "<data>" + forwards + "</data>"; }

// A NAT client's tunnel over the second reliable-UDP protocol to the programmable forward on
// nPort, introduced by the hello of device DEV1 (session s1); null when it cannot connect.
TRef<IOrlimRUDPSocket2> ParkTunnel(int32_t nPort) {
    TRef<IOrlimRUDPSocket2> pTunnel;
    if (!CreateInstanceById(pTunnel)) return nullptr;
    (void)pTunnel->SetTimeout(10000);
    if (pTunnel->Connect(0x0100007Fu, nPort, ESockType_Stream, 0) != XRES_OK) return nullptr;
    const std::string hello = BuildNatClientHello(u"DEV1", u"s1", true);
    int32_t nWritten = 0;
    if (pTunnel->Write(hello.data(), int32_t(hello.size()), &nWritten) != XRES_OK) return nullptr;
    return pTunnel;
}

// The tunnels the forwarder's waiting bank holds for host DEV1 (-1 when it lists none).
int32_t ParkedForDev1(CForwarder* pForwarder) {
    TRef<IOrlimXMLTag> pStats, pBank, pHost;
    pForwarder->GetStatistics(pStats.Receive());
    TRef<IWideString> pName;
    MakeWideString(pName, u"nat-server-bank");
    if (pStats) pStats->FindChildTag(pBank.Receive(), pName.Get());
    MakeWideString(pName, u"host");
    if (pBank) pBank->FindChildTag(pHost.Receive(), pName.Get());
    return pHost ? pHost->GetAttributeInt(u"n") : -1;
}

}  // namespace

TEST_F(ForwardTest, UserOfANatServerReachesAnEchoBehindANatClient) {
    struct SCase {
        const char* szWhat;
        int32_t nLossPerMille;  // 0: the tunnels go straight to A
        // The echo's port is one of both agents' own listeners: the NAT server names it for the
        // local port the platform asks for, and the tunnel the NAT client opened itself carries it.
        bool bEchoIsOwnListener;
    };
    const SCase kCases[] = {{"direct", 0, false},
                            {"through a relay losing 2 %", 20, false},
                            {"direct, to a port of the agent's own listeners", 0, true}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CPeer echo("echo");
        const int32_t nEcho = echo.ReadPort();
        ASSERT_NE(0, nEcho);
        const int32_t nTunnels = FreePort(), nUsers = FreePort();
        Apply(Program("<forward listen='" + Str(nTunnels) +
                      "' listenBind='127.0.0.1' programmable='true' UDPN='true' nat-server='true'/>" +
                      "<forward listen='" + Str(nUsers) + "' listenBind='127.0.0.1' nat-server='true' host='DEV1' port='" +
                      Str(nEcho) + "'/>"));
        ASSERT_TRUE(WaitListening(nUsers, 1)) << m_pLog->All();
        ASSERT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Listening UDP").empty(); }, 15000)) << m_pLog->All();

        std::unique_ptr<CRudp2Relay> pRelay;
        int32_t nNatServer = nTunnels;
        if (c.nLossPerMille > 0) {
            pRelay = std::make_unique<CRudp2Relay>();
            ASSERT_TRUE(pRelay->Start(nTunnels, c.nLossPerMille));
            nNatServer = pRelay->GetPort();
        }
        CScriptedPeer balancer;
        ASSERT_TRUE(balancer.Start());
        const std::string answer = "<answer><define name='detected-deviceuid' value='DEV1'/>"
                                   "<define name='sessionid' value='s1'/><natServer><natServer url='xttp://127.0.0.1:" +
                                   Str(nNatServer) + "'/></natServer></answer>";
        balancer.Script(u"/b", [answer](const SPeerRequest&) { return SPeerAnswer{200, answer}; });

        TRef<CRecordingXmlLog> pLogB(new CRecordingXmlLog());
        TRef<CForwarder> pB = CForwarder::Create(pLogB.Get());
        ASSERT_TRUE(pB);
        if (c.bEchoIsOwnListener) {
            pB->SetOwnListenPorts({nEcho});
            m_pForwarder->SetOwnListenPorts({nEcho});
        }
        TRef<IOrlimXMLTag> pProgram = ParseProgram(Program(
            "<forward listen='" + Str(FreePort()) + "' nat-client='true' programmable='true' timeOutMS='-1'>"
            "<balancer url='" + nat::Utf8(balancer.Url(u"/b")) + "'/></forward>"));
        ASSERT_TRUE(pProgram);
        ASSERT_EQ(XRES_OK, pB->ApplySettings(pProgram.Get()));
        ASSERT_TRUE(WaitUntil([&] {
            return StatisticsText(pB.Get()).find("uid: DEV1, sessionid: s1, urls: 1") != std::string::npos;
        }, 20000)) << StatisticsText(pB.Get()) << pLogB->All();
        // A tunnel of DEV1 is parked on A.
        ASSERT_TRUE(WaitUntil([&] { return StatisticsText(m_pForwarder.Get()).find("DEV1") != std::string::npos; }, 20000))
            << StatisticsText(m_pForwarder.Get()) << m_pLog->All() << pLogB->All();

        CPeer client("client " + Str(nUsers) + " 300000 100000");
        const std::string line = client.ReadLine();
        EXPECT_EQ(0u, line.rfind("OK 300000 ", 0)) << line << "\n" << m_pLog->All() << pLogB->All();
        EXPECT_EQ(1, balancer.Count(u"/b"));
        EXPECT_TRUE(m_pLog->Find("Forward: Refused destination").empty() && pLogB->Find("Forward: Refused destination").empty());
        m_pForwarder->SetOwnListenPorts({});
        pB->Stop();
        pB.Reset();
        Apply(Program(""));
    }
}

// A nat-client forward listens once a tunnel of its stands at a NAT server; until then each try
// says why it does not, as every other listen failure does, with what its tunnel client reports.
TEST_F(ForwardTest, ANatClientWithoutATunnelSaysWhyItDoesNotListen) {
    const int32_t nListen = FreePort(), nNoBalancer = FreePort();
    Apply(Program("<forward listen='" + Str(nListen) + "' nat-client='true' programmable='true' timeOutMS='-1'>"
                  "<balancer url='http://127.0.0.1:" + Str(nNoBalancer) + "/b'/></forward>"));
    const std::string expected =
        "Forward: Failed to listen port " + Str(nListen) + " UDP nat-client: no tunnel to a NAT server yet (tunnel client: connecting";
    EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find(expected).empty(); }, 20000)) << m_pLog->All();
    EXPECT_TRUE(m_pLog->Find("Forward: Listening UDP").empty()) << m_pLog->All();
    Apply(Program(""));
}

// The NAT server's tunnel listener closes (its forward is removed) while a tunnel is parked and
// its client is still there: whatever the client sends from then on goes nowhere, its FIN too.
// The parked tunnel can carry nothing more and is not handed to a user of the next program's
// forward: the user reaches the tunnel parked on the new listener at once.
TEST_F(ForwardTest, ATunnelParkedOnAListenerThatClosedIsNotHandedToAUser) {
    const std::string usersOf = "' listenBind='127.0.0.1' nat-server='true' host='DEV1' port='9001'/>";
    const int32_t nTunnels1 = FreePort(), nUsers1 = FreePort();
    Apply(Program("<forward listen='" + Str(nTunnels1) + "' listenBind='127.0.0.1' programmable='true' UDPN='true' nat-server='true'/>"
                  "<forward listen='" + Str(nUsers1) + usersOf));
    ASSERT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Listening UDP 127.0.0.1:" + Str(nTunnels1)).empty(); }, 15000))
        << m_pLog->All();
    TRef<IOrlimRUDPSocket2> pOld = ParkTunnel(nTunnels1);
    ASSERT_TRUE(pOld) << m_pLog->All();
    ASSERT_TRUE(WaitUntil([&] { return ParkedForDev1(m_pForwarder.Get()) == 1; }, 15000)) << StatisticsText(m_pForwarder.Get());

    const int32_t nTunnels2 = FreePort(), nUsers2 = FreePort();
    Apply(Program("<forward listen='" + Str(nTunnels2) + "' listenBind='127.0.0.1' programmable='true' UDPN='true' nat-server='true'/>"
                  "<forward listen='" + Str(nUsers2) + usersOf));
    ASSERT_TRUE(WaitListening(nUsers2, 1)) << m_pLog->All();
    ASSERT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Listening UDP 127.0.0.1:" + Str(nTunnels2)).empty(); }, 15000))
        << m_pLog->All();
    TRef<IOrlimRUDPSocket2> pNew = ParkTunnel(nTunnels2);
    ASSERT_TRUE(pNew) << m_pLog->All();
    // Only the new tunnel is parked: the old one went with its listener.
    EXPECT_TRUE(WaitUntil([&] { return ParkedForDev1(m_pForwarder.Get()) == 1; }, 5000)) << StatisticsText(m_pForwarder.Get());

    CPeer user("user " + Str(nUsers2) + " hello");
    std::string got;
    IInetSocket* pNewSocket = static_cast<IInetSocket*>(pNew.Get());
    EXPECT_TRUE(WaitUntil([&] {
        int32_t nAvailable = 0;
        if (pNewSocket->WaitRead(&nAvailable, 50) != XRES_DATAREADY || nAvailable <= 0) return false;
        std::string buffer(size_t(nAvailable), '\0');
        int32_t nGot = 0;
        (void)pNewSocket->Read(buffer.data(), nAvailable, &nGot, nullptr, nullptr);
        got.append(buffer.data(), size_t(std::max(nGot, 0)));
        return got.find("hello") != std::string::npos;
    }, 15000)) << m_pLog->All();
    int32_t nWritten = 0;
    (void)pNewSocket->Write("reply", 5, &nWritten);
    EXPECT_EQ("GOT reply", user.ReadLine()) << m_pLog->All();
    // The old tunnel's server is gone: it is dropped without waiting for acknowledgements.
    (void)QueryAs<ICancelable>(pOld.Get())->Cancel();
    (void)pNewSocket->Close();
    Apply(Program(""));
}
