// OrlimRUDPPacket.cpp: the packet layer of the first reliable-UDP protocol.
#include "net/OrlimRUDPPacket.h"

#include <cstring>

#include "kernel/IOSThread.h"
#include "kernel/IOrlimServices.h"
#include "platform/XResult.h"

// The writer thread (priority index 4) is started by the first wake that needs it.
COrlimRUDPPacket::COrlimRUDPPacket(uint32_t nPeerIp, uint16_t nPeerPort, IOrlimRUDPDatagramOut* pOut,
                                   bool bWriterThread) noexcept
    : m_pOut(pOut), m_nPeerIp(nPeerIp), m_nPeerPort(nPeerPort), m_bWriterWanted(bWriterThread) {}

COrlimRUDPPacket::~COrlimRUDPPacket() {
    // The thread's release stops its loop and joins it, so no step runs on the freed buffers.
    TRef<ISimpleThreadOnThread> pWriter;
    {
        CAutoLock lock(m_cs);
        m_bWriterWanted = false;
        pWriter = std::move(m_pWriter);
    }
    pWriter = nullptr;
    for (SRudpPacketBuffer* p : m_Pool) delete p;
    for (SRudpPacketBuffer* p : m_SendQueue) delete p;
    for (SRudpPacketBuffer* p : m_Received) delete p;
    for (SReorderQueue& q : m_aReorder) {
        for (SRudpPacketBuffer* p : q.Waiting) delete p;
    }
}

SRudpPacketBuffer* COrlimRUDPPacket::TakeBuffer() noexcept {
    if (m_Pool.empty()) return new SRudpPacketBuffer;
    SRudpPacketBuffer* p = m_Pool.back();
    m_Pool.pop_back();
    return p;
}

void COrlimRUDPPacket::ReturnBuffer(SRudpPacketBuffer* p) noexcept {
    m_Pool.push_back(p);
}

void COrlimRUDPPacket::Wake() noexcept {
    CAutoLock lock(m_cs);
    if (!m_pWriter && m_bWriterWanted) {
        // Its step takes m_cs, so it runs once this call has left the lock.
        m_bWriterWanted = false;
        if (!CreateInstanceById(m_pWriter)) return;
        if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(m_pWriter.Get())) {
            (void)pPriority->SetPriority(4);  // best effort: an unprivileged process may not raise it
        }
        (void)m_pWriter->Start(this, "RUDP writer");
    }
    if (m_pWriter) (void)m_pWriter->Wake();
}

int32_t COrlimRUDPPacket::WritePacket(const uint8_t* pPayload, int32_t nLength, bool bChannel1) noexcept {
    CAutoLock lock(m_cs);
    if (!m_bRunning) return XRES_SOCKETERROR;
    if (nLength < 0 || nLength > kRudpPayloadSize || (nLength > 0 && pPayload == nullptr)) return XRES_INVALIDARG;
    SRudpPacketBuffer* p = TakeBuffer();
    uint32_t& rCounter = m_anCounter[bChannel1 ? 1 : 0];
    RudpWrite32(p->aData, MakeRudpPacketHeader(bChannel1, rCounter));
    ++rCounter;
    if (nLength > 0) std::memcpy(p->aData + kRudpPacketHeaderSize, pPayload, size_t(nLength));
    p->nLength = kRudpPacketHeaderSize + nLength;
    p->bChannel1 = bChannel1;
    m_SendQueue.push_back(p);
    SendNowOrWake();
    return XRES_OK;
}

// Caller holds m_cs. A packet that finds the queue otherwise empty leaves on the caller's thread:
// waking the writer for it would add a thread hop to every round trip. Anything that cannot leave
// at once stays queued for the writer thread, which keeps the order.
void COrlimRUDPPacket::SendNowOrWake() noexcept {
    if ((m_pWriter || m_bWriterWanted) && m_SendQueue.size() == 1 && m_bRunning) {
        SRudpPacketBuffer* p = m_SendQueue.front();
        if (m_pOut && m_pOut->Send(p->aData, p->nLength, m_nPeerIp, m_nPeerPort) == XRES_OK) {
            ++m_nSentPackets;
            m_SendQueue.pop_front();
            ReturnBuffer(p);
            return;
        }
    }
    Wake();
}

