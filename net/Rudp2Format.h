// Rudp2Format.h: the datagrams of the second reliable-UDP protocol, byte by byte and bit by bit.
#pragma once
#include <cstdint>
#include <vector>

#include "kernel/BitStream.h"
#include "kernel/Types.h"

// Wire layout, from the outside in. Every byte-aligned field is little-endian.
//
// A datagram shorter than 2 bytes is ignored. One of at least 4 bytes whose first byte has a low
// bit set is a control datagram (its first 32-bit word says which); anything else is a data packet:
// a 2-byte packet header (bits 1-0 zero, bits 15-2 the channel-0 packet number mod 16384, 0 on
// channel 1) followed by frames. A frame is a 5-byte header (a 40-bit little-endian value) and its
// fragment data. Message type 3 frames carry acknowledgement reports, a bit stream written least
// significant bit first.

/// @name Sizes and limits
/// @{
inline constexpr int32_t kRudp2DefaultMaxPacket = 1372;
inline constexpr int32_t kRudp2PacketHeaderSize = 2;
inline constexpr int32_t kRudp2FrameHeaderSize = 5;
inline constexpr int32_t kRudp2FrameMaxData = 2047;  // the 11-bit len field
inline constexpr int32_t kRudp2MaxFragments = 64;    // written as 0
inline constexpr int32_t kRudp2ControlSize = 48;
inline constexpr int32_t kRudp2ControlMinSize = 24;  // Invite, InviteAck and FIN are recognised from here
inline constexpr int32_t kRudp2SettingsSize = 24;
inline constexpr int32_t kRudp2PingSize = 4;
inline constexpr uint64_t kRudp2Magic = 0x7A8F1E9458E5497Full;
inline constexpr uint8_t kRudp2ReportVersion = 2;
inline constexpr uint32_t kRudp2ReportEndMark = 123;
/// @}

/// @name Control words
/// @{
inline constexpr uint32_t kRudp2WordInvite = 0x80000001u;
inline constexpr uint32_t kRudp2WordInviteAck = 0xC0000001u;
inline constexpr uint32_t kRudp2WordFin = 0x80000002u;
inline constexpr uint32_t kRudp2WordPing = 0x80000003u;
/// @}

/// Flag bits of the settings block.
enum ERUDPFlag2 : uint32_t {
    ERUDPFlag2_Default = 1,      // set by default, carried only
    ERUDPFlag2_NoPacing = 2,     // fragments leave as soon as the window allows; on a listener: serve on its readers
    ERUDPFlag2_Lossy = 4,        // no prefixes, everything type 0 and reliable
    ERUDPFlag2_LossStats = 8,    // reports carry the loss-statistics block
    ERUDPFlag2_SenderPause = 16  // the packet sender pauses 1 ms after every fifth datagram
};

/// The 24-byte settings block carried in every control datagram.
struct RUDPSettings2 {
    uint16_t nSize = kRudp2SettingsSize;
    uint8_t nGop = 0;
    uint8_t nByte3 = 0;
    uint16_t nMaxPacket = kRudp2DefaultMaxPacket;
    uint16_t nSetting6 = 160;
    uint32_t nWindow = 0;
    uint32_t nWorld = 0;
    uint32_t nFlags = ERUDPFlag2_Default | ERUDPFlag2_LossStats;
    uint32_t nSetting20 = 2;

    /// Writes the 24 bytes at p.
    void Store(uint8_t* p) const noexcept;
    /// Reads the 24 bytes at p.
    void Load(const uint8_t* p) noexcept;
    /// The maximum packet size in use: the field, or the default when it is 0.
    int32_t GetMaxPacket() const noexcept { return nMaxPacket ? nMaxPacket : kRudp2DefaultMaxPacket; }
    bool operator==(const RUDPSettings2&) const = default;
};

/// What a receiver makes of a datagram.
enum ERUDPDatagram2 {
    ERUDPDatagram2_Ignored,
    ERUDPDatagram2_Data,
    ERUDPDatagram2_Invite,
    ERUDPDatagram2_InviteAck,
    ERUDPDatagram2_Fin,
    ERUDPDatagram2_Ping
};

/// Classifies a datagram of n bytes at p. Never reads outside them.
ERUDPDatagram2 ClassifyRUDPDatagram2(const uint8_t* p, int32_t n) noexcept;

/// A 48-byte control datagram: Invite, InviteAck or FIN.
struct RUDPControl2 {
    uint32_t nWord = 0;
    uint32_t nValue = 0;
    uint64_t nMagic = kRudp2Magic;
    uint64_t nConnectionId = 0;
    RUDPSettings2 settings;

    /// Writes the 48 bytes at p.
    void Store(uint8_t* p) const noexcept;
    /// Reads a datagram of n bytes: min(n, 48) bytes laid over a zero header and the default settings
    /// block, so a short datagram never makes the reader look past its end.
    void Load(const uint8_t* p, int32_t n) noexcept;
};

