// InetSocketSendFileTest.cpp: CInetSocket::SendFile on loopback: a file's bytes arrive whole and
// in order from any offset, a full socket says so without waiting, a file that ends early sends
// nothing more, and bad arguments and datagram sockets are refused.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "net/InetSocket.h"
#include "net/tests/NetFixture.h"
#include "testing/TestTemp.h"

namespace {

// A temporary file with the given bytes, opened for reading; removed at the end.
class CTempFile {
public:
    explicit CTempFile(const std::string& bytes) {
        m_sName = MakeTestTempFile("qf_sendfile_", m_nFd);
        if (m_nFd >= 0 && !bytes.empty()) m_bOk = ::write(m_nFd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
        else m_bOk = m_nFd >= 0;
    }
    ~CTempFile() {
        if (m_nFd >= 0) ::close(m_nFd);
        ::unlink(m_sName.c_str());
    }
    int Fd() const { return m_nFd; }
    bool Ok() const { return m_bOk; }

private:
    int m_nFd = -1;
    bool m_bOk = false;
    std::string m_sName;
};

std::string RandomBytes(size_t nSize) {
    std::mt19937 random(12345);
    std::string s(nSize, '\0');
    for (char& c : s) c = char(random() & 0xFF);
    return s;
}

// Reads from p until nWant bytes came, the peer closed or nMs passed.
std::string ReadUpTo(IInetSocket* p, size_t nWant, int32_t nMs) {
    std::string got;
    std::vector<char> buffer(65536);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (got.size() < nWant && std::chrono::steady_clock::now() < tEnd) {
        int32_t nAvailable = 0;
        const int32_t nPoll = p->WaitRead(&nAvailable, 50);
        if (nPoll < 0 && nPoll != XRES_WOULDBLOCK) break;
        if (nPoll != XRES_DATAREADY) continue;
        int32_t nGot = 0;
        if (p->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr) < 0) break;
        got.append(buffer.data(), size_t(nGot));
    }
    return got;
}

}  // namespace

class InetSocketSendFileTest : public NetTest {
protected:
    void SetUp() override {
        int32_t nPort = 0;
        m_pListener = NewListener(&nPort);
        ASSERT_TRUE(m_pListener);
        ASSERT_TRUE(MakePair(m_pListener.Get(), nPort, m_pClient, m_pServer));
        (void)m_pClient->SetBlocking(false);
        m_pSender = dynamic_cast<CInetSocket*>(m_pServer.Get());
        ASSERT_NE(nullptr, m_pSender);
    }

    void TearDown() override {
        m_pSender = nullptr;
        m_pServer.Reset();
        m_pClient.Reset();
        m_pListener.Reset();
        NetTest::TearDown();
    }

    TRef<IInetSocket> m_pListener, m_pClient, m_pServer;
    CInetSocket* m_pSender = nullptr;
};

TEST_F(InetSocketSendFileTest, SendsTheFileFromAnOffsetByteForByte) {
    const std::string bytes = RandomBytes(3 * 1048576 + 17);
    CTempFile file(bytes);
    ASSERT_TRUE(file.Ok());
    const int64_t nStart = 1000;
    int64_t nOffset = nStart;
    std::string got;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The reader takes what the sender hands over, as a client would.
    while (nOffset < int64_t(bytes.size()) && std::chrono::steady_clock::now() < tEnd) {
        int64_t nSent = 0;
        const int32_t nResult = m_pSender->SendFile(file.Fd(), &nOffset, int64_t(bytes.size()) - nOffset, &nSent);
        ASSERT_TRUE(nResult == XRES_OK || nResult == XRES_TIMEOUT) << nResult;
        if (nResult == XRES_OK) {
            ASSERT_GT(nSent, 0);
        }
        got += ReadUpTo(m_pClient.Get(), 1, 20);
    }
    got += ReadUpTo(m_pClient.Get(), bytes.size() - size_t(nStart) - got.size(), 5000);
    EXPECT_EQ(int64_t(bytes.size()), nOffset);
    ASSERT_EQ(bytes.size() - size_t(nStart), got.size());
    EXPECT_TRUE(got == bytes.substr(size_t(nStart)));
}

TEST_F(InetSocketSendFileTest, AFullSocketAnswersTimeoutWithoutWaiting) {
    const std::string bytes = RandomBytes(64 * 1048576);
    CTempFile file(bytes);
    ASSERT_TRUE(file.Ok());
    int64_t nOffset = 0;
    int32_t nResult = XRES_OK;
    const auto tStart = std::chrono::steady_clock::now();
    // Nobody reads: the socket fills, and the next call says so at once.
    for (int i = 0; i < 200 && nResult == XRES_OK && nOffset < int64_t(bytes.size()); ++i) {
        int64_t nSent = 0;
        nResult = m_pSender->SendFile(file.Fd(), &nOffset, int64_t(bytes.size()) - nOffset, &nSent);
    }
    EXPECT_EQ(XRES_TIMEOUT, nResult);
    EXPECT_LT(nOffset, int64_t(bytes.size()));
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
}

