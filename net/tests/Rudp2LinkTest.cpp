// Rudp2LinkTest.cpp: two endpoints of the second reliable-UDP protocol over an in-memory link with
// loss, delay and reordering, on a stopped kernel clock that the test moves forward. Every thread
// step of both endpoints runs on the test's thread through a manual pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "kernel/ObjectBase.h"
#include "kernel/tests/KernelFixture.h"
#include "net/Rudp2Sample.h"

namespace {

constexpr uint32_t kAddressA = 0x0A00000Au;
constexpr uint32_t kAddressB = 0x0B00000Bu;
constexpr uint32_t kPortA = 7000;
constexpr uint32_t kPortB = 9000;
constexpr Time100ns kMs = 10000;

// A pool whose jobs run only when the test steps them.
class CManualPool final : public TObject<ISimpleThreadPoll> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_SimpleThreadPoll ? Iface<ISimpleThreadPoll>() : nullptr;
    }
    void NewJob(ISimpleThreadPollJob** ppOut) override { *ppOut = nullptr; }
    int32_t AddJob(ISimpleThreadCallback* pCallback, void* pObject, int32_t) override {
        m_Jobs.push_back({pCallback, pObject});
        return 0;
    }
    int32_t RemoveJob(ISimpleThreadCallback* pCallback, void* pObject) override {
        for (size_t i = 0; i < m_Jobs.size(); ++i) {
            if (m_Jobs[i].pCallback == pCallback && m_Jobs[i].pObject == pObject) {
                m_Jobs.erase(m_Jobs.begin() + ptrdiff_t(i));
                (void)pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Last);
                return 0;
            }
        }
        return -1;
    }
    int32_t WakeJob(ISimpleThreadCallback*, void*) override { return 0; }
    int32_t Configure(int32_t, int32_t, const char*, bool) override { return 0; }
    void GetStatus(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t StopAll() override { return 0; }
    int32_t DisableAllJobs() override { return 0; }

    // One round: each job steps until it asks to wait (bounded).
    void RunAll() {
        for (size_t i = 0; i < m_Jobs.size(); ++i) {
            for (int n = 0; n < 16; ++n) {
                if (m_Jobs[i].pCallback->CallSimpleThread(nullptr, ESimpleThreadCall_Next) != ESimpleThreadWait_Again) break;
            }
        }
    }

private:
    struct SJob {
        ISimpleThreadCallback* pCallback;
        void* pObject;
    };
    std::vector<SJob> m_Jobs;
};

struct SDatagram {
    Time100ns tDue;
    int32_t nChannel;
    std::vector<uint8_t> bytes;
};

// One direction of the link: datagrams wait a delay with jitter (so they reorder) and a share of
// them is lost. Channel-1 datagrams of the sender are kept for inspection.
class CLossyLink final : public TObject<IRUDPPacketSender2> {
public:
    CLossyLink(uint32_t nSeed, int32_t nLossPerMille) : m_Random(nSeed), m_nLossPerMille(nLossPerMille) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object ? Iface<IRUDPPacketSender2>() : nullptr;
    }
    void AppendStatus(CStringBuilder&) override {}
    int32_t Send(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t, int32_t) override {
        const Time100ns tNow = g_pServices->GetTime();
        ++m_nSent;
        if (nChannel == 1) m_Channel1.push_back({tNow, nChannel, std::vector<uint8_t>(pData, pData + nLength)});
        if (m_bCut || int32_t(m_Random() % 1000) < m_nLossPerMille) return 0;
        if (m_Drop && tNow < m_tDropUntil && m_Drop(nChannel, pData, nLength)) {
            ++m_nFiltered;
            return 0;
        }
        const Time100ns tDelay = 10 * kMs + Time100ns(m_Random() % 8) * kMs;  // 10-17 ms: reorders
        m_InFlight.push_back({tNow + tDelay, nChannel, std::vector<uint8_t>(pData, pData + nLength)});
        return 0;
    }
    void SetFlags(int32_t) override {}

    // Hands the datagrams that are due to the receiving sample.
    void DeliverDue(COrlimRUDPSample2& to, uint32_t nFromAddress, uint32_t nFromPort) {
        const Time100ns tNow = g_pServices->GetTime();
        for (size_t i = 0; i < m_InFlight.size();) {
            if (m_InFlight[i].tDue <= tNow) {
                SDatagram d = std::move(m_InFlight[i]);
                m_InFlight.erase(m_InFlight.begin() + ptrdiff_t(i));
                (void)to.OnDatagram(d.nChannel, d.bytes.data(), int32_t(d.bytes.size()), nFromAddress,
                                    nFromPort + uint32_t(d.nChannel));
            } else {
                ++i;
            }
        }
    }

    std::mt19937 m_Random;
    int32_t m_nLossPerMille;
    bool m_bCut = false;
    // Datagrams for which m_Drop holds are lost until m_tDropUntil.
    std::function<bool(int32_t, const uint8_t*, int32_t)> m_Drop;
    Time100ns m_tDropUntil = 0;
    int64_t m_nFiltered = 0;
    int64_t m_nSent = 0;
    std::vector<SDatagram> m_InFlight;
    std::vector<SDatagram> m_Channel1;
};

