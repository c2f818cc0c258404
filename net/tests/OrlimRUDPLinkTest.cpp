// OrlimRUDPLinkTest.cpp: the packet layer, the record framing and the reliability of the first
// reliable-UDP protocol, driven over an in-memory link with a clock of the test's own: loss,
// duplication and reordering at set rates, every step deterministic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "net/OrlimRUDPSample.h"
#include "platform/XResult.h"

namespace {

constexpr uint32_t kIpA = 0x0100007Fu;
constexpr uint32_t kIpB = 0x0200007Fu;
constexpr uint16_t kPortA = 4000;
constexpr uint16_t kPortB = 5000;
constexpr Time100ns kMs = 10000;

// One datagram on its way.
struct SFlight {
    std::vector<uint8_t> Data;
    uint32_t nFromIp;
    uint16_t nFromPort;
    Time100ns tArrive;
};

// A way out that records every datagram of one side, stamped with the sender's address.
class CRecorder final : public IOrlimRUDPDatagramOut {
public:
    CRecorder(uint32_t nIp, uint16_t nPort) : m_nIp(nIp), m_nPort(nPort) {}
    int32_t Send(const uint8_t* pData, int32_t nLength, uint32_t, uint16_t) override {
        if (pData == nullptr || nLength <= 0) return XRES_FAIL;
        if (m_bFail) return XRES_SOCKETERROR;
        Sent.push_back(SFlight{std::vector<uint8_t>(pData, pData + nLength), m_nIp, m_nPort, 0});
        return XRES_OK;
    }
    std::deque<SFlight> Sent;
    uint32_t m_nIp;
    uint16_t m_nPort;
    bool m_bFail = false;
};

// Two reliability objects joined by a lossy link. Each Tick advances the clock by 1 ms, runs both
// steps, moves the datagrams that left through the link (dropped, duplicated or held back by the
// rates) and delivers those due.
class CLink {
public:
    // nWindow: A's fixed window (0 adapts).
    CLink(double dLoss, double dDuplicate, double dReorder, uint32_t nSeed = 1, int32_t nWindow = 0)
        : m_OutA(kIpA, kPortA), m_OutB(kIpB, kPortB), m_dLoss(dLoss), m_dDuplicate(dDuplicate), m_dReorder(dReorder),
          m_Random(nSeed) {
        A = std::make_unique<COrlimRUDPSample>(RUDPConnectionParams{kIpB, kPortB, &m_OutA, nWindow, 0}, false, m_tNow);
        B = std::make_unique<COrlimRUDPSample>(RUDPConnectionParams{kIpA, kPortA, &m_OutB, 0, 0}, false, m_tNow);
    }

    void Tick() {
        m_tNow += kMs;
        (void)A->Step(m_tNow);
        (void)B->Step(m_tNow);
        (void)A->Channel().Packet().SendAll();
        (void)B->Channel().Packet().SendAll();
        Carry(m_OutA, m_ToB);
        Carry(m_OutB, m_ToA);
        Deliver(m_ToB, *B, m_nLostAtB);
        Deliver(m_ToA, *A, m_nLostAtA);
    }

    Time100ns Now() const { return m_tNow; }

    std::unique_ptr<COrlimRUDPSample> A;
    std::unique_ptr<COrlimRUDPSample> B;
    CRecorder m_OutA;
    CRecorder m_OutB;
    int32_t m_nLostAtA = 0;
    int32_t m_nLostAtB = 0;
    int64_t m_nCarried = 0;
    // When set, drops every datagram for which it answers true (besides the loss rate).
    std::function<bool(const SFlight&)> Drop;

private:
    void Carry(CRecorder& out, std::vector<SFlight>& in) {
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        while (!out.Sent.empty()) {
            SFlight f = std::move(out.Sent.front());
            out.Sent.pop_front();
            ++m_nCarried;
            if (coin(m_Random) < m_dLoss) continue;
            if (Drop && Drop(f)) continue;
            // 1 ms of latency; a reordered datagram arrives 2 to 30 ms late.
            f.tArrive = m_tNow + kMs;
            if (coin(m_Random) < m_dReorder) f.tArrive += kMs * (2 + int64_t(coin(m_Random) * 28));
            if (coin(m_Random) < m_dDuplicate) in.push_back(f);
            in.push_back(std::move(f));
        }
    }
    void Deliver(std::vector<SFlight>& in, COrlimRUDPSample& to, int32_t& rLost) {
        std::vector<SFlight> later;
        for (SFlight& f : in) {
            if (f.tArrive > m_tNow) {
                later.push_back(std::move(f));
                continue;
            }
            (void)to.ProcessDatagram(f.Data.data(), int32_t(f.Data.size()), f.nFromIp, f.nFromPort, &rLost, m_tNow);
        }
        in = std::move(later);
    }

    Time100ns m_tNow = 1000 * kMs;
    double m_dLoss;
    double m_dDuplicate;
    double m_dReorder;
    std::mt19937 m_Random;
    std::vector<SFlight> m_ToB;
    std::vector<SFlight> m_ToA;
};

std::vector<uint8_t> Pattern(int32_t nSize, uint32_t nSeed) {
    std::vector<uint8_t> v(static_cast<size_t>(nSize));
    std::mt19937 r(nSeed);
    for (uint8_t& b : v) b = uint8_t(r());
    return v;
}

// Streams nBytes from A to B through the link in writes of mixed sizes; false when it did not
// arrive within nMaxTicks. B's bytes are compared whole.
bool StreamThrough(CLink& link, int32_t nBytes, int32_t nMaxTicks, int32_t* pnTicks = nullptr) {
    const std::vector<uint8_t> data = Pattern(nBytes, 7);
    std::vector<uint8_t> got;
    got.reserve(data.size());
    size_t nSent = 0;
    const int32_t aSizes[] = {1358, 700, 3000, 1, 1358, 5000};
    uint8_t buf[kRudpMaxSampleData];
    int32_t nWrite = 0;
    for (int32_t nTick = 0; nTick < nMaxTicks; ++nTick) {
        while (nSent < data.size() && link.A->PollWrite() == XRES_OK) {
            const size_t n = std::min(size_t(aSizes[nWrite++ % 6]), data.size() - nSent);
            EXPECT_EQ(link.A->WriteSamples(data.data() + nSent, int32_t(n), true, link.Now()), XRES_OK);
            nSent += n;
        }
        link.Tick();
        int32_t nSize = 0;
        int32_t nGap = 0;
        while (link.B->TakeSample(buf, &nSize, &nGap) == XRES_OK) {
            EXPECT_EQ(nGap, 0);
            got.insert(got.end(), buf, buf + nSize);
        }
        if (got.size() == data.size()) {
            if (pnTicks) *pnTicks = nTick;
            return got == data;
        }
    }
    ADD_FAILURE() << "received " << got.size() << " of " << data.size() << " bytes";
    return false;
}

// A packet layer with a way out that only records, for the receive-order cases.
class CPacketOnly : public ::testing::Test {
protected:
    CPacketOnly() : m_Out(kIpA, kPortA), m_Packet(kIpB, kPortB, &m_Out, false) {}

