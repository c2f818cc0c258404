// HttpServerHostileTest.cpp: the HTTP server against raw requests as a proxy, an attacker or an old
// client sends them: refusals with a status, framing that agrees with RFC 9112 (and so with any
// proxy in front), HEAD, Expect, HTTP/1.0, conditional ranges and gzip, WebSocket origins (also from
// headless chromium), slow heads and descriptors running out.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/tests/ChunkedFramingRows.h"
#include "http/tests/HttpServerFixture.h"
#include "platform/ProcessLaunch.h"
#include "testing/TestTemp.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char ch : bytes) {
        hex.push_back(kDigits[ch >> 4]);
        hex.push_back(kDigits[ch & 15]);
    }
    return hex;
}

// Sends REQ on one connection and reads N answers, printing one word per answer: the status, "c"
// when it carries "Connection: close", "k" for "Connection: keep-alive", then ":" and the body's
// length for statuses of 200 to 299. Answers listed in HEADS (by index) have no body. After the N
// answers it waits a moment: bytes that still come print "+extra" (a request the server should
// not have read, or a body it should not have sent).
const char kExchange[] = R"(
def read_answer(f, head):
    line = f.readline()
    if not line:
        return None
    code = int(line.split()[1])
    fields = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        k, _, v = h.decode("latin-1").partition(":")
        fields.setdefault(k.strip().lower(), v.strip())
    body = b""
    if not (code < 200 or head or code in (204, 304)):
        if "content-length" in fields:
            body = f.read(int(fields["content-length"]))
        elif fields.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(f.readline().split(b";")[0], 16)
                if size == 0:
                    while f.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += f.read(size)
                f.readline()
        else:
            body = f.read()
    word = str(code)
    conn = fields.get("connection", "").lower()
    if conn == "close": word += "c"
    if conn == "keep-alive": word += "k"
    if 200 <= code < 300: word += ":" + str(len(body))
    return word, fields, body

def exchange(req, n, heads):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(req)
    f = s.makefile("rb")
    words = []
    for i in range(n):
        try:
            a = read_answer(f, i in heads)
        except (socket.timeout, ConnectionError):
            words.append("timeout"); break
        if a is None:
            words.append("eof"); break
        words.append(a[0])
        if a[0].startswith("101"): break
    s.settimeout(0.3)
    try:
        if s.recv(1): words.append("+extra")
    except (socket.timeout, ConnectionError):
        pass
    s.close()
    return " ".join(words)

# Every exchange on its own connection, in parallel: each ends with a wait for extra bytes.
import concurrent.futures
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    results = list(pool.map(lambda r: exchange(bytes.fromhex(r[0]), r[1], r[2]), REQS))
for r in results:
    print(r)
)";

class HttpServerHostileTest : public HttpServerTest {
protected:
    // The words kExchange prints for each raw request, sent each on a connection of its own, with
    // as many answers expected as its expected text has words (the answers listed in heads are to
    // HEAD requests). One line per request, in order.
    struct SExchange {
        std::string raw;
        std::string expected;
        std::string heads = "()";
    };
    std::vector<std::string> Exchanges(const std::vector<SExchange>& list) {
        std::string reqs = "REQS = [";
        for (const SExchange& e : list) {
            int nWords = 1;
            for (char ch : e.expected) nWords += ch == ' ';
            reqs += "('" + Hex(e.raw) + "', " + std::to_string(nWords) + ", " + e.heads + "),";
        }
        const SCommandResult r = Python(reqs + "]\n" + kExchange);
        std::vector<std::string> lines;
        size_t nStart = 0;
        for (size_t n = r.output.find('\n'); n != std::string::npos; n = r.output.find('\n', nStart)) {
            lines.push_back(r.output.substr(nStart, n - nStart));
            nStart = n + 1;
        }
        lines.resize(list.size(), "(no line) " + r.output.substr(0, 300));
        return lines;
    }
    std::string Exchange(const std::string& raw, const std::string& expected) { return Exchanges({{raw, expected}})[0]; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_nPort); }
};

// A raw request and the words expected for it; as many answers are read as words are expected.
struct SRawCase {
    const char* szWhat;
    std::string request;
    const char* szExpected;
};

