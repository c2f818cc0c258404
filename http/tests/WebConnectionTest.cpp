// WebConnectionTest.cpp: the WebSocket connection over a real loopback pair: the client side is a
// plain socket that sends what a browser sends (a handshake, masked frames) and reads the raw
// answer; the server side is a socket stream handed to the connection.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/WebConnection.h"
#include "http/tests/HttpServerFixture.h"
#include "net/tests/NetFixture.h"

using namespace httpserver;

namespace {

using Bytes = std::vector<uint8_t>;

// A client frame, masked as every browser frame is (unless bMask is false).
Bytes ClientFrame(uint8_t nOpcode, const std::string& payload, bool bFin = true, bool bMask = true) {
    Bytes f;
    f.push_back(uint8_t((bFin ? 0x80 : 0) | nOpcode));
    const uint8_t nMaskBit = bMask ? 0x80 : 0;
    const uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(uint8_t(nMaskBit | n));
    } else if (n <= 65535) {
        f.insert(f.end(), {uint8_t(nMaskBit | 126), uint8_t(n >> 8), uint8_t(n)});
    } else {
        f.push_back(uint8_t(nMaskBit | 127));
        for (int i = 7; i >= 0; --i) f.push_back(uint8_t(n >> (8 * i)));
    }
    const uint8_t key[4] = {0xA1, 0x5C, 0x07, 0xE3};
    if (bMask) f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < n; ++i) f.push_back(uint8_t(payload[i]) ^ (bMask ? key[i % 4] : 0));
    return f;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

const char kUpgradeRequest[] =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://server.example.com\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// One connection under test: the client socket, the server socket, the stream over it and the
// WebSocket connection.
struct SPair {
    TRef<IInetSocket> pClient, pServer;
    TRef<ISocketStream> pStream;
    TRef<IWebConnection> pWeb;
    CWebConnection* pImpl = nullptr;  // the same object, for its state
    Bytes received;  // client bytes read so far and not yet taken

    int32_t State() const { return pImpl->GetState(); }

    void Send(const Bytes& data) {
        size_t nDone = 0;
        ASSERT_TRUE(WaitUntil([&] {
            int32_t nWritten = 0;
            const int32_t nResult = pClient->Write(data.data() + nDone, int32_t(data.size() - nDone), &nWritten);
            if (nResult >= 0 && nWritten > 0) nDone += size_t(nWritten);
            return nDone == data.size();
        }));
    }
    void Send(const std::string& text) { Send(ToBytes(text)); }

