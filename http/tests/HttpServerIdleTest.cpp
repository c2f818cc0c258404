// HttpServerIdleTest.cpp: idle keep-alive connections: they cost the server's session threads
// (nearly) nothing while they wait, an idle session still answers its next request at once, and
// it still closes at its idle limit.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "http/tests/HttpServerFixture.h"
#include "testing/TestTemp.h"

namespace {

// Opens N keep-alive connections and has each answered once, so that every session waits in
// Idle. Then reads, over WAIT seconds, how often the server's session threads ("HTTP Session...")
// were switched to: each step of a sleeping session costs at least one such switch. Prints
// "SWITCHES <n>", then "NEXT <ms>" for a request on one of the idle connections, and "ALIVE <k>"
// for how many of the connections the server still kept open.
const char kIdleClient[] = R"PY(
import glob
N, WAIT = int(sys.argv[1]), float(sys.argv[2])
REQ = b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"

def answer(s):
    data = b""
    while b"hello world" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    return True

def switches():
    total = 0
    for task in glob.glob("/proc/%d/task/*" % SERVER):
        try:
            with open(task + "/comm") as f:
                if not f.read().startswith("HTTP Session"):
                    continue
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

socks = []
for i in range(N):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(REQ)
    if not answer(s):
        print("NOANSWER %d" % i)
        sys.exit(0)
    socks.append(s)
time.sleep(1.5)  # the last answers' sessions settle into their long sleep (a young one looks again after a second)
before = switches()
time.sleep(WAIT)
print("SWITCHES %d" % (switches() - before))
t0 = time.time()
socks[N // 2].sendall(REQ)
ok = answer(socks[N // 2])
print("NEXT %d" % int((time.time() - t0) * 1000) if ok else "NEXT none")
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        alive += 0 if s.recv(1) == b"" else 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
    s.close()
print("ALIVE %d" % alive)
)PY";

class HttpServerIdleTest : public HttpServerTest {
protected:
    SCommandResult RunPython(const std::string& code, const std::string& args) const {
        // A script of the call's own: a test may run several at once on one server.
        const std::string path = MakeTestTempFileWith("qf_http_idle_" + std::to_string(m_nPort) + "_",
                                                      "import socket, sys, time\nPORT = " + std::to_string(m_nPort) +
                                                          "\nSERVER = " + std::to_string(::getpid()) + "\n" + code);
        const CTestTempRemover removeScript(path);
        if (path.empty()) return {};
        return RunCommand("timeout 60 python3 " + path + " " + args + " 2>&1");
    }
    // The number after szWord at the start of a line of the output; -1 when there is none.
    static int64_t Figure(const std::string& output, const std::string& word) {
        const size_t nAt = output.find(word + " ");
        if (nAt == std::string::npos || (nAt > 0 && output[nAt - 1] != '\n')) return -1;
        const std::string rest = output.substr(nAt + word.size() + 1);
        if (rest.empty() || rest[0] < '0' || rest[0] > '9') return -1;
        return std::stoll(rest);
    }
};

// 300 idle keep-alive sessions over 4 s: stepping each every 2 s would switch the session threads
// to them hundreds of times; sleeping until their socket or their limit, nearly never.
TEST_F(HttpServerIdleTest, IdleKeepAliveConnectionsCostNoStepsAndStillAnswerAtOnce) {
    const SCommandResult r = RunPython(kIdleClient, "300 4");
    const int64_t nSwitches = Figure(r.output, "SWITCHES");
    ASSERT_GE(nSwitches, 0) << r.output;
    EXPECT_LT(nSwitches, 60) << r.output;
    const int64_t nNextMs = Figure(r.output, "NEXT");
    ASSERT_GE(nNextMs, 0) << r.output;
    EXPECT_LT(nNextMs, 2000) << r.output;  // woken by its socket, not by a timer
    EXPECT_EQ(300, Figure(r.output, "ALIVE")) << r.output;
}

// An idle session still closes at its idle limit (150 s of kernel time, 1.5 s at a hundred times
// real time), neither before it nor long after. Other clients' requests keep the session threads
// turning meanwhile, as a server in use has them.
TEST_F(HttpServerIdleTest, IdleSessionStillClosesAtItsIdleLimit) {
    m_Kernel.SpeedUp();  // 100 times real time
    const SCommandResult r = Python(R"(
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
s.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
data = b""
while b"hello world" not in data:
    data += s.recv(65536)
t0 = time.time()
s.setblocking(False)
closed = None
while time.time() - t0 < 25:
    try:
        if s.recv(1) == b"":
            closed = time.time() - t0
            break
    except BlockingIOError:
        pass
    except OSError:
        closed = time.time() - t0
        break
    other = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    other.sendall(b"GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    while other.recv(65536):
        pass
    other.close()
    time.sleep(0.2)
print("CLOSED %d" % int(closed * 1000) if closed is not None else "OPEN")
)");
    const int64_t nClosedMs = Figure(r.output, "CLOSED");
    ASSERT_GE(nClosedMs, 0) << r.output;
    EXPECT_GE(nClosedMs, 1000) << r.output;  // 100 s of kernel time: not yet
    EXPECT_LT(nClosedMs, 20000) << r.output;
}

}  // namespace
