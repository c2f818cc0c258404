// Rudp2Channel.cpp: fragmenting, packing, pacing, windowing, resending and reassembly.
#include "net/Rudp2Channel.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "kernel/Arith.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr int32_t kInitialWindow = 40000;
constexpr int32_t kMinWindow = 4000;
constexpr int32_t kMaxWindow = 1048576;
constexpr int32_t kMinExtra = 2000;
constexpr int32_t kMaxExtra = 262144;
constexpr int32_t kHistorySize = 300;
constexpr Time100ns kResendCheckPeriod = 100000;      // 10 ms
constexpr Time100ns kWindowUpdatePeriod = 10000;      // 1 ms
constexpr Time100ns kReassemblyExpiry = 40000000;     // 4 s
// Fragments of unfinished messages kept at once: several times what a peer's whole window (at most
// 1 MiB plus 256 KiB) can leave unfinished, and the bound on what a peer that never finishes its
// messages makes the connection hold. A fragment beyond it is not kept, nor acknowledged.
constexpr int64_t kMaxReassemblyBytes = 4 * 1024 * 1024;
constexpr Time100ns kExpirySweepPeriod = 1000000;    // 100 ms
constexpr Time100ns kDefaultRtt = 5000000;            // 0.5 s while no round trip is known
constexpr Time100ns kTimeoutResendExtra = 11000000;   // 1.1 s
constexpr Time100ns kLossCutSpacing = 3000000;        // 0.3 s between two cuts of the window

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

void InitMeter(CRateMeter& meter) noexcept {
    meter.SetUseClock(true);
    meter.SetAllowShortSpan(true);
    meter.SetWindow(40000000);
}

int32_t BitRate(CRateMeter& meter) noexcept {
    int32_t nBits = 0;
    meter.GetRates(nullptr, &nBits, nullptr, false);
    return nBits;
}

void* KeyItem(int64_t nKey) noexcept { return reinterpret_cast<void*>(intptr_t(nKey)); }

int32_t ClampInt(int64_t v, int32_t nLow, int32_t nHigh) noexcept {
    return int32_t(std::min<int64_t>(std::max<int64_t>(v, nLow), nHigh));
}

int32_t RttMs(Time100ns t) noexcept { return t == TIME_UNSET ? -1 : int32_t(t / 10000); }

}  // namespace

COrlimRUDPChannel2::COrlimRUDPChannel2(const RUDPConnectionParams2& params, ISimpleThreadPoll* pPool,
                                       bool bStartWriter) noexcept
    : m_pPacket(new (std::nothrow) COrlimRUDPPacket2(params, pPool, bStartWriter)),
      m_Params(params),
      m_Settings(params.settings) {
    m_nCapacity = m_Settings.GetMaxPacket() - kRudp2PacketHeaderSize;
    m_nWindow = kInitialWindow;
    m_Pacer.SetEnabled((m_Settings.nFlags & ERUDPFlag2_NoPacing) == 0);
    m_Pacer.SetWindow(20000000);
    m_Pacer.SetMaxDelay(2000000);
    const int32_t nMultiplier = 512;
    m_Pacer.SetRateMultiplier(&nMultiplier);
    m_Pacer.SetRate(256000);
    m_LastFlushTimer.Restart();
    m_ResendTimer.Restart();
    m_WindowTimer.Restart();
    m_LossCutTimer.Restart();
}

void COrlimRUDPChannel2::StartWriter() noexcept {
    // The packet object is made once and kept for the channel's life, so it needs no lock here;
    // its own start is guarded.
    if (m_pPacket) m_pPacket->StartWriter();
}

COrlimRUDPChannel2::~COrlimRUDPChannel2() {
    // The packet object's writer stops first, so nothing sends from the lists while they go.
    m_pPacket.reset();
}

COrlimRUDPChannel2::FragmentPtr COrlimRUDPChannel2::NewFragment() noexcept {
    FragmentPtr p(new (std::nothrow) SFragment());
    if (p && !m_Spare.empty()) {
        p->data = std::move(m_Spare.back());
        m_Spare.pop_back();
    }
    return p;
}

void COrlimRUDPChannel2::WriteMessage(int32_t nChannel, int32_t nType, const uint8_t* pData, int32_t nLength,
                                      bool bReliable) noexcept {
    if (!m_pPacket || nLength < 0) return;
    nChannel &= 1;
    CAutoLock lock(m_cs);
    const int32_t nMaxPiece = std::min(m_nCapacity - kRudp2FrameHeaderSize, kRudp2FrameMaxData);
    int32_t nFirst = m_nCapacity - int32_t(m_PacketBuffer[nChannel].size()) - kRudp2FrameHeaderSize;
    if (nFirst < 1 || nFirst > nMaxPiece) nFirst = nMaxPiece;
    int32_t nCount = nLength <= nFirst ? 1 : 1 + (nLength - nFirst + nMaxPiece - 1) / nMaxPiece;
    if (nCount > kRudp2MaxFragments) {
        nFirst = nMaxPiece;
        nCount = (nLength + nMaxPiece - 1) / nMaxPiece;
        if (nCount > kRudp2MaxFragments) return;  // the reliability object cuts messages well below this
    }
    const Time100ns tNow = Now();
    int32_t nOffset = 0;
    for (int32_t nIndex = 0; nIndex < nCount; ++nIndex) {
        FragmentPtr p = NewFragment();
        if (!p) return;
        const int32_t nPiece = std::min(nLength - nOffset, nIndex == 0 ? nFirst : nMaxPiece);
        p->nType = nType;
        p->nChannel = nChannel;
        p->nNumber = m_nNextNumber;
        p->nIndex = nIndex;
        p->nCount = nCount;
        p->tCreated = tNow;
        p->nKey = MakeRUDPKey2(m_nNextNumber, nIndex);
        p->bReliable = bReliable;
        RUDPFrameHeader2 header;
        header.nType = nType;
        header.bReliable = bReliable;
        header.nNumber = uint32_t(m_nNextNumber) & 0x3FFF;
        header.nLength = nPiece;
        header.nIndex = nIndex;
        header.nCount = nCount;
        try {
            p->data.resize(size_t(kRudp2FrameHeaderSize + nPiece));
        } catch (...) {
            return;
        }
        header.Store(p->data.data());
        if (nPiece > 0) std::memcpy(p->data.data() + kRudp2FrameHeaderSize, pData + nOffset, size_t(nPiece));
        nOffset += nPiece;
        if (nChannel == 1) {
            (void)PutFragment(*p, false);  // a report that does not fit is simply not sent
            try {
                m_Spare.push_back(std::move(p->data));
            } catch (...) {
            }
        } else {
            InsertPending(std::move(p));
        }
    }
    SendPending();
    if (nType != 3) ++m_nNextNumber;
}

