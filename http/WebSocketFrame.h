// WebSocketFrame.h: the WebSocket frame format: header parsing, the assembly of fragmented
// messages from a peer's frames, and the building of the server's own frames.
#pragma once
#include <cstdint>

#include "kernel/BitStream.h"
#include "kernel/MemoryBlock.h"

// Frame opcodes. 0-7 are data opcodes (3-7 reserved), 8-15 control opcodes (11-15 reserved).
enum EWebSocketOpcode : uint8_t {
    EWebSocketOpcode_Continuation = 0,
    EWebSocketOpcode_Text = 1,
    EWebSocketOpcode_Binary = 2,
    EWebSocketOpcode_Close = 8,
    EWebSocketOpcode_Ping = 9,
    EWebSocketOpcode_Pong = 10,
};

// The largest payload accepted from a peer, for one frame and for a whole fragmented message
// (256 MiB - 1): a peer cannot make a connection hold more than that in one message.
inline constexpr int64_t kWebSocketMaxPayload = 0xFFFFFFF;
// A frame header takes at most 2 + 8 (64-bit length) + 4 (masking key) bytes.
inline constexpr int32_t kWebSocketMaxHeader = 14;

// One frame header as it arrived. Byte 0: FIN (bit 7), RSV1-RSV3 (bits 6-4), the opcode (bits 3-0);
// byte 1: MASK (bit 7) and a 7-bit length: 0-125 the length itself, 126 a 16-bit big-endian length
// follows, 127 a 64-bit one; then the 4-byte masking key when MASK is set.
struct SWebSocketFrameHeader {
    bool bFin = false;
    uint8_t nReserved = 0;       // RSV1-RSV3 as bits 2-0; read and ignored
    uint8_t nOpcode = 0;
    bool bMasked = false;
    uint64_t nPayloadLength = 0;
    uint8_t mask[4] = {0, 0, 0, 0};
    int32_t nHeaderSize = 0;     // bytes before the payload
};

// Reads a frame header from the nSize bytes at pData (a null pointer or a negative size reads as
// no bytes). The header size (2 to 14) when the whole header is there, 0 when the bytes end inside
// it. Never reads outside the nSize bytes.
[[nodiscard]] int32_t ParseWebSocketFrameHeader(const uint8_t* pData, int32_t nSize, SWebSocketFrameHeader* pHeader) noexcept;
// The same from an MSB-first reader placed at the start of the header.
[[nodiscard]] int32_t ParseWebSocketFrameHeaderWith(CBitReader& rReader, SWebSocketFrameHeader* pHeader) noexcept;

// One thing a peer's frames delivered: a whole data message (text, binary or a reserved data
// opcode) under the opcode of its first frame, or a control frame. The payload is unmasked and
// stays valid until the next call of the reader.
struct SWebSocketMessage {
    uint8_t nOpcode = 0;
    const uint8_t* pData = nullptr;
    int32_t nSize = 0;
};

// Takes frames from the front of a byte buffer and assembles messages. A data message may come in
// several frames: the first carries its opcode, the later ones the continuation opcode, the last
// one FIN; control frames may arrive between them and are delivered on their own without touching
// the collected bytes. Masked and unmasked frames are both accepted. One thread at a time (the
// connection that owns it calls it under its own lock).
class CWebSocketFrameReader {
public:
    // Results of Next.
    enum EResult : int32_t {
        EResult_NeedMore = 0,        // no whole message or control frame yet; wait for bytes
        EResult_Message = 1,         // *pMessage holds one
        EResult_TooLarge = -1,       // a frame or a message longer than kWebSocketMaxPayload
        EResult_Violation = -2,      // a continuation without a message, a data frame inside one,
                                     // or a control frame without FIN
        EResult_NoMemory = -3,
    };

    CWebSocketFrameReader() noexcept;
    CWebSocketFrameReader(const CWebSocketFrameReader&) = delete;
    CWebSocketFrameReader& operator=(const CWebSocketFrameReader&) = delete;

    // Consumes whole frames from the front of rInput until one completes a message or a control
    // frame (EResult_Message), the bytes end inside a frame (EResult_NeedMore; the partial frame
    // stays in rInput), or the peer broke the format (a negative result; the connection is to be
    // closed, and the reader and rInput are left as they are).
    [[nodiscard]] int32_t Next(CMemoryBlock& rInput, SWebSocketMessage* pMessage) noexcept;
    // Bytes of a fragmented message collected so far.
    int32_t PendingMessageBytes() const noexcept { return m_messageBuffer.m_nLength; }
    // Forgets any partial message.
    void Reset() noexcept;

private:
    CBitReader m_reader;            // MSB-first, over the header bytes of the frame at the front
    CMemoryBlock m_messageBuffer;   // unmasked payload of the data frames of the current message
    CMemoryBlock m_controlBuffer;   // unmasked payload of the last control frame
    uint8_t m_nMessageOpcode = 0;   // opcode of the message being collected
    bool m_bInMessage = false;      // a first frame without FIN arrived
    bool m_bDelivered = false;      // m_messageBuffer was handed out and is emptied at the next call
};

// Builds one server frame in rWriter (reset first): FIN set, RSV 0, the opcode, no mask (server
// frames are never masked), the length in the shortest form (7-bit below 126, 16-bit up to 65535,
// 64-bit beyond), then the payload unless bHeaderOnly. Returns the bytes built; 0 when memory ran
// out or the payload is above kWebSocketMaxPayload (then only the header can be built here).
int32_t BuildWebSocketFrame(CBitWriter& rWriter, uint8_t nOpcode, const void* pPayload, int32_t nSize,
                            bool bHeaderOnly) noexcept;

// XORs byte i of the nSize bytes at p with byte (nKeyOffset + i) mod 4 of the masking key.
void ApplyWebSocketMask(uint8_t* p, int32_t nSize, const uint8_t mask[4], int32_t nKeyOffset) noexcept;
