// WebSocketFrame.cpp: frame headers, message assembly and server frames.
#include "http/WebSocketFrame.h"

#include <cstring>

int32_t ParseWebSocketFrameHeader(const uint8_t* pData, int32_t nSize, SWebSocketFrameHeader* pHeader) noexcept {
    CBitReader reader;
    reader.Init(pData, nSize < kWebSocketMaxHeader ? nSize : kWebSocketMaxHeader, true);
    return ParseWebSocketFrameHeaderWith(reader, pHeader);
}

int32_t ParseWebSocketFrameHeaderWith(CBitReader& rReader, SWebSocketFrameHeader* pHeader) noexcept {
    SWebSocketFrameHeader h;
    uint32_t nFin = 0, nReserved = 0, nOpcode = 0, nMask = 0, nLength7 = 0;
    // The reader fails a read past its end instead of touching memory, so the reads run in one
    // sequence and their conjunction says whether the header was all there.
    bool bOk = rReader.ReadBits(&nFin, 1) && rReader.ReadBits(&nReserved, 3) && rReader.ReadBits(&nOpcode, 4) &&
               rReader.ReadBits(&nMask, 1) && rReader.ReadBits(&nLength7, 7);
    if (!bOk) return 0;
    h.bFin = nFin != 0;
    h.nReserved = uint8_t(nReserved);
    h.nOpcode = uint8_t(nOpcode);
    h.bMasked = nMask != 0;
    h.nPayloadLength = nLength7;
    if (nLength7 == 126) {
        uint32_t n16 = 0;
        if (!rReader.ReadBits(&n16, 16)) return 0;
        h.nPayloadLength = n16;
    } else if (nLength7 == 127) {
        uint32_t nHigh = 0, nLow = 0;
        if (!rReader.ReadBits(&nHigh, 32) || !rReader.ReadBits(&nLow, 32)) return 0;
        h.nPayloadLength = (uint64_t(nHigh) << 32) | nLow;
    }
    if (h.bMasked) {
        for (uint8_t& rKey : h.mask) {
            uint32_t nByte = 0;
            if (!rReader.ReadBits(&nByte, 8)) return 0;
            rKey = uint8_t(nByte);
        }
    }
    h.nHeaderSize = rReader.GetBytesUsed();
    if (pHeader) *pHeader = h;
    return h.nHeaderSize;
}

void ApplyWebSocketMask(uint8_t* p, int32_t nSize, const uint8_t mask[4], int32_t nKeyOffset) noexcept {
    if (!p || nSize <= 0) return;
    int32_t i = 0;
    // Eight bytes at a time once the key is rotated to the starting offset; the tail byte by byte.
    uint8_t rotated[8];
    for (int32_t k = 0; k < 8; ++k) rotated[k] = mask[(nKeyOffset + k) & 3];
    uint64_t nKey8 = 0;
    std::memcpy(&nKey8, rotated, 8);
    for (; i + 8 <= nSize; i += 8) {
        uint64_t nWord = 0;
        std::memcpy(&nWord, p + i, 8);
        nWord ^= nKey8;
        std::memcpy(p + i, &nWord, 8);
    }
    for (; i < nSize; ++i) p[i] ^= mask[(nKeyOffset + i) & 3];
}

// ---- CWebSocketFrameReader -------------------------------------------------------------------------

CWebSocketFrameReader::CWebSocketFrameReader() noexcept = default;

void CWebSocketFrameReader::Reset() noexcept {
    m_messageBuffer.Erase(0, 0);
    m_controlBuffer.Erase(0, 0);
    m_bInMessage = false;
    m_bDelivered = false;
    m_nMessageOpcode = 0;
}

