// IcmpEchoTest.cpp: ICMP echo to 127.0.0.1 (or the clear refusal where the process may open no
// ICMP socket), name resolution before any packet, clamped sizes, and the reply reader.
#include <chrono>
#include <vector>

#include "net/IIcmpEcho.h"
#include "net/IcmpPacket.h"
#include "net/tests/NetFixture.h"
#include "platform/IcmpSocket.h"

namespace {

bool IcmpPermitted() {
    CIcmpSocket probe;
    return probe.Open() == XRES_OK;
}

}  // namespace

class IcmpEchoTest : public NetTest {
protected:
    TRef<IIcmpEcho> NewEcho() {
        TRef<IIcmpEcho> p;
        CreateInstanceById(p);
        return p;
    }
};

TEST_F(IcmpEchoTest, EchoToLoopbackAnswersOrIsClearlyNotPermitted) {
    TRef<IIcmpEcho> p = NewEcho();
    ASSERT_TRUE(p);
    IcmpEchoRecord record;
    record.address = kLoopback;
    record.timeoutMs = 2000;
    const int32_t nResult = p->Echo(&record);
    if (!IcmpPermitted()) {
        EXPECT_EQ(XRES_NOTAPPLICABLE, nResult);
        EXPECT_FALSE(p->Ping(u"127.0.0.1", 500));
        GTEST_SKIP() << "this process may open no ICMP socket";
    }
    ASSERT_EQ(XRES_OK, nResult);
    EXPECT_TRUE(record.replied);
    EXPECT_EQ(kLoopback, record.replyAddress);
    EXPECT_GE(record.roundTripMs, 0);
    EXPECT_LT(record.roundTripMs, 2000);
    EXPECT_TRUE(p->Ping(u"localhost", 2000));
    EXPECT_TRUE(p->Ping(u"127.0.0.1", 2000));
    EXPECT_EQ(1, p->Reserved());
}

TEST_F(IcmpEchoTest, SizesAreClampedAndAPresetAddressIgnoresTheHost) {
    if (!IcmpPermitted()) GTEST_SKIP() << "this process may open no ICMP socket";
    TRef<IIcmpEcho> p = NewEcho();
    IcmpEchoRecord record;
    record.size = -5;
    record.address = kLoopback;
    MakeWideString(record.host, u"no-such-host.invalid");
    record.timeoutMs = 2000;
    ASSERT_EQ(XRES_OK, p->Echo(&record));
    EXPECT_EQ(0, record.size);
    EXPECT_TRUE(record.replied);
    record.size = 1 << 20;
    record.replied = false;
    (void)p->Echo(&record);
    EXPECT_EQ(kIcmpMaxPayload, record.size);
}

TEST_F(IcmpEchoTest, UnresolvableNameFailsWithoutWaitingForAReply) {
    if (!IcmpPermitted()) GTEST_SKIP() << "this process may open no ICMP socket";
    TRef<IIcmpEcho> p = NewEcho();
    IcmpEchoRecord record;
    MakeWideString(record.host, u"no-such-host.invalid");
    record.timeoutMs = 5000;
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(XRES_FAIL, p->Echo(&record));
    EXPECT_FALSE(record.replied);
    EXPECT_EQ(0u, record.address);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::milliseconds(4000));
    EXPECT_EQ(XRES_INVALIDARG, p->Echo(nullptr));
}

struct ReplyCase {
    const char* szWhat;
    std::vector<uint8_t> bytes;
    bool bWithIp;
    bool bAccepted;
};

TEST(IcmpPacketTest, ReplyReaderChecksEveryLength) {
    std::vector<uint8_t> request(8 + 4);
    const uint8_t payload[4] = {'a', 'b', 'c', 'd'};
    ASSERT_EQ(12, BuildIcmpEchoRequest(request.data(), 0x1234, 7, payload, 4));
    std::vector<uint8_t> reply = request;
    reply[0] = 0;  // echo reply
    std::vector<uint8_t> withIp = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    withIp.insert(withIp.end(), reply.begin(), reply.end());
    std::vector<uint8_t> badIhl = withIp;
    badIhl[0] = 0x4F;  // a header of 60 bytes in a 32-byte packet
    const ReplyCase kCases[] = {
        {"a plain reply", reply, false, true},
        {"a reply behind its IP header", withIp, true, true},
        // The request itself comes back on a raw socket on loopback: not a reply.
        {"our own request", request, false, false},
        {"shorter than an ICMP header", std::vector<uint8_t>(reply.begin(), reply.begin() + 7), false, false},
        {"an IP header longer than the packet", badIhl, true, false},
        {"shorter than an IP header", std::vector<uint8_t>(withIp.begin(), withIp.begin() + 19), true, false},
        {"empty", {}, false, false},
    };
    for (const ReplyCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        SIcmpEchoReply parsed;
        EXPECT_EQ(c.bAccepted, ParseIcmpEchoReply(c.bytes.data(), int32_t(c.bytes.size()), c.bWithIp, 0x1234, 7, &parsed));
    }
    SIcmpEchoReply parsed;
    ASSERT_TRUE(ParseIcmpEchoReply(withIp.data(), int32_t(withIp.size()), true, -1, 7, &parsed));
    EXPECT_EQ(64, parsed.nTtl);
    EXPECT_EQ(4, parsed.nPayload);
    EXPECT_FALSE(ParseIcmpEchoReply(reply.data(), int32_t(reply.size()), false, 0x1234, 8, &parsed));
}
