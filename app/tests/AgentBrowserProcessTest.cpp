// AgentBrowserProcessTest.cpp: the admin port against the operator's browser and hostile peers:
// a page of another loopback origin, opened in headless Chromium, tries to run programs through
// "/hardware/command" (a multipart form, a URL-encoded form, a no-cors fetch, an image without a
// referrer) and to empty the event log with an image of "/clearlog", and nothing runs and the log
// keeps its events, while the agent's own "/hardware/" form still runs its sample; the pages that
// take posted fields refuse them by GET or HEAD (405) and in the query of a POST (400); large
// bodies sent at once to an agent under an address-space limit are answered 413 or 503 and the
// agent goes on answering.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// A minimal DevTools client: opens the page target's WebSocket (no Origin, which DevTools
// refuses), evaluates expressions and waits, bounded, for a condition on the page.
constexpr const char* kDevToolsClient = R"PY(
import base64, json, os, socket, struct, sys, time, urllib.request
profile, port_file = sys.argv[1], sys.argv[2]
deadline = time.time() + 150
while not os.path.exists(port_file) and time.time() < deadline:
    time.sleep(0.1)
debug_port = int(open(port_file).read().split()[0])
page = None
while page is None and time.time() < deadline:
    targets = json.load(urllib.request.urlopen('http://127.0.0.1:%d/json' % debug_port, timeout=10))
    pages = [t for t in targets if t.get('type') == 'page' and '/hardware/' in t.get('url', '')]
    page = pages[0] if pages else None
    if page is None:
        time.sleep(0.2)
url = page['webSocketDebuggerUrl'][len('ws://'):]
hostport, path = url.split('/', 1)
s = socket.create_connection((hostport.split(':')[0], int(hostport.split(':')[1])), timeout=30)
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(('GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' % (path, hostport, key)).encode())
pending = b''
while b'\r\n\r\n' not in pending:
    pending += s.recv(4096)
pending = pending.split(b'\r\n\r\n', 1)[1]
def take(n):
    global pending
    while len(pending) < n:
        got = s.recv(65536)
        if not got:
            raise SystemExit('devtools closed')
        pending += got
    out, pending = pending[:n], pending[n:]
    return out
def message():
    data = b''
    while True:
        b0, b1 = take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack('>H', take(2))[0]
        elif n == 127:
            n = struct.unpack('>Q', take(8))[0]
        data += take(n)
        if b0 & 0x80:
            return data
next_id = [0]
def call(method, params):
    next_id[0] += 1
    text = json.dumps({'id': next_id[0], 'method': method, 'params': params}).encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    if len(text) < 126:
        head += bytes([0x80 | len(text)])
    else:
        head += bytes([0x80 | 126]) + struct.pack('>H', len(text))
    s.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(text)))
    while True:
        answer = json.loads(message())
        if answer.get('id') == next_id[0]:
            return answer
def evaluate(expression):
    answer = call('Runtime.evaluate', {'expression': expression, 'returnByValue': True})
    return answer.get('result', {}).get('result', {}).get('value')
# Submits the form once its page has loaded; again when the page still shows the form after a
# while (a submit made while the page was being set up is lost).
text = ''
submitted = 0
while time.time() < deadline and 'executeAndWait' not in text:
    state = evaluate('document.readyState + " " + location.pathname + " " + document.forms.length')
    if state == 'complete /hardware/ 1' and time.time() - submitted > 15:
        evaluate('document.forms[0].submit()')
        submitted = time.time()
    time.sleep(0.3)
    text = evaluate('document.body ? document.body.innerText : ""') or ''
print(text)
print('last state:', state, file=sys.stderr)
)PY";

std::string HtmlEscaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '<') out += "&lt;";
        else if (ch == '>') out += "&gt;";
        else if (ch == '"') out += "&quot;";
        else if (ch == '&') out += "&amp;";
        else out += ch;
    }
    return out;
}

