// Rudp2Sample.cpp: prefixes and in-order delivery, the report schedule, report writing and reading,
// round trips and liveness of one connection.
#include "net/Rudp2Sample.h"

#include <algorithm>
#include <cstring>

#include "kernel/IOSThread.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr Time100ns kReportSpacing = 1000000;        // 100 ms
constexpr Time100ns kIdleFlushDelay = 5000000;       // 0.5 s
constexpr Time100ns kSilenceLimit = 300000000;       // 30 s
constexpr Time100ns kOutstandingLimit = 100000000;   // 10 s
constexpr int64_t kReadOverflowBytes = 0x3FFFF;
constexpr int32_t kServicePriority = 3;
constexpr int32_t kServiceWaitMs = 10;  // the service step's wait while the connection is busy
constexpr int32_t kOwnThreadPriorityIndex = 4;
constexpr int32_t kMaxFragmentsPerMessage = 62;
// Messages that wait for a predecessor: far more than a peer's whole window (at most 1 MiB plus
// 256 KiB in flight) can leave waiting, and a bound on what a peer that never sends the
// predecessor makes the connection hold. A message beyond it is dropped like a lost datagram and
// not acknowledged (a reliable one comes again).
constexpr size_t kMaxWaitingMessages = 8192;
constexpr int64_t kMaxWaitingBytes = 4 * 1024 * 1024;

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }
// Report times travel at 1024 x 100 ns resolution.
Time100ns RoundReportTime(Time100ns t) noexcept { return t & ~Time100ns(1023); }

void InitMeter(CRateMeter& meter) noexcept {
    meter.SetUseClock(true);
    meter.SetAllowShortSpan(true);
    meter.SetWindow(40000000);
}

bool IsRunning(const CPeriodTimer& timer) noexcept { return timer.m_tStart != TIME_UNSET; }

void Put32(uint8_t* p, uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
int32_t Get32(const uint8_t* p) noexcept {
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
}

}  // namespace

COrlimRUDPSample2::COrlimRUDPSample2(const RUDPConnectionParams2& params, ISimpleThreadPoll* pPool, int32_t nSide,
                                     bool bStartService) noexcept
    : m_Params(params), m_pChannel(new (std::nothrow) COrlimRUDPChannel2(params, pPool, bStartService)), m_nSide(nSide),
      m_pPool(pPool) {
    InitMeter(m_InputMeter);
    InitMeter(m_Channel1InputMeter);
    InitMeter(m_ReportsMeter);
    m_bConnected = params.nPeerAddress0 != 0 && params.nPeerAddress1 != 0;
    m_bActive = m_pChannel != nullptr;
    m_LastDatagramTimer.Restart();
    if (bStartService) StartService();
}

void COrlimRUDPSample2::StartService() noexcept {
    CAutoLock lock(m_csStart);
    if (m_bServiceStarted.load(std::memory_order_acquire)) return;
    // The writer first: the service step queues datagrams for it. The channel is made once and
    // kept for the sample's life.
    if (m_pChannel) m_pChannel->StartWriter();
    // Marked started before it starts, so that no wake sent meanwhile is lost (a wake before the
    // first step changes nothing: that step looks at everything).
    if (m_pPool) {
        m_bServiceStarted.store(true, std::memory_order_release);
        (void)m_pPool->AddJob(this, this, kServicePriority);
    } else if (CreateInstanceById(m_pThread)) {
        if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(m_pThread.Get())) {
            (void)pPriority->SetPriority(kOwnThreadPriorityIndex);  // a hint: the thread runs without it
        }
        m_bServiceStarted.store(true, std::memory_order_release);
        (void)m_pThread->Start(this, "RUDP Sample");
    }
}

COrlimRUDPSample2::~COrlimRUDPSample2() {
    // Waits for a running step; not under m_cs.
    if (m_pPool && m_bServiceStarted.load(std::memory_order_acquire)) (void)m_pPool->RemoveJob(this, this);
    {
        CAutoLock lock(m_cs);
        m_bActive = false;
    }
    m_pThread = nullptr;  // the last release stops and joins the thread
    m_pChannel.reset();
}

