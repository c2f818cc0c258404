// ForwarderTest.cpp: forwarders hosted in the test binary, carrying real peers' bytes on loopback.
#include <string>

#include "forwarding/ForwardConnection.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/tests/ForwardFixture.h"

namespace {

std::string Str(int32_t n) { return std::to_string(n); }

// A "forward" element listening on nListen and forwarding to 127.0.0.1:nTarget, with more attributes.
std::string PlainForward(int32_t nListen, int32_t nTarget, const std::string& more = "") {
    return "<forward listen='" + Str(nListen) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nTarget) +
           "' " + more + "/>";
}

std::string Program(const std::string& forwards, const std::string& attributes = "") {
    return "<data " + attributes + ">" + forwards + "</data>";
}

// The "OK n sha" line of a client that moved nBytes, or the line it printed instead.
bool ClientMoved(CPeer& client, int64_t nBytes, std::string* pLine) {
    *pLine = client.ReadLine();
    return pLine->rfind("OK " + std::to_string(nBytes) + " ", 0) == 0;
}

}  // namespace

TEST_F(ForwardTest, PlainTcpForwardCarries20MBBothWays) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply(Program(PlainForward(nListen, nEcho, "comment='echo'")));
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    CPeer client("client " + Str(nListen) + " 20000000");
    std::string line;
    EXPECT_TRUE(ClientMoved(client, 20000000, &line)) << line << "\n" << m_pLog->All();
    // The first bytes log once and count one good connection.
    EXPECT_TRUE(WaitUntil([&] { return m_pLog->Find("Forward: Connection closed ").size() == 1; }, 10000));
    EXPECT_EQ(1u, m_pLog->Find("Forward: Transmit occur 127.0.0.1:").size());
    TRef<IOrlimXMLTag> pStats;
    m_pForwarder->GetStatistics(pStats.Receive());
    ASSERT_TRUE(pStats);
    TRef<IOrlimXMLTag> pForward;
    TRef<IWideString> pName;
    MakeWideString(pName, u"forward");
    pStats->FindChildTag(pForward.Receive(), pName.Get());
    ASSERT_TRUE(pForward);
    EXPECT_EQ(1, pForward->GetAttributeInt(u"goodConn"));
    EXPECT_EQ(1, pForward->GetAttributeInt(u"totalConn"));
    EXPECT_EQ(u"echo", forwarding::GetAttributeText(pForward.Get(), u"comment"));
}

