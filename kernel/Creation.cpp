// Creation.cpp: the creation helpers every component calls.
#include "kernel/IClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimServices.h"

IObject* CreateInstanceRaw(InterfaceId nId, Kind nKind) {
    IOrlimServices* pServices = g_pServices;
    if (!pServices) return nullptr;
    if (nKind == 0) return pServices->CreateInstance(nId);
    // Other kinds: the kernel's factory builds the object, and the caller gets its interface nId.
    IClassFactory* pFactory = QueryAs<IClassFactory>(pServices);
    if (!pFactory) return nullptr;
    IClassInfo* pInfo = nullptr;
    pFactory->Create(&pInfo, nId, nKind);
    if (!pInfo) return nullptr;
    IObject* pResult = pInfo->QueryInterface(nId);
    if (pResult) pResult->AddRef();
    pInfo->Release();
    return pResult;
}
