// BitStreamTest.cpp: tests of CBitReader and CBitWriter: layouts, round trips and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/BitStream.h"

namespace {

// The writer's bytes as a vector, for comparisons.
std::vector<uint8_t> Bytes(const CBitWriter& writer) {
    return std::vector<uint8_t>(writer.GetData(), writer.GetData() + writer.GetByteLength());
}

// The bits of the writer in stream order, as a text of 0 and 1.
std::string BitText(const CBitWriter& writer) {
    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), writer.IsMsbFirst());
    std::string s;
    for (int32_t i = 0; i < writer.GetBitLength(); ++i) {
        bool b = false;
        EXPECT_TRUE(reader.ReadBit(&b));
        s += b ? '1' : '0';
    }
    return s;
}

const bool kOrders[] = {false, true};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout on the wire
// ---------------------------------------------------------------------------------------------

TEST(BitStreamTest, LsbFirstFieldsPackLittleEndian) {
    CBitWriter writer;
    EXPECT_EQ(3, writer.WriteBits(5, 3));
    EXPECT_EQ(6, writer.WriteBits(0x3F, 6));
    EXPECT_EQ(9, writer.GetBitLength());
    EXPECT_EQ((std::vector<uint8_t>{0xFD, 0x01}), Bytes(writer));
}

TEST(BitStreamTest, MsbFirstFieldsGoHighBitFirst) {
    CBitWriter writer;
    writer.Reset(true);
    EXPECT_EQ(1, writer.WriteBit(true));
    EXPECT_EQ((std::vector<uint8_t>{0x80}), Bytes(writer));
    // 101 then 111111: 1011 1111 1.
    writer.Reset(true);
    (void)writer.WriteBits(5, 3);
    (void)writer.WriteBits(0x3F, 6);
    EXPECT_EQ((std::vector<uint8_t>{0xBF, 0x80}), Bytes(writer));
    // A 16-bit field at an odd offset straddles three bytes.
    writer.Reset(true);
    (void)writer.WriteBit(false);
    (void)writer.WriteBits(0xABCD, 16);
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0xE6, 0x80}), Bytes(writer));
}

TEST(BitStreamTest, WriteBitAppendsOrSetsInTheLastByte) {
    CBitWriter writer;
    for (bool b : {true, false, true, true}) (void)writer.WriteBit(b);
    EXPECT_EQ((std::vector<uint8_t>{0x0D}), Bytes(writer));
}

TEST(BitStreamTest, SetBitLengthClearsTheBitsBeyondIt) {
    CBitWriter writer;
    (void)writer.WriteBits(0xFF, 8);
    writer.SetBitLength(3);
    EXPECT_EQ(3, writer.GetBitLength());
    EXPECT_EQ((std::vector<uint8_t>{0x07}), Bytes(writer));

    // MSB-first keeps the high bits.
    writer.Reset(true);
    (void)writer.WriteBits(0xFFFF, 16);
    writer.SetBitLength(3);
    EXPECT_EQ((std::vector<uint8_t>{0xE0}), Bytes(writer));

    // Extending adds zero bits, and later writes land after them.
    writer.SetBitLength(12);
    EXPECT_EQ(12, writer.GetBitLength());
    EXPECT_EQ((std::vector<uint8_t>{0xE0, 0x00}), Bytes(writer));
    (void)writer.WriteBit(true);
    EXPECT_EQ((std::vector<uint8_t>{0xE0, 0x08}), Bytes(writer));

    writer.SetBitLength(-1);  // ignored
    EXPECT_EQ(13, writer.GetBitLength());
}

