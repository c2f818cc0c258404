// Rudp1Bench.cpp: goodput of the first reliable-UDP protocol through the test relay on loopback,
// clean and at 2 % loss, beside a plain TCP connection on clean loopback doing the same transfer.
// The lossy run is paired with a clean run of the same transfer, so the runner prints the share of
// the clean figure that survives the loss.
//
// Sides: the first processor the process may use runs the writing side (the bench thread and the
// threads its connection starts), the second the reading side and the relay (the listener, its
// pool and connections, the draining thread). Run it pinned to two processors: taskset -c 2-3.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// The processors of the two sides: the first two the process may use (one processor serves both
// when only one is allowed). Threads inherit the processor set of the thread that starts them.
struct SSides {
    cpu_set_t all{};
    int nWriter = -1;
    int nReader = -1;
};

const SSides& Sides() {
    static const SSides s_sides = [] {
        SSides sides;
        if (sched_getaffinity(0, sizeof(sides.all), &sides.all) != 0) return sides;
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            if (!CPU_ISSET(i, &sides.all)) continue;
            if (sides.nWriter < 0) sides.nWriter = i;
            else if (sides.nReader < 0) sides.nReader = i;
        }
        if (sides.nReader < 0) sides.nReader = sides.nWriter;
        return sides;
    }();
    return s_sides;
}

// Pins the calling thread to one processor (-1 leaves it alone); every thread it starts
// afterwards inherits the pin.
void PinTo(int nCpu) {
    if (nCpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(nCpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Gives the calling thread back the process's whole processor set.
void Unpin() {
    (void)pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &Sides().all);
}

// A connection through a relay with the given loss, and a thread that drains the server side and
// counts bytes; built before the timed loop. The writing side waits for the count on an event.
struct SRudpPath {
    TRef<IInetSocket> pListener, pClient, pServer;
    std::unique_ptr<CUdpRelay> pRelay;
    std::atomic<bool> bStop{false};
    std::mutex mutex;
    std::condition_variable received;
    int64_t nReceived = 0;     // guarded by mutex
    int64_t nWanted = 0;       // guarded by mutex: the count the writing side waits for
    int32_t nReadResult = 0;   // guarded by mutex: the result that ended the draining, if any
    std::thread reader;

    bool Open(double dLoss) {
        EnsureKernel();
        // The server side and the relay start their threads on the reading side's processor.
        PinTo(Sides().nReader);
        const bool bServer = OpenServer(dLoss);
        PinTo(Sides().nWriter);
        if (!bServer) return false;
        TRef<IOrlimRUDPSocket> p;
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
            PinTo(Sides().nReader);
            std::vector<uint8_t> buffer(65536);
            while (!bStop.load(std::memory_order_relaxed)) {
                int32_t nGot = 0;
                const int32_t nResult = pServer->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr);
                if (nResult == XRES_WOULDBLOCK) continue;
                std::lock_guard<std::mutex> lock(mutex);
                if (nResult != XRES_OK) {
                    nReadResult = nResult;
                    received.notify_all();
                    return;
                }
                nReceived += nGot;
                if (nReceived >= nWanted) received.notify_all();
            }
        });
        return true;
    }
    bool OpenServer(double dLoss) {
        TRef<IOrlimRUDPSocket> p;
        if (!CreateInstanceById(p)) return false;
        pListener = QueryRef<IInetSocket>(p.Get());
        if (pListener->Listen(u"127.0.0.1", 0, 4) != XRES_OK) return false;
        int32_t nPort = 0;
        if (!pListener->GetAddress(nullptr, &nPort, nullptr)) return false;
        CUdpRelay::SRates rates;
        rates.dLoss = dLoss;
        pRelay = std::make_unique<CUdpRelay>(kLoopback, nPort, rates, 17);
        return pRelay->Start();
    }
    // Waits up to nSeconds until the reading side has counted nTotal bytes; false when it has
    // not, or when its reads ended with an error.
    bool WaitReceived(int64_t nTotal, int nSeconds) {
        std::unique_lock<std::mutex> lock(mutex);
        nWanted = nTotal;
        received.wait_for(lock, std::chrono::seconds(nSeconds), [&] { return nReceived >= nTotal || nReadResult != 0; });
        return nReceived >= nTotal && nReadResult == 0;
    }
    int64_t Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return nReceived;
    }
    void CloseAll() {
        bStop = true;
        if (reader.joinable()) reader.join();
        if (pClient) (void)QueryAs<ICancelable>(pClient.Get())->Cancel();
        if (pServer) (void)QueryAs<ICancelable>(pServer.Get())->Cancel();
        if (pListener) (void)pListener->Close();
        if (pRelay) pRelay->Stop();
        Unpin();
    }
};

