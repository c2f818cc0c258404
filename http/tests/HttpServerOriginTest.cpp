// HttpServerOriginTest.cpp: what a server takes from browsers and hostile peers: requests that
// change state from another origin (403), Host names a loopback server does not answer (421),
// WebSocket origins by scheme, bodies on pages that take none (413), the shared body budget (503)
// and the end of stream sent before the wait for the client's close.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http/HttpServer.h"
#include "http/HttpServerOrigin.h"
#include "http/HttpServerSession.h"
#include "http/tests/HttpServerFixture.h"
#include "http/tests/OutsideAddress.h"
#include "testing/TestTemp.h"

namespace {

// Answers every path with "ran" and counts the calls: a refused request never reaches it.
class CCountingPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        ++m_nCalls;
        TRef<IOrlimDataBuffer> pPost;
        pParams->GetData(pPost.Receive(), httpserver::MakeText(u"POST").Get());
        const std::string body = "ran" + (pPost ? " " + std::to_string(pPost->GetSize()) : std::string());
        *ppBody = TRef<IObject>(httpserver::MakeBuffer(body).Get()).Detach();
    }
    std::atomic<int32_t> m_nCalls{0};
};

class HttpServerOriginTest : public HttpServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Counting));
        ASSERT_TRUE(StartOnFreePort(m_pServer.Get(), u"", &m_nPort));
    }

    // The status of one request made with curl: method, path, extra header lines (each "-H"). A
    // path that is an absolute URL ("http://name/p") is sent as the request target in absolute
    // form, as a proxy's client sends it, on a connection to this server.
    std::string Status(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                       const std::string& extra = "") const {
        // curl waits for a body after HEAD unless it is told the method is HEAD (-I).
        std::string args = "-o /dev/null -w '%{http_code}' " + (method == "HEAD" ? std::string("-I") : "-X " + method);
        for (const std::string& h : headers) args += " -H '" + h + "'";
        if (method == "POST" || method == "PUT") args += " --data-binary x";
        if (!path.empty() && path[0] != '/') return Curl(args + " " + extra + " --request-target '" + path + "' '" + Url("/") + "'").output;
        return Curl(args + " " + extra + " '" + Url(path) + "'").output;
    }

    CCountingPages m_Counting;
};

struct SOriginCase {
    const char* szMethod;
    const char* szPath;
    const char* szHeader;  // "Origin: ...", "Referer: ...", "Sec-Fetch-Site: ..." or ""; %P is the port
    const char* szHost;    // the Host value; %P is the port; "" keeps curl's own (127.0.0.1:P)
    const char* szStatus;
};

std::string WithPort(std::string text, int32_t nPort) {
    for (size_t n = text.find("%P"); n != std::string::npos; n = text.find("%P")) {
        text.replace(n, 2, std::to_string(nPort));
    }
    for (size_t n = text.find("%Q"); n != std::string::npos; n = text.find("%Q")) {
        text.replace(n, 2, std::to_string(nPort + 1));
    }
    return text;
}

}  // namespace

