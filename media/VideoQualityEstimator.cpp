// VideoQualityEstimator.cpp: CVideoQualityEstimator.
#include "media/VideoQualityEstimator.h"

#include <cmath>

#include "kernel/Arith.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringBuilder.h"

namespace {

struct SQualityRow {
    int32_t nLoad;
    int32_t nMinKbps;
    int32_t nMaxKbps;
};

// Per profile, rows by ascending load (pixels per second scaled to 25 frames per second).
constexpr SQualityRow kQualityTable[2][6] = {
    {{253440, 25, 410}, {878592, 30, 620}, {1920000, 50, 900}, {7680000, 200, 3000}, {30720000, 600, 10000}, {34830000, 900, 12000}},
    {{253440, 6, 400}, {878592, 10, 600}, {1920000, 12, 800}, {7680000, 48, 3000}, {30720000, 300, 10000}, {34830000, 500, 12000}},
};

constexpr Time100ns kWindows[3] = {5000000, 40000000, 600000000};

int32_t BitsPerSecond(CRateMeter& rMeter) noexcept {
    int32_t n = 0;
    rMeter.GetRates(nullptr, &n, nullptr, true);
    return n;
}

// a x a / 64000 of the meter's average bits per sample, in integers.
int64_t AverageQualitySample(CRateMeter& rMeter) noexcept {
    int32_t a = 0;
    rMeter.GetRates(nullptr, nullptr, nullptr, false, &a);
    return int64_t(a) * a / 64000;
}

}  // namespace

CVideoQualityEstimator::CVideoQualityEstimator() noexcept : CVideoQualityEstimator(320, 240, 25, 300, 0, 1, -1.0) {}

CVideoQualityEstimator::CVideoQualityEstimator(int32_t nWidth, int32_t nHeight, int32_t nFps, int32_t nKbps,
                                               int32_t nProfile, int32_t nMode, double dMaxQuality) noexcept
    : m_History(0, EMemoryBlockFlags_KeepUpTo10MB) {
    Init(nWidth, nHeight, nFps, nKbps, nProfile, nMode, dMaxQuality);
}

void CVideoQualityEstimator::Init(int32_t nWidth, int32_t nHeight, int32_t nFps, int32_t nKbps, int32_t nProfile,
                                  int32_t nMode, double dMaxQuality) noexcept {
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    m_nFps = nFps;
    m_nKbps = nKbps;
    m_nProfile = nProfile;
    m_nMode = nMode;
    m_bPrefillPending = true;
    m_dQuality = QualityForBitrate(nWidth, nHeight, nFps, nKbps, nProfile);
    m_dMaxQuality = dMaxQuality;
    for (int i = 0; i < 3; ++i) {
        for (CRateMeter* p : {&m_SizeMeters[i], &m_QualityMeters[i]}) {
            p->SetWindow(kWindows[i]);
            p->SetUseClock(false);
            p->SetAllowShortSpan(true);
        }
    }
    m_PBOverrunMeter.SetWindow(600000000);
    m_OverrunMeter.SetWindow(600000000);
    for (double& d : m_rgStatusRates) d = 0;
    Reset();
}

void CVideoQualityEstimator::CopySettings(const CVideoQualityEstimator& o) noexcept {
    Init(o.m_nWidth, o.m_nHeight, o.m_nFps, o.m_nKbps, o.m_nProfile, o.m_nMode, o.m_dMaxQuality);
}

void CVideoQualityEstimator::Reset() noexcept {
    m_tFirst = m_tLast = TIME_UNSET;
    m_nByteTotal = m_nPBytes = m_nBBytes = 0;
    m_dSampleSum = 0;
    m_nSampleCount = 0;
    m_tPBOverrun = m_tOverrun = m_tDeadline = 0;
    m_dK = 1.0;
    m_WarnOverrun.Reset();
    m_PBOverrunMeter.Reset();
    m_OverrunMeter.Reset();
}

int32_t CVideoQualityEstimator::GetMeasuredBitrate() noexcept { return BitsPerSecond(m_SizeMeters[1]); }