const std::string kNext = "GET /hello HTTP/1.1\r\n\r\n";  // read only when the framing before it was right

TEST_F(HttpServerHostileTest, RawRequestsAreFramedAndRefusedAsRfc9112Says) {
    const SRawCase cases[] = {
        // Refusals of a request's form: a status, then the close (the next request is never read).
        {"one space in the request line", "GET /hello\r\n\r\n" + kNext, "400c"},
        {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), "400c"},
        {"unknown version", "GET /hello HTTP/1.7\r\n\r\n" + kNext, "400c"},
        {"request line too long", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", "414c"},
        {"header section too large", "GET /hello HTTP/1.1\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n", "431c"},
        {"unknown method", "BREW /hello HTTP/1.1\r\n\r\n" + kNext, "501c"},
        {"lower-case method is another method", "get /hello HTTP/1.1\r\n\r\n" + kNext, "501c"},
        {"escaped NUL in the path", "GET /a%00b HTTP/1.1\r\n\r\n" + kNext, "400c"},
        // A CR that ends no line is neither a space nor nothing: whoever sits in front may read
        // the head either way.
        {"bare CR inside a value", "GET /hello HTTP/1.1\r\nX-A: a\rb\r\n\r\n" + kNext, "400c"},
        {"bare CR in the request line", "GET /hello\r HTTP/1.1\r\n\r\n" + kNext, "400c"},
        {"bare CR before a line end", "GET /hello HTTP/1.1\r\nX-A: a\r\r\n\r\n" + kNext, "400c"},
        // A target in absolute form asks for the path after its authority: none is "/" (the root
        // page), and a '/' in the query starts no path. A scheme this server does not serve is
        // refused, not served as its own; the authority is judged as the Host (userinfo and all).
        {"absolute form, empty path", "GET http://" + Host() + " HTTP/1.1\r\n\r\n" + kNext, "200:4 200:11"},
        {"absolute form, query holding '/'", "GET http://" + Host() + "?x=/hello HTTP/1.1\r\n\r\n" + kNext, "200:4 200:11"},
        {"absolute form, path", "GET HTTPS://" + Host() + "/hello?x=/y HTTP/1.1\r\n\r\n" + kNext, "200:11 200:11"},
        {"absolute form, port only", "GET http://:" + std::to_string(m_nPort) + "/hello HTTP/1.1\r\n\r\n" + kNext, "421c"},
        {"absolute form, userinfo", "GET http://u@" + Host() + "/hello HTTP/1.1\r\n\r\n" + kNext, "421c"},
        {"absolute form, another scheme", "GET ftp://" + Host() + "/hello HTTP/1.1\r\n\r\n" + kNext, "400c"},
        {"absolute form, the WebSocket scheme", "GET ws://" + Host() + "/hello HTTP/1.1\r\n\r\n" + kNext, "400c"},
        // Framing that a proxy in front could read differently.
        {"blank before the colon", "GET /hello HTTP/1.1\r\nHost : x\r\n\r\n" + kNext, "400c"},
        // A proxy may take a line without a colon for the end of the head, and the body after it
        // for the next request.
        {"field line without a colon", "POST /params HTTP/1.1\r\nX-Broken\r\nContent-Length: 23\r\n\r\n" + kNext, "400c"},
        {"folded line without a colon", "GET /hello HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n" + kNext, "400c"},
        {"second Host", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + kNext, "400c"},
        {"two different lengths", "POST /params HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd" + kNext, "400c"},
        {"length that is a list of two values", "POST /params HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd" + kNext, "400c"},
        // Repeating the same length is allowed; the next request starts after the 3 bytes.
        {"same length twice", "POST /params HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + kNext, "200:7 200:11"},
        // Transfer-Encoding frames the body; whatever follows the last chunk is never read.
        {"chunked and a length", "POST /params HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n"
                                 "3\r\nabc\r\n0\r\n\r\n" + kNext, "200c:7"},
        {"chunked in other case", "POST /params HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kNext, "200:7 200:11"},
        {"coding that is not chunked", "POST /params HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc" + kNext, "400c"},
        {"chunked under another coding", "POST /params HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501c"},
        // Persistence.
        {"HTTP/1.0 closes by default", "GET /hello HTTP/1.0\r\n\r\nGET /hello HTTP/1.0\r\n\r\n", "200c:11"},
        {"HTTP/1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /hello HTTP/1.0\r\n"
                                "Connection: keep-alive\r\n\r\n", "200k:11 200k:11"},
        {"close token without case", "GET /hello HTTP/1.1\r\nConnection: Close\r\n\r\n" + kNext, "200c:11"},
        {"close among other tokens", "GET /hello HTTP/1.1\r\nConnection: TE, close\r\n\r\n" + kNext, "200c:11"},
        // A page that frames its own answer in chunks: kept as chunks for HTTP/1.1, decoded for an
        // HTTP/1.0 client (which knows no chunks) and ended by the close. A streamed body ends
        // its session either way, and the answer says so.
        {"chunked answer to HTTP/1.1", "GET /chunked HTTP/1.1\r\n\r\n" + kNext, "200c:11"},
        {"chunked answer to HTTP/1.0", std::string("GET /chunked HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"), "200c:11"},
        // HEAD: GET's headers, no body; the next request is read from the right place.
        {"HEAD then GET", "HEAD /hello HTTP/1.1\r\n\r\n" + kNext, "200:0 200:11"},
        // Conditional and negotiated answers.
        {"range", "GET /text?n=1000 HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n", "206:10"},
        {"If-Range that cannot match", "GET /text?n=1000 HTTP/1.1\r\nRange: bytes=0-9\r\nIf-Range: \"v1\"\r\n\r\n", "200:1000"},
        {"gzip refused by quality 0", "GET /text?n=1000 HTTP/1.1\r\nAccept-Encoding: gzip;q=0, identity\r\n\r\n", "200:1000"},
        {"error answers are never ranged", "GET /a%00b HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", "400c"},
    };
    std::vector<SExchange> list;
    for (const SRawCase& c : cases) list.push_back({c.request, c.szExpected, c.szWhat == std::string("HEAD then GET") ? "(0,)" : "()"});
    const std::vector<std::string> words = Exchanges(list);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(cases[i].szWhat);
        EXPECT_EQ(cases[i].szExpected, words[i]);
    }
    // The server still serves everyone else.
    EXPECT_EQ(0, Curl(Url("/hello")).nStatus);
}

// A chunked form body within the chunked grammar is read, and the request after it on the same
// connection answered; any other size line, data end or trailer is refused with 400 before a page
// sees the body, and the connection closes: what follows (a request a proxy in front may have
// read as the body's) is never read.
TEST_F(HttpServerHostileTest, ChunkedBodiesOutsideTheGrammarAreRefusedAndEndTheConnection) {
    const std::vector<SChunkedFramingRow> rows = ChunkedFramingRows();
    std::vector<SExchange> list;
    for (const SChunkedFramingRow& row : rows) {
        const std::string request = "POST /params HTTP/1.1\r\nHost: " + Host() +
                                    "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n" + row.chunks + kNext;
        // /params lists the form's one field on a line of its own.
        const std::string expected =
            row.bAccepted ? "200:" + std::to_string(row.content.size() + 1) + " 200:11" : std::string("400c");
        list.push_back({request, expected});
    }
    const std::vector<std::string> words = Exchanges(list);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(rows[i].szWhat);
        EXPECT_EQ(list[i].expected, words[i]);
    }
}

