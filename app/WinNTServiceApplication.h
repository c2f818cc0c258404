// WinNTServiceApplication.h: CWinNTServiceApplication (36, kind 0), the service runner that decides
// whether the process runs a service command, a service or a console application.
#pragma once
#include <string>
#include <vector>

#include "agent/IApplication.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IWideString;
class IWinCommandLine;

// The runner. One shared, pinned instance per process; the first runner built is also reachable
// process-wide (the service dispatcher's entry points get no context).
//
// Threads: Run runs on the main thread, which also relays the service controls (the control
// handler runs there); the service body runs on the dispatcher's thread; StopWaiterStep runs on the
// "Service Stop Waiter" thread. They share the stop-waiter thread object (made by the first stop
// request, under the object's lock) and the stop timer (written only by the waiter thread). The
// application and its command line are set by Run before any other thread reads them.
class CWinNTServiceApplication final
    : public TLockableObject<IApplication, TClassInfo<IID_Application, 0, 656>>,
      private ISimpleThreadCallback {
public:
    CWinNTServiceApplication() noexcept;
    ~CWinNTServiceApplication() override;

    // Answers 36 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    // Runs the service command, the service or the application the command line asks for; the
    // process exit code (see app/ExitCodes.h for the runner's own codes).
    int32_t Run(IWideString* pCommandLine) override;

    // The command's exit code when the command line holds a service command (0 when it worked, 1
    // when it failed); -1 when it holds none.
    int32_t DoServiceCommand(IWinCommandLine* pCommandLine);
    // The first application registered under 36 that is not this runner; null when none is bound.
    static void FindApplication(TRef<IApplication>& rOut);
    // True when some argument, the program path included, is the service marker "--service".
    static bool HasServiceArgument(IWinCommandLine* pCommandLine);
    // The program path in quotes and a blank, then every argument after the first that does not
    // begin with "--service", each in quotes and followed by a blank.
    static void BuildServiceCommandLine(TRef<IWideString>& rOut, IWinCommandLine* pCommandLine);
    // The command line install records: BuildServiceCommandLine's, with the relative paths of
    // "--settings=", "--program=", "--programNode=" and "--main-log=" made absolute against the
    // working folder, so that the service finds the same files whichever folder starts it. Each
    // path so made is added to rNotes as a console line.
    static void BuildInstallCommandLine(TRef<IWideString>& rOut, IWinCommandLine* pCommandLine,
                                        std::vector<std::u16string>& rNotes);
    // pName unchanged when it holds the product word or the product word holds it (letter case
    // ignored); otherwise "Quenfold " and pName.
    static void MakeServiceDisplayName(TRef<IWideString>& rOut, IWideString* pName);
    // The service body, on the dispatcher's thread: reports running, runs the application until
    // it returns, then reports stopped.
    void ServiceMain();
    // Handles a service control: stop and shutdown start the stop waiter; others are ignored.
    void ServiceCtrlHandler(int32_t nControl);

private:
    int32_t RunAsService();
    bool SetServiceStatusTo(int32_t nState);
    static void LogMessage(const char16_t* szText);
    // The stop waiter's steps: asks the application to close, then ends the process when it has
    // not finished within 16 s of kernel time.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    TRef<IWideString> m_pServiceName;           // "OrlimService" once running as a service
    TRef<ISimpleThreadOnThread> m_pStopWaiter;  // made by the first stop request; object lock
    CPeriodTimer m_StopTimer;                   // written by the stop-waiter thread only
    TRef<IApplication> m_pApplication;          // set by Run
    TRef<IWideString> m_pApplicationCommandLine;  // set by Run
};

// Binds the constructor of 36, kind 0.
void RegisterWinNTServiceApplicationClass() noexcept;
