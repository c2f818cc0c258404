// WebSocketBench.cpp: 1-KiB masked binary WebSocket messages per second received over loopback
// through our WebSocket connection (over our socket and socket stream), against a minimal reader
// on plain POSIX sockets that receives, parses and unmasks the same frames.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "http/IWebConnection.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/IInetSocket.h"
#include "net/ISocketAcceptor.h"
#include "net/ISocketStream.h"
#include "net/NetRegistration.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;
constexpr int32_t kMessageSize = 1024;
constexpr int32_t kMessagesPerIteration = 1000;

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterFilesClasses, RegisterNetClasses, RegisterHttpClasses});
    (void)s_bReady;
}

// 64 masked binary frames of kMessageSize bytes, as a browser sends them, back to back.
std::vector<uint8_t> FrameBlock() {
    std::vector<uint8_t> block;
    const uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    for (int i = 0; i < 64; ++i) {
        block.insert(block.end(), {0x82, 0x80 | 126, uint8_t(kMessageSize >> 8), uint8_t(kMessageSize & 0xFF)});
        block.insert(block.end(), key, key + 4);
        for (int32_t j = 0; j < kMessageSize; ++j) block.push_back(uint8_t(j) ^ key[j % 4]);
    }
    return block;
}

// Sends the frame block over and over from a blocking-free loop until stopped (the same client for
// both sides of the pair).
void SendFrames(int nSocket, std::atomic<bool>& rStop, const std::string& prefix) {
    const std::vector<uint8_t> block = FrameBlock();
    size_t nPrefixSent = 0;
    while (nPrefixSent < prefix.size() && !rStop.load(std::memory_order_relaxed)) {
        const ssize_t n = send(nSocket, prefix.data() + nPrefixSent, prefix.size() - nPrefixSent, MSG_NOSIGNAL);
        if (n > 0) nPrefixSent += size_t(n);
    }
    size_t nAt = 0;
    while (!rStop.load(std::memory_order_relaxed)) {
        const ssize_t n = send(nSocket, block.data() + nAt, block.size() - nAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            nAt = (nAt + size_t(n)) % block.size();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return;
        } else {
            pollfd p{nSocket, POLLOUT, 0};
            (void)poll(&p, 1, 100);
        }
    }
}

int ConnectPlain(uint16_t nPortNetworkOrder) {
    const int n = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = nPortNetworkOrder;
    if (connect(n, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(n);
        return -1;
    }
    return n;
}

const char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// ---- Ours ----------------------------------------------------------------------------------------

void BM_WebSocketReceiveOurs(benchmark::State& state) {
    EnsureKernel();
    TRef<IInetSocket> pListener, pServer;
    int32_t nPort = 0;
    if (!CreateInstanceById(pListener) || pListener->Listen(u"127.0.0.1", 0, 16) != XRES_OK ||
        !pListener->GetAddress(nullptr, &nPort, nullptr)) {
        state.SkipWithError("no listener");
        return;
    }
    const int nClient = ConnectPlain(htons(uint16_t(nPort)));
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener.Get());
    for (int i = 0; i < 1000 && !pServer; ++i) {
        (void)pListener->WaitRead(nullptr, 10);
        (void)pAcceptor->Accept(pServer.Receive());
    }
    TRef<ISocketStream> pStream;
    TRef<IWebConnection> pWeb;
    if (nClient < 0 || !pServer || !CreateInstanceById(pStream) || !CreateInstanceById(pWeb) ||
        pStream->AttachSocket(pServer.Get()) != XRES_OK) {
        if (nClient >= 0) close(nClient);
        state.SkipWithError("no loopback pair");
        return;
    }
    std::atomic<bool> bStop{false};
    std::thread sender([&] { SendFrames(nClient, bStop, kUpgrade); });
    (void)pServer->WaitRead(nullptr, 1000);
    (void)pWeb->AttachStream(pStream.Get());
    std::vector<uint8_t> buffer(64 * 1024);
    int64_t nCredit = 0;  // bytes received beyond the messages counted so far
    for (auto _ : state) {
        while (nCredit < int64_t(kMessagesPerIteration) * kMessageSize) {
            int32_t nGot = 0;
            const int32_t nResult = pWeb->Read(buffer.data(), int32_t(buffer.size()), &nGot, nullptr, nullptr);
            if (nResult == XRES_DATAREADY) {
                nCredit += nGot;
            } else if (nResult == XRES_WOULDBLOCK) {
                (void)pServer->WaitRead(nullptr, 100);
            } else {
                state.SkipWithError("read failed");
                break;
            }
        }
        nCredit -= int64_t(kMessagesPerIteration) * kMessageSize;
    }
    state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
    state.SetBytesProcessed(state.iterations() * kMessagesPerIteration * kMessageSize);
    bStop = true;
    sender.join();
    (void)pWeb->Close();
    close(nClient);
}
BENCHMARK(BM_WebSocketReceiveOurs)->UseRealTime();

