// ProcessEntry.h: the process body: console control, kernel start and shutdown, the service runner.
#pragma once
#include <cstdint>

// Binds the constructors of every library the executable links, in floor order.
using PfnRegisterClasses = void (*)();

// The whole of main: a supervisor run when the stand-in asks for one; otherwise console control
// (SIGINT, SIGQUIT, SIGHUP, SIGTERM read on a thread of our own), the class bindings, RunProcess,
// and the end-of-process signal. Returns the process exit code.
int ProcessMain(int argc, char** argv, PfnRegisterClasses pfnRegister);

// Builds and starts the kernel, runs the command line through the service runner and shuts the
// kernel down (ending the process by force when threads remain after the wait). The process's
// own command line is read from what ProcessMain recorded; of the arguments only pInstance is
// used, to fill the start-up record. Returns the runner's exit code.
int32_t RunProcess(void* pInstance, void* pPreviousInstance, const char16_t* pCommandLine, int32_t nShow);

// A console control event (EConsoleEvent_): asks the application to close through the close
// notifier and waits (up to 20 s) for the process to end; when it has not ended by then, the process
// ends by force (exit code 2) after a line naming where the stop stood and the threads still
// running. True when the event was handled; false (an event of another kind) lets the signal end
// the process. Runs on a thread of its own per event.
bool ConsoleCtrlHandler(int32_t nEvent);

// After the run: when a console event came, writes "End." to standard output and releases every
// handler still waiting.
void SignalProcessEnd();

// The command-line text of this process, rebuilt from its arguments (each holding a blank, a tab
// or a line feed, or empty, in double quotes), UTF-8.
const char* ProcessCommandLine();
