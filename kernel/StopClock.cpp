// StopClock.cpp: the process's stop clock and its phase table.
#include "kernel/StopClock.h"

#include <chrono>
#include <mutex>

namespace {

constexpr int kMaxPhases = 48;

struct SPhase {
    const char* szName = nullptr;
    int64_t nEndUs = 0;  // microseconds since Begin
};

struct SStopClock {
    std::mutex mx;
    bool bRunning = false;
    std::chrono::steady_clock::time_point tBegin;
    SPhase phases[kMaxPhases];
    int nPhases = 0;
};

SStopClock& Clock() {
    static SStopClock clock;
    return clock;
}

int64_t MicrosecondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

namespace stopclock {

void Begin() noexcept {
    SStopClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mx);
    if (c.bRunning) return;
    c.bRunning = true;
    c.tBegin = std::chrono::steady_clock::now();
    c.nPhases = 0;
}

bool Running() noexcept {
    SStopClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mx);
    return c.bRunning;
}

void Mark(const char* szPhase) noexcept {
    SStopClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mx);
    if (!c.bRunning || !szPhase) return;
    const int64_t nNow = MicrosecondsSince(c.tBegin);
    if (c.nPhases == kMaxPhases) {
        c.phases[kMaxPhases - 1] = SPhase{szPhase, nNow};
        return;
    }
    c.phases[c.nPhases++] = SPhase{szPhase, nNow};
}

int64_t ElapsedMs() noexcept {
    SStopClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mx);
    return c.bRunning ? MicrosecondsSince(c.tBegin) / 1000 : -1;
}

namespace {

// "Stop took N ms; <label>: a M ms, ..." with each phase of nSlowMs or more, and the time since the
// last mark as "after <its name>" when that is as long; empty before nReportMs or with no stop.
std::string PhasesText(int64_t nReportMs, int64_t nSlowMs, const char* szLabel) {
    SStopClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mx);
    if (!c.bRunning) return {};
    const int64_t nTotalUs = MicrosecondsSince(c.tBegin);
    if (nTotalUs < nReportMs * 1000) return {};
    std::string text = "Stop took " + std::to_string(nTotalUs / 1000) + " ms; " + szLabel + ":";
    bool bAny = false;
    auto add = [&](const char* szName, int64_t nUs) {
        if (nUs < nSlowMs * 1000) return;
        text += bAny ? ", " : " ";
        text += szName;
        text += ' ' + std::to_string(nUs / 1000) + " ms";
        bAny = true;
    };
    int64_t nPreviousUs = 0;
    for (int i = 0; i < c.nPhases; ++i) {
        add(c.phases[i].szName, c.phases[i].nEndUs - nPreviousUs);
        nPreviousUs = c.phases[i].nEndUs;
    }
    // The time since the last mark: the phase under way when the stop has not ended yet.
    const std::string rest = c.nPhases > 0 ? std::string("after ") + c.phases[c.nPhases - 1].szName : "before any phase";
    add(rest.c_str(), nTotalUs - nPreviousUs);
    if (!bAny) text += " none (each phase was short)";
    return text;
}

}  // namespace

std::string SlowPhases(int64_t nReportMs, int64_t nSlowMs) { return PhasesText(nReportMs, nSlowMs, "slow phases"); }

std::string AllPhases() { return PhasesText(0, 0, "phases"); }

void Reset() noexcept {
    SStopClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mx);
    c.bRunning = false;
    c.nPhases = 0;
}

}  // namespace stopclock
