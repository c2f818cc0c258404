// BitStream.cpp: CBitReader and CBitWriter.
#include "kernel/BitStream.h"

#include <cstring>

#include "kernel/Arith.h"

namespace {

// The largest block a reader addresses: its bit count must fit the int32 position.
constexpr int32_t kMaxReaderBytes = INT32_MAX / 8;
// The alphabet index of "_", given for characters outside the alphabet when not exact.
constexpr int32_t kString6Underscore = 45;

constexpr uint32_t LowMask(int32_t nBits) noexcept {
    return nBits >= 32 ? 0xFFFFFFFFu : (uint32_t(1) << nBits) - 1;
}

// The character of each 6-bit index (index 0, the escape, has none).
constexpr char String6Char(int32_t nIndex) noexcept {
    if (nIndex >= 1 && nIndex <= 10) return char('0' + nIndex - 1);
    if (nIndex >= 11 && nIndex <= 36) return char('A' + nIndex - 11);
    if (nIndex >= 37 && nIndex <= 59) return kString6Punctuation[nIndex - 37];
    return ' ';  // 60-63: spaces
}

// The index of each byte value, 0 when the byte is not in the alphabet. Built once at compile time:
// the first index holding a character wins, so a space is 37, never 60-63.
struct CString6Table {
    uint8_t m_Index[256] = {};
    constexpr CString6Table() {
        for (int32_t i = 59; i >= 1; --i) m_Index[static_cast<uint8_t>(String6Char(i))] = uint8_t(i);
    }
};
constexpr CString6Table kString6Table;

// Is bit nIndex of the bitmap set, in the given bit order.
inline bool TestMapBit(const uint8_t* pMap, int32_t nIndex, bool bMsbFirst) noexcept {
    const int32_t nShift = bMsbFirst ? 7 - (nIndex & 7) : (nIndex & 7);
    return ((pMap[nIndex >> 3] >> nShift) & 1) != 0;
}
inline void SetMapBit(uint8_t* pMap, int32_t nIndex, bool bMsbFirst) noexcept {
    const int32_t nShift = bMsbFirst ? 7 - (nIndex & 7) : (nIndex & 7);
    pMap[nIndex >> 3] = uint8_t(pMap[nIndex >> 3] | (1u << nShift));
}

// The widths of a varint: the first group 1 to 32 bits, the later ones 0 (= first) to 32.
inline bool ValidVarWidths(int32_t nFirstBits, int32_t nNextBits) noexcept {
    return nFirstBits >= 1 && nFirstBits <= kBitFieldMaxBits && nNextBits >= 0 && nNextBits <= kBitFieldMaxBits;
}

}  // namespace

int32_t NibbleChecksum(const uint8_t* pData, int32_t n) noexcept {
    uint32_t nSum = 0;
    int32_t i = 0;
    // Eight bytes per step: both nibbles of every byte added into the byte (at most 30 each), then
    // the eight byte sums added by one multiplication (at most 240, so no carry leaves the top byte).
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, pData + i, 8);
        const uint64_t x = (w & 0x0F0F0F0F0F0F0F0FULL) + ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL);
        nSum += uint32_t((x * 0x0101010101010101ULL) >> 56);
    }
    for (; i < n; ++i) nSum += (pData[i] & 0x0Fu) + (pData[i] >> 4);
    return int32_t(nSum & 0x0F);
}

// ---------------------------------------------------------------------------------------------
// CBitReader
// ---------------------------------------------------------------------------------------------

void CBitReader::Clear() noexcept {
    m_nPosition = 0;
    m_pData = nullptr;
    m_nSize = 0;
    m_bMsbFirst = false;
}

void CBitReader::Init(const void* pData, int32_t nSize, bool bMsbFirst) noexcept {
    m_nPosition = 0;
    m_pData = static_cast<const uint8_t*>(pData);
    m_nSize = (pData && nSize > 0) ? (nSize > kMaxReaderBytes ? kMaxReaderBytes : nSize) : 0;
    m_bMsbFirst = bMsbFirst;
}

void CBitReader::InitFromBlock(const CMemoryBlock& block, bool bMsbFirst) noexcept {
    Init(block.m_pData, block.m_nLength, bMsbFirst);
}

