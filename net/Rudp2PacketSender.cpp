// Rudp2PacketSender.cpp: direct and queued sending of the second reliable-UDP protocol's datagrams.
#include "net/Rudp2PacketSender.h"

#include <atomic>
#include <cstring>

#include "kernel/IOrlimServices.h"

namespace {

constexpr Time100ns kMaxQueueSpan = 2500000;  // 250 ms
// The fifth-send pause counter is shared by every sender of the process; a lost count under
// concurrent senders only shifts a pause.
std::atomic<int32_t> g_nPauseCounter{0};

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

}  // namespace

COrlimRUDPPacketSender2::COrlimRUDPPacketSender2(IInetSocket* pSocket0, IInetSocket* pSocket1, bool bOwnThreads,
                                                 int32_t nMaxPerStep) noexcept
    : m_nMaxPerStep(nMaxPerStep) {
    m_pSocket[0].Assign(pSocket0);
    m_pSocket[1].Assign(pSocket1);
    if (!bOwnThreads) return;
    static const char* const kNames[2] = {"RUDP Packet Sender 0", "RUDP Packet Sender 1"};
    for (int32_t n = 0; n < 2; ++n) {
        m_Callback[n].m_pOwner = this;
        m_Callback[n].m_nChannel = n;
        if (CreateInstanceById(m_pThread[n])) (void)m_pThread[n]->Start(&m_Callback[n], kNames[n]);
    }
}

COrlimRUDPPacketSender2::~COrlimRUDPPacketSender2() {
    // The last release of each thread object stops and joins its thread before the queues go.
    m_pThread[0] = nullptr;
    m_pThread[1] = nullptr;
}

IObject* COrlimRUDPPacketSender2::QueryInterface(InterfaceId nId) {
    return nId == 1 || nId == 2 ? Iface<IRUDPPacketSender2>() : nullptr;
}

void COrlimRUDPPacketSender2::SetFlags(int32_t nFlags) {
    CAutoLock lock(ObjectLock());
    m_nFlags = nFlags;
}

void COrlimRUDPPacketSender2::SetPorts(int32_t nPort0, int32_t nPort1) noexcept {
    CAutoLock lock(ObjectLock());
    m_nPort[0] = nPort0;
    m_nPort[1] = nPort1;
}

Time100ns COrlimRUDPPacketSender2::GetQueueSpan(int32_t nChannel) noexcept {
    const std::deque<SItem>& queue = m_Queue[nChannel];
    return queue.size() < 2 ? 0 : queue.back().tQueued - queue.front().tQueued;
}

int32_t COrlimRUDPPacketSender2::Send(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                      int32_t nPort) {
    nChannel &= 1;
    CAutoLock lock(ObjectLock());
    if (!m_pThread[nChannel]) return SendDirect(nChannel, pData, nLength, nAddress, nPort);
    // A control datagram (invite answer, FIN) is never dropped for a deep queue and goes ahead of
    // the data: behind the data of many busy connections, a new connection's answers were dropped
    // or came after the client's connect time had run out, and the connect failed.
    const bool bControl = pData && nLength >= 4 && (pData[0] & 3) != 0;
    if (!bControl && GetQueueSpan(nChannel) >= kMaxQueueSpan) {
        m_DropMeter.Add(nLength);
        return XRES_OK;
    }
    if (!pData || nLength <= 0) return XRES_FAIL;
    try {
        SItem item;
        if (!m_FreePackets.empty()) {
            item.bytes = std::move(m_FreePackets.back());
            m_FreePackets.pop_back();
        }
        item.bytes.assign(pData, pData + nLength);
        item.nAddress = nAddress;
        item.nPort = nPort;
        item.tQueued = Now();
        if (bControl) {
            // Stamped as the oldest: the queue's span, and so its drops, stay as they were.
            if (!m_Queue[nChannel].empty()) item.tQueued = m_Queue[nChannel].front().tQueued;
            m_Queue[nChannel].push_front(std::move(item));
        } else {
            m_Queue[nChannel].push_back(std::move(item));
        }
    } catch (...) {
        m_DropMeter.Add(nLength);  // out of memory: lost like a datagram lost on the way
        return XRES_OK;
    }
    (void)m_pThread[nChannel]->Wake();
    return XRES_OK;
}

