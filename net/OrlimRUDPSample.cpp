// OrlimRUDPSample.cpp: the reliability of a connection of the first reliable-UDP protocol.
#include "net/OrlimRUDPSample.h"

#include <algorithm>
#include <cstring>

#include "kernel/IOSThread.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringBuilder.h"
#include "platform/XResult.h"

namespace {
constexpr Time100ns kWorldCap = 30000000;       // 3 s
constexpr Time100ns kDefaultWorld = 5000000;    // 500 ms
constexpr int32_t kDefaultWindow = 30;
constexpr Time100ns kHoleAlarmGrace = 100000000; // 10 s
constexpr Time100ns kReReportMargin = 200000;    // 20 ms
constexpr Time100ns kPushRefill = 50000;         // 5 ms: one more push allowed
constexpr int32_t kPushBurst = 8;                // pushes allowed at once
}  // namespace

int32_t COrlimRUDPSample::SSample::Number() const noexcept {
    const uint32_t n = RudpRead32(aData) & kRudpNumberMask;
    return n == kRudpNumberMask ? -1 : int32_t(n);
}

int32_t COrlimRUDPSample::SSample::LastReliable() const noexcept {
    const uint32_t n = RudpRead32(aData + 4) & kRudpNumberMask;
    return n == kRudpNumberMask ? -1 : int32_t(n);
}

COrlimRUDPSample::COrlimRUDPSample(const RUDPConnectionParams& params, bool bThreads, Time100ns tNow,
                                   ISimpleThreadPoll* pPool, bool bStartStep) noexcept
    : m_pChannel(std::make_unique<COrlimRUDPChannel>(params.nPeerIp, params.nPeerPort, params.pSender, bThreads)),
      m_tCreated(tNow),
      m_nWindow(params.nWindow > 0 ? params.nWindow : kDefaultWindow),
      m_tWorld(params.nWorld > 0 ? Time100ns(params.nWorld) * 10000 : kDefaultWorld),
      m_nFixedWindow(std::max(params.nWindow, 0)),
      m_nFixedWorld(std::max(params.nWorld, 0)) {
    m_HolesMeter.SetWindow(80000000);
    m_OutMeter.SetWindow(80000000);
    for (CRateMeter* p : {&m_ResendMeter, &m_ResendTimeoutMeter, &m_AckedMeter}) p->SetAllowShortSpan(true);
    if (!bThreads) return;
    m_pStepPool = TRef<ISimpleThreadPoll>(pPool);
    m_bStepWaiting = true;
    if (bStartStep) StartStep();
}

void COrlimRUDPSample::StartStep() noexcept {
    if (!m_bStepWaiting) return;
    m_bStepWaiting = false;
    if (m_pStepPool) {
        m_pPool = std::move(m_pStepPool);
        if (m_pPool->AddJob(this, this, 3) == XRES_OK) return;
        m_pPool = nullptr;  // not taken by the pool: a thread of its own instead
    }
    if (!CreateInstanceById(m_pThread)) return;
    if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(m_pThread.Get())) {
        (void)pPriority->SetPriority(4);  // best effort
    }
    (void)m_pThread->Start(this, "RUDP Sample");
}

COrlimRUDPSample::~COrlimRUDPSample() {
    // The step thread or pool job ends (a running step finishes) before anything it touches goes.
    if (m_pPool) (void)m_pPool->RemoveJob(this, this);
    m_pPool = nullptr;
    m_pThread = nullptr;
    m_pChannel.reset();
    for (SSample* p : m_Pool) delete p;
    for (SSample* p : m_Ready) delete p;
    for (SSample* p : m_Reorder) delete p;
    for (SSample* p : m_Sent) delete p;
    delete m_pDelivered;
}

COrlimRUDPSample::SSample* COrlimRUDPSample::TakeBuffer() noexcept {
    if (m_Pool.empty()) return new SSample;
    SSample* p = m_Pool.back();
    m_Pool.pop_back();
    return p;
}