double CVideoQualityEstimator::QualityForBitrate(int32_t nWidth, int32_t nHeight, int32_t nFps, int32_t nKbps,
                                                 int32_t nProfile) noexcept {
    const float fLoad = std::sqrt(float(nFps != 0 ? nFps : 25) / 25.0f) * float(nWidth) * float(nHeight) * 25.0f;
    const SQualityRow* rows = kQualityTable[nProfile == 1 ? 1 : 0];
    int32_t nMin = 0, nMax = 0;
    for (int i = 0; i < 6; ++i) {
        if (float(rows[i].nLoad) < fLoad) continue;
        if (i == 0) {
            nMin = rows[0].nMinKbps;
            nMax = rows[0].nMaxKbps;
        } else {
            const float t = (float(rows[i].nLoad) - fLoad) / float(rows[i].nLoad - rows[i - 1].nLoad);
            nMin = int32_t(float(rows[i - 1].nMinKbps) * t + float(rows[i].nMinKbps) * (1 - t));
            nMax = int32_t(float(rows[i - 1].nMaxKbps) * t + float(rows[i].nMaxKbps) * (1 - t));
        }
        break;
    }
    if (nKbps < nMin) return 0;
    if (nKbps > nMax) return 1;
    // min = max (a load beyond the table gives 0 and 0): no ramp to interpolate on.
    if (nMax <= nMin) return nKbps > 0 ? 1 : 0;
    const double dMid = (nMax + 2.0 * nMin) / 3.0;
    const double d = nKbps > dMid ? 0.5 + 0.5 * (nKbps - dMid) / (nMax - dMid) : 0.5 * (nKbps - nMin) / (dMid - nMin);
    return double(float(d));
}

double CVideoQualityEstimator::ClampQuality(double x) const noexcept {
    if (m_dMaxQuality > 0 && x > m_dMaxQuality) x = m_dMaxQuality;
    return x < 0.01 ? 0.01 : x > 1 ? 1 : x;
}

double CVideoQualityEstimator::QualityForRate(int32_t nBitsPerSecond, double dAverageQuality) const noexcept {
    // Without a target there is nothing to compare the rate with.
    if (nBitsPerSecond <= 0 || dAverageQuality <= 0 || m_nKbps <= 0) return m_dQuality;
    double r = nBitsPerSecond / (m_nKbps * 1024.0);
    r = r > 1 ? r * r : std::sqrt(r);
    const double q = dAverageQuality / r;
    return q < 0.01 ? 0.01 : q;
}

double CVideoQualityEstimator::OverrunFactor(Time100ns tPBOverrun, Time100ns tDeadline) noexcept {
    if (tPBOverrun <= 0) return 1.0;
    const int64_t nDivisor = tDeadline * 8 / 10;
    if (nDivisor <= 0) return 1.0;
    double n = 1.0 - double(tPBOverrun) / double(nDivisor);
    if (n < 0) n = 0;
    if (n < 0.5) n = 0.5 - (0.5 - n) * 2;
    return n < 0.05 ? 0.05 : n;
}

Time100ns CVideoQualityEstimator::OverrunOf(CSpreadMeter& rMeter, int64_t o, Time100ns tTime) noexcept {
    rMeter.Add(o - tTime, tTime);
    CSpreadMeter::SPair min{};
    (void)rMeter.GetSpread(nullptr, &min);
    return (o - tTime) - min.nValue;
}

void CVideoQualityEstimator::AddFrame(Time100ns tTime, int32_t nSize, int32_t nType) noexcept {
    if (m_bPrefillPending) {
        // 60 s of frames at the target rate, 25 per second, the last at this frame's time, so the
        // first estimates start from the table rather than from nothing.
        const int64_t nPrefill = int64_t(m_nKbps) * 5;
        const int32_t nPrefillSize = nPrefill > INT32_MAX ? INT32_MAX : nPrefill < 0 ? 0 : int32_t(nPrefill);
        for (int32_t n = 0; n < 150; ++n) Update(tTime - 59600000 + n * 400000, nPrefillSize, nType);
        m_bPrefillPending = false;
    }
    Update(tTime, nSize, nType);
}

