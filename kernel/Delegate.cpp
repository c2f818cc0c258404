// Delegate.cpp: the shared parts of the delegate family and the delegate thread-callback adapter.
#include "kernel/Delegate.h"

IObject* CDelegateBase::QueryInterface(InterfaceId nId) {
    switch (nId) {
    case IID_Object:
    case IID_Delegate:
        return Iface<IDelegate>();
    case IID_Cancelable:
        return Iface<ICancelable>();
    case IID_DelegateName:
        return Iface<IDelegateName>();
    default:
        return nullptr;
    }
}

int32_t CDelegateBase::Cancel() {
    return XRES_NOTIMPL;
}

const char* CDelegateBase::GetName() {
    return m_szName;
}

CDelegateBase* CDelegateBase::FromDelegate(IDelegate* p) noexcept {
    // Executors receive delegates as IDelegate; only this family carries the value members.
    return dynamic_cast<CDelegateBase*>(p);
}

int32_t CDelegateThreadCallback::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (!m_pDelegate) return ESimpleThreadWait_Again;
    TRef<IDelegate> pClone;
    m_pDelegate->Clone(pClone.Receive());
    if (!pClone) return ESimpleThreadWait_Again;
    if (auto* pFunction = dynamic_cast<CIntFunctionDelegate*>(pClone.Get())) {
        pFunction->m_nValue = nCode;
        pFunction->m_nResult = -1;
        return pFunction->Invoke();
    }
    // Another kind: it still receives the code as its value, and its Invoke result is the step result.
    if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pClone.Get())) pBase->m_nValue = nCode;
    return pClone->Invoke();
}