TEST(BitStreamTest, VarUIntGroupsAndContinuationBits) {
    struct Case {
        const char* szWhat;
        uint32_t nValue;
        int32_t nFirst, nNext;
        const char* szBits;  // in stream order; fields are written low bit first in LSB-first order
    };
    const Case kCases[] = {
        // Zero is one group of zeros and a 0 continuation bit.
        {"zero", 0, 3, 2, "0000"},
        // 9 = 001 in the first group (low bits 1, 0, 0 in LSB-first order), then 01 in the second.
        {"nine", 9, 3, 2, "100" "1" "10" "0"},
        {"fits the first group", 7, 3, 2, "111" "0"},
        // nNext 0 repeats the first width.
        {"next width 0", 9, 3, 0, "100" "1" "100" "0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CBitWriter writer;
        const int32_t nBits = writer.WriteVarUInt32(c.nValue, c.nFirst, c.nNext);
        EXPECT_EQ(int32_t(std::strlen(c.szBits)), nBits);
        EXPECT_EQ(c.szBits, BitText(writer));
        CMemoryBlock block(writer.GetData(), writer.GetByteLength());
        CBitReader reader;
        reader.InitFromBlock(block, false);
        uint32_t nBack = 1234;
        ASSERT_TRUE(reader.ReadVarUInt32(&nBack, c.nFirst, c.nNext));
        EXPECT_EQ(c.nValue, nBack);
        EXPECT_EQ(nBits, reader.GetBitPosition());
    }
}

TEST(BitStreamTest, ReadingNineBitsFromOneByteFails) {
    const uint8_t data[1] = {0xFF};
    CBitReader reader;
    reader.Init(data, 1, false);
    uint32_t v = 123;
    EXPECT_FALSE(reader.ReadBits(&v, 9));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(9, reader.GetBitPosition());
    EXPECT_EQ(-1, reader.GetBitsLeft());
    EXPECT_TRUE(reader.IsAtEnd());
}

// ---------------------------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------------------------

TEST(BitStreamTest, FieldsRoundTripAtEveryWidthAndOffset) {
    struct Case {
        const char* szWhat;
        int32_t nBits;
        uint32_t nValue;
    };
    const Case kCases[] = {
        {"empty field", 0, 0},
        {"one bit", 1, 1},
        {"three bits", 3, 5},
        {"a byte", 8, 0xA5},
        {"nine bits", 9, 0x1FF},
        {"a short", 16, 0xBEEF},
        {"seventeen bits", 17, 0x10001},
        {"thirty-one bits", 31, 0x7FFFFFFF},
        {"a full word", 32, 0xDEADBEEF},
        {"all ones", 32, 0xFFFFFFFF},
        // Bits above the width are not written.
        {"value wider than the field", 4, 0xF3},
    };
    for (bool bMsb : kOrders) {
        for (int32_t nOffset = 0; nOffset < 8; ++nOffset) {
            for (const Case& c : kCases) {
                SCOPED_TRACE(std::string(c.szWhat) + (bMsb ? " msb" : " lsb") + " offset " + std::to_string(nOffset));
                CBitWriter writer;
                writer.Reset(bMsb);
                (void)writer.WriteBits(0x55, nOffset);
                EXPECT_EQ(c.nBits, writer.WriteBits(c.nValue, c.nBits));
                (void)writer.WriteBits(0x3, 2);  // a trailer that must not be disturbed
                EXPECT_EQ(nOffset + c.nBits + 2, writer.GetBitLength());
                EXPECT_EQ((writer.GetBitLength() + 7) / 8, writer.GetByteLength());

                CBitReader reader;
                reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
                uint32_t nLead = 0, nValue = 0, nTrailer = 0;
                ASSERT_TRUE(reader.ReadBits(&nLead, nOffset));
                ASSERT_TRUE(reader.ReadBits(&nValue, c.nBits));
                ASSERT_TRUE(reader.ReadBits(&nTrailer, 2));
                const uint32_t nMask = c.nBits == 32 ? 0xFFFFFFFFu : (1u << c.nBits) - 1;
                EXPECT_EQ(c.nValue & nMask, nValue);
                EXPECT_EQ(0x55u & ((1u << nOffset) - 1), nLead);
                EXPECT_EQ(3u, nTrailer);
                // The unused bits of the last byte are zero: reading them gives 0 and then the end.
                uint32_t nPad = 1;
                const int32_t nPadBits = int32_t(reader.GetBitsLeft());
                EXPECT_TRUE(reader.ReadBits(&nPad, nPadBits));
                EXPECT_EQ(0u, nPad);
                EXPECT_TRUE(reader.IsAtEnd());
            }
        }
    }
}

TEST(BitStreamTest, VarIntegersRoundTrip) {
    struct Case {
        const char* szWhat;
        uint64_t nValue;
        int32_t nFirst, nNext;
    };
    const Case kCases[] = {
        {"zero", 0, 3, 2},
        {"nine", 9, 3, 2},
        {"one group exactly", 255, 8, 8},
        {"two groups", 256, 8, 8},
        {"uint32 max by small groups", 0xFFFFFFFFu, 3, 2},
        {"uint32 max by 32-bit groups", 0xFFFFFFFFu, 32, 32},
        {"one-bit groups", 0x80000001u, 1, 1},
        {"int64 max", 0x7FFFFFFFFFFFFFFFull, 7, 7},
        {"int64 max by 32-bit groups", 0x7FFFFFFFFFFFFFFFull, 32, 0},
        // 3-bit groups end at bit 65: the last group is partly beyond bit 63, but its high bits are 0.
        {"last group straddles the width", 0x7000000000000000ull, 3, 3},
    };
    for (bool bMsb : kOrders) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.szWhat) + (bMsb ? " msb" : " lsb"));
            CBitWriter writer;
            writer.Reset(bMsb);
            EXPECT_GT(writer.WriteVarUInt64(int64_t(c.nValue), c.nFirst, c.nNext), 0);
            const bool b32 = c.nValue <= 0xFFFFFFFFu;
            if (b32) {
                EXPECT_GT(writer.WriteVarUInt32(uint32_t(c.nValue), c.nFirst, c.nNext), 0);
            }

            CBitReader reader;
            reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
            uint64_t n64 = 0;
            ASSERT_TRUE(reader.ReadVarUInt64(&n64, c.nFirst, c.nNext));
            EXPECT_EQ(c.nValue, n64);
            if (b32) {
                uint32_t n32 = 0;
                ASSERT_TRUE(reader.ReadVarUInt32(&n32, c.nFirst, c.nNext));
                EXPECT_EQ(uint32_t(c.nValue), n32);
            }
            EXPECT_EQ(writer.GetBitLength(), reader.GetBitPosition());
        }
    }
}