void COrlimRUDPChannel2::InsertPending(FragmentPtr pFragment) noexcept {
    const int64_t nKey = pFragment->nKey;
    const int32_t nSize = pFragment->FrameSize();
    auto it = std::upper_bound(m_Pending.begin(), m_Pending.end(), nKey,
                               [](int64_t k, const FragmentPtr& p) { return k < p->nKey; });
    try {
        m_Pending.insert(it, std::move(pFragment));
        m_nPendingBytes += nSize;
    } catch (...) {
        // Out of memory: the fragment is lost; a reliable one is missed by the peer's reports and
        // its message is never acknowledged, which the liveness check turns into a closed connection.
    }
}

int32_t COrlimRUDPChannel2::PutFragment(SFragment& fragment, bool bResend) noexcept {
    const int32_t nChannel = fragment.nChannel;
    const int32_t nSize = fragment.FrameSize();
    if (bResend) {
        if (SLossMeters* pMeters = LossMeters()) pMeters->resend.Add(nSize);
    }
    std::vector<uint8_t>& buffer = m_PacketBuffer[nChannel];
    if (nSize > m_nCapacity - int32_t(buffer.size())) FlushPacket(nChannel);
    int64_t nNext = 0;
    m_pPacket->GetLastSent(&nNext, nullptr);
    fragment.nPacketNumber = nNext;
    if (nSize > m_nCapacity - int32_t(buffer.size())) return -1;
    try {
        buffer.insert(buffer.end(), fragment.data.begin(), fragment.data.end());
    } catch (...) {
        return -1;
    }
    if (m_nCapacity - int32_t(buffer.size()) <= kRudp2FrameHeaderSize) FlushPacket(nChannel);
    return 0;
}

void COrlimRUDPChannel2::FlushPacket(int32_t nChannel) noexcept {
    CAutoLock lock(m_cs);
    nChannel &= 1;
    std::vector<uint8_t>& buffer = m_PacketBuffer[nChannel];
    if (buffer.empty() || !m_pPacket) return;
    if (m_pPacket->SendData(buffer.data(), int32_t(buffer.size()), nChannel) >= 0) {
        // Nothing waits to follow: the packet's storage goes (about 1.4 kB per channel on every
        // idle connection); a busy channel keeps it for the next packet.
        if (m_Pending.empty()) {
            std::vector<uint8_t>().swap(buffer);
        } else {
            buffer.clear();
        }
    }
    if (nChannel == 0) m_LastFlushTimer.Restart();
}

void COrlimRUDPChannel2::RequestFlush() noexcept {
    CAutoLock lock(m_cs);
    m_bFlushRequest = true;
}

