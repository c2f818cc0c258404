// AutoRestarter.h: CAutoRestarter (61, "AutoRestarter"), the crash handler and self-restarter.
#pragma once
#include <cstdint>
#include <string>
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
// known address " ... writing address " or " ... reading address " and the address.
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
// A crash runs on the faulting thread from the signal handler (platform/CrashSignals.h): in a
// console the restarted copy is started first, by a fork and exec prepared at Enable; then the
// report goes to the standard error (when the main log has no output), the main log, the problem
// listener and the call-stack writer, and the process ends with 128 + the signal. A requested
// restart ends it with 0. The object's lock serialises the crash path; Enable, Disable and
// SetProblemListener run on the start-up thread before a crash is expected.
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

    // The crash path: restart (console, enabled, with a line), report (with a fault), end (with
    // 128 + the signal after a fault, 0 without). Returns (1) only as a service without a fault.
    int32_t HandleCrash(const SCrashInfo* pInfo);

    const std::string& RestartLine() const noexcept { return m_sRestartLine; }
    const std::vector<std::string>& RestartArguments() const noexcept { return m_RestartArgs; }

private:
    void Log(const std::string& sText);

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
};

// Binds CAutoRestarter to the class table.
void RegisterAutoRestarterClass() noexcept;