void COrlimRUDPSample2::Wake() noexcept {
    // A service step not started yet is not woken: it looks at everything when it starts.
    if (!m_bServiceStarted.load(std::memory_order_acquire)) return;
    if (m_pPool) {
        (void)m_pPool->WakeJob(this, this);
    } else if (m_pThread) {
        (void)m_pThread->Wake();
    }
}

int32_t COrlimRUDPSample2::GetMaxPayload() noexcept {
    CAutoLock lock(m_cs);
    return m_Params.settings.GetMaxPacket() - (IsLossy() ? 7 : 11);
}

int32_t COrlimRUDPSample2::WriteSample(int32_t nType, const uint8_t* pData, int32_t nLength, bool bReliable) noexcept {
    if (nType < 0 || nType > 2 || nLength < 0 || (nLength > 0 && !pData)) return XRES_INVALIDARG;
    int32_t nResult = XRES_OK;
    {
        CAutoLock lock(m_cs);
        if (!m_pChannel) return XRES_SOCKETERROR;
        if (IsLossy()) {
            nType = 0;
            bReliable = true;
        }
        const int32_t nPiece = kMaxFragmentsPerMessage * (GetMaxPayload() - 1);
        if (nLength > nPiece) {
            for (int32_t nOffset = 0; nOffset < nLength; nOffset += nPiece) {
                nResult = SendMessage(nType, pData + nOffset, std::min(nPiece, nLength - nOffset), true);
            }
        } else {
            nResult = SendMessage(nType, pData, nLength, bReliable);
        }
        (void)Service();
    }
    Wake();
    return nResult;
}

int32_t COrlimRUDPSample2::SendMessage(int32_t nType, const uint8_t* pData, int32_t nLength, bool bReliable) noexcept {
    CAutoLock lock(m_cs);
    m_LastMessageTimer.Restart();
    const int32_t n = m_pChannel->GetNextMessageNumber();
    const int32_t nPrevious = m_nLastReliableSent[nType];
    const int32_t nReference = m_nLastReliableSent[0];
    if (bReliable) m_nLastReliableSent[nType] = n;
    const int32_t nPrefix = IsLossy() ? 0 : (nType == 0 ? 4 : 8);
    std::vector<uint8_t> message;
    try {
        message.resize(size_t(nPrefix + nLength));
    } catch (...) {
        return XRES_FAIL;  // out of memory
    }
    if (nPrefix >= 4) Put32(message.data(), uint32_t(nPrevious));
    if (nPrefix == 8) Put32(message.data() + 4, uint32_t(nReference));
    if (nLength > 0) std::memcpy(message.data() + nPrefix, pData, size_t(nLength));
    m_pChannel->WriteMessage(0, nType, message.data(), int32_t(message.size()), bReliable);
    if (m_tFirstMessage == TIME_UNSET) m_tFirstMessage = Now();
    return XRES_OK;
}

int32_t COrlimRUDPSample2::PollReadSample(int32_t* pnSize) noexcept {
    CAutoLock lock(m_cs);
    if (pnSize) *pnSize = int32_t(std::min<int64_t>(m_nReadyBytes, INT32_MAX));
    return m_Ready.empty() ? XRES_WOULDBLOCK : XRES_OK;
}

int32_t COrlimRUDPSample2::PeekSampleLength() noexcept {
    CAutoLock lock(m_cs);
    return m_Ready.empty() ? 0 : int32_t(m_Ready.front().size());
}

int32_t COrlimRUDPSample2::ReadSample(uint8_t* pBuffer, int32_t nCapacity, int32_t* pnSize) noexcept {
    CAutoLock lock(m_cs);
    if (m_Ready.empty()) {
        if (pnSize) *pnSize = 0;
        return XRES_WOULDBLOCK;
    }
    std::vector<uint8_t>& front = m_Ready.front();
    const int32_t nLength = int32_t(front.size());
    if (pnSize) *pnSize = nLength;
    // The caller's buffer bounds the copy: a message that does not fit stays for a larger buffer.
    if (nLength > nCapacity || (nLength > 0 && !pBuffer)) return XRES_TOOLARGE;
    if (nLength > 0) std::memcpy(pBuffer, front.data(), size_t(nLength));
    m_nReadyBytes -= nLength;
    m_Ready.pop_front();
    return XRES_OK;
}