    // A data packet numbered n on a channel, with one byte of payload.
    static std::vector<uint8_t> Packet(uint32_t n, bool bChannel1, bool bParity = false) {
        std::vector<uint8_t> v(7, 0);
        RudpWrite32(v.data(), MakeRudpPacketHeader(bChannel1, n) | (bParity ? 0x800000u : 0u));
        RudpWrite16(v.data() + 4, uint16_t(0xC001));
        v[6] = uint8_t(n);
        return v;
    }
    void Receive(uint32_t n, Time100ns t, bool bChannel1 = false, bool bParity = false) {
        const std::vector<uint8_t> v = Packet(n, bChannel1, bParity);
        ASSERT_EQ(m_Packet.Receive(v.data(), int32_t(v.size()), kIpB, kPortB, t), ERudpDatagram_Data);
    }
    // The numbers (payload byte) and gaps handed on so far.
    std::vector<std::pair<int, int>> Taken() {
        std::vector<std::pair<int, int>> out;
        uint8_t buf[kRudpPayloadSize];
        int32_t nGap = 0;
        bool bChannel1 = false;
        while (m_Packet.TakeReceived(buf, &nGap, &bChannel1) == XRES_OK) out.emplace_back(buf[2], nGap);
        return out;
    }

    CRecorder m_Out;
    COrlimRUDPPacket m_Packet;
};

using TTaken = std::vector<std::pair<int, int>>;

}  // namespace

TEST_F(CPacketOnly, LatePacketFillsTheHole) {
    Receive(5, 0);
    Receive(7, kMs);
    EXPECT_EQ(Taken(), (TTaken{{5, 0}}));
    EXPECT_EQ(m_Packet.GetWaitingPackets(), 1);
    Receive(6, 2 * kMs);
    EXPECT_EQ(Taken(), (TTaken{{6, 0}, {7, 0}}));
}

TEST_F(CPacketOnly, HoleSkippedByTheFirstArrivalAfter200Ms) {
    Receive(5, 0);
    Receive(7, kMs);
    EXPECT_EQ(Taken(), (TTaken{{5, 0}}));
    Receive(9, 199 * kMs);
    EXPECT_EQ(Taken(), TTaken{});
    Receive(10, 200 * kMs);
    EXPECT_EQ(Taken(), (TTaken{{7, 1}}));
}

// A peer that stopped sending (a transfer's end, a window waiting for an acknowledgement) sends
// no arrival to skip the hole: the skip time alone releases what waits.
TEST_F(CPacketOnly, SkipTimeReleasesWaitingPacketsWithoutAnArrival) {
    Receive(5, 0);
    Receive(7, kMs);
    Receive(8, kMs, true);
    Receive(10, kMs, true);
    EXPECT_EQ(Taken(), (TTaken{{5, 0}, {8, 0}}));
    EXPECT_EQ(m_Packet.SkipDue(199 * kMs, false), 0);
    EXPECT_EQ(Taken(), TTaken{});
    EXPECT_EQ(m_Packet.SkipDue(200 * kMs, false), 1);  // channel 1 handed on last at 1 ms
    EXPECT_EQ(Taken(), (TTaken{{7, 1}}));
    EXPECT_EQ(m_Packet.SkipDue(201 * kMs, false), 1);
    EXPECT_EQ(Taken(), (TTaken{{10, 1}}));
    EXPECT_EQ(m_Packet.GetWaitingPackets(), 0);
    EXPECT_EQ(m_Packet.SkipDue(900 * kMs, false), 0);
}

// The peer closed: nothing more will fill a hole, so everything waiting goes on at once.
TEST_F(CPacketOnly, SkipAllReleasesEveryWaitingPacket) {
    Receive(5, 0);
    Receive(7, kMs);
    Receive(9, kMs);
    EXPECT_EQ(Taken(), (TTaken{{5, 0}}));
    EXPECT_EQ(m_Packet.SkipDue(2 * kMs, true), 2);
    EXPECT_EQ(Taken(), (TTaken{{7, 1}, {9, 1}}));
    Receive(6, 3 * kMs);  // older than what was handed on: dropped
    EXPECT_EQ(Taken(), TTaken{});
}

TEST_F(CPacketOnly, EleventhWaitingPacketForcesTheSkip) {
    Receive(5, 0);
    for (uint32_t n = 7; n <= 16; ++n) Receive(n, kMs);
    EXPECT_EQ(Taken(), (TTaken{{5, 0}}));
    Receive(17, kMs);
    TTaken expected{{7, 1}};
    for (int n = 8; n <= 17; ++n) expected.emplace_back(n, 0);
    EXPECT_EQ(Taken(), expected);
}

TEST_F(CPacketOnly, NumbersWrapAfter23Bits) {
    Receive(8388606, 0);
    Receive(8388607, 0);
    Receive(0, 0);
    Receive(1, 0);
    EXPECT_EQ(Taken(), (TTaken{{254, 0}, {255, 0}, {0, 0}, {1, 0}}));
}

TEST_F(CPacketOnly, DuplicatesAreDroppedWithoutAGap) {
    Receive(5, 0);
    Receive(5, 0);
    Receive(7, 0);
    Receive(7, 0);  // a copy of a waiting packet must not block the queue later
    Receive(6, 0);
    Receive(8, 0);
    EXPECT_EQ(Taken(), (TTaken{{5, 0}, {6, 0}, {7, 0}, {8, 0}}));
    EXPECT_EQ(m_Packet.GetWaitingPackets(), 0);
}

TEST_F(CPacketOnly, ChannelsAreNumberedApart) {
    Receive(0, 0, true);
    Receive(0, 0, false);
    EXPECT_EQ(Taken().size(), 2u);
}

TEST_F(CPacketOnly, ParityPacketIsDroppedAndItsGapCarried) {
    Receive(1, 0);
    Receive(3, 0, false, true);  // waits behind the hole at 2
    Receive(4, 300 * kMs);       // skips 2; 3 is dropped, its gap goes to 4
    EXPECT_EQ(Taken(), (TTaken{{1, 0}, {4, 1}}));
}

