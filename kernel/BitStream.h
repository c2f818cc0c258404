// BitStream.h: CBitReader and CBitWriter, the bit-packed readers and writers of wire formats.
#pragma once
#include <cstdint>
#include "kernel/MemoryBlock.h"
#include "platform/XResult.h"

// Bit numbering shared by both classes. Stream bit p lives in byte p / 8. Least-significant-bit
// first (the second reliable-UDP protocol): bit p mod 8 of that byte. Most-significant-bit first
// (WebSocket frame headers): bit 7 - (p mod 8). A field of n bits goes low bit first in LSB-first
// order (ordinary little-endian packing) and high bit first in MSB-first order. Both protocols
// define their packets on top of these primitives, so the bit order, the field order and the group
// layout of variable-length integers are part of the wire formats and must not change.
//
// Grouped variable-length integer (varint): the value is cut into groups from its least
// significant end, the first nFirstBits wide and the later ones nNextBits wide (nFirstBits again
// when nNextBits is 0), each group at most 32 bits and followed by one continuation bit, 1 when
// another group follows. The value 0 is one group of zeros and a 0 bit.
//
// 6-bit text: a length (a field of nLengthBits bits, or a varint (nLengthBits, nNextBits)), then
// one 6-bit alphabet index per character; index 0 (escape) is followed by the character as 8 bits.
// The alphabet: 1-10 "0"-"9", 11-36 "A"-"Z", 37-59 the characters of kString6Punctuation below,
// 60-63 spaces that the writer never chooses.
//
// Nibble checksum: the sum of both 4-bit halves of every byte, modulo 16.

// Widths: fields take 0 to 32 bits; varint groups 1 to 32 (nNextBits 0 means nFirstBits).
inline constexpr int32_t kBitFieldMaxBits = 32;
// Bit sets cover at most this many bits (a tree of depth 19).
inline constexpr int32_t kBitSetMaxBits = 1 << 19;
// Alignment exponents k (2^k bytes) accepted by AlignTo and the aligned byte copies.
inline constexpr int32_t kBitAlignMaxExponent = 24;

// Reads bit-packed data from a byte block it does not own (the caller keeps the bytes alive and
// unchanged while the reader is used). Every read is bounded by the block: a read that would pass
// its end returns false, stores 0 (or nothing, as each method says) and still moves the position
// as if it had read, so a caller may perform a sequence of reads and test the conjunction of their
// results once. No read touches a byte outside the block. One thread at a time.
class CBitReader {
public:
    CBitReader() noexcept = default;
    CBitReader(const CBitReader&) = delete;
    CBitReader& operator=(const CBitReader&) = delete;

    /// @name Set-up and position
    /// @{
    // Forgets the data: all fields 0.
    void Clear() noexcept;
    // Reads nSize bytes at pData from bit 0. A null pointer or a negative size gives an empty
    // block; a block longer than the int32 bit position can address (256 MiB) is cut to that.
    void Init(const void* pData, int32_t nSize, bool bMsbFirst) noexcept;
    // Init over the content of a memory block.
    void InitFromBlock(const CMemoryBlock& block, bool bMsbFirst) noexcept;
    // Moves the position by nBits. False (position unchanged) for a negative count; false when the
    // new position lies past the end (the position moves all the same).
    [[nodiscard]] bool SkipBits(int32_t nBits) noexcept;
    // The position becomes nBits clamped into [0, size x 8]; true when nBits lay in that range.
    bool SetBitPosition(int32_t nBits) noexcept;
    [[nodiscard]] int32_t GetBitPosition() const noexcept { return m_nPosition; }
    // Position >= size x 8.
    bool IsAtEnd() const noexcept { return int64_t(m_nPosition) >= BitSize(); }
    // size x 8 - position; negative after a failed read at the end.
    [[nodiscard]] int64_t GetBitsLeft() const noexcept { return BitSize() - m_nPosition; }
    // (position + 7) / 8.
    int32_t GetBytesUsed() const noexcept { return int32_t((int64_t(m_nPosition) + 7) / 8); }
    // The byte holding the position; the end of the block when the position lies past it.
    const uint8_t* GetBytePointer() const noexcept;
    // Rounds a position above 0 up to a multiple of 2^k bytes. False for k outside
    // [0, kBitAlignMaxExponent] (position unchanged) and when the new position lies past the end.
    [[nodiscard]] bool AlignTo(int32_t k) noexcept;
    /// @}

