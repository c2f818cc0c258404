// OrlimRUDPWire.h: the datagrams of the first reliable-UDP protocol, written and read byte by byte
// (control packets, packet headers, records, sample headers and acknowledgements).
#pragma once
#include <cstdint>

// Every multi-byte field is little-endian on the wire, whatever the host; nothing here copies a
// struct onto the wire. IPv4 fields hold the address as the program stores it (first octet in the
// lowest byte), so they are written as the 32-bit value itself.

/// @name Sizes and limits
/// @{
inline constexpr int32_t kRudpMaxDatagram = 1372;       // largest data datagram sent or accepted
inline constexpr int32_t kRudpControlSize = 88;         // every control packet
inline constexpr int32_t kRudpPacketHeaderSize = 4;
inline constexpr int32_t kRudpPayloadSize = 1368;       // records in one packet at most
inline constexpr int32_t kRudpRecordHeaderSize = 2;
inline constexpr int32_t kRudpMaxRecordData = 1366;
inline constexpr int32_t kRudpSampleHeaderSize = 8;
inline constexpr int32_t kRudpMaxSampleData = 1358;     // user bytes in one sample
inline constexpr int32_t kRudpMaxMessage = kRudpSampleHeaderSize + kRudpMaxSampleData;
inline constexpr uint32_t kRudpPacketNumberMask = 0x7FFFFF;  // 23-bit packet numbers
inline constexpr uint32_t kRudpNumberMask = 0x7FFFFFFF;      // 31-bit sample numbers
inline constexpr int32_t kRudpNoSample = 0x7FFFFFFF;         // "none" in a 31-bit number field
inline constexpr int32_t kRudpMaxAckEntries = 255;
inline constexpr int32_t kRudpAckFixedSize = 17;        // header, range, count and the filler
inline constexpr int32_t kRudpMaxAckSize = kRudpAckFixedSize + kRudpMaxAckEntries;
/// @}

/// @name Control words and the magic
/// @{
inline constexpr uint32_t kRudpInvite = 0x80000001u;
inline constexpr uint32_t kRudpInviteAck = 0xC0000001u;
inline constexpr uint32_t kRudpFin = 0x80000002u;
inline constexpr uint32_t kRudpPing = 0x80000003u;  // the other protocol's; ignored here
inline constexpr uint64_t kRudpMagic = 0x7A8F1E9458E5497Full;
/// @}

/// @name Record header flags
/// @{
inline constexpr uint16_t kRudpRecordEnd = 0x8000;
inline constexpr uint16_t kRudpRecordFirst = 0x4000;
inline constexpr uint16_t kRudpRecordLengthMask = 0x3FFF;
inline constexpr uint16_t kRudpFlushRecord = 0xC000;  // both flags, no data: ends a short packet
/// @}

// What a received datagram is (the packet layer's classification).
enum ERudpDatagram : int32_t {
    ERudpDatagram_Data = 0,
    ERudpDatagram_Ignored = 1,
    ERudpDatagram_Invite = 25,
    ERudpDatagram_InviteAck = 26,
    ERudpDatagram_Fin = 27,
};

/// @name Little-endian access
/// @{
inline uint16_t RudpRead16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t RudpRead32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t RudpRead64(const uint8_t* p) noexcept { return uint64_t(RudpRead32(p)) | uint64_t(RudpRead32(p + 4)) << 32; }
inline void RudpWrite16(uint8_t* p, uint16_t n) noexcept {
    p[0] = uint8_t(n);
    p[1] = uint8_t(n >> 8);
}
inline void RudpWrite32(uint8_t* p, uint32_t n) noexcept {
    p[0] = uint8_t(n);
    p[1] = uint8_t(n >> 8);
    p[2] = uint8_t(n >> 16);
    p[3] = uint8_t(n >> 24);
}
inline void RudpWrite64(uint8_t* p, uint64_t n) noexcept {
    RudpWrite32(p, uint32_t(n));
    RudpWrite32(p + 4, uint32_t(n >> 32));
}
/// @}

// Writes the 88-byte Invite: the type, the magic, both endpoints and the sender's fixed settings
// (words 36 to 87, which no receiver reads).
void BuildRudpInvite(uint8_t* pOut88, uint32_t nSenderIp, uint16_t nSenderPort, uint32_t nReceiverIp,
                     uint16_t nReceiverPort) noexcept;