void COrlimRUDPChannel2::SendPending() noexcept {
    CAutoLock lock(m_cs);
    if (!m_pPacket) return;
    // A resent fragment goes whatever the window: it stands for one that has left the path (its
    // bytes left the count in flight when it was marked). Held back by the window, a window cut
    // below what was in flight when the path lost a burst let out one resend per time-out (over a
    // second each), and the stream crawled for minutes with both ends alive. Resent fragments
    // hold the lowest keys, so they lead the pending list.
    while (!m_Pending.empty() && (m_nReliableInFlight < m_nWindow || m_Pending.front()->nSendCount > 0)) {
        FragmentPtr p = std::move(m_Pending.front());
        m_Pending.erase(m_Pending.begin());
        const int32_t nSize = p->FrameSize();
        m_nPendingBytes -= nSize;
        m_Pacer.Push(KeyItem(p->nKey), nSize);
        if (p->bReliable) m_nReliableInFlight += nSize;
        p->bReleased = true;
        try {
            m_InFlight.push_back(std::move(p));
        } catch (...) {
            if (p && p->bReliable) m_nReliableInFlight -= nSize;
            m_Pacer.Remove(KeyItem(p ? p->nKey : 0));
        }
    }
    int64_t nLastDue = TIME_UNSET;
    for (int64_t nDue = m_Pacer.PopDue(); nDue != TIME_UNSET; nDue = m_Pacer.PopDue()) nLastDue = nDue;
    if (nLastDue != TIME_UNSET) {
        size_t nFound = m_InFlight.size();
        for (size_t i = 0; i < m_InFlight.size(); ++i) {
            if (m_InFlight[i]->nKey == nLastDue) {
                nFound = i;
                break;
            }
        }
        if (nFound < m_InFlight.size()) {
            bool bResent = false;
            for (size_t i = 0; i <= nFound; ++i) {
                FragmentPtr& p = m_InFlight[i];
                // Records ahead of the due one leave with it; their pacer entries go too.
                if (i < nFound) m_Pacer.Remove(KeyItem(p->nKey));
                if (p->nSendCount > 0) bResent = true;
                (void)PutFragment(*p, p->nSendCount > 0);
                if (p->bTimeout) {
                    p->bTimeout = false;
                    if (SLossMeters* pMeters = LossMeters()) pMeters->timeoutResend.Add(p->FrameSize());
                }
                if (p->bReliable) {
                    try {
                        m_Sent.push_back(std::move(p));
                    } catch (...) {
                        m_nReliableInFlight -= p->FrameSize();
                    }
                } else {
                    try {
                        m_Spare.push_back(std::move(p->data));
                    } catch (...) {
                    }
                }
            }
            m_InFlight.erase(m_InFlight.begin(), m_InFlight.begin() + ptrdiff_t(nFound + 1));
            // A resent fragment leaves now, not once its packet is full: while fragments wait behind
            // the window nothing else fills the packet, and a fragment is resent only once the peer
            // reports a packet after the one that carried it, or by the time-out, whose copies of a
            // small fragment went into the same held packet one per time-out for minutes.
            if (bResent) FlushPacket(0);
        }
    }
    if (m_bFlushRequest && m_InFlight.empty() && m_Pending.empty()) {
        m_bFlushRequest = false;
        FlushPacket(0);
    }
}

void COrlimRUDPChannel2::ReleaseFragment(SFragment& fragment, bool bPending, bool bInFlight) noexcept {
    if (bPending) m_nPendingBytes -= fragment.FrameSize();
    if (fragment.bReliable && fragment.bReleased) m_nReliableInFlight -= fragment.FrameSize();
    if (bInFlight) m_Pacer.Remove(KeyItem(fragment.nKey));
    try {
        if (m_Spare.size() < 256) m_Spare.push_back(std::move(fragment.data));
    } catch (...) {
    }
}

template <class TPred>
void COrlimRUDPChannel2::DropWhere(TPred pred) noexcept {
    auto Sweep = [&](FragmentList& list, bool bPending, bool bInFlight) {
        auto itOut = list.begin();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (pred(**it)) {
                ReleaseFragment(**it, bPending, bInFlight);
            } else {
                if (itOut != it) *itOut = std::move(*it);
                ++itOut;
            }
        }
        list.erase(itOut, list.end());
    };
    Sweep(m_Pending, true, false);
    Sweep(m_InFlight, false, true);
    Sweep(m_Sent, false, false);
}

void COrlimRUDPChannel2::ApplyCumulativeAck(int32_t nType, uint32_t nBase, int64_t nPeerLastPacket) noexcept {
    if (nType < 0 || nType > 2) return;
    CAutoLock lock(m_cs);
    m_nPeerBase[nType] = std::max(m_nPeerBase[nType], nBase);
    const int64_t nLimit = int64_t(nBase);
    DropWhere([&](const SFragment& f) { return f.nType == nType && f.nChannel == 0 && int64_t(f.nNumber) <= nLimit; });
    m_nPeerLastPacket = nPeerLastPacket;
}

void COrlimRUDPChannel2::ApplySelectiveAck(int32_t nType, const int64_t* pKeys, int32_t nCount) noexcept {
    if (nType < 0 || nType > 2 || nCount <= 0) return;
    CAutoLock lock(m_cs);
    try {
        const std::unordered_set<int64_t> keys(pKeys, pKeys + nCount);
        DropWhere([&](const SFragment& f) { return f.nChannel == 0 && keys.count(f.nKey) != 0; });
        if (nType == 0) m_LastAckedKeys.assign(pKeys, pKeys + std::min(nCount, 64));
    } catch (...) {
        // Out of memory: the fragments stay and are acknowledged by a later report.
    }
}

void COrlimRUDPChannel2::SetReportCover(int32_t nType, int64_t nCoverKey) noexcept {
    if (nType < 0 || nType > 2) return;
    CAutoLock lock(m_cs);
    m_nReportCover[nType] = nCoverKey;
}

void COrlimRUDPChannel2::CutWindow() noexcept {
    Time100ns tRtt = std::max(m_tReportRtt, m_tPacketRtt);
    if (tRtt == TIME_UNSET) tRtt = kDefaultRtt;
    // Reports come 100 ms apart: the losses of one burst show in the next two or three of them.
    if (!m_LossCutTimer.IsElapsed(std::max<Time100ns>(2 * tRtt, kLossCutSpacing), false)) return;
    m_LossCutTimer.Restart();
    const int64_t nFlight = std::min<int64_t>(m_nWindow, std::max(m_nReliableInFlight, kMinWindow));
    m_nWindow = int32_t(std::max<int64_t>(kMinWindow, nFlight / 2));
    m_nCeiling = m_nWindow;
}

