// MetersTest.cpp: the process and machine CPU and memory meters on a stepped kernel clock and
// fixture /proc files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kernel/tests/KernelFixture.h"
#include "platform/SystemFiles.h"
#include "system/ProcessMeters.h"
#include "system/SystemMeters.h"
#include "system/SystemRegistration.h"
#include "system/tests/FakeSystemInfo.h"
#include "system/tests/FixtureTree.h"

namespace {
constexpr int64_t kSecond = 10000000;  // 100-ns units
constexpr int32_t kPid = 4242;

// Clock ticks of the running system for n seconds (the parsers convert with the same rate).
int64_t Ticks(double dSeconds) { return int64_t(dSeconds * double(CSystemCalls::TicksPerSecond())); }

class MetersTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterSystemClasses();
        // The clock moves only when the test moves it.
        ASSERT_EQ(XRES_OK, m_Kernel.Services().GetGlobalTimer()->SetSpeed(0));
        m_Kernel.Services().GetGlobalTimer()->SetTime(1000 * kSecond);
        WriteProcess(0, 0, 0);
        m_Tree.Write("/proc/uptime", "1000.00 0.00\n");
    }
    // The process's /proc/<pid>/stat with its user, system and start times in ticks; the command
    // name holds blanks and a parenthesis, as names may.
    void WriteProcess(int64_t nUser, int64_t nSystem, int64_t nStart) {
        std::string s = std::to_string(kPid) + " (odd) name) S 1 1 1 0 -1 4194560 10 0 0 0 " + std::to_string(nUser) + " " +
                        std::to_string(nSystem) + " 0 0 20 0 4 0 " + std::to_string(nStart) + " 1000 100 18446744073709551615\n";
        m_Tree.Write("/proc/" + std::to_string(kPid) + "/stat", s);
    }
    void WriteIdle(int64_t nIdle, int64_t nIoWait) {
        m_Tree.Write("/proc/stat", "cpu  10 0 10 " + std::to_string(nIdle) + " " + std::to_string(nIoWait) +
                                       " 0 0 0 0 0\ncpu0 1 0 1 1 0 0 0 0 0 0\n");
    }
    TRef<IOrlimCPUMeter> MakeCpuMeter(CFakeSystemInfo* pInfo) {
        COrlimCPUMeter* p = new COrlimCPUMeter();
        p->SetRoot(m_Tree.Root());
        p->SetSystemInfo(pInfo);
        TRef<IOrlimCPUMeter> r(p);
        (void)r->SetProcess(kPid);
        return r;
    }
    int32_t Percent(IOrlimSysCPUMeter* p) {
        TRef<ICPULoad> pLoad;
        p->GetLoad(pLoad.Receive());
        return pLoad ? pLoad->GetPercent() : -1;
    }
    CKernelScope m_Kernel;
    CFixtureTree m_Tree;
};
}  // namespace

TEST(CPULoadTest, ClampsToTheWholeMachine) {
    CKernelScope kernel;
    struct Case {
        int64_t nHundredths, nKHz;
        int32_t nPercent256, nExpectedKHz;
    };
    const Case kCases[] = {{2500, 100, 6400, 100}, {10000, 0, 25600, 0}, {20000, 5, 25600, 5}, {-5, -5, 0, 0}, {1, 0, 2, 0}};
    for (const Case& c : kCases) {
        TRef<ICPULoad> p(new CCPULoad(c.nHundredths, c.nKHz));
        EXPECT_EQ(c.nPercent256, p->GetPercent());
        EXPECT_EQ(c.nExpectedKHz, p->GetKHz());
    }
}