// Writes the 88-byte FIN: the type, the magic and the sender's address and port; all else 0.
void BuildRudpFin(uint8_t* pOut88, uint32_t nSenderIp, uint16_t nSenderPort) noexcept;
// The control packet's magic field (offset 8); the caller made sure of 88 bytes.
inline uint64_t GetRudpMagic(const uint8_t* p88) noexcept { return RudpRead64(p88 + 8); }

// The datagram's kind: data when bit 31 of the first word is clear and it is 4 to 1372 bytes
// long; Invite, InviteAck or FIN by the type word alone when it is at least 88 bytes long;
// ignored otherwise (short, too long, Ping or an unknown control word).
[[nodiscard]] ERudpDatagram ClassifyRudpDatagram(const uint8_t* pData, int32_t nLength) noexcept;

/// @name Packet header
/// @{
// The header of packet nCounter (low 23 bits) on channel 0 or 1 (channel code 127).
inline uint32_t MakeRudpPacketHeader(bool bChannel1, uint32_t nCounter) noexcept {
    return (bChannel1 ? 0x7F000000u : 0u) | (nCounter & kRudpPacketNumberMask);
}
inline bool IsRudpChannel1(uint32_t nHeader) noexcept { return ((nHeader >> 24) & 0x7F) == 0x7F; }
inline bool HasRudpParity(uint32_t nHeader) noexcept { return (nHeader & 0x800000u) != 0; }
inline uint32_t GetRudpPacketNumber(uint32_t nHeader) noexcept { return nHeader & kRudpPacketNumberMask; }
// b - a for 23-bit packet numbers, as a signed value in -2^22 .. 2^22 - 1.
inline int32_t RudpPacketDistance(uint32_t nFrom, uint32_t nTo) noexcept {
    return int32_t(((nTo - nFrom) & kRudpPacketNumberMask) << 9) >> 9;
}
/// @}

// Walks the records of one packet payload. It stops when fewer than 2 bytes remain or at the
// first record with no data byte (the zero tail and the flush record); a length that runs past
// the payload is cut to the bytes present.
class CRudpRecordReader {
public:
    CRudpRecordReader(const uint8_t* pPayload, int32_t nLength) noexcept : m_pData(pPayload), m_nLength(nLength) {}
    // The next record's flags (end and first bits of the header), data and length; false at the end.
    [[nodiscard]] bool Next(uint16_t* pnFlags, const uint8_t** ppData, int32_t* pnLength) noexcept;

private:
    const uint8_t* m_pData;
    int32_t m_nLength;
    int32_t m_nOffset = 0;
};

// The header fields of a received message (a data sample or an acknowledgement).
struct SRudpMessageHeader {
    int32_t nNumber = -1;       // sample number, or the highest received of an acknowledgement; -1 for none
    int32_t nLastReliable = -1; // last-reliable word, or the base of an acknowledgement; -1 for none
    bool bReliable = false;
    bool bAck = false;
};
// Writes a sample header: number | reliable << 31, then last reliable (bit 31 clear); a negative
// number is written as all ones.
void WriteRudpSampleHeader(uint8_t* pOut8, int32_t nNumber, bool bReliable, int32_t nLastReliable) noexcept;
// Reads a message's header. False when the message is to be ignored: shorter than 8 bytes, or its
// low 31 bits all ones.
[[nodiscard]] bool ParseRudpMessageHeader(const uint8_t* pData, int32_t nLength, SRudpMessageHeader* pOut) noexcept;

// An acknowledgement as read: the missing list points into the message.
struct SRudpAck {
    int32_t nHighest = -1;      // highest sample number received (-1 none)
    int32_t nBase = -1;         // highest reliable number delivered in order (-1 none)
    int32_t nRange = 0;         // highest waiting reliable number minus base (0..255)
    int32_t nCount = 0;         // entries of the missing list
    const uint8_t* pMissing = nullptr;
};
// Writes an acknowledgement into pOut (room for 17 + count bytes): header, range, count, the
// missing offsets and the 7 filler bytes (zero). Returns its length, count + 17.
int32_t WriteRudpAck(uint8_t* pOut, int32_t nHighest, int32_t nBase, int32_t nRange, const uint8_t* pMissing,
                     int32_t nCount) noexcept;
// Reads an acknowledgement (the header must say so). The range and the list are read only when
// the message holds them whole: at least 17 bytes and at least 10 + count; otherwise range 0 and
// an empty list. False when the message is not an acknowledgement.
[[nodiscard]] bool ParseRudpAck(const uint8_t* pData, int32_t nLength, SRudpAck* pOut) noexcept;
