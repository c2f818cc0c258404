// BenchMain.cpp: the benchmark runner; starts a background thread, runs every benchmark and prints
// ours, the peer and the ratio for each registered pair.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/BenchPairs.h"

namespace bench {
namespace {

std::vector<std::pair<std::string, std::string>>& Pairs() {
    static std::vector<std::pair<std::string, std::string>> s_pairs;  // filled before main
    return s_pairs;
}

// A run's rate: items per second when the benchmark counts items, otherwise iterations per
// second of real or CPU time as the benchmark reports it.
struct Figure {
    double dRate = 0;
    bool bItems = false;
};

// Keeps every finished run by name while the console reporter prints as usual.
class CPairReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Figure figure;
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) {
                figure.dRate = it->second.value;
                figure.bItems = true;
            } else {
                const double dSeconds = run.GetAdjustedRealTime() /
                                        benchmark::GetTimeUnitMultiplier(run.time_unit);
                figure.dRate = dSeconds > 0 ? 1.0 / dSeconds : 0;
            }
            m_figures[run.benchmark_name()] = figure;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints one line per run of ours that has a matching run of the peer.
    void PrintRatios() const {
        std::printf("\n%-56s %14s %14s %8s\n", "pair (ours vs peer)", "ours", "peer", "ratio");
        for (const auto& [sOurs, sPeer] : Pairs()) {
            for (const auto& [sName, ours] : m_figures) {
                if (sName.compare(0, sOurs.size(), sOurs) != 0) continue;
                const std::string sSuffix = sName.substr(sOurs.size());
                if (!sSuffix.empty() && sSuffix[0] != '/') continue;
                auto itPeer = m_figures.find(sPeer + sSuffix);
                if (itPeer == m_figures.end()) continue;
                const Figure& peer = itPeer->second;
                const char* szUnit = ours.bItems && peer.bItems ? "items/s" : "runs/s";
                std::printf("%-56s %14.4g %14.4g %7.2fx  (%s; %s)\n", sName.c_str(), ours.dRate, peer.dRate,
                            peer.dRate > 0 ? ours.dRate / peer.dRate : 0.0, szUnit, sPeer.c_str());
            }
        }
    }

private:
    std::map<std::string, Figure> m_figures;
};

}  // namespace

bool RegisterPair(const char* szOurs, const char* szPeer) {
    Pairs().emplace_back(szOurs, szPeer);
    return true;
}

}  // namespace bench

int main(int argc, char** argv) {
    // The agent always runs several threads. A process that never started one lets the C runtime
    // skip its locks, which would flatter the peers that use it, so one thread waits here for the
    // whole run before anything is measured.
    std::mutex lock;
    std::condition_variable wake;
    bool bDone = false;
    std::thread idle([&] {
        std::unique_lock<std::mutex> guard(lock);
        wake.wait(guard, [&] { return bDone; });
    });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::CPairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();

    {
        std::lock_guard<std::mutex> guard(lock);
        bDone = true;
    }
    wake.notify_one();
    idle.join();
    return 0;
}
