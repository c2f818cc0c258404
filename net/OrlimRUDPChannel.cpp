// OrlimRUDPChannel.cpp: the record framing of the first reliable-UDP protocol.
#include "net/OrlimRUDPChannel.h"

#include <algorithm>
#include <cstring>

#include "platform/XResult.h"

COrlimRUDPChannel::COrlimRUDPChannel(uint32_t nPeerIp, uint16_t nPeerPort, IOrlimRUDPDatagramOut* pOut,
                                     bool bWriterThread) noexcept
    : m_pPacket(std::make_unique<COrlimRUDPPacket>(nPeerIp, nPeerPort, pOut, bWriterThread)) {}

int32_t COrlimRUDPChannel::WriteMessage(const uint8_t* pData, int32_t nSize, bool bChannel1, Time100ns tNow) noexcept {
    if (pData == nullptr || nSize <= 0) return XRES_FAIL;
    const int32_t nChannel = bChannel1 ? 1 : 0;
    int32_t nRemaining = nSize;
    bool bFirst = true;
    while (nRemaining > 0) {
        // Every write ends with FlushIfFull, so at least 3 bytes are free here.
        const int32_t nRoom = kRudpPayloadSize - m_anUsed[nChannel] - kRudpRecordHeaderSize;
        const int32_t n = std::min(nRoom, nRemaining);
        nRemaining -= n;
        const uint16_t nHeader = uint16_t((nRemaining == 0 ? kRudpRecordEnd : 0) | (bFirst ? kRudpRecordFirst : 0) |
                                          (n & kRudpRecordLengthMask));
        uint8_t* p = m_aaSend[nChannel] + m_anUsed[nChannel];
        RudpWrite16(p, nHeader);
        std::memcpy(p + kRudpRecordHeaderSize, pData + (nSize - nRemaining - n), size_t(n));
        m_anUsed[nChannel] += kRudpRecordHeaderSize + n;
        (void)FlushIfFull(false, nChannel, tNow);
        bFirst = false;
    }
    return XRES_OK;
}

bool COrlimRUDPChannel::FlushIfFull(bool bForce, int32_t nChannel, Time100ns tNow) noexcept {
    bool bSent = false;
    if (bForce && m_anUsed[nChannel] > 0 && m_anUsed[nChannel] + kRudpRecordHeaderSize <= kRudpPayloadSize) {
        RudpWrite16(m_aaSend[nChannel] + m_anUsed[nChannel], kRudpFlushRecord);
        m_anUsed[nChannel] += kRudpRecordHeaderSize;
        SendBlock(nChannel, tNow);
        bSent = true;
    }
    if (m_anUsed[nChannel] + kRudpRecordHeaderSize >= kRudpPayloadSize) {
        SendBlock(nChannel, tNow);
        return true;
    }
    return bSent;
}

void COrlimRUDPChannel::SendBlock(int32_t nChannel, Time100ns tNow) noexcept {
    m_atLastSend[nChannel] = tNow;
    // A stopped packet layer refuses the packet; the reliability object learns of it from
    // CanWrite, and its resends cover the loss if the layer ever ran again.
    (void)m_pPacket->WritePacket(m_aaSend[nChannel], m_anUsed[nChannel], nChannel == 1);
    m_anUsed[nChannel] = 0;
}

int32_t COrlimRUDPChannel::Flush(bool bChannel1, Time100ns tNow) noexcept {
    (void)FlushIfFull(true, bChannel1 ? 1 : 0, tNow);
    return m_pPacket->SendAll();
}

void COrlimRUDPChannel::WriteEmptyPackets(int32_t nCount, bool bChannel1, Time100ns tNow) noexcept {
    const int32_t nChannel = bChannel1 ? 1 : 0;
    (void)FlushIfFull(true, nChannel, tNow);
    for (int32_t i = 0; i < nCount; ++i) SendBlock(nChannel, tNow);
}

int32_t COrlimRUDPChannel::FlushDue(Time100ns tNow) noexcept {
    bool bSent = false;
    for (int32_t nChannel = 0; nChannel < 2; ++nChannel) {
        const Time100ns tLast = m_atLastSend[nChannel];
        if (tLast == TIME_UNSET || tNow - tLast >= kFlushPeriod) {
            if (FlushIfFull(true, nChannel, tNow)) bSent = true;
        }
    }
    return bSent ? 0 : 1;
}

int32_t COrlimRUDPChannel::ProcessDatagram(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                           IOrlimRUDPMessageTarget* pTarget, int32_t* pnLost, Time100ns tNow) noexcept {
    const int32_t nResult = m_pPacket->Receive(pData, nLength, nIp, nPort, tNow);
    if (nResult != ERudpDatagram_Data) return nResult;
    int32_t nGap = 0;
    bool bChannel1 = false;
    while (m_pPacket->TakeReceived(m_aPayload, &nGap, &bChannel1) == XRES_OK) {
        // Each skipped packet counts once here; the packet layer does not count it again.
        if (pnLost) *pnLost += nGap;
        ReadPacket(m_aPayload, nGap, bChannel1, pTarget);
    }
    return nResult;
}

int32_t COrlimRUDPChannel::ReleaseDue(IOrlimRUDPMessageTarget* pTarget, int32_t* pnLost, Time100ns tNow,
                                      bool bAll) noexcept {
    if (m_pPacket->SkipDue(tNow, bAll) == 0) return 0;
    int32_t nRead = 0;
    int32_t nGap = 0;
    bool bChannel1 = false;
    while (m_pPacket->TakeReceived(m_aPayload, &nGap, &bChannel1) == XRES_OK) {
        if (pnLost) *pnLost += nGap;
        ReadPacket(m_aPayload, nGap, bChannel1, pTarget);
        ++nRead;
    }
    return nRead;
}

void COrlimRUDPChannel::ReadPacket(const uint8_t* pPayload, int32_t nGap, bool bChannel1,
                                   IOrlimRUDPMessageTarget* pTarget) noexcept {
    SReceiveState& s = m_aReceive[bChannel1 ? 1 : 0];
    if (nGap > 0) {
        s.nMessage = 0;
        s.bBroken = true;
    }
    CRudpRecordReader reader(pPayload, kRudpPayloadSize);
    uint16_t nFlags = 0;
    const uint8_t* pRecord = nullptr;
    int32_t nRecord = 0;
    while (reader.Next(&nFlags, &pRecord, &nRecord)) {
        const bool bFirst = (nFlags & kRudpRecordFirst) != 0;
        if ((s.nMessage > 0) == bFirst) {
            // Neither starts a message nor continues one: the message it belonged to lost a piece.
            s.nMessage = 0;
            s.bBroken = true;
            continue;
        }
        if (s.nMessage + nRecord > kRudpMaxMessage) {
            // Longer than any message of the protocol: a peer's garbage, not to be buffered.
            s.nMessage = 0;
            s.bBroken = true;
            continue;
        }
        std::memcpy(s.aMessage + s.nMessage, pRecord, size_t(nRecord));
        s.nMessage += nRecord;
        if ((nFlags & kRudpRecordEnd) != 0) {
            if (pTarget) pTarget->OnMessage(s.aMessage, s.nMessage, s.bBroken, bChannel1);
            s.nMessage = 0;
            s.bBroken = false;
        }
    }
}