TEST(BitStreamTest, SignedVarIntegersRoundTrip) {
    const int32_t kValues[] = {0, 1, -1, 9, -9, 1000000, -1000000, INT32_MAX, INT32_MIN, INT32_MIN + 1};
    for (bool bMsb : kOrders) {
        CBitWriter writer;
        writer.Reset(bMsb);
        for (int32_t v : kValues) EXPECT_GT(writer.WriteVarInt(v, 4, 6), 1);
        CBitReader reader;
        reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
        for (int32_t v : kValues) {
            SCOPED_TRACE(v);
            int32_t nRead = 0;
            ASSERT_TRUE(reader.ReadVarInt(&nRead, 4, 6));
            EXPECT_EQ(v, nRead);
        }
    }
    // The sign bit comes first: 1 for a value that is not negative.
    CBitWriter writer;
    EXPECT_EQ(5, writer.WriteVarInt(-3, 3, 2));
    EXPECT_EQ("0" "110" "0", BitText(writer));
}

TEST(BitStreamTest, String6RoundTripsAndMapsTheAlphabet) {
    struct Case {
        const char* szWhat;
        const char* szText;
        bool bExact;
        const char* szExpected;
    };
    const Case kCases[] = {
        {"digits and capitals", "AZ09", false, "AZ09"},
        {"every punctuation character", kString6Punctuation, false, kString6Punctuation},
        // Without exact, lower case becomes upper case and unknown characters become "_".
        {"folded", "ab#c", false, "AB_C"},
        // With exact, they are escaped and come back as they were, bytes above 0x7F included.
        {"escaped", "ab#c\xE9", true, "ab#c\xE9"},
        {"empty", "", true, ""},
    };
    for (bool bMsb : kOrders) {
        for (bool bFixed : {false, true}) {
            for (const Case& c : kCases) {
                SCOPED_TRACE(std::string(c.szWhat) + (bMsb ? " msb" : " lsb") + (bFixed ? " fixed" : " varint"));
                CBitWriter writer;
                writer.Reset(bMsb);
                EXPECT_GT(writer.WriteString6(c.szText, 5, c.bExact, -1, bFixed, 3), 0);
                CBitReader reader;
                reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
                char buffer[32];
                const int32_t n = reader.ReadString6(buffer, int32_t(sizeof(buffer)), 5, bFixed, 3);
                ASSERT_EQ(int32_t(std::strlen(c.szExpected)), n);
                EXPECT_EQ(std::string(c.szExpected), std::string(buffer, size_t(n)));
                EXPECT_EQ(writer.GetBitLength(), reader.GetBitPosition());
            }
        }
    }
}

TEST(BitStreamTest, String6WritesIndexesOrEscapes) {
    // "ab" without exact: the length, then indexes 11 and 12.
    CBitWriter writer;
    EXPECT_EQ(4 + 12, writer.WriteString6("ab", 4, false, -1, true, 0));
    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    uint32_t nLength = 0, a = 0, b = 0;
    ASSERT_TRUE(reader.ReadBits(&nLength, 4) && reader.ReadBits(&a, 6) && reader.ReadBits(&b, 6));
    EXPECT_EQ(2u, nLength);
    EXPECT_EQ(11u, a);
    EXPECT_EQ(12u, b);

    // With exact: index 0 and the character code, twice.
    writer.Reset(false);
    EXPECT_EQ(4 + 28, writer.WriteString6("ab", 4, true, -1, true, 0));
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    uint32_t e1 = 1, c1 = 0, e2 = 1, c2 = 0;
    ASSERT_TRUE(reader.ReadBits(&nLength, 4) && reader.ReadBits(&e1, 6) && reader.ReadBits(&c1, 8) &&
                reader.ReadBits(&e2, 6) && reader.ReadBits(&c2, 8));
    EXPECT_EQ(0u, e1);
    EXPECT_EQ(0x61u, c1);
    EXPECT_EQ(0u, e2);
    EXPECT_EQ(0x62u, c2);

    // A space is index 37; indexes 60-63 read as spaces too.
    writer.Reset(false);
    (void)writer.WriteString6(" ", 4, false, -1, true, 0);
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    ASSERT_TRUE(reader.ReadBits(&nLength, 4) && reader.ReadBits(&a, 6));
    EXPECT_EQ(37u, a);
    writer.Reset(false);
    (void)writer.WriteBits(2, 4);
    (void)writer.WriteBits(60, 6);
    (void)writer.WriteBits(63, 6);
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    char buffer[2];
    ASSERT_EQ(2, reader.ReadString6(buffer, 2, 4, true, 0));
    EXPECT_EQ(' ', buffer[0]);
    EXPECT_EQ(' ', buffer[1]);
}

