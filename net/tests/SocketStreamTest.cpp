// SocketStreamTest.cpp: the socket stream over real loopback sockets: partial reads, the end of
// the stream, the back window, write buffering in blocks, whole datagrams and chunked writes.
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/IStatusComment.h"
#include "core/IWideString.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/MemoryManager.h"
#include "net/SocketStream.h"
#include "net/tests/NetFixture.h"

namespace {

// Reads exactly nSize bytes from a socket within a bound.
std::vector<uint8_t> ReceiveExactly(IInetSocket* p, int32_t nSize) {
    std::vector<uint8_t> data;
    (void)WaitUntil([&] {
        uint8_t buffer[8192];
        int32_t nGot = 0;
        if (p->Read(buffer, int32_t(sizeof(buffer)), &nGot, nullptr, nullptr) == XRES_OK)
            data.insert(data.end(), buffer, buffer + nGot);
        return int32_t(data.size()) >= nSize;
    }, std::chrono::milliseconds(5000));
    return data;
}

void Send(IInetSocket* p, const void* pData, int32_t nSize) {
    int32_t nWritten = 0;
    ASSERT_EQ(XRES_OK, p->Write(pData, nSize, &nWritten));
    ASSERT_EQ(nSize, nWritten);
}

// A client query that records the progress texts it is given; nothing else is used.
class CProgressRecorder final : public TObject<IHttpClientQuery> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_HttpClientQuery || nId == IID_Object ? Iface<IHttpClientQuery>() : nullptr;
    }
    int32_t SetURL(IWideString*, bool) override { return XRES_NOTIMPL; }
    void SetPostFields(IOrlimSmartHashBank*) override {}
    int32_t AddPostData(INarrowString*, IOrlimDataBuffer*) override { return XRES_NOTIMPL; }
    int32_t AddPostText(INarrowString*, IWideString*) override { return XRES_NOTIMPL; }
    void SetAttempts(int32_t) override {}
    void SetRedirects(int32_t) override {}
    void SetMaxResponseSize(int32_t) override {}
    void GetRequest(IHttpRequest** pp) override { *pp = nullptr; }
    void SetStreamTarget(ISourceStream** pp, int64_t*) override { *pp = nullptr; }
    void GetURL(IInetURL2** pp) override { *pp = nullptr; }
    void GetURLText(IWideString** pp) override { *pp = nullptr; }
    void GetHostKey(IWideString** pp) override { *pp = nullptr; }
    void BuildPostBody(IOrlimDataBuffer** pp) override { *pp = nullptr; }
    void GetPostFields(IOrlimSmartHashBank** pp) override { *pp = nullptr; }
    void GetPostField(IOrlimDataBuffer** pp, IWideString*) override { *pp = nullptr; }
    int32_t GetAttempts() override { return 0; }
    bool TakeRedirect() override { return false; }
    int32_t GetMaxResponseSize() override { return 0; }
    bool TakeStream(ISourceStream*, int64_t) override { return false; }
    void SetResult(int32_t) override {}
    int32_t GetResult() override { return XRES_NOTREADY; }
    void SetError(IWideString*) override {}
    void GetError(IWideString** pp) override { *pp = nullptr; }
    void SetProgressParent(IWideString*, IHttpClientQuery*) override {}
    void SetProgress(IWideString* pText) override {
        m_Texts.push_back(pText ? std::string(pText->m_pChars, pText->m_pChars + pText->m_nLength) : "<null>");
    }
    void GetProgress(IWideString** pp, int64_t*) override { *pp = nullptr; }
    void SetResponseData(IOrlimDataBuffer*) override {}
    void GetResponseData(IOrlimDataBuffer** pp) override { *pp = nullptr; }
    void GetResponse(IHttpResponse** pp) override { *pp = nullptr; }
    void SetReadTime(int64_t) override {}
    int64_t GetReadTime() override { return -1; }
    void SetUserObject(IObject*) override {}
    void GetUserObject(IObject** pp) override { *pp = nullptr; }

    std::vector<std::string> m_Texts;
};

}  // namespace

class SocketStreamTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        m_pListener = NewListener(&m_nPort);
        ASSERT_TRUE(m_pListener);
        ASSERT_TRUE(MakePair(m_pListener.Get(), m_nPort, m_pClient, m_pServer));
        ASSERT_TRUE(CreateInstanceById(m_pStream));
        ASSERT_EQ(XRES_OK, m_pStream->AttachSocket(m_pClient.Get()));
    }
    void TearDown() override {
        m_pStream.Reset();
        m_pClient.Reset();
        m_pServer.Reset();
        m_pListener.Reset();
        NetTest::TearDown();
    }
    // Waits until nBytes are readable at the client socket.
    void WaitReadable(int32_t nBytes) {
        ASSERT_TRUE(WaitUntil([&] {
            int32_t nAvailable = 0;
            return m_pClient->WaitRead(&nAvailable, 20) == XRES_DATAREADY && nAvailable >= nBytes;
        }, std::chrono::milliseconds(3000)));
    }

    int32_t m_nPort = 0;
    TRef<IInetSocket> m_pListener, m_pClient, m_pServer;
    TRef<ISocketStream> m_pStream;
};

TEST_F(SocketStreamTest, ReadSomeDeliversWhatCameAndSaysItIsIncomplete) {
    Send(m_pServer.Get(), "abcdefg", 7);
    WaitReadable(7);
    uint8_t buffer[10] = {};
    int32_t nGot = 0;
    EXPECT_EQ(XRES_INCOMPLETE, m_pStream->ReadSome(buffer, 10, &nGot, nullptr, nullptr));
    EXPECT_EQ(7, nGot);
    EXPECT_EQ(0, std::memcmp(buffer, "abcdefg", 7));
    EXPECT_EQ(7, m_pStream->GetPosition());
    EXPECT_EQ(7, m_pStream->GetReadCounter());
    // Nothing more yet: the socket's answer comes through.
    EXPECT_EQ(XRES_WOULDBLOCK, m_pStream->ReadSome(buffer, 10, &nGot, nullptr, nullptr));
    EXPECT_EQ(XRES_INVALIDARG, m_pStream->ReadSome(buffer, -1, &nGot, nullptr, nullptr));
}

TEST_F(SocketStreamTest, PeerCloseWithNothingBufferedIsEndOfStream) {
    EXPECT_FALSE(QueryAs<IReadAvailability>(m_pStream.Get())->IsAvailable(4));
    Send(m_pServer.Get(), "ab", 2);
    (void)m_pServer->Close();
    ASSERT_TRUE(WaitUntil([&] { return m_pClient->WaitRead(nullptr, 20) == XRES_DATAREADY; }, std::chrono::milliseconds(3000)));
    // The stream ends before 4 bytes could come.
    ASSERT_TRUE(WaitUntil([&] { return QueryAs<IReadAvailability>(m_pStream.Get())->IsAvailable(4); },
                          std::chrono::milliseconds(3000)));
    uint8_t buffer[4];
    int32_t nGot = -1;
    EXPECT_EQ(XRES_INCOMPLETE, m_pStream->ReadSome(buffer, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(2, nGot);
    EXPECT_EQ(XRES_ENDOFSTREAM, m_pStream->ReadSome(buffer, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(0, nGot);
}

TEST_F(SocketStreamTest, StepBackWithinTheWindowOnly) {
    Send(m_pServer.Get(), "0123456789", 10);
    WaitReadable(10);
    uint8_t buffer[10];
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(buffer, 10, nullptr, nullptr));
    EXPECT_EQ(10, m_pStream->GetBackSize());
    EXPECT_EQ(-1, m_pStream->StepBack(11));
    EXPECT_EQ(10, m_pStream->GetPosition());
    EXPECT_EQ(XRES_OK, m_pStream->StepBack(10));
    EXPECT_EQ(0, m_pStream->GetPosition());
    EXPECT_EQ(10, m_pStream->GetBackDistance(0) + 10);
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, m_pStream->ReadSome(buffer, 10, &nGot, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(buffer, "0123456789", 10));
    // Steps back do not lower the read counter.
    EXPECT_EQ(20, m_pStream->GetReadCounter());
}

TEST_F(SocketStreamTest, BackWindowIsCutToItsCapacityAtTheNextFill) {
    std::vector<uint8_t> data(70001);
    std::iota(data.begin(), data.end(), uint8_t(0));
    Send(m_pServer.Get(), data.data(), int32_t(data.size()));
    WaitReadable(int32_t(data.size()));
    std::vector<uint8_t> got(70000);
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(got.data(), 70000, nullptr, nullptr));
    EXPECT_EQ(70000, m_pStream->GetBackSize());
    EXPECT_EQ(XRES_OK, m_pStream->StepBack(70000));
    uint8_t buffer[70000];
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(buffer, 70000, nullptr, nullptr));
    // The next socket read trims the window.
    uint8_t one = 0;
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(&one, 1, nullptr, nullptr));
    EXPECT_EQ(data[70000], one);
    // 65536 kept at the fill, plus the byte consumed after it.
    EXPECT_EQ(65537, m_pStream->GetBackSize());
    EXPECT_EQ(-1, m_pStream->StepBack(65538));
}

