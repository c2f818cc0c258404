// OrlimDBTableAsync.cpp: the completion wrappers of the asynchronous database table.
#include "kernel/OrlimDBTableAsync.h"

#include "kernel/Delegate.h"
#include "kernel/IAsyncResultValue.h"
#include "kernel/IOrlimDBTable.h"
#include "kernel/IOrlimServices.h"

namespace {

int32_t StartLookup(const char* szName, IOrlimDBTable* pTable, IObject* pKey, IDelegate* pCompletion,
                    IObject* pUser) noexcept {
    if (!pTable || !pCompletion) return XRES_INVALIDARG;
    // The result value is made first: a lookup whose answer could not be carried is not started.
    TRef<IAsyncResultValue> pResult;
    if (!CreateInstanceById(pResult)) return XRES_NOTIMPL;
    TRef<IDelegate> pCaller(pCompletion);
    auto pWrapper = MakeDelegate<TRef<IObject>(IObject*)>(
        szName, pCompletion, [pResult, pCaller](IObject* pFound) -> TRef<IObject> {
            (void)pResult->SetValue(pFound);
            TRef<IObject> pAnswer(static_cast<IObject*>(pResult.Get()));
            if (auto* pObjectFunction = dynamic_cast<CObjectFunctionDelegate*>(CDelegateBase::FromDelegate(pCaller.Get()))) {
                pObjectFunction->m_pArgument = pAnswer;
            }
            (void)pCaller->Invoke();
            return pAnswer;
        });
    if (!pWrapper) return XRES_FAIL;
    return pTable->FindAsync(pKey, pWrapper->AsDelegate(), pUser);
}

}  // namespace

namespace IOrlimDBTableAsync {

int32_t Get(IOrlimDBTable* pTable, IObject* pKey, IDelegate* pCompletion, IObject* pUser) noexcept {
    return StartLookup("IOrlimDBTableAsync::Get", pTable, pKey, pCompletion, pUser);
}

int32_t FindOrNULL(IOrlimDBTable* pTable, IObject* pKey, IDelegate* pCompletion, IObject* pUser) noexcept {
    return StartLookup("IOrlimDBTableAsync::FindOrNULL", pTable, pKey, pCompletion, pUser);
}

int32_t PutComputed(IOrlimDBTable* pTable, const ComputeFn& fnCompute, IObject* pFirst, IObject* pSecond) noexcept {
    if (!pTable || !fnCompute) return XRES_INVALIDARG;
    TRef<IObject> pValue;
    try {
        pValue = fnCompute(pFirst, pSecond);
    } catch (...) {
        // A callable that cannot allocate what it answers gives nothing to hand over.
        return XRES_FAIL;
    }
    return pTable->PutComputed(pValue.Get());
}

}  // namespace IOrlimDBTableAsync
