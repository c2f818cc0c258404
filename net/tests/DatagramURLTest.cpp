// DatagramURLTest.cpp: the connection factory's datagram URLs: unicast binds and sends to itself,
// multicast joins its group (delivery checked on the loopback interface where the host allows it),
// buffer sizes and refused URLs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/IInetURL.h"
#include "core/IWideString.h"
#include "net/ISocketStreamStatic.h"
#include "net/tests/NetFixture.h"

namespace {

// A UDP port that was free a moment ago.
int32_t FreeUdpPort() {
    TRef<IInetSocket> p = NewSocket();
    if (!p || p->Connect(kLoopback, 0, ESockType_DatagramBind, 0) != XRES_OK) return 0;
    int32_t nPort = 0;
    if (!p->GetAddress(nullptr, &nPort, nullptr)) nPort = 0;
    (void)p->Close();
    // Closes run late on the executor: the port is free once the descriptor reached the system.
    if (!WaitUntil([] { return CInetSocket::PendingCloseCount() == 0; }, std::chrono::milliseconds(3000))) return 0;
    return nPort;
}

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Reads one datagram within nMs; empty when none came.
std::string ReadDatagram(IInetSocket* pSocket, int32_t nMs) {
    if (pSocket->WaitRead(nullptr, nMs) != XRES_DATAREADY) return "";
    char rgBuffer[256];
    int32_t nGot = 0;
    if (pSocket->Read(rgBuffer, sizeof(rgBuffer), &nGot, nullptr, nullptr) != XRES_OK) return "";
    return std::string(rgBuffer, size_t(nGot));
}

constexpr uint32_t kGroup = 0x014DFFEFu;  // 239.255.77.1, octets in network order

}  // namespace

class DatagramURLTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pFactory));
    }
    void TearDown() override {
        for (TRef<IInetSocket>& p : m_Sockets) (void)p->Close();
        m_Sockets.clear();
        m_pFactory = nullptr;
        // A socket's connect job is kept by the executor until the connect's time-out passes.
        (void)WaitUntil([&] { return CInetSocket::LiveCount() == m_nLiveAtStart; }, std::chrono::milliseconds(10000));
        NetTest::TearDown();
    }
    int32_t Open(const std::string& sURL, TRef<IInetSocket>& rSocket, uint32_t* pnGroup = nullptr,
                 TRef<IInetURL2>* ppURL = nullptr, int32_t nDefaultBuffer = -1) {
        const std::u16string s = U16(sURL);
        const int32_t nResult = m_pFactory->ConnectDatagramURL(rSocket.Receive(), s.c_str(), pnGroup,
                                                               ppURL ? ppURL->Receive() : nullptr, nDefaultBuffer);
        if (rSocket) m_Sockets.push_back(rSocket);
        return nResult;
    }

    TRef<ISocketStreamStatic> m_pFactory;
    std::vector<TRef<IInetSocket>> m_Sockets;
};

TEST_F(DatagramURLTest, UnicastBindsAndSendsToItsOwnAddress) {
    const int32_t nPort = FreeUdpPort();
    ASSERT_NE(nPort, 0);
    TRef<IInetSocket> pSocket;
    uint32_t nGroup = 1;
    TRef<IInetURL2> pURL;
    ASSERT_EQ(Open("udp://127.0.0.1:" + std::to_string(nPort), pSocket, &nGroup, &pURL), XRES_OK);
    EXPECT_EQ(nGroup, 0u);
    ASSERT_TRUE(pURL);
    EXPECT_EQ(pURL->GetPort(), nPort);
    int32_t nBound = 0;
    ASSERT_TRUE(pSocket->GetAddress(nullptr, &nBound, nullptr));
    EXPECT_EQ(nBound, nPort);
    // Writes go to the URL's address and port: here the socket itself.
    int32_t nWritten = 0;
    ASSERT_EQ(pSocket->Write("self", 4, &nWritten), XRES_OK);
    EXPECT_EQ(ReadDatagram(pSocket.Get(), 3000), "self");
    // Others reach it there too.
    TRef<IInetSocket> pSender = NewSocket();
    m_Sockets.push_back(pSender);
    ASSERT_EQ(pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0), XRES_OK);
    ASSERT_EQ(pSender->Write("other", 5, &nWritten), XRES_OK);
    EXPECT_EQ(ReadDatagram(pSocket.Get(), 3000), "other");
}

