// NatServerURLCompletion.cpp: the completion of a NAT server request.
#include "forwarding/NatServerURLCompletion.h"

#include <new>

TRef<INatServerURLCompletion> CNatServerURLCompletion::Make(const char* szName, TBody fn) noexcept {
    CNatServerURLCompletion* p = nullptr;
    try {
        p = new (std::nothrow) CNatServerURLCompletion();
        if (p) p->m_fnBody = std::move(fn);
    } catch (...) {
        delete p;
        p = nullptr;
    }
    if (p) p->m_szName = szName;
    return TRef<INatServerURLCompletion>(p);
}

IObject* CNatServerURLCompletion::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Delegate:
        case IID_Object:
            return Iface<INatServerURLCompletion>();
        default:
            return nullptr;
    }
}

int32_t CNatServerURLCompletion::Invoke() {
    if (m_fnBody) m_fnBody(m_pSessionId.Get(), m_pDeviceUid.Get(), m_pURL.Get());
    return XRES_OK;
}

void CNatServerURLCompletion::Clone(IDelegate** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<INatServerURLCompletion> p = Make(m_szName, m_fnBody);
    if (p) *ppOut = p.Detach();
}

int32_t CNatServerURLCompletion::SetNatServerAnswer(IWideString* pSessionId, IWideString* pDeviceUid, IWideString* pURL) {
    m_pSessionId = TRef<IWideString>(pSessionId);
    m_pDeviceUid = TRef<IWideString>(pDeviceUid);
    m_pURL = TRef<IWideString>(pURL);
    return XRES_OK;
}
