// Rudp2Packet.cpp: numbering, queueing, writing and classifying the datagrams of one connection.
#include "net/Rudp2Packet.h"

#include <cstdarg>
#include <cstring>

#include "core/IWideString.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOSThread.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr Time100ns kIdlePeriod = 100000000;      // 10 s
constexpr Time100ns kSendTimeWindow = 100000000;  // 10 s
constexpr int32_t kWriterPriority = 3;
constexpr int32_t kOwnThreadPriorityIndex = 4;

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

void InitMeter(CRateMeter& meter) noexcept {
    meter.SetUseClock(true);
    meter.SetAllowShortSpan(true);
    meter.SetWindow(40000000);
}

}  // namespace

void Rudp2LogLine(const char16_t* pszFormat, ...) noexcept {
    if (!g_pServices) return;
    TRef<IMPLogger> pLog = TRef<IMPLogger>::Adopt(static_cast<IMPLogger*>(g_pServices->CreateInstance(IID_MPLogger)));
    if (!pLog || pLog->IsQuiet()) return;
    CStringBuilder text;
    va_list args;
    va_start(args, pszFormat);
    (void)text.AppendFormatV(pszFormat, args);
    va_end(args);
    TRef<IWideString> pLine;
    text.ToString(pLine.Receive());
    if (pLine) (void)pLog->WriteLine(pLine.Get());
}

COrlimRUDPPacket2::COrlimRUDPPacket2(const RUDPConnectionParams2& params, ISimpleThreadPoll* pPool,
                                     bool bStartWriter) noexcept
    : m_pPool(pPool) {
    InitMeter(m_SendMeter);
    InitMeter(m_Channel1Meter);
    m_SendTimes.SetWindow(kSendTimeWindow);
    m_IdleTimer[0].Restart();
    m_IdleTimer[1].Restart();
    SetAddresses(params);
    m_pSender = params.pSender;
    SetSettings(params.settings);
    if (bStartWriter) StartWriter();
}

void COrlimRUDPPacket2::StartWriter() noexcept {
    CAutoLock lock(m_csStart);
    if (m_bWriterStarted.load(std::memory_order_acquire)) return;
    // Marked started before it starts, so that no wake sent meanwhile is lost (a wake before the
    // first step changes nothing: that step looks at everything).
    if (m_pPool) {
        m_bWriterStarted.store(true, std::memory_order_release);
        (void)m_pPool->AddJob(this, this, kWriterPriority);
    } else if (CreateInstanceById(m_pThread)) {
        if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(m_pThread.Get())) {
            (void)pPriority->SetPriority(kOwnThreadPriorityIndex);  // a hint: the thread runs without it
        }
        m_bWriterStarted.store(true, std::memory_order_release);
        (void)m_pThread->Start(this, "RUDP writer");
    }
}

COrlimRUDPPacket2::~COrlimRUDPPacket2() {
    // Waits for a running step; the last release of the thread stops and joins it.
    if (m_pPool && m_bWriterStarted.load(std::memory_order_acquire)) (void)m_pPool->RemoveJob(this, this);
    m_pThread = nullptr;
}

void COrlimRUDPPacket2::Queue(int32_t nChannel, bool bData, uint16_t nHeader, const uint8_t* pData, int32_t nLength,
                              bool bRunNow) noexcept {
    nChannel &= 1;
    const int32_t nTotal = nLength + (bData ? kRudp2PacketHeaderSize : 0);
    {
        CAutoLock lock(m_csMeters);
        m_SendMeter.Add(nTotal);
        if (nChannel == 1) m_Channel1Meter.Add(nTotal);
    }
    {
        CAutoLock lock(m_cs);
        try {
            std::vector<uint8_t> buffer;
            if (!m_Pool.empty()) {
                buffer = std::move(m_Pool.back());
                m_Pool.pop_back();
            }
            buffer.resize(size_t(nTotal));
            size_t nAt = 0;
            if (bData) {
                buffer[0] = uint8_t(nHeader);
                buffer[1] = uint8_t(nHeader >> 8);
                nAt = 2;
            }
            if (nLength > 0) std::memcpy(buffer.data() + nAt, pData, size_t(nLength));
            m_Queue[nChannel].push_back(SQueued{std::move(buffer)});
        } catch (...) {
            // Out of memory: the datagram is lost like one dropped on the wire; reliable data is resent.
        }
        m_IdleTimer[nChannel].Restart();
    }
    if (bRunNow) (void)CallSimpleThread(nullptr, ESimpleThreadCall_Next);
    Wake();
}

