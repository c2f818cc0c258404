// GraphClasses.cpp: the class-id table of the capture-graph layer.
#include "system/GraphClasses.h"

#include <vector>

#include "platform/CriticalSection.h"

namespace {

struct SGraphClass {
    GUID clsid;
    PfnMakeGraphObject pfnMake;
};

// The table and its lock. Bindings are few (a dozen) and made at start-up, so a vector searched in
// order is enough. Both live for the whole process: classes may be made from any thread at any time.
CCriticalSection& TableLock() noexcept {
    static CCriticalSection s_Lock;
    return s_Lock;
}
std::vector<SGraphClass>& Table() noexcept {
    static std::vector<SGraphClass> s_Table;
    return s_Table;
}

}  // namespace

void BindGraphClass(const GUID& clsid, PfnMakeGraphObject pfnMake) noexcept {
    CAutoLock lock(TableLock());
    std::vector<SGraphClass>& table = Table();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!GuidEquals(it->clsid, clsid)) continue;
        if (pfnMake) {
            it->pfnMake = pfnMake;
        } else {
            table.erase(it);
        }
        return;
    }
    if (!pfnMake) return;
    try {
        table.push_back({clsid, pfnMake});
    } catch (...) {
        // Out of memory: the class stays unbound, which creation reports as a missing class.
    }
}

int32_t GraphCreateInstance(const GUID& clsid, uint32_t, InterfaceId nId, IObject** ppOut) noexcept {
    if (!ppOut) return E_POINTER;
    *ppOut = nullptr;
    PfnMakeGraphObject pfnMake = nullptr;
    {
        CAutoLock lock(TableLock());
        for (const SGraphClass& row : Table()) {
            if (GuidEquals(row.clsid, clsid)) {
                pfnMake = row.pfnMake;
                break;
            }
        }
    }
    // The factory runs outside the lock: it may itself make classes of the table.
    if (!pfnMake) return E_FAIL;
    IObject* pObject = pfnMake();
    if (!pObject) return E_OUTOFMEMORY;
    IObject* pAnswer = pObject->QueryInterface(nId);
    if (pAnswer) pAnswer->AddRef();
    pObject->Release();
    if (!pAnswer) return E_NOINTERFACE;
    *ppOut = pAnswer;
    return S_OK;
}
