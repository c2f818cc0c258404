// ForwardConnectReasonTest.cpp: a forward whose connect fails says why in words (no such name, a
// name without an IPv4 address, a silent name server, a refused port, a silent target), and a
// connection is logged under the forward that accepted it even when a plain forward has the same
// target.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "forwarding/tests/ForwardFixture.h"
#include "net/HostResolver.h"
#include "net/tests/FakeNameServer.h"
#include "testing/SilentTarget.h"

namespace {

std::string Str(int64_t n) { return std::to_string(n); }

// The forward tests with names looked up by a fake name server, which the resolver's channel asks
// with one try of 6 s: longer than a forward's 4-s connect, so a silent server is the forward's
// time-out.
class ForwardConnectReasonTest : public ForwardTest {
protected:
    void SetUp() override {
        ForwardTest::SetUp();
        ASSERT_FALSE(m_Names.Address().empty()) << "the fake name server cannot listen";
        ASSERT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000));
        CHostResolver::Instance().UseNameServerForTests(m_Names.Address().c_str(), 6000, 1);
    }
    void TearDown() override {
        ForwardTest::TearDown();
        EXPECT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)) << CHostResolver::Instance().InFlightCount();
        CHostResolver::Instance().UseNameServerForTests(nullptr, 0, 0);
    }

    CFakeNameServer m_Names;
};

}  // namespace

// One plain forward per way a connect fails, a client of each: the forward logs the failure with
// its target and the reason in words (and the code), and the connection's end gives the same reason.
TEST_F(ForwardConnectReasonTest, AFailedConnectIsLoggedWithItsReasonInWords) {
    // Nobody listens on these; one per row, as a failed target is kept out for a while.
    const int32_t nClosed = FreePort();
    const int32_t nClosedByName = FreePort();
    ASSERT_GT(nClosed, 0);
    ASSERT_GT(nClosedByName, 0);
    CSilentTarget silent;
    ASSERT_GT(silent.Port(), 0) << "no silent target could be made";
    m_Names.SetAddresses("closed.ok.test", {"127.0.0.1"});
    struct SCase {
        const char* szWhat;
        std::string host;
        int32_t nPort;
        std::string words;  // what the log says, code included
    };
    const SCase kCases[] = {
        {"no such name", "nx.test", 80, "no such name (res " + Str(XRES_NOSUCHNAME) + ")"},
        {"a name without an IPv4 address", "host.noaddr.test", 80,
         "the name has no IPv4 address (res " + Str(XRES_NONAMEADDRESS) + ")"},
        // The forward's connect gives the lookup 4 s.
        {"a silent name server", "host.never.test", 80,
         "the name server did not answer within 4 s (res " + Str(XRES_NAMETIMEOUT) + ")"},
        {"a refused port, by address", "127.0.0.1", nClosed,
         "the target refused the connection or was unreachable (res " + Str(XRES_SOCKETERROR) + ")"},
        // A name is looked up first, then the connect to its address is refused the same way.
        {"a refused port, by name", "closed.ok.test", nClosedByName,
         "the target refused the connection or was unreachable (res " + Str(XRES_SOCKETERROR) + ")"},
        {"a silent target", "127.0.0.1", silent.Port(),
         "the target did not answer within 4 s (res " + Str(XRES_TIMEOUT) + ")"},
    };
    std::string program = "<data>";
    std::vector<int32_t> listens;
    for (const SCase& c : kCases) {
        listens.push_back(FreePort());
        ASSERT_GT(listens.back(), 0);
        program += "<forward listen='" + Str(listens.back()) + "' listenBind='127.0.0.1' host='" + c.host +
                   "' port='" + Str(c.nPort) + "'/>";
    }
    Apply(program + "</data>");
    for (int32_t nListen : listens) ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();
    // All clients at once: the slow cases take their 4 s side by side.
    std::vector<int> clients;
    for (int32_t nListen : listens) {
        clients.push_back(ConnectLoopbackTcp(nListen, 20));
        ASSERT_GE(clients.back(), 0);
    }
    for (int fd : clients) {
        char buffer[16];
        // The forwarder closes each client once its connect has failed, well before the bound.
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        const int nError = errno;
        ::close(fd);
        EXPECT_TRUE(n == 0 || (n < 0 && nError != EAGAIN && nError != EWOULDBLOCK)) << n << " errno " << nError;
    }
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string target = c.host + ":" + Str(c.nPort);
        const std::string failed = "Forward: Cannot connect to " + target + ": " + c.words;
        EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find(failed).empty(); }, 10000)) << failed << "\n" << m_pLog->All();
        // "res -90" in the failure line is "res(-90)" in the connection's end.
        const std::string ended = "<-> " + target + " after ";
        const std::string because = "because Cannot connect: " + c.words.substr(0, c.words.rfind(" (res ")) +
                                    " res(" + c.words.substr(c.words.rfind(" (res ") + 6);
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& line : m_pLog->Find(because)) {
                    if (line.second.find(ended) != std::string::npos) return true;
                }
                return false;
            },
            10000))
            << because << "\n" << m_pLog->All();
    }
    EXPECT_TRUE(m_pLog->Find("Cannot connect res(").empty()) << m_pLog->All();
}

// A plain forward and a programmable one whose client names the plain one's target: the programmable
// connection is served with the plain forward's settings, and every line names the port that
// accepted it.
TEST_F(ForwardConnectReasonTest, AConnectionIsLoggedUnderTheForwardThatAcceptedIt) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nPlain = FreePort();
    const int32_t nProgrammable = FreePort();
    ASSERT_GT(nPlain, 0);
    ASSERT_GT(nProgrammable, 0);
    Apply("<data><forward listen='" + Str(nPlain) + "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nEcho) +
          "'/><forward listen='" + Str(nProgrammable) + "' listenBind='127.0.0.1' programmable='true'/></data>");
    ASSERT_TRUE(WaitListening(nPlain)) << m_pLog->All();
    ASSERT_TRUE(WaitListening(nProgrammable)) << m_pLog->All();

    CPeer client("client " + Str(nProgrammable) + " 1000 0 127.0.0.1:" + Str(nEcho));
    const std::string line = client.ReadLine();
    EXPECT_EQ(0u, line.rfind("OK 1000 ", 0)) << line << "\n" << m_pLog->All();
    EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("Forward: Connection closed ").empty(); }, 10000)) << m_pLog->All();

    const auto accepted = m_pLog->Find("Forward: Accepted connection ");
    ASSERT_EQ(2u, accepted.size()) << m_pLog->All();
    EXPECT_NE(std::string::npos, accepted[0].second.find(" to local port " + Str(nProgrammable) + " programmable"))
        << m_pLog->All();
    EXPECT_NE(std::string::npos,
              accepted[1].second.find(" to local port " + Str(nProgrammable) + " and forwarded to 127.0.0.1:" + Str(nEcho)))
        << m_pLog->All();
    EXPECT_TRUE(m_pLog->Find("to local port " + Str(nPlain)).empty()) << m_pLog->All();
}