void COrlimRUDPSample::ReturnBuffer(SSample* p) noexcept {
    m_Pool.push_back(p);
}

int32_t COrlimRUDPSample::WriteSamples(const uint8_t* pData, int32_t nSize, bool bReliable, Time100ns tNow) noexcept {
    if (nSize < 0 || (nSize > 0 && pData == nullptr)) return XRES_INVALIDARG;
    CAutoLock lock(m_cs);
    if (nSize <= kRudpMaxSampleData) return QueueOrSend(pData, nSize, bReliable, tNow);
    // A message longer than one sample is reliable whatever the flag: its pieces only make sense
    // together.
    while (nSize > 0) {
        const int32_t n = std::min(nSize, kRudpMaxSampleData);
        const int32_t nResult = QueueOrSend(pData, n, true, tNow);
        if (nResult < 0) return nResult;
        pData += n;
        nSize -= n;
    }
    return XRES_OK;
}

// Caller holds m_cs.
int32_t COrlimRUDPSample::QueueOrSend(const uint8_t* pData, int32_t nSize, bool bReliable, Time100ns tNow) noexcept {
    SendPending(tNow);
    const int32_t nCan = CanSendLocked(int32_t(m_Pending.size()));
    if (nCan == XRES_SOCKETERROR) return nCan;
    if (nCan != XRES_OK) {
        m_Pending.push_back(SPending{std::vector<uint8_t>(pData, pData + nSize), bReliable});
        return XRES_OK;
    }
    return SendSample(pData, nSize, bReliable, tNow);
}

int32_t COrlimRUDPSample::CanSend(int32_t nExtra) noexcept {
    CAutoLock lock(m_cs);
    return CanSendLocked(nExtra);
}

int32_t COrlimRUDPSample::PollWrite() noexcept {
    CAutoLock lock(m_cs);
    return CanSendLocked(int32_t(m_Pending.size()));
}

// Caller holds m_cs.
int32_t COrlimRUDPSample::CanSendLocked(int32_t nExtra) noexcept {
    if (m_bNumbersSpent) return XRES_SOCKETERROR;
    const int32_t nQueue = m_pChannel->CanWrite();
    if (nQueue != XRES_OK) return nQueue;
    if (m_nLastReliable > 0) {
        const int32_t nWindow = EffectiveWindow();
        if (int32_t(m_Sent.size()) + nExtra >= nWindow) return XRES_TIMEOUT;
        if (int64_t(m_nLastReliable) - m_nPeerBase > 3 * int64_t(nWindow)) return XRES_TIMEOUT;
    }
    return XRES_OK;
}

// Caller holds m_cs.
int32_t COrlimRUDPSample::SendSample(const uint8_t* pData, int32_t nSize, bool bReliable, Time100ns tNow) noexcept {
    if (m_nNextNumber > kLastSampleNumber) {
        // The 31-bit numbers are spent: the connection takes no more (its owner closes it) rather
        // than wrap into numbers the peer has already delivered.
        m_bNumbersSpent = true;
        return XRES_SOCKETERROR;
    }
    SSample* p = TakeBuffer();
    WriteRudpSampleHeader(p->aData, m_nNextNumber, bReliable, m_nLastReliable);
    if (nSize > 0) std::memcpy(p->aData + kRudpSampleHeaderSize, pData, size_t(nSize));
    p->nLength = kRudpSampleHeaderSize + nSize;
    const int32_t nResult = m_pChannel->WriteMessage(p->aData, p->nLength, false, tNow);
    if (nResult < 0) {
        ReturnBuffer(p);
        return nResult;
    }
    m_OutMeter.AddAt(p->nLength, false, tNow);
    p->tSent = p->tFirstSent = tNow;
    p->nResends = 0;
    p->bMissing = false;
    m_Sent.push_back(p);
    if (bReliable) m_nLastReliable = m_nNextNumber;
    ++m_nNextNumber;
    return XRES_OK;
}

