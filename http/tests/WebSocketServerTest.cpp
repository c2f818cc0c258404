// WebSocketServerTest.cpp: WebSocket end to end: our server on loopback, a client in python3 with
// only its standard library that speaks as a browser does (a handshake, masked frames), and HTTP
// requests carried inside binary WebSocket messages.
#include "core/IOrlimSmartBank.h"
#include "http/tests/HttpServerFixture.h"

using namespace httpserver;

namespace {

// Pages of the WebSocket tests:
//   /echo      "method=<m> path=<p> upgraded=<yes|no> origin=<Origin of the upgrade request>
//              post=<body size> sum=<byte sum of the body>"
//   /bin?n=N   N bytes of digits
class CWebSocketPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<IHttpRequest> pRequest;
        TRef<IHttpResponse> pResponse;
        pParams->GetRequest(pRequest.Receive());
        pParams->GetResponse(pResponse.Receive());
        TRef<IWideString> pPath, pMethod;
        pRequest->GetPath(pPath.Receive());
        pRequest->GetMethod(pMethod.Receive());
        const std::u16string path = ToText(pPath.Get());
        std::string body;
        if (path == u"/echo") {
            TRef<IObject> pUpgrade;
            pParams->GetUpgradeHeaders(pUpgrade.Receive());
            std::string origin;
            if (IOrlimSmartBank2* pBank = QueryAs<IOrlimSmartBank2>(pUpgrade.Get())) {
                TRef<IObject> pValue;
                pBank->Reader()->Get(pValue.Receive(), MakeText(u"Origin").Get());
                origin = EncodeText(QueryAs<IWideString>(pValue.Get()), 65001);
            }
            TRef<IOrlimDataBuffer> pPost;
            pParams->GetData(pPost.Receive(), MakeText(u"POST").Get());
            uint32_t nSum = 0;
            int32_t nSize = 0;
            if (pPost) {
                nSize = pPost->GetSize();
                const uint8_t* p = pPost->GetData();
                for (int32_t i = 0; i < nSize; ++i) nSum += p[i];
            }
            body = "method=" + EncodeText(pMethod.Get(), 65001) + " path=" + EncodeText(pPath.Get(), 65001) +
                   " upgraded=" + (pUpgrade ? "yes" : "no") + " origin=" + origin + " post=" + std::to_string(nSize) +
                   " sum=" + std::to_string(nSum);
            (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        } else if (path == u"/bin") {
            body = DigitText(pParams->GetInt64(MakeText(u"n").Get(), 0));
            (void)pResponse->SetContentType(MakeText(u"application/octet-stream").Get());
        } else {
            (void)pResponse->SetCode(404);
            return;
        }
        *ppBody = TRef<IObject>(MakeBuffer(body).Get()).Detach();
    }
};

// The client side, prepended to every script: a browser-like handshake, masked frames, and HTTP
// requests and answers carried in binary messages.
const char kClient[] = R"PY(
import base64, hashlib, os, struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

def handshake(connection="keep-alive, Upgrade", upgrade="websocket", key=None, path="/chat"):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    key = key or base64.b64encode(os.urandom(16)).decode()
    # The page that opens the socket comes from the server it talks to (its Origin names the Host).
    req = ("GET %s HTTP/1.1\r\nHost: localhost\r\nUpgrade: %s\r\nConnection: %s\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://localhost\r\n\r\n"
           % (path, upgrade, connection, key))
    s.sendall(req.encode())
    return s, key

def read_head(s):
    head = b""
    while b"\r\n\r\n" not in head:
        c = s.recv(1)
        if not c:
            raise Exception("closed during the head: %r" % head)
        head += c
    return head.decode("latin-1")

def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()

def frame(op, payload, fin=True, mask=True):
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    mbit = 0x80 if mask else 0
    if n < 126:
        h = struct.pack("!BB", b0, mbit | n)
    elif n <= 65535:
        h = struct.pack("!BBH", b0, mbit | 126, n)
    else:
        h = struct.pack("!BBQ", b0, mbit | 127, n)
    if not mask:
        return h + payload
    key = os.urandom(4)
    return h + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

def recv_exact(s, n):
    data = b""
    while len(data) < n:
        c = s.recv(n - len(data))
        if not c:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += c
    return data

def recv_frame(s):
    b0, b1 = recv_exact(s, 2)
    if b1 & 0x80:
        raise Exception("server frame masked")
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    return b0 & 0x80, b0 & 0x0F, recv_exact(s, n)

# Reads binary messages until they hold one whole HTTP answer; pongs are collected in `pongs`.
def read_answer(s, pongs=None):
    buf = b""
    while True:
        fin, op, payload = recv_frame(s)
        if op == 10:
            if pongs is not None:
                pongs.append(payload)
            continue
        if op != 2:
            raise Exception("unexpected opcode %d" % op)
        buf += payload
        if b"\r\n\r\n" in buf:
            head, body = buf.split(b"\r\n\r\n", 1)
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(body) >= length:
                return head.decode("latin-1"), body

def expect_closed(s):
    s.settimeout(10)
    try:
        while True:
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
)PY";

class WebSocketServerTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_WebPages));
    }
    // The client's script after the shared client code; its output, which ends in "OK" when every
    // check of the script held.
    SCommandResult Client(const std::string& code) { return Python(kClient + code); }
    // Waits until the server holds no session (bounded).
    bool SessionsEnd() {
        return WaitUntil([&] { return LiveSessions() == 0; }, std::chrono::milliseconds(10000));
    }

    CWebSocketPages m_WebPages;
};

}  // namespace