TEST(BitStreamTest, String6LongerThanAFixedLengthFieldIsCut) {
    // A 2-bit length holds at most 3: the text is cut so that length and characters agree.
    CBitWriter writer;
    EXPECT_EQ(2 + 3 * 6, writer.WriteString6("ABCDE", 2, false, -1, true, 0));
    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    char buffer[8];
    ASSERT_EQ(3, reader.ReadString6(buffer, 8, 2, true, 0));
    EXPECT_EQ("ABC", std::string(buffer, 3));
    // An explicit length takes only that many characters.
    writer.Reset(false);
    (void)writer.WriteString6("ABCDE", 4, false, 2, true, 0);
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    ASSERT_EQ(2, reader.ReadString6(buffer, 8, 4, true, 0));
    EXPECT_EQ("AB", std::string(buffer, 2));
}

TEST(BitStreamTest, ChecksumCoversWhatWasWrittenAndRead) {
    for (bool bMsb : kOrders) {
        SCOPED_TRACE(bMsb ? "msb" : "lsb");
        for (int32_t nBits : {0, 3, 8, 13, 64, 77, 200}) {
            SCOPED_TRACE(nBits);
            CBitWriter writer;
            writer.Reset(bMsb);
            for (int32_t i = 0; i < nBits; ++i) (void)writer.WriteBit(((i * 7) % 5) < 2);
            const int32_t nSum = NibbleChecksum(writer.GetData(), writer.GetByteLength());
            EXPECT_EQ(4, writer.WriteChecksum());

            CBitReader reader;
            reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
            ASSERT_TRUE(reader.SkipBits(nBits));
            int32_t nComputed = -1;
            EXPECT_TRUE(reader.ComputeChecksum(&nComputed));
            EXPECT_EQ(nSum, nComputed);
            bool bOk = false;
            EXPECT_TRUE(reader.VerifyChecksum(&bOk));
            EXPECT_TRUE(bOk);
        }
    }
    // A flipped bit is noticed.
    CBitWriter writer;
    (void)writer.WriteBits(0x1234, 16);
    (void)writer.WriteChecksum();
    std::vector<uint8_t> bytes = Bytes(writer);
    bytes[0] ^= 0x01;
    CBitReader reader;
    reader.Init(bytes.data(), int32_t(bytes.size()), false);
    ASSERT_TRUE(reader.SkipBits(16));
    bool bOk = true;
    EXPECT_TRUE(reader.VerifyChecksum(&bOk));
    EXPECT_FALSE(bOk);
}

TEST(BitStreamTest, NibbleChecksumAddsBothHalvesOfEveryByte) {
    std::vector<uint8_t> bytes(37);
    int32_t nExpected = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = uint8_t(i * 37 + 11);
        nExpected += (bytes[i] & 0x0F) + (bytes[i] >> 4);
    }
    EXPECT_EQ(nExpected % 16, NibbleChecksum(bytes.data(), int32_t(bytes.size())));
    EXPECT_EQ(0, NibbleChecksum(nullptr, 0));
}

TEST(BitStreamTest, BytesAndBufferBitsRoundTrip) {
    const uint8_t kData[] = {0x01, 0x80, 0xFF, 0x5A, 0xC3};
    for (bool bMsb : kOrders) {
        SCOPED_TRACE(bMsb ? "msb" : "lsb");
        CBitWriter writer;
        writer.Reset(bMsb);
        (void)writer.WriteBit(true);  // everything below is off byte boundaries
        EXPECT_EQ(40, writer.WriteBytes(kData, 5));
        EXPECT_EQ(21, writer.WriteBitsFromBuffer(kData, 21));
        CBitReader reader;
        reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
        ASSERT_TRUE(reader.SkipBits(1));
        char bytes[5];
        ASSERT_TRUE(reader.ReadBytes(bytes, 5));
        EXPECT_EQ(0, std::memcmp(bytes, kData, 5));
        char bits[3] = {0, 0, 0x7F};
        ASSERT_TRUE(reader.ReadBitsToBuffer(bits, 21));
        EXPECT_EQ(0, std::memcmp(bits, kData, 2));
        EXPECT_EQ(kData[2] & 0x1F, static_cast<uint8_t>(bits[2]));
    }
}

