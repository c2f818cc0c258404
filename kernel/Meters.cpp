// Meters.cpp: the rate meter, the timestamp window, the send pacer, the interval meter, the event
// counter and the median window.
#include "kernel/Meters.h"

#include <algorithm>
#include <cstring>

#include "kernel/Arith.h"
#include "kernel/PeriodTimer.h"

namespace {

constexpr int32_t kMaxRateSamples = 50000;
constexpr int32_t kMinRingCapacity = 2;  // samples; one slot always stays free
constexpr int32_t kShrinkFloor = 16;     // rings of at most this many samples never shrink
constexpr int32_t kMaxBitsPerSecond = 0x3FFFFFFF;
constexpr int32_t kMaxPacerWindow = 100000000;
constexpr int32_t kMaxPacerDelay = 10000000;

// a - b, saturated to the int64 range: times given by callers need not be close to each other.
Time100ns TimeDiff(Time100ns a, Time100ns b) noexcept {
    Time100ns d;
    if (__builtin_sub_overflow(a, b, &d)) return a > b ? INT64_MAX : INT64_MIN;
    return d;
}

// |a - b|, saturated.
Time100ns TimeDistance(Time100ns a, Time100ns b) noexcept {
    const Time100ns d = TimeDiff(a, b);
    return d < 0 ? (d == INT64_MIN ? INT64_MAX : -d) : d;
}

int32_t CapInt32(int64_t n) noexcept {
    return n > INT32_MAX ? INT32_MAX : (n < INT32_MIN ? INT32_MIN : int32_t(n));
}

Time100ns ClockOf(const TRef<IOrlimServices>& pServices) noexcept {
    return pServices ? pServices->GetTime() : TIME_UNSET;
}

CWideStringRef BuilderText(const CStringBuilder& builder) noexcept {
    CWideStringRef sText;
    builder.ToString(sText.Receive());
    return sText;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CRateMeter

CRateMeter::CRateMeter() noexcept : m_pServices(g_pServices) {
    m_Ring.SetFlags(EMemoryBlockFlags_KeepUpTo10MB);
    Reset();
}

CRateMeter::~CRateMeter() = default;

void CRateMeter::Reset() noexcept {
    m_nTotalBytes = 0;
    m_nHead = 0;
    m_nTail = 0;
    m_nCount = 0;
    m_nSizeSum = 0;
    m_nFlagged = 0;
    m_tWindowStart = TIME_UNSET;
    m_tNewest = TIME_UNSET;
    m_tLast = TIME_UNSET;
}

Time100ns CRateMeter::Now() const noexcept {
    return ClockOf(m_pServices);
}

const CRateMeter::SSample& CRateMeter::At(int32_t i) const noexcept {
    return Samples()[(m_nTail + i) % Capacity()];
}

void CRateMeter::Add(int32_t nSize, bool bFlag, Time100ns tTime) noexcept {
    if (m_bUseClock) {
        tTime = Now();
    } else if (tTime == TIME_UNSET) {
        tTime = m_tLast;
    }
    ++m_nAddCount;
    if (tTime == TIME_UNSET) return;
    m_tLast = tTime;
    if (Push(tTime, nSize, bFlag ? 1 : 0)) Trim();
}

void CRateMeter::AddAt(int32_t nSize, bool bFlag, Time100ns tTime) noexcept {
    ++m_nAddCount;
    if (tTime == TIME_UNSET) return;
    // Readings made on several threads may reach the meter out of order; samples stay in order.
    if (m_tLast != TIME_UNSET && tTime < m_tLast) tTime = m_tLast;
    m_tLast = tTime;
    if (Push(tTime, nSize, bFlag ? 1 : 0)) Trim();
}

bool CRateMeter::Push(Time100ns tTime, int32_t nSize, int32_t nFlag) noexcept {
    int32_t nCapacity = Capacity();
    if (m_nCount >= nCapacity - 1) {
        // The ring starts with room for one sample (a socket that has answered once holds one or
        // two) and grows by half, so a meter fed rarely holds little.
        const int64_t nNewCapacity = std::max<int64_t>(kMinRingCapacity, int64_t(m_nCount) * 3 / 2 + 2);
        const int64_t nBytes = nNewCapacity * int64_t(sizeof(SSample));
        if (nBytes > INT32_MAX || !m_Ring.Resize(int32_t(nBytes))) return false;
        if (m_nHead < m_nTail) {
            // The content wraps: the part from the tail to the old end moves to the new end, so
            // the free slots open between head and tail.
            const int32_t nMove = nCapacity - m_nTail;
            const int32_t nNewTail = int32_t(nNewCapacity) - nMove;
            std::memmove(Samples() + nNewTail, Samples() + m_nTail, size_t(nMove) * sizeof(SSample));
            m_nTail = nNewTail;
        }
        nCapacity = int32_t(nNewCapacity);
    }
    const int32_t nStored = nSize < 0 ? 0 : nSize;
    Samples()[m_nHead] = SSample{tTime, m_nTotalBytes, nStored, nFlag};
    m_tNewest = tTime;
    if (m_tWindowStart == TIME_UNSET) m_tWindowStart = tTime;
    m_nHead = (m_nHead + 1) % nCapacity;
    m_nSizeSum += nStored;
    ++m_nCount;
    m_nTotalBytes += nStored;
    m_nFlagged += nFlag;
    return true;
}

void CRateMeter::DropOldest() noexcept {
    const SSample& oldest = Samples()[m_nTail];
    m_nSizeSum -= oldest.nSize;
    m_nFlagged -= oldest.nFlag;
    m_tWindowStart = oldest.tTime;
    m_nTail = (m_nTail + 1) % Capacity();
    --m_nCount;
}

void CRateMeter::Trim() noexcept {
    const int32_t nCountBefore = m_nCount;
    for (;;) {
        if (m_nCount > kMaxRateSamples) {
            DropOldest();
            continue;
        }
        if (m_nCount >= 2 && m_tWindowStart != TIME_UNSET && m_tNewest != TIME_UNSET &&
            TimeDiff(m_tNewest, m_tWindowStart) > m_tWindow) {
            DropOldest();
            continue;
        }
        break;
    }
    if (m_nCount < nCountBefore) ShrinkRing();
}

void CRateMeter::ShrinkRing() noexcept {
    const int32_t nCapacity = Capacity();
    // Only a ring at most a quarter full shrinks, to twice what it holds: a steady stream of
    // samples neither grows nor shrinks it again at once.
    if (nCapacity <= kShrinkFloor || int64_t(m_nCount) * 4 >= nCapacity) return;
    const int32_t nNewCapacity = std::max(kMinRingCapacity, m_nCount * 2 + 2);
    // The samples move to the front in order (oldest first), then the block is cut and reallocated.
    SSample* pSamples = Samples();
    if (m_nTail <= m_nHead) {
        std::memmove(pSamples, pSamples + m_nTail, size_t(m_nCount) * sizeof(SSample));
    } else {
        std::rotate(pSamples, pSamples + m_nTail, pSamples + nCapacity);
    }
    m_nTail = 0;
    m_nHead = m_nCount;
    if (!m_Ring.Resize(nNewCapacity * int32_t(sizeof(SSample)))) return;  // a cut never fails; kept safe
    (void)m_Ring.ShrinkToFit();  // out of memory: the larger allocation stays, which is harmless
}

void CRateMeter::GetRates(int32_t* pnEvents256, int32_t* pnBitsPerSecond, int32_t* pnFlaggedShare256, bool bStrict,
                          int32_t* pnAverageBitsPerSample, int32_t nDivisor, int64_t* ptAverageInterval) noexcept {
    Trim();
    if (pnFlaggedShare256) *pnFlaggedShare256 = m_nCount > 0 ? int32_t(int64_t(m_nFlagged) * 256 / m_nCount) : 0;
    if (!pnEvents256 && !pnBitsPerSecond && !pnAverageBitsPerSample && !ptAverageInterval) return;

    Time100ns tEnd = m_bUseClock ? Now() : m_tLast;
    // A strict reading measures up to the newest sample while it is recent, so the quiet time
    // since the last event does not dilute the rate.
    if (bStrict && m_tNewest != TIME_UNSET && tEnd != TIME_UNSET && TimeDistance(tEnd, m_tNewest) < m_tWindow / 4)
        tEnd = m_tNewest;
    const Time100ns tSpan =
        (tEnd != TIME_UNSET && m_tWindowStart != TIME_UNSET) ? TimeDiff(tEnd, m_tWindowStart) : 0;

    const Time100ns tLower = m_bShortSpanCheck ? m_tWindow / 4 : 0;
    const bool bInRange = tSpan > tLower && __int128(tSpan) < __int128(m_tWindow) * 4;
    int64_t nSpanMs = 0;
    if (bInRange || !bStrict) {
        nSpanMs = tSpan / kTimeUnitsPerMs;
        if (nDivisor > 1) nSpanMs /= nDivisor;
        if (nSpanMs > INT32_MAX) nSpanMs = INT32_MAX;
    }

    if (ptAverageInterval) *ptAverageInterval = (m_nCount > 0 && tSpan >= 0) ? tSpan / m_nCount : 0;
    if (pnEvents256) {
        int64_t nRate = 0;
        if (nSpanMs > 0) {
            // Halving the count keeps n x 256,000 well inside 32 bits; the factor m restores it.
            int64_t n = m_nCount;
            int64_t m = 1;
            while (n > 4194) {
                n /= 2;
                m *= 2;
            }
            nRate = n * 1000 * 256 / nSpanMs * m;
        }
        // Without the short-span check a span of a few ms gives rates beyond int32.
        *pnEvents256 = CapInt32(nRate);
    }
    if (pnBitsPerSecond) {
        int64_t nBits = nSpanMs > 0 ? MulDiv64(m_nSizeSum, 8000, int32_t(nSpanMs)) : 0;
        *pnBitsPerSecond = int32_t(std::min<int64_t>(nBits, kMaxBitsPerSecond));
    }
    if (pnAverageBitsPerSample) *pnAverageBitsPerSample = m_nCount > 0 ? CapInt32(m_nSizeSum * 8 / m_nCount) : 0;
}

bool CRateMeter::IsRateAtLeast(const int32_t* pnThreshold256) noexcept {
    if (!pnThreshold256) return false;
    int32_t nRate = 0;
    GetRates(&nRate, nullptr, nullptr, true, nullptr, 1, nullptr);
    return nRate >= *pnThreshold256;
}

bool CRateMeter::IsBitRateAtLeast(int32_t nThreshold) noexcept {
    int32_t nBits = 0;
    GetRates(nullptr, &nBits, nullptr, true, nullptr, 1, nullptr);
    return nBits >= nThreshold;
}

bool CRateMeter::HasSpan() const noexcept {
    return m_tWindowStart != TIME_UNSET && m_tNewest != TIME_UNSET && m_tNewest > m_tWindowStart;
}

void CRateMeter::FormatRates(CStringBuilder& eventsText, CStringBuilder& bitsText, int32_t* pnUnit, bool bStrict) noexcept {
    int32_t nRate = 0;
    int32_t nBits = 0;
    GetRates(&nRate, &nBits, nullptr, bStrict, nullptr, 1, nullptr);
    // One decimal, rounded: +12/256 and +120/256 are the halves of the last digit.
    const int64_t nWhole = (int64_t(nRate) + 12) / 256;
    const int64_t nTenth = (int64_t(nRate) * 10 + 120) / 256 - 10 * nWhole;
    eventsText.AppendFormat(u"%d.%d", int32_t(nWhole), int32_t(nTenth));
    int32_t nUnit = 1;
    int32_t nValue = nBits;
    if (nBits < 10240) {
        nUnit = 1;
    } else if (nBits > 10485759) {
        nUnit = 1048576;
        nValue = (nBits + 0x80000) / 0x100000;
    } else {
        nUnit = 1024;
        nValue = (nBits + 512) / 1024;
    }
    bitsText.AppendFormat(u"%d", nValue);
    if (pnUnit) *pnUnit = nUnit;
}

void CRateMeter::AppendText(CStringBuilder& builder, bool bStrict, bool bWithBitRate, bool bWithCounter) noexcept {
    int32_t nBits = 0;
    GetRates(nullptr, &nBits, nullptr, bStrict, nullptr, 1, nullptr);
    if (nBits != 0) {
        char16_t szEvents[32];
        char16_t szBits[32];
        CStringBuilder eventsText;
        CStringBuilder bitsText;
        eventsText.Init(nullptr, szEvents, 32);
        bitsText.Init(nullptr, szBits, 32);
        int32_t nUnit = 1;
        FormatRates(eventsText, bitsText, &nUnit, bStrict);
        if (bWithBitRate) {
            const char16_t* szUnit = nUnit == 1024 ? u"k" : (nUnit == 1048576 ? u"m" : u"");
            builder.AppendFormat(u"fps: %ls %lsbps: %ls", eventsText.GetCString(), szUnit, bitsText.GetCString());
        } else {
            builder.AppendFormat(u"fps: %ls", eventsText.GetCString());
        }
    }
    if (bWithCounter) {
        if (builder.GetLength() > 0) builder.AppendChar(u' ');
        builder.AppendFormat(u"counter: %lli", static_cast<long long>(m_nAddCount));
    }
}

CWideStringRef CRateMeter::GetText(bool bStrict, bool bWithBitRate, bool bWithCounter) noexcept {
    CStringBuilder builder;
    AppendText(builder, bStrict, bWithBitRate, bWithCounter);
    return BuilderText(builder);
}

void CRateMeter::GetSizeRange(int32_t* pnMin, int32_t* pnMax, Time100ns* ptSpan, int32_t* pnCount,
                              int32_t* pnSizeSum) noexcept {
    int32_t nMin = 0;
    int32_t nMax = 0;
    for (int32_t i = 0; i < m_nCount; ++i) {
        const int32_t nSize = At(i).nSize;
        if (i == 0 || nSize < nMin) nMin = nSize;
        if (i == 0 || nSize > nMax) nMax = nSize;
    }
    if (pnMin) *pnMin = nMin;
    if (pnMax) *pnMax = nMax;
    if (ptSpan) *ptSpan = HasSpan() ? TimeDiff(m_tNewest, m_tWindowStart) : 0;
    if (pnCount) *pnCount = m_nCount;
    if (pnSizeSum) *pnSizeSum = CapInt32(m_nSizeSum);
}

CWideStringRef CRateMeter::GetSizeText() noexcept {
    int32_t nMin = 0;
    int32_t nMax = 0;
    Time100ns tSpan = 0;
    int32_t nCount = 0;
    GetSizeRange(&nMin, &nMax, &tSpan, &nCount, nullptr);
    CStringBuilder builder;
    builder.AppendFormat(u"min/max size: %i/%i", nMin, nMax);
    if (nCount > 1 && m_nSizeSum > 0) {
        // The span per sample interval, and the span's share of the largest sample by bytes.
        builder.AppendFormat(u", av/max size(dur): %i/%i ms", TimeToMsInt(tSpan / (nCount - 1)),
                             TimeToMsInt(MulDiv64Scaled(tSpan, nMax, m_nSizeSum)));
    }
    return BuilderText(builder);
}

Time100ns CRateMeter::GetJitter() noexcept {
    if (m_nCount < 2) return 0;
    const SSample& newest = At(m_nCount - 1);
    const int64_t nPaced = m_nSizeSum - newest.nSize;
    // Without bytes before the newest sample there is no ideal pacing to compare with (and the
    // share below would divide by zero).
    if (nPaced <= 0) return 0;
    const Time100ns tSpan = HasSpan() ? TimeDiff(m_tNewest, m_tWindowStart) : 0;
    const int64_t nBase = At(0).nTotalBefore;
    bool bAny = false;
    Time100ns tLow = 0;
    Time100ns tHigh = 0;
    for (int32_t i = 0; i < m_nCount; ++i) {
        const SSample& s = At(i);
        if (s.tTime == TIME_UNSET) continue;
        const Time100ns tIdeal = MulDiv64Scaled(tSpan, s.nTotalBefore - nBase, nPaced);
        const Time100ns v = TimeDiff(tIdeal, s.tTime);
        if (!bAny || v < tLow) tLow = v;
        if (!bAny || v > tHigh) tHigh = v;
        bAny = true;
    }
    const Time100ns tJitter = bAny ? TimeDiff(tHigh, tLow) : 0;
    return tJitter < 0 ? 0 : tJitter;
}

Time100ns CRateMeter::GetSpanForBytes(int64_t nBytes) noexcept {
    if (m_nCount == 0) return TIME_UNSET;
    // The samples from i up to the newest hold m_nTotalBytes - At(i).nTotalBefore bytes, which
    // shrinks as i grows: find the largest i where it still exceeds nBytes.
    if (m_nTotalBytes - At(0).nTotalBefore <= nBytes) return TIME_UNSET;
    int32_t nLow = 0;               // holds more than nBytes
    int32_t nHigh = m_nCount - 1;   // the answer lies in [nLow, nHigh]
    while (nLow < nHigh) {
        const int32_t nMid = nLow + (nHigh - nLow + 1) / 2;
        if (m_nTotalBytes - At(nMid).nTotalBefore > nBytes) {
            nLow = nMid;
        } else {
            nHigh = nMid - 1;
        }
    }
    return TimeDiff(m_tNewest, At(nLow).tTime);
}

// ---------------------------------------------------------------------------------------------
// CTimestampWindow

CTimestampWindow::CTimestampWindow() noexcept : m_pServices(g_pServices) {
    m_Pairs.SetFlags(EMemoryBlockFlags_KeepUpTo10MB);
}

CTimestampWindow::~CTimestampWindow() = default;

void CTimestampWindow::Add(int64_t nKey, Time100ns tTime) noexcept {
    if (tTime == TIME_UNSET) tTime = ClockOf(m_pServices);
    const SPair pair{nKey, tTime};
    if (!m_Pairs.Append(&pair, int32_t(sizeof(pair)))) return;
    const int32_t nCount = GetCount();
    int32_t nDrop = 0;
    // Without a time (no clock) the new pair cannot be compared with the old ones: nothing expires.
    while (tTime != TIME_UNSET && nDrop < nCount - 1 && Pairs()[nDrop].tTime != TIME_UNSET &&
           TimeDistance(Pairs()[nDrop].tTime, tTime) >= m_tWindow)
        ++nDrop;
    if (nDrop > 0) m_Pairs.Erase(0, nDrop * int32_t(sizeof(SPair)));
}

Time100ns CTimestampWindow::Find(int64_t nKey, bool bRemoveThrough, bool bExactOnly, bool bRemoveFound) noexcept {
    const int32_t nCount = GetCount();
    const SPair* pPairs = Pairs();
    int32_t nFound = -1;
    for (int32_t i = 0; i < nCount; ++i) {
        if (pPairs[i].nKey == nKey) {
            nFound = i;
            break;
        }
        if (!bExactOnly && pPairs[i].nKey > nKey) {
            nFound = i - 1;  // the pair before the first greater key, or none
            break;
        }
    }
    if (nFound < 0) return TIME_UNSET;
    const Time100ns tResult = pPairs[nFound].tTime;
    if (bRemoveThrough) {
        m_Pairs.Erase(0, (nFound + 1) * int32_t(sizeof(SPair)));
    } else if (bRemoveFound) {
        m_Pairs.Erase(nFound * int32_t(sizeof(SPair)), int32_t(sizeof(SPair)));
    }
    return tResult;
}

// ---------------------------------------------------------------------------------------------
// CSendPacer

CSendPacer::CSendPacer() noexcept : m_pServices(g_pServices) {
    m_Queue.SetFlags(EMemoryBlockFlags_KeepUpTo10MB);
}

CSendPacer::~CSendPacer() = default;

Time100ns CSendPacer::Now() const noexcept {
    return ClockOf(m_pServices);
}

void CSendPacer::SetWindow(int64_t tWindow) noexcept {
    // Kept non-negative as well: the window is stored in 32 bits and divides the budget's growth.
    m_tWindow = int32_t(std::clamp<int64_t>(tWindow, 0, kMaxPacerWindow));
}

void CSendPacer::SetMaxDelay(int64_t tMaxDelay) noexcept {
    m_tMaxDelay = int32_t(std::clamp<int64_t>(tMaxDelay, 0, kMaxPacerDelay));
}

void CSendPacer::SetRateMultiplier(const int32_t* pnMultiplier256) noexcept {
    if (pnMultiplier256) m_nMultiplier = *pnMultiplier256;
}

void CSendPacer::Push(void* pItem, int32_t nSize, Time100ns tTime) noexcept {
    if (tTime == TIME_UNSET) tTime = Now();
    const SEntry entry{pItem, nSize, tTime};
    if (!m_Queue.Append(&entry, int32_t(sizeof(entry)))) return;
    ++m_nQueuedEntries;
    m_nQueuedBytes += nSize;
    m_nTotalPushed += nSize;
}

void CSendPacer::Remove(void* pItem) noexcept {
    int32_t i = m_nFirstUnsent;
    while (i < GetQueueLength()) {
        const SEntry& entry = Entries()[i];
        if (entry.pItem != pItem) {
            ++i;
            continue;
        }
        m_nQueuedBytes -= entry.nSize;
        m_nTotalPushed -= entry.nSize;
        --m_nQueuedEntries;
        m_Queue.Erase(i * int32_t(sizeof(SEntry)), int32_t(sizeof(SEntry)));
    }
}

void CSendPacer::DropFront(int32_t nCount) noexcept {
    if (nCount <= 0) return;  // Erase(0, 0) would empty the whole block
    for (int32_t i = 0; i < nCount; ++i) m_nQueuedBytes -= Entries()[i].nSize;
    m_Queue.Erase(0, nCount * int32_t(sizeof(SEntry)));
}

int64_t CSendPacer::PopDue(Time100ns tNow) noexcept {
    if (tNow == TIME_UNSET) tNow = Now();
    if (GetQueueLength() == 0) return TIME_UNSET;

    if (!m_bPacing) {
        // Entries already sent while pacing was on stay only for the window's accounting; handing
        // one out again would send it twice, so they go first and the oldest unsent entry leaves.
        DropFront(m_nFirstUnsent);
        m_nFirstUnsent = 0;
        if (GetQueueLength() == 0) return TIME_UNSET;
        const int64_t nItem = int64_t(reinterpret_cast<intptr_t>(Entries()[0].pItem));
        DropFront(1);
        return nItem;
    }

    // Sent entries that left the window no longer count.
    const Time100ns tWindowStart = TimeDiff(tNow, m_tWindow);
    int32_t nExpired = 0;
    while (nExpired < m_nFirstUnsent && Entries()[nExpired].tTime < tWindowStart) ++nExpired;
    if (nExpired > 0) {
        DropFront(nExpired);
        m_nFirstUnsent -= nExpired;
    }
    if (GetQueueLength() == 0) return TIME_UNSET;
    if (m_tBudget == TIME_UNSET) m_tBudget = tNow;
    if (m_nFirstUnsent >= GetQueueLength()) return TIME_UNSET;

    // The budget grows by the larger of what the rate allows and what the queue needs, in
    // proportion to the time since it was last brought forward (at most one window).
    const int64_t tElapsed = std::min<int64_t>(TimeDiff(tNow, m_tBudget), m_tWindow);
    const int64_t nBase = int64_t(m_nRate) * m_tWindow / 80000000;
    const int64_t nWant = m_nMultiplier > 0 ? MulDiv64(m_nQueuedBytes, m_nMultiplier, 256) : 0;
    const int64_t nAllowance = std::max(nBase, nWant);
    // A zero window gives no growth (and must not divide).
    const int64_t nCandidate =
        m_nBudget + (m_tWindow > 0 ? MulDiv64Scaled(nAllowance, tElapsed, m_tWindow) : 0);
    if (tElapsed >= 10000) {
        m_tBudget = tNow;
        m_nBudget = std::min(nCandidate, m_nTotalPushed);
    }

    const SEntry entry = Entries()[m_nFirstUnsent];
    const Time100ns tOverdue = TimeDiff(tNow, m_tMaxDelay);
    if (nCandidate < m_nBytesSent + entry.nSize && entry.tTime > tOverdue) return TIME_UNSET;

    ++m_nSentEntries;
    // An overdue entry goes over budget; the budget catches up so that the debt is not repaid by
    // holding back the entries behind it.
    if (entry.tTime <= tOverdue) m_nBudget = std::max(m_nBudget, m_nBytesSent);
    m_nBytesSent += entry.nSize;
    ++m_nFirstUnsent;
    return int64_t(reinterpret_cast<intptr_t>(entry.pItem));
}

// ---------------------------------------------------------------------------------------------
// CIntervalMeter

CIntervalMeter::CIntervalMeter() noexcept : m_pServices(g_pServices) {
    Reset();
}

void CIntervalMeter::Reset() noexcept {
    m_tLast = TIME_UNSET;
    m_tMax = TIME_UNSET;
    m_tMin = TIME_UNSET;
}

Time100ns CIntervalMeter::Tick(Time100ns tTime, Time100ns* ptInterval) noexcept {
    if (tTime == TIME_UNSET) tTime = ClockOf(m_pServices);
    const Time100ns tPrevious = m_tLast;
    if (tPrevious != TIME_UNSET && tTime != TIME_UNSET) {
        // 64-bit throughout: 32-bit sums would wrap for intervals beyond about 214 s.
        const Time100ns d = TimeDiff(tTime, tPrevious);
        const Time100ns tMax = m_tMax == TIME_UNSET ? d : m_tMax;
        const Time100ns tMin = m_tMin == TIME_UNSET ? d : m_tMin;
        m_tMax = std::max(d, TimeDiff(tMax, d / 10));
        m_tMin = std::min(d, tMin + d / 10);
        if (ptInterval) *ptInterval = d;
    }
    m_tLast = tTime;
    return tPrevious;
}

void CIntervalMeter::GetMinMax(Time100ns* ptMin, Time100ns* ptMax) const noexcept {
    if (ptMin) *ptMin = m_tMin;
    if (ptMax) *ptMax = m_tMax;
}

void CIntervalMeter::AppendText(CStringBuilder& builder, bool bMilliseconds, bool bShowLast) noexcept {
    if (m_tMin != TIME_UNSET && m_tMax != TIME_UNSET) {
        if (bMilliseconds) {
            builder.AppendFormat(u"%i/%i ms", TimeToMsInt(m_tMin), TimeToMsInt(m_tMax));
        } else {
            builder.AppendFormat(u"%i/%i mcs", CapInt32(m_tMin / 10), CapInt32(m_tMax / 10));
        }
    }
    if (bShowLast && m_tLast != TIME_UNSET) {
        const Time100ns tNow = ClockOf(m_pServices);
        if (tNow != TIME_UNSET && TimeDiff(tNow, m_tLast) > kTimeUnitsPerSecond) {
            builder.Append(u" (last: ");
            builder.AppendDuration(TimeDiff(tNow, m_tLast));
            builder.Append(u")");
        }
    }
}

CWideStringRef CIntervalMeter::GetText(bool bMilliseconds, bool bShowLast) noexcept {
    CStringBuilder builder;
    AppendText(builder, bMilliseconds, bShowLast);
    return BuilderText(builder);
}

// ---------------------------------------------------------------------------------------------
// CEventCounter

CEventCounter::CEventCounter() noexcept : m_pServices(g_pServices) {
    Reset();
}

void CEventCounter::Reset() noexcept {
    m_nEvents = 0;
    m_nPauses = 0;
    m_tSmoothedPause = TIME_UNSET;
    m_tLast = TIME_UNSET;
}

void CEventCounter::Tick(Time100ns tTime) noexcept {
    if (tTime == TIME_UNSET) tTime = ClockOf(m_pServices);
    if (m_tLast == TIME_UNSET) {
        ++m_nPauses;
        ++m_nEvents;
        m_tLast = tTime;
        return;
    }
    // A tick without any time (no clock) counts the event but measures no gap.
    if (tTime == TIME_UNSET) {
        ++m_nEvents;
        return;
    }
    const Time100ns tGap = TimeDiff(tTime, m_tLast);
    m_tLast = tTime;
    ++m_nEvents;
    const Time100ns tSmoothed = m_tSmoothedPause == TIME_UNSET ? 0 : m_tSmoothedPause;
    if (tGap > tSmoothed / 100 && tGap > kTimeUnitsPerSecond) {
        ++m_nPauses;
        const Time100ns tOld = m_tSmoothedPause == TIME_UNSET ? tGap : m_tSmoothedPause;
        m_tSmoothedPause = std::max(tGap, (7 * tOld + tGap) / 8);
    }
}

Time100ns CEventCounter::GetTimeSinceLast() const noexcept {
    if (m_tLast == TIME_UNSET) return TIME_UNSET;
    const Time100ns tNow = ClockOf(m_pServices);
    return tNow == TIME_UNSET ? TIME_UNSET : TimeDiff(tNow, m_tLast);
}

void CEventCounter::GetCounts(int32_t* pnEvents, Time100ns* ptLast, Time100ns* ptSmoothedPause) const noexcept {
    if (pnEvents) *pnEvents = m_nEvents;
    if (ptLast) *ptLast = m_tLast;
    if (ptSmoothedPause) *ptSmoothedPause = m_tSmoothedPause;
}

void CEventCounter::AppendText(CStringBuilder& builder) noexcept {
    builder.AppendFormat(u"%i", m_nEvents);
    if (m_nEvents <= 0) return;
    if (m_nPauses > 0) builder.AppendFormat(u"(%i)", m_nPauses);
    const Time100ns tSince = GetTimeSinceLast();
    if (tSince == TIME_UNSET) return;
    builder.AppendChar(u' ');
    builder.AppendDuration(tSince);
    if (m_tSmoothedPause != TIME_UNSET && m_tSmoothedPause > tSince) {
        builder.Append(u"(av: ");
        builder.AppendDuration(m_tSmoothedPause);
        builder.Append(u")");
    }
}

CWideStringRef CEventCounter::GetText() noexcept {
    CStringBuilder builder;
    AppendText(builder);
    return BuilderText(builder);
}

// ---------------------------------------------------------------------------------------------
// CMedianWindow

CMedianWindow::CMedianWindow() noexcept : m_pServices(g_pServices) {
    m_Values.SetFlags(EMemoryBlockFlags_KeepUpTo10MB);
    m_Sorted.SetFlags(EMemoryBlockFlags_KeepUpTo10MB | EMemoryBlockFlags_Discard);
}

CMedianWindow::~CMedianWindow() = default;

void CMedianWindow::Add(int64_t nValue, Time100ns tTime) noexcept {
    if (tTime == TIME_UNSET) tTime = ClockOf(m_pServices);
    const SValue value{nValue, tTime};
    if (!m_Values.Append(&value, int32_t(sizeof(value)))) return;
    const int32_t nCount = GetCount();
    int32_t nDrop = 0;
    while (tTime != TIME_UNSET && nDrop < nCount - 1 && Values()[nDrop].tTime != TIME_UNSET &&
           TimeDistance(Values()[nDrop].tTime, tTime) >= m_tWindow)
        ++nDrop;
    if (nDrop > 0) m_Values.Erase(0, nDrop * int32_t(sizeof(SValue)));
    m_bSorted = false;
}

void CMedianWindow::Clear() noexcept {
    m_Values.Erase(0, 0);
    m_Sorted.Erase(0, 0);
    m_bSorted = false;
}

bool CMedianWindow::EnsureSorted() noexcept {
    if (m_bSorted) return true;
    const int32_t nCount = GetCount();
    if (!m_Sorted.Resize(nCount * int32_t(sizeof(SValue)))) return false;
    SValue* pSorted = Sorted();
    for (int32_t i = 0; i < nCount; ++i) pSorted[i] = SValue{Values()[i].nValue, i};
    std::sort(pSorted, pSorted + nCount, [](const SValue& a, const SValue& b) { return a.nValue < b.nValue; });
    m_bSorted = true;
    return true;
}

int64_t CMedianWindow::GetMedian() noexcept {
    const int32_t nCount = GetCount();
    if (nCount == 0 || !EnsureSorted()) return TIME_UNSET;
    return Sorted()[nCount / 2].nValue;
}

int64_t CMedianWindow::MeanOf(int32_t nLow, int32_t nHigh) const noexcept {
    const int32_t nCount = GetCount();
    const int32_t nMid = nCount / 2;
    nLow = std::clamp(nLow, 0, nMid);
    nHigh = std::clamp(nHigh, nMid, nCount - 1);
    // 128-bit sum: a window of large values must not wrap.
    __int128 nSum = 0;
    for (int32_t i = nLow; i <= nHigh; ++i) nSum += Sorted()[i].nValue;
    return int64_t(nSum / (nHigh - nLow + 1));
}

int64_t CMedianWindow::GetMeanAroundMedian(int32_t k) noexcept {
    const int32_t nCount = GetCount();
    if (nCount == 0 || !EnsureSorted()) return TIME_UNSET;
    const int32_t nMid = nCount / 2;
    const int64_t nLow = int64_t(nMid) - k;
    const int64_t nHigh = int64_t(nMid) + k;
    return MeanOf(int32_t(std::clamp<int64_t>(nLow, INT32_MIN, INT32_MAX)),
                  int32_t(std::clamp<int64_t>(nHigh, INT32_MIN, INT32_MAX)));
}

int64_t CMedianWindow::GetMeanWithin(int64_t nTolerance) noexcept {
    const int32_t nCount = GetCount();
    if (nCount == 0 || !EnsureSorted()) return TIME_UNSET;
    const SValue* pSorted = Sorted();
    const int32_t nMid = nCount / 2;
    const int64_t nMedian = pSorted[nMid].nValue;
    auto Near = [&](int32_t i) { return TimeDistance(pSorted[i].nValue, nMedian) < nTolerance; };
    int32_t nLow = nMid;
    int32_t nHigh = nMid;
    while (nLow > 0 && Near(nLow - 1)) --nLow;
    while (nHigh < nCount - 1 && Near(nHigh + 1)) ++nHigh;
    return MeanOf(nLow, nHigh);
}
