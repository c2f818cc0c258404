// InetSocketTest.cpp: TCP and UDP sockets on loopback: connect, accept, read, write, close,
// refused and timed-out connects, datagrams, broadcast flags and multicast membership.
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/IStatusComment.h"
#include "core/IWideString.h"
#include "kernel/Delegate.h"
#include "kernel/AsyncOperation.h"
#include "kernel/WaitEvent.h"
#include "net/InetSocket.h"
#include "net/tests/NetFixture.h"
#include "net/tests/RecordingLog.h"
#include "platform/OpenFileLimit.h"
#include "platform/PosixSocket.h"

namespace {

// Reads until nSize bytes came or nMs passed.
int32_t ReadAll(IInetSocket* p, uint8_t* pBuffer, int32_t nSize, int32_t nMs = 3000) {
    int32_t nHave = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (nHave < nSize && std::chrono::steady_clock::now() < tEnd) {
        int32_t nAvailable = 0;
        const int32_t nPoll = p->WaitRead(&nAvailable, 50);
        if (nPoll < 0 && nPoll != XRES_WOULDBLOCK) break;
        if (nPoll != XRES_DATAREADY) continue;
        int32_t nGot = 0;
        if (p->Read(pBuffer + nHave, nSize - nHave, &nGot, nullptr, nullptr) < 0) break;
        nHave += nGot;
    }
    return nHave;
}

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t(a) | (uint32_t(b) << 8) | (uint32_t(c) << 16) | (uint32_t(d) << 24);
}

}  // namespace

class InetSocketTest : public NetTest {};

TEST_F(InetSocketTest, ConnectAcceptReadWriteBothWays) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    ASSERT_GT(nPort, 0);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    EXPECT_TRUE(pClient->IsConnected());
    EXPECT_TRUE(pServer->IsConnected());

    const char szHello[] = "hello, server";
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pClient->Write(szHello, int32_t(sizeof(szHello)), &nWritten));
    EXPECT_EQ(int32_t(sizeof(szHello)), nWritten);
    uint8_t buffer[64] = {};
    ASSERT_EQ(int32_t(sizeof(szHello)), ReadAll(pServer.Get(), buffer, int32_t(sizeof(szHello))));
    EXPECT_STREQ(szHello, reinterpret_cast<const char*>(buffer));

    const char szReply[] = "and back";
    ASSERT_EQ(XRES_OK, pServer->Write(szReply, int32_t(sizeof(szReply)), &nWritten));
    std::memset(buffer, 0, sizeof(buffer));
    ASSERT_EQ(int32_t(sizeof(szReply)), ReadAll(pClient.Get(), buffer, int32_t(sizeof(szReply))));
    EXPECT_STREQ(szReply, reinterpret_cast<const char*>(buffer));

    // An accepted socket reports its peer; a client socket its own local address.
    TRef<IWideString> pText;
    int32_t nPeerPort = 0, nKind = -1;
    ASSERT_TRUE(pServer->GetAddress(pText.Receive(), &nPeerPort, &nKind));
    EXPECT_EQ(std::u16string(u"127.0.0.1"), std::u16string(pText->m_pChars, size_t(pText->m_nLength)));
    int32_t nClientPort = 0;
    ASSERT_TRUE(pClient->GetAddress(nullptr, &nClientPort, nullptr));
    EXPECT_EQ(nClientPort, nPeerPort);
    EXPECT_EQ(ESockType_Stream, nKind);
}

