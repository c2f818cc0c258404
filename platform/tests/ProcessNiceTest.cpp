// ProcessNiceTest.cpp: the process's priority reaches every thread of the process, whoever started
// it, those started after the change and those started while it is made; threads with a priority
// of their own keep their offset from it.
//
// A raised priority cannot be lowered again without privilege, so each scenario runs in a process
// of its own (a death-test child) and leaves the test binary as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsThread.h"
#include "platform/ProcessControl.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"
#include "platform/tests/TaskSyscalls.h"

namespace {

constexpr auto kParkLimit = std::chrono::seconds(60);  // a parked thread ends by itself after this

bool TaskNice(int32_t nId, int32_t* pnNice) {
    return ReadTaskNice("/proc/self/task/" + std::to_string(nId), pnNice);
}

// Threads that wait until released (or kParkLimit passed), started through COsThread or as plain
// std::threads (as a library would start its own).
class CParkedThreads {
public:
    ~CParkedThreads() { ReleaseAll(); }

    // A COsThread; with nOffset != 0 its creator gives it that offset before it runs. Its id, 0
    // when it could not be started.
    uint32_t StartOsThread(int32_t nOffset = 0) {
        auto pThread = std::make_unique<COsThread>();
        if (pThread->Create(&Park, this) != XRES_OK) return 0;
        if (nOffset != 0 && pThread->SetNiceOffset(nOffset) != XRES_OK) return 0;
        const uint32_t nId = pThread->ThreadId();
        if (pThread->Resume() != XRES_OK) return 0;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_OsThreads.push_back(std::move(pThread));
        return nId;
    }

    // A std::thread; with nOffset != 0 it gives itself that offset first. Its id once it runs.
    uint32_t StartPlainThread(int32_t nOffset = 0) {
        std::mutex started;
        std::condition_variable cvStarted;
        uint32_t nId = 0;
        std::thread thread([&, nOffset] {
            if (nOffset != 0) (void)CThreadNice::SetCurrentOffset(nOffset);
            {
                // Told under the lock: the starter's locals are gone once it has seen the id.
                std::lock_guard<std::mutex> lock(started);
                nId = COsThread::CurrentThreadId();
                cvStarted.notify_all();
            }
            (void)Park(this);
        });
        {
            std::unique_lock<std::mutex> lock(started);
            (void)cvStarted.wait_for(lock, std::chrono::seconds(30), [&] { return nId != 0; });
        }
        const uint32_t nStarted = nId;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_PlainThreads.push_back(std::move(thread));
        return nStarted;
    }

    void ReleaseAll() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bRelease = true;
        }
        m_cv.notify_all();
        std::vector<std::unique_ptr<COsThread>> osThreads;
        std::vector<std::thread> plainThreads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            osThreads.swap(m_OsThreads);
            plainThreads.swap(m_PlainThreads);
        }
        for (auto& pThread : osThreads) (void)pThread->Join(-1);  // each ends within kParkLimit
        for (auto& thread : plainThreads) thread.join();
    }

private:
    static int32_t Park(void* pContext) {
        CParkedThreads* pThis = static_cast<CParkedThreads*>(pContext);
        std::unique_lock<std::mutex> lock(pThis->m_mutex);
        (void)pThis->m_cv.wait_for(lock, kParkLimit, [pThis] { return pThis->m_bRelease; });
        return 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bRelease = false;  // guarded by m_mutex
    std::vector<std::unique_ptr<COsThread>> m_OsThreads;
    std::vector<std::thread> m_PlainThreads;
};

int32_t Clamp(int32_t nNice) { return nNice < -20 ? -20 : (nNice > 19 ? 19 : nNice); }

// Every thread of the process against base + its offset (offsets: the threads that have one; every
// other thread has none). One line per thread that is not where it should be; "" when all are.
std::string WrongThreads(const char* szWhen, int32_t nBase, const std::map<uint32_t, int32_t>& offsets) {
    std::string sWrong;
    for (int32_t nId : ThreadIdsOfThisProcess()) {
        const auto it = offsets.find(uint32_t(nId));
        const int32_t nOffset = it == offsets.end() ? 0 : it->second;
        const int32_t nExpected = Clamp(nBase + nOffset);
        int32_t nNice = 100;
        if (!TaskNice(nId, &nNice)) continue;  // ended meanwhile
        if (nNice != nExpected || CThreadNice::ThreadOffset(uint32_t(nId)) != nOffset) {
            sWrong += std::string(szWhen) + ": thread " + std::to_string(nId) + " at nice " + std::to_string(nNice) +
                      " (recorded offset " + std::to_string(CThreadNice::ThreadOffset(uint32_t(nId))) + "), expected " +
                      std::to_string(nExpected) + "\n";
        }
    }
    return sWrong;
}