// Caller holds m_cs.
void COrlimRUDPSample::SendPending(Time100ns tNow) noexcept {
    while (!m_Pending.empty() && CanSendLocked(0) == XRES_OK) {
        SPending pending = std::move(m_Pending.front());
        m_Pending.pop_front();
        if (SendSample(pending.Data.data(), int32_t(pending.Data.size()), pending.bReliable, tNow) < 0) break;
    }
}

int32_t COrlimRUDPSample::ProcessDatagram(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                          int32_t* pnLost, Time100ns tNow) noexcept {
    CAutoLock lock(m_cs);
    m_tReceiveNow = tNow;
    const int32_t nResult = m_pChannel->ProcessDatagram(pData, nLength, nIp, nPort, this, pnLost, tNow);
    // An acknowledgement that now waits behind a lost packet of channel 1 may be the one the full
    // window waits for.
    if (nResult == ERudpDatagram_Data) (void)ProbeChannel1(tNow);
    return nResult;
}

int32_t COrlimRUDPSample::WriteControl(const uint8_t* pControl88) noexcept {
    CAutoLock lock(m_cs);
    return m_pChannel->WriteControl(pControl88);
}

int32_t COrlimRUDPSample::Flush(Time100ns tNow) noexcept {
    CAutoLock lock(m_cs);
    SendPending(tNow);
    return m_pChannel->Flush(false, tNow);
}

// Called by the channel from ProcessDatagram, under m_cs.
void COrlimRUDPSample::OnMessage(const uint8_t* pData, int32_t nLength, bool /*bBroken*/, bool bChannel1) {
    const Time100ns tNow = m_tReceiveNow;
    SRudpMessageHeader header;
    if (!ParseRudpMessageHeader(pData, nLength, &header)) return;
    if (header.bAck) {
        ReadAck(pData, nLength, tNow);
    } else {
        // A resend of a sample delivered already: the peer has not read the acknowledgement
        // that covered it, most likely held behind a lost packet of channel 1 on its side. It is
        // answered at once; with a push too unless nothing went on channel 1 since the last push
        // or answer (repeats that arrive together need one push, and a push carries the peer
        // past every hole before it).
        if (bChannel1 && header.nNumber >= 0 && header.nNumber <= m_nLastDelivered) {
            m_bAckNow = m_bAnswerRepeat = true;
            if (m_pChannel->Packet().GetPacketCount(true) != m_nChannel1Answered) m_bPushChannel1 = true;
        }
        ReceiveSample(pData, nLength, tNow);
    }
    (void)BuildAck(tNow);
}

// Caller holds m_cs.
void COrlimRUDPSample::PokeAckTimers(Time100ns tNow) noexcept {
    if (m_tDelay == TIME_UNSET) m_tDelay = tNow;
    m_tKeepAlive = tNow;
}

// Caller holds m_cs.
void COrlimRUDPSample::ReceiveSample(const uint8_t* pData, int32_t nLength, Time100ns tNow) noexcept {
    ++m_nReceivedSinceAck;
    SRudpMessageHeader header;
    (void)ParseRudpMessageHeader(pData, nLength, &header);
    const int32_t n = header.nNumber;
    // Far ahead of what was delivered: a broken or hostile peer. Holding it would let the list grow
    // without bound; a real sender resends it once the window has moved up to it.
    if (int64_t(n) - std::max(m_nLastDelivered, m_nBase) > kMaxReorderSpan) return;
    auto it = m_Reorder.begin();
    for (; it != m_Reorder.end(); ++it) {
        const int32_t m = (*it)->Number();
        if (m == n) return;  // a duplicate of a waiting sample
        if (m > n) break;
    }
    const bool bAtEnd = it == m_Reorder.end();
    const bool bFillsHole = !bAtEnd && header.bReliable;
    SSample* p = TakeBuffer();
    std::memcpy(p->aData, pData, size_t(nLength));
    p->nLength = nLength;
    m_Reorder.insert(it, p);
    if (bAtEnd) {
        m_nHighestReceived = std::max(m_nHighestReceived, n);
        if (header.bReliable) PokeAckTimers(tNow);
    }
    const int32_t nBaseBefore = m_nBase;
    DeliverInOrder(tNow);
    // A resent sample that filled a hole releases what waited behind it: the sender, blocked by its
    // distance to our base, learns of it now rather than at the next delay period.
    if (bFillsHole && m_nBase > nBaseBefore) m_bAckNow = true;
}