// An answer written in two pieces (a head, then a small body) reaches a peer that answers only
// once it has both: with Nagle's delay the second piece would wait for the peer's delayed
// acknowledgement of the first, about 40 ms a round. Both the accepted and the connecting side.
TEST_F(InetSocketTest, TwoPieceAnswersAreNotHeldForTheAcknowledgement) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    for (IInetSocket* pWriter : {pServer.Get(), pClient.Get()}) {
        IInetSocket* pReader = pWriter == pServer.Get() ? pClient.Get() : pServer.Get();
        const int nRounds = 20;
        int nSlow = 0;
        for (int nRound = 0; nRound < nRounds; ++nRound) {
            const auto tStart = std::chrono::steady_clock::now();
            char head[100], body[100], request = 'r';
            std::memset(head, 'h', sizeof(head));
            std::memset(body, 'b', sizeof(body));
            int32_t nWritten = 0;
            ASSERT_EQ(XRES_OK, pWriter->Write(head, int32_t(sizeof(head)), &nWritten));
            ASSERT_EQ(XRES_OK, pWriter->Write(body, int32_t(sizeof(body)), &nWritten));
            uint8_t buffer[200];
            ASSERT_EQ(200, ReadAll(pReader, buffer, 200));
            ASSERT_EQ(XRES_OK, pReader->Write(&request, 1, &nWritten));
            ASSERT_EQ(1, ReadAll(pWriter, buffer, 1));
            if (std::chrono::steady_clock::now() - tStart >= std::chrono::milliseconds(35)) ++nSlow;
        }
        EXPECT_LT(nSlow, nRounds / 2) << (pWriter == pServer.Get() ? "accepted side" : "connecting side");
    }
}