int32_t COrlimRUDPSample2::OnDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                      uint32_t nPort) noexcept {
    int32_t nResult = ERUDPRead2_Ignored;
    {
        CAutoLock lock(m_cs);
        if (!m_pChannel) return nResult;
        if (nChannel == 0 && m_tFirstDatagram == TIME_UNSET) m_tFirstDatagram = Now();
        m_LastDatagramTimer.Restart();
        nResult = m_pChannel->OnDatagram(nChannel, pData, nLength, nAddress, nPort, this);
        (void)Service();
    }
    Wake();
    return nResult;
}

void COrlimRUDPSample2::CountInput(int32_t nBytes, int32_t nChannel) noexcept {
    CAutoLock lock(m_cs);
    m_InputMeter.Add(nBytes);
    if (nChannel == 1) m_Channel1InputMeter.Add(nBytes);
}

void COrlimRUDPSample2::SendControl(int32_t nChannel, const uint8_t* pDatagram, bool bRunNow) noexcept {
    {
        CAutoLock lock(m_cs);
        if (m_pChannel) m_pChannel->SendControl(nChannel, pDatagram, bRunNow);
    }
    Wake();
}

void COrlimRUDPSample2::FlushIdle() noexcept {
    {
        CAutoLock lock(m_cs);
        m_LastMessageTimer.m_tStart = TIME_UNSET;
        if (m_pChannel) m_pChannel->RequestFlush();
    }
    Wake();
}

int32_t COrlimRUDPSample2::PollWrite(int32_t* pnRoom) noexcept {
    CAutoLock lock(m_cs);
    const int32_t nResult = m_pChannel ? m_pChannel->PollWrite() : XRES_SOCKETERROR;
    if (pnRoom) *pnRoom = nResult >= 0 ? 0x3FFFFFFF : 0;
    return nResult;
}

bool COrlimRUDPSample2::IsActive() noexcept {
    CAutoLock lock(m_cs);
    return m_bActive;
}

bool COrlimRUDPSample2::IsInactive() noexcept {
    CAutoLock lock(m_cs);
    if (!m_bActive) return true;
    if (m_LastDatagramTimer.IsElapsed(kSilenceLimit, false)) return true;
    if (IsRunning(m_OutstandingTimer) && m_OutstandingTimer.IsElapsed(kOutstandingLimit, false)) {
        m_OutstandingTimer.m_tStart = TIME_UNSET;
        if (!m_pChannel->GetOutstanding(nullptr)) {
            m_bActive = false;
            return true;
        }
    }
    return false;
}

void COrlimRUDPSample2::SetConnected() noexcept {
    CAutoLock lock(m_cs);
    m_bConnected = true;
}

void COrlimRUDPSample2::SetParams(const RUDPConnectionParams2& params) noexcept {
    CAutoLock lock(m_cs);
    if (params.nPeerAddress0 != 0 && params.nPeerAddress1 != 0) m_bConnected = true;
    if (m_pChannel) m_pChannel->SetParams(params);
    const RUDPSettings2 settings = m_Params.settings;
    m_Params = params;
    m_Params.settings = settings;
}

void COrlimRUDPSample2::SetSettings(const RUDPSettings2& settings) noexcept {
    CAutoLock lock(m_cs);
    m_Params.settings = settings;
    if (m_pChannel) m_pChannel->SetSettings(settings);
}

void COrlimRUDPSample2::GetRoundTrip(Time100ns* ptPair) noexcept {
    CAutoLock lock(m_cs);
    ptPair[0] = m_tReportRtt;
    ptPair[1] = m_tPacketRtt;
}

