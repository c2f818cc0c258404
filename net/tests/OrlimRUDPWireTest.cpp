// OrlimRUDPWireTest.cpp: golden bytes of every datagram kind of the first reliable-UDP protocol,
// written by hand from the field tables, and the receiver's length rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/OrlimRUDPWire.h"

namespace {

// "01 00 ff" -> bytes; spaces and line breaks are ignored.
std::vector<uint8_t> Hex(const char* sz) {
    std::vector<uint8_t> out;
    int nHalf = -1;
    for (const char* p = sz; *p; ++p) {
        int n;
        if (*p >= '0' && *p <= '9') n = *p - '0';
        else if (*p >= 'a' && *p <= 'f') n = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') n = *p - 'A' + 10;
        else continue;
        if (nHalf < 0) nHalf = n;
        else {
            out.push_back(uint8_t(nHalf << 4 | n));
            nHalf = -1;
        }
    }
    return out;
}

std::vector<uint8_t> Bytes(const uint8_t* p, int32_t n) { return std::vector<uint8_t>(p, p + n); }

constexpr uint32_t kIp127001 = 0x0100007Fu;  // 127.0.0.1 as stored: first octet in the low byte
constexpr uint32_t kIp10002 = 0x0200000Au;   // 10.0.0.2

const char* const kGoldenInvite =
    "01 00 00 80  00 00 00 00  7F 49 E5 58 94 1E 8F 7A  00 00 00 00 00 00 00 00"
    "7F 00 00 01  0A 00 00 02  34 12  90 1F"
    "5C 05 00 00  00 00 00 00  C8 00 00 00  0A 00 00 00  C8 00 00 00  2C 01 00 00"
    "64 00 00 00  70 17 00 00  10 27 00 00  E8 03 00 00  00 00 04 00  C8 00 00 00"
    "E8 03 00 00";

}  // namespace

TEST(OrlimRUDPWire, InviteMatchesTheGoldenBytes) {
    uint8_t buf[kRudpControlSize];
    BuildRudpInvite(buf, kIp127001, 0x1234, kIp10002, 8080);
    EXPECT_EQ(Bytes(buf, kRudpControlSize), Hex(kGoldenInvite));
    EXPECT_EQ(ClassifyRudpDatagram(buf, kRudpControlSize), ERudpDatagram_Invite);
    EXPECT_EQ(GetRudpMagic(buf), kRudpMagic);
}

TEST(OrlimRUDPWire, InviteAckIsTheInviteWithItsTypeReplaced) {
    uint8_t buf[kRudpControlSize];
    BuildRudpInvite(buf, kIp127001, 0x1234, kIp10002, 8080);
    RudpWrite32(buf, kRudpInviteAck);
    std::vector<uint8_t> expected = Hex(kGoldenInvite);
    expected[0] = 0x01;
    expected[3] = 0xC0;
    EXPECT_EQ(Bytes(buf, kRudpControlSize), expected);
    EXPECT_EQ(ClassifyRudpDatagram(buf, kRudpControlSize), ERudpDatagram_InviteAck);
}

TEST(OrlimRUDPWire, FinMatchesTheGoldenBytes) {
    uint8_t buf[kRudpControlSize];
    BuildRudpFin(buf, kIp127001, 0x1234);
    std::vector<uint8_t> expected = Hex(
        "02 00 00 80  00 00 00 00  7F 49 E5 58 94 1E 8F 7A  00 00 00 00 00 00 00 00"
        "7F 00 00 01  00 00 00 00  34 12  00 00");
    expected.resize(kRudpControlSize, 0);
    EXPECT_EQ(Bytes(buf, kRudpControlSize), expected);
    EXPECT_EQ(ClassifyRudpDatagram(buf, kRudpControlSize), ERudpDatagram_Fin);
}

TEST(OrlimRUDPWire, PacketHeadersOfBothChannels) {
    uint8_t buf[4];
    RudpWrite32(buf, MakeRudpPacketHeader(false, 5));
    EXPECT_EQ(Bytes(buf, 4), Hex("05 00 00 00"));
    RudpWrite32(buf, MakeRudpPacketHeader(true, 0x123456));
    EXPECT_EQ(Bytes(buf, 4), Hex("56 34 12 7F"));
    // The counter runs on past 23 bits; only its low 23 bits are the number.
    RudpWrite32(buf, MakeRudpPacketHeader(false, 0x800001));
    EXPECT_EQ(Bytes(buf, 4), Hex("01 00 00 00"));
    EXPECT_TRUE(IsRudpChannel1(0x7F000000u));
    EXPECT_FALSE(IsRudpChannel1(0x00000000u));
    EXPECT_TRUE(HasRudpParity(0x00800000u));
}