RUDPConnectionParams2 ParamsTo(uint32_t nAddress, uint32_t nPort, IRUDPPacketSender2* pSender, uint32_t nFlags) {
    RUDPConnectionParams2 params;
    params.nPeerAddress0 = params.nPeerAddress1 = nAddress;
    params.nPeerPort0 = nPort;
    params.nPeerPort1 = nPort + 1;
    params.pSender.Assign(pSender);
    params.settings.nFlags = nFlags;
    return params;
}

// Two connected endpoints A and B; A -> B through m_pAB, B -> A through m_pBA.
class Rudp2LinkTest : public KernelTest {
protected:
    void Build(int32_t nLossPerMille, uint32_t nFlags = 9) {
        (void)m_Kernel.Services().GetGlobalTimer()->SetSpeed(0);
        m_pPool.Assign(new CManualPool());
        m_pAB.Assign(new CLossyLink(1, nLossPerMille));
        m_pBA.Assign(new CLossyLink(2, nLossPerMille));
        m_pA.reset(new COrlimRUDPSample2(ParamsTo(kAddressB, kPortB, m_pAB.Get(), nFlags), m_pPool.Get(), 0));
        m_pB.reset(new COrlimRUDPSample2(ParamsTo(kAddressA, kPortA, m_pBA.Get(), nFlags), m_pPool.Get(), 1));
    }
    void TearDown() override {
        m_pA.reset();
        m_pB.reset();
    }
    // One millisecond of the connection's life.
    void Step() {
        m_Kernel.Advance(kMs);
        m_pAB->DeliverDue(*m_pB, kAddressA, kPortA);
        m_pBA->DeliverDue(*m_pA, kAddressB, kPortB);
        m_pPool->RunAll();
    }
    // Every ready message of B, appended to *pOut.
    void DrainB(std::vector<uint8_t>* pOut) {
        int32_t nSize = 0;
        while (m_pB->PollReadSample(&nSize) == XRES_OK) {
            const size_t nAt = pOut->size();
            pOut->resize(nAt + size_t(m_pB->PeekSampleLength()));
            int32_t nGot = 0;
            ASSERT_EQ(XRES_OK, m_pB->ReadSample(pOut->data() + nAt, int32_t(pOut->size() - nAt), &nGot));
        }
    }

    // Sends source from A to B in messages of nMessage bytes, as fast as A's window lets it, one
    // millisecond step at a time, until B has it all or nMaxSteps pass; B's bytes go to *pReceived
    // and the steps taken to *pnSteps. beforeStep(n) runs before step n. A must stay active.
    void Transfer(const std::vector<uint8_t>& source, int32_t nMessage, int32_t nMaxSteps,
                  std::vector<uint8_t>* pReceived, int32_t* pnSteps,
                  const std::function<void(int32_t)>& beforeStep = {}) {
        pReceived->clear();
        pReceived->reserve(source.size());
        size_t nWritten = 0;
        int32_t& nSteps = *pnSteps;
        nSteps = 0;
        while (pReceived->size() < source.size() && nSteps < nMaxSteps) {
            int32_t nRoom = 0;
            while (nWritten < source.size() && m_pA->PollWrite(&nRoom) != XRES_TIMEOUT) {
                const int32_t n = int32_t(std::min<size_t>(size_t(nMessage), source.size() - nWritten));
                ASSERT_EQ(XRES_OK, m_pA->WriteSample(0, source.data() + nWritten, n, true));
                nWritten += size_t(n);
            }
            if (beforeStep) beforeStep(nSteps);
            Step();
            ++nSteps;
            DrainB(pReceived);
            ASSERT_FALSE(m_pA->IsInactive()) << "after " << nSteps << " ms";
        }
    }

    TRef<CManualPool> m_pPool;
    TRef<CLossyLink> m_pAB, m_pBA;
    std::unique_ptr<COrlimRUDPSample2> m_pA, m_pB;
};

uint8_t PatternByte(size_t i) { return uint8_t((i * 131) ^ (i >> 9)); }

class Rudp2TransferTest : public Rudp2LinkTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(Rudp2TransferTest, TenMegabytesArriveInOrder) {
    Build(GetParam());
    constexpr size_t kTotal = 10 * 1024 * 1024;
    constexpr int32_t kMessage = 8000;
    std::vector<uint8_t> source(kTotal);
    for (size_t i = 0; i < kTotal; ++i) source[i] = PatternByte(i);
    std::vector<uint8_t> received;
    int32_t nSteps = 0;
    Transfer(source, kMessage, 1200000, &received, &nSteps);  // at most 20 minutes of connection time
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(kTotal, received.size()) << "after " << nSteps << " ms";
    EXPECT_TRUE(received == source);
    // Reports of A are written at least 100 ms apart; the link stamps them when the writer job
    // hands them over, which may be one step after they were written.
    Time100ns tPrevious = TIME_UNSET;
    for (const SDatagram& d : m_pAB->m_Channel1) {
        if (tPrevious != TIME_UNSET) {
            EXPECT_GE(d.tDue - tPrevious, 99 * kMs);
        }
        tPrevious = d.tDue;
    }
    RecordProperty("connection_ms", nSteps);
    std::printf("connection time %d ms\n", nSteps);
}