bool COrlimRUDPChannel2::CheckResend() noexcept {
    CAutoLock lock(m_cs);
    if (!m_pPacket) return true;
    bool bMarked = false;
    Time100ns tElapsed = 0;
    if (m_ResendTimer.IsElapsed(kResendCheckPeriod, false, &tElapsed)) {
        m_ResendTimer.Restart();
        const int64_t nRate = std::max<int64_t>(m_pPacket->GetSendRate(), 102400);
        int64_t nBudget = nRate * std::min<Time100ns>(tElapsed, 20000000000LL) / 240000000;
        // Oldest key first: the sent list is in send order, resent records at its end, and the
        // peer cannot deliver anything past its oldest missing message. Walked in send order, a
        // small budget went to records the peer holds but could not list in its report (the key
        // list is cut at the report's size) while the one it waits for sat at the end, and the
        // connection stalled for many seconds with both ends alive.
        std::vector<SFragment*> order;
        try {
            order.reserve(m_Sent.size());
            for (FragmentPtr& p : m_Sent) order.push_back(p.get());
        } catch (...) {
            order.clear();
        }
        std::sort(order.begin(), order.end(), [](const SFragment* a, const SFragment* b) { return a->nKey < b->nKey; });
        for (SFragment* p : order) {
            if (nBudget <= 0) break;
            // A fragment above what the report could name is not known lost: the peer may hold
            // it. Resending those filled the path with copies the peer already had.
            if (p->nType >= 0 && p->nType < 3 && p->nKey > m_nReportCover[p->nType]) continue;
            if (p->nPacketNumber <= m_nPeerLastPacket && !p->bResend) {
                p->bResend = true;
                bMarked = true;
                nBudget -= p->FrameSize();
            }
        }
    }
    if (!bMarked && !m_Sent.empty()) {
        Time100ns tRtt = std::max(m_tReportRtt, m_tPacketRtt);
        if (tRtt == TIME_UNSET) tRtt = kDefaultRtt;
        if (m_LastFlushTimer.IsElapsed(tRtt + tRtt / 4 + kTimeoutResendExtra, false)) {
            auto it = std::min_element(m_Sent.begin(), m_Sent.end(),
                                       [](const FragmentPtr& a, const FragmentPtr& b) { return a->nKey < b->nKey; });
            if (!(*it)->bResend) {
                (*it)->bResend = true;
                (*it)->bTimeout = true;
            }
            m_bFlushRequest = true;
            CutWindow();
        }
    } else if (bMarked) {
        CutWindow();
    }
    bool bAny = false;
    auto itOut = m_Sent.begin();
    for (auto it = m_Sent.begin(); it != m_Sent.end(); ++it) {
        if ((*it)->bResend) {
            FragmentPtr p = std::move(*it);
            p->bResend = false;
            ++p->nSendCount;
            m_nReliableInFlight -= p->FrameSize();
            p->bReleased = false;
            InsertPending(std::move(p));
            bAny = true;
        } else {
            if (itOut != it) *itOut = std::move(*it);
            ++itOut;
        }
    }
    m_Sent.erase(itOut, m_Sent.end());
    if (bAny) m_LastFlushTimer.Restart();
    SendPending();
    return !bAny;
}

void COrlimRUDPChannel2::UpdateWindow(Time100ns tReportRtt, Time100ns tPacketRtt) noexcept {
    CAutoLock lock(m_cs);
    m_tReportRtt = tReportRtt;
    m_tPacketRtt = tPacketRtt;
    const int32_t nSendRate = m_pPacket ? m_pPacket->GetSendRate() : 0;
    Time100ns tElapsed = 0;
    if (m_WindowTimer.IsElapsed(kWindowUpdatePeriod, true, &tElapsed)) {
        const int32_t dt = int32_t(std::min<Time100ns>(tElapsed, kTimeUnitsPerSecond));
        const int32_t nX = int32_t(int64_t(dt) * 4096 / 2500000);
        int32_t nExp = 65536;
        Fixed16Exp(&nExp, &nX);
        const int64_t nGrowth = MulDivRound(m_nWindow, nExp - 65536, 65536);
        const int64_t nRate = std::max(nSendRate, 50000);
        const Time100ns tRtt = tReportRtt == TIME_UNSET ? 0 : tReportRtt;
        int64_t nB = (tRtt + 3000000) * nRate / 80000000;
        // After a loss the window follows the rate only up to the ceiling, which grows by e per
        // second while no further loss is seen. Without it the window stayed at what the rate
        // (resends included) asked for however much was lost, and many connections on one path
        // kept it overfull: most of what they sent was dropped, or was a copy of what the peer held.
        if (m_nCeiling < kMaxWindow) {
            const int32_t nCeilX = int32_t(int64_t(dt) * 4096 / 625000);
            int32_t nCeilExp = 65536;
            Fixed16Exp(&nCeilExp, &nCeilX);
            m_nCeiling = std::max<int64_t>(m_nCeiling + 1, MulDivRound(m_nCeiling, nCeilExp, 65536));
            nB = std::min(nB, m_nCeiling);
        }
        m_nWindow = ClampInt(std::max<int64_t>(std::min<int64_t>(m_nWindow - nGrowth, std::max<int64_t>(m_nCeiling, kMinWindow)), nB), kMinWindow, kMaxWindow);
        m_nExtra = ClampInt(nRate * 2000000 / 80000000, kMinExtra, kMaxExtra);
    }
    SHistory h;
    h.tTime = Now();
    h.nReportRtt = RttMs(tReportRtt);
    h.nPacketRtt = RttMs(tPacketRtt);
    h.nSendRate = nSendRate;
    h.nInFlight = m_nReliableInFlight;
    h.nWindow = m_nWindow;
    h.nExtra = m_nExtra;
    h.nPending = m_nPendingBytes;
    h.nPeerDuplicate = m_nPeerDuplicateRate;
    h.nPeerInput = m_nPeerInputRate;
    h.nResendRate = m_pLossMeters ? BitRate(m_pLossMeters->resend) : 0;
    RecordHistory(h);
}