void CVideoQualityEstimator::Update(Time100ns tTime, int32_t nSize, int32_t nType) noexcept {
    const int32_t nSample = int32_t(std::sqrt(m_dQuality) * 1000);
    for (int i = 0; i < 3; ++i) {
        m_SizeMeters[i].Add(nSize, false, tTime);
        m_QualityMeters[i].Add(nSample, false, tTime);
    }
    const int32_t nRate05 = BitsPerSecond(m_SizeMeters[0]);
    const int32_t nRate4 = BitsPerSecond(m_SizeMeters[1]);
    const int32_t nRate60 = BitsPerSecond(m_SizeMeters[2]);
    const int64_t q05 = AverageQualitySample(m_QualityMeters[0]);
    const int64_t q4 = AverageQualitySample(m_QualityMeters[1]);
    const int64_t q60 = AverageQualitySample(m_QualityMeters[2]);

    m_tLast = tTime;
    m_nByteTotal += nSize;
    if (nType == EFrameType_P) m_nPBytes += nSize;
    if (nType == EFrameType_B) m_nBBytes += nSize;
    if (m_tFirst == TIME_UNSET) {
        m_tFirst = tTime;
    } else {
        m_dSampleSum += nSample;
        ++m_nSampleCount;
    }

    // The overruns need a target: with 0 kbit/s (or one too large for the 32-bit divisors) none
    // is measured.
    if (m_nKbps > 0 && m_nKbps <= INT32_MAX / 1152) {
        if (nType != EFrameType_I)
            m_tPBOverrun = OverrunOf(m_PBOverrunMeter, MulDiv64(m_nPBytes + m_nBBytes, 100000000, m_nKbps * 1152), tTime);
        m_tOverrun = OverrunOf(m_OverrunMeter, MulDiv64(m_nByteTotal, 10000000, m_nKbps * 128), tTime);
    }

    int32_t nRateAll = 0;
    if (m_tFirst != TIME_UNSET && m_tLast != TIME_UNSET && m_tLast - m_tFirst > 0) {
        const double d = double(m_nByteTotal) * 8 * 10000000 / double(m_tLast - m_tFirst);
        nRateAll = d < 2147483647.0 ? int32_t(d) : 0;
    }
    double dAll = 0;
    if (m_dSampleSum > 0) {
        const double dAverage = m_dSampleSum / double(m_nSampleCount);
        dAll = dAverage * dAverage / 1000;
    }
    m_rgStatusRates[0] = nRateAll;
    m_rgStatusRates[1] = nRate60;
    m_rgStatusRates[2] = nRate4;
    m_rgStatusRates[3] = nRate05;

    const double Q05 = QualityForRate(nRate05, double(q05) / 1000);
    const double Q4 = QualityForRate(nRate4, double(q4) / 1000);
    const double Q60 = QualityForRate(nRate60, double(q60) / 1000);
    const double QAll = QualityForRate(nRateAll, dAll / 1000);
    double dEstimate;
    switch (m_nMode) {
        case EQualityMode_Strong:
            dEstimate = 0.2 * QAll + 0.5 * Q60 + 0.2 * Q4 + 0.1 * Q05;
            m_tDeadline = 0;
            break;
        case EQualityMode_Normal:
            dEstimate = 0.1 * QAll + 0.2 * Q60 + 0.5 * Q4 + 0.2 * Q05;
            m_tDeadline = 0;
            break;
        case EQualityMode_Soft:
            dEstimate = 0.075 * QAll + 0.075 * Q60 + 0.8 * Q4 + 0.15 * Q05;
            m_tDeadline = 20000000;
            break;
        case EQualityMode_Stream:
        case 4:
            dEstimate = 0.8 * Q4 + 0.2 * Q05;
            m_tDeadline = 10000000;
            break;
        default:
            dEstimate = m_dQuality;
            break;
    }
    dEstimate = ClampQuality(dEstimate);
    if (m_tDeadline > 0) {
        if (m_tPBOverrun > m_tDeadline) m_WarnOverrun.Tick(TIME_UNSET);
        m_dK = OverrunFactor(m_tPBOverrun, m_tDeadline);
        dEstimate *= m_dK;
    }
    m_dQuality = ClampQuality(dEstimate);

    const auto percent = [this](Time100ns t) { return m_tDeadline > 0 ? int32_t(t * 100 / m_tDeadline) : 0; };
    const SHistoryRow row{tTime, nType, nRate05 / 1000, nRate4 / 1000, nRate60 / 1000, nRateAll / 1000,
                          percent(m_tPBOverrun), percent(m_tOverrun), int32_t(m_dQuality * 100), int32_t(m_dK * 100), nSize};
    if (m_History.Append(&row, int32_t(sizeof(row)))) {
        const int32_t nExtra = GetHistoryCount() - kMaxHistory;
        if (nExtra > 0) m_History.Erase(0, nExtra * int32_t(sizeof(SHistoryRow)));
    }
}