bool COrlimRUDPSample2::IsReadOverflow(int32_t nExtra) noexcept {
    CAutoLock lock(m_cs);
    return m_nReadyBytes + nExtra > kReadOverflowBytes;
}

void COrlimRUDPSample2::CancelAll() noexcept {
    Rudp2LogLine(u"COrlimRUDPSample2::CancelAll");
    {
        CAutoLock lock(m_cs);
        m_bActive = false;
    }
    Wake();
}

int32_t COrlimRUDPSample2::GetOutstandingCount() noexcept {
    CAutoLock lock(m_cs);
    int32_t nCount = 0;
    if (m_pChannel) (void)m_pChannel->GetOutstanding(&nCount);
    return nCount;
}

uint32_t COrlimRUDPSample2::GetPeerReportCount() noexcept {
    CAutoLock lock(m_cs);
    return m_nPeerReportsSent;
}

void COrlimRUDPSample2::GetWaitingCounts(int32_t* pnWaiting, int64_t* pnDropped) noexcept {
    CAutoLock lock(m_cs);
    if (pnWaiting) *pnWaiting = int32_t(m_ReceiveList.size());
    if (pnDropped) *pnDropped = m_nWaitingDropped;
}

void COrlimRUDPSample2::OnMessage(const uint8_t* pData, int32_t nLength, int32_t nType, int32_t nNumber, bool bReliable) {
    if (nType == 3) {
        ReadReport(pData, nLength);
        return;
    }
    SReceived record;
    record.nNumber = nNumber;
    record.nType = nType;
    record.bReliable = bReliable;
    int32_t nPrefix = 0;
    if (IsLossy()) {
        record.nPrevious = record.nReference = std::max(nNumber - 1, 0);
    } else if (nType == 0) {
        if (nLength < 4) return;
        record.nPrevious = record.nReference = Get32(pData);
        nPrefix = 4;
    } else {
        if (nLength < 8) return;
        record.nPrevious = Get32(pData);
        record.nReference = Get32(pData + 4);
        nPrefix = 8;
    }
    auto it = std::lower_bound(m_ReceiveList.begin(), m_ReceiveList.end(), nNumber,
                               [](const SReceived& r, int32_t n) { return r.nNumber < n; });
    if (it != m_ReceiveList.end() && it->nNumber == nNumber) {
        m_pChannel->CountDuplicate(nLength);
        return;
    }
    const int64_t nBytes = int64_t(nLength - nPrefix);
    // The cap holds messages that must wait; one whose predecessors have all been delivered goes
    // on at once (and may release those waiting on it), so a full list never shuts out the very
    // message it waits for.
    // A message not taken is not acknowledged either: the channel listed its fragments as they
    // came, and a reliable message the peer believes received is never sent again.
    const bool bReadyNow = m_nDelivered[nType] >= record.nPrevious && m_nDelivered[0] >= record.nReference;
    if (!bReadyNow && (m_ReceiveList.size() >= kMaxWaitingMessages || m_nWaitingBytes + nBytes > kMaxWaitingBytes)) {
        ++m_nWaitingDropped;
        if (bReliable) m_pChannel->ForgetReceived(nType, nNumber);
        return;
    }
    try {
        record.data.assign(pData + nPrefix, pData + nLength);
        it = m_ReceiveList.insert(it, std::move(record));
    } catch (...) {
        if (bReliable) m_pChannel->ForgetReceived(nType, nNumber);
        return;  // lost like a dropped datagram: the peer resends it
    }
    m_nWaitingBytes += nBytes;
    DeliverInOrder(size_t(it - m_ReceiveList.begin()));
}