// The rows say who may change state: the server's own pages (same scheme, host and port), and the
// platform's servers, which send neither Origin nor Referer. Reading pages stay open to links from
// anywhere. A server on loopback answers only loopback names (DNS rebinding).
TEST_F(HttpServerOriginTest, RequestsJudgedByOriginAndHost) {
    const SOriginCase cases[] = {
        // The platform's own requests: no Origin, Host an address of the node.
        {"POST", "/hardware/command", "", "", "200"},
        {"GET", "/hardware/command?command=x", "", "", "200"},
        {"POST", "/listeners", "", "", "200"},
        // The agent's own form page, and what it submits.
        {"GET", "/hardware/", "Referer: http://evil.example/links.html", "", "200"},
        {"POST", "/hardware/command", "Origin: http://127.0.0.1:%P", "", "200"},
        {"POST", "/hardware/command", "Referer: http://127.0.0.1:%P/hardware/", "", "200"},
        {"POST", "/hardware/command", "Origin: http://LOCALHOST:%P", "localhost:%P", "200"},
        {"GET", "/hardware/command?command=x", "Sec-Fetch-Site: same-origin", "", "200"},
        {"GET", "/hardware/command?command=x", "Sec-Fetch-Site: none", "", "200"},
        // Pages of other origins: another host, scheme or port, an opaque origin.
        {"POST", "/hardware/command", "Origin: http://evil.example", "", "403"},
        {"POST", "/hardware/command", "Origin: https://127.0.0.1:%P", "", "403"},
        {"POST", "/hardware/command", "Origin: http://127.0.0.1:%Q", "", "403"},
        {"POST", "/hardware/command", "Origin: http://127.0.0.1", "", "403"},
        {"POST", "/hardware/command", "Origin: null", "", "403"},
        {"POST", "/hardware/command", "Referer: http://127.0.0.1:%Q/attack.html", "", "403"},
        {"GET", "/hardware/command?command=x", "Referer: http://localhost:%Q/", "", "403"},
        {"GET", "/hardware/command?command=x", "Sec-Fetch-Site: cross-site", "", "403"},
        {"GET", "/hardware/command?command=x", "Sec-Fetch-Site: same-site", "", "403"},
        {"POST", "/listeners", "Origin: http://evil.example", "", "403"},
        {"PUT", "/backup?name=a", "Origin: http://evil.example", "", "403"},
        {"GET", "/hardware/program", "Referer: http://evil.example/", "", "403"},
        {"GET", "/listeners", "Origin: http://evil.example", "", "200"},
        {"GET", "/listeners", "Referer: http://evil.example/", "", "200"},
        {"HEAD", "/hardware/command?command=x", "Sec-Fetch-Site: cross-site", "", "403"},
        {"HEAD", "/backup?name=a&data=b", "Referer: http://evil.example/", "", "403"},
        {"HEAD", "/hardware/command?command=x", "", "", "200"},
        // The event log's clear page forgets what it hands out: another site's <img> (no
        // referrer, or one of another origin) or link must not empty the log, in any method.
        {"GET", "/clearlog", "Sec-Fetch-Site: same-site", "", "403"},
        {"GET", "/clearlog", "Sec-Fetch-Site: cross-site", "", "403"},
        {"GET", "/clearlog", "Referer: http://127.0.0.1:%Q/attack.html", "", "403"},
        {"GET", "/clearlog", "Origin: http://evil.example", "", "403"},
        {"HEAD", "/clearlog", "Referer: http://evil.example/", "", "403"},
        {"POST", "/clearlog", "Origin: null", "", "403"},
        // Its reader (no browser headers) and the agent's own pages still clear it.
        {"GET", "/clearlog", "", "", "200"},
        {"GET", "/clearlog", "Referer: http://127.0.0.1:%P/log", "", "200"},
        {"GET", "/clearlog", "Sec-Fetch-Site: none", "", "200"},
        {"GET", "/log", "Sec-Fetch-Site: cross-site", "", "200"},
        // Host names: loopback addresses and "localhost" only.
        {"GET", "/listeners", "", "evil.test:%P", "421"},
        {"POST", "/hardware/command", "Origin: http://evil.test:%P", "evil.test:%P", "421"},
        {"GET", "/listeners", "", "localhost:%P", "200"},
        {"GET", "/listeners", "", "127.0.0.5:%P", "200"},
        {"GET", "/listeners", "", "[::1]:%P", "200"},
        {"GET", "/listeners", "", "10.0.0.1:%P", "421"},
        {"GET", "/listeners", "", "localhost.evil.test", "421"},
        // A target in absolute form names the host in place of the Host field: its name is judged
        // alike, and the origin rules then compare with it.
        {"GET", "http://evil.example/hardware/statistics", "", "127.0.0.1", "421"},
        {"GET", "http://evil.example/listeners", "", "", "421"},
        {"POST", "http://evil.example:%P/hardware/command", "", "", "421"},
        {"GET", "http://evil.example?x=1", "", "", "421"},
        {"GET", "http://127.0.0.1@evil.example/listeners", "", "", "421"},
        {"GET", "http://evil.example@127.0.0.1/listeners", "", "", "421"},
        {"GET", "http:///listeners", "", "", "421"},
        {"GET", "http://127.0.0.1:%P/listeners", "", "", "200"},
        // The path starts after the authority, whatever the query holds; the name is judged alike.
        {"GET", "http://127.0.0.1:%P", "", "evil.test:%P", "200"},
        {"GET", "http://127.0.0.1:%P?x=/listeners", "", "", "200"},
        {"GET", "http://evil.example?x=/listeners", "", "127.0.0.1:%P", "421"},
        {"GET", "http://:%P/listeners", "", "", "421"},
        // A scheme this server does not serve asks for nothing here.
        {"GET", "ftp://127.0.0.1:%P/listeners", "", "", "400"},
        {"GET", "HTTP://LOCALHOST:%P/listeners?a=1", "", "evil.test:%P", "200"},
        {"POST", "http://127.0.0.1:%P/hardware/command", "Origin: http://evil.test:%P", "evil.test:%P", "403"},
        {"POST", "http://127.0.0.1:%P/hardware/command", "Origin: http://127.0.0.1:%P", "evil.test:%P", "200"},
    };
    for (const SOriginCase& c : cases) {
        std::vector<std::string> headers;
        if (*c.szHeader) headers.push_back(WithPort(c.szHeader, m_nPort));
        if (*c.szHost) headers.push_back("Host: " + WithPort(c.szHost, m_nPort));
        const int32_t nBefore = m_Counting.m_nCalls;
        const std::string status = Status(c.szMethod, WithPort(c.szPath, m_nPort), headers);
        const std::string row = std::string(c.szMethod) + " " + c.szPath + " [" + c.szHeader + "] Host " + c.szHost;
        EXPECT_EQ(c.szStatus, status) << row;
        // A refused request never reached a page.
        EXPECT_EQ(std::string(c.szStatus) == "200" ? nBefore + 1 : nBefore, m_Counting.m_nCalls.load()) << row;
    }
    // HTTP/1.0 without any Host names nothing and is answered; its target in absolute form does.
    EXPECT_EQ("200", Status("GET", "/listeners", {"Host:"}, "-0"));
    EXPECT_EQ("421", Status("GET", "http://evil.example/listeners", {"Host:"}, "-0"));
}