TEST_F(CPacketOnly, OtherSourcesAreIgnored) {
    const std::vector<uint8_t> v = Packet(1, false);
    EXPECT_EQ(m_Packet.Receive(v.data(), int32_t(v.size()), kIpB, kPortB + 1, 0), ERudpDatagram_Ignored);
    EXPECT_EQ(m_Packet.Receive(v.data(), int32_t(v.size()), kIpA, kPortB, 0), ERudpDatagram_Ignored);
    EXPECT_EQ(Taken(), TTaken{});
}

TEST_F(CPacketOnly, HeaderOnlyPacketCountsInTheNumbering) {
    std::vector<uint8_t> header(4);
    Receive(1, 0);
    RudpWrite32(header.data(), MakeRudpPacketHeader(false, 2));
    EXPECT_EQ(m_Packet.Receive(header.data(), 4, kIpB, kPortB, 0), ERudpDatagram_Data);
    Receive(3, 0);
    const TTaken taken = Taken();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[2], (std::pair<int, int>{3, 0}));
}

TEST_F(CPacketOnly, FailedSendStopsTheLayer) {
    const uint8_t payload[3] = {1, 2, 3};
    ASSERT_EQ(m_Packet.WritePacket(payload, 3, false), XRES_OK);
    m_Out.m_bFail = true;
    EXPECT_EQ(m_Packet.SendOne(), XRES_SOCKETERROR);
    EXPECT_EQ(m_Packet.GetQueuedPackets(), 1);  // a packet that did not leave stays queued
}

TEST_F(CPacketOnly, QueueRefusesAt300) {
    const uint8_t payload[1] = {1};
    for (int i = 0; i < COrlimRUDPPacket::kSendQueueLimit; ++i) ASSERT_EQ(m_Packet.WritePacket(payload, 1, false), XRES_OK);
    EXPECT_EQ(m_Packet.CanQueue(), XRES_TIMEOUT);
    EXPECT_EQ(m_Packet.SendAll(), XRES_WOULDBLOCK);
    EXPECT_EQ(m_Packet.CanQueue(), XRES_OK);
    // Headers carry per-channel numbers from 0.
    EXPECT_EQ(RudpRead32(m_Out.Sent[0].Data.data()), 0u);
    EXPECT_EQ(RudpRead32(m_Out.Sent[299].Data.data()), 299u);
}

namespace {

// Collects the messages a channel delivers.
struct CMessages final : IOrlimRUDPMessageTarget {
    void OnMessage(const uint8_t* pData, int32_t nLength, bool bBroken, bool) override {
        All.emplace_back(std::vector<uint8_t>(pData, pData + nLength), bBroken);
    }
    std::vector<std::pair<std::vector<uint8_t>, bool>> All;
};

}  // namespace

TEST(OrlimRUDPChannel, FullMessageFillsOnePacketSentAtOnce) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPChannel channel(kIpB, kPortB, &out, false);
    const std::vector<uint8_t> msg = Pattern(1366, 1);
    ASSERT_EQ(channel.WriteMessage(msg.data(), 1366, false, 0), XRES_OK);
    EXPECT_EQ(channel.Packet().GetQueuedPackets(), 1);
    (void)channel.Packet().SendAll();
    ASSERT_EQ(out.Sent.size(), 1u);
    ASSERT_EQ(out.Sent[0].Data.size(), 1372u);
    EXPECT_EQ(RudpRead16(out.Sent[0].Data.data() + 4), 0xC000 | 1366);
}

TEST(OrlimRUDPChannel, OneByteMoreSplitsTheMessage) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPChannel channel(kIpB, kPortB, &out, false);
    const std::vector<uint8_t> msg = Pattern(1367, 1);
    ASSERT_EQ(channel.WriteMessage(msg.data(), 1367, false, 0), XRES_OK);
    (void)channel.Packet().SendAll();
    ASSERT_EQ(out.Sent.size(), 1u);
    EXPECT_EQ(RudpRead16(out.Sent[0].Data.data() + 4), 0x4000 | 1366);
    // The 1-byte end record waits in the send block until a flush.
    EXPECT_EQ(channel.Flush(false, 0), XRES_WOULDBLOCK);
    ASSERT_EQ(out.Sent.size(), 2u);
    EXPECT_EQ(out.Sent[1].Data.size(), 4u + 3u + 2u);
    EXPECT_EQ(RudpRead16(out.Sent[1].Data.data() + 4), 0x8001);
    EXPECT_EQ(RudpRead16(out.Sent[1].Data.data() + 7), kRudpFlushRecord);
}

TEST(OrlimRUDPChannel, SmallMessagesShareAPacketUntilTheDueFlush) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPChannel channel(kIpB, kPortB, &out, false);
    const std::vector<uint8_t> msg = Pattern(10, 1);
    // A first packet sets the channel's flush timer.
    const std::vector<uint8_t> big = Pattern(1366, 2);
    ASSERT_EQ(channel.WriteMessage(big.data(), 1366, false, 0), XRES_OK);
    ASSERT_EQ(channel.WriteMessage(msg.data(), 10, false, 0), XRES_OK);
    ASSERT_EQ(channel.WriteMessage(msg.data(), 10, false, 0), XRES_OK);
    EXPECT_EQ(channel.FlushDue(99 * kMs), 1);
    EXPECT_EQ(channel.Packet().GetQueuedPackets(), 1);
    EXPECT_EQ(channel.FlushDue(100 * kMs), 0);
    (void)channel.Packet().SendAll();
    ASSERT_EQ(out.Sent.size(), 2u);
    EXPECT_EQ(out.Sent[1].Data.size(), 30u);

    // A forced flush of an empty block sends nothing.
    EXPECT_EQ(channel.Flush(false, 200 * kMs), XRES_WOULDBLOCK);
    EXPECT_EQ(out.Sent.size(), 2u);
}

