// DownloadLimiter.cpp: CDownloadLimiter.
#include "agent/DownloadLimiter.h"

#include <algorithm>

#include "platform/CriticalSection.h"

CDownloadLimiter::~CDownloadLimiter() { Close(); }

IObject* CDownloadLimiter::QueryInterface(InterfaceId nId) {
    return nId == IID_Object || nId == IID_CountedObject ? static_cast<IObject*>(this) : nullptr;
}

bool CDownloadLimiter::TryAdd(IObject* pToken) {
    CAutoLock lock(ObjectLock());
    if (m_bClosed) return true;
    if (int32_t(m_Running.size()) >= m_nLimit) return false;
    m_Running.emplace_back(pToken);
    return true;
}

bool CDownloadLimiter::WaitAdd(IObject* pToken) {
    while (!TryAdd(pToken)) {
        if (IOrlimServices* pServices = Services()) pServices->Sleep(100);
    }
    return true;
}

void CDownloadLimiter::Remove(IObject* pToken) {
    TRef<IObject> pGone;  // released after the lock: a token's destruction may take other locks
    CAutoLock lock(ObjectLock());
    if (m_bClosed) return;
    auto it = std::find_if(m_Running.begin(), m_Running.end(),
                           [pToken](const TRef<IObject>& p) { return p.Get() == pToken; });
    if (it == m_Running.end()) return;
    pGone = std::move(*it);
    m_Running.erase(it);
}

void CDownloadLimiter::Close() {
    std::vector<TRef<IObject>> gone;
    {
        CAutoLock lock(ObjectLock());
        m_bClosed = true;
        gone.swap(m_Running);
    }
}

int32_t CDownloadLimiter::GetRunning() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Running.size());
}