TEST(BitStreamTest, AlignmentPadsToWholeUnits) {
    CBitWriter writer;
    EXPECT_EQ(0, writer.AlignTo(2));  // nothing at bit count 0
    (void)writer.WriteBits(1, 3);
    EXPECT_EQ(29, writer.AlignTo(2));  // to 4 bytes
    EXPECT_EQ(0, writer.AlignTo(0));
    const uint8_t kPayload[] = {9, 8, 7};
    EXPECT_EQ(32 + 24, writer.WriteAlignedBytes(kPayload, 3, 3));
    EXPECT_EQ(64 + 24, writer.GetBitLength());
    EXPECT_EQ(0, std::memcmp(writer.GetData() + 8, kPayload, 3));

    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    ASSERT_TRUE(reader.SkipBits(3));
    uint8_t payload[3] = {};
    ASSERT_TRUE(reader.ReadAlignedBytes(payload, 3, 3));
    EXPECT_EQ(0, std::memcmp(payload, kPayload, 3));
    EXPECT_TRUE(reader.IsAtEnd());
    // Skipping by a null destination.
    reader.SetBitPosition(1);
    EXPECT_TRUE(reader.ReadAlignedBytes(nullptr, 2, 3));
    EXPECT_EQ(64 + 16, reader.GetBitPosition());
}

TEST(BitStreamTest, BitSetExampleOfEightBits) {
    const uint8_t kMap[1] = {0x20};  // bit 5
    CBitWriter writer;
    EXPECT_EQ(7, writer.WriteBitSet(kMap, 8, nullptr));
    EXPECT_EQ("1011010", BitText(writer));
    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    uint8_t map[1] = {0xFF};
    ASSERT_TRUE(reader.ReadBitSet(map, 8));
    EXPECT_EQ(0x20, map[0]);
}

TEST(BitStreamTest, BitSetsRoundTrip) {
    struct Case {
        const char* szWhat;
        int32_t nBits;
        std::vector<int32_t> set;
    };
    const Case kCases[] = {
        {"empty", 64, {}},
        {"single bit set", 1, {0}},
        {"single bit clear", 1, {}},
        {"two bits", 2, {1}},
        {"full byte", 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"sparse word-sized", 256, {0, 31, 32, 200, 255}},
        {"dense run", 1024, {100, 101, 102, 103, 104, 105, 106, 107, 108, 1023}},
        {"largest", kBitSetMaxBits, {0, 12345, kBitSetMaxBits - 1}},
    };
    for (bool bMsb : kOrders) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.szWhat) + (bMsb ? " msb" : " lsb"));
            const size_t nBytes = size_t((c.nBits + 7) / 8);
            std::vector<uint8_t> map(nBytes, 0);
            for (int32_t i : c.set) map[size_t(i / 8)] |= uint8_t(bMsb ? 0x80 >> (i % 8) : 1 << (i % 8));
            CBitWriter writer;
            writer.Reset(bMsb);
            CMemoryBlock scratch;
            const int32_t nWritten = writer.WriteBitSet(map.data(), c.nBits, &scratch);
            EXPECT_EQ(writer.GetBitLength(), nWritten);
            if (c.set.empty()) {
                EXPECT_EQ(1, nWritten);
            }

            CBitReader reader;
            reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
            std::vector<uint8_t> back(nBytes, 0xAA);
            ASSERT_TRUE(reader.ReadBitSet(back.data(), c.nBits));
            EXPECT_EQ(map, back);
            EXPECT_EQ(nWritten, reader.GetBitPosition());

            // The indexes come out ascending.
            CMemoryBlock list(0, 0);
            ASSERT_TRUE(reader.InsertSetBitIndices(back.data(), c.nBits, &list));
            ASSERT_EQ(int32_t(c.set.size() * 4), list.m_nLength);
            std::vector<int32_t> indexes(c.set.size());
            if (!indexes.empty()) std::memcpy(indexes.data(), list.m_pData, indexes.size() * 4);
            EXPECT_EQ(c.set, indexes);
        }
    }
}

TEST(BitStreamTest, InsertSetBitIndicesMergesIntoAnAscendingList) {
    CMemoryBlock list(0, 0);
    const int32_t kExisting[] = {-5, 3, 40};
    ASSERT_TRUE(list.Assign(kExisting, sizeof(kExisting)));
    const uint8_t kMap[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x81};  // bits 0, 40 and 47
    CBitReader reader;
    ASSERT_TRUE(reader.InsertSetBitIndices(kMap, 48, &list));
    std::vector<int32_t> got(size_t(list.m_nLength / 4));
    std::memcpy(got.data(), list.m_pData, size_t(list.m_nLength));
    // 40 goes before the existing 40: after the last entry smaller than it.
    EXPECT_EQ((std::vector<int32_t>{-5, 0, 3, 40, 40, 47}), got);
    // Bits beyond the count are not looked at.
    CMemoryBlock small(0, 0);
    ASSERT_TRUE(reader.InsertSetBitIndices(kMap, 41, &small));
    EXPECT_EQ(8, small.m_nLength);
}