TEST(OrlimRUDPChannel, LostPieceDropsTheMessageAndMarksTheNextBroken) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPChannel sender(kIpB, kPortB, &out, false);
    const std::vector<uint8_t> first = Pattern(3000, 1);
    const std::vector<uint8_t> second = Pattern(20, 2);
    ASSERT_EQ(sender.WriteMessage(first.data(), 3000, false, 0), XRES_OK);
    (void)sender.Flush(false, 0);
    ASSERT_EQ(sender.WriteMessage(second.data(), 20, false, 0), XRES_OK);
    (void)sender.Flush(false, 0);
    ASSERT_EQ(out.Sent.size(), 4u);

    CRecorder back(kIpB, kPortB);
    COrlimRUDPChannel receiver(kIpA, kPortA, &back, false);
    CMessages messages;
    int32_t nLost = 0;
    for (size_t i : {size_t(0), size_t(2), size_t(3)}) {  // the middle piece of the first message is lost
        // 300 ms between arrivals, so the hole is skipped at once.
        (void)receiver.ProcessDatagram(out.Sent[i].Data.data(), int32_t(out.Sent[i].Data.size()), kIpA, kPortA,
                                       &messages, &nLost, Time100ns(i) * 300 * kMs);
    }
    EXPECT_EQ(nLost, 1);
    ASSERT_EQ(messages.All.size(), 1u);
    EXPECT_EQ(messages.All[0].first, second);
    EXPECT_TRUE(messages.All[0].second);
}

TEST(OrlimRUDPChannel, RecordWithoutFirstFlagIsDroppedAndOversizeIsRefused) {
    CRecorder back(kIpB, kPortB);
    COrlimRUDPChannel receiver(kIpA, kPortA, &back, false);
    CMessages messages;
    int32_t nLost = 0;
    // Packet 0: a continuation that starts nothing, then a whole 2-byte message.
    std::vector<uint8_t> p0 = {0, 0, 0, 0, 0x02, 0x80, 9, 9, 0x02, 0xC0, 1, 2};
    (void)receiver.ProcessDatagram(p0.data(), int32_t(p0.size()), kIpA, kPortA, &messages, &nLost, 0);
    ASSERT_EQ(messages.All.size(), 1u);
    EXPECT_EQ(messages.All[0].first, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(messages.All[0].second);
    // Packets 1 and 2: a first record of 1366 bytes and a continuation past any message's length.
    for (uint32_t n : {1u, 2u}) {
        std::vector<uint8_t> p(1372, 0x55);
        RudpWrite32(p.data(), n);
        RudpWrite16(p.data() + 4, uint16_t((n == 1 ? 0x4000 : 0x8000) | 1366));
        (void)receiver.ProcessDatagram(p.data(), int32_t(p.size()), kIpA, kPortA, &messages, &nLost, 0);
    }
    EXPECT_EQ(messages.All.size(), 1u);
}

TEST(OrlimRUDPSample, DefaultsAndFirstSample) {
    CLink link(0, 0, 0);
    EXPECT_EQ(link.A->GetWindow(), 30);
    EXPECT_EQ(link.A->GetWorld(), 500 * kMs);
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(link.A->WriteSamples(data, 3, true, link.Now()), XRES_OK);
    ASSERT_EQ(link.A->Flush(link.Now()), XRES_WOULDBLOCK);
    ASSERT_EQ(link.m_OutA.Sent.size(), 1u);
    // Sample 0, reliable, last-reliable word 0.
    const std::vector<uint8_t>& d = link.m_OutA.Sent[0].Data;
    EXPECT_EQ(RudpRead32(d.data() + 6), 0x80000000u);
    EXPECT_EQ(RudpRead32(d.data() + 10), 0u);
    for (int i = 0; i < 5; ++i) link.Tick();
    uint8_t buf[16];
    int32_t nSize = 0;
    int32_t nGap = -1;
    ASSERT_EQ(link.B->TakeSample(buf, &nSize, &nGap), XRES_OK);
    EXPECT_EQ(nSize, 3);
    EXPECT_EQ(nGap, 0);
}

TEST(OrlimRUDPSample, LongUnreliableMessageGoesAsReliableSamples) {
    CLink link(0, 0, 0);
    const std::vector<uint8_t> data = Pattern(3000, 3);
    ASSERT_EQ(link.A->WriteSamples(data.data(), 3000, false, link.Now()), XRES_OK);
    EXPECT_EQ(link.A->GetSentCount(), 3);
    for (int i = 0; i < 300; ++i) link.Tick();
    std::vector<int32_t> sizes;
    uint8_t buf[kRudpMaxSampleData];
    int32_t nSize = 0;
    int32_t nGap = 0;
    while (link.B->TakeSample(buf, &nSize, &nGap) == XRES_OK) sizes.push_back(nSize);
    EXPECT_EQ(sizes, (std::vector<int32_t>{1358, 1358, 284}));
    EXPECT_EQ(link.A->GetSentCount(), 0);  // all acknowledged
}

TEST(OrlimRUDPSample, FixedWindowLimitsWhatIsInFlight) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPSample sample(RUDPConnectionParams{kIpB, kPortB, &out, 8, 0}, false, 0);
    const uint8_t data[1] = {1};
    int32_t nWritten = 0;
    while (sample.PollWrite() == XRES_OK && nWritten < 100) {
        ASSERT_EQ(sample.WriteSamples(data, 1, true, 0), XRES_OK);
        ++nWritten;
    }
    EXPECT_EQ(nWritten, 8);
    EXPECT_EQ(sample.GetWindow(), 8);
}

TEST(OrlimRUDPSample, MissingSampleIsReportedAndResentAtOnce) {
    CRecorder out(kIpA, kPortA);
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    const uint8_t data[1] = {1};
    Time100ns t = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(a.WriteSamples(data, 1, true, t), XRES_OK);
        (void)a.Flush(t);  // one packet per sample
    }
    ASSERT_EQ(out.Sent.size(), 6u);
    int32_t nLost = 0;
    // B gets 0..3 and 5; 4 is lost. Its next acknowledgement lists offset 1 from base 3.
    for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(5)}) {
        t += 300 * kMs;  // far apart, so the packet layer skips the hole at once
        (void)b.ProcessDatagram(out.Sent[i].Data.data(), int32_t(out.Sent[i].Data.size()), kIpA, kPortA, &nLost, t);
    }
    back.Sent.clear();
    t += 300 * kMs;
    (void)b.Step(t);
    (void)b.Channel().Flush(true, t);
    ASSERT_FALSE(back.Sent.empty());
    const std::vector<uint8_t>& ack = back.Sent.back().Data;
    EXPECT_EQ(RudpRead32(ack.data() + 6), 5u);               // highest received
    EXPECT_EQ(RudpRead32(ack.data() + 10), 0x80000003u);     // base 3
    EXPECT_EQ(ack[14], 2);                                   // range
    EXPECT_EQ(ack[15], 1);                                   // count
    EXPECT_EQ(ack[16], 1);                                   // offset 1: sample 4

    out.Sent.clear();
    (void)a.ProcessDatagram(ack.data(), int32_t(ack.size()), kIpB, kPortB, &nLost, t);
    (void)a.Channel().Flush(true, t);
    const SFlight* pResent = nullptr;
    for (const SFlight& f : out.Sent) {
        if (IsRudpChannel1(RudpRead32(f.Data.data())) && f.Data.size() >= 14 &&
            (RudpRead32(f.Data.data() + 6) & kRudpNumberMask) == 4u) {
            pResent = &f;
        }
    }
    ASSERT_NE(pResent, nullptr);
    EXPECT_EQ(a.GetSentCount(), 1);  // only 4 is still unacknowledged

    // The resent sample fills B's hole: B acknowledges base 5 at once, not a delay period later,
    // so the sender's window opens again.
    back.Sent.clear();
    t += kMs;
    (void)b.ProcessDatagram(pResent->Data.data(), int32_t(pResent->Data.size()), kIpA, kPortA, &nLost, t);
    ASSERT_FALSE(back.Sent.empty());
    EXPECT_EQ(RudpRead32(back.Sent.back().Data.data() + 10), 0x80000005u);
    (void)a.ProcessDatagram(back.Sent.back().Data.data(), int32_t(back.Sent.back().Data.size()), kIpB, kPortB,
                            &nLost, t);
    EXPECT_EQ(a.GetSentCount(), 0);
}

