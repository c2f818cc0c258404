// NatTunnelBench.cpp: NAT tunnels. Goodput of the whole path (a user's TCP connection to forwarder
// A's nat-server forward, a tunnel to forwarder B's nat-client forward, B's TCP connection to a
// sink) and of the NAT server's side of a tunnel alone, beside the same transfer over one bare
// second-protocol connection, each after an untimed warm-up so all run at the protocol's steady
// paced rate; and the memory a NAT server spends per idle parked tunnel (500 tunnels with hellos,
// from another process) beside haproxy holding 500 idle TCP connections.
// QUENFOLD_NAT_BENCH_STATUS=1 prints the sockets' status and the kernel's per-size memory figures;
// QUENFOLD_NAT_SWARM_TRACE=1 traces slow connects of the swarm and the listener while it waits.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"
#include "bench/TransferLoop.h"
#include "core/CoreRegistration.h"
#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "forwarding/ForwardingRegistration.h"
#include "forwarding/Forwarder.h"
#include "forwarding/INatServerURLCompletion.h"
#include "forwarding/NatSupport.h"
#include "forwarding/OrlimVPNClient.h"
#include "http/HttpRegistration.h"
#include "http/IHttpServer.h"
#include "http/ServerText.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ClassRegistry.h"
#include "kernel/KernelRegistration.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/Rudp2Socket.h"
#include "net/ISocketAcceptor.h"
#include "net/NetRegistration.h"
#include "net/tests/Rudp2Relay.h"
#include "platform/ProcessLaunch.h"
#include "platform/SystemFiles.h"
#include "system/SystemRegistration.h"

#ifndef QUENFOLD_NAT_SWARM
#define QUENFOLD_NAT_SWARM "quenfold_nat_swarm"
#endif

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;
constexpr int32_t kChunk = 16000;
constexpr int64_t kBytesPerIteration = 4 * 1024 * 1024;
constexpr int64_t kWarmUpBytes = 2 * 1024 * 1024;
// 500 by default; QUENFOLD_NAT_IDLE_TUNNELS sets another count.
const int32_t kIdleTunnels = std::getenv("QUENFOLD_NAT_IDLE_TUNNELS") ? std::atoi(std::getenv("QUENFOLD_NAT_IDLE_TUNNELS")) : 500;

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterFilesClasses,
                                                     RegisterNetClasses, RegisterHttpClasses, RegisterSystemClasses,
                                                     RegisterForwardingClasses});
    (void)s_bReady;
}

// Names one NAT server, at once.
class CFixedBalancer final : public TObject<IOrlimVPNBalancerClient> {
public:
    explicit CFixedBalancer(std::u16string url) : m_URL(std::move(url)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_OrlimVPNBalancerClient || nId == IID_Object ? Iface<IOrlimVPNBalancerClient>() : nullptr;
    }
    void RequestNatServerURL(IAsyncOperation** ppHandle, INatServerURLCompletion* pCompletion, int32_t) override {
        if (ppHandle) *ppHandle = nullptr;
        if (!pCompletion) return;
        (void)pCompletion->SetNatServerAnswer(nat::Wide(u"s1").Get(), nat::Wide(u"DEV1").Get(), nat::Wide(m_URL).Get());
        (void)pCompletion->Invoke();
    }
    int32_t MarkNatServerFailed(IWideString*) override { return XRES_OK; }
    int32_t SetBalancerURLs(const NatClientBalancerSettings*) override { return XRES_OK; }
    int32_t SetNatServers(IEnumerator*, IWideString*, IWideString*) override { return XRES_OK; }
    int32_t ParseBalancerAnswer(IOrlimXMLTag*) override { return XRES_FAIL; }
    int32_t RefreshNatServers() override { return XRES_OK; }
    void GetNatServerURL(IWideString** ppOut, int32_t) override { *ppOut = nullptr; }
    void GetDeviceUid(IWideString** ppOut) override { *ppOut = nullptr; }

private:
    std::u16string m_URL;
};