void COrlimRUDPPacket2::Wake() noexcept {
    // A writer not started yet is not woken: its first step, when it starts, finds the queue.
    if (!m_bWriterStarted.load(std::memory_order_acquire)) return;
    if (m_pPool) {
        (void)m_pPool->WakeJob(this, this);
    } else if (m_pThread) {
        (void)m_pThread->Wake();
    }
}

int32_t COrlimRUDPPacket2::SendData(const uint8_t* pData, int32_t nLength, int32_t nChannel) noexcept {
    uint16_t nHeader = 0;
    {
        CAutoLock lock(m_cs);
        if (!m_bConnected) return XRES_SOCKETERROR;
        if ((nChannel & 1) == 0) {
            const Time100ns tNow = Now();
            m_SendTimes.Add(m_nNextPacket, tNow);
            m_tLastSent = tNow;
            nHeader = uint16_t(m_nNextPacket * 4);
            ++m_nNextPacket;
        }
    }
    Queue(nChannel, true, nHeader, pData, nLength, false);
    return XRES_OK;
}

void COrlimRUDPPacket2::SendControl(int32_t nChannel, const uint8_t* pDatagram, bool bRunNow) noexcept {
    Queue(nChannel, false, 0, pDatagram, kRudp2ControlSize, bRunNow);
}

void COrlimRUDPPacket2::SendPing(int32_t nChannel) noexcept {
    const uint8_t ping[kRudp2PingSize] = {0x03, 0x00, 0x00, 0x80};
    Queue(nChannel, false, 0, ping, kRudp2PingSize, false);
}

int32_t COrlimRUDPPacket2::OnDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                      uint32_t nPort, IRUDPFrameSink2* pUpper) noexcept {
    {
        CAutoLock lock(m_cs);
        if (nAddress != m_nPeerAddress[nChannel & 1] || nPort != m_nPeerPort[nChannel & 1]) return ERUDPRead2_Ignored;
    }
    return ProcessReadPacket(nChannel, pData, nLength, pUpper);
}

int32_t COrlimRUDPPacket2::ProcessReadPacket(int32_t nChannel, const uint8_t* pData, int32_t nLength,
                                             IRUDPFrameSink2* pUpper) noexcept {
    switch (ClassifyRUDPDatagram2(pData, nLength)) {
        case ERUDPDatagram2_Data:
            break;
        case ERUDPDatagram2_Ping:
            return 0;
        case ERUDPDatagram2_Invite:
            Rudp2LogLine(u"COrlimRUDPPacket2::ProcessReadPacket - Invite");
            return ERUDPRead2_Invite;
        case ERUDPDatagram2_InviteAck:
            Rudp2LogLine(u"COrlimRUDPPacket2::ProcessReadPacket - InviteAck");
            return ERUDPRead2_InviteAck;
        case ERUDPDatagram2_Fin:
            Rudp2LogLine(u"COrlimRUDPPacket2::ProcessReadPacket - FIN-Came");
            return ERUDPRead2_Fin;
        default:
            return ERUDPRead2_Ignored;
    }
    if ((nChannel & 1) == 0) {
        CAutoLock lock(m_cs);
        const uint32_t nWire = uint32_t(pData[0] | (pData[1] << 8)) >> 2;
        m_nLastReceived = WidenRUDPNumber2(m_nLastReceived, nWire);
        m_tLastReceived = Now();
    }
    // The upper layer runs outside this lock: it takes its own, which ranks above this one.
    return pUpper ? pUpper->ProcessData(nChannel & 1, pData + kRudp2PacketHeaderSize, nLength - kRudp2PacketHeaderSize)
                  : 0;
}

int32_t COrlimRUDPPacket2::PollWrite() noexcept {
    {
        CAutoLock lock(m_cs);
        if (m_bConnected) return XRES_OK;
    }
    Rudp2LogLine(u"COrlimRUDPPacket2::PollWrite - not connected");
    return XRES_SOCKETERROR;
}

int32_t COrlimRUDPPacket2::GetSendRate() noexcept {
    CAutoLock lock(m_csMeters);
    int32_t nBits = 0;
    m_SendMeter.GetRates(nullptr, &nBits, nullptr, false);
    return nBits;
}

void COrlimRUDPPacket2::GetLastReceived(int64_t* pnNumber, Time100ns* ptTime) noexcept {
    CAutoLock lock(m_cs);
    if (pnNumber) *pnNumber = m_nLastReceived;
    if (ptTime) *ptTime = m_tLastReceived;
}