// A resend that is lost too: once the peer still reports the sample missing two round trips
// later, it goes again without waiting for the time-out.
TEST(OrlimRUDPSample, SampleStillReportedMissingGoesAgain) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    const uint8_t data[1] = {1};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);
    (void)a.Flush(0);
    // The peer holds 0 and 2; 1 is missing (base 0, range 2, offset 1).
    uint8_t ack[kRudpMaxAckSize];
    const uint8_t missing[] = {1};
    const int32_t nAck = WriteRudpAck(ack, 2, 0, 2, missing, 1);
    uint8_t packet[4 + 2 + kRudpMaxAckSize];
    auto Deliver = [&](uint32_t nPacket, Time100ns t) {
        RudpWrite32(packet, MakeRudpPacketHeader(true, nPacket));
        RudpWrite16(packet + 4, uint16_t(0xC000 | nAck));
        std::memcpy(packet + 6, ack, size_t(nAck));
        int32_t nLost = 0;
        (void)a.ProcessDatagram(packet, 6 + nAck, kIpB, kPortB, &nLost, t);
        (void)a.Channel().Packet().SendAll();
    };
    auto ResentOne = [&] {
        for (const SFlight& f : out.Sent) {
            if (IsRudpChannel1(RudpRead32(f.Data.data())) && (RudpRead32(f.Data.data() + 6) & kRudpNumberMask) == 1u) {
                return true;
            }
        }
        return false;
    };
    out.Sent.clear();
    Deliver(0, 10 * kMs);
    EXPECT_TRUE(ResentOne());
    // Reported again soon after: the resend may still be on its way.
    out.Sent.clear();
    Deliver(1, 20 * kMs);
    EXPECT_FALSE(ResentOne());
    // Reported again after two round trips (the world is about 440 ms by then) and a margin: again.
    out.Sent.clear();
    Deliver(2, 10 * kMs + 1021 * kMs);
    EXPECT_TRUE(ResentOne());
    // The first resend was lost on channel 1, so the peer holds what follows there: 11 packets
    // without records follow the second one, enough to carry the peer's queue past the hole.
    int32_t nEmpty = 0;
    for (const SFlight& f : out.Sent) {
        if (f.Data.size() == 4 && IsRudpChannel1(RudpRead32(f.Data.data()))) ++nEmpty;
    }
    EXPECT_EQ(nEmpty, 11);
    ASSERT_FALSE(out.Sent.empty());
    EXPECT_EQ(out.Sent.back().Data.size(), 4u);  // after the resend
}

// A resend of a sample that was delivered already means the peer has not read our
// acknowledgement of it: a fresh one goes at once, followed by 11 packets without records on
// channel 1 that carry the peer's queue past a lost one.
TEST(OrlimRUDPSample, ResendOfADeliveredSampleGetsAnAcknowledgementPushedThrough) {
    CRecorder out(kIpA, kPortA);
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    const uint8_t data[1] = {7};
    ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);
    (void)a.Flush(0);
    ASSERT_EQ(out.Sent.size(), 1u);
    int32_t nLost = 0;
    (void)b.ProcessDatagram(out.Sent[0].Data.data(), int32_t(out.Sent[0].Data.size()), kIpA, kPortA, &nLost, kMs);
    EXPECT_EQ(b.GetReadyCount(), 1);
    // B's acknowledgement goes after the delay period, and is lost.
    (void)b.Step(202 * kMs);
    (void)b.Channel().Packet().SendAll();
    ASSERT_EQ(back.Sent.size(), 1u);
    back.Sent.clear();
    // The same sample again, as a resend on channel 1.
    std::vector<uint8_t> resend = out.Sent[0].Data;
    uint32_t nResend = 0;
    auto Repeat = [&](Time100ns t) {
        RudpWrite32(resend.data(), MakeRudpPacketHeader(true, nResend++));
        (void)b.ProcessDatagram(resend.data(), int32_t(resend.size()), kIpA, kPortA, &nLost, t);
        (void)b.Channel().Packet().SendAll();
    };
    auto Empties = [&] {
        int32_t n = 0;
        for (const SFlight& f : back.Sent) n += f.Data.size() == 4u ? 1 : 0;
        return n;
    };
    Repeat(250 * kMs);
    EXPECT_EQ(b.GetReadyCount(), 1);  // not delivered twice
    ASSERT_EQ(back.Sent.size(), 12u);
    EXPECT_GT(back.Sent[0].Data.size(), 4u);  // the acknowledgement
    EXPECT_EQ(RudpRead32(back.Sent[0].Data.data() + 10), 0x80000000u);  // base 0
    for (size_t i = 1; i < back.Sent.size(); ++i) {
        EXPECT_EQ(back.Sent[i].Data.size(), 4u);
        EXPECT_TRUE(IsRudpChannel1(RudpRead32(back.Sent[i].Data.data())));
    }
    // More copies, however many and however spread, each get an acknowledgement but no push:
    // nothing went on channel 1 since the last push but the answers to copies, so a peer cannot
    // draw empty packets by repeating samples.
    back.Sent.clear();
    for (int i = 0; i < 20; ++i) Repeat((260 + 10 * i) * kMs);
    EXPECT_EQ(back.Sent.size(), 20u);
    EXPECT_EQ(Empties(), 0);
    // Once another acknowledgement went (and may have been lost), a copy is pushed through again.
    back.Sent.clear();
    (void)b.Step(1500 * kMs);
    (void)b.Channel().Packet().SendAll();
    ASSERT_EQ(back.Sent.size(), 1u);
    back.Sent.clear();
    Repeat(1510 * kMs);
    EXPECT_EQ(Empties(), 11);
}