TEST_F(InetSocketSendFileTest, AFileThatEndsEarlySendsNothingMore) {
    const std::string bytes = RandomBytes(4096);
    CTempFile file(bytes);
    ASSERT_TRUE(file.Ok());
    int64_t nOffset = 0;
    int64_t nSent = 0;
    // More is asked than the file holds: what it has goes, then nothing.
    ASSERT_EQ(XRES_OK, m_pSender->SendFile(file.Fd(), &nOffset, 100000, &nSent));
    EXPECT_EQ(4096, nSent);
    EXPECT_EQ(4096, nOffset);
    EXPECT_EQ(XRES_OK, m_pSender->SendFile(file.Fd(), &nOffset, 100000, &nSent));
    EXPECT_EQ(0, nSent);
    EXPECT_EQ(4096, nOffset);
    EXPECT_TRUE(bytes == ReadUpTo(m_pClient.Get(), bytes.size(), 5000));
    ASSERT_EQ(0, ::ftruncate(file.Fd(), 1000));  // shrinks under an offset already past it
    int64_t nPast = 2000;
    EXPECT_EQ(XRES_OK, m_pSender->SendFile(file.Fd(), &nPast, 100, &nSent));
    EXPECT_EQ(0, nSent);
    EXPECT_EQ(2000, nPast);
    EXPECT_EQ("", ReadUpTo(m_pClient.Get(), 1, 300));
}

TEST_F(InetSocketSendFileTest, RefusesBadArgumentsAndDatagramSockets) {
    CTempFile file("abc");
    ASSERT_TRUE(file.Ok());
    int64_t nOffset = 0;
    int64_t nSent = 7;
    EXPECT_EQ(XRES_INVALIDARG, m_pSender->SendFile(-1, &nOffset, 3, &nSent));
    EXPECT_EQ(0, nSent);
    EXPECT_EQ(XRES_INVALIDARG, m_pSender->SendFile(file.Fd(), nullptr, 3, &nSent));
    nOffset = -1;
    EXPECT_EQ(XRES_INVALIDARG, m_pSender->SendFile(file.Fd(), &nOffset, 3, &nSent));
    nOffset = 0;
    EXPECT_EQ(XRES_INVALIDARG, m_pSender->SendFile(file.Fd(), &nOffset, -1, &nSent));
    EXPECT_EQ(XRES_OK, m_pSender->SendFile(file.Fd(), &nOffset, 0, &nSent));
    EXPECT_EQ(0, nSent);
    // A descriptor that is not a file (a pipe) fails rather than sending anything.
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    EXPECT_LT(m_pSender->SendFile(pipeFds[0], &nOffset, 3, &nSent), 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    TRef<IInetSocket> pDatagram = NewSocket();
    ASSERT_EQ(XRES_OK, pDatagram->Connect(kLoopback, 9, ESockType_Datagram, 0));
    auto* pUdp = dynamic_cast<CInetSocket*>(pDatagram.Get());
    ASSERT_NE(nullptr, pUdp);
    EXPECT_EQ(XRES_INVALIDARG, pUdp->SendFile(file.Fd(), &nOffset, 3, &nSent));

    TRef<IInetSocket> pClosed = NewSocket();
    auto* pNone = dynamic_cast<CInetSocket*>(pClosed.Get());
    ASSERT_NE(nullptr, pNone);
    EXPECT_EQ(XRES_NOTREADY, pNone->SendFile(file.Fd(), &nOffset, 3, &nSent));
}

// A peer that has gone: the send fails with an error, and the process lives on (sendfile raises
// SIGPIPE, whose default ends a process; a server must not end with its peer).
TEST_F(InetSocketSendFileTest, APeerThatHasGoneFailsTheSendAndNotTheProcess) {
    const std::string bytes = RandomBytes(4 * 1048576);
    CTempFile file(bytes);
    ASSERT_TRUE(file.Ok());
    (void)m_pClient->Close();
    m_pClient.Reset();
    int64_t nOffset = 0;
    int32_t nResult = XRES_OK;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first sends may still be taken by the system; then the peer's reset ends them.
    while ((nResult == XRES_OK || nResult == XRES_TIMEOUT) && std::chrono::steady_clock::now() < tEnd) {
        int64_t nSent = 0;
        nOffset = 0;
        nResult = m_pSender->SendFile(file.Fd(), &nOffset, int64_t(bytes.size()), &nSent);
        if (nResult == XRES_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(XRES_SOCKETERROR, nResult);
}
