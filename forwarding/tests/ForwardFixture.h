// ForwardFixture.h: a kernel with every library up to forwarding bound, a recording event log, the
// peers the forwarding tests run (forwarding/tests/data/peer.py) and program XML from text.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "files/IXMLLog.h"
#include "forwarding/ForwardingRegistration.h"
#include "forwarding/Forwarder.h"
#include "http/HttpRegistration.h"
#include "kernel/tests/KernelFixture.h"
#include "net/IInetSocket.h"
#include "net/InetSocket.h"
#include "net/NetRegistration.h"
#include "net/tests/TestCertificate.h"
#include "system/SystemRegistration.h"
#include "testing/FreePorts.h"
#include "testing/TestTemp.h"

// Binds the libraries' classes before the kernel of the fixture is built, in floor order.
struct CForwardingClassesBound {
    CForwardingClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        RegisterForwardingClasses();
    }
};

// Keeps every message it is given (text and level); any thread.
class CRecordingXmlLog final : public TObject<IXMLLog> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_XMLLog || nId == IID_Object ? Iface<IXMLLog>() : nullptr;
    }
    int32_t HandleHttpRequest(ISourceStream**, IHttpServerCallbackParams*) override { return XRES_NOTIMPL; }
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override {
        *ppPaths = nullptr;
        return 0;
    }
    int32_t SetEnabled(bool) override { return 0; }
    bool IsEnabled() override { return true; }
    int32_t SetLimits(Time100ns, int32_t) override { return 0; }
    int32_t AddEvent(IOrlimXMLTag*) override { return 0; }
    int32_t AddMessage(TRef<IWideString> pText, int32_t nLevel, IWideString*, bool, IOrlimXMLTag** ppEvent) override {
        if (ppEvent) *ppEvent = nullptr;
        std::string text;
        if (pText) {
            for (int32_t i = 0; i < pText->m_nLength; ++i) text += char(pText->m_pChars[i] < 128 ? pText->m_pChars[i] : '?');
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.emplace_back(nLevel, text);
        return 0;
    }
    int32_t LogStarted(IWinCommandLine*, int32_t) override { return 0; }
    int32_t LogStopped(int32_t) override { return 0; }
    int32_t GetEvents(IOrlimXMLTag** ppOut, bool, int32_t) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t AddEvents(IOrlimXMLTag*) override { return 0; }
    int32_t RunDemoRequest(IOrlimDataBuffer** ppOut, IWideString*) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t SetSaveMode(int32_t) override { return 0; }
    int32_t Save() override { return 0; }
    int32_t SaveIfDirty() override { return 0; }
    int32_t TrimByRank(IXMLLogRanker*, int32_t) override { return 0; }
    int32_t SetSettingsNode(IXMLSettingsNode*) override { return 0; }
    int32_t GetSettingsNode(IXMLSettingsNode** ppOut) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t SetFile(IWideString*) override { return 0; }
    int32_t GetFile(IWideString** ppOut) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t SetPagePrefix(IWideString*) override { return 0; }

    // The messages containing szPart.
    std::vector<std::pair<int32_t, std::string>> Find(const std::string& part) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::pair<int32_t, std::string>> found;
        for (const auto& m : m_messages) {
            if (m.second.find(part) != std::string::npos) found.push_back(m);
        }
        return found;
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const auto& m : m_messages) all += std::to_string(m.first) + " " + m.second + "\n";
        return all;
    }

    // Forgets every message and gives their memory back.
    void Clear() {
        std::vector<std::pair<int32_t, std::string>> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_messages);
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<int32_t, std::string>> m_messages;
};

