// SocketBench.cpp: loopback TCP echo round trips per second and bulk transfer through our sockets
// and socket stream, against plain POSIX sockets waiting in epoll doing the same work.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/IInetSocket.h"
#include "net/ISocketAcceptor.h"
#include "net/ISocketStream.h"
#include "net/NetRegistration.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;
constexpr int32_t kEchoSize = 64;
constexpr int32_t kBulkChunk = 64 * 1024;
constexpr int64_t kBulkBytesPerIteration = 4 * 1024 * 1024;

// One kernel for the run (another benchmark may have built it already); the net classes are bound
// either way.
void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterNetClasses});
    (void)s_bReady;
}

// ---- Ours ----------------------------------------------------------------------------------------

struct SOurPair {
    TRef<IInetSocket> pListener, pClient, pServer;
};

bool MakeOurPair(SOurPair& rPair) {
    EnsureKernel();
    if (!CreateInstanceById(rPair.pListener) || rPair.pListener->Listen(u"127.0.0.1", 0, 16) != XRES_OK) return false;
    int32_t nPort = 0;
    if (!rPair.pListener->GetAddress(nullptr, &nPort, nullptr)) return false;
    if (!CreateInstanceById(rPair.pClient) || rPair.pClient->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK)
        return false;
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(rPair.pListener.Get());
    for (int i = 0; i < 1000 && !rPair.pServer; ++i) {
        (void)rPair.pListener->WaitRead(nullptr, 10);
        (void)pAcceptor->Accept(rPair.pServer.Receive());
    }
    return bool(rPair.pServer);
}

// Writes all bytes through our socket, waiting for room by polling.
bool OurWriteAll(IInetSocket* p, const uint8_t* pData, int32_t nSize) {
    while (nSize > 0) {
        int32_t nWritten = 0;
        const int32_t nResult = p->Write(pData, nSize, &nWritten);
        if (nResult < 0 && nResult != XRES_TIMEOUT) return false;
        pData += nWritten;
        nSize -= nWritten;
        if (nSize > 0 && nWritten == 0) std::this_thread::yield();
    }
    return true;
}

// Echoes everything the server socket receives until stopped.
void OurEcho(IInetSocket* pServer, std::atomic<bool>& rStop) {
    std::vector<uint8_t> buffer(kBulkChunk);
    while (!rStop.load(std::memory_order_relaxed)) {
        const int32_t nPoll = pServer->WaitRead(nullptr, 100);
        if (nPoll == XRES_WOULDBLOCK) continue;
        if (nPoll < 0) return;
        int32_t nGot = 0;
        if (pServer->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr) != XRES_OK) return;
        if (!OurWriteAll(pServer, buffer.data(), nGot)) return;
    }
}

void BM_SocketEchoOurs(benchmark::State& state) {
    SOurPair pair;
    TRef<ISocketStream> pStream;
    if (!MakeOurPair(pair) || !CreateInstanceById(pStream) || pStream->AttachSocket(pair.pClient.Get()) != XRES_OK) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::atomic<bool> bStop{false};
    std::thread echo([&] { OurEcho(pair.pServer.Get(), bStop); });
    uint8_t message[kEchoSize] = {1, 2, 3};
    uint8_t reply[kEchoSize];
    for (auto _ : state) {
        int32_t nWritten = 0;
        if (pStream->Write(message, kEchoSize, &nWritten) != XRES_OK || nWritten != kEchoSize) {
            state.SkipWithError("write failed");
            break;
        }
        int32_t nResult;
        while ((nResult = pStream->ReadExact(reply, kEchoSize, nullptr, nullptr)) != XRES_OK) {
            if (nResult != XRES_WOULDBLOCK && nResult != XRES_INCOMPLETE) break;
            (void)pair.pClient->WaitRead(nullptr, 1000);
        }
        if (nResult != XRES_OK) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    bStop = true;
    echo.join();
}

// Bulk: the client sends through the stream, the server side drains through our socket.
void BM_SocketBulkOurs(benchmark::State& state) {
    SOurPair pair;
    TRef<ISocketStream> pStream;
    if (!MakeOurPair(pair) || !CreateInstanceById(pStream) || pStream->AttachSocket(pair.pClient.Get()) != XRES_OK) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nReceived{0};
    std::thread drain([&] {
        std::vector<uint8_t> buffer(kBulkChunk);
        while (!bStop.load(std::memory_order_relaxed)) {
            const int32_t nPoll = pair.pServer->WaitRead(nullptr, 100);
            if (nPoll == XRES_WOULDBLOCK) continue;
            if (nPoll < 0) return;
            int32_t nGot = 0;
            if (pair.pServer->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr) != XRES_OK) return;
            nReceived.fetch_add(nGot, std::memory_order_release);
        }
    });
    std::vector<uint8_t> chunk(kBulkChunk, 0x5A);
    int64_t nSent = 0;
    for (auto _ : state) {
        for (int64_t n = 0; n < kBulkBytesPerIteration; n += kBulkChunk) {
            const uint8_t* p = chunk.data();
            int32_t nLeft = kBulkChunk;
            while (nLeft > 0) {
                int32_t nWritten = 0;
                const int32_t nResult = pStream->Write(p, nLeft, &nWritten);
                if (nResult < 0 && nResult != XRES_TIMEOUT) {
                    state.SkipWithError("write failed");
                    break;
                }
                p += nWritten;
                nLeft -= nWritten;
                if (nLeft > 0 && nWritten == 0) std::this_thread::yield();
            }
        }
        nSent += kBulkBytesPerIteration;
        while (nReceived.load(std::memory_order_acquire) < nSent) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBulkBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBulkBytesPerIteration);
    bStop = true;
    drain.join();
}