// A request line is bounded by the head's 64 KiB, path and query alike: a 65,000-byte query is
// served, and the 414 past the bound names that bound.
TEST_F(HttpServerHostileTest, RequestLinesPastTheHeadBoundAreRefusedNamingIt) {
    const SCommandResult served = Curl("-s -o /dev/null -w '%{http_code}' '" + Url("/hello?x=" + std::string(65000, 'a')) + "'");
    EXPECT_EQ("200", served.output);
    for (const std::string& target : {"/" + std::string(70000, 'a'), "/hello?x=" + std::string(70000, 'a')}) {
        const SCommandResult refused = Curl("-si '" + Url(target) + "'");
        EXPECT_TRUE(Contains(refused.output, "HTTP/1.1 414 Request-URI Too Long. 64 KiB max for the request line and its "
                                             "header fields\r\n"))
            << refused.output.substr(0, 300);
    }
}

TEST_F(HttpServerHostileTest, HeadAnswersWithGetsHeadersAndNoBody) {
    const SCommandResult head = Curl("-I '" + Url("/hello") + "'");
    EXPECT_TRUE(Contains(head.output, "HTTP/1.1 200")) << head.output;
    EXPECT_TRUE(Contains(head.output, "Content-Length: 11")) << head.output;
    // A compressed answer announces the compressed length, as its GET would send.
    const SCommandResult gzipHead = Curl("-I -H 'Accept-Encoding: gzip' '" + Url("/text?n=10000") + "'");
    EXPECT_TRUE(Contains(gzipHead.output, "Content-Encoding: gzip")) << gzipHead.output;
    EXPECT_TRUE(Contains(gzipHead.output, "Vary: Accept-Encoding")) << gzipHead.output;
    EXPECT_FALSE(Contains(gzipHead.output, "Content-Length: 10000")) << gzipHead.output;
}