void COrlimRUDPSample2::DeliverInOrder(size_t nStart) noexcept {
    size_t i = nStart;
    while (i < m_ReceiveList.size()) {
        SReceived& r = m_ReceiveList[i];
        if (m_nDelivered[r.nType] < r.nPrevious || m_nDelivered[0] < r.nReference) {
            ++i;
            continue;
        }
        m_nWaitingBytes -= int64_t(r.data.size());
        if (r.bReliable && m_nDelivered[r.nType] >= r.nNumber) {
            m_pChannel->CountDuplicate(int32_t(r.data.size()));
        } else {
            try {
                m_nReadyBytes += int64_t(r.data.size());
                m_Ready.push_back(std::move(r.data));
            } catch (...) {
                m_nReadyBytes -= int64_t(r.data.size());
            }
            if (r.bReliable) {
                m_nDelivered[r.nType] = r.nNumber;
                m_pChannel->AdvanceReceived(r.nType, r.nNumber);
            }
        }
        m_ReceiveList.erase(m_ReceiveList.begin() + ptrdiff_t(i));
    }
}

int32_t COrlimRUDPSample2::Service() noexcept {
    CAutoLock lock(m_cs);
    if (!m_bConnected || !m_pChannel) return 0;
    const Time100ns tNow = Now();
    bool bDue = false, bOutstanding = false;
    if (m_tLastReport == TIME_UNSET) {
        bDue = true;
    } else {
        const bool bSpaced = tNow - m_tLastReport >= kReportSpacing;
        if (m_tFirstDatagram != TIME_UNSET && tNow - m_tFirstDatagram >= kReportSpacing) bDue = true;
        if (m_tFirstMessage != TIME_UNSET && bSpaced) bDue = true;
        if (m_tFirstPeerOutstanding != TIME_UNSET && bSpaced) bDue = true;
        if (bSpaced && !m_pChannel->GetOutstanding(nullptr)) {
            bDue = true;
            bOutstanding = true;
        }
        if (m_pChannel->IsIdle(1)) bDue = true;
    }
    if (m_pChannel->IsIdle(0)) m_pChannel->SendPing(0);
    if (bDue) {
        m_tLastReport = tNow;
        m_tFirstDatagram = m_tFirstMessage = m_tFirstPeerOutstanding = TIME_UNSET;
        m_ReportsMeter.Add(1);
        WriteReport(bOutstanding, true);
    }
    m_pChannel->SendPending();
    if (bDue) m_pChannel->FlushPacket(1);
    bool bFlushed = false;
    if (IsRunning(m_LastMessageTimer) && m_LastMessageTimer.IsElapsed(kIdleFlushDelay, false)) {
        m_LastMessageTimer.m_tStart = TIME_UNSET;
        m_pChannel->RequestFlush();
        m_pChannel->SendPending();
        bFlushed = true;
    }
    return (bDue || bFlushed) ? -1 : 0;
}

void COrlimRUDPSample2::WriteReport(bool bOutstanding, bool bCount) noexcept {
    RUDPReport2 report;
    report.bOutstanding = bOutstanding;
    if (bOutstanding && !IsRunning(m_OutstandingTimer)) m_OutstandingTimer.Restart();
    report.tLastPeerReport = m_tPeerReportArrival;
    report.tNow = Now();
    report.tEcho = m_tPeerReportTime;
    for (int32_t k = 0; k < 4; ++k) m_pChannel->GetLastKey(k, &report.nLastKey[k], &report.tLastFrame[k]);
    m_pChannel->GetLastReceivedPacket(&report.nLastPacketReceived, &report.tLastPacketReceived);
    m_pChannel->GetLastSentPacket(&report.nNextPacket, &report.tLastPacketSent);
    if (bCount) ++m_nReportsSent;
    report.nReportsSent = uint32_t(m_nReportsSent);
    report.nPeerReportsSeen = m_nPeerReportsSent;
    if (m_Params.settings.nFlags & ERUDPFlag2_LossStats) {
        report.bLossBlock = true;
        report.nDuplicateRate = m_pChannel->GetDuplicateRate();
        m_InputMeter.GetRates(nullptr, &report.nInputRate, nullptr, false);
    }
    RUDPReportListSource2 sources[3];
    for (int32_t k = 0; k < 3; ++k) {
        m_pChannel->GetReceivedKeys(k, &m_Keys[k]);
        sources[k].nBase = uint32_t(m_nDelivered[k]);
        sources[k].pKeys = m_Keys[k].data();
        sources[k].nKeys = int32_t(m_Keys[k].size());
    }
    const int32_t nLimit = m_Params.settings.GetMaxPacket() - (IsLossy() ? 7 : 11) - 16;
    const int32_t n = WriteRUDPReport2(m_ReportWriter, report, sources, nLimit);
    if (n > 0) m_pChannel->WriteMessage(1, 3, m_ReportWriter.GetData(), n, false);
}

