// OrlimRUDPWire.cpp: writing and reading the datagrams of the first reliable-UDP protocol.
#include "net/OrlimRUDPWire.h"

#include <cstring>

namespace {

// Writes the fields every control packet shares; the rest stays zero.
void BuildControl(uint8_t* p, uint32_t nType, uint32_t nSenderIp, uint16_t nSenderPort) noexcept {
    std::memset(p, 0, size_t(kRudpControlSize));
    RudpWrite32(p, nType);
    RudpWrite64(p + 8, kRudpMagic);
    RudpWrite32(p + 24, nSenderIp);
    RudpWrite16(p + 32, nSenderPort);
}

}  // namespace

void BuildRudpInvite(uint8_t* p, uint32_t nSenderIp, uint16_t nSenderPort, uint32_t nReceiverIp,
                     uint16_t nReceiverPort) noexcept {
    BuildControl(p, kRudpInvite, nSenderIp, nSenderPort);
    RudpWrite32(p + 28, nReceiverIp);
    RudpWrite16(p + 34, nReceiverPort);
    // The sender's fixed settings, offsets 36 to 87; receivers never read them.
    static constexpr uint32_t kSettings[13] = {
        uint32_t(kRudpMaxDatagram),  // packet size
        0,                           // reserved
        200,                         // a setting with no counterpart that acts
        10,                          // reorder skip count
        200,                         // reorder skip time, ms
        300,                         // send queue limit, packets
        100,                         // a setting with no counterpart that acts
        6000,                        // connect give-up, ms
        10000,                       // a setting with no counterpart that acts
        1000,                        // invite interval, ms
        262144,                      // UDP buffer size, bytes
        200,                         // acknowledgement delay, ms
        1000,                        // acknowledgement keep-alive, ms
    };
    for (int32_t i = 0; i < 13; ++i) RudpWrite32(p + 36 + 4 * i, kSettings[i]);
}

void BuildRudpFin(uint8_t* p, uint32_t nSenderIp, uint16_t nSenderPort) noexcept {
    BuildControl(p, kRudpFin, nSenderIp, nSenderPort);
}

ERudpDatagram ClassifyRudpDatagram(const uint8_t* pData, int32_t nLength) noexcept {
    if (pData == nullptr || nLength < kRudpPacketHeaderSize) return ERudpDatagram_Ignored;
    const uint32_t nWord = RudpRead32(pData);
    if ((nWord & 0x80000000u) == 0) {
        return nLength <= kRudpMaxDatagram ? ERudpDatagram_Data : ERudpDatagram_Ignored;
    }
    if (nLength < kRudpControlSize) return ERudpDatagram_Ignored;
    switch (nWord) {
        case kRudpInvite: return ERudpDatagram_Invite;
        case kRudpInviteAck: return ERudpDatagram_InviteAck;
        case kRudpFin: return ERudpDatagram_Fin;
        default: return ERudpDatagram_Ignored;
    }
}

bool CRudpRecordReader::Next(uint16_t* pnFlags, const uint8_t** ppData, int32_t* pnLength) noexcept {
    if (m_pData == nullptr || m_nLength - m_nOffset < kRudpRecordHeaderSize) return false;
    const uint16_t nHeader = RudpRead16(m_pData + m_nOffset);
    const int32_t nLeft = m_nLength - m_nOffset - kRudpRecordHeaderSize;
    int32_t nTake = nHeader & kRudpRecordLengthMask;
    if (nTake > nLeft) nTake = nLeft;
    if (nTake == 0) {
        m_nOffset = m_nLength;  // the zero tail or a flush record: nothing after it counts
        return false;
    }
    *pnFlags = uint16_t(nHeader & (kRudpRecordEnd | kRudpRecordFirst));
    *ppData = m_pData + m_nOffset + kRudpRecordHeaderSize;
    *pnLength = nTake;
    m_nOffset += kRudpRecordHeaderSize + nTake;
    return true;
}

void WriteRudpSampleHeader(uint8_t* p, int32_t nNumber, bool bReliable, int32_t nLastReliable) noexcept {
    const uint32_t nLow = (nNumber < 0 ? kRudpNumberMask : uint32_t(nNumber) & kRudpNumberMask) |
                          (bReliable ? 0x80000000u : 0u);
    const uint32_t nHigh = nLastReliable < 0 ? kRudpNumberMask : uint32_t(nLastReliable) & kRudpNumberMask;
    RudpWrite32(p, nLow);
    RudpWrite32(p + 4, nHigh);
}

bool ParseRudpMessageHeader(const uint8_t* pData, int32_t nLength, SRudpMessageHeader* pOut) noexcept {
    if (pData == nullptr || nLength < kRudpSampleHeaderSize) return false;
    const uint32_t nLow = RudpRead32(pData);
    const uint32_t nHigh = RudpRead32(pData + 4);
    if ((nLow & kRudpNumberMask) == kRudpNumberMask) return false;
    pOut->nNumber = int32_t(nLow & kRudpNumberMask);
    pOut->bReliable = (nLow & 0x80000000u) != 0;
    pOut->nLastReliable = (nHigh & kRudpNumberMask) == kRudpNumberMask ? -1 : int32_t(nHigh & kRudpNumberMask);
    pOut->bAck = (nHigh & 0x80000000u) != 0;
    return true;
}

int32_t WriteRudpAck(uint8_t* p, int32_t nHighest, int32_t nBase, int32_t nRange, const uint8_t* pMissing,
                     int32_t nCount) noexcept {
    if (nCount < 0) nCount = 0;
    if (nCount > kRudpMaxAckEntries) nCount = kRudpMaxAckEntries;
    RudpWrite32(p, uint32_t(nHighest) & kRudpNumberMask);
    RudpWrite32(p + 4, (uint32_t(nBase) & kRudpNumberMask) | 0x80000000u);
    p[8] = uint8_t(nRange);
    p[9] = uint8_t(nCount);
    if (nCount > 0) std::memcpy(p + 10, pMissing, size_t(nCount));
    std::memset(p + 10 + nCount, 0, 7);
    return kRudpAckFixedSize + nCount;
}

bool ParseRudpAck(const uint8_t* pData, int32_t nLength, SRudpAck* pOut) noexcept {
    SRudpMessageHeader header;
    if (!ParseRudpMessageHeader(pData, nLength, &header) || !header.bAck) return false;
    *pOut = SRudpAck{};
    pOut->nHighest = header.nNumber;
    pOut->nBase = header.nLastReliable;
    if (nLength < kRudpAckFixedSize) return true;
    const int32_t nCount = pData[9];
    // A count that claims more entries than the message carries would send the reader past its
    // end: such an acknowledgement keeps its numbers and reports nothing missing.
    if (10 + nCount > nLength) return true;
    pOut->nRange = pData[8];
    pOut->nCount = nCount;
    pOut->pMissing = nCount > 0 ? pData + 10 : nullptr;
    return true;
}