TEST_F(HttpServerHostileTest, Http10ClientsGetAnswersThatEndWithTheConnection) {
    const SCommandResult r = Curl("--http1.0 -i '" + Url("/hello") + "'");
    EXPECT_TRUE(Contains(r.output, "Connection: close")) << r.output;
    EXPECT_TRUE(Contains(r.output, "hello world")) << r.output;
}

TEST_F(HttpServerHostileTest, UploadsWithAndWithoutExpectGoThroughAtOnce) {
    const std::string path = TestTempPath("qf_upload_" + std::to_string(m_nPort));
    {
        std::ofstream out(path, std::ios::binary);
        out << DigitText(2 << 20);
    }
    // With Expect the client would wait 60 s for "100 Continue" before sending the body; 2 MiB
    // take well under half that, even under an instrumented build on a loaded machine.
    const SCommandResult expect = Curl("-v --expect100-timeout 60 -w '%{time_total}' -H 'Content-Type: application/octet-stream' "
                                       "--data-binary @" + path + " '" + Url("/params") + "'", 90);
    EXPECT_TRUE(Contains(expect.output, "HTTP/1.1 100 Continue")) << expect.output;
    EXPECT_TRUE(Contains(expect.output, "POST=2097152")) << expect.output;
    const double tExpect = std::atof(expect.output.substr(expect.output.rfind('\n') + 1).c_str());
    EXPECT_LT(tExpect, 30.0) << expect.output;
    const SCommandResult plain = Curl("-H 'Expect:' -H 'Content-Type: application/octet-stream' --data-binary @" + path +
                                      " '" + Url("/params") + "'");
    EXPECT_TRUE(Contains(plain.output, "POST=2097152")) << plain.output;
    std::remove(path.c_str());
}

TEST_F(HttpServerHostileTest, ExpectedBodyThatIsRefusedGetsTheFinalStatusAtOnce) {
    // A body over the server's limit is refused before the client sends it.
    EXPECT_EQ("413c", Exchange("POST /params HTTP/1.1\r\nContent-Length: 2000000000\r\nExpect: 100-continue\r\n\r\n", "413c"));
}

