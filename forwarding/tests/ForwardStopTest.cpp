// ForwardStopTest.cpp: a forwarder stops at once, whatever its threads wait for: a direct-UDP
// forward's reader blocked on its socket is woken by the stop, not left to its read wait.
#include <chrono>
#include <string>

#include "forwarding/tests/ForwardFixture.h"
#include "platform/tests/TaskSyscalls.h"

namespace {

std::string Str(int64_t n) { return std::to_string(n); }

int64_t MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Far below the reader's 1-s wait for a datagram.
constexpr int64_t kStopBoundMs = 400;

// The forward listens; its reader thread blocks in its wait for the first datagram (its target is
// never reached).
TEST_F(ForwardTest, ADirectUdpForwardStopsAtOnce) {
    const int32_t nTarget = FreePort();
    // Several rounds: where the reader stands in its wait when the stop comes varies.
    for (int nRound = 0; nRound < 5; ++nRound) {
        if (nRound > 0) {
            m_pForwarder = CForwarder::Create(m_pLog.Get());
            ASSERT_TRUE(m_pForwarder);
        }
        const int32_t nListen = FreePort();
        const size_t nListenedBefore = m_pLog->Find("Forward: Listening DirectUDP 127.0.0.1:" + Str(nListen)).size();
        ASSERT_EQ(XRES_OK, m_pForwarder->ApplySettings(
                               ParseProgram("<data><forward listen='" + Str(nListen) +
                                            "' listenBind='127.0.0.1' host='127.0.0.1' port='" + Str(nTarget) +
                                            "' directUDP='true'/></data>")
                                   .Get()));
        ASSERT_TRUE(WaitUntil(
            [&] {
                return m_pLog->Find("Forward: Listening DirectUDP 127.0.0.1:" + Str(nListen)).size() > nListenedBefore;
            },
            15000))
            << m_pLog->All();
        const std::string sReader = "DirectUDP" + Str(nListen);
        ASSERT_TRUE(WaitUntil([&] { return ThreadsBlockedIn(sReader.c_str(), PollWaitCalls()) == 1; }, 5000));
        const auto tStop = std::chrono::steady_clock::now();
        m_pForwarder->Stop();
        EXPECT_LT(MsSince(tStop), kStopBoundMs) << "round " << nRound;
        m_pForwarder.Reset();
    }
}

}  // namespace
