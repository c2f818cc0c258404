// Random.cpp: the linear congruential generator behind COrlimRandom and COrlimRandomGlobal.
#include "kernel/Random.h"

#include <cstdint>

#include "core/IWideString.h"
#include "kernel/Allocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/StringRef.h"

namespace {
constexpr uint32_t kMultiplier = 214013;
constexpr uint32_t kIncrement = 2531011;
constexpr int32_t kDefaultAlphabetLength = int32_t(sizeof(kRandomDefaultAlphabet) / sizeof(char16_t)) - 1;
}  // namespace

template <InterfaceId nId, int32_t nImplementation>
IObject* TOrlimRandom<nId, nImplementation>::QueryInterface(InterfaceId nQueryId) {
    switch (nQueryId) {
    case IID_Object:
    case IID_OrlimRandom:
    case IID_OrlimRandomGlobal:
        return this->template Iface<IOrlimRandomGlobal>();
    default:
        return this->ClassInfoFor(nQueryId);
    }
}

template <InterfaceId nId, int32_t nImplementation>
uint32_t TOrlimRandom<nId, nImplementation>::Step() noexcept {
    CAutoLock lock(this->ObjectLock());
    m_nState = m_nState * kMultiplier + kIncrement;  // unsigned: wraps modulo 2^32
    return m_nState;
}

template <InterfaceId nId, int32_t nImplementation>
void TOrlimRandom<nId, nImplementation>::SetState(uint32_t nState) noexcept {
    CAutoLock lock(this->ObjectLock());
    m_nState = nState;
}

template <InterfaceId nId, int32_t nImplementation>
uint32_t TOrlimRandom<nId, nImplementation>::MakeClockSeed() noexcept {
    int64_t t = g_pServices ? g_pServices->GetTime() : 0;
    if (t > INT32_MAX) t /= 1000;
    TRef<ISystemDateTime> pDateTime;
    if (CreateInstanceById(pDateTime)) t += pDateTime->GetUnixTimeMs(nullptr);
    // Unsigned sum: only the low 32 bits are kept, and the wrap must be defined.
    const uint64_t nSum = uint64_t(reinterpret_cast<uintptr_t>(this)) + uint64_t(t);
    return uint32_t(nSum);
}

template <InterfaceId nId, int32_t nImplementation>
void TOrlimRandom<nId, nImplementation>::Seed(int32_t nSeed) {
    SetState(nSeed == -1 ? MakeClockSeed() : uint32_t(nSeed));
}

template <InterfaceId nId, int32_t nImplementation>
int32_t TOrlimRandom<nId, nImplementation>::Next15() {
    return int32_t((Step() >> 16) & 0x7FFF);
}

template <InterfaceId nId, int32_t nImplementation>
int32_t TOrlimRandom<nId, nImplementation>::NextBelow(int32_t n) {
    if (n <= 0) return int32_t(Step());
    int32_t e;
    if (n < 16000) {
        e = Next15() * n / 32768;  // at most 32767 x 15999: fits 32 bits
    } else {
        e = int32_t(Next64(n));  // below n, so the low 32 bits are the whole value
    }
    if (e < 0) return 0;
    if (e > n - 1) return n - 1;
    return e;
}

template <InterfaceId nId, int32_t nImplementation>
int64_t TOrlimRandom<nId, nImplementation>::Next64(int64_t n) {
    const uint32_t nHigh = uint32_t(NextBelow(0));
    const uint32_t nLow = uint32_t(NextBelow(0));
    const uint64_t v = (uint64_t(nHigh) << 32) | nLow;
    if (n <= 0) return int64_t(v);
    // The magnitude is taken unsigned: negating INT64_MIN as a signed value would overflow.
    const int64_t nSigned = int64_t(v);
    const uint64_t nMagnitude = nSigned < 0 ? uint64_t(0) - v : v;
    return int64_t(nMagnitude % uint64_t(n));
}

template <InterfaceId nId, int32_t nImplementation>
float TOrlimRandom<nId, nImplementation>::NextUnit() {
    return float(double(Next15()) / 32767.0);
}

template <InterfaceId nId, int32_t nImplementation>
IWideString** TOrlimRandom<nId, nImplementation>::RandomString(IWideString** ppOut, int32_t nLength,
                                                               IWideString* pAlphabet) {
    if (!ppOut) return ppOut;
    *ppOut = nullptr;
    const char16_t* pChars = pAlphabet ? pAlphabet->m_pChars : kRandomDefaultAlphabet;
    const int32_t nChars = pAlphabet ? pAlphabet->m_nLength : kDefaultAlphabetLength;
    // A negative length would put the terminator before the buffer, and an empty alphabet would
    // make NextBelow(0) hand back a raw state as an index: neither can give a text.
    if (nLength < 0 || nChars <= 0) return ppOut;
    if (nLength > INT32_MAX / int32_t(sizeof(char16_t)) - 1) return ppOut;
    auto* pBuffer = static_cast<char16_t*>(KernelAlloc((nLength + 1) * int32_t(sizeof(char16_t))));
    if (!pBuffer) return ppOut;
    pBuffer[nLength] = 0;
    for (int32_t i = 0; i < nLength; ++i) pBuffer[i] = pChars[NextBelow(nChars)];
    CWideStringRef sText;
    sText.Assign(pBuffer, -1);
    KernelFree(pBuffer);
    *ppOut = sText.Detach();
    return ppOut;
}

template class TOrlimRandom<IID_OrlimRandom, 328>;
template class TOrlimRandom<IID_OrlimRandomGlobal, 1037>;

COrlimRandomGlobal::COrlimRandomGlobal() noexcept {
    SetState(MakeClockSeed());
}

void COrlimRandomGlobal::Seed(int32_t /*nSeed*/) {}

void RegisterRandomClasses() noexcept {
    BindRegisteredClass(IID_OrlimRandom, 0, ConstructClass<COrlimRandom>);
    BindRegisteredClass(IID_OrlimRandomGlobal, 0, ConstructClass<COrlimRandomGlobal>);
}
