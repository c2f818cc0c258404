// Rudp2FormatTest.cpp: golden vectors of the second reliable-UDP protocol's frames, control datagrams
// and acknowledgement reports, and the reader's handling of short and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/tests/KernelFixture.h"
#include "net/Rudp2Format.h"

namespace {

// CBitWriter grows through the kernel's memory manager.
class Rudp2FormatTest : public KernelTest {};

TEST_F(Rudp2FormatTest, SettingsBlockDefaultsAndLayout) {
    uint8_t bytes[24];
    RUDPSettings2().Store(bytes);
    const uint8_t expected[24] = {24, 0, 0, 0, 0x5C, 0x05, 160, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(expected, bytes, 24));
    RUDPSettings2 back;
    back.nFlags = 0;
    back.Load(bytes);
    EXPECT_EQ(RUDPSettings2(), back);
}

TEST_F(Rudp2FormatTest, ControlDatagramGoldenBytes) {
    RUDPControl2 invite;
    invite.nWord = kRudp2WordInvite;
    invite.nValue = 1;
    invite.nConnectionId = 0x0102030405060708ull;
    uint8_t bytes[48];
    invite.Store(bytes);
    const uint8_t head[24] = {0x01, 0, 0, 0x80, 1, 0, 0, 0, 0x7F, 0x49, 0xE5, 0x58, 0x94, 0x1E, 0x8F, 0x7A,
                              8,    7, 6, 5,    4, 3, 2, 1};
    EXPECT_EQ(0, std::memcmp(head, bytes, 24));
    EXPECT_EQ(24, bytes[24]);
    RUDPControl2 back;
    back.Load(bytes, 48);
    EXPECT_EQ(invite.nConnectionId, back.nConnectionId);
    EXPECT_EQ(kRudp2Magic, back.nMagic);
}

// A control datagram of 24 to 47 bytes is laid over the default settings block, never read past.
TEST_F(Rudp2FormatTest, ShortControlDatagramTakesDefaultSettings) {
    std::vector<uint8_t> bytes(30, 0);
    RUDPControl2 fin;
    fin.nWord = kRudp2WordFin;
    uint8_t full[48];
    fin.Store(full);
    std::memcpy(bytes.data(), full, 30);
    bytes[24] = 99;  // a size field the sender wrote
    RUDPControl2 back;
    back.Load(bytes.data(), int32_t(bytes.size()));
    EXPECT_EQ(kRudp2WordFin, back.nWord);
    EXPECT_EQ(99, back.settings.nSize);
    EXPECT_EQ(kRudp2DefaultMaxPacket, back.settings.nMaxPacket);  // bytes 28-29 were not sent
    EXPECT_EQ(9u, back.settings.nFlags);
}

TEST_F(Rudp2FormatTest, DatagramClasses) {
    struct SCase {
        std::vector<uint8_t> bytes;
        ERUDPDatagram2 nClass;
        const char* szWhy;
    };
    auto Word = [](uint32_t nWord, size_t n) {
        std::vector<uint8_t> v(n, 0);
        for (size_t i = 0; i < 4 && i < n; ++i) v[i] = uint8_t(nWord >> (8 * i));
        return v;
    };
    const SCase cases[] = {
        {{}, ERUDPDatagram2_Ignored, "empty"},
        {{0x04}, ERUDPDatagram2_Ignored, "one byte"},
        {{0x00, 0x00}, ERUDPDatagram2_Data, "a data packet without frames"},
        {{0x01, 0x00, 0x00}, ERUDPDatagram2_Data, "3 bytes are data whatever the low bits"},
        {Word(kRudp2WordFin, 30), ERUDPDatagram2_Fin, "FIN of 30 bytes"},
        {Word(kRudp2WordFin, 20), ERUDPDatagram2_Ignored, "FIN under 24 bytes"},
        {Word(kRudp2WordInvite, 24), ERUDPDatagram2_Invite, "Invite of 24 bytes"},
        {Word(kRudp2WordInviteAck, 48), ERUDPDatagram2_InviteAck, "InviteAck"},
        {Word(kRudp2WordPing, 4), ERUDPDatagram2_Ping, "ping at 4 bytes"},
        {Word(0x80000009u, 48), ERUDPDatagram2_Ignored, "unknown control word"},
        {Word(0x00000004u, 48), ERUDPDatagram2_Data, "low bits 0: data"},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(c.nClass, ClassifyRUDPDatagram2(c.bytes.data(), int32_t(c.bytes.size()))) << c.szWhy;
    }
}

TEST_F(Rudp2FormatTest, FrameHeaderGoldenBytes) {
    RUDPFrameHeader2 h;
    h.nType = 1;
    h.bReliable = true;
    h.nNumber = 5;
    h.nLength = 10;
    h.nIndex = 2;
    h.nCount = 3;
    uint8_t bytes[5];
    h.Store(bytes);
    const uint8_t expected[5] = {0x2D, 0x00, 0x14, 0x20, 0x0C};
    EXPECT_EQ(0, std::memcmp(expected, bytes, 5));

    // All fields at their widest; count 64 travels as 0.
    h = RUDPFrameHeader2();
    h.nType = 3;
    h.nNumber = 0x3FFF;
    h.nLength = 2047;
    h.nIndex = 63;
    h.nCount = 64;
    h.Store(bytes);
    const uint8_t wide[5] = {0xFB, 0xFF, 0xFF, 0xFF, 0x03};
    EXPECT_EQ(0, std::memcmp(wide, bytes, 5));
    RUDPFrameHeader2 back;
    back.Load(bytes);
    EXPECT_EQ(64, back.nCount);
    EXPECT_EQ(63, back.nIndex);
    EXPECT_EQ(2047, back.nLength);
    EXPECT_EQ(0x3FFFu, back.nNumber);
}

TEST_F(Rudp2FormatTest, WideningAcrossTheWrap) {
    EXPECT_EQ(16384, WidenRUDPNumber2(16383, 0));
    EXPECT_EQ(16385, WidenRUDPNumber2(16384, 1));
    EXPECT_EQ(16383, WidenRUDPNumber2(16384, 16383));  // one back
    EXPECT_EQ(8191, WidenRUDPNumber2(0, 8191));
    EXPECT_EQ(-8192, WidenRUDPNumber2(0, 8192));  // the signed 14-bit difference reaches -8192
    EXPECT_EQ(100000 + 8191, WidenRUDPNumber2(100000, uint32_t((100000 + 8191) & 0x3FFF)));
}

std::vector<uint8_t> Frame(int32_t nType, uint32_t nNumber, int32_t nIndex, int32_t nCount, int32_t nLength,
                           int32_t nDeclared = -1) {
    RUDPFrameHeader2 h;
    h.nType = nType;
    h.nNumber = nNumber;
    h.nIndex = nIndex;
    h.nCount = nCount;
    h.nLength = nDeclared >= 0 ? nDeclared : nLength;
    std::vector<uint8_t> v(5 + size_t(nLength), uint8_t(nNumber));
    h.Store(v.data());
    return v;
}

TEST_F(Rudp2FormatTest, FrameReaderStopsAtMalformedFrames) {
    struct SCase {
        std::vector<uint8_t> bad;
        const char* szWhy;
    };
    const SCase cases[] = {
        {Frame(0, 2, 0, 1, 3, 50), "len beyond the packet"},
        {Frame(0, 2, 1, 1, 3), "count 1 with index 1"},
        {Frame(0, 2, 3, 3, 3), "index equal to count"},
    };
    for (const SCase& c : cases) {
        std::vector<uint8_t> packet = Frame(0, 1, 0, 1, 4);
        packet.insert(packet.end(), c.bad.begin(), c.bad.end());
        const std::vector<uint8_t> after = Frame(0, 3, 0, 1, 4);
        packet.insert(packet.end(), after.begin(), after.end());
        CRUDPFrameReader2 reader(packet.data(), int32_t(packet.size()));
        RUDPFrameHeader2 h;
        const uint8_t* pData = nullptr;
        ASSERT_TRUE(reader.Next(&h, &pData)) << c.szWhy;
        EXPECT_EQ(1u, h.nNumber);
        EXPECT_FALSE(reader.Next(&h, &pData)) << c.szWhy;
        EXPECT_TRUE(reader.IsMalformed()) << c.szWhy;
        EXPECT_FALSE(reader.Next(&h, &pData)) << "the frames after a malformed one are dropped";
    }
    // Fewer than 5 bytes left: the end, not a fault.
    const uint8_t tail[3] = {1, 2, 3};
    CRUDPFrameReader2 reader(tail, 3);
    RUDPFrameHeader2 h;
    const uint8_t* pData = nullptr;
    EXPECT_FALSE(reader.Next(&h, &pData));
    EXPECT_FALSE(reader.IsMalformed());
}

// Assembled bit by bit from the layout: version 2, outstanding, our time 5 x 1024, next packet 7,
// report count 1, lists with type 0 holding whole messages 10, 11 and 12 (span 2, 4 bytes, s 2,
// inverted so every bit is clear and the bit set is the single 0 bit), end mark 123.
const uint8_t kGoldenReport[] = {
    0x02, 0x01, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x56, 0x00, 0x00, 0x02,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xD8, 0x03};

RUDPReport2 GoldenReport() {
    RUDPReport2 r;
    r.bOutstanding = true;
    r.tNow = 5 * 1024;
    r.nNextPacket = 7;
    r.nReportsSent = 1;
    return r;
}

TEST_F(Rudp2FormatTest, ReportGoldenVectorWithInvertedBitmap) {
    const int64_t keys[3] = {MakeRUDPKey2(12, 0), MakeRUDPKey2(10, 0), MakeRUDPKey2(11, 0)};
    RUDPReportListSource2 sources[3];
    sources[0].pKeys = keys;
    sources[0].nKeys = 3;
    CBitWriter writer;
    const int32_t n = WriteRUDPReport2(writer, GoldenReport(), sources, 1345);
    ASSERT_EQ(int32_t(sizeof(kGoldenReport)), n);
    EXPECT_EQ(0, std::memcmp(kGoldenReport, writer.GetData(), sizeof(kGoldenReport)));

    RUDPReport2 back;
    ASSERT_TRUE(ReadRUDPReport2(kGoldenReport, int32_t(sizeof(kGoldenReport)), false, &back));
    EXPECT_TRUE(back.bComplete);
    EXPECT_TRUE(back.bOutstanding);
    EXPECT_EQ(5 * 1024, back.tNow);
    EXPECT_EQ(0, back.tEcho);  // no report of ours yet: no round-trip sample
    EXPECT_EQ(7, back.nNextPacket);
    EXPECT_EQ(1u, back.nReportsSent);
    ASSERT_TRUE(back.bLists);
    EXPECT_EQ((std::vector<int64_t>{640, 704, 768}), back.lists[0].keys);
    EXPECT_TRUE(back.lists[1].keys.empty());
}

TEST_F(Rudp2FormatTest, ReportRoundTripWithLossBlockAndKeys) {
    RUDPReport2 r = GoldenReport();
    r.bLossBlock = true;
    r.nDuplicateRate = 1234;
    r.nInputRate = 5000000;
    r.tLastPacketReceived = Time100ns(3) << 40;
    r.nLastPacketReceived = 100000;
    r.tLastFrame[3] = 77 * 1024;
    r.nLastKey[3] = MakeRUDPKey2(99, 0);
    // Type 1: whole messages 20 and 40 (span 20, sparse: not inverted) and fragments of 41.
    const int64_t keys1[] = {MakeRUDPKey2(20, 0), MakeRUDPKey2(40, 0), MakeRUDPKey2(41, 3), MakeRUDPKey2(41, 1),
                             MakeRUDPKey2(5, 0)};
    // Type 2: one whole message: no bitmap, the key goes in the list.
    const int64_t keys2[] = {MakeRUDPKey2(300, 0)};
    RUDPReportListSource2 sources[3];
    sources[1] = {10, keys1, 5};
    sources[2] = {0, keys2, 1};
    CBitWriter writer;
    const int32_t n = WriteRUDPReport2(writer, r, sources, 1345);
    ASSERT_GT(n, 0);
    RUDPReport2 back;
    ASSERT_TRUE(ReadRUDPReport2(writer.GetData(), n, true, &back));
    EXPECT_TRUE(back.bLossBlock);
    EXPECT_EQ(1234, back.nDuplicateRate);
    EXPECT_EQ(5000000, back.nInputRate);
    EXPECT_EQ(r.tLastPacketReceived, back.tLastPacketReceived);
    EXPECT_EQ(100000, back.nLastPacketReceived);
    EXPECT_EQ(r.nLastKey[3], back.nLastKey[3]);
    EXPECT_EQ(10u, back.lists[1].nBase);
    // Message 5 is below the base and is left out.
    EXPECT_EQ((std::vector<int64_t>{MakeRUDPKey2(20, 0), MakeRUDPKey2(40, 0), MakeRUDPKey2(41, 1),
                                    MakeRUDPKey2(41, 3)}),
              back.lists[1].keys);
    EXPECT_EQ((std::vector<int64_t>{MakeRUDPKey2(300, 0)}), back.lists[2].keys);
}

TEST_F(Rudp2FormatTest, ReportKeysStopAtTheSizeLimit) {
    std::vector<int64_t> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back(MakeRUDPKey2(100000 + i * 7, 1 + i % 60));
    RUDPReportListSource2 sources[3];
    sources[0] = {0, keys.data(), int32_t(keys.size())};
    CBitWriter writer;
    const int32_t n = WriteRUDPReport2(writer, GoldenReport(), sources, 1345);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 1345);
    RUDPReport2 back;
    ASSERT_TRUE(ReadRUDPReport2(writer.GetData(), n, false, &back));
    EXPECT_GT(back.lists[0].keys.size(), 100u);
    EXPECT_LT(back.lists[0].keys.size(), keys.size());
}

TEST_F(Rudp2FormatTest, ReportReaderRefusesBadInput) {
    RUDPReport2 back;
    EXPECT_FALSE(ReadRUDPReport2(nullptr, 0, false, &back));
    std::vector<uint8_t> bytes(kGoldenReport, kGoldenReport + sizeof(kGoldenReport));
    bytes[0] = 3;
    EXPECT_FALSE(ReadRUDPReport2(bytes.data(), int32_t(bytes.size()), false, &back));
    // Every truncation fails without reading past the end; the counters survive once they fit.
    for (size_t n = 1; n < sizeof(kGoldenReport); ++n) {
        std::vector<uint8_t> cut(kGoldenReport, kGoldenReport + n);
        EXPECT_FALSE(ReadRUDPReport2(cut.data(), int32_t(n), false, &back)) << n;
    }
}

}  // namespace
