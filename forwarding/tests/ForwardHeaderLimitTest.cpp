// ForwardHeaderLimitTest.cpp: a programmable forward closes a connection whose control header
// stops coming, 5 s after its first byte, and keeps serving others meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "forwarding/ForwardHeader.h"
#include "forwarding/tests/ForwardFixture.h"

TEST_F(ForwardTest, AHeaderThatStopsAfterTenBytesIsClosedFiveSecondsAfterItsFirstByte) {
    CPeer echo("echo");
    const int32_t nEcho = echo.ReadPort();
    ASSERT_GT(nEcho, 0);
    const int32_t nListen = FreePort();
    Apply("<data><forward listen='" + std::to_string(nListen) +
          "' listenBind='127.0.0.1' programmable='true'/></data>");
    ASSERT_TRUE(WaitListening(nListen)) << m_pLog->All();

    const int fd = ConnectLoopbackTcp(nListen, 30);
    ASSERT_GE(fd, 0);
    const std::string header = BuildForwardCommandHeader("127.0.0.1", std::to_string(nEcho));
    ASSERT_EQ(10, send(fd, header.data(), 10, MSG_NOSIGNAL));
    const auto tSent = std::chrono::steady_clock::now();

    // Meanwhile the forward serves a connection whose header comes whole.
    CPeer client("client " + std::to_string(nListen) + " 100000 0 127.0.0.1:" + std::to_string(nEcho));
    const std::string line = client.ReadLine();
    EXPECT_EQ(0u, line.rfind("OK 100000 ", 0)) << line << "\n" << m_pLog->All();

    // The stalled one is closed: the read ends (end of stream or reset), bounded by the socket's
    // 30-s receive time-out.
    char byte = 0;
    const ssize_t nRead = recv(fd, &byte, 1, 0);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tSent).count();
    const int nError = errno;
    close(fd);
    EXPECT_TRUE(nRead == 0 || (nRead < 0 && nError == ECONNRESET)) << nRead << " errno " << nError;
    EXPECT_GE(dSeconds, 4.9);
    EXPECT_LT(dSeconds, 20.0);
    EXPECT_TRUE(WaitUntil([&] { return !m_pLog->Find("res(" + std::to_string(XRES_TIMEOUT) + ")").empty(); }, 5000))
        << m_pLog->All();
}
