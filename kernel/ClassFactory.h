// ClassFactory.h: CClassFactory, the program's one class factory over the fixed class table.
#pragma once
#include "kernel/IClassFactory.h"
#include "kernel/ObjectBase.h"

// Creates the implementation registered for (id, kind) through the constructor its library bound
// (ClassRegistry.h); every call builds a new object (sharing is the caching factory's business).
// Holds no mutable state: Create may run on any number of threads at once. Reached only through
// the kernel, which builds one at Init.
class CClassFactory final : public TLockableObject<IClassFactory> {
public:
    CClassFactory() = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetCount() override;
    InterfaceId GetCreationIdAt(int32_t nIndex) override;
    int32_t GetKindCount(InterfaceId nId) override;
    IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) override;
    int32_t Refresh() override;

private:
    TRef<IObject> m_pReserved;  // always null
};
