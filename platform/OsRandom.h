// OsRandom.h: bytes from the operating system's random source, for keys and secret exponents.
#pragma once
#include <cstdint>

// The kernel's random pool (getrandom(2)): unpredictable bytes, unlike the program's seeded
// generators, which a peer can reproduce from the clock. Any thread; blocks only while the kernel
// pool is not yet initialised after boot.
class COsRandom {
public:
    COsRandom() = delete;

    // Fills nBytes bytes at pDest. XRES_OK; XRES_INVALIDARG for a null pDest with nBytes > 0 or a
    // negative nBytes; XRES_FAIL when the system gives no random bytes (nothing is guessed then:
    // the caller must not use the buffer).
    [[nodiscard]] static int32_t Fill(void* pDest, int32_t nBytes) noexcept;
    // One random 32-bit number; 0 is returned only by chance or, with *pnResult < 0, on failure.
    static uint32_t Next32(int32_t* pnResult) noexcept;
};