// Many small reads over more than one window: bytes leave the kept window a little at a time
// (and are cut off in larger steps), yet every byte comes in order and the whole window can be
// stepped back over at any point.
TEST_F(SocketStreamTest, SmallReadsOverManyWindowsKeepOrderAndTheWindow) {
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    size_t nSent = 0;
    size_t nRead = 0;
    while (nRead < data.size()) {
        // The socket gets a little at a time, so the stream fills many times.
        if (nSent < data.size() && nSent - nRead < 4000) {
            const size_t n = std::min<size_t>(3000, data.size() - nSent);
            Send(m_pServer.Get(), data.data() + nSent, int32_t(n));
            nSent += n;
            WaitReadable(1);
        }
        uint8_t buffer[700];
        int32_t nGot = 0;
        const int32_t nResult = m_pStream->ReadSome(buffer, int32_t(sizeof(buffer)), &nGot, nullptr, nullptr);
        if (nGot <= 0) {
            ASSERT_TRUE(nResult == XRES_WOULDBLOCK || nResult == XRES_INCOMPLETE) << nResult;
            WaitReadable(1);
            continue;
        }
        ASSERT_EQ(0, std::memcmp(buffer, data.data() + nRead, size_t(nGot))) << "at " << nRead;
        nRead += size_t(nGot);
        const int32_t nBack = m_pStream->GetBackSize();
        ASSERT_LE(nBack, 65536 + int32_t(sizeof(buffer)));
        if (nRead % 7 == 0 && nBack > 0) {
            // Step back over the whole window and read it again.
            ASSERT_EQ(XRES_OK, m_pStream->StepBack(nBack));
            std::vector<uint8_t> again(static_cast<size_t>(nBack));
            ASSERT_EQ(XRES_OK, m_pStream->ReadExact(again.data(), nBack, nullptr, nullptr));
            ASSERT_EQ(0, std::memcmp(again.data(), data.data() + nRead - size_t(nBack), size_t(nBack))) << "at " << nRead;
        }
    }
    EXPECT_EQ(int64_t(data.size()), m_pStream->GetPosition());
}

TEST_F(SocketStreamTest, IdlePollGivesBackTheReadRoomAndKeepsTheBackWindow) {
    // As the HTTP server reads: fixed blocks of 1360 bytes, so a short request leaves most of the
    // block unused until the next request comes.
    (void)m_pStream->SetFixedBlockSize(1360);
    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    const int32_t nLength = int32_t(request.size());
    Send(m_pServer.Get(), request.data(), nLength);
    WaitReadable(nLength);
    std::vector<uint8_t> got(size_t(nLength), 0);
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(got.data(), nLength, nullptr, nullptr));
    CMemoryManager& memory = m_Kernel.Services().MemoryManager();
    const int64_t nBusy = memory.GetBytesInUse();
    // Nothing more to read: the idle poll gives the unused room back.
    EXPECT_EQ(XRES_WOULDBLOCK, m_pStream->PollRead(nullptr, true));
    EXPECT_GT(nBusy - memory.GetBytesInUse(), 1000);
    // The consumed request is still there to step back to.
    EXPECT_EQ(nLength, m_pStream->GetBackSize());
    ASSERT_EQ(XRES_OK, m_pStream->StepBack(nLength));
    std::vector<uint8_t> again(size_t(nLength), 0);
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(again.data(), nLength, nullptr, nullptr));
    EXPECT_EQ(got, again);
    // The next request reads as usual, behind the same back window.
    Send(m_pServer.Get(), "next", 4);
    WaitReadable(4);
    uint8_t buffer[8] = {};
    int32_t nGot = 0;
    EXPECT_EQ(XRES_INCOMPLETE, m_pStream->ReadSome(buffer, 8, &nGot, nullptr, nullptr));
    ASSERT_EQ(4, nGot);
    EXPECT_EQ(0, std::memcmp(buffer, "next", 4));
    EXPECT_EQ(nLength + 4, m_pStream->GetBackSize());
    EXPECT_EQ(XRES_OK, m_pStream->StepBack(nLength + 4));
    EXPECT_EQ(0, m_pStream->GetPosition());
}

