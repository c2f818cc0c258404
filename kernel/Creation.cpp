// Creation.cpp: the creation helpers every component calls.
#include "kernel/ClassRegistry.h"
#include "kernel/IClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimServices.h"

IObject* CreateFromClassFactory(IClassFactory* pFactory, InterfaceId nId, Kind nKind) noexcept {
    if (!pFactory) return nullptr;
    IClassInfo* pInfo = nullptr;
    pFactory->Create(&pInfo, nId, nKind);
    if (!pInfo) return nullptr;
    // The object's answer for nId itself: asking it for IObject (1) could give another of its
    // parts (a class whose main part is its class information).
    IObject* pResult = pInfo->QueryInterface(nId);
    if (pResult) pResult->AddRef();
    pInfo->Release();
    return pResult;
}

IObject* CreateInstanceRaw(InterfaceId nId, Kind nKind) {
    IOrlimServices* pServices = g_pServices;
    if (!pServices) return nullptr;
    if (nKind == 0) return pServices->CreateInstance(nId);
    // Other kinds: the kernel's factory builds the object, and the caller gets its interface nId.
    return CreateFromClassFactory(QueryAs<IClassFactory>(pServices), nId, nKind);
}