TEST(OrlimRUDPWire, PacketNumberDistanceWraps) {
    EXPECT_EQ(RudpPacketDistance(8388607, 0), 1);
    EXPECT_EQ(RudpPacketDistance(0, 8388607), -1);
    EXPECT_EQ(RudpPacketDistance(5, 7), 2);
    EXPECT_EQ(RudpPacketDistance(7, 5), -2);
}

TEST(OrlimRUDPWire, SampleHeaderGoldenBytes) {
    uint8_t buf[8];
    WriteRudpSampleHeader(buf, 0, true, 0);
    EXPECT_EQ(Bytes(buf, 8), Hex("00 00 00 80 00 00 00 00"));
    WriteRudpSampleHeader(buf, 0x01020304, false, 0x01020300);
    EXPECT_EQ(Bytes(buf, 8), Hex("04 03 02 01 00 03 02 01"));
    // "None" in the last-reliable word is all ones in 31 bits.
    WriteRudpSampleHeader(buf, 7, true, -1);
    EXPECT_EQ(Bytes(buf, 8), Hex("07 00 00 80 FF FF FF 7F"));

    SRudpMessageHeader header;
    ASSERT_TRUE(ParseRudpMessageHeader(buf, 8, &header));
    EXPECT_EQ(header.nNumber, 7);
    EXPECT_TRUE(header.bReliable);
    EXPECT_EQ(header.nLastReliable, -1);
    EXPECT_FALSE(header.bAck);
}

TEST(OrlimRUDPWire, MessagesThatAreIgnored) {
    const std::vector<uint8_t> shortMessage = Hex("00 00 00 80 00 00 00");
    const std::vector<uint8_t> noNumber = Hex("FF FF FF 7F 00 00 00 00");
    const std::vector<uint8_t> noNumberReliable = Hex("FF FF FF FF 00 00 00 00");
    SRudpMessageHeader header;
    EXPECT_FALSE(ParseRudpMessageHeader(shortMessage.data(), int32_t(shortMessage.size()), &header));
    EXPECT_FALSE(ParseRudpMessageHeader(noNumber.data(), 8, &header));
    EXPECT_FALSE(ParseRudpMessageHeader(noNumberReliable.data(), 8, &header));
}

TEST(OrlimRUDPWire, AcknowledgementGoldenBytes) {
    uint8_t buf[kRudpMaxAckSize];
    // Base 3, sample 5 waits, 4 is missing: range 2, one entry.
    const uint8_t missing[] = {1};
    EXPECT_EQ(WriteRudpAck(buf, 5, 3, 2, missing, 1), 18);
    EXPECT_EQ(Bytes(buf, 18), Hex("05 00 00 00 03 00 00 80 02 01 01 00 00 00 00 00 00 00"));
    // Nothing delivered yet: base is all ones with the acknowledgement bit.
    EXPECT_EQ(WriteRudpAck(buf, 0, -1, 0, nullptr, 0), 17);
    EXPECT_EQ(Bytes(buf, 17), Hex("00 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00"));

    SRudpAck ack;
    ASSERT_TRUE(ParseRudpAck(buf, 17, &ack));
    EXPECT_EQ(ack.nHighest, 0);
    EXPECT_EQ(ack.nBase, -1);
    EXPECT_EQ(ack.nRange, 0);
    EXPECT_EQ(ack.nCount, 0);
}

TEST(OrlimRUDPWire, AcknowledgementWithAFullListIs272Bytes) {
    uint8_t list[kRudpMaxAckEntries];
    for (int32_t i = 0; i < kRudpMaxAckEntries; ++i) list[i] = uint8_t(i + 1);
    uint8_t buf[kRudpMaxAckSize];
    ASSERT_EQ(WriteRudpAck(buf, 400, 100, 255, list, 255), 272);
    SRudpAck ack;
    ASSERT_TRUE(ParseRudpAck(buf, 272, &ack));
    EXPECT_EQ(ack.nBase, 100);
    EXPECT_EQ(ack.nRange, 255);
    ASSERT_EQ(ack.nCount, 255);
    EXPECT_EQ(ack.pMissing[254], 255);
}

TEST(OrlimRUDPWire, ShortAcknowledgementKeepsNumbersButListsNothing) {
    uint8_t buf[kRudpMaxAckSize];
    const uint8_t missing[] = {1, 2};
    (void)WriteRudpAck(buf, 9, 4, 3, missing, 2);
    SRudpAck ack;
    ASSERT_TRUE(ParseRudpAck(buf, 16, &ack));
    EXPECT_EQ(ack.nHighest, 9);
    EXPECT_EQ(ack.nBase, 4);
    EXPECT_EQ(ack.nRange, 0);
    EXPECT_EQ(ack.nCount, 0);
}

