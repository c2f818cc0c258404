// AgentProcessSupport.h: small helpers the tests that start agent processes share: a shell
// command's output, the admin address of a loopback port, the bytes a peer sends to carry a
// command through a programmable forward, a process's figures and the ports a process listens on.
// A free loopback port comes from testing/FreePorts.h.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/CommandPaths.h"
#include "platform/ProcessLaunch.h"
#include "testing/FreePorts.h"

// The first lines of a Python stub whose threads report on its output: say(*parts) writes the
// parts, space-separated, as one whole line and flushes it, one thread at a time (print writes its
// parts and the line's end one by one, so two threads' lines run into each other).
inline const char kPythonSay[] =
    "import sys as _sys,threading as _threading\n"
    "_say_lock=_threading.Lock()\n"
    "def say(*parts):\n"
    "    with _say_lock:\n"
    "        _sys.stdout.write(' '.join(str(p) for p in parts)+'\\n');_sys.stdout.flush()\n";

// Writes a Python stub to sPath, its say(...) first.
inline void WritePythonStub(const std::string& sPath, const std::string& sScript) {
    std::ofstream(sPath) << kPythonSay << sScript;
}

// Runs a shell command and returns its standard output.
inline std::string Shell(const std::string& sCommand) {
    std::string sOutput;
    FILE* pPipe = ::popen(sCommand.c_str(), "r");
    if (!pPipe) return sOutput;
    char rgBuffer[4096];
    size_t n = 0;
    while ((n = std::fread(rgBuffer, 1, sizeof(rgBuffer), pPipe)) > 0) sOutput.append(rgBuffer, n);
    (void)::pclose(pPipe);
    return sOutput;
}

// The HTTP address of a loopback port, as "--httpadmin=" and curl take it.
inline std::string Url(int32_t nPort) { return "http://127.0.0.1:" + std::to_string(nPort); }

// Whether the agent on nPort serves its command form within nTimeoutMs.
inline bool WaitForCommandForm(int32_t nPort, int32_t nTimeoutMs = 30000) {
    for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
        if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
        ::usleep(100 * 1000);
    }
    return false;
}

// What a copyfiles sender quotes of a target's answer line: its first kMaxAnswerLine bytes. The
// lines that name paths under a test's temporary folder can be longer.
inline std::string QuotedAnswerLine(const std::string& sLine) { return sLine.substr(0, commandpaths::kMaxAnswerLine); }

// s in single quotes for a shell command line (a quote inside it closes, escapes and reopens).
inline std::string Quoted(const std::string& s) {
    std::string r = "'";
    for (char ch : s) r += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return r + "'";
}

// Writes the bytes to a new or replaced file, making its folders.
inline void WriteFileBytes(const std::filesystem::path& path, const std::string& sBytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << sBytes;
}

// "<a>" nLevels times, closed again.
inline std::string Nested(int32_t nLevels) {
    std::string s;
    for (int32_t i = 0; i < nLevels; ++i) s += "<a>";
    for (int32_t i = 0; i < nLevels; ++i) s += "</a>";
    return s;
}

// Writes a program package (a settings store packed as a zip archive, made by Python's zipfile)
// whose index is sIndex to the path, for a POST to /hardware/program.
inline void WriteProgramPackage(const std::filesystem::path& package, const std::string& sIndex) {
    const std::filesystem::path index = package.string() + ".index.xml";
    WriteFileBytes(index, sIndex);
    (void)Shell("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\"); z.write(sys.argv[2],\"index.xml\"); "
                "z.close()' " + Quoted(package.string()) + " " + Quoted(index.string()));
}

// The command GUID of a forward control header, as it goes on the wire.
inline const std::string kCommandGuid("\x38\x69\x56\x65\x75\x35\x46\x46\x93\x03\x7A\xEB\x65\xB0\x3E\x38", 16);

// text escaped for a URL query or a form body: letters, digits and "-_." stay, all else is %XX.
inline std::string FormEscaped(const std::string& text) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.') {
            out += char(ch);
        } else {
            out += '%';
            out += kDigits[ch >> 4];
            out += kDigits[ch & 15];
        }
    }
    return out;
}

