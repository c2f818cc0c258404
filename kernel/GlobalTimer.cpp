// GlobalTimer.cpp: the monotonic clock in 100-ns units and the speed-scaled kernel timer.
#include "kernel/GlobalTimer.h"

#include <thread>

#include "platform/MonotonicClock.h"

namespace {
// a x b / c truncated toward zero, with a 128-bit intermediate so it cannot overflow for the
// positive 32-bit b and c used here.
int64_t MulDivTruncated(int64_t a, int32_t b, int32_t c) noexcept {
    return int64_t(static_cast<__int128>(a) * b / c);
}
}  // namespace

CWin32Clock::CWin32Clock() noexcept : m_nStart(CMonotonicClock::Counter()), m_nShift(0) {
    int64_t nFrequency = CMonotonicClock::Frequency();
    while (nFrequency > 0x7FFFFFFF) {
        nFrequency >>= 1;
        ++m_nShift;
    }
    m_nFrequency = int32_t(nFrequency);
}

Time100ns CWin32Clock::GetTime() const noexcept {
    const int64_t nCounts = (CMonotonicClock::Counter() - m_nStart) >> m_nShift;
    return MulDivTruncated(nCounts, int32_t(kTimeUnitsPerSecond), m_nFrequency);
}

CGlobalTimer::CGlobalTimer() noexcept { SetTime(0); }

IObject* CGlobalTimer::QueryInterface(InterfaceId nId) {
    if (nId == IID_GlobalTimer || nId == IID_Object) return Iface<IGlobalTimer>();
    return nullptr;
}

int64_t CGlobalTimer::TimeAt(int32_t nSpeed, int64_t tOffset, int64_t tClock) noexcept {
    if (nSpeed == 0) return tOffset;
    if (nSpeed == kRealTimeSpeed) return tClock - tOffset;
    // 128 bits: a year of clock at the highest speed would overflow 64.
    return int64_t((static_cast<__int128>(nSpeed) * (tClock - tOffset)) >> 8);
}

int64_t CGlobalTimer::OffsetFor(int32_t nSpeed, int64_t t, int64_t tClock) noexcept {
    if (nSpeed == 0) return t;
    if (nSpeed != kRealTimeSpeed) t = MulDivTruncated(t, kRealTimeSpeed, nSpeed);
    return tClock - t;
}

void CGlobalTimer::ReadSetting(int32_t& nSpeed, int64_t& tOffset) const noexcept {
    for (;;) {
        const uint32_t nBefore = m_nSequence.load(std::memory_order_acquire);
        if (nBefore & 1) {
            // A writer is half-way through a few stores; let it finish should it have been preempted.
            std::this_thread::yield();
            continue;
        }
        nSpeed = m_nSpeed.load(std::memory_order_relaxed);
        tOffset = m_tOffset.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (m_nSequence.load(std::memory_order_relaxed) == nBefore) return;
    }
}

void CGlobalTimer::PublishSetting(int32_t nSpeed, int64_t tOffset) noexcept {
    const uint32_t nSequence = m_nSequence.load(std::memory_order_relaxed);
    m_nSequence.store(nSequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    m_nSpeed.store(nSpeed, std::memory_order_relaxed);
    m_tOffset.store(tOffset, std::memory_order_relaxed);
    m_nSequence.store(nSequence + 2, std::memory_order_release);
}

int64_t CGlobalTimer::GetTime() {
    int32_t nSpeed = 0;
    int64_t tOffset = 0;
    ReadSetting(nSpeed, tOffset);
    return TimeAt(nSpeed, tOffset, m_Clock.GetTime());
}

void CGlobalTimer::SetTime(int64_t t) {
    CAutoLock lock(m_csWriters);
    const int32_t nSpeed = m_nSpeed.load(std::memory_order_relaxed);  // only writers change it
    PublishSetting(nSpeed, OffsetFor(nSpeed, t, m_Clock.GetTime()));
}

int32_t CGlobalTimer::SetSpeed(const int32_t& nSpeed) {
    const int32_t nNewSpeed = nSpeed;
    // Compared as unsigned, so negative speeds are refused too.
    if (uint32_t(nNewSpeed) > uint32_t(kMaxSpeed)) return XRES_INVALIDARG;
    CAutoLock lock(m_csWriters);
    const int32_t nOldSpeed = m_nSpeed.load(std::memory_order_relaxed);
    if (nNewSpeed == nOldSpeed) return XRES_OK;
    // One clock reading for both steps, so no time is lost or gained between them.
    const int64_t tClock = m_Clock.GetTime();
    const int64_t tNow = TimeAt(nOldSpeed, m_tOffset.load(std::memory_order_relaxed), tClock);
    PublishSetting(nNewSpeed, OffsetFor(nNewSpeed, tNow, tClock));
    return XRES_OK;
}
