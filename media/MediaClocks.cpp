// MediaClocks.cpp: CSpreadMeter, CAudioStreamClock, CMediaStreamClock and CByteRateClock.
#include "media/MediaClocks.h"

#include "kernel/Arith.h"
#include "kernel/IOrlimServices.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringBuilder.h"

namespace {

Time100ns Distance(Time100ns a, Time100ns b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

// ---- CSpreadMeter ----------------------------------------------------------------------------

CSpreadMeter::CSpreadMeter() noexcept : m_pServices(g_pServices), m_Pairs(0, EMemoryBlockFlags_KeepUpTo10MB) {
    if (m_pServices) m_pServices->AddRef();
    Reset();
}

CSpreadMeter::~CSpreadMeter() {
    if (m_pServices) m_pServices->Release();
}

void CSpreadMeter::Reset() noexcept {
    m_Pairs.Erase(0, 0);
    m_nSpread = TIME_UNSET;
    m_Max = {TIME_UNSET, TIME_UNSET};
    m_Min = {TIME_UNSET, TIME_UNSET};
    m_tPredicted = TIME_UNSET;
}

void CSpreadMeter::Add(int64_t nValue, Time100ns tTime) noexcept {
    if (tTime == TIME_UNSET) tTime = m_pServices ? m_pServices->GetTime() : 0;
    const SPair pair{nValue, tTime};
    if (!m_Pairs.Append(&pair, int32_t(sizeof(pair)))) return;
    if (m_nSpread != TIME_UNSET && (nValue > m_Max.nValue || nValue < m_Min.nValue)) m_nSpread = TIME_UNSET;

    const int32_t nCount = GetCount();
    const SPair* p = Pairs();
    int32_t i = 0;
    while (i < nCount - 1 && Distance(p[i].tTime, tTime) >= m_tWindow) ++i;
    if (i < 1) return;
    for (int32_t j = 0; j < i && m_nSpread != TIME_UNSET; ++j) {
        if (p[j].nValue == m_Max.nValue || p[j].nValue == m_Min.nValue) m_nSpread = TIME_UNSET;
    }
    m_Pairs.Erase(0, i * int32_t(sizeof(SPair)));
}

void CSpreadMeter::AddOffset(Time100ns tTimestamp, Time100ns tTime) noexcept {
    if (tTime == TIME_UNSET) tTime = m_pServices ? m_pServices->GetTime() : 0;
    Add(tTimestamp - tTime, tTime);
}

Time100ns CSpreadMeter::Extrapolate() const noexcept {
    const int32_t n = GetCount();
    if (n < 2) return TIME_UNSET;
    return 2 * Pairs()[n - 1].tTime - Pairs()[n - 2].tTime;
}

void CSpreadMeter::AddTimestamp(Time100ns tTimestamp, Time100ns tDuration) noexcept {
    const auto next = [&](Time100ns t) {
        m_tPredicted = (t != TIME_UNSET && tDuration != TIME_UNSET) ? t + tDuration : TIME_UNSET;
    };
    if (GetCount() < 2) {
        if (tTimestamp != TIME_UNSET) AddOffset(tTimestamp, tTimestamp);
        next(tTimestamp);
        return;
    }
    const Time100ns tPredicted = m_tPredicted != TIME_UNSET ? m_tPredicted : Extrapolate();
    if (tTimestamp == TIME_UNSET) tTimestamp = tPredicted;
    AddOffset(tTimestamp, tPredicted);
    next(tTimestamp);
}

int64_t CSpreadMeter::GetSpread(SPair* pMax, SPair* pMin) noexcept {
    const int32_t nCount = GetCount();
    if (m_nSpread == TIME_UNSET && nCount > 0) {
        const SPair* p = Pairs();
        SPair max = p[0];
        SPair min = p[0];
        for (int32_t i = 1; i < nCount; ++i) {
            if (p[i].nValue > max.nValue) max = p[i];
            if (p[i].nValue < min.nValue) min = p[i];
        }
        m_nSpread = max.nValue - min.nValue;
        m_Max = max;
        m_Min = min;
    }
    if (m_nSpread == TIME_UNSET) return 0;
    if (pMax) *pMax = m_Max;
    if (pMin) *pMin = m_Min;
    return m_nSpread;
}

// ---- CAudioStreamClock -----------------------------------------------------------------------

CAudioStreamClock::CAudioStreamClock() noexcept {
    m_Jitter.SetWindow(100000000);
    Reset();
}

void CAudioStreamClock::Reset() noexcept {
    m_tBase = TIME_UNSET;
    m_tLastInput = TIME_UNSET;
    m_tPending = TIME_UNSET;
    m_nByteTotal = 0;
    m_tMeasuredLatency = 0;
}

void CAudioStreamClock::AddInput(Time100ns tTimestamp, bool bSubtractLatency) noexcept {
    if (tTimestamp == TIME_UNSET) return;
    m_tLastInput = tTimestamp;
    if (bSubtractLatency) {
        if (m_tPending == TIME_UNSET) m_tPending = tTimestamp;
        tTimestamp -= GetLatency();
    }
    const Time100ns tNow = GetTime();
    if (m_tPending == kPendingConsumed && tNow != TIME_UNSET) {
        m_Jitter.AddOffset(tTimestamp, tNow);
        if (Distance(tNow, tTimestamp) > m_tMaxDrift) {
            m_Resyncs.Tick(TIME_UNSET);
            m_tBase = TIME_UNSET;
        }
    }
    if (m_tBase == TIME_UNSET) {
        m_tBase = tTimestamp;
        m_nByteTotal = 0;
    }
}

void CAudioStreamClock::Consume(int32_t nBytes) noexcept {
    if (nBytes == 0) return;
    if (m_tLastInput != TIME_UNSET && m_tLatencyOverride == TIME_UNSET && m_tPending != TIME_UNSET &&
        m_tPending != kPendingConsumed) {
        const Time100ns t = m_tLastInput - m_tPending;
        m_tMeasuredLatency = t < 0 ? 0 : t > 2000000 ? 2000000 : t;
    }
    m_nByteTotal += nBytes;
    m_tPending = kPendingConsumed;
}

Time100ns CAudioStreamClock::GetTime() const noexcept {
    if (m_tBase == TIME_UNSET) return TIME_UNSET;
    if (m_nBitRate <= 0) return m_tLastInput;
    return m_tBase + MulDiv64(m_nByteTotal, 80000000, m_nBitRate);
}

// ---- CMediaStreamClock -----------------------------------------------------------------------

CMediaStreamClock::CMediaStreamClock() noexcept : m_Inputs(0, EMemoryBlockFlags_PowerOfTwoOnGrow) {
    m_InputMeter.SetUseClock(false);
    m_InputMeter.SetWindow(100000000);
    SetDeclaredDuration(0);
    Reset();
    SetMode(EStreamClockMode_Passive);
}

void CMediaStreamClock::Reset() noexcept {
    m_Inputs.Erase(0, 0);
    m_InputMeter.Reset();
    m_nFramesSinceTimestamp = 0;
    m_tCurrent = m_tSmoothed = m_tLastInput = m_tInputInterval = TIME_UNSET;
    m_bActive = false;
}

void CMediaStreamClock::SetDeclaredDuration(Time100ns tDuration) noexcept {
    m_tDeclared = tDuration;
    m_tOutputInterval = m_tFrameDuration = tDuration > 0 ? tDuration : TIME_UNSET;
}

void CMediaStreamClock::Input(Time100ns tTimestamp, int32_t nFlags) noexcept {
    if (nFlags & 1) tTimestamp = TIME_UNSET;
    switch (m_eMode) {
        case EStreamClockMode_Amort:
            if (tTimestamp != TIME_UNSET) {
                if (m_tLastInput == TIME_UNSET || Distance(m_tLastInput, tTimestamp) > 10000000) {
                    m_tLastInput = m_tSmoothed = tTimestamp;
                    m_InputMeter.Reset();
                } else if (tTimestamp > m_tLastInput) {
                    m_tLastInput = tTimestamp;
                }
            }
            m_InputMeter.Add(0, false, m_tLastInput);
            (void)m_Inputs.Append(&m_tLastInput, int32_t(sizeof(Time100ns)));
            m_bActive = true;
            break;
        case EStreamClockMode_Passive:
            if (tTimestamp == TIME_UNSET) m_bActive = true;
            (void)m_Inputs.Append(&tTimestamp, int32_t(sizeof(Time100ns)));
            break;
        default:
            m_tCurrent = tTimestamp;
            break;
    }
}

void CMediaStreamClock::Output() noexcept {
    if (m_eMode == EStreamClockMode_Amort) {
        OutputAmort();
        m_Inputs.Erase(0, 0);
    } else if (m_eMode == EStreamClockMode_Passive) {
        OutputPassive();
    }
}

void CMediaStreamClock::OutputAmort() noexcept {
    if (m_tLastInput == TIME_UNSET || m_tSmoothed == TIME_UNSET) return;
    int64_t tInterval = 0;
    m_InputMeter.GetRates(nullptr, nullptr, nullptr, false, nullptr, 1, &tInterval);
    m_tInputInterval = tInterval;
    if (tInterval > 0) m_tSmoothed += tInterval;
    // The further the series has drifted from the inputs, the faster it is pulled back; beyond
    // 2 s it jumps.
    const Time100ns d = Distance(m_tSmoothed, m_tLastInput);
    if (d > 20000000) {
        m_tSmoothed = m_tLastInput;
    } else if (d > 10000000) {
        m_tSmoothed = (m_tLastInput + 7 * m_tSmoothed) / 8;
    } else if (d > 5000000) {
        m_tSmoothed = (m_tLastInput + 15 * m_tSmoothed) / 16;
    } else if (d > 2500000) {
        m_tSmoothed = (m_tLastInput + 31 * m_tSmoothed) / 32;
    } else if (d > 1250000) {
        m_tSmoothed = (m_tLastInput + 63 * m_tSmoothed) / 64;
    }
    m_tOutputInterval = m_tCurrent == TIME_UNSET ? TIME_UNSET : m_tSmoothed - m_tCurrent;
    m_tCurrent = m_tSmoothed;
}

void CMediaStreamClock::OutputPassive() noexcept {
    const Time100ns tPrevious = m_tCurrent;
    const int32_t nHeld = m_Inputs.m_nLength / int32_t(sizeof(Time100ns));
    const Time100ns* pHeld = reinterpret_cast<const Time100ns*>(m_Inputs.m_pData);
    if (!m_bActive && nHeld >= 1 && nHeld <= 5) {
        m_tCurrent = m_tSmoothed = pHeld[0];
        m_Inputs.Erase(0, int32_t(sizeof(Time100ns)));
        m_nFramesSinceTimestamp = 1;
    } else {
        m_bActive = true;
        Time100ns tFound = TIME_UNSET;
        for (int32_t i = 0; i < nHeld && tFound == TIME_UNSET; ++i) tFound = pHeld[i];
        m_tCurrent = TIME_UNSET;
        m_Inputs.Erase(0, 0);
        if (tFound != TIME_UNSET) {
            const int32_t nFrames = m_nFramesSinceTimestamp;
            if (m_tSmoothed != TIME_UNSET && nFrames > 1 && m_tDeclared <= 0) {
                const Time100ns tSpan = tFound - m_tSmoothed;
                m_tInputInterval = m_tInputInterval == TIME_UNSET ? tSpan : (tSpan + 3 * m_tInputInterval + 2) / 4;
                const Time100ns tPerFrame = (tSpan + nFrames / 2) / nFrames;
                m_tFrameDuration = m_tFrameDuration == TIME_UNSET ? tPerFrame : (tPerFrame + 3 * m_tFrameDuration + 2) / 4;
            }
            m_tSmoothed = tFound;
            m_nFramesSinceTimestamp = 0;
        }
        if (m_tSmoothed != TIME_UNSET) {
            const Time100ns tFrame = m_tFrameDuration == TIME_UNSET || m_tFrameDuration < 0 ? 0 : m_tFrameDuration;
            m_tCurrent = m_tSmoothed + m_nFramesSinceTimestamp * tFrame;
            ++m_nFramesSinceTimestamp;
        }
    }
    if (tPrevious != TIME_UNSET && m_tCurrent != TIME_UNSET) {
        const Time100ns tStep = m_tCurrent - tPrevious;
        m_tOutputInterval = m_tOutputInterval == TIME_UNSET ? tStep : (tStep + 3 * m_tOutputInterval + 2) / 4;
    }
}

void CMediaStreamClock::GetStatusText(IWideString** ppOut) noexcept {
    if (!ppOut) return;
    CStringBuilder text;
    const char16_t* szMode = m_eMode == EStreamClockMode_Hollow  ? u"hollow"
                             : m_eMode == EStreamClockMode_Amort ? u"amort"
                             : m_bActive                         ? u"active"
                                                                 : u"passive";
    text.AppendFormat(u"%ls", szMode);
    if (m_eMode != EStreamClockMode_Hollow) {
        if (m_tOutputInterval != TIME_UNSET && m_tOutputInterval > 0)
            text.AppendFormat(u", ointer: %lli mcs", (long long)(m_tOutputInterval / 10));
        if (m_bActive && m_tInputInterval != TIME_UNSET && m_tInputInterval > 0)
            text.AppendFormat(u", iinter: %lli mcs", (long long)(m_tInputInterval / 10));
        if (m_tDeclared > 0) text.AppendFormat(u", declared: %i ms", TimeToMsInt(m_tDeclared));
    }
    text.ToString(ppOut);
}

// ---- CByteRateClock --------------------------------------------------------------------------

void CByteRateClock::Init(int32_t nBitRate) noexcept {
    m_nBitRate = nBitRate;
    m_nBytesIssued = 0;
    m_tStart = 0;
    m_tLastCall = TIME_UNSET;
}

int32_t CByteRateClock::Advance(Time100ns tNow) noexcept {
    if (m_nBitRate <= 0) return -1;
    if (m_tLastCall == TIME_UNSET || Distance(m_tLastCall, tNow) > 40000000) {
        m_tLastCall = m_tStart = tNow;
        m_nBytesIssued = 0;
        return 0;
    }
    m_tLastCall = tNow;
    const int64_t nDue = MulDiv64(tNow - m_tStart, m_nBitRate, 80000000);
    int64_t n = nDue - m_nBytesIssued;
    if (n < 1) n = 1;
    m_nBytesIssued += n;
    return int32_t(n > INT32_MAX ? INT32_MAX : n);
}
