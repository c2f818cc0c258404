// OsRandom.cpp: COsRandom over getrandom(2).
#include "platform/OsRandom.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/XResult.h"

int32_t COsRandom::Fill(void* pDest, int32_t nBytes) noexcept {
    if (nBytes < 0 || (!pDest && nBytes > 0)) return XRES_INVALIDARG;
    auto* p = static_cast<unsigned char*>(pDest);
    int32_t nDone = 0;
    while (nDone < nBytes) {
        // Requests above 256 bytes may come back short; a signal may interrupt any of them.
        const ssize_t n = getrandom(p + nDone, size_t(nBytes - nDone), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return XRES_FAIL;
        }
        nDone += int32_t(n);
    }
    return XRES_OK;
}

uint32_t COsRandom::Next32(int32_t* pnResult) noexcept {
    uint32_t n = 0;
    const int32_t nResult = Fill(&n, int32_t(sizeof(n)));
    if (pnResult) *pnResult = nResult;
    return nResult < 0 ? 0 : n;
}