void COrlimRUDPChannel2::RecordHistory(const SHistory& h) noexcept {
    // An idle connection reports ten times a second with nothing in flight: a report that only
    // repeats the previous one is not recorded, so an idle connection's ring stays a few entries
    // long instead of reaching its 300 (about 14 KB) within 30 s.
    if (!m_History.empty()) {
        const size_t nCount = m_History.size();
        const SHistory& last = m_History[(size_t(m_nHistoryIndex) + nCount - 1) % nCount];
        if (h.nInFlight == 0 && h.nPending == 0 && last.nInFlight == 0 && last.nPending == 0 &&
            h.nReportRtt == last.nReportRtt && h.nPacketRtt == last.nPacketRtt && h.nSendRate == last.nSendRate &&
            h.nWindow == last.nWindow && h.nExtra == last.nExtra && h.nPeerDuplicate == last.nPeerDuplicate &&
            h.nPeerInput == last.nPeerInput && h.nResendRate == last.nResendRate) {
            return;
        }
    }
    // The ring grows as entries come (oldest first until it is full), then wraps.
    if (m_History.size() < size_t(kHistorySize)) {
        try {
            m_History.push_back(h);
        } catch (...) {
            return;  // without room the entry is not recorded; the status text shows fewer lines
        }
        m_nHistoryIndex = int32_t(m_History.size()) % kHistorySize;
        return;
    }
    m_History[size_t(m_nHistoryIndex)] = h;
    m_nHistoryIndex = (m_nHistoryIndex + 1) % kHistorySize;
}

void COrlimRUDPChannel2::AdvanceReceived(int32_t nType, int32_t nNumber) noexcept {
    if (nType < 0 || nType > 3) return;
    CAutoLock lock(m_cs);
    SReceiveRecord& r = m_Received[nType];
    r.nThreshold = std::max(r.nThreshold, MakeRUDPKey2(nNumber, 64) - 1);
    // Every key at or below the threshold goes, not only the leading ones: after reordering a
    // stale key behind a newer one would otherwise stay in every report until the newer one went.
    const int64_t nThreshold = r.nThreshold;
    r.keys.erase(std::remove_if(r.keys.begin(), r.keys.end(), [&](int64_t k) { return k <= nThreshold; }), r.keys.end());
    // A copy that came after its message was joined, while the message waited for a predecessor,
    // was kept as an unfinished record; now that the message is delivered it never completes.
    const auto itEnd = std::upper_bound(m_Reassembly.begin(), m_Reassembly.end(), nThreshold,
                                        [](int64_t k, const FragmentPtr& p) { return k < p->nKey; });
    const auto itKept = std::remove_if(m_Reassembly.begin(), itEnd, [&](const FragmentPtr& p) {
        if (p->nType != nType || !p->bReliable) return false;
        m_nReassemblyBytes -= int64_t(p->data.size());
        return true;
    });
    m_Reassembly.erase(itKept, itEnd);
}

bool COrlimRUDPChannel2::CompletesMessage(int32_t nNumber, int32_t nCount) noexcept {
    const int64_t nFirstKey = MakeRUDPKey2(nNumber, 0);
    auto it = std::lower_bound(m_Reassembly.begin(), m_Reassembly.end(), nFirstKey,
                               [](const FragmentPtr& q, int64_t k) { return q->nKey < k; });
    int32_t nHeld = 0;
    for (; it != m_Reassembly.end() && (*it)->nNumber == nNumber; ++it) ++nHeld;
    return nHeld == nCount - 1;
}

void COrlimRUDPChannel2::ListReceived(SReceiveRecord& r, int64_t nKey) noexcept {
    try {
        r.keys.push_back(nKey);
    } catch (...) {
        // Not listed: the peer resends the fragment, and the copy is taken like the first.
    }
}

void COrlimRUDPChannel2::ForgetReceived(int32_t nType, int32_t nNumber) noexcept {
    if (nType < 0 || nType > 3) return;
    CAutoLock lock(m_cs);
    std::vector<int64_t>& keys = m_Received[nType].keys;
    const int64_t nLow = MakeRUDPKey2(nNumber, 0), nHigh = MakeRUDPKey2(nNumber, 63);
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](int64_t k) { return k >= nLow && k <= nHigh; }), keys.end());
}

int32_t COrlimRUDPChannel2::PollWrite() noexcept {
    CAutoLock lock(m_cs);
    if (!m_pPacket) return XRES_SOCKETERROR;
    const int32_t nResult = m_pPacket->PollWrite();
    if (nResult < 0) return nResult;
    if (int64_t(m_nReliableInFlight) + m_nPendingBytes >= int64_t(m_nWindow) + m_nExtra) return XRES_TIMEOUT;
    if (!m_Pending.empty() || !m_InFlight.empty() || !m_Sent.empty()) return 1;
    return 0;
}

bool COrlimRUDPChannel2::GetOutstanding(int32_t* pnCount) noexcept {
    CAutoLock lock(m_cs);
    const int32_t n = int32_t(m_Pending.size() + m_InFlight.size() + m_Sent.size());
    if (pnCount) *pnCount = n;
    return n == 0;
}