TEST_F(InetSocketTest, PeerCloseIsEndOfStreamAndTheOtherDirectionStaysSafe) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pClient->Write("last", 4, &nWritten));
    EXPECT_EQ(XRES_OK, pClient->Close());

    // The bytes sent before the close still arrive, then the end shows in the poll and the read.
    uint8_t buffer[8] = {};
    ASSERT_EQ(4, ReadAll(pServer.Get(), buffer, 4));
    int32_t nAvailable = -1;
    int32_t nPoll = XRES_WOULDBLOCK;
    for (int i = 0; i < 100 && nPoll == XRES_WOULDBLOCK; ++i) nPoll = pServer->WaitRead(&nAvailable, 20);
    EXPECT_EQ(XRES_ENDOFSTREAM, nPoll);
    EXPECT_EQ(0, nAvailable);
    (void)pServer->SetBlocking(true);
    int32_t nGot = -1;
    EXPECT_EQ(XRES_ENDOFSTREAM, pServer->Read(buffer, 8, &nGot, nullptr, nullptr));

    // Writing towards a peer that is gone gives an error (soon) rather than killing the process.
    int32_t nLast = XRES_OK;
    for (int i = 0; i < 50 && nLast == XRES_OK; ++i) {
        nLast = pServer->Write("x", 1, &nWritten);
        if (nLast == XRES_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(nLast, 0);

    // A closed socket has no handle; closing again is harmless.
    EXPECT_EQ(XRES_NOTREADY, pClient->Read(buffer, 8, &nGot, nullptr, nullptr));
    EXPECT_EQ(XRES_OK, pClient->Close());
    EXPECT_FALSE(pClient->IsConnected());
}

TEST_F(InetSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(5000);
    int32_t nResult = 0;
    auto tStart = std::chrono::steady_clock::now();
    std::thread reader([&] {
        uint8_t buffer[8];
        int32_t nGot = 0;
        nResult = pClient->Read(buffer, 8, &nGot, nullptr, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)pClient->Close();
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(2));
    EXPECT_NE(XRES_OK, nResult);
}

TEST_F(InetSocketTest, ReadArgumentsAreCheckedFirst) {
    TRef<IInetSocket> p = NewSocket();
    uint8_t buffer[4];
    int32_t nGot = 0;
    EXPECT_EQ(XRES_INVALIDARG, p->Read(nullptr, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(XRES_INVALIDARG, p->Read(buffer, 0, &nGot, nullptr, nullptr));
    EXPECT_EQ(XRES_NOTREADY, p->Read(buffer, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(XRES_NOTREADY, p->PollRead(&nGot, true));
    int32_t nReady = 7;
    EXPECT_EQ(XRES_NOTREADY, p->PollWrite(&nReady));
    EXPECT_EQ(0, nReady);
}

TEST_F(InetSocketTest, RefusedConnectFailsWithAnError) {
    // A port that was just free: nothing listens there.
    int32_t nPort = 0;
    {
        TRef<IInetSocket> pProbe = NewListener(&nPort);
        ASSERT_TRUE(pProbe);
        (void)pProbe->Close();
    }
    TRef<IInetSocket> p = NewSocket();
    (void)p->SetTimeout(2000);
    const auto tStart = std::chrono::steady_clock::now();
    const int32_t nResult = p->Connect(kLoopback, nPort, ESockType_Stream, 0);
    EXPECT_LT(nResult, 0);
    EXPECT_NE(XRES_TIMEOUT, nResult);  // refused at once, not waited for
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(1));
    EXPECT_FALSE(p->IsConnected());
}

TEST_F(InetSocketTest, ConnectToASilentAddressTimesOutAfterTheSetTimeout) {
    // A listener whose backlog is full answers no further SYN, so the connect waits.
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewSocket();
    ASSERT_EQ(XRES_OK, pListener->Listen(u"127.0.0.1", 0, 0));
    ASSERT_TRUE(pListener->GetAddress(nullptr, &nPort, nullptr));
    std::vector<TRef<IInetSocket>> fillers;
    int32_t nResult = XRES_OK;
    std::chrono::steady_clock::duration tTaken{};
    for (int i = 0; i < 8 && nResult == XRES_OK; ++i) {
        TRef<IInetSocket> p = NewSocket();
        (void)p->SetTimeout(300);
        const auto tStart = std::chrono::steady_clock::now();
        nResult = p->Connect(kLoopback, nPort, ESockType_Stream, 0);
        tTaken = std::chrono::steady_clock::now() - tStart;
        fillers.push_back(p);
    }
    ASSERT_EQ(XRES_TIMEOUT, nResult);
    EXPECT_GE(tTaken, std::chrono::milliseconds(250));
    EXPECT_LT(tTaken, std::chrono::milliseconds(2000));
}

TEST_F(InetSocketTest, ConnectToAddressZeroMakesASocketWithoutConnecting) {
    TRef<IInetSocket> p = NewSocket();
    EXPECT_EQ(XRES_OK, p->Connect(0, 80, ESockType_Stream, 0));
    EXPECT_FALSE(p->IsConnected());
    EXPECT_GE(static_cast<CInetSocket*>(p.Get())->GetHandle(), 0);
}

TEST_F(InetSocketTest, ListenChecksItsArguments) {
    TRef<IInetSocket> p = NewSocket();
    EXPECT_EQ(XRES_INVALIDARG, p->Listen(u"0.0.0.0", 70000, 5));
    EXPECT_EQ(XRES_INVALIDARG, p->Listen(nullptr, 80, 5));
    EXPECT_EQ(XRES_OK, p->Listen(u"127.0.0.1", 0, -1));
    // Nothing waiting yet.
    TRef<IInetSocket> pAccepted;
    EXPECT_EQ(XRES_WOULDBLOCK, QueryAs<ISocketAcceptor>(p.Get())->Accept(pAccepted.Receive()));
    EXPECT_FALSE(pAccepted);
}

TEST_F(InetSocketTest, ListenerCountsItsLiveConnections) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient, pServer;
    ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
    TRef<IWideString> pStatus;
    QueryAs<IStatusComment>(pServer.Get())->GetStatusComment(pStatus.Receive());
    ASSERT_TRUE(pStatus);
    const std::u16string sStatus(pStatus->m_pChars, size_t(pStatus->m_nLength));
    EXPECT_EQ(0u, sStatus.find(u"out: "));
    EXPECT_NE(std::u16string::npos, sStatus.find(u", input: "));
}

TEST_F(InetSocketTest, UdpDatagramsCarryTheirSender) {
    TRef<IInetSocket> pReceiver = NewSocket();
    ASSERT_EQ(XRES_OK, pReceiver->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    int32_t nReceiverPort = 0;
    ASSERT_TRUE(pReceiver->GetAddress(nullptr, &nReceiverPort, nullptr));
    ASSERT_GT(nReceiverPort, 0);

    TRef<IInetSocket> pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nReceiverPort, ESockType_Datagram, 0));
    int32_t nSenderPort = 0;
    ASSERT_TRUE(pSender->GetAddress(nullptr, &nSenderPort, nullptr));
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pSender->Write("ping", 4, &nWritten));
    EXPECT_EQ(4, nWritten);

    int32_t nAvailable = 0;
    ASSERT_EQ(XRES_DATAREADY, pReceiver->WaitRead(&nAvailable, 2000));
    EXPECT_EQ(4, nAvailable);
    uint8_t buffer[16];
    int32_t nGot = 0, nFromPort = 0;
    uint32_t nFrom = 0;
    ASSERT_EQ(XRES_OK, pReceiver->Read(buffer, 16, &nGot, &nFrom, &nFromPort));
    EXPECT_EQ(4, nGot);
    EXPECT_EQ(0, std::memcmp(buffer, "ping", 4));
    EXPECT_EQ(kLoopback, nFrom);
    EXPECT_EQ(nSenderPort, nFromPort);
    EXPECT_TRUE(pReceiver->IsConnected());
    int32_t nKind = -1;
    EXPECT_TRUE(pReceiver->GetAddress(nullptr, nullptr, &nKind));
    EXPECT_EQ(ESockType_Datagram, nKind);
}

TEST_F(InetSocketTest, EmptyDatagramIsConsumedNotTakenForTheEnd) {
    TRef<IInetSocket> pReceiver = NewSocket();
    ASSERT_EQ(XRES_OK, pReceiver->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    int32_t nPort = 0;
    ASSERT_TRUE(pReceiver->GetAddress(nullptr, &nPort, nullptr));
    TRef<IInetSocket> pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0));
    int32_t nWritten = -1;
    ASSERT_EQ(XRES_OK, pSender->Write("", 0, &nWritten));
    ASSERT_EQ(XRES_OK, pSender->Write("after", 5, &nWritten));

    int32_t nAvailable = -1;
    ASSERT_EQ(XRES_DATAREADY, pReceiver->WaitRead(&nAvailable, 2000));
    EXPECT_EQ(0, nAvailable);
    uint8_t buffer[16];
    int32_t nGot = -1;
    // The empty datagram goes; the next read gets the one behind it.
    EXPECT_EQ(XRES_WOULDBLOCK, pReceiver->Read(buffer, 16, &nGot, nullptr, nullptr));
    EXPECT_EQ(0, nGot);
    ASSERT_EQ(XRES_DATAREADY, pReceiver->WaitRead(&nAvailable, 2000));
    ASSERT_EQ(XRES_OK, pReceiver->Read(buffer, 16, &nGot, nullptr, nullptr));
    EXPECT_EQ(5, nGot);
}

TEST_F(InetSocketTest, ChangeRemoteRedirectsLaterWritesOnly) {
    TRef<IInetSocket> pA = NewSocket(), pB = NewSocket(), pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pA->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    ASSERT_EQ(XRES_OK, pB->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    int32_t nPortA = 0, nPortB = 0;
    ASSERT_TRUE(pA->GetAddress(nullptr, &nPortA, nullptr));
    ASSERT_TRUE(pB->GetAddress(nullptr, &nPortB, nullptr));
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPortA, ESockType_Datagram, 0));
    const int nHandle = static_cast<CInetSocket*>(pSender.Get())->GetHandle();
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPortB, ESockType_ChangeRemote, 0));
    EXPECT_EQ(nHandle, static_cast<CInetSocket*>(pSender.Get())->GetHandle());
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pSender->Write("b", 1, &nWritten));
    int32_t nAvailable = 0;
    EXPECT_EQ(XRES_DATAREADY, pB->WaitRead(&nAvailable, 2000));
    EXPECT_EQ(XRES_WOULDBLOCK, pA->WaitRead(&nAvailable, 50));
}

