// LogBench.cpp: lines through the main log to a file against fprintf to a file with the same
// flushing (every line reaches the file before the call returns), from 1 and 4 threads.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/CoreRegistration.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "files/MPLogger.h"
#include "kernel/IMPLogger.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"
#include "system/SystemRegistration.h"

namespace {

// A text of the length a component's log line usually has.
constexpr char16_t kLineText[] = u"CInetSocket::Connect - connected to 192.168.10.20:8080 after 3 ms";
constexpr char kLineTextNarrow[] = "CInetSocket::Connect - connected to 192.168.10.20:8080 after 3 ms";

// The kernel the log's objects live in: made once for the run, never destroyed (another benchmark
// file may have made it already).
void EnsureKernel() {
    static bool s_bDone = [] {
        if (!g_pServices) {
            RegisterKernelClasses();
            RegisterCoreClasses();
            RegisterFilesClasses();
            RegisterSystemClasses();
            static COrlimServices* s_pServices = new COrlimServices(nullptr);
            g_pServices = s_pServices;
            s_pServices->Init();
        }
        return true;
    }();
    (void)s_bDone;
}

std::filesystem::path BenchFolder() {
    static const std::filesystem::path s_Folder = [] {
        std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  ("quenfold-log-bench-" +
                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return s_Folder;
}

TRef<IMPLogger> g_pLog;       // the log of the running benchmark; made by thread 0
std::FILE* g_pFile = nullptr;  // the peer's file; opened by thread 0

void BM_MainLogLines(benchmark::State& state) {
    if (state.thread_index() == 0) {
        EnsureKernel();
        g_pLog = MakeObject<CMPLogger, IMPLogger>();
        const std::string sPath = (BenchFolder() / "main.log").string();
        CWideStringRef sUrl;
        sUrl.Assign(std::u16string(sPath.begin(), sPath.end()).data(), int32_t(sPath.size()));
        if (!g_pLog || g_pLog->SetTarget(sUrl.Get(), 0, 0, true, 0, 0) < 0 || g_pLog->IsQuiet())
            state.SkipWithError("the main log cannot open its file");
    }
    CWideStringRef sText(kLineText);
    for (auto _ : state) {
        // Callers test IsQuiet before they build a line, so the benchmark does too.
        if (!g_pLog->IsQuiet()) (void)g_pLog->WriteLine(sText.Get());
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) g_pLog = nullptr;
}

// The same line, stamped with the milliseconds since the start, written with one fprintf and one
// fflush under a lock (the log's own lock keeps lines of threads apart; stdio's lock alone would
// not keep the flush with its line).
void BM_FprintfLines(benchmark::State& state) {
    static std::mutex s_Lock;
    static std::chrono::steady_clock::time_point s_Start;
    if (state.thread_index() == 0) {
        s_Start = std::chrono::steady_clock::now();
        g_pFile = std::fopen((BenchFolder() / "fprintf.log").string().c_str(), "w");
        if (!g_pFile) state.SkipWithError("cannot open the file");
    }
    for (auto _ : state) {
        const int64_t nMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  s_Start)
                                .count();
        std::lock_guard<std::mutex> lock(s_Lock);
        std::fprintf(g_pFile, "%" PRId64 " ms %s <0 ms>\n", nMs, kLineTextNarrow);
        std::fflush(g_pFile);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::fclose(g_pFile);
        g_pFile = nullptr;
    }
}

}  // namespace

BENCHMARK(BM_MainLogLines)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_FprintfLines)->Threads(1)->Threads(4)->UseRealTime();
QF_BENCH_PAIR(BM_MainLogLines, BM_FprintfLines);