    // Waits until the client has received at least nBytes (kept in `received`).
    bool ReceiveAtLeast(size_t nBytes) {
        return WaitUntil([&] {
            uint8_t buffer[65536];
            int32_t nGot = 0;
            if (pClient->Read(buffer, int32_t(sizeof(buffer)), &nGot, nullptr, nullptr) == XRES_OK && nGot > 0) {
                received.insert(received.end(), buffer, buffer + nGot);
            }
            // Reading drives the server side too: pings are answered on its next call.
            int32_t nAvailable = 0;
            (void)pWeb->PollRead(&nAvailable, true);
            return received.size() >= nBytes;
        });
    }
    // Takes the HTTP head (through the blank line) from `received`; empty when none arrived.
    std::string TakeHead() {
        std::string head;
        if (!WaitUntil([&] {
                (void)ReceiveAtLeast(0);
                const std::string s(received.begin(), received.end());
                return s.find("\r\n\r\n") != std::string::npos;
            }, std::chrono::milliseconds(3000))) {
            return head;
        }
        const std::string s(received.begin(), received.end());
        const size_t nEnd = s.find("\r\n\r\n") + 4;
        head = s.substr(0, nEnd);
        received.erase(received.begin(), received.begin() + std::ptrdiff_t(nEnd));
        return head;
    }
    // Takes one server frame: its first byte, and its payload.
    bool TakeFrame(uint8_t* pnFirst, std::string* pPayload) {
        if (!ReceiveAtLeast(2)) return false;
        uint64_t n = received[1] & 0x7F;
        size_t nHeader = 2;
        if (received[1] & 0x80) return false;  // server frames are never masked
        if (n == 126) {
            if (!ReceiveAtLeast(4)) return false;
            n = (uint64_t(received[2]) << 8) | received[3];
            nHeader = 4;
        } else if (n == 127) {
            if (!ReceiveAtLeast(10)) return false;
            n = 0;
            for (int i = 0; i < 8; ++i) n = (n << 8) | received[2 + size_t(i)];
            nHeader = 10;
        }
        if (!ReceiveAtLeast(nHeader + n)) return false;
        *pnFirst = received[0];
        pPayload->assign(received.begin() + std::ptrdiff_t(nHeader), received.begin() + std::ptrdiff_t(nHeader + n));
        received.erase(received.begin(), received.begin() + std::ptrdiff_t(nHeader + n));
        return true;
    }
    // Polls the connection until it reports nBytes waiting (or a failure); the poll's answer.
    int32_t WaitForBytes(int32_t nBytes, int32_t* pnAvailable) {
        int32_t nResult = XRES_WOULDBLOCK;
        (void)WaitUntil([&] {
            nResult = pWeb->PollRead(pnAvailable, true);
            return nResult < 0 ? nResult != XRES_WOULDBLOCK : *pnAvailable >= nBytes;
        }, std::chrono::milliseconds(3000));
        return nResult;
    }
    // Polls the connection until it leaves state eFrom (bounded).
    bool WaitLeaves(int32_t eFrom) {
        return WaitUntil([&] {
            int32_t n = 0;
            (void)pWeb->PollRead(&n, true);
            return State() != eFrom;
        }, std::chrono::milliseconds(3000));
    }
    std::string ReadAll(int32_t nBytes) {
        std::string s(size_t(nBytes), '\0');
        int32_t nGot = 0;
        EXPECT_EQ(XRES_DATAREADY, pWeb->Read(s.data(), nBytes, &nGot, nullptr, nullptr));
        s.resize(size_t(std::max(nGot, 0)));
        return s;
    }
};

class WebConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = CInetSocket::LiveCount();
        m_pListener = NewListener(&m_nPort);
        ASSERT_TRUE(m_pListener);
    }
    void TearDown() override {
        m_pListener.Reset();
        EXPECT_TRUE(WaitUntil([&] {
            return CInetSocket::LiveCount() == m_nLiveAtStart && CInetSocket::PendingCloseCount() == 0;
        }, std::chrono::milliseconds(3000)));
    }

    // A new pair whose server stream is attached to a new connection once szRequest (sent first)
    // is readable at the server, as the HTTP session hands it over.
    void Connect(SPair& r, const std::string& request) {
        ASSERT_TRUE(MakePair(m_pListener.Get(), m_nPort, r.pClient, r.pServer));
        ASSERT_TRUE(CreateInstanceById(r.pStream));
        ASSERT_EQ(XRES_OK, r.pStream->AttachSocket(r.pServer.Get()));
        r.pImpl = new CWebConnection();
        r.pWeb = TRef<IWebConnection>(r.pImpl);
        if (!request.empty()) {
            r.Send(request);
            ASSERT_TRUE(WaitUntil([&] {
                int32_t n = 0;
                return r.pServer->WaitRead(&n, 20) == XRES_DATAREADY && n >= int32_t(request.size());
            }, std::chrono::milliseconds(3000)));
        }
        ASSERT_EQ(XRES_OK, r.pWeb->AttachStream(r.pStream.Get()));
    }
    // A pair past the handshake, its 101 answer read.
    void ConnectOpen(SPair& r) {
        Connect(r, kUpgradeRequest);
        ASSERT_EQ(EWebConnectionState_Open, r.State());
        ASSERT_FALSE(r.TakeHead().empty());
    }

    CServerClassesBound m_Bound;
    CKernelScope m_Kernel;
    int32_t m_nLiveAtStart = 0;
    int32_t m_nPort = 0;
    TRef<IInetSocket> m_pListener;
};