    /// @name Reads
    /// @{
    // One bit. Past the end: *pBit = false and false; the position advances in both cases.
    [[nodiscard]] bool ReadBit(bool* pBit) noexcept;
    // A field of nBits (0 to 32) bits. When fewer bits remain: *pValue = 0, false, and the position
    // still advances by nBits. False with *pValue = 0 and no move for a width outside [0, 32].
    [[nodiscard]] bool ReadBits(uint32_t* pValue, int32_t nBits) noexcept;
    // A varint. False when the data ends inside it (*pValue keeps the groups read before), when a
    // group lies beyond bit 63 or carries set bits above it (*pValue keeps the groups that fitted;
    // the position is after the offending group and its continuation bit), or for widths outside
    // the rules above (*pValue = 0, no move).
    [[nodiscard]] bool ReadVarUInt64(uint64_t* pValue, int32_t nFirstBits, int32_t nNextBits) noexcept;
    // The same for a 32-bit value: groups beyond bit 31 fail.
    [[nodiscard]] bool ReadVarUInt32(uint32_t* pValue, int32_t nFirstBits, int32_t nNextBits) noexcept;
    // A sign bit (1: not negative), then the magnitude as ReadVarUInt32. False with *pValue = 0 when
    // the sign cannot be read, and when the magnitude does not fit an int32 of that sign.
    [[nodiscard]] bool ReadVarInt(int32_t* pValue, int32_t nFirstBits, int32_t nNextBits) noexcept;
    // A 6-bit text into pBuffer, which holds nCapacity characters; no terminator is stored.
    // Returns the number of characters stored (the whole text was read); XRES_ENDOFSTREAM when the
    // length or a character could not be read (the characters read before stay in the buffer);
    // XRES_TOOLARGE when the announced length exceeds nCapacity (nothing is stored; the position is
    // after the length); XRES_INVALIDARG for a null buffer with a capacity, a negative capacity or
    // widths outside the rules (a fixed length takes 1 to 32 bits).
    [[nodiscard]] int32_t ReadString6(char* pBuffer, int32_t nCapacity, int32_t nLengthBits, bool bFixedLength,
                                      int32_t nNextBits) noexcept;
    // The nibble checksum of everything read so far: whole bytes, and of a byte the position lies
    // in, the bits already read (the low bits in LSB-first order, the high ones in MSB-first). False
    // when the position lies past the end (the sum then covers the whole block).
    [[nodiscard]] bool ComputeChecksum(int32_t* pSum) noexcept;
    // Reads a 4-bit checksum; *pbOk when it equals ComputeChecksum before the read. False (and
    // *pbOk false) when the 4 bits cannot be read.
    [[nodiscard]] bool VerifyChecksum(bool* pbOk) noexcept;
    // nBytes 8-bit fields into pBuffer; stops at the first one that fails (it reads as 0 and the
    // bytes after it are left as they were). True for nBytes <= 0.
    [[nodiscard]] bool ReadBytes(char* pBuffer, int32_t nBytes) noexcept;
    // nBits / 8 bytes, then the nBits mod 8 remaining bits as the low bits of one more byte (its
    // high bits 0). False as ReadBytes; true for nBits <= 0.
    [[nodiscard]] bool ReadBitsToBuffer(char* pBuffer, int32_t nBits) noexcept;
    // AlignTo(k), then nBytes whole bytes copied to pDst (skipped when pDst is null). False when
    // they are not all there: pDst is then zero-filled and the position still advances by nBytes.
    // False (no move) for nBytes < 0 or k outside [0, kBitAlignMaxExponent].
    [[nodiscard]] bool ReadAlignedBytes(void* pDst, int32_t nBytes, int32_t k) noexcept;
    // A sparse bit set (see CBitWriter::WriteBitSet) into pBitmap of nBits bits ((nBits + 7) / 8
    // bytes, zero-filled first; bits set in the stream's bit order). False when the stream ends
    // early, and (bitmap untouched, no move) for nBits outside [1, kBitSetMaxBits].
    [[nodiscard]] bool ReadBitSet(uint8_t* pBitmap, int32_t nBits) noexcept;
    /// @}

    // Inserts the index of every set bit of pBitmap (nBits bits, in this reader's bit order) into
    // pList, an ascending array of int32 values (length / 4 entries): each index goes after the
    // last entry smaller than it (first when there is none). False when memory ran out (the list
    // keeps the indexes inserted before).
    [[nodiscard]] bool InsertSetBitIndices(const uint8_t* pBitmap, int32_t nBits, CMemoryBlock* pList) const noexcept;

private:
    [[nodiscard]] int64_t BitSize() const noexcept { return int64_t(m_nSize) * 8; }
    // Adds nBits (>= 0) to the position, saturating at INT32_MAX so that endless failed reads
    // cannot wrap it back into the block.
    void Advance(int64_t nBits) noexcept;
    // True when nBits (>= 0) bits from the position lie inside the block.
    bool HasBits(int64_t nBits) const noexcept { return int64_t(m_nPosition) + nBits <= BitSize(); }
    // A field of nBits (0 to 32) bits at the position, which the caller has checked; no move.
    uint32_t PeekBits(int32_t nBits) const noexcept;
    bool ReadVarUInt(uint64_t* pValue, int32_t nFirstBits, int32_t nNextBits, int32_t nWidth) noexcept;

    int32_t m_nPosition = 0;           // bits read so far; past the end after a failed read
    const uint8_t* m_pData = nullptr;  // not owned
    int32_t m_nSize = 0;               // bytes at m_pData
    bool m_bMsbFirst = false;
};

