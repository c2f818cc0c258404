// MediaClocks.h: value classes that keep time for media streams: CSpreadMeter, CAudioStreamClock,
// CMediaStreamClock and CByteRateClock.
#pragma once
#include "kernel/MemoryBlock.h"
#include "kernel/Meters.h"
#include "kernel/StringRef.h"

class IOrlimServices;

// The spread (maximum minus minimum) of a signed 64-bit value over a sliding time window. Embedded
// by value; takes no lock (the owner's covers it). Pairs given without a time are stamped with the
// kernel clock.
class CSpreadMeter {
public:
    struct SPair {
        int64_t nValue;
        Time100ns tTime;
    };

    CSpreadMeter() noexcept;
    ~CSpreadMeter();
    CSpreadMeter(const CSpreadMeter&) = delete;
    CSpreadMeter& operator=(const CSpreadMeter&) = delete;

    // Empties the pairs and forgets the cached spread and the prediction.
    void Reset() noexcept;
    void SetWindow(Time100ns tWindow) noexcept { m_tWindow = tWindow; }
    // Appends (nValue, tTime; TIME_UNSET = now) and drops the leading pairs a window or more away
    // from tTime; the newest pair always stays.
    void Add(int64_t nValue, Time100ns tTime = TIME_UNSET) noexcept;
    // Add(tTimestamp - tTime, tTime), tTime TIME_UNSET meaning now.
    void AddOffset(Time100ns tTimestamp, Time100ns tTime = TIME_UNSET) noexcept;
    // Records a timestamp's deviation from the one predicted by the previous timestamp and its
    // duration; without a prediction the newest two pairs' times are extrapolated.
    void AddTimestamp(Time100ns tTimestamp, Time100ns tDuration) noexcept;
    // The spread of the held values (0 when none); the pairs holding the maximum and minimum go to
    // the outputs that are not null (left alone when there are no pairs).
    int64_t GetSpread(SPair* pMax = nullptr, SPair* pMin = nullptr) noexcept;
    int32_t GetCount() const noexcept { return m_Pairs.m_nLength / int32_t(sizeof(SPair)); }

private:
    const SPair* Pairs() const noexcept { return reinterpret_cast<const SPair*>(m_Pairs.m_pData); }
    // 2 x newest - second newest of the pairs' times; TIME_UNSET with fewer than two pairs.
    Time100ns Extrapolate() const noexcept;

    Time100ns m_tWindow = 40000000;
    int64_t m_nSpread = TIME_UNSET;   // cached; TIME_UNSET while not computed
    SPair m_Max{TIME_UNSET, TIME_UNSET};
    SPair m_Min{TIME_UNSET, TIME_UNSET};
    IOrlimServices* m_pServices;      // counted; the clock of pairs given without a time
    CMemoryBlock m_Pairs;             // SPair entries, oldest first
    Time100ns m_tPredicted = TIME_UNSET;
};

// The clock of a decoded audio stream: output bytes become presentation times by the output bit
// rate, from the time of the run's first input; it measures the decoder's latency and the jitter
// of input timestamps against itself, and restarts the run (a resync) when they drift apart by
// more than the max drift.
class CAudioStreamClock {
public:
    CAudioStreamClock() noexcept;
    CAudioStreamClock(const CAudioStreamClock&) = delete;
    CAudioStreamClock& operator=(const CAudioStreamClock&) = delete;

    void Reset() noexcept;
    void SetMaxDrift(Time100ns t) noexcept { m_tMaxDrift = t; }
    void SetBitRate(int32_t nBitsPerSecond) noexcept { m_nBitRate = nBitsPerSecond; }
    void SetLatency(Time100ns t) noexcept { m_tLatencyOverride = t; }
    void SetJitterWindow(Time100ns t) noexcept { m_Jitter.SetWindow(t); }

    // An input timestamp (TIME_UNSET is ignored); with bSubtractLatency it stands for the end of
    // the decoder's buffer, so the latency is taken off.
    void AddInput(Time100ns tTimestamp, bool bSubtractLatency) noexcept;
    // nBytes of output were delivered.
    void Consume(int32_t nBytes) noexcept;

