// BenchKernel.h: the kernel a benchmark run shares, made by the first benchmark that needs one.
#pragma once
#include <initializer_list>

#include "kernel/OrlimServices.h"

namespace bench {

// Binds the classes of each registration function (in floor order), then makes the process's
// kernel unless one exists already; it lives as long as the process. Call it once per benchmark
// file, from a static initializer: StartKernel({RegisterKernelClasses, RegisterCoreClasses}).
inline bool StartKernel(std::initializer_list<void (*)()> registrations) {
    for (void (*pfnRegister)() : registrations) pfnRegister();
    if (!g_pServices) {
        auto* pServices = new COrlimServices(nullptr);
        g_pServices = pServices;
        pServices->Init();
    }
    return true;
}

}  // namespace bench
