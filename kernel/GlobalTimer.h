// GlobalTimer.h: CWin32Clock (the monotonic clock in 100-ns units) and CGlobalTimer (23), the
// speed-scaled kernel clock.
#pragma once
#include <atomic>

#include "kernel/IGlobalTimer.h"
#include "kernel/ObjectBase.h"
#include "kernel/Types.h"
#include "platform/CriticalSection.h"

// 100-ns units since construction, read from the platform's monotonic counter. The counter
// frequency is kept below 2^31 by halving it (and shifting the counter differences right as
// often), so the conversion multiplies by 32-bit values only. Any thread.
class CWin32Clock {
public:
    CWin32Clock() noexcept;

    // 100-ns units since the clock was constructed; never goes back.
    Time100ns GetTime() const noexcept;

private:
    int64_t m_nStart;      // counter value at construction
    int32_t m_nFrequency;  // counts per second after the shifts, at most 0x7FFFFFFF
    int32_t m_nShift;      // how often the frequency was halved
};

// The kernel clock: the monotonic clock run at a speed of its own (256 is real time, 0 stops it,
// 25600 is a hundred times real time) from a time that SetTime sets. A new timer reads 0 and runs
// at real time.
//
// Threads: GetTime may be called from any thread at any time and takes no lock: speed and offset
// are published together under a sequence counter, so a reader never combines the speed of one
// setting with the offset of another. SetTime and SetSpeed are serialised by m_csWriters.
class CGlobalTimer final : public TObject<IGlobalTimer> {
public:
    static constexpr int32_t kRealTimeSpeed = 256;
    static constexpr int32_t kMaxSpeed = 25600;

    CGlobalTimer() noexcept;

    // Answers 23 and 1.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: the timer reads t from now on (a stopped timer keeps showing t).
    void SetTime(int64_t t) override;
    // Slot 3: sets the speed (1/256 of real time); the timer goes on from the time it shows.
    // XRES_OK (also for the current speed, which changes nothing); XRES_INVALIDARG above 25600 or
    // negative, and then nothing changes.
    int32_t SetSpeed(const int32_t& nSpeed) override;
    // Slot 4: the current time (100-ns units).
    int64_t GetTime() override;

    // Changes with every SetTime and SetSpeed that changed the setting: while it and the real
    // time stay the same, so does the time the timer shows (as far as a coarse look needs).
    uint32_t SettingSequence() const noexcept { return m_nSequence.load(std::memory_order_acquire); }

private:
    // The time that (speed, offset) give at clock value tClock.
    static int64_t TimeAt(int32_t nSpeed, int64_t tOffset, int64_t tClock) noexcept;
    // The offset that makes (speed, offset) show t at clock value tClock.
    static int64_t OffsetFor(int32_t nSpeed, int64_t t, int64_t tClock) noexcept;
    // A consistent (speed, offset) pair.
    void ReadSetting(int32_t& nSpeed, int64_t& tOffset) const noexcept;
    // Publishes a new pair; m_csWriters must be held.
    void PublishSetting(int32_t nSpeed, int64_t tOffset) noexcept;

    CWin32Clock m_Clock;
    // Odd while a writer changes the pair below; readers retry until they see the same even value
    // before and after reading it.
    std::atomic<uint32_t> m_nSequence{0};
    std::atomic<int64_t> m_tOffset{0};  // 100-ns units; the shown time itself while stopped
    std::atomic<int32_t> m_nSpeed{kRealTimeSpeed};
    CCriticalSection m_csWriters;  // serialises SetTime and SetSpeed
};