int32_t COrlimRUDPChannel2::ProcessData(int32_t nChannel, const uint8_t* pData, int32_t nLength) {
    CAutoLock lock(m_cs);
    CRUDPFrameReader2 reader(pData, nLength);
    RUDPFrameHeader2 h;
    const uint8_t* pFrame = nullptr;
    const Time100ns tNow = Now();
    // Each frame is checked whole before it counts as received, so a malformed frame is never
    // acknowledged (the peer would stop resending data that was never taken).
    while (reader.Next(&h, &pFrame)) {
        const int32_t nNumber = int32_t(WidenRUDPNumber2(m_nLastNumber, h.nNumber));
        m_nLastNumber = nNumber;
        const int64_t nKey = MakeRUDPKey2(nNumber, h.nIndex);
        SReceiveRecord& r = m_Received[h.nType];
        r.nLastKey = nKey;
        r.tLast = tNow;
        // A reliable fragment of a message delivered already is a copy: nothing to keep or list.
        if (h.bReliable && nKey <= r.nThreshold) {
            if (SLossMeters* pMeters = LossMeters()) pMeters->duplicate.Add(h.nLength);
            continue;
        }
        if (h.nCount == 1) {
            if (h.bReliable) ListReceived(r, nKey);
            Deliver(pFrame, h.nLength, h.nType, nNumber, h.bReliable);
            continue;
        }
        auto it = std::lower_bound(m_Reassembly.begin(), m_Reassembly.end(), nKey,
                                   [](const FragmentPtr& p, int64_t k) { return p->nKey < k; });
        if (it != m_Reassembly.end() && (*it)->nKey == nKey) {
            if (SLossMeters* pMeters = LossMeters()) pMeters->duplicate.Add(h.nLength);
            continue;  // listed when it was first kept
        }
        // A fragment is listed (so acknowledged) only once it is kept: one that is not kept is
        // resent by the peer, one that is acknowledged must reach its message.
        if (m_nReassemblyBytes + h.nLength > kMaxReassemblyBytes && !CompletesMessage(nNumber, h.nCount)) continue;
        FragmentPtr p = NewFragment();
        if (!p) continue;
        p->nType = h.nType;
        p->nChannel = nChannel;
        p->nNumber = nNumber;
        p->nIndex = h.nIndex;
        p->nCount = h.nCount;
        p->tCreated = tNow;
        p->nKey = nKey;
        p->bReliable = h.bReliable;
        try {
            p->data.assign(pFrame, pFrame + h.nLength);
            m_Reassembly.insert(it, std::move(p));
        } catch (...) {
            continue;
        }
        m_nReassemblyBytes += h.nLength;
        if (h.bReliable) ListReceived(r, nKey);
        // A whole message: its index-0 record and the count - 1 records after it share its number.
        const int64_t nFirstKey = MakeRUDPKey2(nNumber, 0);
        auto itFirst = std::lower_bound(m_Reassembly.begin(), m_Reassembly.end(), nFirstKey,
                                        [](const FragmentPtr& q, int64_t k) { return q->nKey < k; });
        const ptrdiff_t nAvailable = m_Reassembly.end() - itFirst;
        if (itFirst != m_Reassembly.end() && (*itFirst)->nKey == nFirstKey && nAvailable >= h.nCount &&
            (*(itFirst + h.nCount - 1))->nNumber == nNumber) {
            m_Join.clear();
            try {
                for (auto q = itFirst; q != itFirst + h.nCount; ++q) m_Join.insert(m_Join.end(), (*q)->data.begin(), (*q)->data.end());
            } catch (...) {
                m_Join.clear();
            }
            for (auto q = itFirst; q != itFirst + h.nCount; ++q) {
                m_nReassemblyBytes -= int64_t((*q)->data.size());
                try {
                    if (m_Spare.size() < 256) m_Spare.push_back(std::move((*q)->data));
                } catch (...) {
                }
            }
            m_Reassembly.erase(itFirst, itFirst + h.nCount);
            Deliver(m_Join.data(), int32_t(m_Join.size()), h.nType, nNumber, h.bReliable);
        }
        // Unfinished unreliable messages older than 4 s and earlier than this one are given up.
        // A reliable one stays until it is whole: its fragments are acknowledged, so the peer
        // does not send them again, and giving them up lost the message and stalled the stream
        // for good (every later message waits for it).
        // Looked at every 100 ms at most: records are only given up seconds after they came.
        if (m_tLastExpiry != TIME_UNSET && tNow - m_tLastExpiry < kExpirySweepPeriod) continue;
        m_tLastExpiry = tNow;
        auto itKeep = m_Reassembly.begin();
        for (auto q = m_Reassembly.begin(); q != m_Reassembly.end(); ++q) {
            SFragment& f = **q;
            if (!f.bReliable && tNow - f.tCreated > kReassemblyExpiry && f.nNumber < nNumber) {
                if (SLossMeters* pMeters = LossMeters()) pMeters->duplicate.Add(int32_t(f.data.size()));
                m_nReassemblyBytes -= int64_t(f.data.size());
                continue;
            }
            if (itKeep != q) *itKeep = std::move(*q);
            ++itKeep;
        }
        m_Reassembly.erase(itKeep, m_Reassembly.end());
    }
    return reader.IsMalformed() ? XRES_BADFORMAT : 0;
}

void COrlimRUDPChannel2::Deliver(const uint8_t* pData, int32_t nLength, int32_t nType, int32_t nNumber,
                                 bool bReliable) noexcept {
    if (m_pSink) m_pSink->OnMessage(pData, nLength, nType, nNumber, bReliable);
}