void CBitReader::Advance(int64_t nBits) noexcept {
    const int64_t nNew = int64_t(m_nPosition) + nBits;
    m_nPosition = nNew > INT32_MAX ? INT32_MAX : int32_t(nNew);
}

bool CBitReader::SkipBits(int32_t nBits) noexcept {
    if (nBits < 0) return false;
    Advance(nBits);
    return int64_t(m_nPosition) <= BitSize();
}

bool CBitReader::SetBitPosition(int32_t nBits) noexcept {
    const bool bInRange = nBits >= 0 && int64_t(nBits) <= BitSize();
    m_nPosition = nBits < 0 ? 0 : (bInRange ? nBits : int32_t(BitSize()));
    return bInRange;
}

const uint8_t* CBitReader::GetBytePointer() const noexcept {
    if (!m_pData) return nullptr;
    const int32_t nByte = m_nPosition / 8;
    return m_pData + (nByte > m_nSize ? m_nSize : nByte);
}

bool CBitReader::AlignTo(int32_t k) noexcept {
    if (k < 0 || k > kBitAlignMaxExponent) return false;
    const int64_t nUnit = int64_t(8) << k;
    if (m_nPosition > 0) {
        const int64_t nRounded = (int64_t(m_nPosition) + nUnit - 1) / nUnit * nUnit;
        Advance(nRounded - m_nPosition);
    }
    return int64_t(m_nPosition) <= BitSize();
}

uint32_t CBitReader::PeekBits(int32_t nBits) const noexcept {
    if (nBits == 0) return 0;
    const int32_t nByte = m_nPosition >> 3;
    const int32_t nOffset = m_nPosition & 7;
    // The bytes the field touches: at most 5 (7 offset bits + 32 field bits), all inside the block
    // because the caller checked that the field's last bit is.
    const int32_t nBytes = (nOffset + nBits + 7) >> 3;
    if (!m_bMsbFirst) {
        uint64_t nAcc = 0;
        for (int32_t i = 0; i < nBytes; ++i) nAcc |= uint64_t(m_pData[nByte + i]) << (8 * i);
        return uint32_t(nAcc >> nOffset) & LowMask(nBits);
    }
    uint64_t nAcc = 0;
    for (int32_t i = 0; i < nBytes; ++i) nAcc = (nAcc << 8) | m_pData[nByte + i];
    // The field's last bit is bit (nBytes x 8 - nOffset - nBits) from the low end of the window.
    return uint32_t(nAcc >> (nBytes * 8 - nOffset - nBits)) & LowMask(nBits);
}

bool CBitReader::ReadBit(bool* pBit) noexcept {
    const bool bOk = m_nPosition >= 0 && HasBits(1);
    const bool bBit = bOk && PeekBits(1) != 0;
    if (pBit) *pBit = bBit;
    Advance(1);
    return bOk;
}

bool CBitReader::ReadBits(uint32_t* pValue, int32_t nBits) noexcept {
    if (nBits < 0 || nBits > kBitFieldMaxBits) {
        if (pValue) *pValue = 0;
        return false;
    }
    const bool bOk = HasBits(nBits);
    const uint32_t nValue = bOk ? PeekBits(nBits) : 0;
    if (pValue) *pValue = nValue;
    Advance(nBits);
    return bOk;
}

bool CBitReader::ReadVarUInt(uint64_t* pValue, int32_t nFirstBits, int32_t nNextBits, int32_t nWidth) noexcept {
    uint64_t nValue = 0;
    if (!ValidVarWidths(nFirstBits, nNextBits)) {
        if (pValue) *pValue = 0;
        return false;
    }
    const int32_t nLater = nNextBits == 0 ? nFirstBits : nNextBits;
    int32_t nShift = 0;
    int32_t nGroupBits = nFirstBits;
    bool bOk = true;
    for (;;) {
        uint32_t nGroup = 0;
        bool bMore = false;
        if (!ReadBits(&nGroup, nGroupBits) || !ReadBit(&bMore)) {
            bOk = false;
            break;
        }
        // A peer may send any number of groups: one that starts at or beyond the value's width, or
        // that carries set bits above it, cannot be stored and makes the integer malformed.
        const int32_t nRoom = nWidth - nShift;
        if (nRoom <= 0 || (nRoom < 32 && (nGroup >> nRoom) != 0)) {
            bOk = false;
            break;
        }
        nValue |= uint64_t(nGroup) << nShift;
        if (!bMore) break;
        nShift += nGroupBits;
        nGroupBits = nLater;
    }
    if (pValue) *pValue = nValue;
    return bOk;
}