std::string Commands(const std::string& sMarker) {
    return "<commands><command id=\"executeAndWait\" name=\"5\">touch " + sMarker + "</command></commands>";
}

class AgentBrowserProcessTest : public ProcessFixture {
protected:
    std::filesystem::path Exe() const { return std::filesystem::path(StateFolder()) / "agent" / "exe"; }

    // Starts the agent from its own copy of the executable, through sPrefix (a program that runs
    // the rest, such as prlimit) when given.
    SChild StartAgent(int32_t nPort, const std::vector<std::string>& prefix = {}) {
        std::filesystem::create_directories(Exe());
        const std::filesystem::path program = Exe() / "quenfold";
        if (!std::filesystem::exists(program)) {
            std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
            std::error_code error;
            std::filesystem::copy_file(std::string(QUENFOLD_EXECUTABLE) + ".map", Exe() / "quenfold.map", error);
        }
        std::vector<std::string> args = prefix;
        args.push_back(program.string());
        args.push_back("--httpadmin=" + Url(nPort));
        args.push_back("--settings=" + StateFolder() + "/agent/settings/");
        const std::string first = args.front();
        args.erase(args.begin());
        return Start(first, args);
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    // Chromium's flags for a run that keeps to this machine, with a new profile folder.
    std::string ChromiumCommand(const std::string& sProfile) const {
        return std::string("timeout 180 ") + kChromium +
               " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
               " --disable-component-update --disable-sync --disable-dev-shm-usage --user-data-dir=" + sProfile;
    }
    bool Marker(const std::string& sName) const { return std::filesystem::exists(Exe() / sName); }
};

}  // namespace