// True when this process may lower a nice value (CAP_SYS_NICE, or a generous RLIMIT_NICE): a
// scratch thread raises its own and tries to go back.
bool MayLowerNice() {
    bool bMay = false;
    std::thread probe([&] {
        int32_t nNow = 0;
        if (CThreadNice::GetCurrent(&nNow) != XRES_OK || nNow >= 19) return;
        if (CThreadNice::SetCurrent(19) != XRES_OK) return;
        bMay = CThreadNice::SetCurrent(nNow) == XRES_OK;
    });
    probe.join();
    return bMay;
}

// The whole road, in the child: parked threads of both kinds (some with offsets), a change of
// the process's priority, threads started after it, threads started while the next change is
// made, and the way back down (which needs privilege). "" when every check held.
std::string PriorityScenario() {
    std::string sWrong;
    const int32_t nStart = CThreadNice::ProcessNice();
    const bool bMayLower = MayLowerNice();
    std::map<uint32_t, int32_t> offsets;
    CParkedThreads parked;
    for (int i = 0; i < 3; ++i) {
        if (!parked.StartOsThread()) return "a thread could not be started\n";
        if (!parked.StartPlainThread()) return "a plain thread could not be started\n";
    }
    // Offsets that only raise nice values, which any process may do.
    const uint32_t nWithOffset = parked.StartOsThread(2);
    const uint32_t nPlainWithOffset = parked.StartPlainThread(3);
    if (!nWithOffset || !nPlainWithOffset) return "a thread with an offset could not be started\n";
    offsets[nWithOffset] = 2;
    offsets[nPlainWithOffset] = 3;
    sWrong += WrongThreads("before the change", nStart, offsets);

    // The change reaches every thread, each at its offset.
    const int32_t nFirst = 15;
    if (SetNiceOfAllThreads(nFirst) != XRES_OK) sWrong += "raising the process's priority failed\n";
    if (CThreadNice::ProcessNice() != nFirst) sWrong += "the base is not the new value\n";
    sWrong += WrongThreads("after the change", nFirst, offsets);

    // Threads started afterwards, of both kinds, take it too (an offset past 19 stops there).
    if (!parked.StartOsThread() || !parked.StartPlainThread()) return sWrong + "a later thread could not be started\n";
    const uint32_t nLaterWithOffset = parked.StartOsThread(10);
    if (!nLaterWithOffset) return sWrong + "a later thread with an offset could not be started\n";
    offsets[nLaterWithOffset] = 10;
    sWrong += WrongThreads("threads started after the change", nFirst, offsets);

    // Threads started while the next change is made end at the new value whichever came first.
    const int32_t nSecond = 17;
    {
        std::mutex m;
        std::condition_variable cv;
        int32_t nStartedSoFar = 0;
        std::thread starter([&] {
            for (int i = 0; i < 40; ++i) {
                (void)parked.StartOsThread();
                {
                    std::lock_guard<std::mutex> lock(m);
                    ++nStartedSoFar;
                }
                cv.notify_all();
            }
        });
        {
            std::unique_lock<std::mutex> lock(m);
            (void)cv.wait_for(lock, std::chrono::seconds(30), [&] { return nStartedSoFar >= 10; });
        }
        if (SetNiceOfAllThreads(nSecond) != XRES_OK) sWrong += "the second change failed\n";
        starter.join();
    }
    sWrong += WrongThreads("threads started during the change", nSecond, offsets);

    // Back down: only with privilege. Without it the threads keep their values, and a new thread,
    // refused the lower value, keeps its creator's.
    const int32_t nBack = SetNiceOfAllThreads(nStart);
    if (bMayLower) {
        if (nBack != XRES_OK) sWrong += "lowering with privilege failed\n";
        if (!parked.StartOsThread()) sWrong += "a thread after lowering could not be started\n";
        sWrong += WrongThreads("after lowering", nStart, offsets);
    } else {
        if (nBack != XRES_FAIL) sWrong += "lowering without privilege was not reported as failed\n";
        sWrong += WrongThreads("after a refused lowering", nSecond, offsets);
        const uint32_t nAfter = parked.StartOsThread();
        int32_t nNice = 100;
        if (!nAfter || !TaskNice(int32_t(nAfter), &nNice) || nNice != nSecond)
            sWrong += "a thread started after a refused lowering is at " + std::to_string(nNice) + "\n";
    }

    // The offsets go with their threads.
    parked.ReleaseAll();
    for (const auto& [nId, nOffset] : offsets) {
        if (CThreadNice::ThreadOffset(nId) != 0) sWrong += "thread " + std::to_string(nId) + " ended but kept its offset\n";
    }
    return sWrong;
}

TEST(ProcessNiceTest, TheProcessPriorityReachesEveryThread) {
    if (CThreadNice::ProcessNice() > 14) GTEST_SKIP() << "the process already runs at nice " << CThreadNice::ProcessNice();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string sWrong = PriorityScenario();
            std::fputs(sWrong.c_str(), stderr);
            std::_Exit(sWrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

}  // namespace