TRef<IHttpRequest> RequestWith(const char16_t* pszConnection, const char16_t* pszUpgrade) {
    TRef<IHttpRequest> pRequest;
    if (!CreateInstanceById(pRequest)) return pRequest;
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    if (pszConnection) HeaderAdd(pHeader.Get(), u"Connection", pszConnection);
    if (pszUpgrade) HeaderAdd(pHeader.Get(), u"Upgrade", pszUpgrade);
    return pRequest;
}

}  // namespace

TEST_F(WebConnectionTest, UpgradeRequestsAreRecognisedByTokens) {
    struct SCase {
        const char* szWhat;
        const char16_t* pszConnection;
        const char16_t* pszUpgrade;
        int32_t nExpected;
    };
    const SCase cases[] = {
        // Browsers send "keep-alive, Upgrade" (Firefox): tokens are trimmed and case is ignored.
        {"listed with keep-alive", u"keep-alive, Upgrade", u"WebSocket", XRES_OK},
        {"plain", u"Upgrade", u"websocket", XRES_OK},
        {"spaces around tokens", u" upgrade ", u" websocket ,h2c", XRES_OK},
        {"keep-alive alone", u"keep-alive", u"websocket", XRES_FAIL},
        {"another protocol", u"Upgrade", u"h2c", XRES_FAIL},
        {"token must match whole", u"Upgrade", u"websockets", XRES_FAIL},
        {"no Upgrade header", u"Upgrade", nullptr, XRES_FAIL},
        {"no Connection header", nullptr, u"websocket", XRES_FAIL},
    };
    TRef<IWebConnection> pWeb;
    ASSERT_TRUE(CreateInstanceById(pWeb));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IHttpRequest> pRequest = RequestWith(c.pszConnection, c.pszUpgrade);
        ASSERT_TRUE(pRequest);
        EXPECT_EQ(c.nExpected, pWeb->IsUpgradeRequest(pRequest.Get()));
    }
    EXPECT_EQ(XRES_FAIL, pWeb->IsUpgradeRequest(nullptr));
}

TEST_F(WebConnectionTest, ClassAnswersItsInterfaces) {
    TRef<IWebConnection> pWeb;
    ASSERT_TRUE(CreateInstanceById(pWeb));
    IClassInfo* pInfo = QueryAs<IClassInfo>(pWeb.Get());
    ASSERT_TRUE(pInfo);
    EXPECT_EQ(1133, pInfo->GetImplementationNumber());
    EXPECT_STREQ("WebConnection", pInfo->GetClassName());
    EXPECT_EQ(IID_WebConnection, pInfo->GetCreationId());
    EXPECT_TRUE(QueryAs<IInetConnection>(pWeb.Get()));
    EXPECT_TRUE(pWeb->QueryInterface(IID_InetConnection2));
    EXPECT_TRUE(QueryAs<IFlushable>(pWeb.Get()));
    EXPECT_TRUE(QueryAs<ISleepWakerHolder>(pWeb.Get()));
    EXPECT_EQ(XRES_NOTIMPL, pWeb->SetTimeout(1000));
    // Without a stream nothing can be read, written or flushed.
    int32_t n = 0;
    EXPECT_EQ(XRES_FAIL, pWeb->PollWrite(&n));
    EXPECT_EQ(XRES_FAIL, pWeb->PollRead(&n, true));
    EXPECT_EQ(XRES_FAIL, QueryAs<IFlushable>(pWeb.Get())->Flush());
    EXPECT_FALSE(pWeb->IsConnected());
    TRef<IOrlimSmartBank2> pBank;
    pWeb->GetRequest(pBank.Receive());
    EXPECT_FALSE(pBank);
}

