// IcmpReplyFuzz.cpp: libFuzzer target for the ICMP echo reply reader: arbitrary received bytes,
// read with and without an IP header, must never be read outside the buffer, and a reply that is
// accepted must describe a payload inside it.
//
// Input: byte 0 bit 0 says whether an IP header leads; bytes 1-2 the identifier to match (0xFFFF
// for any); bytes 3-4 the sequence; the rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/IcmpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 5) return 0;
    const bool bWithIp = (pData[0] & 1) != 0;
    const uint16_t nId = uint16_t(pData[1] << 8 | pData[2]);
    const uint16_t nSeq = uint16_t(pData[3] << 8 | pData[4]);
    const int32_t nLength = int32_t(nSize - 5);
    // An exact-size copy, so that AddressSanitizer sees a read one byte past the end.
    uint8_t* pPacket = static_cast<uint8_t*>(std::malloc(size_t(nLength > 0 ? nLength : 1)));
    if (nLength > 0) std::memcpy(pPacket, pData + 5, size_t(nLength));
    SIcmpEchoReply reply;
    if (ParseIcmpEchoReply(pPacket, nLength, bWithIp, nId == 0xFFFF ? -1 : int32_t(nId), nSeq, &reply)) {
        if (reply.nPayload < 0 || reply.nPayload + kIcmpHeaderSize > nLength) {
            std::fprintf(stderr, "IcmpReplyFuzz: payload outside the packet\n");
            std::abort();
        }
    }
    std::free(pPacket);
    return 0;
}
