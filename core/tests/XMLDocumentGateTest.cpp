// XMLDocumentGateTest.cpp: the gate of documents from outside: a few places, the rest waiting a
// bounded time and refused after it, small documents and a thread's nested documents passing
// without a place, places given back early, and the count of places holding under many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/XMLDocumentGate.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs until told to stop, holding a ticket of the gate while it runs.
class CHolder {
public:
    explicit CHolder(CXMLDocumentGate& gate) : m_Thread([this, &gate] {
        CXMLDocumentTicket ticket(-1, gate, 0);
        m_bAdmitted = ticket.IsAdmitted();
        m_bReady = true;
        while (!m_bStop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }) {
        while (!m_bReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CHolder() { Stop(); }
    bool Admitted() const { return m_bAdmitted; }
    void Stop() {
        m_bStop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }

private:
    std::atomic<bool> m_bReady{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAdmitted{false};
    std::thread m_Thread;
};

// Waits (at most 10 s) until pred holds.
bool WaitFor(const std::function<bool()>& pred) {
    const auto tEnd = Clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (Clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(XMLDocumentGateTest, TheProcessGateHasAFewPlacesAndWaitsABoundedTime) {
    CXMLDocumentGate& gate = CXMLDocumentGate::Process();
    EXPECT_EQ(kXMLDocumentGatePlaces, gate.Places());
    EXPECT_GE(gate.Places(), 2);
    EXPECT_LE(gate.Places(), 4);
    EXPECT_EQ(kXMLDocumentGateWaitMs, gate.WaitMs());
    EXPECT_EQ(&gate, &CXMLDocumentGate::Process());
}

TEST(XMLDocumentGateTest, ADocumentPastThePlacesWaitsAndIsAdmittedWhenOneFrees) {
    CXMLDocumentGate gate(2);
    CHolder first(gate);
    CHolder second(gate);
    ASSERT_TRUE(first.Admitted());
    ASSERT_TRUE(second.Admitted());
    EXPECT_EQ(2, gate.Held());

    std::atomic<bool> bAdmitted{false};
    std::atomic<bool> bDone{false};
    std::thread third([&] {
        CXMLDocumentTicket ticket(1 << 20, gate, 10000);
        bAdmitted = ticket.IsAdmitted();
        bDone = true;
    });
    ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 1; }));
    EXPECT_FALSE(bDone);
    first.Stop();  // its place goes to the one waiting
    ASSERT_TRUE(WaitFor([&] { return bool(bDone); }));
    third.join();
    EXPECT_TRUE(bAdmitted);
    EXPECT_EQ(0, gate.Waiting());
    EXPECT_EQ(1, gate.Held());  // the second holder's; the third gave its place back
}

TEST(XMLDocumentGateTest, ADocumentThatFindsNoPlaceInTimeIsRefused) {
    CXMLDocumentGate gate(1);
    CHolder holder(gate);
    ASSERT_TRUE(holder.Admitted());
    const auto tStart = Clock::now();
    {
        CXMLDocumentTicket ticket(1 << 20, gate, 100);
        EXPECT_FALSE(ticket.IsAdmitted());
        EXPECT_FALSE(ticket.HoldsPlace());
    }
    const auto nWaited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart).count();
    EXPECT_GE(nWaited, 100);
    EXPECT_LT(nWaited, 5000);
    // The gate's own wait applies without one given.
    gate.SetWaitMs(0);
    CXMLDocumentTicket ticket(-1, gate);
    EXPECT_FALSE(ticket.IsAdmitted());
    EXPECT_EQ(1, gate.Held());
    EXPECT_EQ(0, gate.Waiting());
}

TEST(XMLDocumentGateTest, SmallDocumentsAndAThreadsNestedDocumentsNeedNoPlace) {
    CXMLDocumentGate gate(1);
    {
        CHolder holder(gate);
        // The gate is full; a small document (known to be small) goes through all the same.
        CXMLDocumentTicket small(kXMLDocumentGateSmall, gate, 0);
        EXPECT_TRUE(small.IsAdmitted());
        EXPECT_FALSE(small.HoldsPlace());
        CXMLDocumentTicket larger(kXMLDocumentGateSmall + 1, gate, 0);
        EXPECT_FALSE(larger.IsAdmitted());
        CXMLDocumentTicket unknown(-1, gate, 0);  // a package: its size is known only once read
        EXPECT_FALSE(unknown.IsAdmitted());
    }
    // A thread that holds the place is admitted again for a document its own holds (a command's
    // package), without waiting on itself, and without taking a second place.
    CXMLDocumentTicket outer(-1, gate, 0);
    ASSERT_TRUE(outer.HoldsPlace());
    {
        CXMLDocumentTicket nested(-1, gate, 0);
        EXPECT_TRUE(nested.IsAdmitted());
        EXPECT_FALSE(nested.HoldsPlace());
        EXPECT_EQ(1, gate.Held());
    }
    EXPECT_EQ(1, gate.Held());  // the nested ticket gave nothing back
    // Once given back, the thread's next large document needs a place again.
    outer.Release();
    outer.Release();  // only once
    EXPECT_EQ(0, gate.Held());
    CHolder other(gate);
    CXMLDocumentTicket after(-1, gate, 0);
    EXPECT_FALSE(after.IsAdmitted());
}

// Many threads take and give back places: never more than the places are held at once, and with
// waits long enough every document is admitted.
TEST(XMLDocumentGateTest, PlacesHoldUnderManyThreads) {
    CXMLDocumentGate gate(2);
    std::atomic<int32_t> nInside{0};
    std::atomic<int32_t> nMost{0};
    std::atomic<int32_t> nRefused{0};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int32_t i = 0; i < 200; ++i) {
                CXMLDocumentTicket ticket(-1, gate, 30000);
                if (!ticket.IsAdmitted()) {
                    ++nRefused;
                    continue;
                }
                const int32_t n = ++nInside;
                int32_t nSeen = nMost.load();
                while (n > nSeen && !nMost.compare_exchange_weak(nSeen, n)) {
                }
                std::this_thread::yield();
                --nInside;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, nRefused.load());
    EXPECT_LE(nMost.load(), 2);
    EXPECT_GE(nMost.load(), 1);
    EXPECT_EQ(0, gate.Held());
    EXPECT_EQ(0, gate.Waiting());
}
