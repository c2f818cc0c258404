// IOrlimRandom.h: the pseudo-random generator (765) and the process-wide one (1263).
#pragma once
#include "kernel/IObject.h"

class IWideString;

// A 32-bit linear congruential generator for the program's own choices (identifiers, jitter,
// random names). It is predictable and must never be the source of a secret: keys and cryptor
// material come from the operating system's random source. Every draw takes the object's lock for
// one step, so one generator may be shared between threads; compound draws (Next64, RandomString)
// lock per step, so other threads' steps may interleave with them.
class IOrlimRandom : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimRandom;

    // Slot 2: sets the state to nSeed; -1 asks for a seed made from the kernel clock, the calendar
    // clock and the object's address. The process-wide generator ignores it.
    virtual void Seed(int32_t nSeed) = 0;
    // Slot 3: one step; a value in 0..32767.
    virtual int32_t Next15() = 0;
    // Slot 4: for n > 0 a value in 0..n-1; for n <= 0 the raw 32-bit state after one step (may be
    // negative).
    [[nodiscard]] virtual int32_t NextBelow(int32_t n) = 0;
    // Slot 5: for n > 0 a value in 0..n-1; for n <= 0 a raw 64-bit value made of two raw states
    // (the first in the high half).
    virtual int64_t Next64(int64_t n) = 0;
    // Slot 6: a value in 0..1, both ends included.
    virtual float NextUnit() = 0;
    // Slot 7: *ppOut = a new wide string of nLength characters drawn from pAlphabet (null: the 62
    // digits and ASCII letters); the old value of *ppOut is overwritten, not released. Null when
    // nLength < 0, the alphabet is empty or no string could be made. Returns ppOut.
    virtual IWideString** RandomString(IWideString** ppOut, int32_t nLength, IWideString* pAlphabet) = 0;
};

// The process-wide generator: the same slots, one shared instance seeded from the clocks when it
// is built; Seed does nothing, so every user draws from the one sequence. Both generator classes
// answer 765, 1263 and 1 with this interface.
class IOrlimRandomGlobal : public IOrlimRandom {
public:
    static constexpr InterfaceId kIid = IID_OrlimRandomGlobal;
};