TEST_F(HttpServerHostileTest, SessionsPageKeepsOnlyAPrefixOfAnUpload) {
    // A kept-alive connection that uploaded 2 MiB: its "params" statistic holds the query, the
    // body's first bytes and its size, not the whole body escaped.
    const std::string done = TestTempPath("qf_uploaded_" + std::to_string(m_nPort));
    std::remove(done.c_str());
    std::ofstream signal(done);  // opened now; its bytes tell the client to go
    SCommandResult client;
    std::thread holder([&] {
        client = Python("DONE = '" + done + "'\n" + R"(
import os
s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
body = b"x" * (2 << 20)
s.sendall(b"POST /params?a=1 HTTP/1.1\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
data = b""
while b"POST=" not in data:
    data += s.recv(65536)
deadline = time.time() + 20
while os.path.getsize(DONE) == 0 and time.time() < deadline:
    time.sleep(0.05)
print("answered")
)", 120);
    });
    std::u16string params;
    const bool bSeen = WaitUntil([&] {
        TRef<IOrlimXMLTag> pXml, pSession;
        m_pServer->GetStatistics(pXml.Receive(), true, false);
        if (pXml) pXml->FindChildTag(pSession.Receive(), MakeText(u"session").Get());
        TRef<IWideString> pParams;
        if (pSession) pSession->AttributeReader()->GetAttribute(pParams.Receive(), MakeText(u"params").Get());
        params = ToText(pParams.Get());
        return params.find(u"POST=") != std::u16string::npos;
    }, std::chrono::seconds(60));
    signal << "go" << std::flush;
    holder.join();
    std::remove(done.c_str());
    EXPECT_EQ("answered\n", client.output);
    ASSERT_TRUE(bSeen) << httpserver::Narrow(params);
    EXPECT_LT(params.size(), 4096u);
    EXPECT_NE(std::u16string::npos, params.find(u"a=1")) << httpserver::Narrow(params);
    EXPECT_NE(std::u16string::npos, params.find(u"2097152")) << httpserver::Narrow(params);
}

TEST_F(HttpServerHostileTest, WebSocketUpgradesOnlyFromTheServersOwnOrigin) {
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: " + Host() +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct SCase {
        const char* szWhat;
        std::string extra;
        const char* szExpected;
    } cases[] = {
        {"another site's page", key + "Origin: http://evil.example\r\n", "403c"},
        {"another port of this host", key + "Origin: http://127.0.0.1:1\r\n", "403c"},
        {"opaque origin", key + "Origin: null\r\n", "403c"},
        {"this server's own page", key + "Origin: http://" + Host() + "\r\n", "101"},
        {"no Origin: not from a page", key, "101"},
        {"key that is not 16 bytes", "Sec-WebSocket-Key: c2hvcnQ=\r\n", "400c"},
    };
    std::vector<SExchange> list;
    for (const SCase& c : cases) list.push_back({upgrade + c.extra + "\r\n", c.szExpected});
    list.push_back({"GET / HTTP/1.1\r\nHost: " + Host() + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 8\r\n" + key + "\r\n", "400c"});
    const std::vector<std::string> words = Exchanges(list);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i < std::size(cases) ? cases[i].szWhat : "version 8");
        EXPECT_EQ(list[i].expected, words[i]);
    }
}

TEST_F(HttpServerHostileTest, BrowserPageOfAnotherOriginCannotOpenAWebSocket) {
    if (RunCommand("command -v chromium").output.empty()) GTEST_SKIP() << "chromium is not installed";
    // A page served from another port of this host (another origin) tries the server's WebSocket.
    // The page reports what happened by fetching "/result?<what>" from its own server.
    const SCommandResult r = Python(R"(
import http.server, os, shutil, subprocess, tempfile, threading
root = tempfile.mkdtemp()
profile = tempfile.mkdtemp()
scratch = tempfile.mkdtemp()
with open(os.path.join(root, "index.html"), "w") as f:
    f.write("<html><body><script>function report(w) { fetch('/result?' + w).catch(function() {}); }"
            "var ws = new WebSocket('ws://127.0.0.1:%d/');"
            "ws.onopen = function() { report('OPENED'); };"
            "ws.onerror = function() { report('REFUSED'); };</script></body></html>" % PORT)
verdict = []
done = threading.Event()
class Pages(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/result?"):
            verdict.append(self.path.split("?", 1)[1])
            done.set()
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()
    def log_message(self, *args):
        pass
handler = lambda *a: Pages(*a, directory=root)
httpd = http.server.HTTPServer(("127.0.0.1", 0), handler)
threading.Thread(target=httpd.serve_forever, daemon=True).start()
browser = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                            "--no-first-run", "--user-data-dir=" + profile,
                            "http://127.0.0.1:%d/index.html" % httpd.server_port],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           env=dict(os.environ, TMPDIR=scratch))  # its own temporaries, removed below
done.wait(60)
browser.kill()
browser.wait()
httpd.shutdown()
shutil.rmtree(root, ignore_errors=True)
shutil.rmtree(profile, ignore_errors=True)
shutil.rmtree(scratch, ignore_errors=True)
print(verdict[0] if verdict else "NEITHER")
)", 90);  // a browser's start on a loaded machine takes seconds
    EXPECT_EQ("REFUSED\n", r.output);
}

