// Rudp2Bench.cpp: goodput of the second reliable-UDP protocol through the loopback loss relay at
// 0, 2 and 5 % loss, beside our TCP sockets on clean loopback doing the same transfer.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"
#include "bench/TransferLoop.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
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

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterNetClasses});
    (void)s_bReady;
}

// A connected pair whose server side is drained by a reader thread that counts the bytes.
struct SLink {
    TRef<IInetSocket> pListener, pClient, pServer;
    CRudp2Relay relay;
    std::thread reader;
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nReceived{0};

    ~SLink() {
        bStop = true;
        if (reader.joinable()) reader.join();
        if (pClient) (void)pClient->Close();
        if (pServer) (void)pServer->Close();
        if (pListener) (void)pListener->Close();
        relay.Stop();
    }
    void StartReader() {
        reader = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            (void)pServer->SetTimeout(50);
            while (!bStop) {
                int32_t nGot = 0;
                const int32_t r = pServer->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr);
                if (nGot > 0) nReceived += nGot;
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

// Writes kBytesPerIteration per iteration and waits until the reader has them all.
void RunTransfer(benchmark::State& state, SLink& link) {
    int64_t nTarget = link.nReceived;
    for (auto _ : state) {
        const char* szWhy = nullptr;
        if (!bench::SendAndAwait(link.pClient.Get(), link.nReceived, kBytesPerIteration, kChunk, nTarget, &szWhy)) {
            state.SkipWithError(szWhy);
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
}

// Argument: loss in per mille (0, 20, 50).
void BM_Rudp2Goodput(benchmark::State& state) {
    SLink link;
    if (!MakeRudp2Link(link, int32_t(state.range(0)))) {
        state.SkipWithError("no connection through the relay");
        return;
    }
    RunTransfer(state, link);
}

// Argument: the loss of the protocol's run it pairs with (0, 20, 50); TCP always runs on clean
// loopback. Named after this file's protocol so its figures pair with this file's runs only.
void BM_Rudp2TcpGoodput(benchmark::State& state) {
    SLink link;
    if (!MakeTcpLink(link)) {
        state.SkipWithError("no TCP connection");
        return;
    }
    RunTransfer(state, link);
}

}  // namespace

BENCHMARK(BM_Rudp2Goodput)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Rudp2TcpGoodput)->Arg(0)->Arg(20)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
QF_BENCH_PAIR(BM_Rudp2Goodput, BM_Rudp2TcpGoodput);