int32_t COrlimRUDPPacket::WriteControl(const uint8_t* pControl88) noexcept {
    CAutoLock lock(m_cs);
    if (pControl88 == nullptr) return XRES_INVALIDARG;
    SRudpPacketBuffer* p = TakeBuffer();
    std::memcpy(p->aData, pControl88, size_t(kRudpControlSize));
    p->nLength = kRudpControlSize;
    m_SendQueue.push_back(p);
    SendNowOrWake();
    return XRES_OK;
}

int32_t COrlimRUDPPacket::CanQueue() noexcept {
    CAutoLock lock(m_cs);
    if (!m_bRunning) return XRES_SOCKETERROR;
    return int32_t(m_SendQueue.size()) >= kSendQueueLimit ? XRES_TIMEOUT : XRES_OK;
}

int32_t COrlimRUDPPacket::SendOne() noexcept {
    CAutoLock lock(m_cs);
    if (m_SendQueue.empty()) return XRES_WOULDBLOCK;
    SRudpPacketBuffer* p = m_SendQueue.front();
    const int32_t nResult = m_pOut ? m_pOut->Send(p->aData, p->nLength, m_nPeerIp, m_nPeerPort) : XRES_FAIL;
    if (nResult < 0) return nResult;
    ++m_nSentPackets;
    m_SendQueue.pop_front();
    ReturnBuffer(p);
    return nResult;
}

int32_t COrlimRUDPPacket::SendAll() noexcept {
    for (;;) {
        const int32_t nResult = SendOne();
        if (nResult < 0) return nResult;
    }
}

int32_t COrlimRUDPPacket::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next || pThread == nullptr) return 0;
    const int32_t nResult = SendOne();
    if (nResult >= 0) return ESimpleThreadWait_Again;
    if (nResult == XRES_WOULDBLOCK) return ESimpleThreadWait_UntilWoken;
    // The UDP socket is full: on loopback its room comes back as soon as the peer reads, so the
    // retry comes after 1 ms rather than the thread's default 10.
    if (nResult == XRES_TIMEOUT) return 1;
    CAutoLock lock(m_cs);
    m_bRunning = false;  // a failed send stops the layer; its queues stay until it is released
    return ESimpleThreadWait_Stop;
}

int32_t COrlimRUDPPacket::Receive(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                  Time100ns tNow) noexcept {
    if (nIp != m_nPeerIp || nPort != m_nPeerPort) return ERudpDatagram_Ignored;
    const ERudpDatagram eKind = ClassifyRudpDatagram(pData, nLength);
    if (eKind != ERudpDatagram_Data) return eKind;
    CAutoLock lock(m_cs);
    SRudpPacketBuffer* p = TakeBuffer();
    std::memcpy(p->aData, pData, size_t(nLength));
    // The sender does not pad: the missing tail reads as zeros, which end the records.
    std::memset(p->aData + nLength, 0, size_t(kRudpMaxDatagram - nLength));
    p->nLength = nLength;
    p->bChannel1 = IsRudpChannel1(RudpRead32(p->aData));
    InsertReceived(p, tNow);
    return ERudpDatagram_Data;
}

// Caller holds m_cs.
void COrlimRUDPPacket::InsertReceived(SRudpPacketBuffer* p, Time100ns tNow) noexcept {
    const uint32_t nNumber = GetRudpPacketNumber(RudpRead32(p->aData));
    SReorderQueue& q = m_aReorder[p->bChannel1 ? 1 : 0];
    // The first packet of a channel is the next expected one, whatever its number.
    if (q.nLast < 0) q.nLast = int32_t((nNumber - 1) & kRudpPacketNumberMask);
    if (RudpPacketDistance(uint32_t(q.nLast), nNumber) <= 0) {
        ReturnBuffer(p);  // handed on already, or older
        return;
    }
    auto it = q.Waiting.begin();
    for (; it != q.Waiting.end(); ++it) {
        const int32_t nDistance = RudpPacketDistance(GetRudpPacketNumber(RudpRead32((*it)->aData)), nNumber);
        if (nDistance == 0) {
            // A copy of a waiting packet would block the queue once the first copy is handed on.
            ReturnBuffer(p);
            return;
        }
        if (nDistance < 0) break;
    }
    q.Waiting.insert(it, p);
    (void)HandOnInOrder(q, tNow, false);
}