void COrlimRUDPSample2::ReadReport(const uint8_t* pData, int32_t nLength) noexcept {
    if (nLength < 1 || pData[0] != kRudp2ReportVersion) return;
    m_OutstandingTimer.m_tStart = TIME_UNSET;
    RUDPReport2 report;
    (void)ReadRUDPReport2(pData, nLength, (m_Params.settings.nFlags & ERUDPFlag2_LossStats) != 0, &report);
    if (!report.bCountersRead) return;
    m_nPeerReportsSent = std::max(m_nPeerReportsSent, report.nReportsSent);
    m_nPeerReportsSeen = std::max(m_nPeerReportsSeen, report.nPeerReportsSeen);
    const Time100ns tNow = Now();
    if (report.bOutstanding && m_tFirstPeerOutstanding == TIME_UNSET) m_tFirstPeerOutstanding = RoundReportTime(tNow);
    m_tPeerReportArrival = RoundReportTime(tNow);
    m_tPeerReportTime = report.tNow;
    if (report.tEcho != 0) {
        const int32_t nRtt = int32_t(uint32_t(uint64_t(tNow)) - uint32_t(uint64_t(report.tNow)) -
                                     uint32_t(uint64_t(report.tEcho)) + uint32_t(uint64_t(report.tLastPeerReport)));
        m_tReportRtt = std::max(nRtt, 0);
    }
    const Time100ns tSent = m_pChannel->FindSendTime(report.nLastPacketReceived);
    if (tSent != TIME_UNSET) {
        m_tPacketRtt = std::max<Time100ns>(0, report.tLastPacketReceived - tSent - report.tNow + tNow);
    }
    m_pChannel->UpdateWindow(m_tReportRtt, m_tPacketRtt);
    if (report.bLossBlock) m_pChannel->SetPeerRates(report.nInputRate, report.nDuplicateRate);
    bool bAllRead = report.bLists;
    // A report at its size limit may have left keys out (the lowest go first): what lies above
    // its highest key is not known to be lost.
    const int32_t nReportLimit = m_Params.settings.GetMaxPacket() - (IsLossy() ? 7 : 11) - 16;
    const bool bCut = nLength > nReportLimit - 64;
    for (int32_t k = 0; k < 3 && report.bLists; ++k) {
        const RUDPReportList2& list = report.lists[k];
        int64_t nCover = INT64_MAX;
        if (bCut) {
            nCover = int64_t(list.nBase) * 64 + 63;
            for (int64_t nKey : list.keys) nCover = std::max(nCover, nKey);
        }
        m_pChannel->SetReportCover(k, nCover);
        if (list.bBaseRead) m_pChannel->ApplyCumulativeAck(k, list.nBase, report.nLastPacketReceived);
        if (list.bKeysRead) {
            m_pChannel->ApplySelectiveAck(k, list.keys.data(), int32_t(list.keys.size()));
        } else {
            bAllRead = false;
        }
    }
    if (bAllRead) (void)m_pChannel->CheckResend();
}