bool CBitReader::ReadVarUInt64(uint64_t* pValue, int32_t nFirstBits, int32_t nNextBits) noexcept {
    return ReadVarUInt(pValue, nFirstBits, nNextBits, 64);
}

bool CBitReader::ReadVarUInt32(uint32_t* pValue, int32_t nFirstBits, int32_t nNextBits) noexcept {
    uint64_t nValue = 0;
    const bool bOk = ReadVarUInt(&nValue, nFirstBits, nNextBits, 32);
    if (pValue) *pValue = uint32_t(nValue);
    return bOk;
}

bool CBitReader::ReadVarInt(int32_t* pValue, int32_t nFirstBits, int32_t nNextBits) noexcept {
    bool bNotNegative = false;
    if (!ReadBit(&bNotNegative)) {
        if (pValue) *pValue = 0;
        return false;
    }
    uint32_t nMagnitude = 0;
    bool bOk = ReadVarUInt32(&nMagnitude, nFirstBits, nNextBits);
    int32_t nValue = 0;
    if (bNotNegative) {
        // Magnitudes above INT32_MAX have no int32 of their own: a malformed field.
        if (nMagnitude > uint32_t(INT32_MAX)) bOk = false;
        else nValue = int32_t(nMagnitude);
    } else {
        if (nMagnitude > uint32_t(INT32_MAX) + 1u) bOk = false;
        else nValue = int32_t(-int64_t(nMagnitude));
    }
    if (pValue) *pValue = bOk ? nValue : 0;
    return bOk;
}

int32_t CBitReader::ReadString6(char* pBuffer, int32_t nCapacity, int32_t nLengthBits, bool bFixedLength,
                                int32_t nNextBits) noexcept {
    if (nCapacity < 0 || (!pBuffer && nCapacity > 0)) return XRES_INVALIDARG;
    if (bFixedLength ? (nLengthBits < 1 || nLengthBits > kBitFieldMaxBits) : !ValidVarWidths(nLengthBits, nNextBits)) {
        return XRES_INVALIDARG;
    }
    uint32_t nLength = 0;
    const bool bLength =
        bFixedLength ? ReadBits(&nLength, nLengthBits) : ReadVarUInt32(&nLength, nLengthBits, nNextBits);
    if (!bLength) return XRES_ENDOFSTREAM;
    // The length comes from the wire: it must fit the caller's buffer before anything is stored.
    if (nLength > uint32_t(nCapacity)) return XRES_TOOLARGE;
    for (int32_t i = 0; i < int32_t(nLength); ++i) {
        uint32_t nIndex = 0;
        if (!ReadBits(&nIndex, 6)) return XRES_ENDOFSTREAM;
        if (nIndex == 0) {
            uint32_t nChar = 0;
            if (!ReadBits(&nChar, 8)) return XRES_ENDOFSTREAM;
            pBuffer[i] = char(nChar);
        } else {
            pBuffer[i] = String6Char(int32_t(nIndex));
        }
    }
    return int32_t(nLength);
}

bool CBitReader::ComputeChecksum(int32_t* pSum) noexcept {
    const bool bInside = int64_t(m_nPosition) <= BitSize();
    const int32_t nPosition = bInside ? m_nPosition : int32_t(BitSize());
    const int32_t nWhole = nPosition >> 3;
    uint32_t nSum = uint32_t(NibbleChecksum(m_pData, nWhole));
    const int32_t nPartial = nPosition & 7;
    if (nPartial != 0) {
        const uint8_t nByte = m_pData[nWhole];
        const uint8_t nRead = m_bMsbFirst ? uint8_t(nByte & (0xFF00u >> nPartial)) : uint8_t(nByte & LowMask(nPartial));
        nSum += (nRead & 0x0Fu) + (nRead >> 4);
    }
    if (pSum) *pSum = int32_t(nSum & 0x0F);
    return bInside;
}

bool CBitReader::VerifyChecksum(bool* pbOk) noexcept {
    int32_t nExpected = 0;
    (void)ComputeChecksum(&nExpected);  // past the end the read below fails anyway
    uint32_t nSent = 0;
    const bool bRead = ReadBits(&nSent, 4);
    if (pbOk) *pbOk = bRead && int32_t(nSent) == nExpected;
    return bRead;
}