INSTANTIATE_TEST_SUITE_P(Loss, Rudp2TransferTest, ::testing::Values(0, 20, 100),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "PerMille" + std::to_string(info.param);
                         });

// Builds one data packet of single-fragment messages as the peer's channel would.
struct SFrameSpec {
    int32_t nType;
    int32_t nNumber;
    bool bReliable;
    std::vector<uint8_t> body;  // prefix included
    int32_t nIndex = 0;
    int32_t nCount = 1;
    int32_t nDeclaredLength = -1;
};

std::vector<uint8_t> Packet(uint16_t nPacketNumber, const std::vector<SFrameSpec>& frames) {
    std::vector<uint8_t> bytes = {uint8_t(nPacketNumber * 4), uint8_t((nPacketNumber * 4) >> 8)};
    for (const SFrameSpec& f : frames) {
        RUDPFrameHeader2 h;
        h.nType = f.nType;
        h.bReliable = f.bReliable;
        h.nNumber = uint32_t(f.nNumber);
        h.nLength = f.nDeclaredLength >= 0 ? f.nDeclaredLength : int32_t(f.body.size());
        h.nIndex = f.nIndex;
        h.nCount = f.nCount;
        uint8_t header[5];
        h.Store(header);
        bytes.insert(bytes.end(), header, header + 5);
        bytes.insert(bytes.end(), f.body.begin(), f.body.end());
    }
    return bytes;
}

std::vector<uint8_t> Type0(uint32_t nPrevious, uint8_t nPayload) {
    return {uint8_t(nPrevious), uint8_t(nPrevious >> 8), 0, 0, nPayload};
}

// True when the channel-0 datagram carries the fragment nIndex of message nNumber.
bool CarriesFragment(const uint8_t* pData, int32_t nLength, int32_t nNumber, int32_t nIndex) {
    CRUDPFrameReader2 reader(pData + kRudp2PacketHeaderSize, nLength - kRudp2PacketHeaderSize);
    RUDPFrameHeader2 h;
    const uint8_t* pFrame = nullptr;
    while (reader.Next(&h, &pFrame)) {
        if (h.nType != 3 && int32_t(h.nNumber) == (nNumber & 0x3FFF) && h.nIndex == nIndex && h.nCount > 1) return true;
    }
    return false;
}

// The report in a channel-1 datagram.
bool ReadReportDatagram(const std::vector<uint8_t>& d, RUDPReport2* pReport) {
    if (d.size() < size_t(kRudp2PacketHeaderSize)) return false;
    CRUDPFrameReader2 reader(d.data() + kRudp2PacketHeaderSize, int32_t(d.size()) - kRudp2PacketHeaderSize);
    RUDPFrameHeader2 h;
    const uint8_t* pFrame = nullptr;
    while (reader.Next(&h, &pFrame)) {
        if (h.nType == 3) return ReadRUDPReport2(pFrame, h.nLength, true, pReport);
    }
    return false;
}

// The service step of a connection that received a datagram wakes when the report it owes falls
// due (100 ms after that datagram), not at the next 10-ms tick after it.
TEST_F(Rudp2LinkTest, ServiceStepWakesWhenItsReportFallsDue) {
    Build(0);
    for (int i = 0; i < 300; ++i) Step();  // the first reports are out; both sides are idle
    const size_t nReportsBefore = m_pBA->m_Channel1.size();
    const std::vector<uint8_t> packet = Packet(1, {{0, 1, false, Type0(0, 7)}});
    ASSERT_EQ(0, m_pB->OnDatagram(0, packet.data(), int32_t(packet.size()), kAddressA, kPortA));
    // 100 ms away: the usual wait (0 is a pool's 10 ms).
    EXPECT_EQ(0, m_pB->CallSimpleThread(nullptr, ESimpleThreadCall_Next));
    struct SCase {
        Time100ns tAdvance;
        int32_t nWait;
    };
    // Time since the datagram: 93 ms, 97.5 ms (rounded up), 99.9 ms (never 0).
    const SCase kCases[] = {{93 * kMs, 7}, {45 * kMs / 10, 3}, {24 * kMs / 10, 1}};
    for (const SCase& c : kCases) {
        m_Kernel.Advance(c.tAdvance);
        EXPECT_EQ(c.nWait, m_pB->CallSimpleThread(nullptr, ESimpleThreadCall_Next));
    }
    EXPECT_EQ(nReportsBefore, m_pBA->m_Channel1.size());
    // At 100 ms the report goes.
    m_Kernel.Advance(kMs / 10);
    EXPECT_EQ(ESimpleThreadWait_Again, m_pB->CallSimpleThread(nullptr, ESimpleThreadCall_Next));
    for (int i = 0; i < 3; ++i) m_pPool->RunAll();  // the writer hands it to the link
    EXPECT_EQ(nReportsBefore + 1, m_pBA->m_Channel1.size());
}