// ---- Minimal reader on plain POSIX sockets -------------------------------------------------------

void BM_WebSocketReceivePlain(benchmark::State& state) {
    const int nListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t nLength = sizeof(sa);
    if (bind(nListener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(nListener, 16) != 0 ||
        getsockname(nListener, reinterpret_cast<sockaddr*>(&sa), &nLength) != 0) {
        close(nListener);
        state.SkipWithError("no listener");
        return;
    }
    const int nClient = ConnectPlain(sa.sin_port);
    const int nServer = accept4(nListener, nullptr, nullptr, SOCK_NONBLOCK);
    if (nClient < 0 || nServer < 0) {
        state.SkipWithError("no loopback pair");
        return;
    }
    std::atomic<bool> bStop{false};
    std::thread sender([&] { SendFrames(nClient, bStop, std::string()); });
    std::vector<uint8_t> input;
    size_t nStart = 0;
    std::vector<uint8_t> messages;  // unmasked payloads, as a reader would hand them on
    std::vector<uint8_t> buffer(64 * 1024);
    int64_t nCredit = 0;
    for (auto _ : state) {
        while (nCredit < int64_t(kMessagesPerIteration) * kMessageSize) {
            const ssize_t n = recv(nServer, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd p{nServer, POLLIN, 0};
                    (void)poll(&p, 1, 100);
                    continue;
                }
                state.SkipWithError("read failed");
                break;
            }
            input.insert(input.end(), buffer.begin(), buffer.begin() + n);
            for (;;) {
                const size_t nHave = input.size() - nStart;
                if (nHave < 2) break;
                const uint8_t* p = input.data() + nStart;
                uint64_t nPayload = p[1] & 0x7F;
                size_t nHeader = 2;
                if (nPayload == 126) {
                    if (nHave < 4) break;
                    nPayload = (uint64_t(p[2]) << 8) | p[3];
                    nHeader = 4;
                } else if (nPayload == 127) {
                    if (nHave < 10) break;
                    nPayload = 0;
                    for (int i = 0; i < 8; ++i) nPayload = (nPayload << 8) | p[2 + i];
                    nHeader = 10;
                }
                const bool bMasked = (p[1] & 0x80) != 0;
                const uint8_t* pKey = p + nHeader;
                if (bMasked) nHeader += 4;
                if (nHave < nHeader + nPayload) break;
                const size_t nOld = messages.size();
                messages.insert(messages.end(), p + nHeader, p + nHeader + nPayload);
                if (bMasked) {
                    for (size_t i = 0; i < nPayload; ++i) messages[nOld + i] ^= pKey[i % 4];
                }
                nStart += nHeader + nPayload;
                nCredit += int64_t(nPayload);
            }
            input.erase(input.begin(), input.begin() + std::ptrdiff_t(nStart));
            nStart = 0;
            messages.clear();
        }
        nCredit -= int64_t(kMessagesPerIteration) * kMessageSize;
    }
    state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
    state.SetBytesProcessed(state.iterations() * kMessagesPerIteration * kMessageSize);
    bStop = true;
    sender.join();
    close(nServer);
    close(nClient);
    close(nListener);
}
BENCHMARK(BM_WebSocketReceivePlain)->UseRealTime();

}  // namespace

QF_BENCH_PAIR(BM_WebSocketReceiveOurs, BM_WebSocketReceivePlain);