bool CBitReader::ReadBytes(char* pBuffer, int32_t nBytes) noexcept {
    if (!pBuffer) return nBytes <= 0;
    for (int32_t i = 0; i < nBytes; ++i) {
        uint32_t nByte = 0;
        const bool bOk = ReadBits(&nByte, 8);
        pBuffer[i] = char(nByte);
        if (!bOk) return false;
    }
    return true;
}

bool CBitReader::ReadBitsToBuffer(char* pBuffer, int32_t nBits) noexcept {
    if (nBits <= 0) return true;
    if (!ReadBytes(pBuffer, nBits / 8)) return false;
    const int32_t nRest = nBits % 8;
    if (nRest == 0) return true;
    uint32_t nValue = 0;
    const bool bOk = ReadBits(&nValue, nRest);
    pBuffer[nBits / 8] = char(nValue);
    return bOk;
}

bool CBitReader::ReadAlignedBytes(void* pDst, int32_t nBytes, int32_t k) noexcept {
    if (nBytes < 0 || k < 0 || k > kBitAlignMaxExponent) return false;
    const bool bAligned = AlignTo(k);
    const bool bOk = bAligned && HasBits(int64_t(nBytes) * 8);
    if (pDst && nBytes > 0) {
        if (bOk) std::memcpy(pDst, m_pData + (m_nPosition >> 3), size_t(nBytes));
        else std::memset(pDst, 0, size_t(nBytes));
    }
    Advance(int64_t(nBytes) * 8);
    return bOk;
}

bool CBitReader::ReadBitSet(uint8_t* pBitmap, int32_t nBits) noexcept {
    if (!pBitmap || nBits < 1 || nBits > kBitSetMaxBits) return false;
    std::memset(pBitmap, 0, size_t((nBits + 7) / 8));
    // Ranges [start, end) still to visit, depth first, left half first. Each visit pops one range
    // and pushes at most two, and the ranges halve at each level, so 20 entries hold the deepest
    // path of a 2^19-bit set.
    struct SRange {
        int32_t nStart, nEnd;
    };
    SRange stack[20];
    int32_t nTop = 0;
    stack[nTop++] = {0, nBits};
    while (nTop > 0) {
        const SRange range = stack[--nTop];
        bool bSet = false;
        if (!ReadBit(&bSet)) return false;
        if (!bSet) continue;
        if (range.nEnd - range.nStart == 1) {
            SetMapBit(pBitmap, range.nStart, m_bMsbFirst);
            continue;
        }
        const int32_t nMid = (range.nStart + range.nEnd) / 2;
        if (nTop + 2 > int32_t(sizeof(stack) / sizeof(stack[0]))) return false;  // cannot happen for nBits <= 2^19
        stack[nTop++] = {nMid, range.nEnd};
        stack[nTop++] = {range.nStart, nMid};
    }
    return true;
}