    // The time of the next output byte; TIME_UNSET before the first input of a run.
    Time100ns GetTime() const noexcept;
    // The latency override when set, else the measured latency (0 to 200 ms).
    Time100ns GetLatency() const noexcept { return m_tLatencyOverride != TIME_UNSET ? m_tLatencyOverride : m_tMeasuredLatency; }
    Time100ns GetLastInput() const noexcept { return m_tLastInput; }
    CSpreadMeter& GetJitterMeter() noexcept { return m_Jitter; }
    CEventCounter& GetResyncCounter() noexcept { return m_Resyncs; }

private:
    static constexpr Time100ns kPendingConsumed = INT64_MAX;

    Time100ns m_tMaxDrift = 400000;
    Time100ns m_tLastInput = TIME_UNSET;
    Time100ns m_tBase = TIME_UNSET;      // the time of byte 0 of the run
    int64_t m_nByteTotal = 0;            // bytes consumed since the base
    int32_t m_nBitRate = 0;
    Time100ns m_tLatencyOverride = TIME_UNSET;
    Time100ns m_tMeasuredLatency = 0;
    Time100ns m_tPending = TIME_UNSET;   // first input not matched by output; kPendingConsumed after output
    CSpreadMeter m_Jitter;
    CEventCounter m_Resyncs;
};

// Modes of CMediaStreamClock.
enum EStreamClockMode : int32_t {
    EStreamClockMode_Hollow = 0,   // timestamps pass through
    EStreamClockMode_Passive = 1,  // missing timestamps are filled in from the frame duration
    EStreamClockMode_Amort = 2,    // timestamps are replaced by a smoothed, drift-corrected series
};

// A timestamp corrector for a stream of frames: Input for each frame received, Output for each
// frame sent, GetTimestamp for the sent frame's time.
class CMediaStreamClock {
public:
    CMediaStreamClock() noexcept;
    CMediaStreamClock(const CMediaStreamClock&) = delete;
    CMediaStreamClock& operator=(const CMediaStreamClock&) = delete;

    // Forgets the timestamps; keeps the mode and the declared duration.
    void Reset() noexcept;
    void SetMode(EStreamClockMode eMode) noexcept { m_eMode = eMode; }
    // The stream's frame duration (0 or less: none).
    void SetDeclaredDuration(Time100ns tDuration) noexcept;
    // A received frame's timestamp; flag bit 0 marks it not valid.
    void Input(Time100ns tTimestamp, int32_t nFlags) noexcept;
    // Computes the timestamp of the frame being sent.
    void Output() noexcept;
    Time100ns GetTimestamp() const noexcept { return m_tCurrent; }
    // "passive", "active", "amort" or "hollow" with the measured intervals.
    void GetStatusText(IWideString** ppOut) noexcept;

private:
    void OutputAmort() noexcept;
    void OutputPassive() noexcept;

    Time100ns m_tOutputInterval = TIME_UNSET;
    Time100ns m_tFrameDuration = TIME_UNSET;
    Time100ns m_tDeclared = 0;
    CMemoryBlock m_Inputs;                 // int64 timestamps since the last Output
    CRateMeter m_InputMeter;
    Time100ns m_tCurrent = TIME_UNSET;
    Time100ns m_tLastInput = TIME_UNSET;
    Time100ns m_tSmoothed = TIME_UNSET;
    Time100ns m_tInputInterval = TIME_UNSET;
    int32_t m_nFramesSinceTimestamp = 0;
    bool m_bActive = false;
    EStreamClockMode m_eMode = EStreamClockMode_Passive;
};

// A byte budget at a fixed bit rate: how many bytes are due since the previous call.
class CByteRateClock {
public:
    void Init(int32_t nBitRate) noexcept;
    // The bytes due at tNow (at least 1 within the 4-s continuity limit); 0 when a run starts
    // (first call, or a gap above 4 s); -1 without a bit rate.
    int32_t Advance(Time100ns tNow) noexcept;

private:
    int32_t m_nBitRate = 0;
    int64_t m_nBytesIssued = 0;
    Time100ns m_tStart = 0;
    Time100ns m_tLastCall = TIME_UNSET;
};
