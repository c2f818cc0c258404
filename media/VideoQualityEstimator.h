// VideoQualityEstimator.h: CVideoQualityEstimator, the quality a video encoder can afford for a
// target bit rate.
#pragma once
#include "kernel/MemoryBlock.h"
#include "kernel/Meters.h"
#include "media/MediaClocks.h"

// Blend modes of the estimator.
enum EQualityMode : int32_t {
    EQualityMode_Strong = 0,
    EQualityMode_Normal = 1,
    EQualityMode_Soft = 2,
    EQualityMode_Stream = 3,   // 4 is taken with the same weights
};

// Frame types given to AddFrame.
enum EFrameType : int32_t {
    EFrameType_Unspecified = 0,
    EFrameType_I = 1,
    EFrameType_P = 2,
    EFrameType_B = 3,
};

// Estimates the quality (0.01 to 1) an encoder can afford for its target bit rate. Fed the size,
// type and time of every encoded frame, it measures the bit rate over 0.5 s, 4 s, 60 s and the
// whole run and how far the sent bytes run ahead of the target (the overrun), and blends per-span
// estimates by its mode. It keeps its last 500 decisions for the history text.
//
// A plain value class: no interface, no lock (the owner's covers it). A target of 0 kbit/s is
// accepted: the rate-relative estimates then keep the current quality and no overrun is measured.
class CVideoQualityEstimator {
public:
    // One decision, as the history keeps it.
    struct SHistoryRow {
        int64_t tTime;
        int32_t nType;
        int32_t nKbps05, nKbps4, nKbps60, nKbpsAll;  // bits per second / 1000
        int32_t nPBOverrunPercent;                   // of the deadline; 0 without one
        int32_t nOverrunPercent;
        int32_t nQualityPercent;
        int32_t nKPercent;
        int32_t nSize;
    };
    static_assert(sizeof(SHistoryRow) == 48);
    static constexpr int32_t kMaxHistory = 500;

    // Init(320, 240, 25, 300, 0, 1, -1.0).
    CVideoQualityEstimator() noexcept;
    CVideoQualityEstimator(int32_t nWidth, int32_t nHeight, int32_t nFps, int32_t nKbps, int32_t nProfile, int32_t nMode,
                           double dMaxQuality) noexcept;
    CVideoQualityEstimator(const CVideoQualityEstimator&) = delete;
    CVideoQualityEstimator& operator=(const CVideoQualityEstimator&) = delete;

    // Settings: picture size, frames per second (0 = 25), target kbit/s, profile (0 or 1, the
    // quality table), EQualityMode and a quality cap (applied when above 0).
    void Init(int32_t nWidth, int32_t nHeight, int32_t nFps, int32_t nKbps, int32_t nProfile, int32_t nMode,
              double dMaxQuality) noexcept;
    void CopySettings(const CVideoQualityEstimator& other) noexcept;
    // Forgets the run (times, totals, overruns, k = 1); the rate meters keep their samples.
    void Reset() noexcept;
    void SetBitrate(int32_t nBitsPerSecond) noexcept { m_nKbps = nBitsPerSecond / 1000; }
    int32_t GetBitrate() const noexcept { return m_nKbps; }
    // Bits per second over the last 4 s.
    int32_t GetMeasuredBitrate() noexcept;

    // One encoded frame. The first call after Init first feeds 60 s of frames at the target rate.
    void AddFrame(Time100ns tTime, int32_t nSize, int32_t nType) noexcept;
    double GetQuality() const noexcept { return ClampQuality(m_dQuality); }
    double GetK() const noexcept { return m_dK; }
    Time100ns GetPBOverrun() const noexcept { return m_tPBOverrun; }
    int32_t GetHistoryCount() const noexcept { return m_History.m_nLength / int32_t(sizeof(SHistoryRow)); }

    // The table estimate for a picture size, frame rate, bit rate and profile (0..1).
    static double QualityForBitrate(int32_t nWidth, int32_t nHeight, int32_t nFps, int32_t nKbps, int32_t nProfile) noexcept;
    // The average quality adjusted by how far a measured rate lies from the target.
    double QualityForRate(int32_t nBitsPerSecond, double dAverageQuality) const noexcept;
    // The overrun factor k for a P/B overrun against a deadline (both 100 ns; deadline above 0).
    static double OverrunFactor(Time100ns tPBOverrun, Time100ns tDeadline) noexcept;
    // x capped by the maximum quality (when above 0), then clamped to 0.01..1.
    double ClampQuality(double x) const noexcept;

    void GetStatusText(IWideString** ppOut) noexcept;
    void GetHistoryText(IWideString** ppOut) noexcept;

private:
    void Update(Time100ns tTime, int32_t nSize, int32_t nType) noexcept;
    // Adds (o - tTime) to the meter and gives it minus the meter's smallest value.
    static Time100ns OverrunOf(CSpreadMeter& rMeter, int64_t o, Time100ns tTime) noexcept;

    int32_t m_nWidth = 320, m_nHeight = 240, m_nFps = 25, m_nKbps = 300, m_nProfile = 0, m_nMode = 1;
    CMemoryBlock m_History;          // SHistoryRow entries, oldest first
    double m_dQuality = 0;
    double m_dMaxQuality = -1.0;
    CRateMeter m_SizeMeters[3];      // 0.5 s, 4 s, 60 s
    CRateMeter m_QualityMeters[3];
    CSpreadMeter m_PBOverrunMeter;
    CSpreadMeter m_OverrunMeter;
    CEventCounter m_WarnOverrun;
    Time100ns m_tPBOverrun = 0;
    Time100ns m_tOverrun = 0;
    Time100ns m_tDeadline = 0;
    double m_dK = 1.0;
    Time100ns m_tFirst = TIME_UNSET;
    Time100ns m_tLast = TIME_UNSET;
    int64_t m_nByteTotal = 0, m_nPBytes = 0, m_nBBytes = 0;
    double m_dSampleSum = 0;
    int64_t m_nSampleCount = 0;
    double m_rgStatusRates[4] = {0, 0, 0, 0};  // whole run, 60 s, 4 s, 0.5 s (bits per second)
    bool m_bPrefillPending = true;
};
