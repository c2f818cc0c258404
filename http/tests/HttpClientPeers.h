// HttpClientPeers.h: servers the client tests talk to on loopback: nginx with a config of the
// test's own, and a scripted python3 server for answers no real server gives (a body cut off, a
// stalled body, redirect chains), with a hit count per path.
#pragma once
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/tests/HttpServerFixture.h"
#include "testing/TestTemp.h"

// A free TCP port on 127.0.0.1 (as the system hands one out; another process may take it before
// the test binds it, which the callers' start-up checks catch).
inline int32_t FreeLoopbackPort() {
    const SCommandResult r =
        RunCommand("python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'");
    return std::atoi(r.output.c_str());
}

// nginx serving a folder of the test, started in SetUp and stopped by its master's pid.
class CNginxPeer {
public:
    // Starts nginx with the server block body szLocations (inside "server { listen ...; root ...;").
    bool Start(const std::string& locations) {
        if (RunCommand("command -v nginx >/dev/null 2>&1 || test -x /usr/sbin/nginx").nStatus != 0) return false;
        m_Dir = TestTempPath("qf_nginx_" + std::to_string(::getpid()) + "_" + std::to_string(++s_nCount));
        (void)RunCommand("rm -rf " + m_Dir + " && mkdir -p " + m_Dir + "/www " + m_Dir + "/tmp");
        for (int nTry = 0; nTry < 5; ++nTry) {
            m_nPort = FreeLoopbackPort();
            // Started by root, nginx's workers would run as nobody, who may not enter the test's
            // temporary folder (a run's own folder is private): they run as root then.
            const std::string conf =
                std::string(::geteuid() == 0 ? "user root;\n" : "") +
                "worker_processes 1;\npid " + m_Dir + "/nginx.pid;\nerror_log " + m_Dir + "/error.log;\n"
                "events { worker_connections 256; }\n"
                "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                "  client_body_temp_path " + m_Dir + "/tmp;\n  proxy_temp_path " + m_Dir + "/tmp;\n"
                "  fastcgi_temp_path " + m_Dir + "/tmp;\n  uwsgi_temp_path " + m_Dir + "/tmp;\n"
                "  scgi_temp_path " + m_Dir + "/tmp;\n  keepalive_requests 1000000;\n"
                "  server {\n    listen 127.0.0.1:" + std::to_string(m_nPort) + ";\n    root " + m_Dir + "/www;\n" +
                locations + "\n  }\n}\n";
            WriteFile("nginx.conf", conf);
            const std::string nginx = RunCommand("command -v nginx").nStatus == 0 ? "nginx" : "/usr/sbin/nginx";
            if (RunCommand("timeout 20 " + nginx + " -p " + m_Dir + " -c " + m_Dir + "/nginx.conf 2>&1").nStatus != 0) continue;
            for (int i = 0; i < 100; ++i) {
                if (RunCommand("timeout 2 curl -s -o /dev/null http://127.0.0.1:" + std::to_string(m_nPort) + "/").nStatus == 0) {
                    m_bStarted = true;
                    return true;
                }
                ::usleep(20000);  // nginx daemonises before it listens; bounded by the loop
            }
            Stop();
        }
        return false;
    }
    void Stop() {
        const SCommandResult pid = RunCommand("cat " + m_Dir + "/nginx.pid 2>/dev/null");
        const int nPid = std::atoi(pid.output.c_str());
        if (nPid > 0) {
            ::kill(nPid, SIGTERM);  // fast shutdown: kept connections are not waited for
            for (int i = 0; i < 200 && ::kill(nPid, 0) == 0; ++i) ::usleep(10000);
            if (::kill(nPid, 0) == 0) ::kill(nPid, SIGKILL);
        }
        m_bStarted = false;
    }
    ~CNginxPeer() {
        if (m_bStarted) Stop();
        if (!m_Dir.empty()) (void)RunCommand("rm -rf " + m_Dir);
    }
    // Writes a file below the nginx folder (relative name).
    void WriteFile(const std::string& name, const std::string& bytes) const {
        FILE* p = std::fopen((m_Dir + "/" + name).c_str(), "wb");
        if (!p) return;
        std::fwrite(bytes.data(), 1, bytes.size(), p);
        std::fclose(p);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_nPort) + path; }
    const std::string& Dir() const { return m_Dir; }
    int32_t Port() const { return m_nPort; }

private:
    static inline int s_nCount = 0;
    std::string m_Dir;
    int32_t m_nPort = 0;
    bool m_bStarted = false;
};

// A command run in the background until the object goes (it is ended by its own pid).
class CBackgroundProcess {
public:
    // Starts szCommand (a shell command line that execs its program last).
    bool Start(const std::string& command) {
        m_pPipe = ::popen(("echo $$; exec " + command).c_str(), "r");
        if (!m_pPipe) return false;
        char line[32] = {};
        if (!std::fgets(line, sizeof(line), m_pPipe)) return false;
        m_nPid = std::atoi(line);
        return m_nPid > 0;
    }
    // Reads the program's output until a line holds part (true) or the output ends (false): a
    // server that says when it is ready is waited for as long as it takes, bounded by the time
    // limit its command line gives it.
    bool WaitForLine(const std::string& part) {
        char line[1024];
        while (m_pPipe && std::fgets(line, sizeof(line), m_pPipe)) {
            if (std::string(line).find(part) != std::string::npos) return true;
        }
        return false;
    }
    ~CBackgroundProcess() {
        if (m_nPid > 0) ::kill(m_nPid, SIGTERM);
        if (m_pPipe) ::pclose(m_pPipe);
    }

private:
    FILE* m_pPipe = nullptr;
    int m_nPid = 0;
};

