// InetSocketCloseTest.cpp: how an accepted TCP socket ends: a close sends everything written
// before the FIN, also to a peer that has not read it yet; a socket marked for a reset drops it;
// a connect that holds no thread completes, and fails on a port nobody listens on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "net/InetSocket.h"
#include "net/tests/NetFixture.h"

namespace {

using namespace std::chrono_literals;

// Writes to pServer what the system takes without waiting (at most nLimit bytes); the count.
int64_t FillWithoutWaiting(IInetSocket* pServer, int64_t nLimit) {
    (void)pServer->SetBlocking(false);
    std::vector<uint8_t> chunk(65536);
    int64_t nTaken = 0;
    for (uint32_t n = 0; nTaken < nLimit; ++n) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t((nTaken + int64_t(i)) * 7);
        int32_t nWritten = 0;
        const int32_t nResult = pServer->Write(chunk.data(), int32_t(chunk.size()), &nWritten);
        if (nWritten > 0) nTaken += nWritten;
        if (nResult < 0 || nWritten < int32_t(chunk.size())) break;
    }
    return nTaken;
}

// Reads pClient until its end (or a failure); the bytes read, checked against the pattern.
int64_t ReadToTheEnd(IInetSocket* pClient, bool* pbPattern, int32_t* pnLast) {
    (void)pClient->SetBlocking(true);
    (void)pClient->SetTimeout(3000);
    std::vector<uint8_t> buf(65536);
    int64_t nRead = 0;
    *pbPattern = true;
    for (;;) {
        int32_t nGot = 0;
        *pnLast = pClient->Read(buf.data(), int32_t(buf.size()), &nGot, nullptr, nullptr);
        if (*pnLast != XRES_OK || nGot <= 0) return nRead;
        for (int32_t i = 0; i < nGot; ++i) {
            if (buf[size_t(i)] != uint8_t((nRead + i) * 7)) *pbPattern = false;
        }
        nRead += nGot;
        std::this_thread::sleep_for(1ms);  // a slow reader
    }
}

class InetSocketCloseTest : public NetTest {};

}  // namespace

TEST_F(InetSocketCloseTest, AnAcceptedSocketClosesAfterEverythingWritten) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    for (const bool bReset : {false, true}) {
        SCOPED_TRACE(bReset ? "reset" : "in order");
        TRef<IInetSocket> pClient, pServer;
        ASSERT_TRUE(MakePair(pListener.Get(), nPort, pClient, pServer));
        // The client reads nothing yet: what was written waits in the system's buffers.
        const int64_t nWritten = FillWithoutWaiting(pServer.Get(), 64 << 20);
        ASSERT_GT(nWritten, 0);
        if (bReset) static_cast<CInetSocket*>(pServer.Get())->ResetOnClose();
        (void)pServer->Close();
        std::this_thread::sleep_for(700ms);  // past the delayed close of the descriptor
        bool bPattern = false;
        int32_t nLast = XRES_OK;
        const int64_t nRead = ReadToTheEnd(pClient.Get(), &bPattern, &nLast);
        EXPECT_TRUE(bPattern);
        if (bReset) {
            EXPECT_LT(nRead, nWritten);
            EXPECT_NE(XRES_ENDOFSTREAM, nLast);
        } else {
            EXPECT_EQ(nWritten, nRead);
            EXPECT_EQ(XRES_ENDOFSTREAM, nLast);
        }
        (void)pClient->Close();
    }
    (void)pListener->Close();
}

TEST_F(InetSocketCloseTest, AConnectWithoutAThreadCompletesOrFails) {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = NewListener(&nPort);
    ASSERT_TRUE(pListener);
    TRef<IInetSocket> pClient = NewSocket();
    auto* pTcp = static_cast<CInetSocket*>(pClient.Get());
    int32_t nResult = pTcp->StartStreamConnect(kLoopback, nPort);
    const auto tEnd = std::chrono::steady_clock::now() + 3s;
    while (nResult == XRES_WOULDBLOCK && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(1ms);
        nResult = pTcp->FinishStreamConnect();
    }
    ASSERT_EQ(XRES_OK, nResult);
    EXPECT_TRUE(pClient->IsConnected());
    TRef<IInetSocket> pServer = AcceptWithin(pListener.Get());
    ASSERT_TRUE(pServer);
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, pClient->Write("ping", 4, &nWritten));
    (void)pServer->SetBlocking(true);
    (void)pServer->SetTimeout(3000);
    char buf[8] = {};
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, pServer->Read(buf, sizeof(buf), &nGot, nullptr, nullptr));
    EXPECT_EQ(std::string(buf, size_t(nGot)), "ping");
    (void)pServer->Close();
    (void)pClient->Close();
    // Nobody listens there any more: the connect fails.
    (void)pListener->Close();
    std::this_thread::sleep_for(700ms);
    TRef<IInetSocket> pRefused = NewSocket();
    auto* pRefusedTcp = static_cast<CInetSocket*>(pRefused.Get());
    nResult = pRefusedTcp->StartStreamConnect(kLoopback, nPort);
    const auto tEnd2 = std::chrono::steady_clock::now() + 3s;
    while (nResult == XRES_WOULDBLOCK && std::chrono::steady_clock::now() < tEnd2) {
        std::this_thread::sleep_for(1ms);
        nResult = pRefusedTcp->FinishStreamConnect();
    }
    EXPECT_LT(nResult, 0);
    EXPECT_NE(XRES_WOULDBLOCK, nResult);
    EXPECT_FALSE(pRefused->IsConnected());
    (void)pRefused->Close();
}
