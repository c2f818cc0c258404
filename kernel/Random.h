// Random.h: the pseudo-random generators COrlimRandom (765, a private one per request) and
// COrlimRandomGlobal (1263, one shared per process).
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/ObjectBase.h"

// The one implementation behind both classes: a 32-bit state stepped as
// state = state x 214013 + 2531011 (mod 2^32) under the object lock. The helpers (NextBelow,
// Next64, NextUnit, RandomString) draw through the object's own virtual slots, so a class that
// replaces one slot changes the helpers built on it. Not a source of secrets.
//
// QueryInterface answers 765, 1263 and 1 with IOrlimRandomGlobal, 19 and 21 with the class
// information. Every slot may be called from any thread.
template <InterfaceId nId, int32_t nImplementation>
class TOrlimRandom : public TLockableObject<IOrlimRandomGlobal, TClassInfo<nId, 0, nImplementation>> {
public:
    IObject* QueryInterface(InterfaceId nQueryId) override;

    /// @name IOrlimRandom (slot order; see IOrlimRandom.h)
    /// @{
    void Seed(int32_t nSeed) override;
    int32_t Next15() override;
    int32_t NextBelow(int32_t n) override;
    int64_t Next64(int64_t n) override;
    float NextUnit() override;
    IWideString** RandomString(IWideString** ppOut, int32_t nLength, IWideString* pAlphabet) override;
    /// @}

protected:
    TOrlimRandom() noexcept = default;

    // The seed Seed(-1) uses: kernel time (divided by 1000 when beyond int32), plus the calendar
    // time in ms when the date-time service exists, plus this object's address; the low 32 bits.
    uint32_t MakeClockSeed() noexcept;
    // Stores the state under the lock.
    void SetState(uint32_t nState) noexcept;

private:
    // One step under the lock; the new state.
    uint32_t Step() noexcept;

    uint32_t m_nState = 0;  // guarded by the object lock; 0 until seeded
};

// A private generator (share mode 0: a new one per request), state 0 until seeded, so an unseeded
// one gives the same sequence in every process (38, 7719, 21238, ...). Users seed it with -1.
class COrlimRandom final : public TOrlimRandom<IID_OrlimRandom, 328> {
public:
    COrlimRandom() noexcept = default;
};

// The process-wide generator (share mode 2: the caching factory keeps the one instance). Seeded
// from the clocks when built; Seed does nothing.
class COrlimRandomGlobal final : public TOrlimRandom<IID_OrlimRandomGlobal, 1037> {
public:
    COrlimRandomGlobal() noexcept;
    // Slot 2: ignored, so no user can reset the shared sequence.
    void Seed(int32_t nSeed) override;
};

// The 62 characters RandomString draws from without an alphabet of the caller's.
inline constexpr char16_t kRandomDefaultAlphabet[] = u"1234567890QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm";

// Binds both generator classes.
void RegisterRandomClasses() noexcept;