// Writes bit-packed data into a buffer it owns. The buffer is always (bit count + 7) / 8 bytes
// long and the bits of the last byte not yet written are 0. The buffer grows through CMemoryBlock;
// when memory runs out, or the bit count would pass INT32_MAX, a write adds nothing and returns
// 0 bits written (the stream stays as it was). One thread at a time.
class CBitWriter {
public:
    // Empty, LSB-first.
    CBitWriter() noexcept;
    CBitWriter(const CBitWriter&) = delete;
    CBitWriter& operator=(const CBitWriter&) = delete;

    /// @name Buffer
    /// @{
    // Empties the buffer and sets the bit order for what follows.
    void Reset(bool bMsbFirst) noexcept;
    // Truncates or extends (with 0 bits) to nBits bits; the bits of the last byte beyond them
    // become 0. Nothing for a negative count or when memory ran out.
    void SetBitLength(int32_t nBits) noexcept;
    int32_t GetBitLength() const noexcept { return m_nBitCount; }
    const uint8_t* GetData() const noexcept { return m_Buffer.m_pData; }
    int32_t GetByteLength() const noexcept { return m_Buffer.m_nLength; }
    bool IsMsbFirst() const noexcept { return m_bMsbFirst; }
    /// @}

    /// @name Writes; each returns the bits written
    /// @{
    int32_t WriteBit(bool bBit) noexcept;
    // The low nBits (0 to 32) bits of nValue; 0 for a width outside that range.
    int32_t WriteBits(uint32_t nValue, int32_t nBits) noexcept;
    // A varint of a value that is not negative. 0 (nothing written) for a negative value or widths
    // outside the rules.
    int32_t WriteVarUInt64(int64_t nValue, int32_t nFirstBits, int32_t nNextBits) noexcept;
    int32_t WriteVarUInt32(uint32_t nValue, int32_t nFirstBits, int32_t nNextBits) noexcept;
    // A sign bit (1: not negative), then WriteVarUInt32 of the magnitude.
    int32_t WriteVarInt(int32_t nValue, int32_t nFirstBits, int32_t nNextBits) noexcept;
    // A 6-bit text of nLength characters (-1: up to the NUL; a null text is empty). Without bExact,
    // a-z become A-Z and characters outside the alphabet become "_"; with it they are escaped. A
    // fixed length field that cannot hold the length writes the first 2^nLengthBits - 1 characters
    // only, so that the reader never sees a length that disagrees with the characters. 0 (nothing
    // written) for widths outside the rules (a fixed length takes 1 to 32 bits).
    [[nodiscard]] int32_t WriteString6(const char* pText, int32_t nLengthBits, bool bExact, int32_t nLength, bool bFixedLength,
                         int32_t nNextBits) noexcept;
    // The nibble checksum of all bytes written, as 4 bits.
    int32_t WriteChecksum() noexcept;
    // nBytes 8-bit fields.
    int32_t WriteBytes(const uint8_t* pData, int32_t nBytes) noexcept;
    // nBits / 8 whole bytes, then the low nBits mod 8 bits of the next byte.
    int32_t WriteBitsFromBuffer(const uint8_t* pData, int32_t nBits) noexcept;
    // 0 bits until the bit count is a multiple of 2^k bytes (nothing at bit count 0). 0 for k
    // outside [0, kBitAlignMaxExponent].
    int32_t AlignTo(int32_t k) noexcept;
    // AlignTo(k), then nBytes raw bytes; the alignment bits plus nBytes x 8.
    int32_t WriteAlignedBytes(const void* pData, int32_t nBytes, int32_t k) noexcept;
    // A sparse bit set of the first 2^floor(log2 nBits) bits of pBitmap (stream bit order) as a
    // depth-first tree: one bit per visited node, 1 when a leaf below it is set; the children of a
    // node are visited (left first) only when its bit is 1, and a leaf's bit is the bitmap bit. An
    // empty set is the single bit 0. pScratch (resized and zero-filled) holds the tree's inner nodes;
    // null uses a temporary block. 0 for nBits outside [1, kBitSetMaxBits].
    int32_t WriteBitSet(const uint8_t* pBitmap, int32_t nBits, CMemoryBlock* pScratch) noexcept;
    /// @}

private:
    // Grows the stream by nBits zero bits; false (nothing changed) when that is not possible.
    [[nodiscard]] bool Grow(int64_t nBits) noexcept;
    // Or-s the low nBits (0 to 32) of nValue in at bit position nPos, which lies inside the buffer.
    void PutBits(int32_t nPos, uint32_t nValue, int32_t nBits) noexcept;

    int32_t m_nBitCount = 0;  // the write position
    CMemoryBlock m_Buffer;    // (m_nBitCount + 7) / 8 bytes
    bool m_bMsbFirst = false;
};

// The 23 characters of 6-bit alphabet indexes 37 to 59, in index order.
inline constexpr char kString6Punctuation[] = " .,:;=+-_!?()<>*&%$\"/'\\";

// The nibble checksum of n bytes (0 to 15).
int32_t NibbleChecksum(const uint8_t* pData, int32_t n) noexcept;
