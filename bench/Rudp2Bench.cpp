// Rudp2Bench.cpp: goodput of the second reliable-UDP protocol through the loopback loss relay at
// 0, 2 and 5 % loss, beside our TCP sockets on clean loopback doing the same transfer.
//
// The writer never spins: when the connection's window is full it sleeps on an event that the
// client socket wakes with every datagram it takes in (the peer's reports release the window),
// and the timed loop ends when the reader has counted every byte (a condition variable, not a
// poll). Besides the rate, each run reports the protocol's own bound: the largest window (1 MiB)
// is released only by the peer's acknowledgement reports, which come at most every 100 ms, so no
// connection moves more than 1 MiB per 100 ms; "ratio_to_bound" is the measured rate over it.
// That bound holds for an open window: a new connection starts with 40,000 bytes and its window
// follows its measured send rate (0.3 s of it, over a 4-s meter) while its pacer allows twice
// its last 2 s, so the window needs seconds to open. Each run therefore first opens the window
// (up to 48 MB or 10 s of writing, shown as "opening_MBps" and "opening_s", every byte checked)
// and then times a fixed number of transfers on the open connection.
// Both sides of both pairs run in this one process: pin it to the cores to share, e.g.
// `taskset -c 2-3 quenfold_bench --benchmark_filter=Rudp2`; "cpus" shows how many it had.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "kernel/IEvent.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISocketAcceptor.h"
#include "net/NetRegistration.h"
#include "net/tests/Rudp2Relay.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;
constexpr int32_t kChunk = 16000;
constexpr int64_t kBytesPerIteration = 4 * 1024 * 1024;
// The protocol's bound: its largest window, released once per report spacing.
constexpr double kMaxWindowBytes = 1048576.0;
constexpr double kReportSpacingSeconds = 0.1;
constexpr double kBoundBytesPerSecond = kMaxWindowBytes / kReportSpacingSeconds;
// A wake that never comes costs at most this much before the writer looks again.
constexpr int32_t kWriteWaitMs = 10;
constexpr auto kTransferLimit = std::chrono::seconds(60);
constexpr int64_t kOpeningBytes = 48000000;
constexpr auto kOpeningLimit = std::chrono::seconds(10);
constexpr int kIterations = 10;

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterNetClasses});
    (void)s_bReady;
}

int32_t UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

// A connected pair whose server side is drained by a reader thread that counts the bytes and
// checks that every byte is the one written.
struct SLink {
    TRef<IInetSocket> pListener, pClient, pServer;
    TRef<IEvent> pWritable;  // woken by the client socket for every datagram it takes in; may be null
    CRudp2Relay relay;
    std::thread reader;
    std::atomic<bool> bStop{false};
    std::mutex lock;
    std::condition_variable arrived;
    int64_t nReceived = 0;         // lock
    int64_t nAwaited = INT64_MAX;  // lock: the reader signals once nReceived reaches it
    int64_t nWrongBytes = 0;       // lock