int32_t COrlimRUDPPacketSender2::SendDirect(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                            int32_t nPort) noexcept {
    nChannel &= 1;
    if (!pData || nLength <= 0 || !m_pSocket[nChannel]) return XRES_FAIL;
    m_SentMeter[nChannel].Add(nLength);
    TRef<IInetSocket> pSocket = m_pSocket[nChannel];
    const int32_t nLocalPort = m_nPort[nChannel];
    int32_t nResult = XRES_OK;
    {
        CAutoUnlock unlock(ObjectLock());
        CAutoLock channel(m_csChannel[nChannel]);
        (void)pSocket->Connect(nAddress, nPort, ESockType_ChangeRemote, uint16_t(nLocalPort));  // only stores the remote
        int32_t nWritten = 0;
        nResult = pSocket->Write(pData, nLength, &nWritten);
    }
    if ((m_nFlags & ERUDPFlag2_SenderPause) && g_nPauseCounter.fetch_add(1) + 1 >= 5) {
        g_nPauseCounter.store(0);
        CAutoUnlock unlock(ObjectLock());
        if (g_pServices) g_pServices->Sleep(1);
    }
    return nResult;
}

int32_t COrlimRUDPPacketSender2::Step(int32_t nChannel) noexcept {
    nChannel &= 1;
    int32_t nSent = 0, nSum = 0, nQuantum = 0, nWaiting = 0;
    {
        CAutoLock lock(ObjectLock());
        nWaiting = int32_t(m_Queue[nChannel].size());
        nQuantum = std::max(std::min(m_nMaxPerStep, nWaiting), nWaiting / 10);
        if (nChannel == 0 && nQuantum > 0) m_nLastQuantum = nQuantum;
        while (nSent < nQuantum && !m_Queue[nChannel].empty()) {
            SItem item = std::move(m_Queue[nChannel].front());
            m_Queue[nChannel].pop_front();
            (void)SendDirect(nChannel, item.bytes.data(), int32_t(item.bytes.size()), item.nAddress, item.nPort);
            nSum += int32_t(item.bytes.size());
            ++nSent;
            try {
                if (m_FreePackets.size() < 1024) m_FreePackets.push_back(std::move(item.bytes));
            } catch (...) {
            }
        }
        m_StepMeter[nChannel].Add(nSum);
    }
    if (nSent > 0 && nWaiting > nQuantum && g_pServices) g_pServices->Sleep(1);
    return nSent > 0 ? ESimpleThreadWait_Again : ESimpleThreadWait_UntilWoken;
}

int32_t COrlimRUDPPacketSender2::CChannelThread::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    return m_pOwner->Step(m_nChannel);
}

int32_t COrlimRUDPPacketSender2::GetQueueLength(int32_t nChannel) noexcept {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Queue[nChannel & 1].size());
}

int64_t COrlimRUDPPacketSender2::GetDropCount() noexcept {
    CAutoLock lock(ObjectLock());
    return m_DropMeter.GetAddCount();
}

void COrlimRUDPPacketSender2::AppendStatus(CStringBuilder& text) {
    CAutoLock lock(ObjectLock());
    text.Append(u"1:");
    m_SentMeter[0].AppendText(text, false, true, false);
    text.Append(u", 2:");
    m_SentMeter[1].AppendText(text, false, true, false);
    if (!m_pThread[0] && !m_pThread[1]) return;
    int32_t nDrop = 0, nSteps0 = 0, nSteps1 = 0;
    m_DropMeter.GetRates(&nDrop, nullptr, nullptr, true);
    m_StepMeter[0].GetRates(&nSteps0, nullptr, nullptr, true);
    m_StepMeter[1].GetRates(&nSteps1, nullptr, nullptr, true);
    text.AppendFormat(u", queue: %i/%i(%i ms) quant:%i, drop:%i, fps:%i/%i", int32_t(m_Queue[0].size()),
                      int32_t(m_Queue[1].size()), int32_t(GetQueueSpan(0) / 10000), m_nLastQuantum, nDrop / 256,
                      nSteps0 / 256, nSteps1 / 256);
}