TEST_F(AgentBrowserProcessTest, PageOfAnotherOriginRunsNothingOwnFormStillRuns) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (" << kChromium << ")";
    const int32_t nPort = FreePort();
    const SChild agent = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);

    // The attacking page, on another loopback origin.
    const int32_t nPagePort = FreePort();
    const std::filesystem::path site = std::filesystem::path(StateFolder()) / "site";
    std::filesystem::create_directories(site);
    const std::string target = Url(nPort) + "/hardware/command";
    std::ofstream(site / "attack.html")
        << "<!DOCTYPE html><html><body>\n"
        << "<iframe name=\"f1\"></iframe><iframe name=\"f2\"></iframe>\n"
        << "<form id=\"m\" target=\"f1\" method=\"post\" enctype=\"multipart/form-data\" action=\"" << target << "\">"
        << "<textarea name=\"command\">" << HtmlEscaped(Commands("multipart.txt")) << "</textarea></form>\n"
        << "<form id=\"u\" target=\"f2\" method=\"post\" action=\"" << target << "\">"
        << "<input name=\"command\" value=\"" << HtmlEscaped(Commands("urlencoded.txt")) << "\"></form>\n"
        << "<img referrerpolicy=\"no-referrer\" src=\"" << target << "?command=" << FormEscaped(Commands("image.txt"))
        << "\">\n"
        << "<img referrerpolicy=\"no-referrer\" src=\"" << Url(nPort) << "/clearlog\">\n<script>\n"
        << "document.getElementById('m').submit();\ndocument.getElementById('u').submit();\n"
        << "fetch('" << target << "', {method: 'POST', mode: 'no-cors', body: new URLSearchParams({command: '"
        << Commands("fetch.txt") << "'})}).catch(function () {});\n"
        << "</script></body></html>\n";
    const SChild pages = Start("/usr/bin/python3", {"-m", "http.server", std::to_string(nPagePort), "--bind", "127.0.0.1",
                                                    "--directory", site.string()});
    bool bServing = false;
    for (int i = 0; i < 100 && !bServing; ++i) {
        bServing = Shell("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(nPagePort) + "/attack.html")
                       .find("<form") != std::string::npos;
        if (!bServing) SleepMs(100);
    }
    ASSERT_TRUE(bServing) << Output(pages);

    // The events the log holds before the attack (its start at least): the clear page would hand
    // them out and forget them.
    auto events = [&](const std::string& sLog) {
        size_t nCount = 0;
        for (size_t n = sLog.find("eventtime="); n != std::string::npos; n = sLog.find("eventtime=", n + 1)) ++nCount;
        return nCount;
    };
    const size_t nEventsBefore =
        events(Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)"));
    EXPECT_LE(1u, nEventsBefore);

    const std::string profile = StateFolder() + "/profile-attack";
    const std::string dom = Shell(ChromiumCommand(profile) + " --virtual-time-budget=15000 --dump-dom http://127.0.0.1:" +
                                  std::to_string(nPagePort) + "/attack.html 2>/dev/null");
    EXPECT_NE(std::string::npos, dom.find("<iframe")) << dom;
    // All four reached the agent and were refused there; none ran.
    // The image carries neither Origin nor Referer: its "Sec-Fetch-Site" names it.
    std::string log;
    auto refused = [&](const std::string& sText) {
        size_t nCount = 0;
        for (size_t n = log.find(sText); n != std::string::npos; n = log.find(sText, n + 1)) ++nCount;
        return nCount;
    };
    for (int i = 0; i < 100; ++i) {
        log = Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
        if (refused("/hardware/command from another origin") >= 4 && refused("/clearlog from another origin") >= 1) break;
        SleepMs(200);
    }
    // The image of the clear page was refused too, and the log kept every event it held.
    EXPECT_EQ(1u, refused("refused GET /clearlog from another origin (Sec-Fetch-Site: same-site)")) << log;
    EXPECT_LE(nEventsBefore + 5, events(log)) << log;
    EXPECT_EQ(3u, refused("refused POST /hardware/command from another origin (Origin: http://127.0.0.1:" +
                          std::to_string(nPagePort) + ")")) << log;
    EXPECT_EQ(1u, refused("refused GET /hardware/command from another origin (Sec-Fetch-Site: same-site)")) << log;
    SleepMs(1000);  // a command that slipped through would have run by now
    for (const char* szMarker : {"multipart.txt", "urlencoded.txt", "fetch.txt", "image.txt"}) {
        EXPECT_FALSE(Marker(szMarker)) << szMarker << " ran";
    }

    // The agent's own form, submitted from its own page, runs its sample.
    const std::string ownProfile = StateFolder() + "/profile-own";
    const std::string client = StateFolder() + "/devtools.py";
    std::ofstream(client) << kDevToolsClient;
    const SChild browser =
        Start("/bin/sh", {"-c", "exec " + ChromiumCommand(ownProfile) + " --remote-debugging-port=0 " + Url(nPort) +
                                    "/hardware/"});
    const std::string answer = Shell("timeout 170 python3 " + client + " " + ownProfile + " " + ownProfile +
                                     "/DevToolsActivePort 2>&1");
    EXPECT_NE(std::string::npos, answer.find("executeAndWait 5 - ok")) << answer << Output(browser);
}