// Caller holds m_cs.
void COrlimRUDPSample::DeliverInOrder(Time100ns tNow) noexcept {
    while (!m_Reorder.empty()) {
        SSample* h = m_Reorder.front();
        const int32_t n = h->Number();
        const int32_t nLast = h->LastReliable();
        if (n < 0) {
            m_Reorder.erase(m_Reorder.begin());
            ReturnBuffer(h);
            continue;
        }
        if (nLast > m_nBase && !(m_nBase == -1 && n == 0)) {
            // A reliable sample before h is still missing.
            if (h->IsReliable()) PokeAckTimers(tNow);
            return;
        }
        m_Reorder.erase(m_Reorder.begin());
        if (n <= m_nLastDelivered) {
            ReturnBuffer(h);  // an old duplicate
            continue;
        }
        if (h->IsReliable()) {
            m_nBase = std::max(m_nBase, n);
            PokeAckTimers(tNow);
        }
        h->nGap = n - m_nLastDelivered - 1;
        m_nLastDelivered = n;
        m_Ready.push_back(h);
    }
}

// Caller holds m_cs.
void COrlimRUDPSample::ReadAck(const uint8_t* pData, int32_t nLength, Time100ns tNow) noexcept {
    SRudpAck ack;
    if (!ParseRudpAck(pData, nLength, &ack)) return;
    const int32_t L = ack.nBase;
    m_nPeerBase = std::max(m_nPeerBase, L);
    std::memset(m_aReceipt, 0, sizeof(m_aReceipt));
    std::memset(m_aReceipt, 1, size_t(ack.nRange) + 1);
    for (int32_t i = 0; i < ack.nCount; ++i) m_aReceipt[ack.pMissing[i]] = 0;  // offsets are bytes: < 257
    const int64_t nTop = int64_t(L) + ack.nRange;
    for (int32_t i = 0; i < ack.nCount; ++i) {
        const int32_t k = ack.pMissing[i];
        if (int64_t(L) + k < std::min<int64_t>(nTop, m_nReportedTop) && (k == 0 || m_aReceipt[k - 1] != 0)) {
            m_HolesMeter.AddAt(0, false, tNow);  // a hole newly reported below what was reported before
        }
    }
    m_nReportedTop = int32_t(std::max<int64_t>(m_nReportedTop, nTop));

    Time100ns tRoundTrip = -1;
    for (auto it = m_Sent.begin(); it != m_Sent.end();) {
        SSample* s = *it;
        const int64_t m = s->Number();
        if (m > L && (m > nTop || m - L >= 257)) {
            ++it;
            continue;
        }
        if (m > L && m_aReceipt[m - L] == 0) {
            if (s->IsReliable()) s->bMissing = true;
            ++it;
            continue;
        }
        if (s->IsReliable() && s->nResends == 0) tRoundTrip = std::max(tRoundTrip, tNow - s->tFirstSent);
        m_AckedMeter.AddAt(s->nLength, false, tNow);
        it = m_Sent.erase(it);
        if (m <= L && (m_pDelivered == nullptr || m > m_pDelivered->Number())) {
            // Kept as the newest sample the peer delivered (ProbeChannel1).
            if (m_pDelivered != nullptr) ReturnBuffer(m_pDelivered);
            m_pDelivered = s;
        } else {
            ReturnBuffer(s);
        }
    }
    if (tRoundTrip >= 0) m_tWorld = std::min((7 * m_tWorld + tRoundTrip) / 8, kWorldCap);
    UpdateWindow();
}

