// FuzzSupport.h: what the fuzz targets share: checks that name their line, and one kernel per run.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "core/CoreRegistration.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"

namespace fuzz {

// A broken expectation names its target and line before it aborts, so a crash report says which
// one failed. szTarget is the fuzz target's name.
inline void CheckAt(bool bCondition, const char* szTarget, int nLine) {
    if (bCondition) return;
    std::fprintf(stderr, "%s: check at line %d failed\n", szTarget, nLine);
    std::abort();
}

// Strings, URLs and trees are kernel objects: one kernel for the whole run, made at the first
// input and never destroyed (libFuzzer ends the process without unwinding). The kernel's and the
// core's classes are bound; pfnRegisterMore binds the classes of the floors above that a target
// needs.
inline void StartKernel(void (*pfnRegisterMore)() = nullptr) {
    static COrlimServices* s_pServices = [pfnRegisterMore] {
        RegisterKernelClasses();
        RegisterCoreClasses();
        if (pfnRegisterMore) pfnRegisterMore();
        auto* pServices = new COrlimServices(nullptr);
        g_pServices = pServices;
        pServices->Init();
        return pServices;
    }();
    (void)s_pServices;
}

}  // namespace fuzz