// A peer's count of 255 in a 17-byte acknowledgement must not make the reader walk 255 bytes
// past the message.
TEST(OrlimRUDPWire, AcknowledgementWhoseCountOverrunsTheMessageListsNothing) {
    std::vector<uint8_t> buf = Hex("09 00 00 00 04 00 00 80 FF FF 00 00 00 00 00 00 00");
    SRudpAck ack;
    ASSERT_TRUE(ParseRudpAck(buf.data(), int32_t(buf.size()), &ack));
    EXPECT_EQ(ack.nBase, 4);
    EXPECT_EQ(ack.nRange, 0);
    EXPECT_EQ(ack.nCount, 0);
    EXPECT_EQ(ack.pMissing, nullptr);
}

TEST(OrlimRUDPWire, DataSampleNotParsedAsAcknowledgement) {
    uint8_t buf[8];
    WriteRudpSampleHeader(buf, 3, true, 2);
    SRudpAck ack;
    EXPECT_FALSE(ParseRudpAck(buf, 8, &ack));
}

TEST(OrlimRUDPWire, ClassifyByLength) {
    struct SCase {
        const char* szWhat;
        uint32_t nWord;
        int32_t nLength;
        ERudpDatagram eExpected;
    } const cases[] = {
        {"data packet of exactly 1372 bytes is accepted", 0x00000001u, 1372, ERudpDatagram_Data},
        {"data packet of 1373 bytes is ignored", 0x00000001u, 1373, ERudpDatagram_Ignored},
        {"header-only data packet is data", 0x7F000003u, 4, ERudpDatagram_Data},
        {"shorter than a header", 0x00000000u, 3, ERudpDatagram_Ignored},
        {"87-byte Invite is ignored", kRudpInvite, 87, ERudpDatagram_Ignored},
        {"88-byte Invite", kRudpInvite, 88, ERudpDatagram_Invite},
        {"long Invite still an Invite", kRudpInvite, 2000, ERudpDatagram_Invite},
        {"short FIN is ignored", kRudpFin, 87, ERudpDatagram_Ignored},
        {"88-byte FIN", kRudpFin, 88, ERudpDatagram_Fin},
        {"InviteAck", kRudpInviteAck, 88, ERudpDatagram_InviteAck},
        {"the other protocol's Ping is ignored", kRudpPing, 88, ERudpDatagram_Ignored},
        {"unknown control word", 0x80000009u, 88, ERudpDatagram_Ignored},
    };
    std::vector<uint8_t> buf(2000, 0);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        RudpWrite32(buf.data(), c.nWord);
        EXPECT_EQ(ClassifyRudpDatagram(buf.data(), c.nLength), c.eExpected);
    }
    EXPECT_EQ(ClassifyRudpDatagram(nullptr, 100), ERudpDatagram_Ignored);
}

TEST(OrlimRUDPWire, RecordReaderStopsAtTheZeroTailAndCutsLongRecords) {
    // Two records, a flush record, then bytes that must not be read.
    std::vector<uint8_t> payload = Hex("03 C0 61 62 63  02 40 78 79  00 C0  05 C0 AA BB CC DD EE");
    CRudpRecordReader reader(payload.data(), int32_t(payload.size()));
    uint16_t nFlags = 0;
    const uint8_t* pData = nullptr;
    int32_t nLength = 0;
    ASSERT_TRUE(reader.Next(&nFlags, &pData, &nLength));
    EXPECT_EQ(nFlags, kRudpRecordEnd | kRudpRecordFirst);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), size_t(nLength)), "abc");
    ASSERT_TRUE(reader.Next(&nFlags, &pData, &nLength));
    EXPECT_EQ(nFlags, kRudpRecordFirst);
    EXPECT_EQ(nLength, 2);
    EXPECT_FALSE(reader.Next(&nFlags, &pData, &nLength));
    EXPECT_FALSE(reader.Next(&nFlags, &pData, &nLength));

    // A length past the end is cut to the bytes present; a header in the last 2 bytes ends it.
    std::vector<uint8_t> cut = Hex("10 80 01 02 03");
    CRudpRecordReader cutReader(cut.data(), int32_t(cut.size()));
    ASSERT_TRUE(cutReader.Next(&nFlags, &pData, &nLength));
    EXPECT_EQ(nLength, 3);
    EXPECT_EQ(nFlags, kRudpRecordEnd);
    std::vector<uint8_t> lastTwo = Hex("05 C0");
    CRudpRecordReader lastTwoReader(lastTwo.data(), 2);
    EXPECT_FALSE(lastTwoReader.Next(&nFlags, &pData, &nLength));
}
