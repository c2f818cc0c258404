// AgentForgedInvitesProcessTest.cpp: an agent whose admin address takes invites of the second
// reliable-UDP protocol from sources that never answer (as forged ones never do), a thousand
// pairs with each settings flag: its threads stay within a small constant of what they were,
// during each flood and at once after it, its memory grows by no more than its bound of half-open
// connections costs, and it still serves its admin pages.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "net/Rudp2Format.h"
#include "net/tests/DatagramForger.h"

namespace {

constexpr int32_t kPairs = 1000;
// Threads the agent may add meanwhile for work of its own (a pool's worker, a timer): a flood that
// cost threads per invite showed hundreds.
constexpr int64_t kFewThreads = 8;
// What 256 half-open connections (the backlog) may cost in all, with room for the allocator (they
// take about 4 MB); the flood that cost two threads a pair grew the agent by 52 MB. A sanitizer's
// shadow memory multiplies what each allocation costs.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer also keeps freed blocks unused for a while (its quarantine, 256 MB by default),
// so what the flood allocated and freed stays resident up to that size.
constexpr int64_t kMostGrowthKb = 384 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr int64_t kMostGrowthKb = 96 * 1024;
#else
constexpr int64_t kMostGrowthKb = 16 * 1024;
#endif

class AgentForgedInvitesProcessTest : public ProcessFixture {};

// The bytes waiting in the receive queues of process nPid's UDP sockets on local port nPort, and
// the datagrams those sockets dropped (from /proc/<pid>/net/udp); -1 when it holds none there.
struct SUdpQueue {
    int64_t nWaiting = -1;
    int64_t nDropped = 0;
};
SUdpQueue UdpQueueOf(int32_t nPid, int32_t nPort) {
    SUdpQueue queue;
    const std::vector<uint64_t> own = SocketInodesOf(nPid);
    std::ifstream table("/proc/" + std::to_string(nPid) + "/net/udp");
    std::string sLine;
    std::getline(table, sLine);  // the heading
    while (std::getline(table, sLine)) {
        // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops"
        std::istringstream fields(sLine);
        std::string sSlot, sLocal, sRemote, sState, sQueues, sTimer, sRetransmits, sUid, sTimeout, sRef, sPointer;
        unsigned long long nInode = 0;
        long long nDrops = 0;
        if (!(fields >> sSlot >> sLocal >> sRemote >> sState >> sQueues >> sTimer >> sRetransmits >> sUid >> sTimeout >>
              nInode >> sRef >> sPointer >> nDrops)) {
            continue;
        }
        const size_t nColon = sLocal.rfind(':');
        if (nColon == std::string::npos || std::strtol(sLocal.c_str() + nColon + 1, nullptr, 16) != nPort) continue;
        if (!std::binary_search(own.begin(), own.end(), uint64_t(nInode))) continue;
        const size_t nQueueColon = sQueues.find(':');
        if (nQueueColon == std::string::npos) continue;
        queue.nWaiting = std::max<int64_t>(queue.nWaiting, 0) + std::strtoll(sQueues.c_str() + nQueueColon + 1, nullptr, 16);
        queue.nDropped += nDrops;
    }
    return queue;
}

std::vector<uint8_t> Invite(uint64_t nId, uint32_t nFlags) {
    RUDPControl2 invite;
    invite.nWord = kRudp2WordInvite;
    invite.nValue = 1;
    invite.nConnectionId = nId;
    invite.settings.nFlags = nFlags;
    std::vector<uint8_t> bytes(kRudp2ControlSize);
    invite.Store(bytes.data());
    return bytes;
}

TEST_F(AgentForgedInvitesProcessTest, ForgedInvitePairsCostTheAdminServerNoThreads) {
    const int32_t nAdmin = FreePort();
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/s/"});
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
    ASSERT_TRUE(WaitForCommandForm(nAdmin)) << Output(agent);
    CDatagramForger forger;
    ASSERT_TRUE(forger.Ok());
    const int64_t nThreadsBefore = StatusFigure(agent.nPid, "Threads");
    const int64_t nRssBefore = StatusFigure(agent.nPid, "VmRSS");
    ASSERT_GT(nThreadsBefore, 0);
    uint32_t nSource = 0;
    uint64_t nId = 0x4200000000000000ull;
    int64_t nMostThreads = 0, nMostRss = 0;
    for (const uint32_t nFlags : {9u, 9u | 2u, 9u | 4u, 9u | 8u, 9u | 16u, 1u | 2u | 4u | 8u | 16u}) {
        SCOPED_TRACE("flags " + std::to_string(nFlags));
        for (int32_t i = 0; i < kPairs; ++i) {
            const std::vector<uint8_t> invite = Invite(++nId, nFlags);
            ++nSource;
            ASSERT_TRUE(forger.Send(nSource, nAdmin, invite));
            ASSERT_TRUE(forger.Send(nSource, nAdmin + 1, invite));
            if (i % 100 == 99) {
                nMostThreads = std::max(nMostThreads, StatusFigure(agent.nPid, "Threads"));
                nMostRss = std::max(nMostRss, StatusFigure(agent.nPid, "VmRSS"));
                SleepMs(1);  // paced a little, so that the socket buffers do not drop most of them
            }
        }
        // The agent has read every invite that reached its sockets (its readers answer them).
        ASSERT_TRUE(WaitUntilTrue([&] {
            nMostThreads = std::max(nMostThreads, StatusFigure(agent.nPid, "Threads"));
            return UdpQueueOf(agent.nPid, nAdmin).nWaiting == 0 && UdpQueueOf(agent.nPid, nAdmin + 1).nWaiting == 0;
        }, 20000));
        // At once after the flood.
        const int64_t nThreadsAfter = StatusFigure(agent.nPid, "Threads");
        EXPECT_LE(nThreadsAfter, nThreadsBefore + kFewThreads) << "before " << nThreadsBefore;
        EXPECT_LE(nMostThreads, nThreadsBefore + kFewThreads) << "before " << nThreadsBefore;
    }
    nMostRss = std::max(nMostRss, StatusFigure(agent.nPid, "VmRSS"));
    const int64_t nDropped = UdpQueueOf(agent.nPid, nAdmin).nDropped + UdpQueueOf(agent.nPid, nAdmin + 1).nDropped;
    std::printf("[ figures  ] threads %lld before, at most %lld; resident %lld kB before, at most %lld kB; %lld of %d "
                "invites dropped by the sockets\n",
                static_cast<long long>(nThreadsBefore), static_cast<long long>(nMostThreads),
                static_cast<long long>(nRssBefore), static_cast<long long>(nMostRss), static_cast<long long>(nDropped),
                2 * 6 * kPairs);
    EXPECT_LT(nMostRss - nRssBefore, kMostGrowthKb);
    // The admin server still answers.
    EXPECT_TRUE(WaitForCommandForm(nAdmin)) << Output(agent);
    EXPECT_EQ(0, InterruptAndWait(agent)) << Output(agent);
}

}  // namespace
