// SystemControlTest.cpp: priority and processor binding of every thread, running programs with a
// bounded wait, the shutdown requests and the headless answers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"
#include "kernel/IMPLogger.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IOSThread.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/ProcessControl.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"
#include "platform/tests/TaskSyscalls.h"
#include "system/SystemControl.h"
#include "system/SystemRegistration.h"
#include "system/tests/RecordingMainLog.h"
#include "testing/TestTemp.h"

namespace {

using Clock = std::chrono::steady_clock;

using systemtest::CRecordingLog;
using systemtest::g_Lines;

// The recording log is bound before the kernel is built: the kernel keeps the first main log it
// makes (its start-up or its timer thread may ask for one at any moment), and a log bound by an
// earlier test (the files library's) would otherwise take the lines.
struct CRecordingLogBound {
    CRecordingLogBound() {
        RegisterSystemClasses();
        BindRegisteredClass(IID_MPLogger, 0, ConstructClass<CRecordingLog>);
    }
};

class SystemControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_Lines.clear();
        m_Folder = MakeTestTempFolder("quenfold-control-");
        ASSERT_FALSE(m_Folder.empty());
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(m_Folder, error);
    }
    static TRef<IWideString> Wide(const std::string& s) {
        TRef<IWideString> p;
        NarrowToWideString(p, s.data(), 65001, int32_t(s.size()));
        return p;
    }
    std::filesystem::path m_Folder;
    CRecordingLogBound m_Bound;
    CKernelScope m_Kernel;
};