TEST_F(DatagramURLTest, UnicastPortTakenWithoutReuse) {
    const int32_t nPort = FreeUdpPort();
    ASSERT_NE(nPort, 0);
    TRef<IInetSocket> pFirst;
    ASSERT_EQ(Open("udp://127.0.0.1:" + std::to_string(nPort), pFirst), XRES_OK);
    TRef<IInetSocket> pSecond;
    EXPECT_EQ(Open("udp://127.0.0.1:" + std::to_string(nPort), pSecond), XRES_BINDFAILED);
}

TEST_F(DatagramURLTest, BufferSizesFollowTheArgumentOrTheDefault) {
    TRef<IInetSocket> pSized;
    ASSERT_EQ(Open("udp://127.0.0.1:" + std::to_string(FreeUdpPort()) + "/?bufferK=64", pSized), XRES_OK);
    TRef<IInetSocket> pDefault;
    ASSERT_EQ(Open("udp://127.0.0.1:" + std::to_string(FreeUdpPort()), pDefault), XRES_OK);
    const int32_t nSizedReceive = pSized->SocketOption(ESocketOption_GetReceiveBuffer, 0);
    const int32_t nSizedSend = pSized->SocketOption(ESocketOption_GetSendBuffer, 0);
    // Linux reports twice the size it was given.
    EXPECT_TRUE(nSizedReceive == 65536 || nSizedReceive == 131072) << nSizedReceive;
    EXPECT_TRUE(nSizedSend == 65536 || nSizedSend == 131072) << nSizedSend;
    EXPECT_GT(pDefault->SocketOption(ESocketOption_GetReceiveBuffer, 0), nSizedReceive);
    EXPECT_GT(pDefault->SocketOption(ESocketOption_GetSendBuffer, 0), nSizedSend);
}

TEST_F(DatagramURLTest, OnlyUdpURLsAreOpened) {
    struct SCase {
        const char* szWhat;
        const char* szURL;
    };
    const SCase kCases[] = {
        {"another scheme", "http://127.0.0.1:5000"},
        // The scheme must be "udp" exactly.
        {"upper-case scheme", "UDP://127.0.0.1:5000"},
        {"prefix of udp", "udpn://127.0.0.1:5000"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IInetSocket> pSocket;
        EXPECT_EQ(Open(c.szURL, pSocket), XRES_FAIL);
    }
    TRef<IInetSocket> pSocket;
    EXPECT_LT(Open("", pSocket), 0);
    EXPECT_EQ(m_pFactory->ConnectDatagramURL(nullptr, u"udp://127.0.0.1:1", nullptr, nullptr, -1), XRES_INVALIDARG);
}

TEST_F(DatagramURLTest, MulticastJoinsTheGroupAndHearsItOnLoopback) {
    const int32_t nPort = FreeUdpPort();
    ASSERT_NE(nPort, 0);
    TRef<IInetSocket> pFirst;
    uint32_t nGroup = 0;
    ASSERT_EQ(Open("udp://@239.255.77.1@127.0.0.1:" + std::to_string(nPort), pFirst, &nGroup), XRES_OK);
    EXPECT_EQ(nGroup, kGroup);
    // Address reuse: a second listener of the group shares the port.
    TRef<IInetSocket> pSecond;
    uint32_t nSecondGroup = 0;
    ASSERT_EQ(Open("udp://@239.255.77.1:" + std::to_string(nPort), pSecond, &nSecondGroup), XRES_OK);
    EXPECT_EQ(nSecondGroup, kGroup);

    // A sender on the loopback interface, as a user's tool would send.
    const std::string command =
        "timeout 10 python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_IF,socket.inet_aton('127.0.0.1'));"
        "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_LOOP,1);"
        "[s.sendto(b'mcast',('239.255.77.1'," + std::to_string(nPort) + ")) for _ in range(3)]\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "this host cannot send multicast on the loopback interface";
    const std::string sGot = ReadDatagram(pFirst.Get(), 2000);
    if (sGot.empty()) GTEST_SKIP() << "multicast is not delivered on this host's loopback interface";
    EXPECT_EQ(sGot, "mcast");
}