// The owner names the pages that change state beside the upload pages (the agent: its log's
// clear page under the log's prefix); the list replaces the default.
TEST_F(HttpServerOriginTest, OwnerNamesThePagesThatChangeState) {
    CHttpServer* pServer = static_cast<CHttpServer*>(m_pServer.Get());
    EXPECT_TRUE(pServer->ChangesState(u"/clearlog"));
    EXPECT_TRUE(pServer->ChangesState(u"/hardware/program"));
    EXPECT_FALSE(pServer->ChangesState(u"/log"));
    pServer->SetStatePages({u"/node-clearlog"});
    EXPECT_TRUE(pServer->ChangesState(u"/node-clearlog"));
    EXPECT_FALSE(pServer->ChangesState(u"/clearlog"));
    const int32_t nBefore = m_Counting.m_nCalls;
    EXPECT_EQ("403", Status("GET", "/node-clearlog", {"Sec-Fetch-Site: same-site"}));
    EXPECT_EQ(nBefore, m_Counting.m_nCalls.load());
    EXPECT_EQ("200", Status("GET", "/node-clearlog", {}));
    EXPECT_EQ("200", Status("GET", "/clearlog", {"Sec-Fetch-Site: same-site"}));
    pServer->SetStatePages({u"*"});
    EXPECT_EQ("403", Status("GET", "/anything", {"Referer: http://evil.example/"}));
}

