// StopClock.h: the process's stop timed phase by phase, from the close request to the end.
#pragma once
#include <cstdint>
#include <string>

// One clock per process. The close request starts it; each step of the stop marks the moment it
// ended, so a phase's time is the time since the mark before it. Marks made while no stop is
// under way (a server stopped to listen again) are ignored. Real time throughout: a stop is judged
// by the wall, not by a kernel clock run faster. Every function may be called from any thread.
namespace stopclock {

/// Starts the clock: the first call of the process counts, later ones change nothing.
void Begin() noexcept;
/// True once Begin has been called.
bool Running() noexcept;
/// Ends the current phase under the given name (a static text, kept by pointer). Nothing when the
/// clock has not begun, or when the phase table is full (the rest are then counted together under
/// the last name).
void Mark(const char* szPhase) noexcept;
/// Milliseconds since Begin; -1 before it.
int64_t ElapsedMs() noexcept;
/// The line that names the slow phases when the stop took nReportMs or more: "Stop took N ms;
/// slow phases: a M ms, b K ms" with every phase of nSlowMs or more in the order they ran, and the
/// time since the last mark as "after <its name>" when that is slow (the phase under way, when the
/// stop has not ended). Empty when the stop was quicker, or when no stop began.
std::string SlowPhases(int64_t nReportMs, int64_t nSlowMs);
/// Every phase so far in the order they ran, with its time, and the phase under way ("after" the
/// last mark): "Stop took N ms; phases: a M ms, ..., after b K ms". Empty when no stop began.
std::string AllPhases();
/// Forgets the stop (for tests: the clock may begin again).
void Reset() noexcept;

}  // namespace stopclock
