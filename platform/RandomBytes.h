// RandomBytes.h: bytes from the operating system's random source.
#pragma once
#include <cstddef>

// Fills n bytes at p from getrandom(2) (the kernel's CSPRNG; blocks only before it is seeded at
// boot). False when the source failed; the bytes are then not to be used.
[[nodiscard]] bool FillRandomBytes(void* p, size_t n) noexcept;