// Pushes answer copies only after channel-1 traffic of our own, and within a budget of 8 at once
// and one more per 5 ms: a peer that makes us acknowledge and repeats samples cannot draw more.
TEST(OrlimRUDPSample, PushesStayWithinTheirBudget) {
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    int32_t nLost = 0;
    uint32_t nChannel0 = 0;
    uint32_t nChannel1 = 0;
    int32_t nNext = 0;
    auto Send = [&](bool bChannel1, int32_t nNumber, Time100ns t) {
        uint8_t packet[4 + 2 + 8 + 1] = {};
        RudpWrite32(packet, MakeRudpPacketHeader(bChannel1, bChannel1 ? nChannel1++ : nChannel0++));
        RudpWrite16(packet + 4, uint16_t(0xC000 | 9));
        WriteRudpSampleHeader(packet + 6, nNumber, true, nNumber > 0 ? nNumber - 1 : 0);
        (void)b.ProcessDatagram(packet, int32_t(sizeof(packet)), kIpA, kPortA, &nLost, t);
        (void)b.Channel().Packet().SendAll();
    };
    auto Pushes = [&] {
        int32_t n = 0;
        for (const SFlight& f : back.Sent) n += f.Data.size() == 4u ? 1 : 0;
        back.Sent.clear();
        return n / 11;
    };
    // Each round: 16 new samples draw an acknowledgement, then a copy of the newest draws a push.
    auto Round = [&](Time100ns t) {
        for (int i = 0; i < 16; ++i) Send(false, nNext++, t);
        Send(true, nNext - 1, t);
    };
    for (int i = 0; i < 12; ++i) Round(10 * kMs);
    EXPECT_EQ(Pushes(), 8);
    Round(10 * kMs + 4 * kMs);
    EXPECT_EQ(Pushes(), 0);
    Round(10 * kMs + 5 * kMs);
    EXPECT_EQ(Pushes(), 1);
    for (int i = 0; i < 12; ++i) Round(1000 * kMs);
    EXPECT_EQ(Pushes(), 8);
}

// The sender's window is full and the acknowledgement that would open it is lost on channel 1: the
// ones after it wait in the packet layer for 200 ms or 11 packets, and the peer, having had
// everything, sends nothing more. The sender repeats the newest sample the peer acknowledged as
// delivered on channel 1 at once (the peer answers a repeat at once, with a push), and again with
// a push of its own two round trips later while the hole stays. A window with room probes nothing.
TEST(OrlimRUDPSample, FullWindowWithAHoleOnChannelOneRepeatsTheNewestDeliveredSample) {
    for (const int32_t nWindow : {0, 80}) {
        SCOPED_TRACE(nWindow);
        CRecorder out(kIpA, kPortA);
        // World fixed at 20 ms: the repeat goes again after 2 x 20 + 20 ms.
        COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, nWindow, 20}, false, 0);
        const uint8_t data[1] = {1};
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);
            (void)a.Flush(0);
        }
        int32_t nLost = 0;
        auto Ack = [&](uint32_t nPacket, int32_t nBase, Time100ns t) {
            uint8_t ack[kRudpMaxAckSize];
            const int32_t nAck = WriteRudpAck(ack, nBase, nBase, 0, nullptr, 0);
            uint8_t packet[4 + 2 + kRudpMaxAckSize];
            RudpWrite32(packet, MakeRudpPacketHeader(true, nPacket));
            RudpWrite16(packet + 4, uint16_t(0xC000 | nAck));
            std::memcpy(packet + 6, ack, size_t(nAck));
            (void)a.ProcessDatagram(packet, 6 + nAck, kIpB, kPortB, &nLost, t);
            (void)a.Channel().Packet().SendAll();
        };
        auto Repeats = [&] {
            int32_t n = 0;
            for (const SFlight& f : out.Sent) {
                if (IsRudpChannel1(RudpRead32(f.Data.data())) && f.Data.size() > 4u) {
                    EXPECT_EQ(RudpRead32(f.Data.data() + 6) & kRudpNumberMask, 5u);
                    ++n;
                }
            }
            return n;
        };
        auto Empties = [&] {
            int32_t n = 0;
            for (const SFlight& f : out.Sent) n += f.Data.size() == 4u ? 1 : 0;
            return n;
        };
        out.Sent.clear();
        Ack(0, 5, 10 * kMs);  // 0 to 5 delivered
        const int32_t nSent = a.GetSentCount();
        ASSERT_EQ(nSent, 24);
        out.Sent.clear();
        Ack(2, 10, 11 * kMs);  // packet 1 lost: this one waits
        EXPECT_EQ(a.GetSentCount(), nSent);
        if (nWindow == 80) {
            // Room in the window: the writer goes on and more acknowledgements carry the queue on.
            EXPECT_EQ(a.PollWrite(), XRES_OK);
            (void)a.Step(80 * kMs);
            EXPECT_EQ(Repeats(), 0);
            continue;
        }
        EXPECT_EQ(a.PollWrite(), XRES_TIMEOUT);
        EXPECT_EQ(Repeats(), 1);
        EXPECT_EQ(Empties(), 0);  // nothing of ours went on channel 1 before
        // More waiting packets behind the same hole, within two round trips: no more repeats.
        out.Sent.clear();
        Ack(3, 12, 12 * kMs);
        (void)a.Step(70 * kMs);
        (void)a.Channel().Packet().SendAll();
        EXPECT_EQ(Repeats(), 0);
        // No answer two round trips later: the repeat goes again, pushed through.
        out.Sent.clear();
        (void)a.Step(72 * kMs);
        (void)a.Channel().Packet().SendAll();
        EXPECT_EQ(Repeats(), 1);
        EXPECT_EQ(Empties(), 11);
        // The peer's answer (or the skip time) carries the queue past the hole: the window opens.
        out.Sent.clear();
        Ack(1, 20, 73 * kMs);
        EXPECT_EQ(a.GetSentCount(), nSent - 15);
        EXPECT_EQ(a.Channel().Packet().GetWaitingPackets(true), 0);
    }
}