// ---------------------------------------------------------------------------------------------
// Malformed input and reads past the end
// ---------------------------------------------------------------------------------------------

TEST(BitStreamTest, ReadsPastTheEndFailAndKeepMoving) {
    const uint8_t data[2] = {0xFF, 0xFF};
    CBitReader reader;
    reader.Init(data, 2, false);
    ASSERT_TRUE(reader.SkipBits(15));
    bool b = false;
    EXPECT_TRUE(reader.ReadBit(&b));
    EXPECT_TRUE(b);
    EXPECT_FALSE(reader.ReadBit(&b));
    EXPECT_FALSE(b);
    EXPECT_EQ(17, reader.GetBitPosition());
    uint32_t v = 7;
    EXPECT_FALSE(reader.ReadBits(&v, 32));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(49, reader.GetBitPosition());
    // The byte pointer never leaves the block.
    EXPECT_EQ(data + 2, reader.GetBytePointer());
    EXPECT_EQ(7, reader.GetBytesUsed());

    // ReadBytes stops at the first byte that is not there; it reads as 0.
    reader.Init(data, 2, false);
    ASSERT_TRUE(reader.SkipBits(4));
    char bytes[3] = {'x', 'x', 'x'};
    EXPECT_FALSE(reader.ReadBytes(bytes, 3));
    EXPECT_EQ(char(0xFF), bytes[0]);
    EXPECT_EQ(0, bytes[1]);
    EXPECT_EQ('x', bytes[2]);

    // Aligned bytes past the end: false, zeros, and the position still moves.
    reader.Init(data, 2, false);
    uint8_t out[3] = {1, 2, 3};
    EXPECT_FALSE(reader.ReadAlignedBytes(out, 3, 0));
    EXPECT_EQ(0, out[0] | out[1] | out[2]);
    EXPECT_EQ(24, reader.GetBitPosition());

    // Skips and positions.
    reader.Init(data, 2, false);
    EXPECT_TRUE(reader.SkipBits(16));
    EXPECT_FALSE(reader.SkipBits(1));
    EXPECT_FALSE(reader.SkipBits(-5));  // refused: a reader never moves before the block
    EXPECT_EQ(17, reader.GetBitPosition());
    EXPECT_FALSE(reader.SetBitPosition(-1));
    EXPECT_EQ(0, reader.GetBitPosition());
    EXPECT_FALSE(reader.SetBitPosition(100));
    EXPECT_EQ(16, reader.GetBitPosition());
    // Alignment to 2 bytes from bit 9 ends exactly at the end; to 4 bytes it passes it.
    EXPECT_TRUE(reader.SetBitPosition(9));
    EXPECT_TRUE(reader.AlignTo(1));
    EXPECT_EQ(16, reader.GetBitPosition());
    EXPECT_TRUE(reader.SetBitPosition(9));
    EXPECT_FALSE(reader.AlignTo(2));
    EXPECT_EQ(32, reader.GetBitPosition());
}

TEST(BitStreamTest, AnEmptyOrNullReaderFailsEveryRead) {
    CBitReader reader;
    reader.Init(nullptr, 100, true);  // a null block is empty whatever its size says
    bool b = true;
    uint32_t v = 1;
    uint64_t v64 = 1;
    int32_t n = 1;
    EXPECT_FALSE(reader.ReadBit(&b));
    EXPECT_FALSE(reader.ReadBits(&v, 1));
    EXPECT_FALSE(reader.ReadVarUInt64(&v64, 4, 4));
    EXPECT_FALSE(reader.ReadVarInt(&n, 4, 4));
    EXPECT_EQ(0, n);
    char text[4];
    EXPECT_EQ(XRES_ENDOFSTREAM, reader.ReadString6(text, 4, 4, true, 0));
    uint8_t map[1] = {0xFF};
    EXPECT_FALSE(reader.ReadBitSet(map, 8));
    EXPECT_EQ(0, map[0]);
    int32_t nSum = -1;
    EXPECT_FALSE(reader.ComputeChecksum(&nSum));
    EXPECT_EQ(0, nSum);
    EXPECT_EQ(nullptr, reader.GetBytePointer());
    reader.Clear();
    EXPECT_EQ(0, reader.GetBitPosition());
    EXPECT_TRUE(reader.IsAtEnd());
}