void COrlimRUDPPacket2::GetLastSent(int64_t* pnNext, Time100ns* ptTime) noexcept {
    CAutoLock lock(m_cs);
    if (pnNext) *pnNext = m_nNextPacket;
    if (ptTime) *ptTime = m_tLastSent;
}

Time100ns COrlimRUDPPacket2::FindSendTime(int64_t nNumber) noexcept {
    CAutoLock lock(m_cs);
    return m_SendTimes.Find(nNumber, true, true, false);
}

bool COrlimRUDPPacket2::IsIdle(int32_t nChannel) noexcept {
    CAutoLock lock(m_cs);
    return m_IdleTimer[nChannel & 1].IsElapsed(kIdlePeriod, true);
}

void COrlimRUDPPacket2::SetSettings(const RUDPSettings2& settings) noexcept {
    TRef<IRUDPPacketSender2> pSender;
    {
        CAutoLock lock(m_cs);
        m_Settings = settings;
        m_nMaxPacket = settings.GetMaxPacket();
        pSender = m_pSender;
    }
    if (pSender) pSender->SetFlags(int32_t(settings.nFlags));
}

void COrlimRUDPPacket2::SetAddresses(const RUDPConnectionParams2& params) noexcept {
    CAutoLock lock(m_cs);
    m_nPeerAddress[0] = params.nPeerAddress0;
    m_nPeerAddress[1] = params.nPeerAddress1;
    m_nPeerPort[0] = params.nPeerPort0;
    m_nPeerPort[1] = params.nPeerPort1;
}

int32_t COrlimRUDPPacket2::GetQueuedCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Queue[0].size() + m_Queue[1].size());
}

void COrlimRUDPPacket2::AppendStatus(CStringBuilder& text) noexcept {
    text.Append(u", out(");
    {
        CAutoLock lock(m_csMeters);
        m_SendMeter.AppendText(text, false, true, false);
        text.Append(u" ");
        m_Channel1Meter.AppendText(text, false, true, false);
    }
    text.AppendFormat(u"), wqueue: %i", GetQueuedCount());
}

int32_t COrlimRUDPPacket2::DrainChannel(int32_t nChannel) noexcept {
    std::vector<SQueued> queue;
    uint32_t nAddress = 0, nPort = 0;
    TRef<IRUDPPacketSender2> pSender;
    {
        CAutoLock lock(m_cs);
        queue.swap(m_Queue[nChannel]);
        nAddress = m_nPeerAddress[nChannel];
        nPort = m_nPeerPort[nChannel];
        pSender = m_pSender;
    }
    if (queue.empty()) return XRES_WOULDBLOCK;
    int32_t nResult = XRES_SOCKETERROR;
    for (SQueued& item : queue) {
        nResult = pSender ? pSender->Send(nChannel, item.bytes.data(), int32_t(item.bytes.size()), nAddress,
                                          int32_t(nPort))
                          : XRES_SOCKETERROR;
    }
    CAutoLock lock(m_cs);
    if (m_Queue[0].empty() && m_Queue[1].empty()) {
        // Caught up: the spare buffers go with the local queue, so an idle connection holds none.
        std::vector<std::vector<uint8_t>>().swap(m_Pool);
        return nResult;
    }
    try {
        for (SQueued& item : queue) {
            if (m_Pool.size() < 64) m_Pool.push_back(std::move(item.bytes));
        }
    } catch (...) {
        // The buffers are freed with the local queue.
    }
    return nResult;
}

int32_t COrlimRUDPPacket2::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    CAutoLock writer(m_csWriter);
    {
        CAutoLock lock(m_cs);
        if (m_bWriterStopped) return ESimpleThreadWait_UntilWoken;
    }
    const int32_t nResult0 = DrainChannel(0);
    const int32_t nResult1 = DrainChannel(1);
    int32_t nResult = nResult0;
    if (nResult0 == XRES_WOULDBLOCK || nResult0 == 1 || nResult0 == XRES_TIMEOUT) nResult = nResult1;
    if (nResult >= 0) return ESimpleThreadWait_Again;
    if (nResult == XRES_WOULDBLOCK) return ESimpleThreadWait_UntilWoken;
    if (nResult == XRES_TIMEOUT) return 0;  // the default 10 ms
    Rudp2LogLine(u"COrlimRUDPPacket2::CallSimpleThread m_bConnected = false, xres:%i", nResult);
    CAutoLock lock(m_cs);
    m_bConnected = false;
    m_bWriterStopped = true;
    return ESimpleThreadWait_Stop;
}