TEST_F(InetSocketTest, DatagramBindOnAPortInUseFails) {
    TRef<IInetSocket> pFirst = NewSocket();
    ASSERT_EQ(XRES_OK, pFirst->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    int32_t nPort = 0;
    ASSERT_TRUE(pFirst->GetAddress(nullptr, &nPort, nullptr));
    TRef<IInetSocket> pSecond = NewSocket();
    EXPECT_EQ(XRES_BINDFAILED, pSecond->Connect(kLoopback, 0, ESockType_DatagramBind, uint16_t(nPort)));
    // The port comes free once the first socket's descriptor is really closed (500 ms after
    // Close), and a bind then takes it.
    (void)pFirst->Close();
    TRef<IInetSocket> pThird;
    ASSERT_TRUE(WaitUntil([&] {
        pThird = NewSocket();
        return pThird->Connect(kLoopback, 0, ESockType_DatagramBind, uint16_t(nPort)) == XRES_OK;
    }, std::chrono::milliseconds(3000)));
    int32_t nThirdPort = 0;
    ASSERT_TRUE(pThird->GetAddress(nullptr, &nThirdPort, nullptr));
    EXPECT_EQ(nPort, nThirdPort);
}

struct BroadcastCase {
    const char* szWhat;
    uint32_t nAddress;
    bool bWithLocalPort;
    bool bBroadcast;
};

TEST_F(InetSocketTest, BroadcastIsOnlyForBroadcastTargetsWithoutALocalPort) {
    const BroadcastCase kCases[] = {
        {"subnet broadcast of 192.168", Address(192, 168, 1, 255), false, true},
        {"the limited broadcast", 0xFFFFFFFFu, false, true},
        {"10.x broadcast", Address(10, 1, 2, 255), false, true},
        // Bound sockets are listeners: no broadcast.
        {"with a local port", Address(192, 168, 1, 255), true, false},
        {"first octet 11 is not a private network", Address(11, 0, 0, 255), false, false},
        {"plain unicast", kLoopback, false, false},
    };
    for (const BroadcastCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IInetSocket> p = NewSocket();
        // With a local port the address is the bind address too: bind loopback, then aim.
        if (c.bWithLocalPort) {
            // The first port of a range that binds.
            int32_t nBound = XRES_FAIL;
            for (uint16_t nPort = 41000; nPort < 41200 && nBound != XRES_OK; ++nPort) {
                p = NewSocket();
                nBound = p->Connect(0, 0, ESockType_Datagram, nPort);
            }
            ASSERT_EQ(XRES_OK, nBound);
            ASSERT_EQ(XRES_OK, p->Connect(c.nAddress, 9, ESockType_ChangeRemote, 0));
        } else {
            ASSERT_EQ(XRES_OK, p->Connect(c.nAddress, 9, ESockType_Datagram, 0));
        }
        EXPECT_EQ(c.bBroadcast, CPosixSocket::GetBroadcast(static_cast<CInetSocket*>(p.Get())->GetHandle()));
    }
}

// Datagram sockets whose port the system picks never share it with another socket, even with
// many reusable ones held: a shared port hands one socket's datagrams to the other.
TEST_F(InetSocketTest, SystemPickedDatagramPortsAreNeverShared) {
    constexpr int kSockets = 2000;
    int64_t nSoft = 0;
    ASSERT_EQ(XRES_OK, RaiseOpenFileLimit(kSockets + 200, &nSoft));
    if (nSoft >= 0 && nSoft < kSockets + 200) GTEST_SKIP() << "open-file limit " << nSoft << " too low";
    std::vector<TRef<IInetSocket>> held;
    std::set<int32_t> ports;
    for (int i = 0; i < kSockets; ++i) {
        TRef<IInetSocket> p = NewSocket();
        ASSERT_EQ(XRES_OK, p->Connect(kLoopback, 9, ESockType_Datagram, 0)) << i;
        int32_t nPort = 0;
        ASSERT_TRUE(p->GetAddress(nullptr, &nPort, nullptr));
        EXPECT_TRUE(ports.insert(nPort).second) << "port " << nPort << " given twice, socket " << i;
        held.push_back(p);
    }
    for (TRef<IInetSocket>& p : held) (void)p->Close();
}

TEST_F(InetSocketTest, MulticastJoinOnLoopback) {
    TRef<IInetSocket> p = NewSocket();
    ASSERT_EQ(XRES_OK, p->Connect(0, 0, ESockType_Datagram, 0));
    // Link-local groups are never joined and answer true.
    EXPECT_TRUE(p->JoinMulticastGroup(Address(224, 0, 0, 251), 0, kLoopback));
    EXPECT_TRUE(p->JoinMulticastGroup(Address(239, 1, 1, 1), 0, 0));
    EXPECT_TRUE(p->LeaveMulticastGroup(Address(239, 1, 1, 1), 0));
    // On the loopback interface by its address as well (leaving names no interface, so the
    // membership on loopback stays until the socket closes).
    EXPECT_TRUE(p->JoinMulticastGroup(Address(239, 1, 1, 3), 0, kLoopback));
    // Leaving a group never joined fails.
    EXPECT_FALSE(p->LeaveMulticastGroup(Address(239, 1, 1, 2), 0));
    // A non-multicast address is outside the range and ignored.
    EXPECT_TRUE(p->JoinMulticastGroup(kLoopback, 0, kLoopback));
}

// Each join of a multicast group is told in the main log, with the addresses as stored; a join
// that the system refuses says so too.
TEST_F(InetSocketTest, MulticastJoinsAreLogged) {
    CRecordingLog::Bind();
    CRecordingLog::Clear();
    TRef<IInetSocket> p = NewSocket();
    ASSERT_EQ(XRES_OK, p->Connect(0, 0, ESockType_Datagram, 0));
    const uint32_t nGroup = Address(239, 1, 1, 4);
    ASSERT_TRUE(p->JoinMulticastGroup(nGroup, 0, kLoopback));
    const std::string sNormal = "CInetSocket::JoinMulticastGroup: normal mode: " + std::to_string(nGroup) + "@" +
                                std::to_string(kLoopback);
    EXPECT_EQ(1, CRecordingLog::CountLines(sNormal.c_str()));
    // Joining the same group on the same interface twice is refused by the system.
    EXPECT_FALSE(p->JoinMulticastGroup(nGroup, 0, kLoopback));
    EXPECT_EQ(1, CRecordingLog::CountLines("setsockopt(IP_ADD_MEMBERSHIP) error: "));
    // A source-specific join names the source as well.
    const uint32_t nSourceGroup = Address(232, 1, 1, 5);
    (void)p->JoinMulticastGroup(nSourceGroup, kLoopback, kLoopback);
    const std::string sSource = "CInetSocket::JoinMulticastGroup: sourceaddr: " + std::to_string(nSourceGroup) + "@" +
                                std::to_string(kLoopback) + " " + std::to_string(kLoopback);
    EXPECT_EQ(1, CRecordingLog::CountLines(sSource.c_str()));
    // Groups outside the joinable range are not joined and not logged.
    EXPECT_TRUE(p->JoinMulticastGroup(Address(224, 0, 0, 251), 0, kLoopback));
    EXPECT_EQ(0, CRecordingLog::CountLines(std::to_string(Address(224, 0, 0, 251)).c_str()));
}

TEST_F(InetSocketTest, WriteGatherSendsOneDatagramAndRefusesBadLengths) {
    TRef<IInetSocket> pReceiver = NewSocket();
    ASSERT_EQ(XRES_OK, pReceiver->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    int32_t nPort = 0;
    ASSERT_TRUE(pReceiver->GetAddress(nullptr, &nPort, nullptr));
    TRef<IInetSocket> pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0));

    const void* pieces[] = {"ab", "cde"};
    const int32_t lengths[] = {2, 3};
    ASSERT_EQ(XRES_OK, pSender->WriteGather(pieces, lengths, 2));
    int32_t nAvailable = 0;
    ASSERT_EQ(XRES_DATAREADY, pReceiver->WaitRead(&nAvailable, 2000));
    uint8_t buffer[16];
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, pReceiver->Read(buffer, 16, &nGot, nullptr, nullptr));
    ASSERT_EQ(5, nGot);
    EXPECT_EQ(0, std::memcmp(buffer, "abcde", 5));

    // Lengths that would wrap the total or copy from before a piece are refused.
    const int32_t negative[] = {2, -1};
    EXPECT_EQ(XRES_INVALIDARG, pSender->WriteGather(pieces, negative, 2));
    const int32_t huge[] = {0x7FFFFFFF, 0x7FFFFFFF};
    EXPECT_EQ(XRES_INVALIDARG, pSender->WriteGather(pieces, huge, 2));

    TRef<IInetSocket> pTcp = NewSocket();
    EXPECT_EQ(XRES_NOTIMPL, pTcp->WriteGather(pieces, lengths, 2));
}