TEST(BitStreamTest, MalformedVarIntegersFail) {
    struct Case {
        const char* szWhat;
        int32_t nWidth;   // 32 or 64: which reader
        int32_t nFirst, nNext;
        std::vector<std::pair<uint32_t, int32_t>> fields;  // (value, bits) written in order
    };
    const Case kCases[] = {
        // Eight 4-bit groups fill 32 bits; a ninth group (even of zeros) runs past the width.
        {"32-bit: a group beyond bit 31", 32, 4, 4,
         {{0xF, 4}, {1, 1}, {0xF, 4}, {1, 1}, {0xF, 4}, {1, 1}, {0xF, 4}, {1, 1},
          {0xF, 4}, {1, 1}, {0xF, 4}, {1, 1}, {0xF, 4}, {1, 1}, {0xF, 4}, {1, 1}, {0, 4}, {0, 1}}},
        // The second 20-bit group covers bits 20-39: its bits above 31 are set.
        {"32-bit: set bits above bit 31", 32, 20, 20, {{1, 20}, {1, 1}, {0x1000, 20}, {0, 1}}},
        // Groups of 31 and 32 bits end at bit 62; the third starts at 63 and has room for one bit.
        {"64-bit: set bits above bit 63", 64, 31, 32, {{1, 31}, {1, 1}, {1, 32}, {1, 1}, {0x2, 32}, {0, 1}}},
        {"64-bit: a third 32-bit group", 64, 32, 32, {{1, 32}, {1, 1}, {1, 32}, {1, 1}, {0, 32}, {0, 1}}},
        // An endless run of continuation bits ends at the width, not at the end of the data.
        {"endless one-bit groups", 32, 1, 1, std::vector<std::pair<uint32_t, int32_t>>(200, {1, 1})},
        // Data that stops inside a group or before a continuation bit.
        {"truncated inside a group", 32, 8, 8, {{0xFF, 8}, {1, 1}, {0x3, 4}}},
        {"truncated before the continuation bit", 64, 8, 8, {{0xFF, 8}}},
    };
    for (bool bMsb : kOrders) {
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.szWhat) + (bMsb ? " msb" : " lsb"));
            CBitWriter writer;
            writer.Reset(bMsb);
            for (const auto& f : c.fields) (void)writer.WriteBits(f.first, f.second);
            CBitReader reader;
            reader.Init(writer.GetData(), writer.GetByteLength(), bMsb);
            if (c.nWidth == 32) {
                uint32_t v = 0;
                EXPECT_FALSE(reader.ReadVarUInt32(&v, c.nFirst, c.nNext));
            } else {
                uint64_t v = 0;
                EXPECT_FALSE(reader.ReadVarUInt64(&v, c.nFirst, c.nNext));
            }
            EXPECT_LE(reader.GetBitPosition(), writer.GetBitLength() + 32 + 1);
        }
    }
}