// A Host a page cannot make its own: an IP address, a loopback name, the machine's names, the
// names the owner lists. On a server bound to one outside address or to all addresses, every other
// name is refused (421) before any page runs, so a page that had its name rebound to the node's
// address can neither read nor post. Rows: the Host value (%A the address the client connects to,
// %P the port, %M the machine's host name) and whether it is served.
TEST_F(HttpServerOriginTest, ServerBeyondLoopbackAnswersOnlyItsOwnNames) {
    struct SHostRow {
        const char* szHost;
        bool bServed;
    };
    const SHostRow rows[] = {
        // IP addresses: no page can point one at another machine.
        {"%A:%P", true}, {"%A", true}, {"10.9.9.9:%P", true}, {"[2001:db8::1]:%P", true}, {"[::ffff:10.9.9.9]", true},
        // Loopback names.
        {"localhost:%P", true}, {"LOCALHOST", true}, {"127.0.0.1:%P", true}, {"[::1]:%P", true},
        // The machine's host name, in any case, with the root's dot.
        {"%M:%P", true}, {"%M", true}, {"%M.", true},
        // The names the owner lists.
        {"node7.example:%P", true}, {"NODE7.Example.", true}, {"other.example", true},
        // Any other name, a rebinding page's among them.
        {"evil.test:%P", false}, {"node7.example.evil.test", false}, {"%M.evil.test:%P", false},
        {"localhost.evil.test", false}, {"evil-node7.example", false}, {"2130706433:%P", false}, {"127.1", false},
    };
    std::string machine;
    {
        const std::vector<std::u16string> names = MachineHostNames();
        ASSERT_FALSE(names.empty());
        machine = httpserver::Narrow(names.front());
    }
    struct SBind {
        std::string label;
        std::unique_ptr<COutsideAddress> pAddress;  // null: all addresses, reached on 127.0.0.1
    };
    std::vector<SBind> binds;
    binds.push_back({"one interface address", std::make_unique<COutsideAddress>(COutsideAddress::EKind_Interface)});
    binds.push_back({"one namespace address", std::make_unique<COutsideAddress>(COutsideAddress::EKind_Namespace)});
    binds.push_back({"all addresses", nullptr});
    int32_t nTried = 0;
    for (SBind& bind : binds) {
        if (bind.pAddress && bind.pAddress->Address().empty()) {
            std::printf("[ note ] %s: not tried: %s\n", bind.label.c_str(), bind.pAddress->Reason().c_str());
            continue;
        }
        const std::string listen = bind.pAddress ? bind.pAddress->Address() : "0.0.0.0";
        const std::string connect = bind.pAddress ? bind.pAddress->Address() : "127.0.0.1";
        const std::string prefix = bind.pAddress ? bind.pAddress->ClientPrefix() : "";
        CCountingPages pages;
        TRef<IHttpServer> pServer;
        ASSERT_TRUE(CreateInstanceById(pServer));
        ASSERT_EQ(XRES_OK, pServer->SetMainHandler(&pages));
        static_cast<CHttpServer*>(pServer.Get())->SetAllowedHosts({u"Node7.Example", u" ", u"other.example."});
        int32_t nPort = 0;
        const auto start = [&] {
            std::mt19937 random(uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
            for (int i = 0; i < 20 && !nPort; ++i) {
                const int32_t nTry = 20000 + int32_t(random() % 12000);
                TRef<IWideString> pError;
                const std::u16string url = httpserver::Widen("http://" + listen + ":" + std::to_string(nTry) + "/");
                if (pServer->Start(httpserver::MakeText(url).Get(), pError.Receive(), 1, 4, false) == XRES_OK) nPort = nTry;
            }
        };
        if (bind.pAddress) {
            ASSERT_TRUE(bind.pAddress->RunInside(start)) << bind.label;
        } else {
            start();
        }
        ASSERT_NE(0, nPort) << bind.label;
        ++nTried;
        for (const SHostRow& row : rows) {
            std::string host = row.szHost;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"%A", connect}, {"%M", machine},
                                           {"%P", std::to_string(nPort)}}) {
                for (size_t n = host.find(from); n != std::string::npos; n = host.find(from)) host.replace(n, 2, to);
            }
            const int32_t nBefore = pages.m_nCalls;
            const std::string status =
                RunCommand(prefix + "timeout 20 curl -sS -o /dev/null -w '%{http_code}' -H 'Host: " + host + "' http://" +
                           connect + ":" + std::to_string(nPort) + "/listeners 2>&1")
                    .output;
            EXPECT_EQ(row.bServed ? "200" : "421", status) << bind.label << ": Host " << host;
            EXPECT_EQ(row.bServed ? nBefore + 1 : nBefore, pages.m_nCalls.load()) << bind.label << ": Host " << host;
        }
        // The origin rule holds beside it: a page of another origin posts with a Host the
        // server answers (its own address), and is refused for its Origin.
        EXPECT_EQ("403", RunCommand(prefix + "timeout 20 curl -sS -o /dev/null -w '%{http_code}' -d x -H 'Origin: "
                                    "http://evil.test' http://" + connect + ":" + std::to_string(nPort) + "/listeners 2>&1")
                             .output)
            << bind.label;
        (void)pServer->Stop();
    }
    if (nTried == 1) GTEST_SKIP() << "no address beyond loopback to bind to one: only all addresses were tried";
}