// A POST of a command that creates sMarker, as a peer sends it with no browser header.
inline std::string CommandRequest(const std::string& sMarker) {
    const std::string body = "command=" + FormEscaped("<commands><command id=\"executeAndWait\" name=\"5\">touch " +
                                                      sMarker + "</command></commands>");
    return "POST /hardware/command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Asks bReady every 200 ms for up to nMs; its last answer.
inline bool WaitUntilTrue(const std::function<bool()>& bReady, int32_t nMs = 30000) {
    for (int32_t nWaited = 0; nWaited < nMs; nWaited += 200) {
        if (bReady()) return true;
        SleepMs(200);
    }
    return bReady();
}

// A figure of /proc/<pid>/status ("Threads", "VmRSS" and "VmHWM" in kB); -1 when unreadable.
inline int64_t StatusFigure(int32_t nPid, const std::string& sName) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.rfind(sName + ":", 0) == 0) return std::atoll(sLine.c_str() + sName.size() + 1);
    }
    return -1;
}

// The inodes of the sockets process nPid holds open (its /proc/<pid>/fd entries "socket:[N]"),
// sorted; empty when the process has ended or its descriptors cannot be read.
inline std::vector<uint64_t> SocketInodesOf(int32_t nPid) {
    std::vector<uint64_t> inodes;
    const std::string sFolder = "/proc/" + std::to_string(nPid) + "/fd";
    DIR* pDir = ::opendir(sFolder.c_str());
    if (!pDir) return inodes;
    while (const dirent* pEntry = ::readdir(pDir)) {
        char szLink[64] = {};
        const std::string sPath = sFolder + "/" + pEntry->d_name;
        if (::readlink(sPath.c_str(), szLink, sizeof(szLink) - 1) <= 0) continue;
        unsigned long long nInode = 0;
        if (std::sscanf(szLink, "socket:[%llu]", &nInode) == 1) inodes.push_back(uint64_t(nInode));
    }
    ::closedir(pDir);
    std::sort(inodes.begin(), inodes.end());
    return inodes;
}

// Whether process nPid holds a socket on local port nPort: with bUdp false a TCP socket listening
// there, with bUdp true a UDP socket bound there; on any local address, IPv4 or IPv6. The socket
// tables are those of the process's own network namespace (/proc/<pid>/net/tcp, tcp6, udp, udp6),
// and only the entries whose inode is one of the process's own sockets count. So a check that an
// agent is silent on a port asks the agent, not the machine: a port that was free when a test
// picked it may be any other process's by the time the check runs, and whatever answers there
// then says nothing of the agent. False when the process has ended (a zombie holds no sockets).
inline bool ProcessHoldsPort(int32_t nPid, int32_t nPort, bool bUdp) {
    if (nPid <= 0 || nPort <= 0 || nPort > 65535) return false;
    const std::vector<uint64_t> own = SocketInodesOf(nPid);
    if (own.empty()) return false;
    const std::string sNet = "/proc/" + std::to_string(nPid) + "/net/";
    for (const char* szTable : bUdp ? std::vector<const char*>{"udp", "udp6"} : std::vector<const char*>{"tcp", "tcp6"}) {
        std::ifstream table(sNet + szTable);
        std::string sLine;
        std::getline(table, sLine);  // the heading
        while (std::getline(table, sLine)) {
            // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ..."; the addresses are
            // hexadecimal "ADDRESS:PORT", the state is hexadecimal (0A: listening).
            std::istringstream fields(sLine);
            std::string sSlot, sLocal, sRemote, sState, sQueues, sTimer, sRetransmits, sUid, sTimeout;
            unsigned long long nInode = 0;
            if (!(fields >> sSlot >> sLocal >> sRemote >> sState >> sQueues >> sTimer >> sRetransmits >> sUid >> sTimeout >>
                  nInode)) {
                continue;
            }
            const size_t nColon = sLocal.rfind(':');
            if (nColon == std::string::npos) continue;
            if (std::strtol(sLocal.c_str() + nColon + 1, nullptr, 16) != nPort) continue;
            if (!bUdp && std::strtol(sState.c_str(), nullptr, 16) != 0x0A) continue;
            if (std::binary_search(own.begin(), own.end(), uint64_t(nInode))) return true;
        }
    }
    return false;
}

