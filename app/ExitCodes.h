// ExitCodes.h: the process exit codes the entry and the service runner give besides the
// application's own.
#pragma once
#include <cstdint>

enum : int32_t {
    EExitCode_Ok = 0,
    // A service command (install, start, stop, ...) failed; its message says which.
    EExitCode_CommandFailed = 1,
    // The process was ended by force: threads outlived the shutdown wait, or a service did not stop
    // within its limit. Whatever the application would have returned is lost.
    EExitCode_Forced = 2,
    // Nothing could run: no application is registered, or the process was started with the
    // service marker from a console.
    EExitCode_NothingToRun = 3,
    // 4 and 5 are the agent's own (kExitListenAddress, kExitStartupError in
    // agent/ServerApplication.h): its admin address cannot be listened on; a start-up error ended
    // it. The usage ("--help", or no option at all) ends with 0.
};
