// SystemControlTest.cpp: priority and processor binding of every thread, running programs with a
// bounded wait, the shutdown requests and the headless answers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"
#include "kernel/IMPLogger.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/ProcessControl.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"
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