// Threads that wait until released, each telling its kernel thread id.
class CWaitingThreads {
public:
    explicit CWaitingThreads(int nCount) {
        for (int i = 0; i < nCount; ++i) {
            m_Threads.emplace_back([this] {
                m_Ids[m_nSlot.fetch_add(1)] = int32_t(::syscall(SYS_gettid));
                m_nStarted.fetch_add(1, std::memory_order_release);  // the id is written
                const auto tEnd = Clock::now() + std::chrono::seconds(30);
                while (!m_bRelease && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        const auto tEnd = Clock::now() + std::chrono::seconds(10);
        while (m_nStarted.load(std::memory_order_acquire) < nCount && Clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~CWaitingThreads() {
        m_bRelease = true;
        for (std::thread& t : m_Threads) t.join();
    }
    std::vector<int32_t> Ids() const {
        std::vector<int32_t> ids(m_Ids, m_Ids + m_nStarted.load(std::memory_order_acquire));
        ids.push_back(int32_t(::syscall(SYS_gettid)));
        return ids;
    }

private:
    std::vector<std::thread> m_Threads;
    int32_t m_Ids[16] = {};
    std::atomic<int> m_nSlot{0};     // slots handed out
    std::atomic<int> m_nStarted{0};  // ids written
    std::atomic<bool> m_bRelease{false};
};

TEST_F(SystemControlTest, PriorityReachesEveryThread) {
    TRef<IProcessPriority> pPriority;
    ASSERT_TRUE(CreateInstanceById(pPriority));
    // Names compare exactly; an unknown one writes nothing.
    EXPECT_EQ(-1, pPriority->SetPriorityByName(Wide("Normal").Get()));
    EXPECT_EQ(-1, pPriority->SetPriorityByName(nullptr));
    EXPECT_TRUE(g_Lines.empty());

    CWaitingThreads threads(3);
    // Raising a priority needs the right to (CAP_SYS_NICE, which root in a container may lack);
    // lowering it never does.
    const int32_t nHigh = pPriority->SetPriorityByName(Wide("high").Get());
    ASSERT_EQ(1u, g_Lines.size());
    if (nHigh == 0) {
        EXPECT_EQ("Process priority is set to 4 ", g_Lines[0]);
        for (int32_t nId : threads.Ids()) {
            int32_t nNice = 99;
            ASSERT_EQ(XRES_OK, CThreadNice::Get(uint32_t(nId), &nNice));
            EXPECT_EQ(-10, nNice) << "thread " << nId;
        }
        EXPECT_EQ(0, pPriority->SetPriorityClass(77));  // any other index: normal
        EXPECT_EQ("Process priority is set to 2 ", g_Lines.back());
        return;
    }
    EXPECT_EQ(-1, nHigh);
    EXPECT_EQ("Process priority is set to 4 FAILED.", g_Lines[0]);
    ASSERT_EQ(0, pPriority->SetPriorityByName(Wide("belownormal").Get()));
    EXPECT_EQ("Process priority is set to 3 ", g_Lines.back());
    for (int32_t nId : threads.Ids()) {
        int32_t nNice = 99;
        ASSERT_EQ(XRES_OK, CThreadNice::Get(uint32_t(nId), &nNice));
        EXPECT_EQ(10, nNice) << "thread " << nId;
    }
}

// A client of a kernel thread object that tells its thread id and sleeps until woken.
class CIdClient final : public ISimpleThreadCallback {
public:
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        if (nCode == ESimpleThreadCall_First) m_nId = int32_t(::syscall(SYS_gettid));
        return ESimpleThreadWait_UntilWoken;
    }
    std::atomic<int32_t> m_nId{0};
};

// Kernel thread objects, each started at a priority index, each with its client; released (and
// so stopped and waited for) before their clients.
class CKernelThreads {
public:
    ~CKernelThreads() { m_Threads.clear(); }
    // The thread's id once its first step ran; 0 when it did not start within 10 s.
    int32_t Start(int32_t nIndex) {
        TRef<ISimpleThreadOnThread> pThread;
        if (!CreateInstanceById(pThread)) return 0;
        if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(pThread.Get())) (void)pPriority->SetPriority(nIndex);
        m_Clients.push_back(std::make_unique<CIdClient>());
        CIdClient* pClient = m_Clients.back().get();
        if (pThread->Start(pClient, "PriorityProbe") != XRES_OK) return 0;
        m_Threads.push_back(pThread);
        const auto tEnd = Clock::now() + std::chrono::seconds(10);
        while (pClient->m_nId == 0 && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pClient->m_nId;
    }

private:
    std::vector<std::unique_ptr<CIdClient>> m_Clients;
    std::vector<TRef<ISimpleThreadOnThread>> m_Threads;
};

// Every thread of this process (the kernel's own among them) against the process's value plus
// each one's offset; a line for each that is elsewhere.
std::string ThreadsAwayFrom(const char* szWhen, int32_t nBase, const std::map<int32_t, int32_t>& offsets) {
    std::string sWrong;
    for (int32_t nId : ThreadIdsOfThisProcess()) {
        const auto it = offsets.find(nId);
        const int32_t nExpected = std::clamp(nBase + (it == offsets.end() ? 0 : it->second), -20, 19);
        int32_t nNice = 100;
        if (!ReadTaskNice("/proc/self/task/" + std::to_string(nId), &nNice)) continue;  // ended meanwhile
        if (nNice != nExpected)
            sWrong += std::string(szWhen) + ": thread " + std::to_string(nId) + " at " + std::to_string(nNice) + ", expected " +
                      std::to_string(nExpected) + "\n";
    }
    return sWrong;
}

// What an operator saw: "idle" left the kernel's thread objects (started at the normal index) and
// threads started later at nice 0. Now every thread follows the process's priority, a thread object
// with an index of its own keeps its distance from it, and threads started later take it. Run in
// a process of its own: without privilege the test binary could not come back from idle.
std::string IdleScenario(IProcessPriority* pPriority, IWideString* pIdle) {
    std::string sWrong;
    CKernelThreads kernelThreads;
    CWaitingThreads plainThreads(2);
    std::map<int32_t, int32_t> offsets;
    if (!kernelThreads.Start(3) || !kernelThreads.Start(7)) return "a thread object did not start\n";
    const int32_t nAboveNormal = kernelThreads.Start(4);
    if (!nAboveNormal) return "a thread object did not start\n";
    offsets[nAboveNormal] = CThreadNice::NiceForIndex(4);

    if (pPriority->SetPriorityByName(pIdle) != 0) sWrong += "idle failed\n";
    if (g_Lines.empty() || g_Lines.back() != "Process priority is set to 0 ") sWrong += "no line for idle\n";
    sWrong += ThreadsAwayFrom("after idle", 19, offsets);

    CKernelThreads laterThreads;
    CWaitingThreads laterPlainThreads(1);
    if (!laterThreads.Start(3) || !laterThreads.Start(-1)) return sWrong + "a later thread object did not start\n";
    const int32_t nLaterIdle = laterThreads.Start(0);
    if (!nLaterIdle) return sWrong + "a later thread object did not start\n";
    offsets[nLaterIdle] = CThreadNice::NiceForIndex(0);
    sWrong += ThreadsAwayFrom("threads started after idle", 19, offsets);
    return sWrong;
}

TEST_F(SystemControlTest, IdleReachesEveryThreadAndEveryLaterThread) {
    TRef<IProcessPriority> pPriority;
    ASSERT_TRUE(CreateInstanceById(pPriority));
    const TRef<IWideString> pIdle = Wide("idle");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string sWrong = IdleScenario(pPriority.Get(), pIdle.Get());
            std::fputs(sWrong.c_str(), stderr);
            std::_Exit(sWrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(SystemControlTest, AffinityBindsEveryThreadOrRefusesWithoutChange) {
    cpu_set_t before;
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof(before), &before));
    TRef<IAffinityMask> pAffinity;
    ASSERT_TRUE(CreateInstanceById(pAffinity));
    EXPECT_EQ(-1, pAffinity->SetAffinity(40));
    ASSERT_EQ(1u, g_Lines.size());
    EXPECT_EQ("AffinityMask is set to 40 FAILED.", g_Lines[0]);
    cpu_set_t after;
    ASSERT_EQ(0, ::sched_getaffinity(0, sizeof(after), &after));
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    EXPECT_EQ(-1, pAffinity->SetAffinity(-1));

    // A processor this process may run on now (a container's cpuset may allow fewer than are online).
    int32_t nCpu = -1;
    for (int32_t n = 31; n >= 0; --n)
        if (CPU_ISSET(n, &before)) nCpu = nCpu < 0 ? n : nCpu;
    ASSERT_GE(nCpu, 0);
    CWaitingThreads threads(2);
    ASSERT_EQ(0, pAffinity->SetAffinity(nCpu));
    EXPECT_EQ("AffinityMask is set to " + std::to_string(nCpu) + " CPU.", g_Lines.back());
    for (int32_t nId : threads.Ids()) {
        cpu_set_t set;
        ASSERT_EQ(0, ::sched_getaffinity(pid_t(nId), sizeof(set), &set));
        EXPECT_EQ(1, CPU_COUNT(&set));
        EXPECT_TRUE(CPU_ISSET(nCpu, &set));
    }
    for (int32_t nId : ThreadIdsOfThisProcess()) (void)::sched_setaffinity(pid_t(nId), sizeof(before), &before);
}

// Children of this process that have ended but were not waited for.
int CountZombieChildren() {
    int nCount = 0;
    const std::string sSelf = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string sLine;
        if (!std::getline(in, sLine)) continue;
        const size_t nClose = sLine.rfind(')');
        if (nClose == std::string::npos) continue;
        std::istringstream fields(sLine.substr(nClose + 2));
        std::string sState, sParent;
        fields >> sState >> sParent;
        if (sState == "Z" && sParent == sSelf) ++nCount;
    }
    return nCount;
}

TEST_F(SystemControlTest, ExecuteWaitsAsLongAsAskedAndLeavesNoZombie) {
    TRef<IFileExecuter> pExecuter;
    ASSERT_TRUE(CreateInstanceById(pExecuter));
    EXPECT_EQ(XRES_INVALIDARG, pExecuter->Execute(nullptr, nullptr, 1));
    EXPECT_EQ(XRES_FAIL, pExecuter->Execute(Wide("no-such-program-here --x").Get(), nullptr, 1));

    // The program outlives the wait by far, so that a loaded machine starting it slowly does not
    // let it end first.
    auto tStart = Clock::now();
    EXPECT_EQ(XRES_TIMEOUT, pExecuter->Execute(Wide("sh -c \"sleep 4\"").Get(), nullptr, 1));
    EXPECT_LT(Clock::now() - tStart, std::chrono::milliseconds(3800));
    tStart = Clock::now();
    EXPECT_EQ(XRES_OK, pExecuter->Execute(Wide("sh -c \"sleep 2\"").Get(), nullptr, 15));
    const auto tTaken = Clock::now() - tStart;
    EXPECT_GE(tTaken, std::chrono::milliseconds(1900));
    EXPECT_LT(tTaken, std::chrono::milliseconds(14000));
    // The first program has ended by now or soon (it runs 4 s); it is reaped.
    const auto tEnd = Clock::now() + std::chrono::seconds(15);
    while (CountZombieChildren() > 0 && Clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, CountZombieChildren());

    // A working folder of its own.
    EXPECT_EQ(XRES_OK, pExecuter->Execute(Wide("sh -c \"pwd > where.txt\"").Get(), Wide(m_Folder.string()).Get(), 10));
    std::ifstream in(m_Folder / "where.txt");
    std::string sWhere;
    std::getline(in, sWhere);
    EXPECT_EQ(std::filesystem::canonical(m_Folder).string(), sWhere);
}

TEST_F(SystemControlTest, ShellExecuteStartsExecutablesAndReportsWhatCannotStart) {
    TRef<IFileExecuter> pExecuter;
    ASSERT_TRUE(CreateInstanceById(pExecuter));
    EXPECT_EQ(0, pExecuter->ShellExecute(nullptr, nullptr, nullptr));

    const std::filesystem::path script = m_Folder / "run.sh";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho \"$1\" > started.txt\n";
    }
    ASSERT_EQ(0, ::chmod(script.c_str(), 0755));
    EXPECT_EQ(0, pExecuter->ShellExecute(Wide(script.string()).Get(), Wide("hello").Get(), Wide(m_Folder.string()).Get()));
    const auto tEnd = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(m_Folder / "started.txt") && Clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(std::filesystem::exists(m_Folder / "started.txt"));

    const std::filesystem::path text = m_Folder / "notes.txt";
    std::ofstream(text) << "not a program\n";
    EXPECT_EQ(XRES_FAIL, pExecuter->ShellExecute(Wide(text.string()).Get(), nullptr, nullptr));
    EXPECT_EQ(XRES_NOTFOUND, pExecuter->ShellExecute(Wide((m_Folder / "missing").string()).Get(), nullptr, nullptr));
}

class CRecordingShutdown final : public IShutdownBackend {
public:
    int32_t Request(EShutdownAction eAction, bool bForce) override {
        m_Requests.emplace_back(eAction, bForce);
        return m_nResult;
    }
    std::vector<std::pair<EShutdownAction, bool>> m_Requests;
    int32_t m_nResult = XRES_OK;
};

TEST_F(SystemControlTest, ShutdownRequestsReachTheBackend) {
    CRecordingShutdown backend;
    SetShutdownBackend(&backend);
    TRef<IShutdown> pShutdown;
    ASSERT_TRUE(CreateInstanceById(pShutdown));
    EXPECT_EQ(0, pShutdown->Reboot(false));
    EXPECT_EQ(0, pShutdown->PowerOff(true));
    backend.m_nResult = XRES_FAIL;
    EXPECT_EQ(-1, pShutdown->Reboot(true));
    EXPECT_EQ(-1, pShutdown->LogOff(false));  // no session of ours to end
    SetShutdownBackend(nullptr);
    ASSERT_EQ(3u, backend.m_Requests.size());
    EXPECT_EQ(std::make_pair(EShutdownAction::Reboot, false), backend.m_Requests[0]);
    EXPECT_EQ(std::make_pair(EShutdownAction::PowerOff, true), backend.m_Requests[1]);
    EXPECT_EQ(std::make_pair(EShutdownAction::Reboot, true), backend.m_Requests[2]);
    EXPECT_EQ((std::vector<std::string>{"systemctl", "reboot"}), OrderlyShutdownCommand(EShutdownAction::Reboot));
    EXPECT_EQ((std::vector<std::string>{"systemctl", "poweroff"}), OrderlyShutdownCommand(EShutdownAction::PowerOff));
}

TEST_F(SystemControlTest, HeadlessAnswers) {
    TRef<IWinAccess> pAccess;
    ASSERT_TRUE(CreateInstanceById(pAccess));
    EXPECT_EQ(-1, pAccess->Prepare());
    EXPECT_EQ(nullptr, pAccess->GetSecurityAttributes());

    TRef<IProcessSystemQueue> pQueue;
    ASSERT_TRUE(CreateInstanceById(pQueue));
    EXPECT_EQ(1, pQueue->PumpMessages());
    EXPECT_EQ(1, pQueue->PumpMessages());

    TRef<IMultipleMonitors> pMonitors;
    ASSERT_TRUE(CreateInstanceById(pMonitors));
    ScreenRect rect{1, 2, 3, 4};
    EXPECT_EQ(&rect, pMonitors->GetScreenRect(&rect));
    EXPECT_EQ(0, rect.n0 | rect.n1 | rect.n2 | rect.n3);
    EXPECT_EQ(-1, pMonitors->GetMonitorInfo(&rect, nullptr, false));
    TRef<IScreenArea> pArea;
    EXPECT_EQ(-1, pMonitors->GetMonitorInfo(nullptr, pArea.Receive(), false));
    EXPECT_FALSE(pArea);
    ASSERT_EQ(0, pMonitors->GetMonitorInfo(&rect, pArea.Receive(), true));
    ASSERT_TRUE(pArea);
    EXPECT_EQ(96, pArea->GetDpi());
    EXPECT_EQ(nullptr, pArea->GetMonitorHandle());
    EXPECT_EQ(0, pArea->GetAreaFlags());
    // A second call replaces the area it is given.
    IScreenArea* pFirst = pArea.Get();
    pFirst->AddRef();
    ASSERT_EQ(0, pMonitors->GetMonitorInfo(&rect, pArea.Receive(), false));
    EXPECT_NE(pFirst, pArea.Get());
    pFirst->Release();
}

TEST(CpuListTest, ParsesTheKernelsLists) {
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), ParseCpuList("0-3\n"));
    EXPECT_EQ((std::vector<int32_t>{0, 2, 5, 6}), ParseCpuList("0,2,5-6"));
    EXPECT_EQ((std::vector<int32_t>{7}), ParseCpuList("7"));
    EXPECT_TRUE(ParseCpuList("3-1").empty());
    EXPECT_TRUE(ParseCpuList("x").empty());
    EXPECT_TRUE(ParseCpuList("1-").empty());
}

}  // namespace