// Caller holds m_cs.
void COrlimRUDPSample::UpdateWindow() noexcept {
    int64_t nRate = 0;
    for (CRateMeter* p : {&m_AckedMeter, &m_ResendMeter, &m_ResendTimeoutMeter}) {
        int32_t nEvents256 = 0;
        p->GetRates(&nEvents256, nullptr, nullptr, false);
        nRate += nEvents256;
    }
    nRate = std::max<int64_t>(nRate, 768);
    // About 0.75 x the sample rate: the samples of 500 ms, times 1.5.
    const int64_t k = ((((nRate * 3 / 2) * 5000000) >> 24) * 429 + 32768) >> 16;
    m_nWindow = int32_t(std::min<int64_t>(std::max<int64_t>(k + 1, 10), 80));
}

// Caller holds m_cs.
bool COrlimRUDPSample::Resend(SSample* p, Time100ns tNow) noexcept {
    if (m_pChannel->WriteMessage(p->aData, p->nLength, true, tNow) < 0) return false;
    m_OutMeter.AddAt(p->nLength, false, tNow);
    p->tSent = tNow;
    if (p->nResends < 255) ++p->nResends;
    m_nWindow = std::max(m_nWindow - 5, 0) + 4;
    return true;
}

// Caller holds m_cs.
int32_t COrlimRUDPSample::BuildAck(Time100ns tNow) noexcept {
    bool bSent = false;
    bool bResent = false;
    SendPending(tNow);

    if (m_nHighestReceived != -1 || m_nBase != -1) {
        const bool a = m_tKeepAlive == TIME_UNSET || tNow - m_tKeepAlive >= kKeepAlivePeriod;
        if (a) {
            m_tKeepAlive = tNow;
            m_tDelay = TIME_UNSET;
        }
        bool b = false;
        if (m_tDelay == TIME_UNSET) {
            b = true;
            m_tDelay = tNow;
        } else if (tNow - m_tDelay >= kDelayPeriod) {
            b = true;
            m_tDelay = tNow;
        }
        const int32_t nReceived = m_nReceivedSinceAck;
        const bool bNow = m_bAckNow;
        m_bAckNow = false;
        if (nReceived >= kAckEvery || a || b || bNow) {
            uint8_t aMarks[256] = {};
            int32_t nMax = m_nBase;
            for (SSample* p : m_Reorder) {
                const int64_t d = int64_t(p->Number()) - m_nBase;
                if (p->IsReliable() && d >= 1 && d <= 255) {
                    aMarks[d] = 1;
                    nMax = std::max(nMax, p->Number());
                }
            }
            const int32_t nRange = nMax - m_nBase;
            uint8_t aMissing[kRudpMaxAckEntries];
            int32_t nCount = 0;
            for (int32_t k = 1; k <= nRange; ++k) {
                if (!aMarks[k]) aMissing[nCount++] = uint8_t(k);
            }
            const int32_t nLength = WriteRudpAck(m_aAck, m_nHighestReceived, m_nBase, nRange, aMissing, nCount);
            if (m_pChannel->WriteMessage(m_aAck, nLength, true, tNow) == XRES_OK) bSent = true;
            m_nReceivedSinceAck = 0;
            if (nReceived >= kAckEvery || bNow) (void)m_pChannel->Flush(true, tNow);
        }
    }

    const Time100ns W = m_nFixedWorld > 0 ? Time100ns(m_nFixedWorld) * 10000 : m_tWorld;
    const Time100ns T = W * 20 / 16 + 2500000;
    // A reported-missing sample goes again at once; when its resend was lost too and the peer
    // still reports it missing two round trips later, it goes again rather than waiting for the
    // time-out while the peer's base (and our distance to it) stays blocked.
    const Time100ns tReReport = 2 * W + kReReportMargin;
    for (SSample* p : m_Sent) {
        const bool bAgain = p->nResends > 0;
        if (p->bMissing && (!bAgain || tNow - p->tSent > tReReport) && Resend(p, tNow)) {
            // Its earlier resend was lost on channel 1, so the peer holds what follows on that
            // channel until more than 10 packets wait behind the hole or 200 ms passed.
            if (bAgain) m_bPushChannel1 = true;
            m_ResendMeter.AddAt(p->nLength, false, tNow);
            bSent = bResent = true;
        }
    }
    const int64_t N = int64_t(m_Sent.size());
    const int64_t nLimit =
        std::max<int64_t>(std::min<int64_t>(std::max(m_nPeerBase, 0) + EffectiveWindow(), int64_t(m_nReportedTop) + 1), 0) + 1;
    for (int64_t i = 0; i < N; ++i) {
        SSample* p = m_Sent[size_t(i)];
        const Time100ns tDue = p->tSent + W * i / N;
        if (tNow - tDue > T && p->IsReliable()) {
            if (p->Number() >= nLimit) break;
            if (Resend(p, tNow)) {
                m_ResendTimeoutMeter.AddAt(p->nLength, false, tNow);
                bSent = bResent = true;
            }
        }
    }
    // A resend left in a half-filled packet would wait for the flush period while the peer's
    // reorder state and our window stay blocked behind the hole: it goes at once.
    if (bResent) (void)m_pChannel->Flush(true, tNow);
    if (ProbeChannel1(tNow)) bSent = true;
    // Channel 1 of the peer likely has a hole (a repeat came, or a resend was evidently lost).
    if (m_bPushChannel1 && PushChannel1(tNow)) bSent = true;
    m_bPushChannel1 = false;
    if (m_bAnswerRepeat) m_nChannel1Answered = m_pChannel->Packet().GetPacketCount(true);
    m_bAnswerRepeat = false;
    if (m_pChannel->FlushDue(tNow) == 0) bSent = true;
    return bSent ? -1 : 0;
}

