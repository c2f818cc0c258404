// Rudp1Bench.cpp: goodput of the first reliable-UDP protocol through the test relay on loopback,
// clean and at 2 % loss, beside a plain TCP connection on clean loopback doing the same transfer.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "kernel/KernelRegistration.h"
#include "kernel/IDelegate.h"
#include "kernel/OrlimServices.h"
#include "net/IInetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/ISocketAcceptor.h"
#include "net/NetRegistration.h"
#include "net/tests/UdpRelay.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;
constexpr int32_t kChunk = 16 * 1024;
constexpr int64_t kBytesPerIteration = 4 * 1024 * 1024;

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterNetClasses});
    (void)s_bReady;
}

// A connection through a relay with the given loss, a reader thread that drains the server side
// and counts bytes; built before the timed loop.
struct SRudpPath {
    TRef<IInetSocket> pListener, pClient, pServer;
    std::unique_ptr<CUdpRelay> pRelay;
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nReceived{0};
    std::thread reader;

    bool Open(double dLoss) {
        EnsureKernel();
        TRef<IOrlimRUDPSocket> p;
        if (!CreateInstanceById(p)) return false;
        pListener = QueryRef<IInetSocket>(p.Get());
        if (pListener->Listen(u"127.0.0.1", 0, 4) != XRES_OK) return false;
        int32_t nPort = 0;
        if (!pListener->GetAddress(nullptr, &nPort, nullptr)) return false;
        CUdpRelay::SRates rates;
        rates.dLoss = dLoss;
        pRelay = std::make_unique<CUdpRelay>(kLoopback, nPort, rates, 17);
        if (!pRelay->Start()) return false;
        if (!CreateInstanceById(p)) return false;
        pClient = QueryRef<IInetSocket>(p.Get());
        if (pClient->Connect(kLoopback, pRelay->GetPort(), ESockType_Stream, 0) != XRES_OK) return false;
        ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener.Get());
        for (int i = 0; i < 300 && !pServer; ++i) {
            if (pAcceptor->Accept(pServer.Receive()) != XRES_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!pServer) return false;
        (void)pServer->SetBlocking(true);
        (void)pServer->SetTimeout(100);
        reader = std::thread([this] {
            std::vector<uint8_t> buffer(65536);
            while (!bStop.load(std::memory_order_relaxed)) {
                int32_t nGot = 0;
                const int32_t nResult = pServer->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr);
                if (nResult == XRES_OK) nReceived.fetch_add(nGot, std::memory_order_release);
                else if (nResult != XRES_WOULDBLOCK) return;
            }
        });
        return true;
    }
    void CloseAll() {
        bStop = true;
        if (reader.joinable()) reader.join();
        if (pClient) (void)QueryAs<ICancelable>(pClient.Get())->Cancel();
        if (pServer) (void)QueryAs<ICancelable>(pServer.Get())->Cancel();
        if (pListener) (void)pListener->Close();
        if (pRelay) pRelay->Stop();
    }
};

// Arg: loss in percent at the relay.
void BM_Rudp1Goodput(benchmark::State& state) {
    SRudpPath path;
    if (!path.Open(double(state.range(0)) / 100.0)) {
        path.CloseAll();
        state.SkipWithError("no reliable-UDP connection");
        return;
    }
    std::vector<uint8_t> chunk(kChunk, 0x5A);
    int64_t nSent = 0;
    for (auto _ : state) {
        for (int64_t n = 0; n < kBytesPerIteration; n += kChunk) {
            int32_t nWritten = 0;
            int32_t nResult;
            while ((nResult = path.pClient->Write(chunk.data(), kChunk, &nWritten)) == XRES_TIMEOUT) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (nResult != XRES_OK) {
                state.SkipWithError("write failed");
                break;
            }
        }
        nSent += kBytesPerIteration;
        // Without a flush the tail of each burst waits for the connection's flush timer (100 ms).
        if (IFlushable* pFlush = QueryAs<IFlushable>(path.pClient.Get())) (void)pFlush->Flush();
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (path.nReceived.load(std::memory_order_acquire) < nSent && std::chrono::steady_clock::now() < tEnd) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (path.nReceived.load(std::memory_order_acquire) < nSent) {
            state.SkipWithError("the transfer stalled");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    path.CloseAll();
}

// The yardstick: plain blocking TCP sockets on clean loopback, a reader thread draining (the
// argument only pairs the runs; TCP always runs clean). Named after this file's protocol so its
// figures pair with this file's runs only.
void BM_Rudp1TcpGoodput(benchmark::State& state) {
    const int nListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    if (nListen < 0 || bind(nListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(nListen, 4) != 0 || getsockname(nListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        state.SkipWithError("no TCP listener");
        return;
    }
    const int nClient = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(nClient, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        state.SkipWithError("no TCP connection");
        return;
    }
    const int nServer = accept(nListen, nullptr, nullptr);
    std::atomic<int64_t> nReceived{0};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t n = recv(nServer, buffer.data(), buffer.size(), 0);
            if (n <= 0) return;
            nReceived.fetch_add(n, std::memory_order_release);
        }
    });
    std::vector<uint8_t> chunk(kChunk, 0x5A);
    int64_t nSent = 0;
    for (auto _ : state) {
        for (int64_t n = 0; n < kBytesPerIteration; n += kChunk) {
            size_t nDone = 0;
            while (nDone < chunk.size()) {
                const ssize_t k = send(nClient, chunk.data() + nDone, chunk.size() - nDone, 0);
                if (k <= 0) break;
                nDone += size_t(k);
            }
        }
        nSent += kBytesPerIteration;
        while (nReceived.load(std::memory_order_acquire) < nSent) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    shutdown(nClient, SHUT_RDWR);
    reader.join();
    close(nClient);
    close(nServer);
    close(nListen);
}

}  // namespace

BENCHMARK(BM_Rudp1Goodput)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Rudp1TcpGoodput)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
QF_BENCH_PAIR(BM_Rudp1Goodput, BM_Rudp1TcpGoodput);