TRef<IInetSocket> AcceptSoon(IInetSocket* pListener, int32_t nMs = 10000) {
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener);
    TRef<IInetSocket> p;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (pAcceptor && std::chrono::steady_clock::now() < tEnd) {
        if (pAcceptor->Accept(p.Receive()) == XRES_OK && p) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

bool ReadBytes(IInetSocket* pSocket, size_t nBytes) {
    std::vector<char> buffer(nBytes);
    size_t nDone = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nDone < nBytes && std::chrono::steady_clock::now() < tEnd) {
        int32_t nGot = 0;
        (void)pSocket->Read(buffer.data() + nDone, int32_t(nBytes - nDone), &nGot, nullptr, nullptr);
        if (nGot > 0) {
            nDone += size_t(nGot);
        } else {
            (void)pSocket->WaitRead(nullptr, 10);
        }
    }
    return nDone == nBytes;
}

TRef<IInetSocket> ListenRudp2(int32_t* pnPort) {
    for (int nTry = 0; nTry < 50; ++nTry) {
        const int32_t nPort = NextCandidatePortPair();
        TRef<IOrlimRUDPSocket2> p;
        if (!CreateInstanceById(p)) return nullptr;
        if (p->Listen(u"127.0.0.1", nPort, 0) >= 0) {
            *pnPort = nPort;
            return TRef<IInetSocket>(p.Get());
        }
        (void)p->Close();
    }
    return nullptr;
}

// The writer is the NAT server's side; the sink the socket the node got.
struct SLink {
    TRef<IInetSocket> pListener, pWriter, pSink;
    TRef<IOrlimVPNClient> pTunnelClient;
    std::thread reader;
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nReceived{0};