TEST(HttpServerOriginRules, OriginsAndHosts) {
    EXPECT_TRUE(SameHttpOrigin(u"http://127.0.0.1:8080", false, u"127.0.0.1:8080"));
    EXPECT_TRUE(SameHttpOrigin(u"http://127.0.0.1:8080/hardware/?a=1", false, u"127.0.0.1:8080"));
    EXPECT_TRUE(SameHttpOrigin(u"http://host", false, u"host:80"));
    EXPECT_TRUE(SameHttpOrigin(u"https://host", true, u"host"));
    EXPECT_TRUE(SameHttpOrigin(u"http://[::1]:81", false, u"[::1]:81"));
    EXPECT_FALSE(SameHttpOrigin(u"https://127.0.0.1:8080", false, u"127.0.0.1:8080"));
    EXPECT_FALSE(SameHttpOrigin(u"http://127.0.0.1:8080", true, u"127.0.0.1:8080"));
    EXPECT_FALSE(SameHttpOrigin(u"http://127.0.0.1:8081", false, u"127.0.0.1:8080"));
    EXPECT_FALSE(SameHttpOrigin(u"http://user@127.0.0.1:8080", false, u"127.0.0.1:8080"));
    EXPECT_FALSE(SameHttpOrigin(u"null", false, u"127.0.0.1:8080"));
    EXPECT_FALSE(SameHttpOrigin(u"file:///etc", false, u"127.0.0.1:8080"));
    EXPECT_FALSE(SameHttpOrigin(u"http://127.0.0.1:8080", false, u""));
    EXPECT_FALSE(SameHttpOrigin(u"http://127.0.0.1:99999", false, u"127.0.0.1:99999x"));

    for (const char16_t* psz : {u"127.0.0.1", u"127.255.0.9", u"localhost", u"LocalHost", u"::1", u"0:0:0:0:0:0:0:1",
                                u"::ffff:127.0.0.1"}) {
        EXPECT_TRUE(IsLoopbackHostName(psz)) << httpserver::Narrow(psz);
    }
    for (const char16_t* psz : {u"128.0.0.1", u"0.0.0.0", u"127.1", u"localhost.", u"x.localhost", u"evil.test", u"::2",
                                u"", u"0x7f.0.0.1"}) {
        EXPECT_FALSE(IsLoopbackHostName(psz)) << httpserver::Narrow(psz);
    }
    const std::vector<std::u16string> loopback{u"127.0.0.1"}, all{u"0.0.0.0"}, named{u"127.0.0.1", u"node7"};
    EXPECT_TRUE(HostAnsweredBy(u"localhost:80", true, loopback, {}));
    EXPECT_FALSE(HostAnsweredBy(u"evil.test:80", true, loopback, {}));
    EXPECT_FALSE(HostAnsweredBy(u"", true, loopback, {}));
    EXPECT_TRUE(HostAnsweredBy(u"", false, loopback, {}));
    // Bound beyond loopback, a foreign name was answered too: a rebinding page's among them.
    EXPECT_FALSE(HostAnsweredBy(u"evil.test:80", true, all, {}));
    EXPECT_FALSE(HostAnsweredBy(u"evil.test:80", true, named, {}));
    EXPECT_TRUE(HostAnsweredBy(u"node7:80", true, named, {}));  // a listen name
    EXPECT_EQ(u"::1", HostOfAuthority(u"[::1]:80"));
    EXPECT_EQ(u"node", HostOfAuthority(u"NODE:8080"));
}