TEST_F(WebConnectionTest, PayloadSizeLeavesRoomForTheFrameHeader) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {3, 0}, {4, 0}, {5, 1}, {1360, 1356}};
    TRef<IWebConnection> pWeb;
    ASSERT_TRUE(CreateInstanceById(pWeb));
    for (const auto& [nIn, nOut] : cases) EXPECT_EQ(nOut, pWeb->GetPayloadSize(nIn)) << nIn;
}

TEST_F(WebConnectionTest, HandshakeAnswersWithTheAcceptKeyInOrder) {
    SPair r;
    Connect(r, kUpgradeRequest);
    EXPECT_EQ(EWebConnectionState_Open, r.State());
    const std::string head = r.TakeHead();
    ASSERT_EQ(0u, head.find("HTTP/1.1 101 Web Socket Protocol Handshake\r\n")) << head;
    // The accept value RFC 6455 gives for its sample key.
    EXPECT_NE(std::string::npos, head.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nAccess-Control-Allow-Origin: http://server.example.com\r\n")) << head;
    // The headers in their order (Date only when the date service exists).
    const char* const order[] = {"Access-Control-Allow-Origin:", "Connection: Upgrade", "Sec-WebSocket-Accept:",
                                 "Server: VivIvedEzuzer", "Upgrade: websocket"};
    size_t nLast = 0;
    for (const char* psz : order) {
        const size_t nAt = head.find(psz);
        ASSERT_NE(std::string::npos, nAt) << psz;
        EXPECT_GT(nAt, nLast) << psz;
        nLast = nAt;
    }
    // The upgrade request's headers stay readable after the handshake.
    TRef<IOrlimSmartBank2> pBank;
    r.pWeb->GetRequest(pBank.Receive());
    ASSERT_TRUE(pBank);
    EXPECT_EQ(6, pBank->Count());
    TRef<ISocketStream> pStream;
    r.pWeb->GetStream(pStream.Receive());
    EXPECT_EQ(r.pStream.Get(), pStream.Get());
    EXPECT_TRUE(r.pWeb->IsConnected());
}

TEST_F(WebConnectionTest, HandshakeWithoutOriginOrKey) {
    SPair r;
    Connect(r, "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_EQ(EWebConnectionState_Open, r.State());
    const std::string head = r.TakeHead();
    EXPECT_EQ(0u, head.find("HTTP/1.1 101 ")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nAccess-Control-Allow-Origin: *\r\n")) << head;
    EXPECT_EQ(std::string::npos, head.find("Sec-WebSocket-Accept")) << head;
}

TEST_F(WebConnectionTest, UpgradeFromAnotherOriginOrWithABadKeyIsRefused) {
    const struct {
        const char* szWhat;
        const char* szRequest;
        const char* szStatusLine;
    } cases[] = {
        {"another site", "GET / HTTP/1.1\r\nHost: a.example:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Origin: http://b.example:8080\r\n\r\n", "HTTP/1.1 403 "},
        {"another port", "GET / HTTP/1.1\r\nHost: a.example:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Origin: http://a.example\r\n\r\n", "HTTP/1.1 403 "},
        {"version 8", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 400 "},
        {"key of 15 bytes", "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Key: YWFhYWFhYWFhYWFhYWFh\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SPair r;
        Connect(r, c.szRequest);
        EXPECT_EQ(EWebConnectionState_Closed, r.State());
        const std::string head = r.TakeHead();
        EXPECT_EQ(0u, head.find(c.szStatusLine)) << head;
        EXPECT_EQ(std::string::npos, head.find("Access-Control-Allow-Origin")) << head;
        TRef<IOrlimSmartBank2> pBank;
        r.pWeb->GetRequest(pBank.Receive());
        EXPECT_FALSE(pBank);
    }
    // The same host and port in other case and with the default port written out is this origin.
    SPair r;
    Connect(r, "GET / HTTP/1.1\r\nHost: A.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Origin: http://a.EXAMPLE:80\r\n\r\n");
    EXPECT_EQ(EWebConnectionState_Open, r.State());
}

TEST_F(WebConnectionTest, RequestThatIsNoUpgradeClosesWithoutAnswer) {
    SPair r;
    Connect(r, "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(EWebConnectionState_Closed, r.State());
    int32_t n = 0;
    EXPECT_EQ(XRES_FAIL, r.pWeb->PollRead(&n, true));
    EXPECT_EQ(XRES_FAIL, r.pWeb->Write("x", 1, &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, r.pStream->GetBytesWritten());
}

TEST_F(WebConnectionTest, HandshakeArrivingInPiecesWaitsAndWritesNothing) {
    SPair r;
    const std::string request = kUpgradeRequest;
    Connect(r, "");
    r.Send(request.substr(0, 40));
    int32_t n = 0;
    EXPECT_EQ(XRES_WOULDBLOCK, r.pWeb->PollRead(&n, true));
    EXPECT_EQ(EWebConnectionState_Handshake, r.State());
    int32_t nWritten = 7;
    EXPECT_EQ(XRES_TIMEOUT, r.pWeb->Write("data", 4, &nWritten));
    EXPECT_EQ(0, nWritten);
    EXPECT_EQ(XRES_TIMEOUT, r.pWeb->PollWrite(&n));
    r.Send(request.substr(40));
    ASSERT_TRUE(r.WaitLeaves(EWebConnectionState_Handshake));
    EXPECT_EQ(EWebConnectionState_Open, r.State());
    EXPECT_EQ(0u, r.TakeHead().find("HTTP/1.1 101 "));
    EXPECT_EQ(XRES_OK, r.pWeb->PollWrite(&n));
    EXPECT_EQ(536870911, n);
}

TEST_F(WebConnectionTest, FramesFromTheClient) {
    struct SCase {
        const char* szWhat;
        Bytes frames;
        std::string delivered;       // bytes Read gives
        int32_t eState;              // state afterwards
    };
    Bytes tooLarge = {0x82, 0xFF, 0, 0, 0, 0, 0x10, 0, 0, 0, 1, 2, 3, 4};
    const SCase cases[] = {
        {"masked binary", ClientFrame(2, "hello"), "hello", EWebConnectionState_Open},
        {"unmasked binary", ClientFrame(2, "hello", true, false), "hello", EWebConnectionState_Open},
        {"text delivers nothing", ClientFrame(1, "hello"), "", EWebConnectionState_Open},
        {"pong delivers nothing", ClientFrame(10, "x"), "", EWebConnectionState_Open},
        {"frame of 0x10000000 bytes", tooLarge, "", EWebConnectionState_Closed},
        {"continuation without a message", ClientFrame(0, "x"), "", EWebConnectionState_Closed},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        SPair r;
        ConnectOpen(r);
        // A binary marker after the frame shows when the frame has been parsed.
        Bytes all = c.frames;
        const Bytes marker = ClientFrame(2, "#");
        if (c.eState == EWebConnectionState_Open) all.insert(all.end(), marker.begin(), marker.end());
        r.Send(all);
        int32_t nAvailable = 0;
        if (c.eState == EWebConnectionState_Open) {
            const int32_t nWant = int32_t(c.delivered.size()) + 1;
            EXPECT_EQ(XRES_DATAREADY, r.WaitForBytes(nWant, &nAvailable));
            EXPECT_EQ(nWant, nAvailable);
            EXPECT_EQ(c.delivered + "#", r.ReadAll(nAvailable));
        } else {
            EXPECT_EQ(XRES_FAIL, r.WaitForBytes(1, &nAvailable));
        }
        EXPECT_EQ(c.eState, r.State());
    }
}

TEST_F(WebConnectionTest, FragmentedBinaryIsDeliveredWholeAndPingBetweenIsAnswered) {
    SPair r;
    ConnectOpen(r);
    Bytes all = ClientFrame(2, "first-", false);
    for (const Bytes& f : {ClientFrame(9, "are you there"), ClientFrame(0, "second-", false), ClientFrame(0, "last")}) {
        all.insert(all.end(), f.begin(), f.end());
    }
    r.Send(all);
    int32_t nAvailable = 0;
    ASSERT_EQ(XRES_DATAREADY, r.WaitForBytes(17, &nAvailable));
    EXPECT_EQ("first-second-last", r.ReadAll(nAvailable));
    uint8_t nFirst = 0;
    std::string payload;
    ASSERT_TRUE(r.TakeFrame(&nFirst, &payload));
    EXPECT_EQ(0x8A, nFirst);  // FIN + pong
    EXPECT_EQ("are you there", payload);
}

TEST_F(WebConnectionTest, ReadTakesFromTheFrontInPieces) {
    SPair r;
    ConnectOpen(r);
    r.Send(ClientFrame(2, "0123456789"));
    int32_t nAvailable = 0;
    ASSERT_EQ(XRES_DATAREADY, r.WaitForBytes(10, &nAvailable));
    char buffer[4] = {};
    int32_t nGot = 0;
    EXPECT_EQ(XRES_DATAREADY, r.pWeb->Read(buffer, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(4, nGot);
    EXPECT_EQ(0, std::memcmp(buffer, "0123", 4));
    // A null buffer consumes without copying.
    EXPECT_EQ(XRES_DATAREADY, r.pWeb->Read(nullptr, 2, &nGot, nullptr, nullptr));
    EXPECT_EQ(2, nGot);
    EXPECT_EQ("6789", r.ReadAll(4));
    EXPECT_EQ(XRES_WOULDBLOCK, r.pWeb->Read(buffer, 4, &nGot, nullptr, nullptr));
    EXPECT_EQ(0, nGot);
}

TEST_F(WebConnectionTest, WritesGoOutAsOneBinaryFrameOfTheShortestForm) {
    SPair r;
    ConnectOpen(r);
    struct SCase {
        int32_t nSize;
        uint8_t nLength7;
    };
    for (const SCase& c : {SCase{5, 5}, SCase{200, 126}, SCase{70000, 127}}) {
        SCOPED_TRACE(c.nSize);
        std::string data(size_t(c.nSize), '\0');
        for (int32_t i = 0; i < c.nSize; ++i) data[size_t(i)] = char('a' + i % 26);
        int32_t nWritten = 0;
        ASSERT_EQ(XRES_OK, r.pWeb->Write(data.data(), c.nSize, &nWritten));
        EXPECT_EQ(c.nSize, nWritten);
        ASSERT_TRUE(r.ReceiveAtLeast(2));
        EXPECT_EQ(c.nLength7, r.received[1]);
        uint8_t nFirst = 0;
        std::string payload;
        ASSERT_TRUE(r.TakeFrame(&nFirst, &payload));
        EXPECT_EQ(0x82, nFirst);
        EXPECT_EQ(data, payload);
    }
}

TEST_F(WebConnectionTest, CloseFrameIsEchoedAndEndsTheConnection) {
    SPair r;
    ConnectOpen(r);
    r.Send(ClientFrame(8, std::string("\x03\xE8", 2) + "bye"));
    uint8_t nFirst = 0;
    std::string payload;
    ASSERT_TRUE(r.TakeFrame(&nFirst, &payload));
    EXPECT_EQ(0x88, nFirst);
    EXPECT_EQ(std::string("\x03\xE8", 2), payload);  // the status code only
    EXPECT_EQ(EWebConnectionState_Closed, r.State());
    int32_t n = 0;
    EXPECT_EQ(XRES_FAIL, r.pWeb->PollRead(&n, true));
    EXPECT_EQ(XRES_FAIL, r.pWeb->Write("late", 4, &n));
    EXPECT_EQ(0, n);
    EXPECT_FALSE(r.pWeb->IsConnected());
    // The socket itself belongs to whoever handed the stream over.
    EXPECT_TRUE(r.pServer->IsConnected());
}

TEST_F(WebConnectionTest, WriteToAPeerThatLeftReportsFailure) {
    SPair r;
    ConnectOpen(r);
    (void)r.pClient->Close();
    // The peer's end of stream reaches the connection; no write may then count as sent.
    int32_t nWritten = 0;
    int32_t nResult = XRES_OK;
    ASSERT_TRUE(WaitUntil([&] {
        nResult = r.pWeb->Write("0123456789", 10, &nWritten);
        return nResult < 0;
    }, std::chrono::milliseconds(3000)));
    EXPECT_EQ(0, nWritten);
    EXPECT_EQ(EWebConnectionState_Closed, r.State());
}

TEST_F(WebConnectionTest, CloseDropsTheStreamAndSendsNothing) {
    SPair r;
    ConnectOpen(r);
    const int64_t nWrittenBefore = r.pStream->GetBytesWritten();
    EXPECT_EQ(XRES_OK, r.pWeb->Close());
    TRef<ISocketStream> pStream;
    r.pWeb->GetStream(pStream.Receive());
    EXPECT_FALSE(pStream);
    EXPECT_EQ(nWrittenBefore, r.pStream->GetBytesWritten());
    int32_t n = 0;
    EXPECT_EQ(XRES_FAIL, r.pWeb->Read(nullptr, 1, &n, nullptr, nullptr));
    EXPECT_EQ(XRES_FAIL, r.pWeb->PollWrite(&n));
    EXPECT_FALSE(r.pWeb->IsConnected());
    EXPECT_TRUE(r.pServer->IsConnected());
}

TEST_F(WebConnectionTest, AFastPeerWaitsInTheSocketAndNothingIsLost) {
    SPair r;
    ConnectOpen(r);
    // 8 MiB in 64-KiB binary frames, sent from another thread while this one does not read.
    constexpr int32_t kFrame = 65536, kFrames = 128;
    // The sender stops at the next frame once this thread leaves (the thread's destructor asks it
    // to), so a failure below does not leave it waiting out its bound on every frame left.
    std::jthread sender([&](const std::stop_token& stop) {
        for (int32_t i = 0; i < kFrames && !stop.stop_requested(); ++i) {
            r.Send(ClientFrame(2, std::string(size_t(kFrame), char('A' + i % 26))));
        }
    });
    int32_t nAvailable = 0;
    ASSERT_EQ(XRES_DATAREADY, r.WaitForBytes(kWebConnectionReadAhead, &nAvailable));
    // Once the connection holds its read-ahead it takes no more from the stream: what it holds
    // stays below the read-ahead plus one read of the stream.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(XRES_DATAREADY, r.pWeb->PollRead(&nAvailable, true));
        EXPECT_LE(nAvailable, kWebConnectionReadAhead + (1 << 20) + kFrame);
    }
    std::string all;
    ASSERT_TRUE(WaitUntil([&] {
        std::string piece(256 * 1024, '\0');
        int32_t nGot = 0;
        if (r.pWeb->Read(piece.data(), int32_t(piece.size()), &nGot, nullptr, nullptr) == XRES_DATAREADY) {
            all.append(piece.data(), size_t(nGot));
        }
        return all.size() == size_t(kFrame) * kFrames;
    }, std::chrono::seconds(60)))  // 8 MiB through both ends, under an instrumented build too
        << all.size() << " bytes read";
    for (int32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(std::string(size_t(kFrame), char('A' + i % 26)), all.substr(size_t(i) * kFrame, kFrame)) << i;
    }
}