// Caller holds m_cs. Whether a push of empty channel-1 packets (or a ProbeChannel1 repeat) may go
// now: kPushBurst at once, then one per kPushRefill. Pushes follow our own channel-1 traffic
// (PushChannel1, OnMessage), so a peer cannot draw them with repeats alone; the budget is the hard
// cap of 200 a second.
bool COrlimRUDPSample::TakePush(Time100ns tNow) noexcept {
    if (m_tPushRefill == TIME_UNSET || m_nPushes >= kPushBurst) {
        m_tPushRefill = tNow;
        m_nPushes = kPushBurst;
    } else if (tNow - m_tPushRefill >= kPushRefill) {
        const Time100ns nMore = (tNow - m_tPushRefill) / kPushRefill;
        m_nPushes = int32_t(std::min<Time100ns>(kPushBurst, m_nPushes + nMore));
        m_tPushRefill += nMore * kPushRefill;
    }
    if (m_nPushes == 0) return false;
    --m_nPushes;
    return true;
}

// Caller holds m_cs. The window is full and what the peer sent on channel 1 waits behind a lost
// packet there: most likely the acknowledgement that would open the window, which the packet
// layer would otherwise hold until more than 10 packets wait behind it or 200 ms passed, while
// the peer, having everything we sent, has no more reason to send. The newest sample the peer
// has acknowledged as delivered goes again on channel 1: the peer drops it as an old duplicate
// and answers at once with an acknowledgement and enough empty channel-1 packets to carry our
// queue past the hole. Once per hole, and again two round trips later while the hole stays (the
// repeat or the answer may be lost too).
bool COrlimRUDPSample::ProbeChannel1(Time100ns tNow) noexcept {
    COrlimRUDPPacket& packet = m_pChannel->Packet();
    if (packet.GetWaitingPackets(true) == 0) return false;
    if (m_pDelivered == nullptr || m_Sent.empty() || m_nLastReliable <= 0) return false;
    if (m_pChannel->CanWrite() != XRES_OK) return false;
    const int32_t nWindow = EffectiveWindow();
    if (int32_t(m_Sent.size()) < nWindow && int64_t(m_nLastReliable) - m_nPeerBase <= 3 * int64_t(nWindow)) return false;
    // A hole is known by the packet before it: one that moved is a new hole, probed at once.
    const int32_t nBefore = packet.GetLastHandedOn(true);
    const bool bAgain = m_tLastProbe != TIME_UNSET && nBefore == m_nProbedBefore;
    const Time100ns W = m_nFixedWorld > 0 ? Time100ns(m_nFixedWorld) * 10000 : m_tWorld;
    if (bAgain && tNow - m_tLastProbe <= 2 * W + kReReportMargin) return false;
    // A peer that opens hole after hole on purpose draws repeats within the budget of pushes.
    if (!TakePush(tNow)) return false;
    m_tLastProbe = tNow;
    m_nProbedBefore = nBefore;
    const uint32_t nSentBefore = packet.GetPacketCount(true);
    if (m_pChannel->WriteMessage(m_pDelivered->aData, m_pDelivered->nLength, true, tNow) < 0) return false;
    m_OutMeter.AddAt(m_pDelivered->nLength, false, tNow);
    (void)m_pChannel->Flush(true, tNow);
    // The repeat could itself wait at the peer behind a lost packet of our own channel 1 (a resend,
    // an acknowledgement), while the peer's answers wait behind one of its own here. Empty packets
    // behind it carry the peer past such a hole: when something went on channel 1 since our last
    // push, and always when the first repeat got no answer.
    if (bAgain || nSentBefore != m_nChannel1Answered) (void)PushChannel1(tNow);
    return true;
}