TEST_F(Rudp2LinkTest, UnreliableWaitsForItsReliablePredecessor) {
    Build(0);
    // Reliable 1 and 3, unreliable 2, arriving 3, 2, 1; both later ones name 1 as predecessor.
    const std::vector<uint8_t> p3 = Packet(1, {{0, 3, true, Type0(1, 33)}});
    const std::vector<uint8_t> p2 = Packet(2, {{0, 2, false, Type0(1, 22)}});
    const std::vector<uint8_t> p1 = Packet(3, {{0, 1, true, Type0(0, 11)}});
    int32_t nSize = 0;
    (void)m_pB->OnDatagram(0, p3.data(), int32_t(p3.size()), kAddressA, kPortA);
    (void)m_pB->OnDatagram(0, p2.data(), int32_t(p2.size()), kAddressA, kPortA);
    EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));
    (void)m_pB->OnDatagram(0, p1.data(), int32_t(p1.size()), kAddressA, kPortA);
    ASSERT_EQ(XRES_OK, m_pB->PollReadSample(&nSize));
    EXPECT_EQ(3, nSize);  // the sum of all ready messages
    for (uint8_t nExpected : {11, 22, 33}) {
        uint8_t byte = 0;
        ASSERT_EQ(XRES_OK, m_pB->ReadSample(&byte, 1, &nSize));
        EXPECT_EQ(nExpected, byte);
    }
}

TEST_F(Rudp2LinkTest, UnreliableWithoutItsPredecessorIsNeverDelivered) {
    Build(0);
    const std::vector<uint8_t> p2 = Packet(1, {{0, 2, false, Type0(1, 22)}});
    (void)m_pB->OnDatagram(0, p2.data(), int32_t(p2.size()), kAddressA, kPortA);
    for (int i = 0; i < 200; ++i) Step();
    int32_t nSize = 0;
    EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));
}

// A copy of a fragment that comes after its message was joined, while that message waits for
// its predecessor, is not kept once both are delivered: it used to stay as an unfinished record
// for the connection's life, counted against what reassembly may hold.
TEST_F(Rudp2LinkTest, ACopyOfAJoinedMessageWaitingForItsPredecessorIsNotKept) {
    Build(0);
    auto Body = [](uint32_t nPrevious, size_t nBytes) {
        std::vector<uint8_t> body(nBytes, 0x5A);
        for (int i = 0; i < 4; ++i) body[size_t(i)] = uint8_t(nPrevious >> (8 * i));
        return body;
    };
    auto Send = [&](uint16_t nPacket, const SFrameSpec& frame) {
        const std::vector<uint8_t> packet = Packet(nPacket, {frame});
        (void)m_pB->OnDatagram(0, packet.data(), int32_t(packet.size()), kAddressA, kPortA);
    };
    // Message 2 (two fragments) before message 1: joined, it waits.
    Send(1, {0, 2, true, Body(1, 100), 0, 2});
    Send(2, {0, 2, true, std::vector<uint8_t>(50, 0x11), 1, 2});
    // A copy of its second fragment, as a resend brings it.
    Send(3, {0, 2, true, std::vector<uint8_t>(50, 0x11), 1, 2});
    int32_t nSize = 0;
    EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));
    // Message 1 comes: both are delivered, whole and once.
    Send(4, {0, 1, true, Body(0, 30)});
    ASSERT_EQ(XRES_OK, m_pB->PollReadSample(&nSize));
    EXPECT_EQ(30 - 4 + 150 - 4, nSize);
    CStringBuilder status;
    m_pB->AppendStatus(status, 0);
    const std::u16string text(status.GetCString());
    EXPECT_EQ(std::u16string::npos, text.find(u"rf-stack")) << std::string(text.begin(), text.end());
}

TEST_F(Rudp2LinkTest, LossyModeDeliversStrictlyInNumberOrder) {
    Build(0, 9 | ERUDPFlag2_Lossy);
    // No prefixes: each message's predecessor is the number before it.
    const std::vector<uint8_t> p2 = Packet(1, {{0, 2, true, {22}}});
    const std::vector<uint8_t> p1 = Packet(2, {{0, 1, true, {11}}});
    int32_t nSize = 0;
    (void)m_pB->OnDatagram(0, p2.data(), int32_t(p2.size()), kAddressA, kPortA);
    EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));
    (void)m_pB->OnDatagram(0, p1.data(), int32_t(p1.size()), kAddressA, kPortA);
    uint8_t bytes[2] = {};
    ASSERT_EQ(XRES_OK, m_pB->ReadSample(bytes, 1, &nSize));
    ASSERT_EQ(XRES_OK, m_pB->ReadSample(bytes + 1, 1, &nSize));
    EXPECT_EQ(11, bytes[0]);
    EXPECT_EQ(22, bytes[1]);
    EXPECT_EQ(1372 - 7, m_pB->GetMaxPayload());
}

