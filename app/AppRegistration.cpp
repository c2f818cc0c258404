// AppRegistration.cpp: the process shell's class bindings.
#include "app/AppRegistration.h"

#include "app/WinCommandLine.h"
#include "app/WinNTServiceApplication.h"
#include "app/WinNTServiceUtils.h"
#include "core/CoreRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/ClassRegistry.h"

void RegisterAppClasses() noexcept {
    RegisterWinCommandLineClass();
    RegisterWinNTServiceApplicationClass();
    RegisterWinNTServiceUtilsClass();
}

void RegisterProgramClasses() {
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterHttpClasses();
    RegisterAppClasses();
}
