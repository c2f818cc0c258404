// CloseNotifier.cpp: the close notifier's list and its one-shot notification.
#include "files/CloseNotifier.h"

#include <algorithm>

#include "kernel/ClassRegistry.h"

IObject* CCloseNotifier::QueryInterface(InterfaceId nId) {
    if (nId == IID_CloseNotifier || nId == IID_Object) return Iface<ICloseNotifier>();
    return ClassInfoFor(nId);
}

int32_t CCloseNotifier::AddListener(ICloseListener* pListener) {
    if (!pListener) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (std::find(m_Listeners.begin(), m_Listeners.end(), pListener) != m_Listeners.end()) return XRES_EXISTS;
    try {
        m_Listeners.push_back(pListener);
    } catch (...) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CCloseNotifier::RemoveListener(ICloseListener* pListener) {
    CAutoLock lock(ObjectLock());
    const auto it = std::find(m_Listeners.begin(), m_Listeners.end(), pListener);
    if (it != m_Listeners.end()) m_Listeners.erase(it);
    return XRES_OK;
}

int32_t CCloseNotifier::NotifyClose() {
    std::vector<ICloseListener*> listeners;
    {
        CAutoLock lock(ObjectLock());
        listeners.swap(m_Listeners);  // the list is empty from here: a second call reaches nobody
    }
    bool bFailed = false;
    for (ICloseListener* pListener : listeners) {
        if (pListener->OnClose() < 0) bFailed = true;
    }
    return bFailed ? XRES_FAIL : XRES_OK;
}

void RegisterCloseNotifierClass() noexcept {
    BindRegisteredClass(IID_CloseNotifier, 0, ConstructClass<CCloseNotifier>);
}