// The caller's capacity bounds the copy; a message that does not fit stays for a larger buffer.
TEST_F(Rudp2LinkTest, ReadSampleNeverWritesPastTheCallersBuffer) {
    Build(0);
    const std::vector<uint8_t> body = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> p1 = Packet(1, {{0, 1, true, body}});
    (void)m_pB->OnDatagram(0, p1.data(), int32_t(p1.size()), kAddressA, kPortA);
    uint8_t small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    int32_t nSize = 0;
    EXPECT_EQ(XRES_TOOLARGE, m_pB->ReadSample(small, 4, &nSize));
    EXPECT_EQ(8, nSize);
    EXPECT_EQ(0xEE, small[0]);
    uint8_t big[8] = {};
    ASSERT_EQ(XRES_OK, m_pB->ReadSample(big, 8, &nSize));
    EXPECT_EQ(8, nSize);
    EXPECT_EQ(8, big[7]);
}

// A packet whose second frame is malformed: the first frame is taken and acknowledged, the
// malformed one is neither delivered nor acknowledged, so its sender resends it.
TEST_F(Rudp2LinkTest, MalformedFrameIsNeverAcknowledged) {
    Build(0);
    SFrameSpec good{0, 5, true, std::vector<uint8_t>(20, 1), 0, 2};
    SFrameSpec bad{0, 7, true, std::vector<uint8_t>(10, 2), 0, 2, 400};
    const std::vector<uint8_t> packet = Packet(1, {good, bad});
    (void)m_pB->OnDatagram(0, packet.data(), int32_t(packet.size()), kAddressA, kPortA);
    m_pBA->m_Channel1.clear();
    for (int i = 0; i < 150 && m_pBA->m_Channel1.empty(); ++i) Step();
    ASSERT_FALSE(m_pBA->m_Channel1.empty());
    const std::vector<uint8_t>& d = m_pBA->m_Channel1.back().bytes;
    CRUDPFrameReader2 reader(d.data() + 2, int32_t(d.size()) - 2);
    RUDPFrameHeader2 h;
    const uint8_t* pFrame = nullptr;
    ASSERT_TRUE(reader.Next(&h, &pFrame));
    ASSERT_EQ(3, h.nType);
    RUDPReport2 report;
    ASSERT_TRUE(ReadRUDPReport2(pFrame, h.nLength, true, &report));
    const std::vector<int64_t>& keys = report.lists[0].keys;
    EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), MakeRUDPKey2(5, 0)));
    EXPECT_EQ(keys.end(), std::find(keys.begin(), keys.end(), MakeRUDPKey2(7, 0)));
}

// Datagrams from anywhere but the peer's endpoint of the channel are ignored.
TEST_F(Rudp2LinkTest, DatagramsFromOtherEndpointsAreIgnored) {
    Build(0);
    const std::vector<uint8_t> p1 = Packet(1, {{0, 1, true, Type0(0, 11)}});
    EXPECT_EQ(ERUDPRead2_Ignored, m_pB->OnDatagram(0, p1.data(), int32_t(p1.size()), kAddressA, kPortA + 1));
    EXPECT_EQ(ERUDPRead2_Ignored, m_pB->OnDatagram(0, p1.data(), int32_t(p1.size()), kAddressB, kPortA));
    int32_t nSize = 0;
    EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));
}

// A sender whose reports stop coming back gives up once it is more than 8191 packets ahead.
TEST_F(Rudp2LinkTest, TooManyUnreportedPacketsMakeTheConnectionInactive) {
    Build(0, 9 | ERUDPFlag2_NoPacing);
    m_pBA->m_bCut = true;
    std::vector<uint8_t> message(1300, 7);
    for (int i = 0; i < 9500 && !m_pA->IsInactive(); ++i) {
        ASSERT_EQ(XRES_OK, m_pA->WriteSample(0, message.data(), int32_t(message.size()), false));
        if (i % 50 == 0) Step();
    }
    for (int i = 0; i < 50 && !m_pA->IsInactive(); ++i) Step();
    EXPECT_TRUE(m_pA->IsInactive());
}

TEST_F(Rudp2LinkTest, SilenceOfThirtySecondsMakesTheConnectionInactive) {
    Build(0);
    m_pAB->m_bCut = true;
    m_pBA->m_bCut = true;
    m_Kernel.Advance(299 * 100 * kMs);
    EXPECT_FALSE(m_pB->IsInactive());
    m_Kernel.Advance(2 * 100 * kMs);
    EXPECT_TRUE(m_pB->IsInactive());
}