void CVideoQualityEstimator::GetStatusText(IWideString** ppOut) noexcept {
    if (!ppOut) return;
    CStringBuilder text;
    text.AppendFormat(u"Quality: %i(max:%i)%% ", int32_t(GetQuality() * 100), int32_t(ClampQuality(1.0) * 100));
    if (m_tDeadline > 0) {
        text.AppendFormat(u"overrun: %i(%i%%) ms ", TimeToMsInt(m_tOverrun), int32_t(m_tOverrun * 100 / m_tDeadline));
        if (!m_WarnOverrun.HasFewEvents(false)) {
            CWideStringRef sWarn = m_WarnOverrun.GetText();
            text.AppendFormat(u"warn-overrun: %ls ", sWarn.Chars());
        }
        text.AppendFormat(u"k: %i%% ", int32_t(m_dK * 100));
    }
    text.AppendFormat(u"Bitrates: need(%i), all(%i), 60(%i), 4(%i), 0.5(%i) ", m_nKbps, int32_t(m_rgStatusRates[0]) / 1024,
                      int32_t(m_rgStatusRates[1]) / 1024, int32_t(m_rgStatusRates[2]) / 1024, int32_t(m_rgStatusRates[3]) / 1024);
    const char16_t* szMode = m_nMode == EQualityMode_Strong   ? u"strong"
                             : m_nMode == EQualityMode_Normal ? u"normal"
                             : m_nMode == EQualityMode_Stream ? u"stream"
                                                              : u"soft";
    text.AppendFormat(u"Mode: %ls", szMode);
    text.ToString(ppOut);
}

void CVideoQualityEstimator::GetHistoryText(IWideString** ppOut) noexcept {
    if (!ppOut) return;
    CStringBuilder text;
    text.Append(u"time\ttype\tsizeI\tsize\tsizeB\tquality\t1-K\toverrun\toverrunF\trateShort");
    const SHistoryRow* rows = reinterpret_cast<const SHistoryRow*>(m_History.m_pData);
    for (int32_t i = 0; i < GetHistoryCount(); ++i) {
        const SHistoryRow& r = rows[i];
        const char16_t* szType = r.nType == EFrameType_Unspecified ? u"U"
                                 : r.nType == EFrameType_P         ? u"P"
                                 : r.nType == EFrameType_B         ? u"B"
                                                                   : u"I";
        const bool bIntra = r.nType != EFrameType_Unspecified && r.nType != EFrameType_P && r.nType != EFrameType_B;
        CStringBuilder sizeI;
        if (bIntra) sizeI.AppendFormat(u"%i", r.nSize);
        CWideStringRef sSizeI;
        sizeI.ToString(sSizeI.Receive());
        text.Append(u"\r\n");
        text.AppendFormat(u"%i\t%ls\t%ls\t%i\t%i\t%i\t%i\t%i\t%i\t%i", TimeToMsInt(r.tTime), szType, sSizeI.Chars(),
                          (r.nType == EFrameType_Unspecified || r.nType == EFrameType_P) ? r.nSize : 0,
                          r.nType == EFrameType_B ? r.nSize : 0, r.nQualityPercent, 100 - r.nKPercent, r.nPBOverrunPercent,
                          r.nOverrunPercent, r.nKbps05);
    }
    text.ToString(ppOut);
}
