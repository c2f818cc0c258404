// SystemBench.cpp: the cost of one sample of each meter on this machine, beside plain reads of
// the same files. "cpu_per_s_at_10s" is the sampling thread's share of one processor when it
// samples every 10 s (the meters' cadence): the sample's CPU time over 10 s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/BenchPairs.h"
#include "core/CoreRegistration.h"
#include "core/IEnumerator.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"
#include "system/IMeters.h"
#include "system/ISystemMeters.h"
#include "system/OrlimWbem.h"
#include "system/SystemRegistration.h"

namespace {

// One kernel for the whole run, built on first use unless another benchmark built one.
class CBenchKernel {
public:
    CBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

void EnsureKernel() {
    static const bool s_bReady = [] {
        if (!g_pServices) new CBenchKernel();  // never destroyed: lives as long as the process
        RegisterFilesClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        return true;
    }();
    (void)s_bReady;
}

std::string ReadFile(const char* szPath) {
    std::ifstream in(szPath, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void ReportCadence(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    // (10 x iterations / CPU seconds) inverted: CPU seconds per sample over the 10-s period.
    state.counters["cpu_per_s_at_10s"] =
        benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Machine CPU load: one sample reads /proc/stat.
void BM_SysCpuMeterSample(benchmark::State& state) {
    EnsureKernel();
    TRef<IOrlimSysCPUMeter> pMeter;
    CreateInstanceById(pMeter);
    TRef<IGlobalTimer> pTimer(static_cast<COrlimServices*>(g_pServices)->GetGlobalTimer());
    for (auto _ : state) {
        // Each request lands a second later on the kernel clock, so each one samples.
        pTimer->SetTime(pTimer->GetTime() + 10000000);
        TRef<ICPULoad> pLoad;
        pMeter->GetLoad(pLoad.Receive());
        benchmark::DoNotOptimize(pLoad.Get());
    }
    ReportCadence(state);
}

void BM_PlainProcStatRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ReadFile("/proc/stat"));
    ReportCadence(state);
}
BENCHMARK(BM_SysCpuMeterSample);
BENCHMARK(BM_PlainProcStatRead);
QF_BENCH_PAIR(BM_SysCpuMeterSample, BM_PlainProcStatRead);

// The process's own CPU load: /proc/self/stat.
void BM_ProcessCpuMeterSample(benchmark::State& state) {
    EnsureKernel();
    TRef<IOrlimCPUMeter> pMeter;
    CreateInstanceById(pMeter);
    TRef<IGlobalTimer> pTimer(static_cast<COrlimServices*>(g_pServices)->GetGlobalTimer());
    for (auto _ : state) {
        pTimer->SetTime(pTimer->GetTime() + 10000000);
        TRef<ICPULoad> pLoad;
        pMeter->GetLoad(pLoad.Receive());
        benchmark::DoNotOptimize(pLoad.Get());
    }
    ReportCadence(state);
}

void BM_PlainPidStatRead(benchmark::State& state) {
    const std::string sPath = "/proc/" + std::to_string(getpid()) + "/stat";
    for (auto _ : state) benchmark::DoNotOptimize(ReadFile(sPath.c_str()));
    ReportCadence(state);
}
BENCHMARK(BM_ProcessCpuMeterSample);
BENCHMARK(BM_PlainPidStatRead);
QF_BENCH_PAIR(BM_ProcessCpuMeterSample, BM_PlainPidStatRead);

// Machine memory: /proc/meminfo.
void BM_SysMemMeterSample(benchmark::State& state) {
    EnsureKernel();
    TRef<IOrlimSysMemMeter> pMeter;
    CreateInstanceById(pMeter);
    for (auto _ : state) {
        TRef<ISystemMemoryStatus> p;
        pMeter->GetMemoryStatus(p.Receive());
        benchmark::DoNotOptimize(p.Get());
    }
    ReportCadence(state);
}

void BM_PlainMeminfoRead(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ReadFile("/proc/meminfo"));
    ReportCadence(state);
}
BENCHMARK(BM_SysMemMeterSample);
BENCHMARK(BM_PlainMeminfoRead);
QF_BENCH_PAIR(BM_SysMemMeterSample, BM_PlainMeminfoRead);

// What the disk meter's thread queries each sample (without the SMART exchange, which needs a
// device the machine may not have): /proc/diskstats, /sys/block, /proc/uptime.
void RunQuery(benchmark::State& state, const char16_t* szQuery) {
    EnsureKernel();
    TRef<IOrlimWbem> pWbem;
    CreateInstanceById(pWbem);
    TRef<IWideString> pQuery;
    MakeWideString(pQuery, szQuery);
    for (auto _ : state) {
        TRef<IEnumerator> pRows;
        pWbem->Query(pRows.Receive(), pQuery.Get());
        int32_t n = 0;
        while (pRows && pRows->MoveNext()) ++n;
        benchmark::DoNotOptimize(n);
    }
    ReportCadence(state);
}

void BM_DiskMeterQuery(benchmark::State& state) {
    RunQuery(state, u"SELECT DiskBytesPersec, PercentIdleTime, Name FROM Win32_PerfRawData_PerfDisk_PhysicalDisk");
}

void BM_PlainDiskstatsRead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadFile("/proc/diskstats"));
        benchmark::DoNotOptimize(ReadFile("/proc/uptime"));
    }
    ReportCadence(state);
}
BENCHMARK(BM_DiskMeterQuery);
BENCHMARK(BM_PlainDiskstatsRead);
QF_BENCH_PAIR(BM_DiskMeterQuery, BM_PlainDiskstatsRead);

// What the network meter's thread reads each sample: three queries over /sys/class/net.
void BM_NetMeterQueries(benchmark::State& state) {
    EnsureKernel();
    TRef<IOrlimWbem> pWbem;
    CreateInstanceById(pWbem);
    const char16_t* kQueries[] = {
        u"SELECT InterfaceIndex, NetConnectionID, NetConnectionStatus, Description, Name FROM Win32_NetworkAdapter",
        u"SELECT InterfaceIndex, Description, IPAddress, IPSubnet, DefaultIPGateway, DNSServerSearchOrder FROM Win32_NetworkAdapterConfiguration",
        u"SELECT BytesTotalPerSec, BytesReceivedPerSec, BytesSentPerSec, CurrentBandwidth, Name FROM Win32_PerfRawData_Tcpip_NetworkInterface",
    };
    for (auto _ : state) {
        for (const char16_t* sz : kQueries) {
            TRef<IWideString> pQuery;
            MakeWideString(pQuery, sz);
            TRef<IEnumerator> pRows;
            pWbem->Query(pRows.Receive(), pQuery.Get());
            benchmark::DoNotOptimize(pRows.Get());
        }
    }
    ReportCadence(state);
}

void BM_PlainNetDevRead(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(ReadFile("/proc/net/dev"));
        benchmark::DoNotOptimize(ReadFile("/proc/net/route"));
    }
    ReportCadence(state);
}
BENCHMARK(BM_NetMeterQueries);
BENCHMARK(BM_PlainNetDevRead);
QF_BENCH_PAIR(BM_NetMeterQueries, BM_PlainNetDevRead);

}  // namespace