// The three pages that take posted fields refuse them by GET and HEAD (405, "Allow: POST") and in
// the query of a POST (400): no command runs, no program is applied, no backup is stored. The
// sender's way (fields posted, the backup's name in the query) works. The log's clear page is
// refused to another site, also from inside a zip of pages, and works for its reader.
TEST_F(AgentBrowserProcessTest, PostedFieldsOnlyByPostAndTheLogKeptFromOtherSites) {
    const int32_t nPort = FreePort();
    const SChild agent = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    const std::filesystem::path backup = std::filesystem::path(StateFolder()) / "agent" / "Backup";
    const std::string command = FormEscaped(Commands("byget.txt"));
    const std::string sPackage = StateFolder() + "/package.bin";
    std::ofstream(sPackage, std::ios::binary) << std::string("PK\3\4not really a package");
    auto status = [&](const std::string& sArgs, const std::string& sPath) {
        return Shell("curl -s --max-time 30 -o /dev/null -w '%{http_code}' " + sArgs + " '" + Url(nPort) + sPath + "'");
    };
    struct SRefusal {
        const char* szArgs;
        std::string path;
        const char* szStatus;
    };
    const SRefusal refusals[] = {
        {"", "/hardware/command?command=" + command, "405"},
        {"-I", "/hardware/command?command=" + command, "405"},
        {"-X PUT", "/hardware/command?command=" + command, "405"},
        {"", "/backup?name=byget.bin&data=stored", "405"},
        {"-I", "/backup?name=byget.bin&data=stored", "405"},
        {"", "/hardware/program?program=PK", "405"},
        {"-I", "/hardware/program", "405"},
        // A POST whose query supplies the posted field.
        {"--data-binary x", "/hardware/command?command=" + command, "400"},
        {"-F other=1", "/hardware/command?a=1&%63ommand=" + command, "400"},
        {"-F name=x", "/backup?name=byquery.bin&data=stored", "400"},
        {"-F other=1", "/hardware/program?Program=PK", "400"},
    };
    for (const SRefusal& r : refusals) {
        EXPECT_EQ(r.szStatus, status(r.szArgs, r.path)) << r.szArgs << " " << r.path;
    }
    const std::string allow = Shell("curl -s --max-time 30 -D - -o /dev/null '" + Url(nPort) + "/hardware/command?command=" +
                                    command + "' | tr -d '\\r'");
    EXPECT_NE(std::string::npos, allow.find("HTTP/1.1 405 ")) << allow;
    EXPECT_NE(std::string::npos, allow.find("\nAllow: POST\n")) << allow;
    // A command that slipped through runs at once: the marker of a posted one shows when.
    EXPECT_EQ("200", status("--form-string 'command=" + Commands("posted.txt") + "'", "/hardware/command"));
    EXPECT_TRUE(Marker("posted.txt"));
    EXPECT_FALSE(Marker("byget.txt"));
    std::error_code error;
    EXPECT_FALSE(std::filesystem::exists(backup / "byget.bin", error));
    EXPECT_FALSE(std::filesystem::exists(backup / "byquery.bin", error));
    EXPECT_EQ(std::string::npos, Output(agent).find("Uploaded new program")) << Output(agent);
    // The sender's way: the name in the query, the data posted.
    EXPECT_EQ("200", status("-F data=@" + sPackage, "/backup?name=posted.bin"));
    EXPECT_TRUE(std::filesystem::exists(backup / "posted.bin", error));

    auto log = [&] {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    };
    auto events = [](const std::string& sLog) {
        size_t nCount = 0;
        for (size_t n = sLog.find("eventtime="); n != std::string::npos; n = sLog.find("eventtime=", n + 1)) ++nCount;
        return nCount;
    };
    const size_t nBefore = events(log());
    ASSERT_LE(1u, nBefore);
    EXPECT_EQ("403", status("-H 'Sec-Fetch-Site: cross-site'", "/clearlog"));
    EXPECT_EQ("403", status("-H 'Referer: http://127.0.0.1:1/attack.html'", "/clearlog"));
    EXPECT_EQ("403", status("-I -H 'Sec-Fetch-Site: same-site'", "/clearlog"));
    // The zip of pages reads pages: the clear page is not one of them.
    EXPECT_EQ("200", status("-H 'Sec-Fetch-Site: cross-site'", "/listeners.zip?filter=%2Fclearlog"));
    const std::string kept = log();
    EXPECT_LE(nBefore + 3, events(kept)) << kept;
    EXPECT_NE(std::string::npos, kept.find("refused GET /clearlog from another origin (Sec-Fetch-Site: cross-site)")) << kept;
    // Its reader, without browser headers, takes the events and the log forgets them.
    const std::string taken = Shell("curl -s --max-time 10 " + Url(nPort) + "/clearlog | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    EXPECT_LE(nBefore + 3, events(taken)) << taken;
    EXPECT_GT(events(taken), events(log()));
}

// Three bodies of 400 MiB at once, to an agent whose address space is limited to 3 GiB: the page
// that takes no body refuses its body at once, the action page takes what the shared budget
// holds and answers 503 beyond it; the agent neither aborts nor restarts and answers afterwards.
TEST_F(AgentBrowserProcessTest, LargeBodiesAtOnceUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#endif
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    const int32_t nPort = FreePort();
    const SChild agent = StartAgent(nPort, {"/usr/bin/prlimit", "--as=3221225472", "--"});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(agent);
    const std::string code = R"PY(
import socket, sys, threading
PORT = int(sys.argv[1])
SIZE = 400 << 20
results = {}
def post(name, path):
    s = socket.create_connection(('127.0.0.1', PORT), timeout=120)
    answer = []
    def read():
        data = b''
        try:
            while b'\r\n' not in data:
                got = s.recv(4096)
                if not got:
                    break
                data += got
        except OSError:
            pass
        answer.append(data)
    # The answer may come before the body is sent (a refusal): it is read as it comes.
    reader = threading.Thread(target=read)
    reader.start()
    s.sendall(('POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n'
               'Content-Length: %d\r\n\r\n' % (path, PORT, SIZE)).encode())
    chunk = b'x' * (1 << 20)
    sent = 0
    try:
        while sent < SIZE and reader.is_alive():
            s.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    reader.join(120)
    results[name] = (answer[0] if answer else b'').split(b'\r\n')[0].decode('latin-1')
    s.close()
threads = [threading.Thread(target=post, args=('listeners', '/listeners'))]
threads += [threading.Thread(target=post, args=('command%d' % i, '/hardware/command')) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join(180)
statuses = sorted(results[k].split(' ')[1] if ' ' in results.get(k, '') else 'none' for k in results if k != 'listeners')
print(results.get('listeners', 'none').split(' ')[1] if ' ' in results.get('listeners', '') else 'none', ' '.join(statuses))
)PY";
    const std::string script = StateFolder() + "/bodies.py";
    std::ofstream(script) << code;
    const std::string statuses = Shell("timeout 240 python3 " + script + " " + std::to_string(nPort) + " 2>&1");
    // The page without a body refuses at once; the budget of 1 GiB holds two bodies of 400 MiB at
    // most, so at least one of the three is refused for now, and every one is answered. A body
    // taken whole reaches the command page, which answers 400: it holds no commands document.
    EXPECT_EQ(0u, statuses.rfind("413 ", 0)) << statuses << Output(agent);
    EXPECT_NE(std::string::npos, statuses.find(" 503")) << statuses;
    EXPECT_NE(std::string::npos, statuses.find(" 400")) << statuses;
    EXPECT_EQ(std::string::npos, statuses.find("none")) << statuses;
    EXPECT_NE(std::string::npos, Shell("curl -s --max-time 20 " + Url(nPort) + "/hardware/statistics -o /dev/null -w '%{http_code}'")
                                     .find("200"));
    const std::string time = Shell("curl -s --max-time 20 --form-string 'command=<commands><command id=\"gettime\"/></commands>' " +
                                   Url(nPort) + "/hardware/command");
    EXPECT_FALSE(time.empty());
    EXPECT_EQ(std::string::npos, time.find_first_not_of("0123456789")) << time;
    // One start only: the agent did not abort and start again.
    const std::string output = Output(agent);
    size_t nStarts = 0;
    for (size_t n = output.find("Listening admin:"); n != std::string::npos; n = output.find("Listening admin:", n + 1)) ++nStarts;
    EXPECT_EQ(1u, nStarts) << output;
    EXPECT_EQ(kTimedOut, Wait(agent, 100)) << output;  // still running
}