// The resident memory of the test process, in bytes (0 when /proc cannot tell).
int64_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    int64_t nKb = 0;
    while (std::fgets(line, sizeof(line), f)) {
        if (std::sscanf(line, "VmRSS: %lld kB", reinterpret_cast<long long*>(&nKb)) == 1) break;
    }
    std::fclose(f);
    return nKb * 1024;
}

// A hostile or broken peer that never sends message 1 but a long burst of its successors: the
// messages waiting for their predecessor stay within 8,192 messages and 4 MiB, the rest are
// refused (as lost datagrams would be), and the memory the burst costs stays near that bound.
// When message 1 comes to a list below the cap, every message that was kept is delivered in order.
TEST_F(Rudp2LinkTest, ABurstOfMessagesWithoutTheirPredecessorStaysWithinTheWaitingCap) {
    struct SCase {
        const char* szWhat;
        int32_t nMessages;
        int32_t nPayload;
        int32_t nExpectedWaiting;
        bool bThenPredecessor;
    };
    const SCase kCases[] = {
        // 4 MB, just under the cap: all kept, and all delivered once the predecessor comes.
        {"under the cap, then the predecessor", 4000, 1000, 4000, true},
        // 8 MB: the 4-MiB cap decides (4,194,304 / 1,000 = 4,194 messages). The full list still
        // takes the predecessor it waits for, and gives up everything it kept.
        {"byte cap, then the predecessor", 8000, 1000, 4194, true},
        // 64 MB sent: still 4,194 messages kept.
        {"byte cap, long burst", 64000, 1000, 4194, false},
        // 60,000 messages of 16 bytes: the 8,192-message cap decides.
        {"count cap, long burst", 60000, 16, 8192, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        Build(0);
        const int64_t nBefore = ResidentBytes();
        auto send = [&](int32_t nNumber, uint16_t nPacket) {
            std::vector<uint8_t> body(size_t(4 + c.nPayload), uint8_t(nNumber));
            const uint32_t nPrevious = uint32_t(nNumber - 1);
            for (int i = 0; i < 4; ++i) body[size_t(i)] = uint8_t(nPrevious >> (8 * i));
            const std::vector<uint8_t> packet = Packet(nPacket, {{0, nNumber & 0x3FFF, true, body}});
            (void)m_pB->OnDatagram(0, packet.data(), int32_t(packet.size()), kAddressA, kPortA);
        };
        for (int32_t n = 2; n <= c.nMessages + 1; ++n) send(n, uint16_t(n & 0x3FFF));
        int32_t nWaiting = 0;
        int64_t nDropped = 0;
        m_pB->GetWaitingCounts(&nWaiting, &nDropped);
        EXPECT_EQ(c.nExpectedWaiting, nWaiting);
        EXPECT_EQ(int64_t(c.nMessages - c.nExpectedWaiting), nDropped);
        EXPECT_LE(int64_t(nWaiting) * c.nPayload, int64_t(4) * 1024 * 1024);
        const int64_t nGrowth = ResidentBytes() - nBefore;
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed blocks in its quarantine (256 MiB), so the resident size
        // says nothing of what the connection keeps: the count and byte caps above tell it.
        (void)nGrowth;
#else
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's shadow memory grows with every byte kept, beside the bytes themselves.
        constexpr int64_t kGrowthBound = int64_t(64) * 1024 * 1024;
#else
        constexpr int64_t kGrowthBound = int64_t(24) * 1024 * 1024;
#endif
        EXPECT_LT(nGrowth, kGrowthBound) << "bytes sent: " << int64_t(c.nMessages) * c.nPayload;
#endif
        if (!c.bThenPredecessor) {
            TearDown();
            continue;
        }
        int32_t nSize = 0;
        EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));

        send(1, uint16_t((c.nMessages + 2) & 0x3FFF));  // a later packet carries it
        m_pB->GetWaitingCounts(&nWaiting, &nDropped);
        EXPECT_EQ(0, nWaiting);
        std::vector<uint8_t> message(size_t(c.nPayload));
        for (int32_t n = 1; n <= c.nExpectedWaiting + 1; ++n) {
            ASSERT_EQ(XRES_OK, m_pB->ReadSample(message.data(), int32_t(message.size()), &nSize)) << n;
            ASSERT_EQ(c.nPayload, nSize);
            ASSERT_EQ(uint8_t(n), message.back()) << n;
        }
        EXPECT_EQ(XRES_WOULDBLOCK, m_pB->PollReadSample(&nSize));
        // What was refused is not acknowledged: B's next report has its base at the last message
        // delivered and lists none of the refused ones, so a real peer sends them again.
        // (The first report, written at the first datagram, leaves at the first step: the one
        // written after the delivery is the last of the next 300 ms.)
        m_pBA->m_Channel1.clear();
        for (int i = 0; i < 300; ++i) Step();
        ASSERT_GE(m_pBA->m_Channel1.size(), 2u);
        RUDPReport2 report;
        ASSERT_TRUE(ReadReportDatagram(m_pBA->m_Channel1.back().bytes, &report));
        EXPECT_EQ(uint32_t(c.nExpectedWaiting + 1), report.lists[0].nBase);
        EXPECT_TRUE(report.lists[0].keys.empty()) << report.lists[0].keys.size() << " keys listed, the first of message "
                                                  << (report.lists[0].keys.empty() ? 0 : report.lists[0].keys.front() >> 6);
        TearDown();
    }
}