    ~SLink() {
        bStop = true;
        if (reader.joinable()) reader.join();
        if (pSink) (void)pSink->Close();
        if (pWriter) (void)pWriter->Close();
        if (pTunnelClient) (void)pTunnelClient->Stop();
        if (pListener) (void)pListener->Close();
    }
    void StartReader() {
        reader = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            (void)pSink->SetBlocking(true);
            (void)pSink->SetTimeout(50);
            while (!bStop) {
                int32_t nGot = 0;
                const int32_t r = pSink->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr);
                if (nGot > 0) nReceived += nGot;
                if (r < 0 && r != XRES_WOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
};

bool MakeTunnelLink(SLink& link) {
    EnsureKernel();
    int32_t nPort = 0;
    link.pListener = ListenRudp2(&nPort);
    if (!link.pListener || !CreateInstanceById(link.pTunnelClient)) return false;
    TRef<IOrlimVPNBalancerClient> pBalancer(new CFixedBalancer(u"xttp://127.0.0.1:" + nat::Decimal(nPort)));
    (void)link.pTunnelClient->SetBalancerClient(pBalancer.Get());
    if (link.pTunnelClient->Start() < 0) return false;
    link.pWriter = AcceptSoon(link.pListener.Get());
    if (!link.pWriter || !ReadBytes(link.pWriter.Get(), BuildNatClientHello(u"DEV1", u"s1", true).size())) return false;
    // The user's first byte makes the tunnel ready; the node takes it.
    int32_t nWritten = 0;
    if (link.pWriter->Write("x", 1, &nWritten) < 0) return false;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (link.pTunnelClient->Accept(link.pSink.Receive()) == XRES_OK && link.pSink) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!link.pSink || !ReadBytes(link.pSink.Get(), 1)) return false;
    link.StartReader();
    return true;
}

bool MakeBareLink(SLink& link) {
    EnsureKernel();
    int32_t nPort = 0;
    link.pListener = ListenRudp2(&nPort);
    TRef<IOrlimRUDPSocket2> pClient;
    if (!link.pListener || !CreateInstanceById(pClient)) return false;
    (void)pClient->SetTimeout(5000);
    if (pClient->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) return false;
    link.pSink.Assign(pClient.Get());
    link.pWriter = AcceptSoon(link.pListener.Get());
    if (!link.pWriter) return false;
    link.StartReader();
    return true;
}

// Writes nBytes and waits until the sink has read them; false (with the reason) on failure.
bool SendAndWait(SLink& link, int64_t nBytes, int64_t& rnTarget, const char** pszWhy) {
    return bench::SendAndAwait(link.pWriter.Get(), link.nReceived, nBytes, kChunk, rnTarget, pszWhy);
}

void RunTransfer(benchmark::State& state, SLink& link) {
    int64_t nTarget = link.nReceived;
    // Untimed: the connection's pacer and window reach the protocol's steady rate first, so every
    // side is measured at that rate and not by how its start-up phase weighs in a short transfer.
    const char* szWhy = nullptr;
    if (!SendAndWait(link, kWarmUpBytes, nTarget, &szWhy)) {
        state.SkipWithError(szWhy);
        return;
    }
    for (auto _ : state) {
        if (!SendAndWait(link, kBytesPerIteration, nTarget, &szWhy)) {
            state.SkipWithError(szWhy);
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    state.counters["received_MB"] = double(link.nReceived) / 1e6;
    if (std::getenv("QUENFOLD_NAT_BENCH_STATUS")) {
        for (IInetSocket* p : {link.pWriter.Get(), link.pSink.Get()}) {
            TRef<IWideString> pText;
            if (IOrlimRUDPSocket2* p2 = QueryAs<IOrlimRUDPSocket2>(p)) p2->GetStatusText(pText.Receive());
            std::fprintf(stderr, "%s: %s\n", p == link.pWriter.Get() ? "writer" : "sink", nat::Utf8(nat::Text(pText.Get())).c_str());
        }
    }
}

void BM_NatTunnelTransfer(benchmark::State& state) {
    SLink link;
    if (!MakeTunnelLink(link)) {
        state.SkipWithError("no tunnel");
        return;
    }
    RunTransfer(state, link);
}

void BM_NatBareRudp2Transfer(benchmark::State& state) {
    SLink link;
    if (!MakeBareLink(link)) {
        state.SkipWithError("no connection");
        return;
    }
    RunTransfer(state, link);
}

// ---- The whole path: user -> A -> tunnel -> B -> sink ---------------------------------------------

// The balancer B asks: our HTTP server, naming A's tunnel port for device DEV1 with session s1.
class CBenchBalancer final : public IHttpMainHandler {
public:
    explicit CBenchBalancer(std::string answer) : m_Answer(std::move(answer)) {}
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        (void)pResponse->SetCode(200);
        (void)pResponse->SetContentType(httpserver::MakeText(u"text/xml").Get());
        *ppBody = TRef<IObject>(httpserver::MakeBuffer(m_Answer.data(), int32_t(m_Answer.size())).Get()).Detach();
    }

private:
    std::string m_Answer;
};

int32_t FreeTcpPort() {
    TRef<IInetSocket> p;
    if (!CreateInstanceById(p) || p->Listen(u"127.0.0.1", 0, 1) != XRES_OK) return 0;
    int32_t nPort = 0;
    (void)p->GetAddress(nullptr, &nPort, nullptr);
    (void)p->Close();
    return nPort;
}

std::string ForwarderStatistics(CForwarder* pForwarder) {
    TRef<IOrlimXMLTag> pStats;
    pForwarder->GetStatistics(pStats.Receive());
    TRef<IOrlimDataBuffer> p = nat::Save(pStats.Get(), 65001);
    return p ? std::string(reinterpret_cast<const char*>(p->GetDataConst()), size_t(p->GetSize())) : std::string();
}

bool Apply(CForwarder* pForwarder, const std::string& forwards) {
    const std::string xml = "<data>" + forwards + "</data>";
    TRef<IOrlimXMLTag> pProgram = nat::Parse(reinterpret_cast<const uint8_t*>(xml.data()), int32_t(xml.size()));
    return pProgram && pForwarder->ApplySettings(pProgram.Get()) >= 0;
}

bool WaitFor(const std::function<bool()>& pred, int32_t nSeconds) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nSeconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Forwarder A: a programmable UDPN nat-server forward that parks tunnels and a nat-server forward
// for DEV1 that pairs users with them; forwarder B: a nat-client forward whose balancer names A.
// The user's TCP connection to A is the writer; the TCP connection B opens to the sink the reader.
struct SWholePath {
    TRef<IHttpServer> pHttp;
    std::unique_ptr<CBenchBalancer> pBalancer;
    TRef<CForwarder> pA, pB;
    TRef<IInetSocket> pSinkListener;
    SLink link;

    ~SWholePath() {
        link.bStop = true;
        if (link.reader.joinable()) link.reader.join();
        if (link.pWriter) (void)link.pWriter->Close();
        if (link.pSink) (void)link.pSink->Close();
        link.pWriter.Reset();
        link.pSink.Reset();
        if (pB) pB->Stop();
        if (pA) pA->Stop();
        if (pHttp) (void)pHttp->Stop();
        if (pSinkListener) (void)pSinkListener->Close();
    }
};

bool MakeWholePath(SWholePath& path, std::string* pWhy) {
    EnsureKernel();
    const int32_t nTunnels = NextCandidatePortPair(), nUsers = FreeTcpPort(), nHttp = FreeTcpPort(), nB = FreeTcpPort();
    int32_t nSink = 0;
    if (!CreateInstanceById(path.pSinkListener) || path.pSinkListener->Listen(u"127.0.0.1", 0, 4) != XRES_OK ||
        !path.pSinkListener->GetAddress(nullptr, &nSink, nullptr)) {
        *pWhy = "no sink";
        return false;
    }
    const std::string sTunnels = std::to_string(nTunnels);
    path.pBalancer = std::make_unique<CBenchBalancer>(
        "<answer><define name='detected-deviceuid' value='DEV1'/><define name='sessionid' value='s1'/>"
        "<natServer><natServer url='xttp://127.0.0.1:" + sTunnels + "'/></natServer></answer>");
    TRef<IWideString> pError;
    if (!CreateInstanceById(path.pHttp)) {
        *pWhy = "no HTTP server";
        return false;
    }
    (void)path.pHttp->SetMainHandler(path.pBalancer.get());
    if (path.pHttp->Start(httpserver::MakeText(u"http://127.0.0.1:" + nat::Decimal(nHttp) + u"/").Get(), pError.Receive(),
                          2, 8, false) != XRES_OK) {
        *pWhy = "no balancer";
        return false;
    }
    path.pA = CForwarder::Create(nullptr);
    path.pB = CForwarder::Create(nullptr);
    if (!path.pA || !path.pB ||
        !Apply(path.pA.Get(), "<forward listen='" + sTunnels + "' listenBind='127.0.0.1' programmable='true' UDPN='true' "
                              "nat-server='true'/><forward listen='" + std::to_string(nUsers) +
                              "' listenBind='127.0.0.1' nat-server='true' host='DEV1' port='" + std::to_string(nSink) + "'/>") ||
        !Apply(path.pB.Get(), "<forward listen='" + std::to_string(nB) + "' nat-client='true' programmable='true' "
                              "timeOutMS='-1'><balancer url='http://127.0.0.1:" + std::to_string(nHttp) + "/b'/></forward>")) {
        *pWhy = "a program was refused";
        return false;
    }
    // B knows A from the balancer; A's user port then pairs a user with a tunnel of DEV1 once one is
    // parked, so the user connects again until B has reached the sink.
    if (!WaitFor([&] { return ForwarderStatistics(path.pB.Get()).find("uid: DEV1, sessionid: s1, urls: 1") != std::string::npos; },
                 30)) {
        *pWhy = "B got no NAT server: " + ForwarderStatistics(path.pB.Get());
        return false;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!path.link.pSink && std::chrono::steady_clock::now() < tEnd) {
        TRef<IInetSocket> pUser;
        int32_t nWritten = 0;
        if (!CreateInstanceById(pUser) || pUser->Connect(kLoopback, nUsers, ESockType_Stream, 0) != XRES_OK ||
            pUser->Write("x", 1, &nWritten) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // The user's first byte crosses the tunnel; B then connects to the sink.
        path.link.pSink = AcceptSoon(path.pSinkListener.Get(), 3000);
        if (path.link.pSink) path.link.pWriter = pUser;
    }
    if (!path.link.pSink || !ReadBytes(path.link.pSink.Get(), 1)) {
        *pWhy = "B did not reach the sink: " + ForwarderStatistics(path.pA.Get());
        return false;
    }
    path.link.StartReader();
    return true;
}

// Bytes written by a user to A's nat-server forward and read from the sink behind B.
void BM_NatWholePathTransfer(benchmark::State& state) {
    SWholePath path;
    std::string why;
    if (!MakeWholePath(path, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    RunTransfer(state, path.link);
}

BENCHMARK(BM_NatWholePathTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NatTunnelTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NatBareRudp2Transfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
QF_BENCH_PAIR(BM_NatWholePathTransfer, BM_NatBareRudp2Transfer);

int64_t ResidentOf(int32_t nPid) {
    SProcessMemory memory;
    return CSystemFiles().ReadProcessMemory(nPid, memory) ? memory.nResident : -1;
}

// Bytes per idle tunnel parked on the NAT server's side: the swarm process opens them, this process
// accepts each and reads its hello, then keeps it.
double NatServerBytesPerTunnel() {
    int32_t nPort = 0;
    TRef<IInetSocket> pListener = ListenRudp2(&nPort);
    if (!pListener) return -1;
    const std::string stopFile = "/tmp/quenfold_nat_swarm_stop_" + std::to_string(CurrentProcessId());
    std::remove(stopFile.c_str());
    const int64_t nBefore = ResidentOf(CurrentProcessId());
    if (std::getenv("QUENFOLD_NAT_BENCH_STATUS") && g_pServices) {
        std::vector<char16_t> text(65536);
        g_pServices->GetMemoryStatistics(text.data(), int32_t(text.size()), true);
        std::fprintf(stderr, "memory before: %s\n", nat::Utf8(text.data()).c_str());
    }
    FILE* pSwarm = ::popen((std::string(QUENFOLD_NAT_SWARM) + " " + std::to_string(nPort) + " " +
                            std::to_string(kIdleTunnels) + " " + stopFile).c_str(), "r");
    if (!pSwarm) return -1;
    std::vector<TRef<IInetSocket>> parked;
    int32_t nNoHello = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (int32_t(parked.size()) < kIdleTunnels && std::chrono::steady_clock::now() < tEnd) {
        TRef<IInetSocket> p = AcceptSoon(pListener.Get(), 1000);
        if (!p) {
            if (std::getenv("QUENFOLD_NAT_SWARM_TRACE")) {
                TRef<IWideString> pText;
                QueryAs<IStatusComment>(pListener.Get())->GetStatusComment(pText.Receive());
                std::fprintf(stderr, "%zu parked, listener: %s\n", parked.size(), nat::Utf8(nat::Text(pText.Get())).c_str());
            }
            continue;
        }
        (void)p->SetBlocking(true);
        (void)p->SetTimeout(5000);
        if (ReadBytes(p.Get(), 16)) {
            parked.push_back(p);  // the hello's GUID: the rest waits in the socket
        } else {
            ++nNoHello;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t nAfter = ResidentOf(CurrentProcessId());
    if (std::getenv("QUENFOLD_NAT_BENCH_STATUS") && g_pServices) {
        std::vector<char16_t> text(65536);
        g_pServices->GetMemoryStatistics(text.data(), int32_t(text.size()), true);
        std::fprintf(stderr, "memory after parking: %s\n", nat::Utf8(text.data()).c_str());
    }
    { std::ofstream(stopFile) << "stop"; }
    char line[64];
    while (std::fgets(line, sizeof(line), pSwarm)) {
    }
    ::pclose(pSwarm);
    std::remove(stopFile.c_str());
    const size_t nParked = parked.size();
    if (nParked != size_t(kIdleTunnels)) {
        TRef<IWideString> pText;
        QueryAs<IStatusComment>(pListener.Get())->GetStatusComment(pText.Receive());
        std::fprintf(stderr, "listener: %s\n", nat::Utf8(nat::Text(pText.Get())).c_str());
    }
    for (TRef<IInetSocket>& p : parked) (void)p->Close();
    (void)pListener->Close();
    COrlimRUDPSocket2* pL = COrlimRUDPSocket2::From(QueryAs<IOrlimRUDPSocket2>(pListener.Get()));
    std::fprintf(stderr, "NAT server side: %zu of %d tunnels parked, %d without hello (connections made %lld)\n", nParked,
                 kIdleTunnels, nNoHello, (long long)pL->GetConnectionsMade());
    // A few connects of the swarm may time out under load and be tried again; their half-open
    // twins cost the listener a little, which stays in the figure.
    if (nParked * 100 < size_t(kIdleTunnels) * 98) return -1;
    return double(nAfter - nBefore) / double(nParked);
}

// Bytes per idle client connection held by haproxy (an HTTP frontend waiting for requests).
double HaproxyBytesPerConnection() {
    int32_t nPort = NextCandidatePortPair();
    const std::string dir = "/tmp/quenfold_haproxy_" + std::to_string(CurrentProcessId());
    std::system(("mkdir -p " + dir).c_str());
    {
        std::ofstream cfg(dir + "/haproxy.cfg");
        cfg << "global\n  maxconn 4000\ndefaults\n  mode http\n  timeout connect 5s\n  timeout client 300s\n"
               "  timeout server 300s\n  timeout http-request 300s\nfrontend f\n  bind 127.0.0.1:"
            << nPort << "\n  default_backend b\nbackend b\n  server s 127.0.0.1:9\n";
    }
    if (std::system(("haproxy -D -f " + dir + "/haproxy.cfg -p " + dir + "/pid >/dev/null 2>&1").c_str()) != 0) return -1;
    int32_t nPid = 0;
    for (int i = 0; i < 100 && nPid == 0; ++i) {
        std::ifstream(dir + "/pid") >> nPid;
        if (nPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t nBefore = ResidentOf(nPid);
    std::vector<TRef<IInetSocket>> connections;
    for (int32_t i = 0; i < kIdleTunnels; ++i) {
        TRef<IInetSocket> p;
        if (!CreateInstanceById(p) || p->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) break;
        connections.push_back(p);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t nAfter = ResidentOf(nPid);
    const size_t nOpen = connections.size();
    for (TRef<IInetSocket>& p : connections) (void)p->Close();
    std::system(("kill " + std::to_string(nPid) + " 2>/dev/null; rm -rf " + dir).c_str());
    if (nOpen != size_t(kIdleTunnels) || nBefore < 0 || nAfter < 0) {
        std::fprintf(stderr, "haproxy: %zu of %d connections, memory %lld -> %lld\n", nOpen, kIdleTunnels,
                     (long long)nBefore, (long long)nAfter);
        return -1;
    }
    return double(nAfter - nBefore) / double(kIdleTunnels);
}

void BM_NatIdleTunnelMemory(benchmark::State& state) {
    EnsureKernel();
    double nOurs = -1, nHaproxy = -1;
    for (auto _ : state) {
        nOurs = NatServerBytesPerTunnel();
        nHaproxy = HaproxyBytesPerConnection();
    }
    if (nOurs < 0 || nHaproxy <= 0) {
        state.SkipWithError("a side did not hold all its connections");
        return;
    }
    state.counters["ours_bytes_per_tunnel"] = nOurs;
    state.counters["haproxy_bytes_per_conn"] = nHaproxy;
    state.counters["ratio"] = nOurs / nHaproxy;
}

BENCHMARK(BM_NatIdleTunnelMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
