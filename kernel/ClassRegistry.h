// ClassRegistry.h: binding the constructors of the class table's rows.
#pragma once
#include <new>
#include "kernel/IClassInfo.h"

// Builds a new object of one registered class and returns its IClassInfo with one reference, or
// null when it cannot be built.
using PfnCreateClass = IClassInfo* (*)();

// Binds the constructor of the registered class (nId, nKind). Each library binds its own rows in a
// registration function that the executable and the test binaries call (RegisterKernelClasses,
// RegisterCoreClasses, ...). A row without a bound constructor creates nothing. Returns false when
// (nId, nKind) is not in the class table.
[[nodiscard]] bool BindClassConstructor(InterfaceId nId, Kind nKind, PfnCreateClass pfnCreate) noexcept;
// BindClassConstructor for the registration functions: the rows a library binds are fixed when it
// is built, so a row missing from the class table is a fault of the build. It is written to stderr
// ("class (<id>, <kind>) is not in the class table"), so that no class goes missing silently, and
// debug builds stop there.
void BindRegisteredClass(InterfaceId nId, Kind nKind, PfnCreateClass pfnCreate) noexcept;
// The bound constructor of (nId, nKind), or null.
PfnCreateClass FindClassConstructor(InterfaceId nId, Kind nKind) noexcept;

// The constructor of class C for BindClassConstructor: new C, its IClassInfo with one reference.
template <class C>
IClassInfo* ConstructClass() {
    C* p = new (std::nothrow) C();
    if (!p) return nullptr;
    IClassInfo* pInfo = static_cast<IClassInfo*>(p);
    pInfo->AddRef();
    return pInfo;
}

