// ClassRegistry.cpp: the table of bound constructors of the class rows and kernel built-ins.
#include "kernel/ClassRegistry.h"

#include <atomic>
#include <cassert>
#include <cinttypes>
#include <cstdio>

#include "kernel/ClassTable.h"
#include "kernel/KernelBuiltins.h"

namespace {
// Written by the registration functions at start-up, read by every Create; atomics keep a late
// binding (a test binding a row while the kernel runs) well defined.
std::atomic<PfnCreateClass> g_rgConstructors[kClassRowCount];
std::atomic<PfnCreateBuiltin> g_rgBuiltins[EKernelBuiltin_Count];
std::atomic<PfnShutdownBuiltin> g_rgBuiltinShutdowns[EKernelBuiltin_Count];
}  // namespace

bool BindClassConstructor(InterfaceId nId, Kind nKind, PfnCreateClass pfnCreate) noexcept {
    const int32_t nRow = IndexedClassRow(nId, nKind);
    if (nRow < 0) return false;
    g_rgConstructors[nRow].store(pfnCreate, std::memory_order_release);
    return true;
}

void BindRegisteredClass(InterfaceId nId, Kind nKind, PfnCreateClass pfnCreate) noexcept {
    if (BindClassConstructor(nId, nKind, pfnCreate)) return;
    std::fprintf(stderr, "class (%" PRId64 ", %" PRId64 ") is not in the class table\n", int64_t(nId), int64_t(nKind));
    assert(!"a registration binds a class that is not in the class table");
}

PfnCreateClass FindClassConstructor(InterfaceId nId, Kind nKind) noexcept {
    const int32_t nRow = IndexedClassRow(nId, nKind);
    return nRow < 0 ? nullptr : g_rgConstructors[nRow].load(std::memory_order_acquire);
}

void BindKernelBuiltin(EKernelBuiltin eBuiltin, PfnCreateBuiltin pfnCreate, PfnShutdownBuiltin pfnShutdown) noexcept {
    if (eBuiltin < 0 || eBuiltin >= EKernelBuiltin_Count) return;
    g_rgBuiltins[eBuiltin].store(pfnCreate, std::memory_order_release);
    g_rgBuiltinShutdowns[eBuiltin].store(pfnShutdown, std::memory_order_release);
}

PfnCreateBuiltin FindKernelBuiltin(EKernelBuiltin eBuiltin) noexcept {
    if (eBuiltin < 0 || eBuiltin >= EKernelBuiltin_Count) return nullptr;
    return g_rgBuiltins[eBuiltin].load(std::memory_order_acquire);
}

PfnShutdownBuiltin FindKernelBuiltinShutdown(EKernelBuiltin eBuiltin) noexcept {
    if (eBuiltin < 0 || eBuiltin >= EKernelBuiltin_Count) return nullptr;
    return g_rgBuiltinShutdowns[eBuiltin].load(std::memory_order_acquire);
}