TEST_F(SocketStreamTest, WriteBufferingSendsWholeBlocksAndTheRestOnFlush) {
    ASSERT_EQ(XRES_OK, m_pStream->SetWriteBuffering(1000, false));
    std::vector<uint8_t> data(2500);
    std::iota(data.begin(), data.end(), uint8_t(7));
    ISampleWriter* pWriter = QueryAs<ISampleWriter>(m_pStream.Get());
    ASSERT_EQ(XRES_OK, pWriter->WriteSample(0, data.data(), 2500, true));
    EXPECT_EQ(2500, m_pStream->GetPendingWriteBytes());
    EXPECT_EQ(0, m_pStream->GetBytesWritten());
    EXPECT_EQ(XRES_OK, m_pStream->PollWrite());
    EXPECT_EQ(500, m_pStream->GetPendingWriteBytes());
    EXPECT_EQ(2000, m_pStream->GetBytesWritten());
    EXPECT_EQ(XRES_OK, QueryAs<IFlushable>(m_pStream.Get())->Flush());
    EXPECT_EQ(0, m_pStream->GetPendingWriteBytes());
    EXPECT_EQ(2500, QueryAs<ISampleByteCounter>(m_pStream.Get())->GetSampleBytes());
    EXPECT_EQ(data, ReceiveExactly(m_pServer.Get(), 2500));
}

TEST_F(SocketStreamTest, FullWriteSideMakesPollWriteAskTheCallerToWait) {
    ASSERT_EQ(XRES_OK, m_pStream->SetWriteBuffering(65536, false));
    // The peer reads nothing, so the socket fills up and takes nothing more.
    std::vector<uint8_t> block(65536, 0x5A);
    int32_t nPoll = XRES_OK;
    for (int i = 0; i < 400 && nPoll == XRES_OK; ++i) {
        ASSERT_EQ(XRES_OK, QueryAs<ISampleWriter>(m_pStream.Get())->WriteSample(0, block.data(), int32_t(block.size()), true));
        nPoll = m_pStream->PollWrite();
    }
    EXPECT_EQ(XRES_TIMEOUT, nPoll);
    EXPECT_GT(m_pStream->GetPendingWriteBytes(), 0);
}

TEST_F(SocketStreamTest, WriteAllDeliversEveryChunkAndZeroBytesJustFlushes) {
    EXPECT_EQ(XRES_OK, m_pStream->WriteAll(nullptr, 0, 1000, 0, nullptr));
    std::vector<uint8_t> data(300000);
    std::iota(data.begin(), data.end(), uint8_t(3));
    std::vector<uint8_t> received;
    std::thread reader([&] { received = ReceiveExactly(m_pServer.Get(), int32_t(data.size())); });
    EXPECT_EQ(XRES_OK, m_pStream->WriteAll(data.data(), int32_t(data.size()), 5000, 16384, nullptr));
    reader.join();
    EXPECT_EQ(data, received);
}

// A client query given as the progress object hears each chunk's share, then the flush.
TEST_F(SocketStreamTest, WriteAllReportsItsProgressToAClientQuery) {
    TRef<CProgressRecorder> pProgress(new CProgressRecorder());
    ASSERT_EQ(XRES_OK, m_pStream->WriteAll(nullptr, 0, 1000, 0, static_cast<IHttpClientQuery*>(pProgress.Get())));
    EXPECT_EQ((std::vector<std::string>{"Write 0%", "Flushing socket stream"}), pProgress->m_Texts);

    pProgress->m_Texts.clear();
    std::vector<uint8_t> data(1000, 7);
    std::vector<uint8_t> received;
    std::thread reader([&] { received = ReceiveExactly(m_pServer.Get(), int32_t(data.size())); });
    ASSERT_EQ(XRES_OK, m_pStream->WriteAll(data.data(), int32_t(data.size()), 5000, 300,
                                           static_cast<IHttpClientQuery*>(pProgress.Get())));
    reader.join();
    EXPECT_EQ(data, received);
    // (size - remaining) x 100 / (size + 2) before each chunk of 300.
    EXPECT_EQ((std::vector<std::string>{"Write 0%", "Write 29%", "Write 59%", "Write 89%", "Flushing socket stream"}),
              pProgress->m_Texts);
    // Any other object is no progress target.
    EXPECT_EQ(XRES_OK, m_pStream->WriteAll(nullptr, 0, 1000, 0, m_pServer.Get()));
}