bool CBitReader::InsertSetBitIndices(const uint8_t* pBitmap, int32_t nBits, CMemoryBlock* pList) const noexcept {
    if (!pBitmap || !pList || nBits <= 0) return true;
    const int32_t nBytes = (nBits + 7) / 8;
    for (int32_t nByte = 0; nByte < nBytes;) {
        // Whole zero words and zero bytes are passed over: sparse maps are the usual case.
        if (nByte + 4 <= nBytes) {
            uint32_t nWord;
            std::memcpy(&nWord, pBitmap + nByte, 4);
            if (nWord == 0) {
                nByte += 4;
                continue;
            }
        }
        if (pBitmap[nByte] != 0) {
            for (int32_t nBit = 0; nBit < 8; ++nBit) {
                const int32_t nIndex = nByte * 8 + nBit;
                if (nIndex >= nBits) break;
                if (!TestMapBit(pBitmap, nIndex, m_bMsbFirst)) continue;
                // After the last entry smaller than nIndex: the number of such entries in the
                // ascending list.
                const int32_t nCount = pList->m_nLength / 4;
                int32_t nLow = 0, nHigh = nCount;
                while (nLow < nHigh) {
                    const int32_t nMid = nLow + (nHigh - nLow) / 2;
                    int32_t nEntry;
                    std::memcpy(&nEntry, pList->m_pData + nMid * 4, 4);
                    if (nEntry < nIndex) nLow = nMid + 1;
                    else nHigh = nMid;
                }
                if (!pList->Insert(nLow * 4, 4, &nIndex)) return false;
            }
        }
        ++nByte;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// CBitWriter
// ---------------------------------------------------------------------------------------------

CBitWriter::CBitWriter() noexcept : m_Buffer(0, EMemoryBlockFlags_KeepUpTo10MB | EMemoryBlockFlags_PowerOfTwo) {}

void CBitWriter::Reset(bool bMsbFirst) noexcept {
    (void)m_Buffer.Resize(0);  // shrinking to nothing does not fail
    m_nBitCount = 0;
    m_bMsbFirst = bMsbFirst;
}

void CBitWriter::SetBitLength(int32_t nBits) noexcept {
    if (nBits < 0) return;
    if (nBits > m_nBitCount) {
        (void)Grow(int64_t(nBits) - m_nBitCount);
        return;
    }
    const int32_t nBytes = (nBits + 7) / 8;
    if (!m_Buffer.Resize(nBytes)) return;
    m_nBitCount = nBits;
    const int32_t nKept = nBits & 7;
    if (nKept != 0) {
        uint8_t& rLast = m_Buffer.m_pData[nBytes - 1];
        // The bits beyond the length are the high ones in LSB-first order, the low ones otherwise.
        rLast = m_bMsbFirst ? uint8_t(rLast & (0xFF00u >> nKept)) : uint8_t(rLast & LowMask(nKept));
    }
}

bool CBitWriter::Grow(int64_t nBits) noexcept {
    const int64_t nNewCount = int64_t(m_nBitCount) + nBits;
    if (nBits < 0 || nNewCount > INT32_MAX) return false;
    const int32_t nOldBytes = m_Buffer.m_nLength;
    const int32_t nNewBytes = int32_t((nNewCount + 7) / 8);
    if (nNewBytes > nOldBytes) {
        if (!m_Buffer.Resize(nNewBytes)) return false;
        std::memset(m_Buffer.m_pData + nOldBytes, 0, size_t(nNewBytes - nOldBytes));
    }
    m_nBitCount = int32_t(nNewCount);
    return true;
}

void CBitWriter::PutBits(int32_t nPos, uint32_t nValue, int32_t nBits) noexcept {
    if (nBits == 0) return;
    nValue &= LowMask(nBits);
    uint8_t* pByte = m_Buffer.m_pData + (nPos >> 3);
    const int32_t nOffset = nPos & 7;
    if (!m_bMsbFirst) {
        // The rest of the current byte, whole bytes, then the low bits of a last byte.
        uint64_t nAcc = uint64_t(nValue) << nOffset;
        const int32_t nBytes = (nOffset + nBits + 7) >> 3;
        for (int32_t i = 0; i < nBytes; ++i) pByte[i] = uint8_t(pByte[i] | uint8_t(nAcc >> (8 * i)));
        return;
    }
    for (int32_t i = nBits - 1, nBit = nOffset; i >= 0; --i, ++nBit) {
        if ((nValue >> i) & 1) pByte[nBit >> 3] = uint8_t(pByte[nBit >> 3] | (0x80u >> (nBit & 7)));
    }
}

int32_t CBitWriter::WriteBit(bool bBit) noexcept {
    const int32_t nPos = m_nBitCount;
    if (!Grow(1)) return 0;
    if (bBit) PutBits(nPos, 1, 1);
    return 1;
}

int32_t CBitWriter::WriteBits(uint32_t nValue, int32_t nBits) noexcept {
    if (nBits < 0 || nBits > kBitFieldMaxBits) return 0;
    const int32_t nPos = m_nBitCount;
    if (!Grow(nBits)) return 0;
    PutBits(nPos, nValue, nBits);
    return nBits;
}

int32_t CBitWriter::WriteVarUInt64(int64_t nValue, int32_t nFirstBits, int32_t nNextBits) noexcept {
    if (nValue < 0 || !ValidVarWidths(nFirstBits, nNextBits)) return 0;
    const int32_t nLater = nNextBits == 0 ? nFirstBits : nNextBits;
    const int32_t nStart = m_nBitCount;
    uint64_t nRest = uint64_t(nValue);
    int32_t nGroupBits = nFirstBits;
    do {
        const uint32_t nGroup = uint32_t(nRest) & LowMask(nGroupBits);
        nRest >>= nGroupBits;
        if (WriteBits(nGroup, nGroupBits) != nGroupBits || WriteBit(nRest != 0) != 1) {
            // Out of memory half-way: take the partial integer back out.
            SetBitLength(nStart);
            return 0;
        }
        nGroupBits = nLater;
    } while (nRest != 0);
    return m_nBitCount - nStart;
}

int32_t CBitWriter::WriteVarUInt32(uint32_t nValue, int32_t nFirstBits, int32_t nNextBits) noexcept {
    return WriteVarUInt64(int64_t(nValue), nFirstBits, nNextBits);
}

int32_t CBitWriter::WriteVarInt(int32_t nValue, int32_t nFirstBits, int32_t nNextBits) noexcept {
    if (!ValidVarWidths(nFirstBits, nNextBits)) return 0;
    const int32_t nStart = m_nBitCount;
    const uint32_t nMagnitude = nValue < 0 ? uint32_t(-int64_t(nValue)) : uint32_t(nValue);
    if (WriteBit(nValue >= 0) != 1) return 0;
    const int32_t nWritten = WriteVarUInt32(nMagnitude, nFirstBits, nNextBits);
    if (nWritten == 0) {
        SetBitLength(nStart);
        return 0;
    }
    return 1 + nWritten;
}

int32_t CBitWriter::WriteString6(const char* pText, int32_t nLengthBits, bool bExact, int32_t nLength,
                                 bool bFixedLength, int32_t nNextBits) noexcept {
    if (bFixedLength ? (nLengthBits < 1 || nLengthBits > kBitFieldMaxBits) : !ValidVarWidths(nLengthBits, nNextBits)) {
        return 0;
    }
    if (!pText) nLength = 0;
    else if (nLength < 0) nLength = int32_t(std::strlen(pText));
    if (bFixedLength && uint32_t(nLength) > LowMask(nLengthBits)) nLength = int32_t(LowMask(nLengthBits));
    const int32_t nStart = m_nBitCount;
    bool bOk = bFixedLength ? WriteBits(uint32_t(nLength), nLengthBits) == nLengthBits
                            : WriteVarUInt32(uint32_t(nLength), nLengthBits, nNextBits) != 0;
    for (int32_t i = 0; bOk && i < nLength; ++i) {
        uint8_t nChar = static_cast<uint8_t>(pText[i]);
        if (!bExact && nChar >= 'a' && nChar <= 'z') nChar = uint8_t(nChar - 'a' + 'A');
        uint32_t nIndex = kString6Table.m_Index[nChar];
        if (nIndex == 0 && !bExact) nIndex = kString6Underscore;
        bOk = WriteBits(nIndex, 6) == 6;
        if (bOk && nIndex == 0) bOk = WriteBits(nChar, 8) == 8;
    }
    if (!bOk) {
        SetBitLength(nStart);
        return 0;
    }
    return m_nBitCount - nStart;
}

int32_t CBitWriter::WriteChecksum() noexcept {
    return WriteBits(uint32_t(NibbleChecksum(m_Buffer.m_pData, m_Buffer.m_nLength)), 4);
}

int32_t CBitWriter::WriteBytes(const uint8_t* pData, int32_t nBytes) noexcept {
    if (!pData || nBytes <= 0) return 0;
    const int32_t nPos = m_nBitCount;
    if (!Grow(int64_t(nBytes) * 8)) return 0;
    if ((nPos & 7) == 0) {
        // Byte-aligned: in either bit order the fields are the bytes themselves.
        std::memcpy(m_Buffer.m_pData + (nPos >> 3), pData, size_t(nBytes));
    } else {
        for (int32_t i = 0; i < nBytes; ++i) PutBits(nPos + i * 8, pData[i], 8);
    }
    return nBytes * 8;
}

int32_t CBitWriter::WriteBitsFromBuffer(const uint8_t* pData, int32_t nBits) noexcept {
    if (!pData || nBits <= 0) return 0;
    const int32_t nStart = m_nBitCount;
    const int32_t nWhole = nBits / 8;
    const int32_t nRest = nBits % 8;
    // The byte after the whole ones is read only when some of its bits are asked for.
    if (WriteBytes(pData, nWhole) != nWhole * 8 || (nRest != 0 && WriteBits(pData[nWhole], nRest) != nRest)) {
        SetBitLength(nStart);
        return 0;
    }
    return nBits;
}

int32_t CBitWriter::AlignTo(int32_t k) noexcept {
    if (k < 0 || k > kBitAlignMaxExponent || m_nBitCount == 0) return 0;
    const int64_t nUnit = int64_t(8) << k;
    const int64_t nPad = (nUnit - m_nBitCount % nUnit) % nUnit;
    return Grow(nPad) ? int32_t(nPad) : 0;
}

int32_t CBitWriter::WriteAlignedBytes(const void* pData, int32_t nBytes, int32_t k) noexcept {
    if (nBytes < 0 || (!pData && nBytes > 0) || k < 0 || k > kBitAlignMaxExponent) return 0;
    const int32_t nStart = m_nBitCount;
    const int64_t nUnit = int64_t(8) << k;
    const int64_t nPad = nStart == 0 ? 0 : (nUnit - nStart % nUnit) % nUnit;
    // One growth for padding and bytes: either both are written or nothing is.
    if (!Grow(nPad + int64_t(nBytes) * 8)) return 0;
    if (nBytes > 0) std::memcpy(m_Buffer.m_pData + (nStart + nPad) / 8, pData, size_t(nBytes));
    return int32_t(nPad) + nBytes * 8;
}

int32_t CBitWriter::WriteBitSet(const uint8_t* pBitmap, int32_t nBits, CMemoryBlock* pScratch) noexcept {
    if (!pBitmap || nBits < 1 || nBits > kBitSetMaxBits) return 0;
    const int32_t nDepth = Log2Int(nBits, false);
    const int32_t nLeaves = 1 << nDepth;
    // Inner node k (1 <= k < nLeaves, the root is 1, the children of k are 2k and 2k + 1) is set
    // when a leaf below it is. Node numbers from nLeaves on are the leaves themselves.
    CMemoryBlock temporary(0, 0);
    CMemoryBlock* pNodes = pScratch ? pScratch : &temporary;
    const int32_t nNodeBytes = nLeaves >= 8 ? nLeaves / 8 : 1;
    if (!pNodes->Resize(nNodeBytes)) return 0;
    pNodes->ZeroFill();
    uint8_t* pInner = pNodes->m_pData;
    const int32_t nMapBytes = (nLeaves + 7) / 8;
    for (int32_t nByte = 0; nByte < nMapBytes;) {
        if (nByte + 4 <= nMapBytes) {
            uint32_t nWord;
            std::memcpy(&nWord, pBitmap + nByte, 4);
            if (nWord == 0) {
                nByte += 4;
                continue;
            }
        }
        if (pBitmap[nByte] != 0) {
            for (int32_t nBit = 0; nBit < 8 && nByte * 8 + nBit < nLeaves; ++nBit) {
                const int32_t nLeaf = nByte * 8 + nBit;
                if (!TestMapBit(pBitmap, nLeaf, m_bMsbFirst)) continue;
                for (int32_t nNode = (nLeaves + nLeaf) / 2; nNode >= 1 && !TestMapBit(pInner, nNode, m_bMsbFirst);
                     nNode /= 2) {
                    SetMapBit(pInner, nNode, m_bMsbFirst);
                }
            }
        }
        ++nByte;
    }
    // Pre-order, left child first. Each visit pops one node and pushes at most two, so the stack
    // never holds more than depth + 1 nodes.
    const int32_t nStart = m_nBitCount;
    int32_t stack[24];
    int32_t nTop = 0;
    stack[nTop++] = 1;
    while (nTop > 0) {
        const int32_t nNode = stack[--nTop];
        const bool bLeaf = nNode >= nLeaves;
        const bool bSet = bLeaf ? TestMapBit(pBitmap, nNode - nLeaves, m_bMsbFirst) : TestMapBit(pInner, nNode, m_bMsbFirst);
        if (WriteBit(bSet) != 1) {
            SetBitLength(nStart);
            return 0;
        }
        if (bSet && !bLeaf) {
            stack[nTop++] = 2 * nNode + 1;
            stack[nTop++] = 2 * nNode;
        }
    }
    return m_nBitCount - nStart;
}