TEST_F(WebSocketServerTest, HandshakeThenHttpInBinaryMessagesWhileTextIsIgnored) {
    const SCommandResult r = Client(R"PY(
s, key = handshake()
head = read_head(s)
assert head.startswith("HTTP/1.1 101 Web Socket Protocol Handshake\r\n"), head
assert ("\r\nSec-WebSocket-Accept: %s\r\n" % accept_for(key)) in head, head
assert "\r\nUpgrade: websocket\r\n" in head and "\r\nConnection: Upgrade\r\n" in head, head
assert "\r\nAccess-Control-Allow-Origin: http://localhost\r\n" in head, head
# A text message carries nothing to the server's HTTP reader; the connection goes on.
s.sendall(frame(1, b"hello, are you listening?"))
for i in range(3):
    s.sendall(frame(2, b"GET /echo?i=%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % i))
    h, body = read_answer(s)
    assert h.startswith("HTTP/1.1 200"), h
    assert body == b"method=GET path=/echo upgraded=yes origin=http://localhost post=0 sum=0", body
# A large answer arrives whole, in as many binary frames as the server writes.
s.sendall(frame(2, b"GET /bin?n=300000 HTTP/1.1\r\nHost: localhost\r\n\r\n", mask=False))
h, body = read_answer(s)
assert len(body) == 300000 and body == bytes(48 + i % 10 for i in range(300000)), len(body)
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
}

TEST_F(WebSocketServerTest, FragmentedBinaryMessageIsDeliveredWholeAndPingsAreAnswered) {
    const SCommandResult r = Client(R"PY(
s, key = handshake()
read_head(s)
body = bytes((i * 7) % 256 for i in range(100000))
request = (b"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n"
           b"Content-Length: %d\r\n\r\n" % len(body)) + body
a, b = len(request) // 3, 2 * len(request) // 3
s.sendall(frame(2, request[:a], fin=False))
s.sendall(frame(9, b"ping between fragments"))
s.sendall(frame(0, request[a:b], fin=False, mask=False))
s.sendall(frame(0, request[b:]))
pongs = []
h, answer = read_answer(s, pongs)
assert h.startswith("HTTP/1.1 200"), h
assert answer == b"method=POST path=/echo upgraded=yes origin=http://localhost post=100000 sum=%d" % sum(body), answer
assert pongs == [b"ping between fragments"], pongs
# A ping on its own is answered at once, with the same payload.
s.sendall(frame(9, b"\x00\x01\x02"))
fin, op, payload = recv_frame(s)
assert (fin, op, payload) == (0x80, 10, b"\x00\x01\x02"), (fin, op, payload)
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
}

TEST_F(WebSocketServerTest, CloseHandshakeEchoesTheCodeAndEndsTheSession) {
    const SCommandResult r = Client(R"PY(
s, key = handshake()
read_head(s)
s.sendall(frame(8, struct.pack("!H", 1000) + b"done"))
fin, op, payload = recv_frame(s)
assert (op, payload) == (8, struct.pack("!H", 1000)), (op, payload)
assert expect_closed(s)
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
    EXPECT_TRUE(SessionsEnd());
}

TEST_F(WebSocketServerTest, BadHandshakesAreServedAsPlainHttp) {
    const SCommandResult r = Client(R"PY(
for connection, upgrade in [("Upgrade", "h2c"), ("keep-alive", "websocket"), ("Upgrade", "websockets")]:
    s, key = handshake(connection, upgrade, path="/echo")
    head = read_head(s)
    assert head.startswith("HTTP/1.1 200"), (connection, upgrade, head)
    assert "Sec-WebSocket-Accept" not in head, head
    length = int(head.lower().split("content-length:")[1].split("\r\n")[0])
    body = recv_exact(s, length)
    assert b"upgraded=no" in body, body
    s.close()
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
}

TEST_F(WebSocketServerTest, TooLargeFrameClosesTheConnection) {
    const SCommandResult r = Client(R"PY(
s, key = handshake()
read_head(s)
# 0x10000000 bytes announced: refused from the header, before any payload arrives.
s.sendall(struct.pack("!BBQ", 0x82, 0x80 | 127, 0x10000000) + os.urandom(4) + b"x" * 1000)
assert expect_closed(s)
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
    EXPECT_TRUE(SessionsEnd());
}

TEST_F(WebSocketServerTest, PeerVanishingMidMessageEndsOnlyItsSession) {
    const SCommandResult r = Client(R"PY(
s, key = handshake()
read_head(s)
s.sendall(frame(2, b"GET /echo HTTP/1.1\r\n", fin=False))
partial = frame(0, b"Host: localhost\r\n\r\n")
s.sendall(partial[:len(partial) // 2])
s.close()
# The server goes on serving others.
t, key = handshake()
read_head(t)
t.sendall(frame(2, b"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"))
h, body = read_answer(t)
assert b"upgraded=yes" in body, body
t.close()
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
    EXPECT_TRUE(SessionsEnd());
}

TEST_F(WebSocketServerTest, OnlyTheFirstRequestOfAConnectionMayUpgradeIt) {
    const SCommandResult r = Client(R"PY(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.sendall(b"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n")
head = read_head(s)
assert head.startswith("HTTP/1.1 200"), head
recv_exact(s, int(head.lower().split("content-length:")[1].split("\r\n")[0]))
# The same kept-alive connection asks for an upgrade now: it is answered as plain HTTP.
s.sendall(b"GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
head = read_head(s)
assert head.startswith("HTTP/1.1 200"), head
body = recv_exact(s, int(head.lower().split("content-length:")[1].split("\r\n")[0]))
assert b"upgraded=no" in body, body
print("OK")
)PY");
    EXPECT_NE(std::string::npos, r.output.find("OK\n")) << r.output;
}
