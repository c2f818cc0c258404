// BitReaderFuzz.cpp: libFuzzer target for CBitReader: a script of reads runs over arbitrary bytes,
// every read must stay inside the block, and what was read successfully must come back unchanged
// after CBitWriter writes it again.
//
// Input: byte 0 picks the bit order (bit 0: MSB-first); byte 1 is the length of the script that
// follows; the rest is the stream. Each script step is an operation byte and a parameter byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "kernel/BitStream.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "BitReaderFuzz", __LINE__)

// Exact-size buffers from malloc, so that AddressSanitizer sees a write one byte past the end.
uint8_t* AllocBytes(int32_t n) { return static_cast<uint8_t*>(std::malloc(size_t(n > 0 ? n : 1))); }

enum EOp : uint8_t {
    EOp_Bit,
    EOp_Bits,
    EOp_VarUInt32,
    EOp_VarUInt64,
    EOp_VarInt,
    EOp_String6,
    EOp_Checksum,
    EOp_Bytes,
    EOp_BitsToBuffer,
    EOp_Skip,
    EOp_Align,
    EOp_AlignedBytes,
    EOp_BitSet,
    EOp_Count
};

// A successful read, kept to be written again and read back.
struct SItem {
    EOp nOp;
    int32_t nA = 0, nB = 0;  // widths or counts, as the operation uses them
    bool bFlag = false;
    uint64_t nValue = 0;
    std::string bytes;  // texts, byte runs and bitmaps
};

// Group widths of a varint from one parameter byte: the first 1 to 32 bits, the later 0 to 7.
int32_t FirstWidth(uint8_t nParam) { return 1 + (nParam & 31); }
int32_t NextWidth(uint8_t nParam) { return nParam >> 5; }

// Checks that the reader's position never left the addressable range and that the byte
// pointer stays inside the block.
void CheckReader(const CBitReader& reader, const uint8_t* pData, int32_t nSize) {
    Check(reader.GetBitPosition() >= 0);
    const uint8_t* p = reader.GetBytePointer();
    Check(nSize == 0 || (p >= pData && p <= pData + nSize));
}

// Reads one item of the kind recorded and compares it with the record.
void ReadBack(CBitReader& reader, const SItem& item) {
    switch (item.nOp) {
        case EOp_Bit: {
            bool b = false;
            Check(reader.ReadBit(&b) && uint64_t(b) == item.nValue);
            break;
        }
        case EOp_Bits: {
            uint32_t v = 0;
            Check(reader.ReadBits(&v, item.nA) && v == item.nValue);
            break;
        }
        case EOp_VarUInt32: {
            uint32_t v = 0;
            Check(reader.ReadVarUInt32(&v, item.nA, item.nB) && v == item.nValue);
            break;
        }
        case EOp_VarUInt64: {
            uint64_t v = 0;
            Check(reader.ReadVarUInt64(&v, item.nA, item.nB) && v == item.nValue);
            break;
        }
        case EOp_VarInt: {
            int32_t v = 0;
            Check(reader.ReadVarInt(&v, item.nA, item.nB) && int64_t(v) == int64_t(item.nValue));
            break;
        }
        case EOp_String6: {
            std::string text(item.bytes.size() + 1, '\0');
            const int32_t n = reader.ReadString6(text.data(), int32_t(text.size()), item.nA, item.bFlag, item.nB);
            Check(n == int32_t(item.bytes.size()) && text.compare(0, size_t(n), item.bytes) == 0);
            break;
        }
        case EOp_Bytes: {
            std::string bytes(item.bytes.size(), '\0');
            Check(reader.ReadBytes(bytes.data(), int32_t(bytes.size())) && bytes == item.bytes);
            break;
        }
        case EOp_BitSet: {
            std::string map(item.bytes.size(), '\0');
            Check(reader.ReadBitSet(reinterpret_cast<uint8_t*>(map.data()), item.nA) && map == item.bytes);
            break;
        }
        default:
            break;
    }
}