// ---- Plain POSIX sockets with epoll -------------------------------------------------------------

struct SPlainPair {
    int nListener = -1, nClient = -1, nServer = -1;
    ~SPlainPair() {
        for (int n : {nListener, nClient, nServer})
            if (n >= 0) close(n);
    }
};

bool MakePlainPair(SPlainPair& r) {
    r.nListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t nLength = sizeof(sa);
    if (bind(r.nListener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(r.nListener, 16) != 0 ||
        getsockname(r.nListener, reinterpret_cast<sockaddr*>(&sa), &nLength) != 0)
        return false;
    r.nClient = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(r.nClient, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 && errno != EINPROGRESS) return false;
    r.nServer = accept4(r.nListener, nullptr, nullptr, SOCK_NONBLOCK);
    return r.nServer >= 0;
}

// An epoll set watching one descriptor for reading (bRead) or writing.
class CPlainWaiter {
public:
    CPlainWaiter(int nFd, bool bRead) : m_nEpoll(epoll_create1(0)) {
        epoll_event ev{};
        ev.events = bRead ? EPOLLIN : EPOLLOUT;
        ev.data.fd = nFd;
        epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nFd, &ev);
    }
    ~CPlainWaiter() { close(m_nEpoll); }
    int Wait(int nMs) {
        epoll_event ev{};
        return epoll_wait(m_nEpoll, &ev, 1, nMs);
    }

private:
    int m_nEpoll;
};

bool PlainWriteAll(int nFd, CPlainWaiter& rWaiter, const uint8_t* pData, int64_t nSize) {
    while (nSize > 0) {
        const ssize_t n = send(nFd, pData, size_t(nSize), MSG_NOSIGNAL);
        if (n > 0) {
            pData += n;
            nSize -= n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            (void)rWaiter.Wait(1000);
        } else {
            return false;
        }
    }
    return true;
}

void BM_SocketEchoPlain(benchmark::State& state) {
    SPlainPair pair;
    if (!MakePlainPair(pair)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::atomic<bool> bStop{false};
    std::thread echo([&] {
        CPlainWaiter readable(pair.nServer, true), writable(pair.nServer, false);
        std::vector<uint8_t> buffer(kBulkChunk);
        while (!bStop.load(std::memory_order_relaxed)) {
            if (readable.Wait(100) <= 0) continue;
            const ssize_t n = recv(pair.nServer, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN) continue;
                return;
            }
            if (!PlainWriteAll(pair.nServer, writable, buffer.data(), n)) return;
        }
    });
    CPlainWaiter readable(pair.nClient, true), writable(pair.nClient, false);
    uint8_t message[kEchoSize] = {1, 2, 3};
    uint8_t reply[kEchoSize];
    for (auto _ : state) {
        if (!PlainWriteAll(pair.nClient, writable, message, kEchoSize)) {
            state.SkipWithError("write failed");
            break;
        }
        int32_t nHave = 0;
        while (nHave < kEchoSize) {
            const ssize_t n = recv(pair.nClient, reply + nHave, size_t(kEchoSize - nHave), 0);
            if (n > 0) {
                nHave += int32_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                (void)readable.Wait(1000);
            } else {
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    bStop = true;
    echo.join();
}

void BM_SocketBulkPlain(benchmark::State& state) {
    SPlainPair pair;
    if (!MakePlainPair(pair)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::atomic<bool> bStop{false};
    std::atomic<int64_t> nReceived{0};
    std::thread drain([&] {
        CPlainWaiter readable(pair.nServer, true);
        std::vector<uint8_t> buffer(kBulkChunk);
        while (!bStop.load(std::memory_order_relaxed)) {
            if (readable.Wait(100) <= 0) continue;
            const ssize_t n = recv(pair.nServer, buffer.data(), buffer.size(), 0);
            if (n > 0) nReceived.fetch_add(n, std::memory_order_release);
            if (n == 0) return;
        }
    });
    CPlainWaiter writable(pair.nClient, false);
    std::vector<uint8_t> chunk(kBulkChunk, 0x5A);
    int64_t nSent = 0;
    for (auto _ : state) {
        for (int64_t n = 0; n < kBulkBytesPerIteration; n += kBulkChunk) {
            if (!PlainWriteAll(pair.nClient, writable, chunk.data(), kBulkChunk)) {
                state.SkipWithError("write failed");
                break;
            }
        }
        nSent += kBulkBytesPerIteration;
        while (nReceived.load(std::memory_order_acquire) < nSent) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * kBulkBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBulkBytesPerIteration);
    bStop = true;
    drain.join();
}

}  // namespace

BENCHMARK(BM_SocketEchoOurs)->UseRealTime();
BENCHMARK(BM_SocketEchoPlain)->UseRealTime();
BENCHMARK(BM_SocketBulkOurs)->UseRealTime();
BENCHMARK(BM_SocketBulkPlain)->UseRealTime();
QF_BENCH_PAIR(BM_SocketEchoOurs, BM_SocketEchoPlain);
QF_BENCH_PAIR(BM_SocketBulkOurs, BM_SocketBulkPlain);