TEST_F(InetSocketTest, RaiseBufferOnlyGrows) {
    TRef<IInetSocket> p = NewSocket();
    ASSERT_EQ(XRES_OK, p->Connect(0, 0, ESockType_Datagram, 0));
    const int32_t nNow = p->SocketOption(ESocketOption_GetReceiveBuffer, 0);
    ASSERT_GT(nNow, 0);
    EXPECT_EQ(-1, p->SocketOption(ESocketOption_RaiseReceiveBuffer, nNow));
    EXPECT_EQ(nNow, p->SocketOption(ESocketOption_GetReceiveBuffer, 0));
    EXPECT_EQ(nNow + 4096, p->SocketOption(ESocketOption_RaiseReceiveBuffer, nNow + 4096));
    EXPECT_EQ(65536, p->SocketOption(ESocketOption_SetSendBuffer, 65536));
    EXPECT_EQ(-1, p->SocketOption(99, 0));
}

TEST_F(InetSocketTest, HostNamesResolve) {
    TRef<IInetSocket> p = NewSocket();
    EXPECT_EQ(kLoopback, p->GetIPByHost("localhost"));
    EXPECT_EQ(Address(10, 1, 2, 3), p->GetIPByHost("10.1.2.3"));
    EXPECT_EQ(0u, p->GetIPByHost(nullptr));
    // A name under the reserved .invalid domain never resolves.
    EXPECT_EQ(0u, p->GetIPByHost("no-such-host.invalid"));
    EXPECT_EQ(XRES_INVALIDARG, p->ConnectHost(nullptr, 80));
    EXPECT_EQ(XRES_FAIL, p->ConnectHost(u"no-such-host.invalid", 80));
    TRef<INarrowString> pName;
    p->GetHostName(pName.Receive());
    EXPECT_TRUE(pName);
}

