// IcmpPacket.h: building ICMP echo requests and reading echo replies from received bytes.
#pragma once
#include <cstdint>

inline constexpr int32_t kIcmpHeaderSize = 8;
inline constexpr int32_t kIcmpMaxPayload = 65500;  // what an IPv4 datagram can carry, rounded down

// Writes an echo request (type 8) with the identifier, sequence and payload into pOut (room for
// kIcmpHeaderSize + nPayload bytes), checksummed. Returns its length.
int32_t BuildIcmpEchoRequest(uint8_t* pOut, uint16_t nIdentifier, uint16_t nSequence, const uint8_t* pPayload,
                             int32_t nPayload) noexcept;

// What a matching echo reply said.
struct SIcmpEchoReply {
    uint8_t nTtl = 0;        // from the IP header when there is one; 0 otherwise
    int32_t nPayload = 0;    // payload bytes after the ICMP header
};

// Reads received bytes as an echo reply (type 0) to the request with nIdentifier (-1: any) and
// nSequence. With bWithIpHeader the bytes start with the IPv4 header (raw sockets). Every length
// is checked before it is read. True only for a matching echo reply.
bool ParseIcmpEchoReply(const uint8_t* pData, int32_t nLength, bool bWithIpHeader, int32_t nIdentifier,
                        uint16_t nSequence, SIcmpEchoReply* pReply) noexcept;