// Whether process nPid listens on TCP port nPort (see ProcessHoldsPort).
inline bool ProcessListensOnTcp(int32_t nPid, int32_t nPort) { return ProcessHoldsPort(nPid, nPort, false); }
// Whether process nPid holds UDP port nPort (see ProcessHoldsPort).
inline bool ProcessHoldsUdp(int32_t nPid, int32_t nPort) { return ProcessHoldsPort(nPid, nPort, true); }
// Whether process nPid listens on port nPort by TCP or UDP, as a forward of an agent does (see
// ProcessHoldsPort).
inline bool ProcessListensOn(int32_t nPid, int32_t nPort) {
    return ProcessListensOnTcp(nPid, nPort) || ProcessHoldsUdp(nPid, nPort);
}

// How many times sPart occurs in sText, not overlapping.
inline int32_t CountText(const std::string& sText, const std::string& sPart) {
    int32_t n = 0;
    for (size_t i = sText.find(sPart); i != std::string::npos; i = sText.find(sPart, i + sPart.size())) ++n;
    return n;
}

// Sends bytes to sAddress:nPort (dotted IPv4) over TCP and reads until the peer closes (at most
// nSeconds), or until sUntil has come when it is not empty: what came back, with "(still open)"
// after it when the peer kept the connection, or "(no connection)".
inline std::string ExchangeWith(const std::string& sAddress, int32_t nPort, const std::string& bytes,
                                int32_t nSeconds = 40, const std::string& sUntil = "") {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    if (nSocket < 0 || inet_pton(AF_INET, sAddress.c_str(), &address.sin_addr) != 1 ||
        ::connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (nSocket >= 0) ::close(nSocket);
        return "(no connection)";
    }
    (void)::send(nSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (sUntil.empty() || got.find(sUntil) == std::string::npos) {
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now());
        pollfd fd{nSocket, POLLIN, 0};
        if (nLeft.count() <= 0 || ::poll(&fd, 1, int(nLeft.count())) <= 0) {
            got += "(still open)";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(nSocket, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    ::close(nSocket);
    return got;
}

// A connected TCP socket to 127.0.0.1:nPort, or -1.
inline int ConnectTcpLoopback(int32_t nPort) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(nPort));
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

// The descriptors process nPid holds now; -1 when its table cannot be read.
inline int CountDescriptorsOf(int32_t nPid) {
    DIR* pDir = ::opendir(("/proc/" + std::to_string(nPid) + "/fd").c_str());
    if (!pDir) return -1;
    int nCount = 0;
    while (const dirent* pEntry = ::readdir(pDir)) {
        if (pEntry->d_name[0] != '.') ++nCount;
    }
    ::closedir(pDir);
    return nCount;
}

// ExchangeWith on 127.0.0.1.
inline std::string ExchangeWithLoopback(int32_t nPort, const std::string& bytes, const std::string& sUntil = "") {
    return ExchangeWith("127.0.0.1", nPort, bytes, 40, sUntil);
}

// What a process that does not answer is doing, for a failure's message: each thread's state and
// stack as gdb sees them (bounded to 60 s; said plainly when gdb is missing), and the sockets on
// the loopback port it should listen on, with the processes that hold them.
inline std::string WhatTheProcessIsDoing(int32_t nPid, int32_t nPort) {
    const std::string sPid = std::to_string(nPid);
    std::string sText = "--- threads of process " + sPid + ":\n" +
                        Shell("for t in /proc/" + sPid + "/task/*; do echo \"$(cat $t/comm) $(cut -d' ' -f3 $t/stat) " +
                              "$(cat $t/wchan)\"; done 2>&1");
    sText += "--- stacks:\n" + Shell("if command -v gdb >/dev/null; then timeout 60 gdb -q -batch -p " + sPid +
                                     " -ex 'thread apply all bt' 2>&1 | grep -v '^\\[New LWP' | tail -c 60000; "
                                     "else echo 'gdb is not installed'; fi");
    sText += "--- sockets on port " + std::to_string(nPort) + ":\n" +
             Shell("ss -tuanp 2>&1 | grep -E ':" + std::to_string(nPort) + "\\b' | head -20");
    return sText;
}