// A peer that keeps the window full and opens hole after hole on channel 1 (empty packets out of
// order) draws repeats of a delivered sample (and pushes behind them) only within the budget: 8
// at once, one more per 5 ms.
TEST(OrlimRUDPSample, HoleAfterHoleDrawsRepeatsWithinTheBudget) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 10, 20}, false, 0);
    const uint8_t data[1] = {1};
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);
        (void)a.Flush(0);
    }
    int32_t nLost = 0;
    auto Deliver = [&](uint32_t nPacket, const uint8_t* pRecords, int32_t nRecords, Time100ns t) {
        uint8_t packet[4 + 2 + kRudpMaxAckSize] = {};
        RudpWrite32(packet, MakeRudpPacketHeader(true, nPacket));
        if (nRecords > 0) std::memcpy(packet + 4, pRecords, size_t(nRecords));
        (void)a.ProcessDatagram(packet, 4 + nRecords, kIpB, kPortB, &nLost, t);
        (void)a.Channel().Packet().SendAll();
    };
    uint8_t ack[2 + kRudpMaxAckSize];
    const int32_t nAck = WriteRudpAck(ack + 2, 1, 1, 0, nullptr, 0);
    RudpWrite16(ack, uint16_t(0xC000 | nAck));
    Deliver(0, ack, 2 + nAck, kMs);  // 0 and 1 delivered: 10 still in flight fill the window
    ASSERT_EQ(a.PollWrite(), XRES_TIMEOUT);
    // Repeats and pushes (of 11 empty packets) share the budget.
    auto Drawn = [&] {
        int32_t nRepeats = 0;
        int32_t nEmpty = 0;
        for (const SFlight& f : out.Sent) {
            if (!IsRudpChannel1(RudpRead32(f.Data.data()))) continue;
            if (f.Data.size() > 4u) ++nRepeats;
            else ++nEmpty;
        }
        out.Sent.clear();
        EXPECT_EQ(nEmpty % 11, 0);
        EXPECT_GT(nRepeats, 0);
        return nRepeats + nEmpty / 11;
    };
    out.Sent.clear();
    uint32_t nNext = 1;
    auto Holes = [&](int32_t nCount, Time100ns t) {
        for (int32_t i = 0; i < nCount; ++i) {
            Deliver(nNext + 1, nullptr, 0, t);  // opens a hole at nNext
            Deliver(nNext, nullptr, 0, t);      // and fills it
            nNext += 2;
        }
    };
    Holes(50, 2 * kMs);
    EXPECT_EQ(Drawn(), 8);
    Holes(50, 2 * kMs + 5 * kMs);
    EXPECT_EQ(Drawn(), 1);
}

TEST(OrlimRUDPSample, WithoutAnyAcknowledgementOnlySampleZeroIsResentAfter875Ms) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    const uint8_t data[1] = {1};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);
    (void)a.Flush(0);
    out.Sent.clear();
    (void)a.Step(875 * kMs);
    (void)a.Channel().Flush(true, 875 * kMs);
    EXPECT_TRUE(out.Sent.empty());
    (void)a.Step(876 * kMs);
    (void)a.Channel().Flush(true, 876 * kMs);
    ASSERT_EQ(out.Sent.size(), 1u);
    EXPECT_TRUE(IsRudpChannel1(RudpRead32(out.Sent[0].Data.data())));
    EXPECT_EQ(RudpRead32(out.Sent[0].Data.data() + 6) & kRudpNumberMask, 0u);
    EXPECT_EQ(a.GetWindow(), 29);  // every resend lowers the window by one
}

TEST(OrlimRUDPSample, LostUnreliableSampleIsSkippedWithAGap) {
    CRecorder out(kIpA, kPortA);
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    const uint8_t data[1] = {1};
    ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);   // 0
    (void)a.Flush(0);
    ASSERT_EQ(a.WriteSamples(data, 1, false, 0), XRES_OK);  // 1, lost
    (void)a.Flush(0);
    ASSERT_EQ(a.WriteSamples(data, 1, false, 0), XRES_OK);  // 2
    (void)a.Flush(0);
    int32_t nLost = 0;
    (void)b.ProcessDatagram(out.Sent[0].Data.data(), int32_t(out.Sent[0].Data.size()), kIpA, kPortA, &nLost, 0);
    (void)b.ProcessDatagram(out.Sent[2].Data.data(), int32_t(out.Sent[2].Data.size()), kIpA, kPortA, &nLost,
                            300 * kMs);
    int32_t nSize = 0;
    int32_t nGap = -1;
    uint8_t buf[8];
    ASSERT_EQ(b.TakeSample(buf, &nSize, &nGap), XRES_OK);
    EXPECT_EQ(nGap, 0);
    ASSERT_EQ(b.TakeSample(buf, &nSize, &nGap), XRES_OK);
    EXPECT_EQ(nGap, 1);
}

// Garbage far ahead of what was delivered must not be held: the reorder list stays bounded.
TEST(OrlimRUDPSample, FarAheadSamplesAreNotHeld) {
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    int32_t nLost = 0;
    for (uint32_t n = 0; n < 2000; ++n) {
        // Each packet carries one reliable sample numbered 10 + n x 1000, claiming sample 5 before it.
        uint8_t p[4 + 2 + 9];
        RudpWrite32(p, MakeRudpPacketHeader(false, n));
        RudpWrite16(p + 4, 0xC000 | 9);
        WriteRudpSampleHeader(p + 6, int32_t(10 + n * 1000), true, 5);
        p[14] = 0;
        (void)b.ProcessDatagram(p, sizeof(p), kIpA, kPortA, &nLost, 0);
    }
    EXPECT_LE(b.GetReorderCount(), 5);
    EXPECT_EQ(b.GetReadyCount(), 0);
}

// Sample numbers never wrap into numbers the peer has already delivered: the connection refuses
// new writes once they are spent.
TEST(OrlimRUDPSample, SpentNumbersRefuseFurtherWrites) {
    CRecorder out(kIpA, kPortA);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    a.SetNextNumberForTest(COrlimRUDPSample::kLastSampleNumber);
    const uint8_t data[1] = {1};
    EXPECT_EQ(a.WriteSamples(data, 1, false, 0), XRES_OK);
    EXPECT_EQ(a.WriteSamples(data, 1, false, 0), XRES_SOCKETERROR);
    EXPECT_EQ(a.PollWrite(), XRES_SOCKETERROR);
}