int32_t COrlimRUDPChannel2::OnDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                       uint32_t nPort, IRUDPMessageSink2* pSink) noexcept {
    CAutoLock lock(m_cs);
    if (!m_pPacket) return ERUDPRead2_Ignored;
    m_pSink = pSink;
    const int32_t nResult = m_pPacket->OnDatagram(nChannel, pData, nLength, nAddress, nPort, this);
    m_pSink = nullptr;
    return nResult;
}

void COrlimRUDPChannel2::SendControl(int32_t nChannel, const uint8_t* pDatagram, bool bRunNow) noexcept {
    if (m_pPacket) m_pPacket->SendControl(nChannel, pDatagram, bRunNow);
}

void COrlimRUDPChannel2::SendPing(int32_t nChannel) noexcept {
    if (m_pPacket) m_pPacket->SendPing(nChannel);
}

bool COrlimRUDPChannel2::IsIdle(int32_t nChannel) noexcept { return m_pPacket && m_pPacket->IsIdle(nChannel); }

int32_t COrlimRUDPChannel2::GetNextMessageNumber() noexcept {
    CAutoLock lock(m_cs);
    return m_nNextNumber;
}

void COrlimRUDPChannel2::GetReceivedKeys(int32_t nType, std::vector<int64_t>* pKeys) noexcept {
    CAutoLock lock(m_cs);
    try {
        *pKeys = m_Received[nType & 3].keys;
    } catch (...) {
        pKeys->clear();
    }
}

void COrlimRUDPChannel2::GetLastKey(int32_t nType, int64_t* pnKey, Time100ns* ptTime) noexcept {
    CAutoLock lock(m_cs);
    *pnKey = m_Received[nType & 3].nLastKey;
    *ptTime = m_Received[nType & 3].tLast;
}

void COrlimRUDPChannel2::GetLastReceivedPacket(int64_t* pnNumber, Time100ns* ptTime) noexcept {
    if (m_pPacket) m_pPacket->GetLastReceived(pnNumber, ptTime);
}

void COrlimRUDPChannel2::GetLastSentPacket(int64_t* pnNext, Time100ns* ptTime) noexcept {
    if (m_pPacket) m_pPacket->GetLastSent(pnNext, ptTime);
}

Time100ns COrlimRUDPChannel2::FindSendTime(int64_t nNumber) noexcept {
    return m_pPacket ? m_pPacket->FindSendTime(nNumber) : TIME_UNSET;
}

int64_t COrlimRUDPChannel2::GetPeerLastPacket() noexcept {
    CAutoLock lock(m_cs);
    return m_nPeerLastPacket;
}

bool COrlimRUDPChannel2::IsReassemblyEmpty() noexcept {
    CAutoLock lock(m_cs);
    return m_Reassembly.empty();
}

int32_t COrlimRUDPChannel2::GetReassemblyCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Reassembly.size());
}

COrlimRUDPChannel2::SLossMeters::SLossMeters() noexcept {
    InitMeter(resend);
    InitMeter(duplicate);
    InitMeter(timeoutResend);
}

COrlimRUDPChannel2::SLossMeters* COrlimRUDPChannel2::LossMeters() noexcept {
    if (!m_pLossMeters) m_pLossMeters.reset(new (std::nothrow) SLossMeters());
    return m_pLossMeters.get();  // null only when out of memory: the bytes go uncounted
}

int32_t COrlimRUDPChannel2::GetDuplicateRate() noexcept {
    CAutoLock lock(m_cs);
    return m_pLossMeters ? BitRate(m_pLossMeters->duplicate) : 0;
}

void COrlimRUDPChannel2::SetPeerRates(int32_t nInputRate, int32_t nDuplicateRate) noexcept {
    CAutoLock lock(m_cs);
    m_nPeerInputRate = nInputRate;
    m_nPeerDuplicateRate = nDuplicateRate;
}

void COrlimRUDPChannel2::CountDuplicate(int32_t nBytes) noexcept {
    CAutoLock lock(m_cs);
    if (SLossMeters* pMeters = LossMeters()) pMeters->duplicate.Add(nBytes);
}

int32_t COrlimRUDPChannel2::GetSendRate() noexcept { return m_pPacket ? m_pPacket->GetSendRate() : 0; }

int32_t COrlimRUDPChannel2::GetWindow() noexcept {
    CAutoLock lock(m_cs);
    return m_nWindow;
}

void COrlimRUDPChannel2::SetParams(const RUDPConnectionParams2& params) noexcept {
    CAutoLock lock(m_cs);
    m_Params = params;
    if (m_pPacket) m_pPacket->SetAddresses(params);
}

void COrlimRUDPChannel2::SetSettings(const RUDPSettings2& settings) noexcept {
    CAutoLock lock(m_cs);
    m_Settings = settings;
    m_Params.settings = settings;
    m_nCapacity = settings.GetMaxPacket() - kRudp2PacketHeaderSize;
    m_Pacer.SetEnabled((settings.nFlags & ERUDPFlag2_NoPacing) == 0);
    if (m_pPacket) m_pPacket->SetSettings(settings);
}