// Waits up to nMs for pred, looking every 10 ms; its last answer.
inline bool WaitUntil(const std::function<bool()>& pred, int32_t nMs) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One run of peer.py; its output is read line by line. Every peer bounds its own life.
class CPeer {
public:
    explicit CPeer(const std::string& args) {
        const std::string command = "exec python3 " QUENFOLD_TEST_DATA_DIR "/peer.py " + args;
        m_pPipe = popen(command.c_str(), "r");
    }
    // Any shell command; a server among them prints "PORT n pid" itself.
    struct SShell {};
    CPeer(SShell, const std::string& command) { m_pPipe = popen(command.c_str(), "r"); }
    ~CPeer() { Stop(); }
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    // The next line without its line break; empty at the end of the output.
    std::string ReadLine() {
        if (!m_pPipe) return {};
        char buffer[4096];
        if (!fgets(buffer, sizeof buffer, m_pPipe)) return {};
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    // Reads a server's "PORT n pid" line; the port, or 0.
    int32_t ReadPort() {
        const std::string line = ReadLine();
        int port = 0, pid = 0;
        if (sscanf(line.c_str(), "PORT %d %d", &port, &pid) != 2) return 0;
        m_nPid = pid;
        return port;
    }
    // Reads a "OPEN n pid" line; n, or -1. The peer is then ended by Stop.
    int32_t ReadOpen() {
        const std::string line = ReadLine();
        int n = -1, pid = 0;
        if (sscanf(line.c_str(), "OPEN %d %d", &n, &pid) != 2) return -1;
        m_nPid = pid;
        return n;
    }
    // Ends a server (the clients end by themselves) and waits for it.
    void Stop() {
        if (m_nPid > 0) {
            const std::string command = "kill -9 " + std::to_string(m_nPid) + " 2>/dev/null";
            (void)std::system(command.c_str());
            m_nPid = 0;
        }
        if (m_pPipe) {
            (void)pclose(m_pPipe);
            m_pPipe = nullptr;
        }
    }

private:
    FILE* m_pPipe = nullptr;
    int m_nPid = 0;
};

// A read-only stream over bytes, for parsing program XML.
class CBytesSource final : public TObject<ISourceStream> {
public:
    explicit CBytesSource(std::string bytes) : m_bytes(std::move(bytes)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const size_t n = std::min(size_t(nSize), m_bytes.size() - m_nPos);
        if (pBuffer) memcpy(pBuffer, m_bytes.data() + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return n ? XRES_OK : XRES_ENDOFSTREAM;
    }

private:
    std::string m_bytes;
    size_t m_nPos = 0;
};

// The program element parsed from UTF-8 text; null when it does not parse.
inline TRef<IOrlimXMLTag> ParseProgram(const std::string& text) {
    TRef<IOrlimXMLTag> pTag;
    if (!CreateInstanceById(pTag)) return nullptr;
    TRef<ISourceStream> pSource(new CBytesSource(text));
    TRef<IWideString> pError;
    if (pTag->Load(pSource.Get(), pError.Receive()) < 0) return nullptr;
    // Load makes the element itself the document's root.
    return pTag;
}

// A plain TCP client of 127.0.0.1:nPort whose reads give up after nTimeoutS seconds (0: never);
// -1 on failure.
inline int ConnectLoopbackTcp(int32_t nPort, int nTimeoutS = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{nTimeoutS, 0};
    if (nTimeoutS > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP port on 127.0.0.1 held for a forward that is to listen on it: bound with address reuse but
// not listening, so that the forward's listener (which reuses addresses too) can take it while no
// other socket can, neither an outgoing connection's local port nor a port the system hands out.
// Released once the forward listens. A port from FreePort() is free only until it is closed.
class CHeldTcpPort {
public:
    CHeldTcpPort() {
        m_nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_nSocket < 0) return;
        int nOne = 1;
        (void)::setsockopt(m_nSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (::bind(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0) {
            m_nPort = ntohs(address.sin_port);
        }
    }
    ~CHeldTcpPort() { Release(); }
    CHeldTcpPort(const CHeldTcpPort&) = delete;
    CHeldTcpPort& operator=(const CHeldTcpPort&) = delete;
    int32_t Port() const { return m_nPort; }
    void Release() {
        if (m_nSocket >= 0) ::close(m_nSocket);
        m_nSocket = -1;
    }

private:
    int m_nSocket = -1;
    int32_t m_nPort = 0;
};

// The forwarder's statistics page as UTF-8 XML text (each forward's listeners and their states,
// its listen thread, the pool, the tunnels): what a failure shows beside the log.
inline std::string StatisticsText(CForwarder* pForwarder) {
    TRef<IOrlimXMLTag> pStats;
    pForwarder->GetStatistics(pStats.Receive());
    TRef<IOrlimDataBuffer> pText;
    if (!pStats || !CreateInstanceById(pText)) return std::string();
    if (pStats->Save(QueryAs<IDestStream>(pText.Get()), 65001, EXMLWriteMode_Normal) < 0) return std::string();
    return std::string(reinterpret_cast<const char*>(pText->GetDataConst()), size_t(pText->GetSize()));
}

// A kernel with the forwarding classes, a recording log and a forwarder per test.
class ForwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = CInetSocket::LiveCount();
        m_pLog = TRef<CRecordingXmlLog>(new CRecordingXmlLog());
        m_pForwarder = CForwarder::Create(m_pLog.Get());
        ASSERT_TRUE(m_pForwarder);
    }
    void TearDown() override {
        if (m_pForwarder) m_pForwarder->Stop();
        m_pForwarder.Reset();
        // Closed sockets stay 10 s in the delayed-release queue: the clock is moved on and the
        // queue run until every socket the test made is gone and its descriptor closed.
        TRef<IDelayedRelease> pDelayed;
        ASSERT_TRUE(CreateInstanceById(pDelayed));
        const bool bBack = WaitUntil([&] {
            m_Kernel.Advance(110000000);
            (void)pDelayed->ProcessDue();
            return CInetSocket::LiveCount() == m_nLiveAtStart && CInetSocket::PendingCloseCount() == 0;
        }, 5000);
        EXPECT_TRUE(bBack) << "sockets left: " << CInetSocket::LiveCount() - m_nLiveAtStart
                           << ", descriptors not closed: " << CInetSocket::PendingCloseCount();
    }
    void Apply(const std::string& program) {
        TRef<IOrlimXMLTag> pNode = ParseProgram(program);
        ASSERT_TRUE(pNode) << program;
        ASSERT_EQ(XRES_OK, m_pForwarder->ApplySettings(pNode.Get()));
    }
    // Waits until the forwarder has logged "Forward: Listening <kind> <address>:nPort" nCount times.
    bool WaitListening(int32_t nPort, size_t nCount = 2) {
        return WaitUntil([&] { return CountListening(nPort) >= nCount; }, 15000);
    }
    size_t CountListening(int32_t nPort) {
        const std::string suffix = ":" + std::to_string(nPort);
        size_t n = 0;
        for (const auto& m : m_pLog->Find("Forward: Listening ")) {
            if (m.second.size() > suffix.size() && m.second.compare(m.second.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        }
        return n;
    }

    CForwardingClassesBound m_Bound;
    CKernelScope m_Kernel;
    TRef<CRecordingXmlLog> m_pLog;
    TRef<CForwarder> m_pForwarder;
    int32_t m_nLiveAtStart = 0;
};

// A folder of its own with the test certificate's files, removed at the end.
struct STlsFiles {
    std::string folder, cert, key;
    STlsFiles() {
        folder = MakeTestTempFolder("qf_fwd_tls_");
        if (folder.empty()) return;
        cert = folder + "/cert.pem";
        key = folder + "/key.pem";
        std::ofstream(cert) << TestCertificate().certificatePem;
        std::ofstream(key) << TestCertificate().keyPem;
    }
    ~STlsFiles() {
        if (!folder.empty()) (void)std::system(("rm -rf " + folder).c_str());
    }
};