    ~SLink() {
        bStop = true;
        if (reader.joinable()) reader.join();
        if (pClient) {
            ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pClient.Get());
            if (pHolder) (void)pHolder->SetSleepWaker(nullptr);
            (void)pClient->Close();
        }
        if (pServer) (void)pServer->Close();
        if (pListener) (void)pListener->Close();
        relay.Stop();
    }
    void WatchClient() {
        ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pClient.Get());
        if (pHolder && CreateInstanceById(pWritable) && pHolder->SetSleepWaker(pWritable.Get()) != XRES_OK) {
            pWritable = nullptr;
        }
    }
    void StartReader() {
        reader = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            (void)pServer->SetTimeout(50);
            while (!bStop) {
                int32_t nGot = 0;
                const int32_t r = pServer->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr);
                if (nGot > 0) {
                    int64_t nWrong = 0;
                    for (int32_t i = 0; i < nGot; ++i) nWrong += buffer[size_t(i)] != 0x5A;
                    std::lock_guard<std::mutex> guard(lock);
                    nReceived += nGot;
                    nWrongBytes += nWrong;
                    if (nReceived >= nAwaited) arrived.notify_one();
                }
                if (r < 0 && r != XRES_WOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
};

TRef<IInetSocket> AcceptSoon(IInetSocket* pListener) {
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener);
    TRef<IInetSocket> p;
    for (int i = 0; i < 5000 && pAcceptor; ++i) {
        if (pAcceptor->Accept(p.Receive()) == XRES_OK) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

bool MakeRudp2Link(SLink& link, int32_t nLossPerMille) {
    EnsureKernel();
    int32_t nPort = 0;
    for (int nTry = 0; nTry < 50 && !link.pListener; ++nTry) {
        nPort = NextCandidatePortPair();
        TRef<IOrlimRUDPSocket2> p;
        if (!CreateInstanceById(p)) return false;
        if (p->Listen(u"127.0.0.1", nPort, 0) >= 0) {
            link.pListener.Assign(p.Get());
        } else {
            (void)p->Close();
        }
    }
    if (!link.pListener || !link.relay.Start(nPort, nLossPerMille)) return false;
    TRef<IOrlimRUDPSocket2> pClient;
    if (!CreateInstanceById(pClient)) return false;
    (void)pClient->SetTimeout(5000);
    if (pClient->Connect(kLoopback, link.relay.GetPort(), ESockType_Stream, 0) != XRES_OK) return false;
    link.pClient.Assign(pClient.Get());
    link.pServer = AcceptSoon(link.pListener.Get());
    if (!link.pServer) return false;
    link.WatchClient();
    link.StartReader();
    return true;
}

bool MakeTcpLink(SLink& link) {
    EnsureKernel();
    if (!CreateInstanceById(link.pListener) || link.pListener->Listen(u"127.0.0.1", 0, 16) != XRES_OK) return false;
    int32_t nPort = 0;
    if (!link.pListener->GetAddress(nullptr, &nPort, nullptr)) return false;
    if (!CreateInstanceById(link.pClient) || link.pClient->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) {
        return false;
    }
    link.pServer = AcceptSoon(link.pListener.Get());
    if (!link.pServer) return false;
    link.StartReader();
    return true;
}

// Sleeps until the connection may take more: on the client's event (a reliable-UDP socket, woken
// by the reports that release its window), or 100 us (a TCP socket, whose kernel buffer drains
// on its own).
void WaitWritable(SLink& link) {
    if (link.pWritable) {
        (void)link.pWritable->Wait(kWriteWaitMs);
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// Writes nBytes in kChunk pieces, sleeping while the connection cannot take more, and stops early
// (after a whole piece) once tStop has passed. *pnSent gets the bytes written.
bool SendAll(SLink& link, int64_t nBytes, std::chrono::steady_clock::time_point tStop, int64_t* pnSent,
             const char** pszWhy) {
    static const std::vector<uint8_t> chunk(size_t(kChunk), 0x5A);
    IInetSocket* pWriter = link.pClient.Get();
    int64_t& nSent = *pnSent;
    nSent = 0;
    while (nSent < nBytes && std::chrono::steady_clock::now() < tStop) {
        int32_t nReady = 0;
        const int32_t r = pWriter->PollWrite(&nReady);
        if (r == XRES_TIMEOUT) {
            WaitWritable(link);
            continue;
        }
        if (r < 0) {
            *pszWhy = "the connection failed";
            return false;
        }
        const int32_t nPiece = int32_t(std::min<int64_t>(kChunk, nBytes - nSent));
        int32_t nWritten = 0;
        const int32_t w = pWriter->Write(chunk.data(), nPiece, &nWritten);
        if (w == XRES_TIMEOUT || w == XRES_WOULDBLOCK) {
            WaitWritable(link);
            continue;
        }
        if (w < 0) {
            *pszWhy = "a write failed";
            return false;
        }
        nSent += nWritten;
    }
    if (IFlushable* pFlush = QueryAs<IFlushable>(pWriter)) (void)pFlush->Flush();
    return true;
}

// Waits (at most 60 s) until the reader has counted nTarget bytes.
bool AwaitReceived(SLink& link, int64_t nTarget) {
    std::unique_lock<std::mutex> guard(link.lock);
    link.nAwaited = nTarget;
    const bool bAll = link.arrived.wait_for(guard, kTransferLimit, [&] { return link.nReceived >= nTarget; });
    link.nAwaited = INT64_MAX;
    return bAll;
}

// Writes kBytesPerIteration per iteration and waits until the reader has them all; the run fails
// unless every byte arrived once and unchanged. With bOpen the connection's window is opened
// first (untimed), and the run also shows the protocol's bound and its share of it.
void RunTransfer(benchmark::State& state, SLink& link, bool bOpen) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point kNoStop = Clock::time_point::max();
    int64_t nTarget = 0;
    const char* szWhy = nullptr;
    if (bOpen) {
        const auto tStart = Clock::now();
        int64_t nOpening = 0;
        if (!SendAll(link, kOpeningBytes, tStart + kOpeningLimit, &nOpening, &szWhy)) {
            state.SkipWithError(szWhy);
            return;
        }
        nTarget += nOpening;
        if (!AwaitReceived(link, nTarget)) {
            state.SkipWithError("the opening transfer stalled");
            return;
        }
        const double dOpening = std::chrono::duration<double>(Clock::now() - tStart).count();
        state.counters["opening_s"] = dOpening;
        state.counters["opening_MBps"] = double(nOpening) / dOpening / 1e6;
    }
    double dSeconds = 0;
    for (auto _ : state) {
        const auto tStart = Clock::now();
        int64_t nSent = 0;
        if (!SendAll(link, kBytesPerIteration, kNoStop, &nSent, &szWhy)) {
            state.SkipWithError(szWhy);
            return;
        }
        nTarget += nSent;
        if (!AwaitReceived(link, nTarget)) {
            state.SkipWithError("the transfer stalled");
            return;
        }
        dSeconds += std::chrono::duration<double>(Clock::now() - tStart).count();
    }
    int64_t nReceived = 0, nWrong = 0;
    {
        std::lock_guard<std::mutex> guard(link.lock);
        nReceived = link.nReceived;
        nWrong = link.nWrongBytes;
    }
    const int64_t nSent = int64_t(state.iterations()) * kBytesPerIteration;
    if (nReceived != nTarget || nWrong != 0) {
        state.SkipWithError(nWrong != 0 ? "bytes arrived changed" : "the byte counts of the two sides differ");
        return;
    }
    state.SetBytesProcessed(nSent);
    state.SetItemsProcessed(nSent);
    const double dRate = dSeconds > 0 ? double(nSent) / dSeconds : 0.0;
    state.counters["MBps"] = dRate / 1e6;
    if (bOpen) {
        state.counters["bound_MBps"] = kBoundBytesPerSecond / 1e6;
        state.counters["ratio_to_bound"] = dRate / kBoundBytesPerSecond;
    }
    state.counters["received_MB"] = double(nReceived) / 1e6;  // the opening's bytes included
    state.counters["cpus"] = UsableCpus();
}

// Argument: loss in per mille (0, 20, 50).
void BM_Rudp2Goodput(benchmark::State& state) {
    SLink link;
    if (!MakeRudp2Link(link, int32_t(state.range(0)))) {
        state.SkipWithError("no connection through the relay");
        return;
    }
    RunTransfer(state, link, true);
}

// Argument: the loss of the protocol's run it pairs with (0, 20, 50); TCP always runs on clean
// loopback. Named after this file's protocol so its figures pair with this file's runs only.
void BM_Rudp2TcpGoodput(benchmark::State& state) {
    SLink link;
    if (!MakeTcpLink(link)) {
        state.SkipWithError("no TCP connection");
        return;
    }
    RunTransfer(state, link, false);
}

}  // namespace

// A fixed number of iterations: one run, so the window is opened once.
BENCHMARK(BM_Rudp2Goodput)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
BENCHMARK(BM_Rudp2TcpGoodput)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kIterations);
QF_BENCH_PAIR(BM_Rudp2Goodput, BM_Rudp2TcpGoodput);
