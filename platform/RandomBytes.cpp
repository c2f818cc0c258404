// RandomBytes.cpp: getrandom(2), retried on interruption and short reads.
#include "platform/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool FillRandomBytes(void* p, size_t n) noexcept {
    auto* pOut = static_cast<uint8_t*>(p);
    while (n > 0) {
        const ssize_t nGot = getrandom(pOut, n, 0);
        if (nGot < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        pOut += nGot;
        n -= size_t(nGot);
    }
    return true;
}