// One transfer of kBytesPerIteration a timed iteration through a relay that drops dLoss of the
// datagrams each way. Every iteration checks that the reading side counted every byte written.
void RunGoodput(benchmark::State& state, double dLoss) {
    SRudpPath path;
    if (!path.Open(dLoss)) {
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
            // The socket has no event for room in its window: a full window is retried shortly.
            while ((nResult = path.pClient->Write(chunk.data(), kChunk, &nWritten)) == XRES_TIMEOUT) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            if (nResult != XRES_OK || nWritten != kChunk) {
                state.SkipWithError("write failed");
                break;
            }
        }
        nSent += kBytesPerIteration;
        // Without a flush the tail of each burst waits for the connection's flush timer (100 ms).
        if (IFlushable* pFlush = QueryAs<IFlushable>(path.pClient.Get())) (void)pFlush->Flush();
        if (!path.WaitReceived(nSent, 120)) {
            state.SkipWithError("the transfer stalled or its reads failed");
            break;
        }
    }
    const int64_t nReceived = path.Received();
    if (nReceived != nSent && !state.error_occurred()) state.SkipWithError("the reading side counted other bytes");
    state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    // What the relay did: the share of datagrams it dropped, in percent.
    const double dForwarded = double(path.pRelay->GetForwarded());
    const double dDropped = double(path.pRelay->GetDropped());
    state.counters["dropped_pct"] = dForwarded + dDropped > 0 ? 100.0 * dDropped / (dForwarded + dDropped) : 0.0;
    state.counters["received_MB"] = double(nReceived) / 1e6;
    path.CloseAll();
}

// Arg: loss in percent at the relay.
void BM_Rudp1Goodput(benchmark::State& state) { RunGoodput(state, double(state.range(0)) / 100.0); }

// The clean run the lossy one is measured against. Arg: the loss of the run it pairs with; this
// one always runs clean.
void BM_Rudp1Clean(benchmark::State& state) { RunGoodput(state, 0.0); }

// The yardstick: plain blocking TCP sockets on clean loopback, a draining thread on the reading
// side's processor (the argument only pairs the runs; TCP always runs clean). Named after this
// file's protocol so its figures pair with this file's runs only.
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
    PinTo(Sides().nWriter);
    std::mutex mutex;
    std::condition_variable received;
    int64_t nReceived = 0;  // guarded by mutex
    bool bEnded = false;    // guarded by mutex
    std::thread reader([&] {
        PinTo(Sides().nReader);
        std::vector<uint8_t> buffer(65536);
        for (;;) {
            const ssize_t n = recv(nServer, buffer.data(), buffer.size(), 0);
            std::lock_guard<std::mutex> lock(mutex);
            if (n <= 0) {
                bEnded = true;
                received.notify_all();
                return;
            }
            nReceived += n;
            received.notify_all();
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
        std::unique_lock<std::mutex> lock(mutex);
        received.wait_for(lock, std::chrono::seconds(60), [&] { return nReceived >= nSent || bEnded; });
        if (nReceived < nSent) {
            state.SkipWithError("the TCP transfer stalled");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    shutdown(nClient, SHUT_RDWR);
    reader.join();
    close(nClient);
    close(nServer);
    close(nListen);
    Unpin();
}

}  // namespace

// Goodput at 0 and 2 % loss beside TCP; the lossy run beside a clean one (the ratio is the share
// of the clean goodput kept at that loss).
BENCHMARK(BM_Rudp1Goodput)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Rudp1Clean)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Rudp1TcpGoodput)->Arg(0)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
QF_BENCH_PAIR(BM_Rudp1Goodput, BM_Rudp1TcpGoodput);
QF_BENCH_PAIR(BM_Rudp1Goodput, BM_Rudp1Clean);
