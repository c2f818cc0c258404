// KernelBuiltins.h: the kernel's own objects that libraries above the kernel implement.
#pragma once
#include "kernel/IObject.h"

// The kernel builds these at Init when their library has bound a constructor, and leaves the
// member null otherwise (the kernel then runs without it).
enum EKernelBuiltin : int32_t {
    EKernelBuiltin_DelayedRelease = 0,  // IDelayedRelease (40)
    EKernelBuiltin_Asynchronizer,       // the kernel's asynchronous executor (1367)
    EKernelBuiltin_CachingFactory,      // ICachingClassFactory (48)
    EKernelBuiltin_Count
};

// Builds the object with one reference, or null.
using PfnCreateBuiltin = IObject* (*)();
// Ends what the object started before the kernel waits for threads (the executor's Shutdown).
using PfnShutdownBuiltin = void (*)(IObject* pObject);

void BindKernelBuiltin(EKernelBuiltin eBuiltin, PfnCreateBuiltin pfnCreate,
                       PfnShutdownBuiltin pfnShutdown = nullptr) noexcept;
PfnCreateBuiltin FindKernelBuiltin(EKernelBuiltin eBuiltin) noexcept;
PfnShutdownBuiltin FindKernelBuiltinShutdown(EKernelBuiltin eBuiltin) noexcept;