/// The 40-bit frame header.
struct RUDPFrameHeader2 {
    int32_t nType = 0;       // 0-2 data, 3 report
    bool bReliable = false;
    uint32_t nNumber = 0;    // message number mod 16384
    int32_t nLength = 0;     // fragment data bytes, 0-2047
    int32_t nIndex = 0;      // 0-63
    int32_t nCount = 1;      // 1-64

    void Store(uint8_t* p) const noexcept;
    void Load(const uint8_t* p) noexcept;
};

/// Widens a 14-bit wire number against the last widened one: the signed 14-bit difference is added,
/// so a jump of up to 8191 either way reads correctly.
int64_t WidenRUDPNumber2(int64_t nLast, uint32_t nWire) noexcept;

/// Walks the frames of a data packet's payload (the bytes after the packet header). The reader stops
/// when fewer than 5 bytes remain (the end) or at a malformed frame (its len exceeds the bytes left,
/// a count of 1 with an index other than 0, an index not below the count); the rest of the packet
/// is dropped then. It does not own the bytes.
class CRUDPFrameReader2 {
public:
    CRUDPFrameReader2(const uint8_t* p, int32_t n) noexcept : m_p(p), m_n(n > 0 && p ? n : 0) {}
    /// The next well-formed frame: its header and data. False at the end and at a malformed frame.
    bool Next(RUDPFrameHeader2* pHeader, const uint8_t** ppData) noexcept;
    /// True when the walk stopped at a malformed frame.
    bool IsMalformed() const noexcept { return m_bMalformed; }

private:
    const uint8_t* m_p;
    int32_t m_n;
    int32_t m_nPos = 0;
    bool m_bMalformed = false;
};

/// The fragment key: message number x 64 + fragment index. Index 0 stands for the whole message.
inline int64_t MakeRUDPKey2(int64_t nNumber, int32_t nIndex) noexcept { return nNumber * 64 + nIndex; }

/// One list section of a report, as read.
struct RUDPReportList2 {
    uint32_t nBase = 0;          // highest reliable number delivered in order
    bool bBaseRead = false;      // base and bitmap were read: the cumulative part may be applied
    bool bKeysRead = false;      // the key list was read to its end: the selective part may be applied
    std::vector<int64_t> keys;   // whole-message keys from the bitmap (ascending), then the key list
};

/// An acknowledgement report's content. Times are Time100ns at 1024 x 100 ns resolution on the wire;
/// TIME_UNSET travels as 0 and a 0 read back stays 0.
struct RUDPReport2 {
    bool bOutstanding = false;
    Time100ns tLastPeerReport = TIME_UNSET;  // when the sender last received a report from the peer
    Time100ns tNow = TIME_UNSET;             // the sender's clock
    Time100ns tEcho = TIME_UNSET;            // tNow of the last report the sender received
    Time100ns tLastFrame[4] = {TIME_UNSET, TIME_UNSET, TIME_UNSET, TIME_UNSET};
    int64_t nLastKey[4] = {0, 0, 0, 0};
    Time100ns tLastPacketReceived = TIME_UNSET;
    int64_t nLastPacketReceived = 0;
    Time100ns tLastPacketSent = TIME_UNSET;
    int64_t nNextPacket = 0;
    uint32_t nReportsSent = 0;
    uint32_t nPeerReportsSeen = 0;
    bool bLossBlock = false;    // write: with flag bit 3; read: the block was there
    int32_t nDuplicateRate = 0;  // bits per second
    int32_t nInputRate = 0;      // bits per second
    bool bCountersRead = false;  // read: fields up to the report counters were read whole
    bool bLists = false;         // read: the lists bit was 1
    RUDPReportList2 lists[3];
    bool bComplete = false;      // read: everything up to the end mark was read
};

/// What the writer needs to fill the list section of one message type.
struct RUDPReportListSource2 {
    uint32_t nBase = 0;
    const int64_t* pKeys = nullptr;  // keys of received reliable fragments, in arrival order
    int32_t nKeys = 0;
};

/// Writes a report into writer (reset first). nLimitBytes is the largest report the connection
/// sends; the bitmap and the keys are added only while the report stays 64 bytes under it. Returns
/// the byte length, or XRES_TOOLARGE when the report still came out longer than nLimitBytes.
int32_t WriteRUDPReport2(CBitWriter& writer, const RUDPReport2& report, const RUDPReportListSource2 sources[3],
                         int32_t nLimitBytes) noexcept;

/// Reads a report of n bytes; bLossBlock: the connection's reports carry the loss-statistics block
/// (flag bit 3, which the report itself does not say). False when the first byte is not 2 or the
/// data ends early: the fields read before stay in *pReport, and each list says which of its parts
/// were read whole.
bool ReadRUDPReport2(const uint8_t* p, int32_t n, bool bLossBlock, RUDPReport2* pReport) noexcept;
