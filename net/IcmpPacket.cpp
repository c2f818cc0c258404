// IcmpPacket.cpp: ICMP echo request and reply layouts (RFC 792) with the Internet checksum.
#include "net/IcmpPacket.h"

#include <cstring>

namespace {

uint16_t InternetChecksum(const uint8_t* p, int32_t n) noexcept {
    uint32_t nSum = 0;
    for (int32_t i = 0; i + 1 < n; i += 2) nSum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) nSum += uint32_t(p[n - 1] << 8);
    while (nSum >> 16) nSum = (nSum & 0xFFFF) + (nSum >> 16);
    return uint16_t(~nSum);
}

}  // namespace

int32_t BuildIcmpEchoRequest(uint8_t* pOut, uint16_t nIdentifier, uint16_t nSequence, const uint8_t* pPayload,
                             int32_t nPayload) noexcept {
    if (!pOut || nPayload < 0) return 0;
    pOut[0] = 8;  // echo request
    pOut[1] = 0;
    pOut[2] = pOut[3] = 0;
    pOut[4] = uint8_t(nIdentifier >> 8);
    pOut[5] = uint8_t(nIdentifier);
    pOut[6] = uint8_t(nSequence >> 8);
    pOut[7] = uint8_t(nSequence);
    if (nPayload > 0 && pPayload) std::memcpy(pOut + kIcmpHeaderSize, pPayload, size_t(nPayload));
    const uint16_t nSum = InternetChecksum(pOut, kIcmpHeaderSize + nPayload);
    pOut[2] = uint8_t(nSum >> 8);
    pOut[3] = uint8_t(nSum);
    return kIcmpHeaderSize + nPayload;
}

bool ParseIcmpEchoReply(const uint8_t* pData, int32_t nLength, bool bWithIpHeader, int32_t nIdentifier,
                        uint16_t nSequence, SIcmpEchoReply* pReply) noexcept {
    if (!pData || nLength <= 0) return false;
    uint8_t nTtl = 0;
    if (bWithIpHeader) {
        if (nLength < 20) return false;
        if ((pData[0] >> 4) != 4) return false;
        const int32_t nHeader = (pData[0] & 0x0F) * 4;
        if (nHeader < 20 || nHeader > nLength) return false;
        if (pData[9] != 1) return false;  // not ICMP
        nTtl = pData[8];
        pData += nHeader;
        nLength -= nHeader;
    }
    if (nLength < kIcmpHeaderSize) return false;
    if (pData[0] != 0 || pData[1] != 0) return false;  // echo reply, code 0
    const uint16_t nId = uint16_t(pData[4] << 8 | pData[5]);
    const uint16_t nSeq = uint16_t(pData[6] << 8 | pData[7]);
    if ((nIdentifier >= 0 && nId != uint16_t(nIdentifier)) || nSeq != nSequence) return false;
    if (pReply) {
        pReply->nTtl = nTtl;
        pReply->nPayload = nLength - kIcmpHeaderSize;
    }
    return true;
}