TEST(BitStreamTest, SignedMagnitudesOutsideInt32Fail) {
    struct Case {
        const char* szWhat;
        bool bNotNegative;
        uint32_t nMagnitude;
        bool bOk;
        int32_t nExpected;
    };
    const Case kCases[] = {
        {"largest positive", true, 0x7FFFFFFF, true, INT32_MAX},
        {"one above", true, 0x80000000u, false, 0},
        {"smallest negative", false, 0x80000000u, true, INT32_MIN},
        {"one below", false, 0x80000001u, false, 0},
        {"negative zero reads as zero", false, 0, true, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CBitWriter writer;
        (void)writer.WriteBit(c.bNotNegative);
        (void)writer.WriteVarUInt32(c.nMagnitude, 16, 16);
        CBitReader reader;
        reader.Init(writer.GetData(), writer.GetByteLength(), false);
        int32_t v = 12345;
        EXPECT_EQ(c.bOk, reader.ReadVarInt(&v, 16, 16));
        EXPECT_EQ(c.nExpected, v);
    }
}

TEST(BitStreamTest, String6LongerThanTheBufferFails) {
    CBitWriter writer;
    (void)writer.WriteString6("HELLO WORLD", 6, false, -1, false, 6);
    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    // Guard bytes around a 5-character buffer: none may change.
    char buffer[9];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(XRES_TOOLARGE, reader.ReadString6(buffer + 2, 5, 6, false, 6));
    for (char ch : buffer) EXPECT_EQ('#', ch);

    // A length field of 32 bits announcing four billion characters.
    writer.Reset(false);
    (void)writer.WriteBits(0xFFFFFFFF, 32);
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    EXPECT_EQ(XRES_TOOLARGE, reader.ReadString6(buffer, int32_t(sizeof(buffer)), 32, true, 0));

    // Bad arguments.
    reader.Init(writer.GetData(), writer.GetByteLength(), false);
    EXPECT_EQ(XRES_INVALIDARG, reader.ReadString6(nullptr, 4, 8, true, 0));
    EXPECT_EQ(XRES_INVALIDARG, reader.ReadString6(buffer, -1, 8, true, 0));
    EXPECT_EQ(XRES_INVALIDARG, reader.ReadString6(buffer, 4, 33, true, 0));
    EXPECT_EQ(XRES_INVALIDARG, reader.ReadString6(buffer, 4, 0, false, 0));
    EXPECT_EQ(0, reader.GetBitPosition());
}

TEST(BitStreamTest, TruncatedString6Fails) {
    CBitWriter writer;
    (void)writer.WriteString6("ABCDEF", 4, false, -1, true, 0);
    // Cut inside the fourth character; an escape cut between index and character fails too.
    CBitReader reader;
    reader.Init(writer.GetData(), (4 + 3 * 6 + 3) / 8, false);
    char buffer[8] = {};
    EXPECT_EQ(XRES_ENDOFSTREAM, reader.ReadString6(buffer, 8, 4, true, 0));
    EXPECT_EQ("ABC", std::string(buffer, 3));

    writer.Reset(false);
    (void)writer.WriteString6("#", 4, true, -1, true, 0);  // 4 + 6 + 8 bits
    reader.Init(writer.GetData(), 2, false);  // the character's last 2 bits are missing
    EXPECT_EQ(XRES_ENDOFSTREAM, reader.ReadString6(buffer, 8, 4, true, 0));
}

TEST(BitStreamTest, TruncatedBitSetsFail) {
    uint8_t map[32];
    for (size_t i = 0; i < sizeof(map); ++i) map[i] = uint8_t(i * 29 + 1);
    CBitWriter writer;
    const int32_t nBits = writer.WriteBitSet(map, 256, nullptr);
    ASSERT_GT(nBits, 16);
    for (int32_t nBytes = 0; nBytes < writer.GetByteLength(); ++nBytes) {
        SCOPED_TRACE(nBytes);
        // An exact-size copy, so that a sanitizer sees any read beyond it.
        std::vector<uint8_t> cut(writer.GetData(), writer.GetData() + nBytes);
        CBitReader reader;
        reader.Init(cut.data(), nBytes, false);
        uint8_t back[32];
        EXPECT_FALSE(reader.ReadBitSet(back, 256));
    }
}

TEST(BitStreamTest, BadWidthsAreRefused) {
    CBitWriter writer;
    EXPECT_EQ(0, writer.WriteBits(1, 33));
    EXPECT_EQ(0, writer.WriteBits(1, -1));
    EXPECT_EQ(0, writer.WriteVarUInt32(1, 0, 3));
    EXPECT_EQ(0, writer.WriteVarUInt32(1, 33, 3));
    EXPECT_EQ(0, writer.WriteVarUInt32(1, 3, 33));
    // A negative value has no grouped form (its shifts would never reach 0).
    EXPECT_EQ(0, writer.WriteVarUInt64(-1, 8, 8));
    EXPECT_EQ(0, writer.WriteString6("A", 0, false, -1, true, 0));
    EXPECT_EQ(0, writer.WriteBitSet(nullptr, 8, nullptr));
    EXPECT_EQ(0, writer.WriteBitSet(reinterpret_cast<const uint8_t*>("x"), 0, nullptr));
    EXPECT_EQ(0, writer.AlignTo(-1));
    EXPECT_EQ(0, writer.GetBitLength());

    const uint8_t data[8] = {};
    CBitReader reader;
    reader.Init(data, 8, false);
    uint32_t v = 5;
    EXPECT_FALSE(reader.ReadBits(&v, 33));
    EXPECT_EQ(0u, v);
    EXPECT_FALSE(reader.ReadVarUInt32(&v, 0, 0));
    uint8_t map[1];
    EXPECT_FALSE(reader.ReadBitSet(map, 0));
    EXPECT_FALSE(reader.ReadBitSet(map, kBitSetMaxBits + 1));
    EXPECT_FALSE(reader.AlignTo(kBitAlignMaxExponent + 1));
    EXPECT_EQ(0, reader.GetBitPosition());
}

TEST(BitStreamTest, ResetEmptiesAndSwitchesOrder) {
    CBitWriter writer;
    (void)writer.WriteBits(0xABCDEF, 24);
    writer.Reset(true);
    EXPECT_EQ(0, writer.GetBitLength());
    EXPECT_EQ(0, writer.GetByteLength());
    EXPECT_TRUE(writer.IsMsbFirst());
    // A long stream grows through many reallocations and keeps every byte.
    for (int32_t i = 0; i < 10000; ++i) (void)writer.WriteBits(uint32_t(i), 13);
    CBitReader reader;
    reader.Init(writer.GetData(), writer.GetByteLength(), true);
    for (int32_t i = 0; i < 10000; ++i) {
        uint32_t v = 0;
        ASSERT_TRUE(reader.ReadBits(&v, 13));
        ASSERT_EQ(uint32_t(i) & 0x1FFF, v);
    }
}