int32_t COrlimRUDPSample2::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    CAutoLock lock(m_cs);
    if (!m_bActive || !m_pChannel) return 0;
    const int32_t nService = Service();
    int64_t nNext = 0;
    m_pChannel->GetLastSentPacket(&nNext, nullptr);
    const int64_t nPeer = m_pChannel->GetPeerLastPacket();
    // 14-bit numbers cannot be read across a larger gap: the peer has stopped reporting.
    if (nNext < nPeer || nPeer < nNext - 8191) {
        Rudp2LogLine(u"COrlimRUDPSample2::CallSimpleThread - MyPN/HisPN: %lld/%lld", (long long)nNext, (long long)nPeer);
        m_bActive = false;
        return 0;
    }
    if (nService == -1) return ESimpleThreadWait_Again;
    // A report that falls due within the usual 10 ms wakes the step at its time, not up to 10 ms
    // later: the peer's window is released only by our reports, so every millisecond a due report
    // waits is a millisecond the peer sends nothing.
    const int32_t nUntilReport = MsUntilReportDue();
    if (m_pPool) return nUntilReport < kServiceWaitMs ? nUntilReport : 0;
    const bool bQuiet = m_pChannel->PollWrite() == 0 && m_pChannel->IsReassemblyEmpty() && m_ReceiveList.empty() &&
                        m_tFirstDatagram == TIME_UNSET && m_tFirstMessage == TIME_UNSET &&
                        m_tFirstPeerOutstanding == TIME_UNSET && !IsRunning(m_LastMessageTimer);
    return bQuiet ? 10000 : std::min(nUntilReport, kServiceWaitMs);
}

int32_t COrlimRUDPSample2::MsUntilReportDue() noexcept {
    CAutoLock lock(m_cs);
    if (!m_bConnected || !m_pChannel || m_tLastReport == TIME_UNSET) return kServiceWaitMs;
    // The times at which Service finds a report due: 100 ms after the first channel-0 datagram
    // since the last report, or 100 ms after the last report when a message was sent since, the
    // peer reported outstanding data or fragments of ours wait for acknowledgement.
    Time100ns tDue = TIME_UNSET;
    if (m_tFirstDatagram != TIME_UNSET) tDue = m_tFirstDatagram + kReportSpacing;
    if (m_tFirstMessage != TIME_UNSET || m_tFirstPeerOutstanding != TIME_UNSET ||
        !m_pChannel->GetOutstanding(nullptr)) {
        const Time100ns tSpaced = m_tLastReport + kReportSpacing;
        tDue = tDue == TIME_UNSET ? tSpaced : std::min(tDue, tSpaced);
    }
    if (tDue == TIME_UNSET) return kServiceWaitMs;
    const Time100ns tLeft = tDue - Now();
    if (tLeft >= Time100ns(kServiceWaitMs) * 10000) return kServiceWaitMs;
    // Rounded up, and at least 1 ms (0 would mean the pool's default wait).
    return std::max<int32_t>(1, int32_t((std::max<Time100ns>(tLeft, 0) + 9999) / 10000));
}

void COrlimRUDPSample2::AppendStatus(CStringBuilder& text, int32_t nExtra) noexcept {
    CAutoLock lock(m_cs);
    text.Append(u"in(");
    m_InputMeter.AppendText(text, false, true, false);
    text.Append(u" ");
    m_Channel1InputMeter.AppendText(text, false, true, false);
    text.Append(u")");
    if (m_pChannel) m_pChannel->AppendStatus(text, &m_InputMeter);
    if (IsInactive()) text.Append(u", inactive");
    if (!m_ReceiveList.empty()) text.AppendFormat(u", rs-stack: %i", int32_t(m_ReceiveList.size()));
    if (IsReadOverflow(nExtra)) text.Append(u", r-overflow");
    text.Append(u", reports-");
    m_ReportsMeter.AppendText(text, false, true, false);
    text.AppendFormat(u", world: %i/%i", m_tReportRtt == TIME_UNSET ? -1 : int32_t(m_tReportRtt / 10000),
                      m_tPacketRtt == TIME_UNSET ? -1 : int32_t(m_tPacketRtt / 10000));
}

void COrlimRUDPSample2::AppendReportText(CStringBuilder& text) noexcept {
    CAutoLock lock(m_cs);
    text.AppendFormat(u"report-gen: my:%i/%i, his: %i\n", m_nReportsSent, int32_t(m_nPeerReportsSeen),
                      int32_t(m_nPeerReportsSent));
    if (m_pChannel) m_pChannel->AppendHistoryText(text);
}