TEST(CPULoadTest, ClocksOfZeroOrBelowNeverDivide) {
    CKernelScope kernel;
    struct Case {
        const char* szWhat;
        int32_t nCurrent, nNominal;
        int32_t nPercent256;
        bool bKHz;
    };
    const Case kCases[] = {
        {"both known and equal", 2000, 2000, 6400, true},
        {"running at half the nominal clock", 1000, 2000, 3200, true},
        {"nominal 0", 2000, 0, 6400, false},
        {"current 0", 0, 2000, 6400, false},
        {"both unreadable", -1, -1, 6400, false},
        {"nominal unreadable", 2000, -1, 6400, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        // One of four processors busy for 10 s.
        TRef<ICPULoad> p = MakeLoad({10 * kSecond, 40 * kSecond, 4, {c.nCurrent, c.nNominal}});
        ASSERT_TRUE(p);
        EXPECT_EQ(c.nPercent256, p->GetPercent());
        EXPECT_EQ(c.bKHz, p->GetKHz() > 0);
    }
}

TEST_F(MetersTest, OneBusyProcessorOfFourIsAQuarter) {
    TRef<CFakeSystemInfo> pInfo(new CFakeSystemInfo(4, 2000, 2000));
    TRef<IOrlimCPUMeter> pMeter = MakeCpuMeter(pInfo.Get());
    (void)Percent(pMeter.Get());  // the first sample measures from the start of the kernel clock
    m_Kernel.Advance(10 * kSecond);
    WriteProcess(Ticks(6), Ticks(4), 0);
    TRef<ICPULoad> pLoad;
    pMeter->GetLoad(pLoad.Receive());
    ASSERT_TRUE(pLoad);
    EXPECT_EQ(6400, pLoad->GetPercent());
    // About 1024 kHz per MHz of one processor (coarse: the divisor is an integer quotient).
    EXPECT_NEAR(2000 * 1024, pLoad->GetKHz(), 2000 * 1024 / 20);

    // Asked again within 0.95 s: the same sample object; a second later a new one.
    m_Kernel.Advance(kSecond / 2);
    TRef<ICPULoad> pSame;
    pMeter->GetLoad(pSame.Receive());
    EXPECT_EQ(pLoad.Get(), pSame.Get());
    m_Kernel.Advance(kSecond / 2 + 1);
    TRef<ICPULoad> pNew;
    pMeter->GetLoad(pNew.Receive());
    EXPECT_NE(pLoad.Get(), pNew.Get());
    EXPECT_EQ(0, pNew->GetPercent());  // no CPU time in that second
}

TEST_F(MetersTest, AverageLoadOverTheProcessLife) {
    TRef<CFakeSystemInfo> pInfo(new CFakeSystemInfo(4, 2000, 2000));
    TRef<IOrlimCPUMeter> pMeter = MakeCpuMeter(pInfo.Get());
    // Started 100 s before the uptime's 1000 s, busy 100 s of one processor's time.
    WriteProcess(Ticks(50), Ticks(50), Ticks(900));
    TRef<ICPULoad> pAverage;
    pMeter->GetAverageLoad(pAverage.Receive());
    ASSERT_TRUE(pAverage);
    EXPECT_EQ(6400, pAverage->GetPercent());
    // Just started: no average yet.
    WriteProcess(0, 0, Ticks(1000));
    pMeter->GetAverageLoad(pAverage.Receive());
    EXPECT_FALSE(pAverage);
    // A process that cannot be read.
    (void)pMeter->SetProcess(kPid + 1);
    pMeter->GetAverageLoad(pAverage.Receive());
    EXPECT_FALSE(pAverage);
}

TEST_F(MetersTest, MachineLoadComesWithTheSecondSample) {
    TRef<CFakeSystemInfo> pInfo(new CFakeSystemInfo(8, 2000, 2000));
    WriteIdle(Ticks(5000), Ticks(100));
    COrlimSysCPUMeter* p = new COrlimSysCPUMeter();
    p->SetSystemInfo(pInfo.Get());
    p->SetRoot(m_Tree.Root());
    TRef<IOrlimSysCPUMeter> pMeter(p);
    m_Kernel.Advance(kSecond / 2);
    EXPECT_EQ(-1, Percent(pMeter.Get()));  // under 0.95 s after the first sample
    // 2 s later seven of eight processors were idle (idle and I/O wait together).
    m_Kernel.Advance(3 * kSecond / 2);
    WriteIdle(Ticks(5000 + 12), Ticks(100 + 2));
    EXPECT_EQ(3200, Percent(pMeter.Get()));  // 12.50 %
    // Idle grew by more than the interval (skew): busy 0, not negative.
    m_Kernel.Advance(2 * kSecond);
    WriteIdle(Ticks(5000 + 12 + 100), Ticks(102));
    EXPECT_EQ(0, Percent(pMeter.Get()));
    // An unreadable /proc/stat keeps the last load.
    m_Kernel.Advance(2 * kSecond);
    m_Tree.Write("/proc/stat", "");
    EXPECT_EQ(0, Percent(pMeter.Get()));
}

TEST_F(MetersTest, ProcessMemoryFromStatus) {
    m_Tree.Write("/proc/" + std::to_string(kPid) + "/status",
                 "Name:\tx\nVmPeak:\t  900000 kB\nVmSize:\t  800000 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n"
                 "RssAnon:\t     512 kB\nRssFile:\t     512 kB\nVmSwap:\t      16 kB\n");
    COrlimMemMeter* p = new COrlimMemMeter();
    p->SetRoot(m_Tree.Root());
    TRef<IOrlimMemMeter> pMeter(p);
    (void)pMeter->SetProcess(kPid);
    TRef<IProcessMemoryUsage> pUsage;
    pMeter->GetUsage(pUsage.Receive());
    ASSERT_TRUE(pUsage);
    EXPECT_EQ(1024 * 1024, pUsage->GetWorkingSetSize());
    EXPECT_EQ(2048 * 1024, pUsage->GetPeakWorkingSetSize());
    EXPECT_EQ(528 * 1024, pUsage->GetPagefileUsage());
    // The peak address space (VmPeak, 900000 kB) is no memory used: the page-file peak is the
    // largest private memory the meter has read, so the peak of the two is the resident one.
    EXPECT_EQ(528 * 1024, pUsage->GetPeakPagefileUsage());
    EXPECT_EQ(2048 * 1024, std::max(pUsage->GetPeakWorkingSetSize(), pUsage->GetPeakPagefileUsage()));
    // More swapped out later, then less: the page-file peak keeps the most it has seen.
    const std::string sStatus = "/proc/" + std::to_string(kPid) + "/status";
    m_Tree.Write(sStatus, "Name:\tx\nVmPeak:\t  900000 kB\nVmHWM:\t    2048 kB\nVmRSS:\t     100 kB\n"
                          "RssAnon:\t      50 kB\nVmSwap:\t    3000 kB\n");
    pMeter->GetUsage(pUsage.Receive());
    ASSERT_TRUE(pUsage);
    EXPECT_EQ(3050 * 1024, pUsage->GetPagefileUsage());
    EXPECT_EQ(3050 * 1024, pUsage->GetPeakPagefileUsage());
    m_Tree.Write(sStatus, "Name:\tx\nVmHWM:\t    2048 kB\nVmRSS:\t     100 kB\nRssAnon:\t      50 kB\nVmSwap:\t      0 kB\n");
    pMeter->GetUsage(pUsage.Receive());
    ASSERT_TRUE(pUsage);
    EXPECT_EQ(50 * 1024, pUsage->GetPagefileUsage());
    EXPECT_EQ(3050 * 1024, pUsage->GetPeakPagefileUsage());
    // Pointed at another process, the meter starts its peak again.
    m_Tree.Write("/proc/" + std::to_string(kPid + 1) + "/status",
                 "Name:\ty\nVmHWM:\t    4096 kB\nVmRSS:\t    4096 kB\nRssAnon:\t      64 kB\n");
    (void)pMeter->SetProcess(kPid + 1);
    pMeter->GetUsage(pUsage.Receive());
    ASSERT_TRUE(pUsage);
    EXPECT_EQ(64 * 1024, pUsage->GetPeakPagefileUsage());
    EXPECT_EQ(4096 * 1024, pUsage->GetPeakWorkingSetSize());
    (void)pMeter->SetProcess(kPid);
    // A kernel thread has no memory figures: no usage.
    m_Tree.Write("/proc/" + std::to_string(kPid) + "/status", "Name:\tkthreadd\n");
    pMeter->GetUsage(pUsage.Receive());
    EXPECT_FALSE(pUsage);
}

TEST_F(MetersTest, OwnProcessAndMachineMemoryThroughTheFactory) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimMemMeter> pMem;
        ASSERT_TRUE(CreateInstanceById(pMem));
        TRef<IProcessMemoryUsage> pUsage;
        pMem->GetUsage(pUsage.Receive());
        ASSERT_TRUE(pUsage);
        EXPECT_GT(pUsage->GetWorkingSetSize(), 0);
        TRef<IOrlimSysMemMeter> pSys;
        ASSERT_TRUE(CreateInstanceById(pSys));
        TRef<ISystemMemoryStatus> pStatus;
        pSys->GetMemoryStatus(pStatus.Receive());
        ASSERT_TRUE(pStatus);
        EXPECT_GT(pStatus->GetTotalPhys(), pStatus->GetAvailPhys());
        EXPECT_GE(pStatus->GetMemoryLoad(), 0);
        EXPECT_LE(pStatus->GetMemoryLoad(), 100);
        // The process meter answers the machine meter's interface in its place.
        TRef<IOrlimCPUMeter> pCpu;
        ASSERT_TRUE(CreateInstanceById(pCpu));
        EXPECT_NE(nullptr, QueryAs<IOrlimSysCPUMeter>(pCpu.Get()));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}
