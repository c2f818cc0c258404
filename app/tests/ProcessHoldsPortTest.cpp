// ProcessHoldsPortTest.cpp: the check the process tests use to tell whether a given process
// listens on a TCP port or holds a UDP port: the process's own sockets count, another process's
// on the same port do not, nor a connection of the process to that port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// A socket of this process on the loopback address (IPv4, or IPv6 with bIpv6), closed with the
// object. nPort 0 takes a port the system picks.
class CLocalSocket {
public:
    CLocalSocket(int nType, int32_t nPort, bool bIpv6 = false) {
        m_nFd = ::socket(bIpv6 ? AF_INET6 : AF_INET, nType | SOCK_CLOEXEC, 0);
        if (m_nFd < 0) return;
        sockaddr_storage address{};
        socklen_t nLength = 0;
        if (bIpv6) {
            auto* p = reinterpret_cast<sockaddr_in6*>(&address);
            p->sin6_family = AF_INET6;
            p->sin6_addr = in6addr_loopback;
            p->sin6_port = htons(uint16_t(nPort));
            nLength = sizeof(sockaddr_in6);
        } else {
            auto* p = reinterpret_cast<sockaddr_in*>(&address);
            p->sin_family = AF_INET;
            p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            p->sin_port = htons(uint16_t(nPort));
            nLength = sizeof(sockaddr_in);
        }
        if (::bind(m_nFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
            ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            Close();
            return;
        }
        m_nPort = ntohs(bIpv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~CLocalSocket() { Close(); }
    CLocalSocket(const CLocalSocket&) = delete;
    CLocalSocket& operator=(const CLocalSocket&) = delete;

    bool Listen() { return m_nFd >= 0 && ::listen(m_nFd, 8) == 0; }
    void Close() {
        if (m_nFd >= 0) ::close(m_nFd);
        m_nFd = -1;
    }
    int32_t Port() const { return m_nPort; }

private:
    int m_nFd = -1;
    int32_t m_nPort = 0;
};

// Listens on 127.0.0.1:PORT and prints "ready" once it does; ends after 10 minutes at the latest.
const char kListener[] =
    "import socket,sys,time\n"
    "s=socket.socket();s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(8)\n"
    "print('ready',flush=True)\n"
    "time.sleep(600)\n";

class ProcessHoldsPortTest : public ProcessFixture {};

}  // namespace

TEST_F(ProcessHoldsPortTest, ATcpListenerOfThisProcessCountsUntilItCloses) {
    const int32_t nOwn = ::getpid();
    {
        CLocalSocket listener(SOCK_STREAM, 0);
        ASSERT_GT(listener.Port(), 0);
        // Bound but not listening: nobody can connect, so it is no listener.
        EXPECT_FALSE(ProcessListensOnTcp(nOwn, listener.Port()));
        ASSERT_TRUE(listener.Listen());
        EXPECT_TRUE(ProcessListensOnTcp(nOwn, listener.Port()));
        EXPECT_FALSE(ProcessHoldsUdp(nOwn, listener.Port()));
        EXPECT_FALSE(ProcessListensOnTcp(nOwn, listener.Port() == 65535 ? 65534 : listener.Port() + 1));
        listener.Close();
        EXPECT_FALSE(ProcessListensOnTcp(nOwn, listener.Port()));
    }
    {
        CLocalSocket listener(SOCK_STREAM, 0, true);
        if (listener.Port() <= 0) GTEST_SKIP() << "no IPv6 loopback address here";
        ASSERT_TRUE(listener.Listen());
        EXPECT_TRUE(ProcessListensOnTcp(nOwn, listener.Port()));
        listener.Close();
        EXPECT_FALSE(ProcessListensOnTcp(nOwn, listener.Port()));
    }
}

TEST_F(ProcessHoldsPortTest, AUdpSocketOfThisProcessCountsUntilItCloses) {
    const int32_t nOwn = ::getpid();
    CLocalSocket bound(SOCK_DGRAM, 0);
    ASSERT_GT(bound.Port(), 0);
    EXPECT_TRUE(ProcessHoldsUdp(nOwn, bound.Port()));
    EXPECT_FALSE(ProcessListensOnTcp(nOwn, bound.Port()));
    bound.Close();
    EXPECT_FALSE(ProcessHoldsUdp(nOwn, bound.Port()));
}

// Another process's listener is that process's: not this one's, even while this process holds a
// connection to it; once that process has ended, it is nobody's.
TEST_F(ProcessHoldsPortTest, AnotherProcesssListenerIsNotThisProcesss) {
    const int32_t nPort = FreePort();
    ASSERT_GT(nPort, 0);
    const std::string sScript = StateFolder() + "/listener.py";
    WriteFileBytes(sScript, kListener);
    const SChild other = Start("/usr/bin/python3", {sScript, std::to_string(nPort)});
    ASSERT_TRUE(WaitForText(other.sOutput, "ready", 30000)) << Output(other);
    EXPECT_TRUE(ProcessListensOnTcp(other.nPid, nPort));
    EXPECT_FALSE(ProcessListensOnTcp(::getpid(), nPort));
    // A connection of this process to that port: its local side is another port.
    const int nClient = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(nClient, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nPort));
    EXPECT_EQ(0, ::connect(nClient, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_FALSE(ProcessListensOnTcp(::getpid(), nPort));
    EXPECT_TRUE(ProcessListensOnTcp(other.nPid, nPort));
    ::close(nClient);
    ASSERT_EQ(0, ::kill(other.nPid, SIGKILL));
    EXPECT_NE(kTimedOut, Wait(other, 10000));
    EXPECT_FALSE(ProcessListensOnTcp(other.nPid, nPort));
}