// Acknowledgements go every 16 samples, each in a packet of its own at once.
TEST(OrlimRUDPSample, ReceiverAcknowledgesEverySixteenSamples) {
    CRecorder out(kIpA, kPortA);
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    const uint8_t data[1] = {1};
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(a.WriteSamples(data, 1, true, kMs), XRES_OK);
        (void)a.Flush(kMs);
    }
    ASSERT_EQ(out.Sent.size(), 30u);
    int32_t nLost = 0;
    std::vector<uint32_t> bases;
    for (size_t i = 0; i < 30; ++i) {
        (void)b.ProcessDatagram(out.Sent[i].Data.data(), int32_t(out.Sent[i].Data.size()), kIpA, kPortA, &nLost, kMs);
        (void)b.Channel().Packet().SendAll();
        for (const auto& f : back.Sent) bases.push_back(RudpRead32(f.Data.data() + 10) & 0x7FFFFFFFu);
        back.Sent.clear();
    }
    EXPECT_EQ(bases, (std::vector<uint32_t>{15}));  // after samples 0-15, none before (the window holds 30)
}

// The end of a transfer: the last packets wait behind a lost one and nothing more arrives. The
// step hands them to the reliability layer after the skip time, whose acknowledgement then names
// the hole, and the reader gets what arrived.
TEST(OrlimRUDPSample, StepReleasesSamplesBehindALostPacketAtTheEnd) {
    CRecorder out(kIpA, kPortA);
    CRecorder back(kIpB, kPortB);
    COrlimRUDPSample a(RUDPConnectionParams{kIpB, kPortB, &out, 0, 0}, false, 0);
    COrlimRUDPSample b(RUDPConnectionParams{kIpA, kPortA, &back, 0, 0}, false, 0);
    const uint8_t data[1] = {1};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(a.WriteSamples(data, 1, true, 0), XRES_OK);
        (void)a.Flush(0);
    }
    ASSERT_EQ(out.Sent.size(), 4u);
    int32_t nLost = 0;
    for (size_t i : {size_t(0), size_t(2), size_t(3)}) {  // packet 1 (sample 1) is lost
        (void)b.ProcessDatagram(out.Sent[i].Data.data(), int32_t(out.Sent[i].Data.size()), kIpA, kPortA, &nLost, kMs);
    }
    EXPECT_EQ(b.GetReadyCount(), 1);
    EXPECT_EQ(b.GetWaitingPackets(), 2);
    (void)b.Step(100 * kMs);
    EXPECT_EQ(b.GetWaitingPackets(), 2);
    back.Sent.clear();
    (void)b.Step(202 * kMs);
    EXPECT_EQ(b.GetWaitingPackets(), 0);
    EXPECT_EQ(b.GetReorderCount(), 2);  // samples 2 and 3 wait for the resend of 1
    (void)b.Channel().Flush(true, 202 * kMs);
    ASSERT_FALSE(back.Sent.empty());
    const std::vector<uint8_t>& ack = back.Sent.back().Data;
    EXPECT_EQ(RudpRead32(ack.data() + 10), 0x80000000u);  // base 0
    EXPECT_GE(ack[14], 2);                                // range: past the hole
    EXPECT_EQ(ack[15], 1);                                // one missing
    EXPECT_EQ(ack[16], 1);                                // sample 1
}

TEST(OrlimRUDPSample, AcknowledgementsKeepComingWhileTheStepRuns) {
    CLink link(0, 0, 0);
    const uint8_t data[1] = {1};
    ASSERT_EQ(link.A->WriteSamples(data, 1, true, link.Now()), XRES_OK);
    for (int i = 0; i < 50; ++i) link.Tick();
    link.m_OutB.Sent.clear();
    // B's steps alone, nothing new arriving: an acknowledgement at least every 200 ms.
    int32_t nAcks = 0;
    Time100ns t = link.Now();
    for (int i = 0; i < 1000; ++i) {
        t += kMs;
        (void)link.B->Step(t);
        (void)link.B->Channel().Packet().SendAll();
        nAcks += int32_t(link.m_OutB.Sent.size());
        link.m_OutB.Sent.clear();
    }
    EXPECT_GE(nAcks, 5);
}

// One acknowledgement lost in the middle of a transfer with the largest window: the window fills
// while the acknowledgements after it wait for the missing packet of channel 1. The transfer loses
// a few round trips, not the 200 ms of the packet layer's skip time, whichever it is.
TEST(OrlimRUDPSample, LostAcknowledgementCostsFarLessThanTheSkipTime) {
    constexpr int32_t kWindow = 80;
    int32_t nClean = 0;
    {
        CLink link(0, 0, 0, 1, kWindow);
        ASSERT_TRUE(StreamThrough(link, 1000000, 20000, &nClean));
    }
    for (const uint32_t nLostAck : {3u, 10u, 20u}) {
        SCOPED_TRACE(nLostAck);
        CLink link(0, 0, 0, 1, kWindow);
        uint32_t nFromB = 0;
        link.Drop = [&](const SFlight& f) {
            return f.nFromIp == kIpB && IsRudpChannel1(RudpRead32(f.Data.data())) && nFromB++ == nLostAck;
        };
        int32_t nTicks = 0;
        ASSERT_TRUE(StreamThrough(link, 1000000, 20000, &nTicks));
        EXPECT_GT(nFromB, nLostAck);
        EXPECT_LT(nTicks, nClean + 60) << "clean: " << nClean << " ms";
    }
}

struct SLossCase {
    const char* szWhat;
    double dLoss;
    double dDuplicate;
    double dReorder;
};

class OrlimRUDPLossyLink : public ::testing::TestWithParam<SLossCase> {};

TEST_P(OrlimRUDPLossyLink, StreamArrivesWholeAndInOrder) {
    const SLossCase& c = GetParam();
    for (uint32_t nSeed : {1u, 2u, 3u}) {
        SCOPED_TRACE(nSeed);
        CLink link(c.dLoss, c.dDuplicate, c.dReorder, nSeed);
        EXPECT_TRUE(StreamThrough(link, 2000000, 200000));
        EXPECT_EQ(link.A->GetPendingCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, OrlimRUDPLossyLink,
                         ::testing::Values(SLossCase{"clean", 0, 0, 0}, SLossCase{"loss2", 0.02, 0, 0},
                                           SLossCase{"loss10", 0.10, 0, 0}, SLossCase{"duplicates", 0, 0.1, 0},
                                           SLossCase{"reorder", 0, 0, 0.1},
                                           SLossCase{"everything", 0.05, 0.05, 0.05}),
                         [](const ::testing::TestParamInfo<SLossCase>& info) { return std::string(info.param.szWhat); });