void WriteItem(CBitWriter& writer, const SItem& item) {
    switch (item.nOp) {
        case EOp_Bit:
            Check(writer.WriteBit(item.nValue != 0) == 1);
            break;
        case EOp_Bits:
            Check(writer.WriteBits(uint32_t(item.nValue), item.nA) == item.nA);
            break;
        case EOp_VarUInt32:
            Check(writer.WriteVarUInt32(uint32_t(item.nValue), item.nA, item.nB) > 0);
            break;
        case EOp_VarUInt64:
            // The writer takes values below 2^63 only; larger ones are read but never written back.
            if (item.nValue > uint64_t(INT64_MAX)) return;
            Check(writer.WriteVarUInt64(int64_t(item.nValue), item.nA, item.nB) > 0);
            break;
        case EOp_VarInt:
            Check(writer.WriteVarInt(int32_t(int64_t(item.nValue)), item.nA, item.nB) > 0);
            break;
        case EOp_String6:
            // A fixed length field may be too narrow for nothing: the length came from it.
            Check(writer.WriteString6(item.bytes.data(), item.nA, true, int32_t(item.bytes.size()), item.bFlag,
                                      item.nB) > 0);
            break;
        case EOp_Bytes:
            if (!item.bytes.empty()) {
                Check(writer.WriteBytes(reinterpret_cast<const uint8_t*>(item.bytes.data()),
                                        int32_t(item.bytes.size())) == int32_t(item.bytes.size()) * 8);
            }
            break;
        case EOp_BitSet:
            Check(writer.WriteBitSet(reinterpret_cast<const uint8_t*>(item.bytes.data()), item.nA, nullptr) > 0);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nInput) {
    if (nInput < 2 || nInput > (1u << 16)) return 0;
    const bool bMsb = (pInput[0] & 1) != 0;
    const size_t nScript = pInput[1] * 2u < nInput - 2 ? pInput[1] * 2u : (nInput - 2) & ~size_t(1);
    const uint8_t* pScript = pInput + 2;
    const int32_t nSize = int32_t(nInput - 2 - nScript);
    uint8_t* pData = AllocBytes(nSize);
    if (nSize > 0) std::memcpy(pData, pInput + 2 + nScript, size_t(nSize));

    CBitReader reader;
    reader.Init(pData, nSize, bMsb);
    // Successful reads of values; positions do not matter to them, so skips, alignments and failed
    // reads in between leave them comparable with their replay.
    std::vector<SItem> items;

    for (size_t i = 0; i + 1 < nScript; i += 2) {
        const EOp nOp = EOp(pScript[i] % EOp_Count);
        const uint8_t nParam = pScript[i + 1];
        const int32_t nBefore = reader.GetBitPosition();
        SItem item;
        item.nOp = nOp;
        bool bOk = false;
        switch (nOp) {
            case EOp_Bit: {
                bool b = true;
                bOk = reader.ReadBit(&b);
                Check(bOk || !b);
                item.nValue = b;
                break;
            }
            case EOp_Bits: {
                uint32_t v = 1;
                item.nA = nParam % 34;  // 33 must be refused
                bOk = reader.ReadBits(&v, item.nA);
                Check(bOk || v == 0);
                Check(item.nA > 32 ? !bOk : true);
                Check(item.nA >= 32 || v < (1u << item.nA));
                item.nValue = v;
                break;
            }
            case EOp_VarUInt32: {
                uint32_t v = 0;
                item.nA = FirstWidth(nParam);
                item.nB = NextWidth(nParam);
                bOk = reader.ReadVarUInt32(&v, item.nA, item.nB);
                item.nValue = v;
                break;
            }
            case EOp_VarUInt64: {
                uint64_t v = 0;
                item.nA = FirstWidth(nParam);
                item.nB = NextWidth(nParam);
                bOk = reader.ReadVarUInt64(&v, item.nA, item.nB);
                item.nValue = v;
                break;
            }
            case EOp_VarInt: {
                int32_t v = 0;
                item.nA = FirstWidth(nParam);
                item.nB = NextWidth(nParam);
                bOk = reader.ReadVarInt(&v, item.nA, item.nB);
                Check(bOk || v == 0);
                item.nValue = uint64_t(int64_t(v));
                break;
            }
            case EOp_String6: {
                const int32_t nCapacity = nParam % 24;
                item.bFlag = (nParam & 0x80) != 0;
                item.nA = 1 + (nParam >> 3) % (item.bFlag ? 16 : 8);
                item.nB = (nParam >> 5) & 3;
                char* pBuffer = reinterpret_cast<char*>(AllocBytes(nCapacity));
                const int32_t n = reader.ReadString6(pBuffer, nCapacity, item.nA, item.bFlag, item.nB);
                Check(n <= nCapacity);
                bOk = n >= 0;
                if (bOk) item.bytes.assign(pBuffer, size_t(n));
                std::free(pBuffer);
                break;
            }
            case EOp_Checksum: {
                int32_t nSum = -1;
                const bool bInside = reader.ComputeChecksum(&nSum);
                Check(nSum >= 0 && nSum < 16);
                Check(bInside == (reader.GetBitsLeft() >= 0));
                bool bMatch = false;
                bOk = reader.VerifyChecksum(&bMatch);
                Check(bOk || !bMatch);
                break;
            }
            case EOp_Bytes: {
                const int32_t n = nParam % 16;
                char* pBuffer = reinterpret_cast<char*>(AllocBytes(n));
                bOk = reader.ReadBytes(pBuffer, n);
                if (bOk) item.bytes.assign(pBuffer, size_t(n));
                std::free(pBuffer);
                break;
            }
            case EOp_BitsToBuffer: {
                const int32_t nBits = nParam % 80;
                char* pBuffer = reinterpret_cast<char*>(AllocBytes((nBits + 7) / 8));
                bOk = reader.ReadBitsToBuffer(pBuffer, nBits);
                std::free(pBuffer);
                break;
            }
            case EOp_Skip: {
                if (nParam & 0x80) {
                    (void)reader.SetBitPosition(int32_t(nParam & 0x7F) - 8);
                } else {
                    (void)reader.SkipBits(nParam);
                }
                break;
            }
            case EOp_Align: {
                (void)reader.AlignTo(nParam % 5);
                break;
            }
            case EOp_AlignedBytes: {
                const int32_t n = nParam % 16;
                uint8_t* pBuffer = (nParam & 0x80) ? nullptr : AllocBytes(n);
                bOk = reader.ReadAlignedBytes(pBuffer, n, (nParam >> 4) % 4);
                std::free(pBuffer);
                break;
            }
            case EOp_BitSet: {
                item.nA = 1 << (nParam % 13);
                const int32_t nBytes = (item.nA + 7) / 8;
                uint8_t* pMap = AllocBytes(nBytes);
                bOk = reader.ReadBitSet(pMap, item.nA);
                if (bOk) {
                    // Only bits below the count are ever set.
                    for (int32_t nBit = item.nA; nBit < nBytes * 8; ++nBit) {
                        Check(((pMap[nBit / 8] >> (bMsb ? 7 - nBit % 8 : nBit % 8)) & 1) == 0);
                    }
                    // The indexes of the set bits come out ascending, one per set bit.
                    CMemoryBlock list(0, 0);
                    Check(reader.InsertSetBitIndices(pMap, item.nA, &list));
                    int32_t nSetBits = 0;
                    for (int32_t nByte = 0; nByte < nBytes; ++nByte) nSetBits += __builtin_popcount(pMap[nByte]);
                    Check(list.m_nLength == nSetBits * 4);
                    for (int32_t k = 1; k < nSetBits; ++k) {
                        int32_t a, b;
                        std::memcpy(&a, list.m_pData + (k - 1) * 4, 4);
                        std::memcpy(&b, list.m_pData + k * 4, 4);
                        Check(a < b && b < item.nA);
                    }
                    item.bytes.assign(reinterpret_cast<const char*>(pMap), size_t(nBytes));
                }
                std::free(pMap);
                break;
            }
            default:
                break;
        }
        CheckReader(reader, pData, nSize);
        // A successful read that took bits never ends past the block (reading nothing succeeds anywhere).
        if (bOk && reader.GetBitPosition() != nBefore) Check(reader.GetBitsLeft() >= 0);
        // Checksums depend on everything read before them, and buffers of bits are not kept.
        if (bOk && nOp != EOp_Checksum && nOp != EOp_BitsToBuffer && nOp != EOp_AlignedBytes) {
            items.push_back(item);
        }
    }

    // What was read comes back unchanged through the writer, in the same bit order.
    CBitWriter writer;
    writer.Reset(bMsb);
    for (const SItem& item : items) WriteItem(writer, item);
    Check(writer.GetByteLength() == (writer.GetBitLength() + 7) / 8);
    CBitReader back;
    back.Init(writer.GetData(), writer.GetByteLength(), bMsb);
    for (const SItem& item : items) {
        if (item.nOp == EOp_VarUInt64 && item.nValue > uint64_t(INT64_MAX)) continue;
        ReadBack(back, item);
    }
    Check(back.GetBitsLeft() >= 0 && back.GetBitsLeft() < 8);

    std::free(pData);
    return 0;
}
