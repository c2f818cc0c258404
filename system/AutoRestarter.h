// AutoRestarter.h: CAutoRestarter (61, "AutoRestarter"), the crash handler and self-restarter.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"
#include "kernel/IWinNTServiceUtils.h"
#include "kernel/ObjectBase.h"
#include "system/IAutoRestarter.h"
#include "system/IOrlimCallStack.h"

struct SCrashInfo;

// Texts of the report.
inline constexpr char kCrashBanner[] =
    "\n*************************\n*** PROBLEM DETECTED  ***\n*************************\n";
inline constexpr char kCrashBannerEnd[] = "\n*************************\n";

// The name of an exception code in the report's table; null for a code not in it.
const char* CrashCodeName(uint32_t nCode) noexcept;
// The report line of a fault: "(eip=" pc ")", the code's name, and for an access violation with a
// known address " ... writing address " or " ... reading address " and the address. Written to
// pOut (nCapacity bytes, not terminated; what does not fit is cut), its length returned. Safe
// inside a signal handler: the one place the fault's reason is put into words.
int32_t FormatCrashReason(const SCrashInfo& info, char* pOut, int32_t nCapacity) noexcept;
// The same line as a string.
std::string CrashReportText(const SCrashInfo& info);

// The restart line and the argument list the restarted copy gets: every argument but "--killold"
// (one that ends in a backslash ends in '/' instead), then every extra argument that is not one of
// them; in the line each stands in double quotes followed by a blank.
struct SRestartCommand {
    std::string sLine;
    std::vector<std::string> args;
};
SRestartCommand BuildRestartCommand(const std::vector<std::string>& arguments, const std::vector<std::string>& extras);

// Answers 61 and 1 with IAutoRestarter, 19 and 21 with its class information (share mode 2). The
// newest instance is published to the process's crash handler and withdrawn by its destructor.
//
// A crash runs on the faulting thread from the signal handler (platform/CrashSignals.h), where only
// what is safe in a signal handler may run: the fault and the raw return addresses go to the crash
// record, a file opened by Enable (system/AutoRestarterRecord.h); then, in a console, the restarted
// copy is started by a fork and exec prepared at Enable; the report line goes to the standard
// error, and the process ends with 128 + the signal. No memory is allocated and no lock is taken,
// so a crash inside the allocator or while another lock is held is reported all the same.
//
// The report itself is made by the next run of the program (the restarted copy, the service
// manager's restart, or the next start): once Enable has run and the call-stack writer has its
// outputs (or at Disable, when they never come), every record an earlier run left is written as
// the report always was: the main log, the problem listener, and the call-stack writer with its
// text lines and "callstack" event, the frames symbolised in this process.
//
// A requested restart ends the process with 0. Enable, Disable and SetProblemListener run on the
// start-up thread before a crash is expected.
//
// The restarted copy runs argument 0 when it names an executable file, otherwise the file this
// process runs (/proc/self/exe); it gets the restart arguments, with every signal unblocked.
class CAutoRestarter final : public TLockableObject<IAutoRestarter, TClassInfo<IID_AutoRestarter, 0, 640>> {
public:
    CAutoRestarter() noexcept;
    ~CAutoRestarter() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Enable(IWinCommandLine* pCommandLine, IEnumerator* pExtraArguments, bool bEnabled) override;
    int32_t Disable() override;
    int32_t SetProblemListener(IProblemListener* pListener) override;
    int32_t SelfRestart(bool bTerminate) override;

    // The crash path: record (with a fault), restart (console, enabled, with a line), end (with
    // 128 + the signal after a fault, 0 without). Returns (1) only as a service without a fault.
    // With a fault it runs inside the signal handler and does only what is safe there.
    int32_t HandleCrash(const SCrashInfo* pInfo);
    // Reports the crashes that earlier runs of this program recorded, when Enable has run and the
    // call-stack writer has its outputs (bEvenWithoutOutputs: also without them).
    void ReportEarlierCrashes(bool bEvenWithoutOutputs);

    const std::string& RestartLine() const noexcept { return m_sRestartLine; }
    const std::vector<std::string>& RestartArguments() const noexcept { return m_RestartArgs; }
    // The file this process's crash would be recorded in; empty when there is none.
    const std::string& RecordPath() const noexcept { return m_sRecordPath; }

private:
    void Log(const std::string& sText);
    // Log, or the standard error stream while the main log has no output.
    void Say(const std::string& sText);
    // Opens this process's crash record (once) and prepares what the handler writes in it.
    void OpenRecord();
    void CloseRecord() noexcept;
    [[noreturn]] void CrashInHandler(const SCrashInfo& info) noexcept;
    // The saver: a thread started by Enable that waits on a pipe. The handler, which may not
    // allocate or lock, wakes it and waits a bounded time for it to save the event log (what was
    // logged before the crash is what the next run shows); a crash that holds a lock the save
    // needs lets the bound run out, and the process ends all the same.
    void StartSaver();
    void StopSaver() noexcept;
    void SaverLoop() noexcept;
    // In the handler: wakes the saver and waits for it, at most kCrashSaveWaitMs.
    void SaveInHandler() noexcept;

    bool m_bEnabled = false;
    bool m_bHasCommandLine = false;
    std::string m_sExePath;      // argument 0 as given
    std::string m_sRestartLine;  // with its trailing blank
    std::string m_sExecutable;   // the file the restarted copy runs (set by Enable)
    std::vector<std::string> m_RestartArgs;
    std::vector<char*> m_ArgPointers;  // into m_RestartArgs, null-terminated, for the exec
    IProblemListener* m_pProblemListener = nullptr;  // borrowed
    TRef<IOrlimCallStack> m_pCallStack;
    TRef<IWinNTServiceUtils> m_pServiceUtils;  // kept so the crash path needs no creation
    TRef<IMPLogger> m_pLog;
    bool m_bService = false;      // the process runs as a service (read by Enable)
    bool m_bEnableRan = false;    // earlier runs' records may be reported
    int m_nRecordFd = -1;         // this process's crash record, opened by Enable
    int m_nRecordFolderFd = -1;   // the folder it was made in, opened with it
    std::string m_sRecordPath;
    std::string m_sOwnExecutable; // the file this process runs, named in the record
    int m_rgSaverWake[2] = {-1, -1};  // the handler writes 's' (save) or the owner 'q' (quit)
    int m_rgSaverDone[2] = {-1, -1};  // the saver writes a byte once it has saved
    std::thread m_Saver;
};

// Reports what earlier runs recorded, through the process's restarter (the call-stack writer
// calls it when it gets its outputs).
void ReportEarlierCrashes() noexcept;

// Binds CAutoRestarter to the class table.
void RegisterAutoRestarterClass() noexcept;