void COrlimRUDPChannel2::AppendStatus(CStringBuilder& text, CRateMeter* pInputMeter) noexcept {
    CAutoLock lock(m_cs);
    if (m_pPacket) m_pPacket->AppendStatus(text);
    text.AppendFormat(u", window: %i(%i.%i/%iK+%i.%i)", int32_t(m_Sent.size()), m_nReliableInFlight / 1024,
                      (m_nReliableInFlight % 1024) * 10 / 1024, m_nWindow / 1024, m_nExtra / 1024,
                      (m_nExtra % 1024) * 10 / 1024);
    if (!m_Reassembly.empty()) text.AppendFormat(u", rf-stack: %i", int32_t(m_Reassembly.size()));
    if (!m_InFlight.empty() || !m_Pending.empty()) {
        int32_t nInFlightBytes = 0;
        for (const FragmentPtr& p : m_InFlight) nInFlightBytes += p->FrameSize();
        text.AppendFormat(u", queue(%i=%i.%iK+%i.%iK)", int32_t(m_InFlight.size() + m_Pending.size()),
                          nInFlightBytes / 1024, (nInFlightBytes % 1024) * 10 / 1024, m_nPendingBytes / 1024,
                          (m_nPendingBytes % 1024) * 10 / 1024);
    }
    const int32_t nDuplicate = m_pLossMeters ? BitRate(m_pLossMeters->duplicate) : 0;
    const int32_t nInput = pInputMeter ? BitRate(*pInputMeter) : 0;
    if (nDuplicate > 0 && nInput > 0) {
        const int32_t nPerMille = int32_t(int64_t(nDuplicate) * 1000 / nInput);
        text.AppendFormat(u", i-garbage(%i.%i%% ", nPerMille / 10, nPerMille % 10);
        m_pLossMeters->duplicate.AppendText(text, false, true, false);
        text.Append(u")");
    }
    const int32_t nSendRate = m_pPacket ? m_pPacket->GetSendRate() : 0;
    if (m_nPeerDuplicateRate > 0 && nSendRate > 0) {
        const int32_t nPerMille = int32_t(int64_t(m_nPeerDuplicateRate) * 1000 / nSendRate);
        text.AppendFormat(u", o-garbage(%i.%i%% kbps: %i.%i)", nPerMille / 10, nPerMille % 10,
                          m_nPeerDuplicateRate / 1000, (m_nPeerDuplicateRate % 1000) / 100);
    }
    const int32_t nResend = m_pLossMeters ? BitRate(m_pLossMeters->resend) : 0;
    if (m_pLossMeters && m_pLossMeters->resend.GetAddCount() > 0 && nSendRate > 0) {
        const int32_t nPerMille = int32_t(int64_t(nResend) * 1000 / nSendRate);
        text.AppendFormat(u", resend(%i.%i%% ", nPerMille / 10, nPerMille % 10);
        m_pLossMeters->resend.AppendText(text, false, true, false);
        text.Append(u")");
        if (m_nPeerInputRate > 0 && nSendRate > m_nPeerInputRate) {
            const int32_t nLost = int32_t(int64_t(nSendRate - m_nPeerInputRate) * 1000 / nSendRate);
            text.AppendFormat(u", o-lost(%i.%i%%)", nLost / 10, nLost % 10);
        }
    }
    if (m_pLossMeters && m_pLossMeters->timeoutResend.GetAddCount() > 0) {
        text.Append(u", resend-timeout(");
        m_pLossMeters->timeoutResend.AppendText(text, false, true, false);
        text.Append(u")");
    }
}

void COrlimRUDPChannel2::AppendHistoryText(CStringBuilder& text) noexcept {
    CAutoLock lock(m_cs);
    int64_t nNext = 0;
    if (m_pPacket) m_pPacket->GetLastSent(&nNext, nullptr);
    text.AppendFormat(u"PN-His: Sent/Received(Delta): %i/%i(%i), base-sn-his: %i/%i/%i, mask: ", int32_t(nNext),
                      int32_t(m_nPeerLastPacket), int32_t(nNext - m_nPeerLastPacket), int32_t(m_nPeerBase[0]),
                      int32_t(m_nPeerBase[1]), int32_t(m_nPeerBase[2]));
    for (int64_t nKey : m_LastAckedKeys) text.AppendFormat(u"%i:%i,", int32_t(nKey >> 6), int32_t(nKey & 63));
    text.Append(u"\n");
    int32_t nSpan = 0;
    if (!m_InFlight.empty()) {
        int32_t nLow = m_InFlight.front()->nNumber, nHigh = nLow;
        for (const FragmentPtr& p : m_InFlight) {
            nLow = std::min(nLow, p->nNumber);
            nHigh = std::max(nHigh, p->nNumber);
        }
        nSpan = nHigh - nLow + 1;
    }
    text.AppendFormat(u"window: in-way/delta: %i/%i, mask: ", int32_t(m_InFlight.size()), nSpan);
    for (const FragmentPtr& p : m_InFlight) {
        text.AppendFormat(u"%i:%i(%i),", p->nNumber, p->nIndex, int32_t(p->nPacketNumber));
    }
    text.Append(u"\n");
    for (int32_t i = 0; i < int32_t(m_History.size()); ++i) {
        const SHistory& h = m_History[size_t((m_nHistoryIndex + i) % int32_t(m_History.size()))];
        if (h.tTime == TIME_UNSET) continue;
        text.AppendFormat(u"%i\t%i\t%i\t%i\t%i\t%i\t%i\t%i\t%i\t%i\n", int32_t(h.tTime / 10000), h.nReportRtt,
                          h.nPacketRtt, h.nInFlight, h.nWindow, h.nSendRate, h.nResendRate, h.nExtra, h.nPending,
                          h.nPeerInput);
    }
}