// A python3 server on a free port that answers each connection's one request by path and closes:
//   /ok               200 "ok"
//   /cut              Content-Length 1000, then 10 bytes and the end of the connection
//   /stall            Content-Length 100, 10 bytes, then nothing for 30 s
//   /loop             302 to /loop, forever
//   /a/b              302 with "Location: c"
//   /slash            302 with "Location: /next"
//   /next, /a/c       200 with the path as body
//   /chunkext         a chunked body whose first size line carries an extension ("5;name=cafe")
//   /chunkhuge        a chunked body whose size has 9 hexadecimal digits
//   /chunkbody/<hex>  a chunked answer whose body (chunks, trailers, end) is the bytes <hex> stands for
//   /hugelength       announces 3,000,000,000 bytes, sends 10 and closes
//   /biglength        announces 200,000,000 bytes, sends 10 and closes
//   /nolength         200 without a length: 10 bytes and the end of the connection
//   /status404        404 with the body "nope" and a Location-free answer
//   /keepclose        "ok", kept alive; the next request on that connection is read and the
//                     connection closed unanswered (a server whose idle limit ran out then)
//   /hits/<path>      the number of requests seen for <path> so far
// Every request is counted under its path (without the query).
class CScriptedPeer {
public:
    bool Start() {
        const std::string script = TestTempPath("qf_client_peer_" + std::to_string(::getpid()) + ".py");
        // Python has read the script once it printed its first line: the file goes when Start ends.
        const CTestTempRemover removeScript(script);
        FILE* p = std::fopen(script.c_str(), "w");
        if (!p) return false;
        std::fputs(kScript, p);
        std::fclose(p);
        m_pPipe = ::popen(("exec timeout 300 python3 " + script).c_str(), "r");
        if (!m_pPipe) return false;
        char line[64] = {};
        if (!std::fgets(line, sizeof(line), m_pPipe)) return false;
        m_nPid = 0;
        m_nPort = 0;
        if (std::sscanf(line, "%d %d", &m_nPid, &m_nPort) != 2) return false;
        return m_nPort > 0;
    }
    ~CScriptedPeer() {
        if (m_nPid > 0) ::kill(m_nPid, SIGTERM);
        if (m_pPipe) ::pclose(m_pPipe);
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_nPort) + path; }
    int Hits(const std::string& path) const {
        return std::atoi(RunCommand("timeout 10 curl -s " + Url("/hits" + path)).output.c_str());
    }

private:
    static constexpr const char* kScript = R"PY(
import os, socket, sys, threading, time
hits = {}
lock = threading.Lock()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(128)
print(os.getpid(), srv.getsockname()[1], flush=True)

def answer(c, status, body=b"", extra=""):
    c.sendall(("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n" % (status, len(body), extra)).encode() + body)

def serve(c):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(65536)
            if not chunk:
                return
            data += chunk
        path = data.split(b" ")[1].decode().split("?")[0]
        with lock:
            hits[path] = hits.get(path, 0) + 1
        if path.startswith("/hits/"):
            with lock:
                answer(c, "200 OK", str(hits.get(path[5:], 0)).encode())
        elif path == "/ok":
            answer(c, "200 OK", b"ok")
        elif path == "/keepclose":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok")
            if c.recv(65536):
                with lock:
                    hits[path] = hits.get(path, 0) + 1
        elif path == "/cut":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789")
        elif path == "/stall":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
            time.sleep(30)
        elif path == "/loop":
            answer(c, "302 Found", b"", "Location: /loop\r\n")
        elif path == "/a/b":
            answer(c, "302 Found", b"", "Location: c\r\n")
        elif path == "/slash":
            answer(c, "302 Found", b"", "Location: /next\r\n")
        elif path in ("/next", "/a/c"):
            answer(c, "200 OK", path.encode())
        elif path == "/chunkext":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=cafe\r\nhello\r\n1a\r\n" + b"z" * 26 + b"\r\n0\r\n\r\n")
        elif path == "/chunkhuge":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000005\r\nhello\r\n0\r\n\r\n")
        elif path.startswith("/chunkbody/"):
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + bytes.fromhex(path[len("/chunkbody/"):]))
        elif path == "/hugelength":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n0123456789")
        elif path == "/biglength":
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n0123456789")
        elif path == "/nolength":
            c.sendall(b"HTTP/1.1 200 OK\r\n\r\n0123456789")
        elif path == "/status404":
            answer(c, "404 Not Found", b"nope")
        else:
            answer(c, "404 Not Found")
    except OSError:
        pass
    finally:
        c.close()

while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

    FILE* m_pPipe = nullptr;
    int m_nPid = 0;
    int32_t m_nPort = 0;
};