TEST_F(SocketStreamTest, WriteAllGivesUpAtItsDeadline) {
    std::vector<uint8_t> data(64 << 20, 1);
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(XRES_TIMEOUT, m_pStream->WriteAll(data.data(), int32_t(data.size()), 200, 1 << 20, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(3));
}

TEST_F(SocketStreamTest, FixedBlockSizeReadsWholeDatagramsWithTheirSender) {
    TRef<IInetSocket> pReceiver = NewSocket(), pSender = NewSocket();
    ASSERT_EQ(XRES_OK, pReceiver->Connect(kLoopback, 0, ESockType_DatagramBind, 0));
    int32_t nPort = 0, nSenderPort = 0;
    ASSERT_TRUE(pReceiver->GetAddress(nullptr, &nPort, nullptr));
    ASSERT_EQ(XRES_OK, pSender->Connect(kLoopback, nPort, ESockType_Datagram, 0));
    ASSERT_TRUE(pSender->GetAddress(nullptr, &nSenderPort, nullptr));
    ASSERT_EQ(XRES_OK, m_pStream->AttachSocket(pReceiver.Get()));
    EXPECT_EQ(1, m_pStream->SetFixedBlockSize(1500));
    std::vector<uint8_t> datagram(1400, 0x42);
    Send(pSender.Get(), datagram.data(), 1400);
    ASSERT_EQ(XRES_DATAREADY, pReceiver->WaitRead(nullptr, 2000));
    uint8_t buffer[10];
    uint32_t nFrom = 0;
    int32_t nFromPort = 0, nGot = 0;
    // Only 10 bytes asked, but the whole datagram came in: the rest stays buffered.
    ASSERT_EQ(XRES_OK, m_pStream->ReadSome(buffer, 10, &nGot, &nFrom, &nFromPort));
    EXPECT_EQ(kLoopback, nFrom);
    EXPECT_EQ(nSenderPort, nFromPort);
    int32_t nCount = 0;
    EXPECT_EQ(XRES_DATAREADY, m_pStream->PollRead(&nCount, true));
    EXPECT_EQ(1390, nCount);
    EXPECT_EQ(0, m_pStream->SetFixedBlockSize(0));
    TRef<IWideString> pStatus;
    QueryAs<IStatusComment>(m_pStream.Get())->GetStatusComment(pStatus.Receive());
    EXPECT_EQ(u"blockSize: r:1500/w:0", std::u16string(pStatus->m_pChars, size_t(pStatus->m_nLength)));
}

TEST_F(SocketStreamTest, WithoutASocketEveryCallSaysSo) {
    TRef<ISocketStream> p;
    ASSERT_TRUE(CreateInstanceById(p));
    uint8_t buffer[4];
    int32_t nGot = 0;
    EXPECT_EQ(-1, p->ReadSome(buffer, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(-1, p->Write(buffer, 4, &nGot));
    EXPECT_EQ(XRES_NOTREADY, p->PollWrite());
    EXPECT_EQ(XRES_NOTREADY, p->Flush());
    EXPECT_EQ(XRES_NOTREADY, QueryAs<ISampleWriter>(p.Get())->WriteSample(0, buffer, 4, true));
    EXPECT_EQ(-1, QueryAs<ISleepWakerHolder>(p.Get())->SetSleepWaker(nullptr));
    EXPECT_EQ(1, QueryAs<IBufferedReader>(p.Get())->GetKind());
    EXPECT_EQ(-1, QueryAs<IBufferedReader>(p.Get())->GetPosition());
    TRef<IInetSocket> pSocket;
    p->GetSocket(pSocket.Receive());
    EXPECT_FALSE(pSocket);
}

TEST_F(SocketStreamTest, ReadBufferedShowsBytesWithoutConsumingThem) {
    Send(m_pServer.Get(), "peekaboo", 8);
    WaitReadable(8);
    IBufferedReader* pReader = QueryAs<IBufferedReader>(m_pStream.Get());
    const uint8_t* pData = nullptr;
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, pReader->ReadBuffered(4, &nGot, &pData, 0));
    ASSERT_EQ(4, nGot);
    EXPECT_EQ(0, std::memcmp(pData, "peek", 4));
    EXPECT_EQ(0, m_pStream->GetPosition());
    int32_t nSkipped = 0;
    ASSERT_EQ(XRES_OK, pReader->Skip(4, &nSkipped));
    EXPECT_EQ(4, nSkipped);
    EXPECT_EQ(XRES_OK, pReader->ResetBuffer());
    uint8_t buffer[4];
    ASSERT_EQ(XRES_OK, m_pStream->ReadExact(buffer, 4, nullptr, nullptr));
    EXPECT_EQ(0, std::memcmp(buffer, "aboo", 4));
}
