// ClassFactory.cpp: creation by (interface id, kind) from the fixed class table.
#include "kernel/ClassFactory.h"

#include "kernel/ClassRegistry.h"

IObject* CClassFactory::QueryInterface(InterfaceId nId) {
    return (nId == IID_ClassFactory || nId == IID_Object) ? Iface<IClassFactory>() : nullptr;
}

int32_t CClassFactory::GetCount() { return kRegistrationRowCount; }

InterfaceId CClassFactory::GetCreationIdAt(int32_t nIndex) {
    if (nIndex < 0 || nIndex >= kRegistrationRowCount) return 0;
    return kRegistrationRows[nIndex].nId;
}

int32_t CClassFactory::GetKindCount(InterfaceId nId) { return IndexedKindCount(nId); }

IClassInfo* CClassFactory::Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) {
    IClassInfo* pInfo = nullptr;
    // The index refuses ids without a row and kinds outside the row's count.
    if (PfnCreateClass pfnCreate = FindClassConstructor(nId, nKind)) pInfo = pfnCreate();
    if (ppOut) *ppOut = pInfo;
    return pInfo;
}

int32_t CClassFactory::Refresh() { return 0; }
