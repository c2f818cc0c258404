// ProcessLaunch.h: starting detached programs, telling whether a recorded process still runs, and
// ending processes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Splits a command-line text into arguments: blanks, tabs and line feeds separate; a double quote
// opens an argument that runs to the next double quote (or the end); there is no escape character,
// and an empty quoted argument adds nothing.
std::vector<std::string> SplitCommandLine(const std::string& sText);

// A process as the system knows it: its id and the time it started (clock ticks since boot, the
// 22nd field of /proc/<pid>/stat). The pair tells a process from a later one that reuses its id.
struct SProcessIdentity {
    int32_t nPid = 0;
    uint64_t nStartTicks = 0;
};

// The identity of a live process. XRES_OK; XRES_NOTFOUND when no such process lives (a zombie
// counts as ended).
int32_t ReadProcessIdentity(int32_t nPid, SProcessIdentity& rOut) noexcept;
// True when the recorded process still runs (same id, same start time, not a zombie).
bool IsProcessRunning(const SProcessIdentity& identity) noexcept;

// How long the recorded process has run, in 100-ns units; -1 when it does not run or the system
// cannot tell.
int64_t ProcessRunTime(const SProcessIdentity& identity) noexcept;

// The running executable's full path ("" when /proc cannot tell).
std::string CurrentExecutablePath();

// Clock ticks per second, the unit of SProcessIdentity::nStartTicks (100 when the system cannot tell).
int64_t ClockTicksPerSecond() noexcept;
// The start times (SProcessIdentity::nStartTicks) of the running processes other than this one
// whose program file name begins with pszProgramPrefix. Processes whose program cannot be read
// (another user's, for a process without the rights) are left out. Empty when memory runs out.
std::vector<uint64_t> OtherProcessesStartTicks(const char* pszProgramPrefix) noexcept;
// The earliest time the file or folder shows (its birth where the file system keeps it, else the
// smaller of its last change and modification), as clock ticks since boot (negative for a time
// before the boot). A link is not followed. XRES_OK; XRES_FAIL when it cannot be read.
int32_t PathEarliestTimeTicks(const char* pszPath, int64_t* pnTicks) noexcept;

// How a new process is started.
struct SLaunchOptions {
    bool bNewSession = false;        // its own session and process group (setsid)
    std::string sOutputFile;         // standard output and error appended here (never through a
                                     // link: the start fails then); "" = /dev/null
    int nOutputFd = -1;              // when not negative: standard output and error go to this
                                     // descriptor (a pipe's writing end, say) and sOutputFile is unused
    std::vector<std::string> extraEnvironment;  // "NAME=value" entries added to (or replacing) ours
    std::string sWorkingFolder;      // the new program's working folder; "" = ours
};

// Starts args[0] (a path; PATH is not searched) with the arguments, standard input on /dev/null.
// A relative args[0] names a file below the options' working folder (when one is given), for the
// check that it exists and for the start alike; the program gets args[0] as given.
// *pnPid gets the new process's id. XRES_OK; XRES_INVALIDARG without arguments; XRES_NOTFOUND when
// the program does not exist; XRES_FAIL when it could not be started.
int32_t LaunchProcess(const std::vector<std::string>& args, const SLaunchOptions& options,
                      int32_t* pnPid) noexcept;

// Waits for a child of this process to end. XRES_OK with its exit code in *pnExitCode (128 + the
// signal for a process ended by a signal); XRES_FAIL when it is not our child.
int32_t WaitChildProcess(int32_t nPid, int32_t* pnExitCode) noexcept;

// WaitChildProcess bounded by nTimeoutMs. XRES_OK; XRES_TIMEOUT when it still runs (it is left
// running); XRES_FAIL when it is not our child.
int32_t WaitChildProcessFor(int32_t nPid, int32_t nTimeoutMs, int32_t* pnExitCode) noexcept;
// Ends every process of the process group (SIGKILL). XRES_OK; XRES_NOTFOUND when none is left.
int32_t KillProcessGroup(int32_t nGroup) noexcept;

// Sends the signal to the process when it is still the recorded one. XRES_OK; XRES_NOTFOUND when
// it has ended; XRES_FAIL when refused.
int32_t SignalProcess(const SProcessIdentity& identity, int32_t nSignal) noexcept;
// SIGTERM, the request to end in order, through SignalProcess.
int32_t RequestProcessEnd(const SProcessIdentity& identity) noexcept;
// SIGKILL, the end without asking, through SignalProcess.
int32_t KillProcess(const SProcessIdentity& identity) noexcept;
// The id of the calling process.
int32_t CurrentProcessId() noexcept;
// Sleeps the calling thread nMs milliseconds of real time.
void SleepMs(int32_t nMs) noexcept;
// Ends the calling process at once with the exit code: no exit-time routine, no destructor runs.
[[noreturn]] void TerminateCurrentProcess(int32_t nExitCode) noexcept;
// Writes the bytes to the process's standard output, through WriteConsole (platform/ConsoleOutput.h):
// a console that is not read drops them rather than holding the caller. XRES_OK; XRES_FAIL.
int32_t WriteStandardOutput(const void* pData, int32_t nSize) noexcept;
// The same for standard error.
int32_t WriteStandardError(const void* pData, int32_t nSize) noexcept;
// The names of this process's threads other than the calling one, as the system knows them (the
// first 15 bytes), each once with its count when more share it: "quenfold, Probe Endless,
// AsynchronizerPo (4)". Empty when the system cannot tell.
std::string RunningThreadNames();
// Writes the line szWhy on the standard output, followed by "; threads still running: " and
// RunningThreadNames() (when the system can tell): said just before the process ends by force.
void WriteForcedEndLine(const char* szWhy) noexcept;