// A hostile or broken peer sends the first half of 8,000 two-fragment messages (8 MB) and never the
// second: the unfinished messages the connection keeps stay near 4 MiB (the rest are neither kept
// nor acknowledged), and the fragment that finishes the first message is still taken, so that
// message is delivered.
TEST_F(Rudp2LinkTest, AFloodOfUnfinishedMessagesStaysWithinTheReassemblyBound) {
    Build(0);
    constexpr int32_t kMessages = 8000;  // numbers stay within the 14-bit window of message 1
    constexpr size_t kHalf = 1000;
    const int64_t nBefore = ResidentBytes();
    for (int32_t n = 1; n <= kMessages; ++n) {
        std::vector<uint8_t> body(kHalf, uint8_t(n));
        const uint32_t nPrevious = uint32_t(n - 1);
        for (int i = 0; i < 4; ++i) body[size_t(i)] = uint8_t(nPrevious >> (8 * i));
        const std::vector<uint8_t> packet = Packet(uint16_t(n & 0x3FFF), {{0, n & 0x3FFF, true, body, 0, 2}});
        (void)m_pB->OnDatagram(0, packet.data(), int32_t(packet.size()), kAddressA, kPortA);
    }
    // The status text counts the fragments kept: "rf-stack: N".
    CStringBuilder status;
    m_pB->AppendStatus(status, 0);
    const std::u16string text(status.GetCString());
    const size_t nAt = text.find(u"rf-stack: ");
    ASSERT_NE(std::u16string::npos, nAt);
    int64_t nKept = 0;
    for (size_t i = nAt + 10; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) nKept = nKept * 10 + (text[i] - u'0');
    EXPECT_LE(nKept * int64_t(kHalf), int64_t(4) * 1024 * 1024);
    EXPECT_GT(nKept * int64_t(kHalf), int64_t(3) * 1024 * 1024);
    const int64_t nGrowth = ResidentBytes() - nBefore;
#if !defined(__SANITIZE_ADDRESS__)
#if defined(__SANITIZE_THREAD__)
    EXPECT_LT(nGrowth, int64_t(64) * 1024 * 1024);
#else
    EXPECT_LT(nGrowth, int64_t(16) * 1024 * 1024) << "bytes sent: " << int64_t(kMessages) * int64_t(kHalf);
#endif
#else
    (void)nGrowth;  // the sanitizer's quarantine keeps freed blocks: the bound is on what is kept
#endif
    const std::vector<uint8_t> tail(kHalf, 0xEE);
    const std::vector<uint8_t> packet = Packet(uint16_t((kMessages + 1) & 0x3FFF), {{0, 1, true, tail, 1, 2}});
    (void)m_pB->OnDatagram(0, packet.data(), int32_t(packet.size()), kAddressA, kPortA);
    std::vector<uint8_t> message(2 * kHalf);
    int32_t nSize = 0;
    ASSERT_EQ(XRES_OK, m_pB->ReadSample(message.data(), int32_t(message.size()), &nSize));
    ASSERT_EQ(int32_t(2 * kHalf - 4), nSize);
    EXPECT_EQ(1, message[0]);
    EXPECT_EQ(0xEE, message[size_t(nSize) - 1]);
}

// The path loses everything for half a second while the window is full and wide open. The lost
// fragments are resent soon after, and the stream goes on at its pace: a resend held back by the
// window (cut below what was in flight when the loss was seen) went out one per time-out, over a
// second each, and the stream crawled for minutes with both ends alive.
TEST_F(Rudp2LinkTest, ABurstLossWithAFullWindowIsResentAtOnce) {
    constexpr size_t kTotal = 6 * 1024 * 1024;
    constexpr int32_t kMessage = 8000;
    std::vector<uint8_t> source(kTotal);
    for (size_t i = 0; i < kTotal; ++i) source[i] = PatternByte(i);
    auto TransferCutAt = [&](int32_t nCutAt, int32_t* pnSteps) {
        std::vector<uint8_t> received;
        // At most 5 minutes of connection time; the path loses everything for 500 ms from nCutAt.
        Transfer(source, kMessage, 300000, &received, pnSteps,
                 [&](int32_t nStep) { m_pAB->m_bCut = nStep >= nCutAt && nStep < nCutAt + 500; });
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(kTotal, received.size()) << "after " << *pnSteps << " ms";
        EXPECT_TRUE(received == source);
    };
    int32_t nClean = 0, nWithLoss = 0;
    Build(0);
    TransferCutAt(INT32_MAX, &nClean);
    TearDown();
    Build(0);
    TransferCutAt(3000, &nWithLoss);
    std::printf("6 MiB: %d ms on a clean path, %d ms with half a second lost\n", nClean, nWithLoss);
    // The half second itself, a time-out to notice it (1.1 s and a round trip) and the window's
    // regrowth after the cut: a few seconds.
    EXPECT_LT(nWithLoss, nClean + 8000);
}