// Caller holds m_cs. Sends enough channel-1 packets without records to carry the peer's reorder
// queue of that channel past a hole before them now rather than 200 ms later, within the budget of
// TakePush. Whether it sent them.
bool COrlimRUDPSample::PushChannel1(Time100ns tNow) noexcept {
    // Nothing went on channel 1 since the last push: no hole of ours can be there.
    if (m_pChannel->Packet().GetPacketCount(true) == m_nChannel1Answered) return false;
    if (!TakePush(tNow)) return false;
    m_pChannel->WriteEmptyPackets(COrlimRUDPPacket::kReorderSkipCount + 1, true, tNow);
    (void)m_pChannel->Flush(true, tNow);
    m_nChannel1Answered = m_pChannel->Packet().GetPacketCount(true);
    return true;
}

int32_t COrlimRUDPSample::Step(Time100ns tNow) noexcept {
    CAutoLock lock(m_cs);
    const size_t nReady = m_Ready.size();
    m_tReceiveNow = tNow;
    int32_t nLost = 0;
    // Each message read here runs BuildAck through OnMessage.
    const bool bRead = m_pChannel->ReleaseDue(this, &nLost, tNow, false) > 0;
    if (m_Ready.size() > nReady && m_pReadyEvent) (void)m_pReadyEvent->Set();
    const int32_t nResult = BuildAck(tNow);
    return bRead ? -1 : nResult;
}

void COrlimRUDPSample::ReleaseWaiting(Time100ns tNow) noexcept {
    CAutoLock lock(m_cs);
    m_tReceiveNow = tNow;
    int32_t nLost = 0;
    (void)m_pChannel->ReleaseDue(this, &nLost, tNow, true);
}

void COrlimRUDPSample::SetReadyEvent(IEvent* pEvent) noexcept {
    CAutoLock lock(m_cs);
    m_pReadyEvent = TRef<IEvent>(pEvent);
}

int32_t COrlimRUDPSample::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    return Step(g_pServices ? g_pServices->GetTime() : 0);
}