TEST_F(HttpServerHostileTest, HeadSentByteByByteMustBeWholeWithinTheHeaderTimeOut) {
    m_Kernel.SpeedUp();  // 100 times: 150 s of kernel time pass in 1.5 s; a byte comes every 5 s of kernel time
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
data = b""
start = time.time()
for b in b"GET /hello HTTP/1.1\r\nX-Slow: " + b"a" * 100000:
    try:
        s.sendall(bytes([b]))
    except OSError:
        break
    time.sleep(0.05)
    s.setblocking(False)
    try:
        chunk = s.recv(65536)
        data += chunk
        if not chunk or b"\r\n\r\n" in data: break
    except BlockingIOError:
        pass
    except OSError:
        break
    finally:
        s.setblocking(True)
    if time.time() - start > 25: break
print(data.split(b"\r\n")[0].decode())
)");
    EXPECT_EQ("HTTP/1.1 408 Request Timeout\n", r.output);
}

TEST_F(HttpServerHostileTest, OutOfDescriptorsKeepsTheListenerAndReportsIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtime probes memory through a pipe of its own: starved of descriptors it
    // reports objects it cannot read as invalid, which says nothing about this code.
    GTEST_SKIP() << "descriptor starvation misleads the sanitizer runtime";
#endif
    // The test process's own descriptor limit is lowered from outside (as an operator's ulimit
    // would be) until the server cannot accept; the listener must stay and the health check must
    // say why, and once descriptors free up new clients are served.
    const std::string release = TestTempPath("qf_release_" + std::to_string(m_nPort));
    const std::string limited = TestTempPath("qf_limited_" + std::to_string(m_nPort));
    const CTestTempRemover removeRelease(release), removeLimited(limited);
    std::remove(release.c_str());
    std::remove(limited.c_str());
    rlimit before{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &before));
    std::ofstream signal(release);  // opened while descriptors are there; its bytes release the client
    SCommandResult clients;
    std::atomic<bool> bClientEnded{false};
    std::thread holder([&] {
        clients = Python("PID = " + std::to_string(CurrentProcessId()) + "\nRELEASE = '" + release +
                         "'\nLIMITED = '" + limited + "'\n" + R"(
import os, resource
old = resource.prlimit(PID, resource.RLIMIT_NOFILE)
used = len(os.listdir("/proc/%d/fd" % PID))
resource.prlimit(PID, resource.RLIMIT_NOFILE, (used + 20, old[1]))
conns = [socket.create_connection(("127.0.0.1", PORT), timeout=10) for i in range(60)]
open(LIMITED, "w").close()
deadline = time.time() + 20
while os.path.getsize(RELEASE) == 0 and time.time() < deadline:
    time.sleep(0.05)
resource.prlimit(PID, resource.RLIMIT_NOFILE, old)
for c in conns:
    c.close()
print("released")
)", 60);
        bClientEnded = true;
    });
    // The client first has to start (an interpreter, seconds on a busy machine), lower the limit
    // and connect: the server's report is looked for once it has (a stat, which needs no
    // descriptor), within the usual bound from then on.
    struct stat st {};
    const bool bLimited = WaitUntil([&] { return ::stat(limited.c_str(), &st) == 0 || bClientEnded; },
                                    std::chrono::seconds(60)) &&
                          ::stat(limited.c_str(), &st) == 0;
    TRef<IWideString> pText;
    int32_t nHealth = 0;
    const bool bReported = bLimited && WaitUntil([&] {
        pText.Reset();
        nHealth = m_pServer->CheckHealth(pText.Receive());
        return nHealth == -72 && Contains(httpserver::Narrow(ToText(pText.Get())), "no descriptors left");
    });
    signal << "go" << std::flush;
    holder.join();
    // Whatever became of the client (killed at its bound before it restored the limit), this
    // process has its descriptors back.
    (void)::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(bLimited) << clients.output;
    EXPECT_TRUE(bReported) << nHealth << " " << httpserver::Narrow(ToText(pText.Get()));
    EXPECT_EQ("released\n", clients.output);
    const SCommandResult after = Curl(Url("/hello"));
    EXPECT_EQ(0, after.nStatus) << after.output;
    EXPECT_TRUE(Contains(after.output, "hello world")) << after.output;
    EXPECT_TRUE(WaitUntil([&] {
        pText.Reset();
        return m_pServer->CheckHealth(pText.Receive()) == 0;
    }));
}

}  // namespace