int32_t CWebSocketFrameReader::Next(CMemoryBlock& rInput, SWebSocketMessage* pMessage) noexcept {
    if (m_bDelivered) {
        m_messageBuffer.Erase(0, 0);
        m_bDelivered = false;
    }
    while (rInput.m_nLength > 0) {
        SWebSocketFrameHeader h;
        m_reader.Init(rInput.m_pData, rInput.m_nLength < kWebSocketMaxHeader ? rInput.m_nLength : kWebSocketMaxHeader,
                      true);
        if (ParseWebSocketFrameHeaderWith(m_reader, &h) == 0) return EResult_NeedMore;
        if (h.nPayloadLength > uint64_t(kWebSocketMaxPayload)) return EResult_TooLarge;
        const bool bControl = h.nOpcode >= 8;
        if (bControl) {
            // A control frame cannot be split: the next frame would be read as a data frame.
            if (!h.bFin) return EResult_Violation;
        } else if (h.nOpcode == EWebSocketOpcode_Continuation) {
            if (!m_bInMessage) return EResult_Violation;
            if (int64_t(m_messageBuffer.m_nLength) + int64_t(h.nPayloadLength) > kWebSocketMaxPayload) {
                return EResult_TooLarge;
            }
        } else if (m_bInMessage) {
            // A new message before the last one ended would interleave two messages' bytes.
            return EResult_Violation;
        }
        const int32_t nPayload = int32_t(h.nPayloadLength);
        if (int64_t(rInput.m_nLength) - h.nHeaderSize < nPayload) return EResult_NeedMore;

        CMemoryBlock& rTarget = bControl ? m_controlBuffer : m_messageBuffer;
        if (bControl) rTarget.Erase(0, 0);
        const int32_t nOld = rTarget.m_nLength;
        if (nPayload > 0 && !rTarget.Append(rInput.m_pData + h.nHeaderSize, nPayload)) return EResult_NoMemory;
        if (h.bMasked) ApplyWebSocketMask(rTarget.m_pData + nOld, nPayload, h.mask, 0);
        rInput.Erase(0, h.nHeaderSize + nPayload);

        if (bControl) {
            pMessage->nOpcode = h.nOpcode;
            pMessage->pData = m_controlBuffer.m_pData;
            pMessage->nSize = m_controlBuffer.m_nLength;
            return EResult_Message;
        }
        if (h.nOpcode != EWebSocketOpcode_Continuation) {
            m_nMessageOpcode = h.nOpcode;
            m_bInMessage = true;
        }
        if (h.bFin) {
            pMessage->nOpcode = m_nMessageOpcode;
            pMessage->pData = m_messageBuffer.m_pData;
            pMessage->nSize = m_messageBuffer.m_nLength;
            m_bInMessage = false;
            m_bDelivered = true;
            return EResult_Message;
        }
    }
    return EResult_NeedMore;
}

// ---- Server frames ---------------------------------------------------------------------------------

int32_t BuildWebSocketFrame(CBitWriter& rWriter, uint8_t nOpcode, const void* pPayload, int32_t nSize,
                            bool bHeaderOnly) noexcept {
    rWriter.Reset(true);
    if (nSize < 0 || (!pPayload && nSize > 0 && !bHeaderOnly)) return 0;
    int32_t nBits = rWriter.WriteBits(1, 1) + rWriter.WriteBits(0, 3) + rWriter.WriteBits(nOpcode & 0x0F, 4) +
                    rWriter.WriteBits(0, 1);
    int32_t nExpected = 16;
    if (nSize < 126) {
        nBits += rWriter.WriteBits(uint32_t(nSize), 7);
    } else if (nSize <= 65535) {
        nBits += rWriter.WriteBits(126, 7) + rWriter.WriteBits(uint32_t(nSize), 16);
        nExpected += 16;
    } else {
        // The payload is an int32 here, so the high half of the 64-bit length is 0.
        nBits += rWriter.WriteBits(127, 7) + rWriter.WriteBits(0, 32) + rWriter.WriteBits(uint32_t(nSize), 32);
        nExpected += 64;
    }
    if (nBits != nExpected) return 0;
    if (!bHeaderOnly && nSize > 0) {
        // The writer counts bits in an int32: larger payloads go out after a header-only frame.
        if (nSize > kWebSocketMaxPayload) return 0;
        if (rWriter.WriteBytes(static_cast<const uint8_t*>(pPayload), nSize) != nSize * 8) return 0;
    }
    return rWriter.GetByteLength();
}