// The Host rule by itself: what a server bound to loopback only, to one outside address and to
// all addresses answers, with the machine's names and a listed one given as the session gives them.
TEST(HttpServerOriginRules, HostRuleByBind) {
    const std::vector<std::u16string> loopback{u"127.0.0.1"}, outside{u"192.0.2.7"}, all{u"0.0.0.0"};
    const std::vector<std::u16string> names{u"node7.example.org", u"node7", u"panel.example"};
    struct SRow {
        const char16_t* szHost;
        bool bLoopback, bOutside, bAll;
    };
    const SRow rows[] = {
        {u"127.0.0.1:8080", true, true, true},
        {u"127.9.9.9", true, true, true},
        {u"[::1]:8080", true, true, true},
        {u"localhost", true, true, true},
        {u"LocalHost:1", true, true, true},
        // The address a server listens on; any other address only beyond loopback.
        {u"192.0.2.7:8080", false, true, true},
        {u"10.0.0.1:8080", false, true, true},
        {u"[2001:db8::5]:8080", false, true, true},
        // The machine's names, short and fully qualified, and a listed name: on every bind.
        {u"node7:8080", true, true, true},
        {u"NODE7.Example.Org.", true, true, true},
        {u"panel.example", true, true, true},
        // Names that only look like them.
        {u"node7.example", false, false, false},
        {u"node7.example.org.evil.test", false, false, false},
        {u"evil-node7", false, false, false},
        {u"localhost.evil.test", false, false, false},
        {u"0x7f.1", false, false, false},
        {u"2130706433", false, false, false},
        {u"node7:80x", false, false, false},
    };
    for (const SRow& row : rows) {
        const std::string text = httpserver::Narrow(row.szHost);
        EXPECT_EQ(row.bLoopback, HostAnsweredBy(row.szHost, true, loopback, names)) << text << " on loopback";
        EXPECT_EQ(row.bOutside, HostAnsweredBy(row.szHost, true, outside, names)) << text << " on one address";
        EXPECT_EQ(row.bAll, HostAnsweredBy(row.szHost, true, all, names)) << text << " on all addresses";
    }
    for (const char16_t* psz : {u"10.0.0.1", u"::1", u"2001:db8::5", u"::ffff:10.0.0.1"}) {
        EXPECT_TRUE(IsIpLiteralHost(psz)) << httpserver::Narrow(psz);
    }
    for (const char16_t* psz : {u"", u"127.1", u"0x7f000001", u"node7", u"10.0.0.1.", u"[::1]"}) {
        EXPECT_FALSE(IsIpLiteralHost(psz)) << httpserver::Narrow(psz);
    }
    EXPECT_EQ(u"node7.example", HostNameKey(u"Node7.EXAMPLE."));
    // The machine's names: its host name and that name's first label, in the rule's form.
    char buffer[256] = {};
    ASSERT_EQ(0, gethostname(buffer, sizeof(buffer) - 1));
    RefreshMachineHostNames();
    const std::vector<std::u16string> machine = MachineHostNames();
    const std::u16string key = HostNameKey(httpserver::Widen(buffer));
    EXPECT_NE(machine.end(), std::find(machine.begin(), machine.end(), key));
    EXPECT_NE(machine.end(), std::find(machine.begin(), machine.end(), key.substr(0, key.find(u'.'))));
}

// An upgrade is refused for a foreign Host (421) and for an Origin of another scheme (403); the
// server's own origin is upgraded.
TEST_F(HttpServerOriginTest, WebSocketUpgradeChecksHostAndScheme) {
    const std::string code = R"PY(
def upgrade(host, origin):
    s = socket.create_connection(('127.0.0.1', PORT), timeout=10)
    s.sendall(('GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
               'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
               'Origin: %s\r\n\r\n' % (host, origin)).encode())
    answer = s.recv(4096).decode('latin-1')
    s.close()
    return answer.split(' ')[1] if ' ' in answer else 'none'
own = '127.0.0.1:%d' % PORT
print(upgrade(own, 'http://' + own), upgrade(own, 'https://' + own),
      upgrade('evil.test:%d' % PORT, 'http://evil.test:%d' % PORT))
)PY";
    EXPECT_EQ("101 403 421\n", Python(code).output);
}

