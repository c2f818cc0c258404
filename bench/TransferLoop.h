// TransferLoop.h: the timed part of a transfer benchmark over a stream socket: write a number of
// bytes in fixed pieces, flush, and wait until the receiving side has counted them all.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/IStream.h"
#include "kernel/IObject.h"
#include "platform/XResult.h"

namespace bench {

// Writes nBytes to pWriter in nChunk-byte pieces (waiting while it cannot take more), flushes it,
// advances rnTarget by what was written and waits up to 60 s for rnReceived to reach rnTarget.
// False, with *pszWhy set, when the connection or a write fails or the transfer stalls.
template <class TSocket>
bool SendAndAwait(TSocket* pWriter, const std::atomic<int64_t>& rnReceived, int64_t nBytes, int32_t nChunk,
                  int64_t& rnTarget, const char** pszWhy) {
    static const std::vector<uint8_t> chunk(size_t(1) << 20, 0x5A);
    if (nChunk <= 0 || size_t(nChunk) > chunk.size()) {
        *pszWhy = "a piece size out of range";
        return false;
    }
    int64_t nSent = 0;
    while (nSent < nBytes) {
        int32_t nReady = 0;
        const int32_t r = pWriter->PollWrite(&nReady);
        if (r == XRES_TIMEOUT) {
            std::this_thread::yield();
            continue;
        }
        if (r < 0) {
            *pszWhy = "the connection failed";
            return false;
        }
        int32_t nWritten = 0;
        if (pWriter->Write(chunk.data(), nChunk, &nWritten) < 0) {
            *pszWhy = "a write failed";
            return false;
        }
        nSent += nWritten;
    }
    if (IFlushable* pFlush = QueryAs<IFlushable>(pWriter)) (void)pFlush->Flush();
    rnTarget += nSent;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rnReceived < rnTarget && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (rnReceived < rnTarget) {
        *pszWhy = "the transfer stalled";
        return false;
    }
    return true;
}

}  // namespace bench