int32_t COrlimRUDPSample::PeekSample(int32_t* pnSize, int32_t* pnGap) noexcept {
    CAutoLock lock(m_cs);
    if (m_Ready.empty()) return XRES_WOULDBLOCK;
    if (pnSize) *pnSize = m_Ready.front()->nLength - kRudpSampleHeaderSize;
    if (pnGap) *pnGap = m_Ready.front()->nGap;
    return XRES_OK;
}

int32_t COrlimRUDPSample::TakeSample(uint8_t* pDest, int32_t* pnSize, int32_t* pnGap) noexcept {
    CAutoLock lock(m_cs);
    if (m_Ready.empty()) return XRES_WOULDBLOCK;
    SSample* p = m_Ready.front();
    const int32_t nSize = p->nLength - kRudpSampleHeaderSize;
    if (pDest && nSize > 0) std::memcpy(pDest, p->aData + kRudpSampleHeaderSize, size_t(nSize));
    if (pnSize) *pnSize = nSize;
    if (pnGap) *pnGap = p->nGap;
    m_Ready.pop_front();
    ReturnBuffer(p);
    return XRES_OK;
}

int32_t COrlimRUDPSample::GetReadyCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Ready.size());
}

int32_t COrlimRUDPSample::GetReorderCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Reorder.size());
}

int32_t COrlimRUDPSample::GetWaitingPackets() noexcept {
    CAutoLock lock(m_cs);
    return m_pChannel->GetWaitingPackets();
}

int32_t COrlimRUDPSample::GetSentCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Sent.size());
}

int32_t COrlimRUDPSample::GetPendingCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Pending.size());
}

int32_t COrlimRUDPSample::GetWindow() noexcept {
    CAutoLock lock(m_cs);
    return m_nWindow;
}

Time100ns COrlimRUDPSample::GetWorld() noexcept {
    CAutoLock lock(m_cs);
    return m_tWorld;
}

void COrlimRUDPSample::SetNextNumberForTest(int32_t nNumber) noexcept {
    CAutoLock lock(m_cs);
    m_nNextNumber = nNumber;
}

bool COrlimRUDPSample::HoleAlarm(CStringBuilder* pText, Time100ns tNow) noexcept {
    CAutoLock lock(m_cs);
    int32_t h = 0;
    int32_t o = 0;
    m_HolesMeter.GetRates(&h, nullptr, nullptr, false);
    m_OutMeter.GetRates(&o, nullptr, nullptr, false);
    if (pText) {
        pText->Append(u", holes: ");
        pText->AppendInt(h / 256);
        pText->AppendChar(u'.');
        pText->AppendInt((h * 10 / 256) % 10);
    }
    if (5 * int64_t(h) > o && h > 3840) {
        if (pText) pText->Append(u" hyota!");
        return tNow - m_tCreated >= kHoleAlarmGrace;
    }
    return false;
}

void COrlimRUDPSample::AppendStatistics(CStringBuilder& text, Time100ns tNow) noexcept {
    {
        CAutoLock lock(m_cs);
        text.Append(u"out: ");
        m_OutMeter.AppendText(text, false, true, true);
        text.Append(u", window: ");
        text.AppendInt(m_nWindow);
        text.Append(u", world: ");
        text.AppendInt(int32_t(m_tWorld / 10000));
        text.Append(u" ms, queue: ");
        text.AppendInt(int32_t(m_Sent.size()));
        text.Append(u", distance: ");
        text.AppendInt(m_nLastReliable - m_nPeerBase);
        if (m_nFixedWindow > 0) {
            text.Append(u", fwindow: ");
            text.AppendInt(m_nFixedWindow);
        }
        if (m_nFixedWorld > 0) {
            text.Append(u", fworld: ");
            text.AppendInt(m_nFixedWorld);
        }
        text.Append(u", resend: ");
        m_ResendMeter.AppendText(text, false, true, true);
        text.Append(u", resend-timeout: ");
        m_ResendTimeoutMeter.AppendText(text, false, true, true);
    }
    (void)HoleAlarm(&text, tNow);
}
