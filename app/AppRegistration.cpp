// AppRegistration.cpp: the process shell's class bindings.
#include "app/AppRegistration.h"

#include "app/WinCommandLine.h"
#include "app/WinNTServiceApplication.h"
#include "app/WinNTServiceUtils.h"
#include "agent/AgentRegistration.h"
#include "core/CoreRegistration.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/KernelRegistration.h"
#include "net/NetRegistration.h"
#include "system/SystemRegistration.h"

void RegisterAppClasses() noexcept {
    RegisterWinCommandLineClass();
    RegisterWinNTServiceApplicationClass();
    RegisterWinNTServiceUtilsClass();
}

void RegisterProgramClasses() {
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterFilesClasses();
    RegisterNetClasses();
    RegisterHttpClasses();
    RegisterSystemClasses();
    RegisterAppClasses();
    RegisterAgentClasses();
}