// Caller holds m_cs. Hands on every packet of q that is next in order, skipping the hole before the
// first waiting one when more than 10 wait, when 200 ms passed since the last hand-on, or when
// bAll is set. Returns the number of packets handed on.
int32_t COrlimRUDPPacket::HandOnInOrder(SReorderQueue& q, Time100ns tNow, bool bAll) noexcept {
    int32_t nHanded = 0;
    while (!q.Waiting.empty()) {
        while (!q.Waiting.empty()) {
            SRudpPacketBuffer* pHead = q.Waiting.front();
            const uint32_t nHead = GetRudpPacketNumber(RudpRead32(pHead->aData));
            if (RudpPacketDistance(uint32_t(q.nLast), nHead) != 1) break;
            q.Waiting.erase(q.Waiting.begin());
            HandOn(pHead, q.nGap);
            ++nHanded;
            q.tLastHandOn = tNow;
            q.nGap = 0;
            q.nLast = int32_t(nHead);
        }
        if (q.Waiting.empty()) break;
        const bool bTooMany = int32_t(q.Waiting.size()) > kReorderSkipCount;
        const bool bTooLong = q.tLastHandOn == TIME_UNSET || tNow - q.tLastHandOn >= kReorderSkipTime;
        if (!bTooMany && !bTooLong && !bAll) break;
        const uint32_t nHead = GetRudpPacketNumber(RudpRead32(q.Waiting.front()->aData));
        q.nGap += int32_t((nHead - uint32_t(q.nLast)) & kRudpPacketNumberMask) - 1;
        q.nLast = int32_t((nHead - 1) & kRudpPacketNumberMask);
    }
    return nHanded;
}

int32_t COrlimRUDPPacket::SkipDue(Time100ns tNow, bool bAll) noexcept {
    CAutoLock lock(m_cs);
    int32_t nHanded = 0;
    for (SReorderQueue& q : m_aReorder) nHanded += HandOnInOrder(q, tNow, bAll);
    return nHanded;
}

// Caller holds m_cs.
void COrlimRUDPPacket::HandOn(SRudpPacketBuffer* p, int32_t nGap) noexcept {
    if (p->bChannel1) {
        p->nGap = nGap;
        m_Received.push_back(p);
        return;
    }
    if (HasRudpParity(RudpRead32(p->aData))) {
        // Packets of an error-correction scheme that no sender switches on: dropped, their gap
        // carried to the next channel-0 packet.
        m_nParityCarry += nGap;
        ReturnBuffer(p);
        return;
    }
    p->nGap = nGap + m_nParityCarry;
    m_nParityCarry = 0;
    m_Received.push_back(p);
}

int32_t COrlimRUDPPacket::TakeReceived(uint8_t* pDest, int32_t* pnGap, bool* pbChannel1) noexcept {
    CAutoLock lock(m_cs);
    if (!m_bRunning) return XRES_SOCKETERROR;
    if (m_Received.empty()) return XRES_WOULDBLOCK;
    SRudpPacketBuffer* p = m_Received.front();
    m_Received.pop_front();
    std::memcpy(pDest, p->aData + kRudpPacketHeaderSize, size_t(kRudpPayloadSize));
    *pnGap = p->nGap;
    *pbChannel1 = p->bChannel1;
    ReturnBuffer(p);
    return XRES_OK;
}

int32_t COrlimRUDPPacket::GetWaitingPackets() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_aReorder[0].Waiting.size() + m_aReorder[1].Waiting.size());
}

int32_t COrlimRUDPPacket::GetWaitingPackets(bool bChannel1) noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_aReorder[bChannel1 ? 1 : 0].Waiting.size());
}

uint32_t COrlimRUDPPacket::GetPacketCount(bool bChannel1) noexcept {
    CAutoLock lock(m_cs);
    return m_anCounter[bChannel1 ? 1 : 0];
}

int32_t COrlimRUDPPacket::GetLastHandedOn(bool bChannel1) noexcept {
    CAutoLock lock(m_cs);
    return m_aReorder[bChannel1 ? 1 : 0].nLast;
}

int32_t COrlimRUDPPacket::GetQueuedPackets() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_SendQueue.size());
}

bool COrlimRUDPPacket::IsRunning() noexcept {
    CAutoLock lock(m_cs);
    return m_bRunning;
}

int64_t COrlimRUDPPacket::GetSentPackets() noexcept {
    CAutoLock lock(m_cs);
    return m_nSentPackets;
}