// One fragment of a reliable message is lost again and again for longer than the receiver keeps
// unfinished messages (4 s) while later messages arrive. The receiver keeps the fragments it has
// (it acknowledged them, so the sender drops them), and once the last one gets through the message
// and everything after it arrive whole. Giving up the acknowledged fragments lost the message for
// good, and the stream stalled with both ends alive.
TEST_F(Rudp2LinkTest, AFragmentThatComesLateStillCompletesItsMessage) {
    struct SCase {
        const char* szWhat;
        int32_t nNumber;  // the message whose fragment is held back
        int32_t nIndex;
        Time100ns tHold;
    };
    const SCase kCases[] = {{"first message, 6 s", 1, 1, 6000 * kMs},
                            {"a later message, 9 s", 5, 0, 9000 * kMs},
                            {"a later message's last fragment, 5 s", 3, 5, 5000 * kMs}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        Build(0);
        constexpr size_t kTotal = 400000;
        constexpr int32_t kMessage = 8000;  // six fragments
        std::vector<uint8_t> source(kTotal);
        for (size_t i = 0; i < kTotal; ++i) source[i] = PatternByte(i);
        m_pAB->m_tDropUntil = g_pServices->GetTime() + c.tHold;
        m_pAB->m_Drop = [&](int32_t nChannel, const uint8_t* p, int32_t n) {
            return nChannel == 0 && CarriesFragment(p, n, c.nNumber, c.nIndex);
        };
        std::vector<uint8_t> received;
        int32_t nSteps = 0;
        Transfer(source, kMessage, 60000, &received, &nSteps);  // a minute of connection time
        ASSERT_FALSE(HasFatalFailure());
        std::printf("%s: whole after %d ms, %lld datagrams held back\n", c.szWhat, nSteps, (long long)m_pAB->m_nFiltered);
        EXPECT_GT(m_pAB->m_nFiltered, 1) << "the fragment was never held back";
        ASSERT_EQ(kTotal, received.size()) << "after " << nSteps << " ms";
        EXPECT_TRUE(received == source);
        EXPECT_GT(int64_t(nSteps) * kMs, c.tHold);
        TearDown();
    }
}

// The path loses every channel-0 datagram for half a second while the window is full of small
// messages. What was lost is sent again within seconds: the fragments it lost were all in packets
// after the last one the receiver had, so only the time-out resends them, and a resent fragment
// that waited in a partly filled packet (which is sent only once full while fragments wait behind
// the window) went out only after that packet had filled with copies of it, one per time-out,
// minutes later.
TEST_F(Rudp2LinkTest, ResentSmallFragmentsLeaveAtOnceWhileTheWindowIsFull) {
    struct SCase {
        const char* szWhat;
        int32_t nMessage;
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Each simulated millisecond costs a hundred times more under the sanitizers: the case of
    // 300-byte messages alone (which stalled for 24 s of connection time on the old path).
    const SCase kCases[] = {{"messages of 300 bytes", 300}};
#else
    const SCase kCases[] = {{"messages of 20 bytes", 20}, {"messages of 2,731 bytes", 2731}, {"messages of 300 bytes", 300}};
#endif
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        constexpr size_t kTotal = 1000000;
        std::vector<uint8_t> source(kTotal);
        for (size_t i = 0; i < kTotal; ++i) source[i] = PatternByte(i);
        auto TransferCutAt = [&](Time100ns tCutAt, int32_t* pnSteps) {
            m_pAB->m_tDropUntil = tCutAt + 500 * kMs;
            m_pAB->m_Drop = [&, tCutAt](int32_t nChannel, const uint8_t*, int32_t) {
                return nChannel == 0 && g_pServices->GetTime() >= tCutAt;
            };
            std::vector<uint8_t> received;
            Transfer(source, c.nMessage, 600000, &received, pnSteps);  // at most 10 minutes of connection time
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(kTotal, received.size()) << "after " << *pnSteps << " ms";
            EXPECT_TRUE(received == source);
        };
        int32_t nClean = 0, nWithLoss = 0;
        Build(0);
        TransferCutAt(INT64_MAX / 2, &nClean);
        TearDown();
        Build(0);
        TransferCutAt(g_pServices->GetTime() + 1000 * kMs, &nWithLoss);
        TearDown();
        std::printf("%s: %d ms on a clean path, %d ms with half a second lost\n", c.szWhat, nClean, nWithLoss);
        EXPECT_LT(nWithLoss, nClean + 10000);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