// Pages that take no body read a small one at most; the action pages take large ones.
TEST_F(HttpServerOriginTest, BodiesBeyondTheSmallLimitOnlyForActionPages) {
    const std::string path = TestTempPath("qf_body_" + std::to_string(m_nPort));
    {
        FILE* p = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, p);
        const std::string bytes = DigitText(kHttpSmallBody + 1);
        std::fwrite(bytes.data(), 1, bytes.size(), p);
        std::fclose(p);
    }
    const std::string post = "-o /dev/null -w '%{http_code}' -H 'Content-Type: application/octet-stream' --data-binary @" + path + " ";
    EXPECT_EQ("413", Curl(post + "'" + Url("/listeners") + "'").output);
    EXPECT_EQ("413", Curl(post + "-H 'Transfer-Encoding: chunked' '" + Url("/listeners") + "'").output);
    EXPECT_EQ("200", Curl(post + "'" + Url("/hardware/command") + "'").output);
    EXPECT_EQ("200", Curl(post + "-H 'Transfer-Encoding: chunked' '" + Url("/backup") + "'").output);
    EXPECT_EQ("200", Curl("-o /dev/null -w '%{http_code}' --data-binary 12345 '" + Url("/listeners") + "'").output);
    // A page that changes state without taking uploads keeps the small limit.
    EXPECT_EQ("413", Curl(post + "'" + Url("/clearlog") + "'").output);
    // An owner that serves other upload pages names them.
    static_cast<CHttpServer*>(m_pServer.Get())->SetActionPages({u"/upload"});
    EXPECT_EQ("200", Curl(post + "'" + Url("/upload") + "'").output);
    EXPECT_EQ("413", Curl(post + "'" + Url("/hardware/command") + "'").output);
    std::remove(path.c_str());
    EXPECT_TRUE(WaitUntil([] { return HttpServerBodyBytes() == 0; }, std::chrono::milliseconds(10000)));
}

// Bodies held at once share one budget: a body that does not fit is answered 503 with
// Retry-After, and the budget comes back when the holder goes.
TEST_F(HttpServerOriginTest, BodiesShareOneBudget) {
    const std::string code = R"PY(
held = socket.create_connection(('127.0.0.1', PORT), timeout=20)
held.sendall(b'POST /backup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n')
chunk = b'x' * (1 << 20)
for i in range(80):
    held.sendall(chunk)
# The held body's bytes reach the server's buffer in their time; until then a second body fits.
for attempt in range(80):
    time.sleep(0.25)
    s = socket.create_connection(('127.0.0.1', PORT), timeout=20)
    s.sendall(b'POST /hardware/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n')
    s.settimeout(0.5)
    try:
        answer = s.recv(4096).decode('latin-1')
    except socket.timeout:
        answer = ''
    s.close()
    if answer:
        break
print(answer.split('\r\n')[0], 'Retry-After: 10' in answer)
small = socket.create_connection(('127.0.0.1', PORT), timeout=20)
small.sendall(b'POST /hardware/command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello')
print(small.recv(4096).decode('latin-1').split('\r\n')[0])
small.close()
held.close()
)PY";
    // 80 MiB sent: seconds under an instrumented build on a loaded machine.
    EXPECT_EQ("HTTP/1.1 503 Service Unavailable True\nHTTP/1.1 200 OK\n", Python(code, 120).output);
    EXPECT_TRUE(WaitUntil([] { return HttpServerBodyBytes() == 0; }, std::chrono::milliseconds(20000))) << HttpServerBodyBytes();
}

// After an answer that closes the connection the server sends the end of the stream at once: a
// client that reads to it is done in well under the 60 s the server waits for its close.
TEST_F(HttpServerOriginTest, CloseAnswerEndsTheStreamFirst) {
    const std::string code = R"PY(
s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
s.sendall(b'GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
start = time.time()
data = b''
while True:
    got = s.recv(65536)
    if not got:
        break
    data += got
print(data.split(b'\r\n')[0].decode(), data.endswith(b'ran'), time.time() - start < 10)
)PY";
    EXPECT_EQ("HTTP/1.1 200 OK True True\n", Python(code).output);
}