TEST_F(InetSocketTest, AsyncConnectReportsItsResultThroughTheCompletion) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> p = NewSocket();
    CWaitEvent done;
    int32_t nSeen = 12345;
    auto pCompletion = MakeDelegate<int32_t(int32_t)>("test completion", nullptr, [&](int32_t nResult) {
        nSeen = nResult;
        (void)done.Set();
        return 0;
    });
    TRef<ICancelable> pHandle;
    ASSERT_EQ(XRES_OK, p->AsyncConnect(pHandle.Receive(), pCompletion.Get(), u"127.0.0.1", nPort, 5000));
    ASSERT_TRUE(pHandle);
    ASSERT_EQ(EEventWait_Signalled, done.GetEvent()->Wait(10000));
    EXPECT_EQ(XRES_OK, nSeen);
    EXPECT_TRUE(p->IsConnected());
}

TEST_F(InetSocketTest, AsyncConnectThatTimesOutOrIsCancelledNeverReportsSuccess) {
    // A listener with a full backlog answers no further handshake, so connects to it wait.
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewSocket();
    ASSERT_EQ(XRES_OK, pListener->Listen(u"127.0.0.1", 0, 0));
    ASSERT_TRUE(pListener->GetAddress(nullptr, &nPort, nullptr));
    std::vector<TRef<IInetSocket>> fillers;
    for (int i = 0; i < 8; ++i) {
        TRef<IInetSocket> p = NewSocket();
        (void)p->SetTimeout(200);
        const int32_t nResult = p->Connect(kLoopback, nPort, ESockType_Stream, 0);
        fillers.push_back(p);
        if (nResult == XRES_TIMEOUT) break;
    }
    for (bool bCancel : {false, true}) {
        SCOPED_TRACE(bCancel ? "cancelled at once" : "left to time out");
        TRef<IInetSocket> p = NewSocket();
        (void)p->SetTimeout(300);
        CWaitEvent done;
        std::atomic<int32_t> nSeen{12345};
        std::atomic<int32_t> nCalls{0};
        auto pCompletion = MakeDelegate<int32_t(int32_t)>("test completion", nullptr, [&](int32_t nResult) {
            nSeen = nResult;
            nCalls.fetch_add(1);
            (void)done.Set();
            return 0;
        });
        TRef<ICancelable> pHandle;
        ASSERT_EQ(XRES_OK, p->AsyncConnect(pHandle.Receive(), pCompletion.Get(), u"127.0.0.1", nPort, 5000));
        if (bCancel) (void)pHandle->Cancel();
        ASSERT_EQ(EEventWait_Signalled, done.GetEvent()->Wait(10000));
        // Cancelled before it ran, or the connect's own time-out: a failure either way.
        EXPECT_LT(nSeen.load(), 0);
        if (!bCancel) {
            EXPECT_EQ(XRES_TIMEOUT, nSeen.load());
        }
        EXPECT_EQ(1, nCalls.load());
    }
}
