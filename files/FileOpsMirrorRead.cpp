// FileOpsMirrorRead.cpp: the mirror read's start, time-outs, failures and single completion.
#include "files/FileOpsMirrorRead.h"

#include <deque>
#include <new>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "files/IOrlimFileOps.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

void InvokeWithObject(IDelegate* pCompletion, IObject* pArgument) noexcept {
    if (!pCompletion) return;
    if (auto* pFunction = dynamic_cast<CObjectFunctionDelegate*>(pCompletion)) pFunction->m_pArgument.Assign(pArgument);
    (void)pCompletion->Invoke();  // the completion's own result means nothing to the read
}

namespace {

// The state of one mirror read. The object lock guards every member; the completion is taken
// out under it by whoever finishes the read first, and invoked outside it.
class CMirrorRead final : public TLockableObject<IObject> {
public:
    CMirrorRead(IOrlimFileOps* pService, IDelegate* pCompletion, int32_t nTimeoutMs) noexcept
        : m_pService(pService), m_pCompletion(pCompletion), m_nTimeoutMs(nTimeoutMs) {}

    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? static_cast<IObject*>(this) : nullptr; }

    bool AddMirror(const CWideStringRef& sUrl) noexcept {
        try {
            m_Mirrors.push_back(sUrl);
            ++m_nOutstanding;
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    bool IsEmpty() noexcept {
        CAutoLock lock(ObjectLock());
        return m_nOutstanding == 0;
    }

    // Starts the next mirror unless the read is finished or no mirror is left.
    void OpenNext() noexcept {
        CWideStringRef sUrl;
        bool bMoreLeft = false;
        int32_t nStarted = 0;
        {
            CAutoLock lock(ObjectLock());
            if (!m_pCompletion || m_Mirrors.empty()) return;
            sUrl = std::move(m_Mirrors.front());
            m_Mirrors.pop_front();
            bMoreLeft = !m_Mirrors.empty();
            nStarted = ++m_nStarted;
        }
        TRef<IObject> pSelf(this);
        auto pOnRead = MakeDelegate<TRef<IObject>(IObject*)>(
            "CAsyncReadDataBuffer::OpenNext", nullptr, [pSelf](IObject* pBuffer) -> TRef<IObject> {
                static_cast<CMirrorRead*>(pSelf.Get())->OnRead(pBuffer);
                return nullptr;
            });
        if (!pOnRead) {
            OnRead(nullptr);
            return;
        }
        TRef<IAsyncOperation> pRead;
        m_pService->AsyncReadDataBuffer(pRead.Receive(), pOnRead->AsDelegate(), sUrl.Get());
        if (!bMoreLeft || m_nTimeoutMs < 0) return;
        // The next mirror is started beside this one if this one stays silent for the time-out,
        // unless a failure has started it already (the started count then differs).
        TRef<IAsynchronizer> pExecutor;
        auto pTimer = MakeDelegate<void()>("COrlimFileOps::AsyncReadDataBufferMirrors", nullptr, [pSelf, nStarted] {
            auto* pRead = static_cast<CMirrorRead*>(pSelf.Get());
            bool bDue = false;
            {
                CAutoLock lock(pRead->ObjectLock());
                bDue = pRead->m_nStarted == nStarted;
            }
            if (bDue) pRead->OpenNext();
        });
        if (!pTimer || !CreateInstanceById(pExecutor)) return;
        TRef<ISleepWaker> pWaker;
        pExecutor->Asynchronize(pWaker.Receive(), TRef<IDelegate>(pTimer->AsDelegate()), m_nTimeoutMs, 3);
    }

    // The result of one mirror's read: a buffer finishes the read, a failure starts the next
    // mirror or, after the last one, finishes it with none.
    void OnRead(IObject* pBuffer) noexcept {
        TRef<IDelegate> pCompletion;
        bool bNext = false;
        {
            CAutoLock lock(ObjectLock());
            if (pBuffer) {
                pCompletion = std::move(m_pCompletion);
            } else if (--m_nOutstanding <= 0) {
                pCompletion = std::move(m_pCompletion);
            } else {
                bNext = true;
            }
        }
        if (pCompletion) InvokeWithObject(pCompletion.Get(), pBuffer);
        if (bNext) OpenNext();
    }

    // Cancelling the handle: the caller gets none at once, later results are dropped.
    void Cancel() noexcept {
        TRef<IDelegate> pCompletion;
        {
            CAutoLock lock(ObjectLock());
            pCompletion = std::move(m_pCompletion);
            m_Mirrors.clear();
        }
        if (pCompletion) InvokeWithObject(pCompletion.Get(), nullptr);
    }

private:
    const TRef<IOrlimFileOps> m_pService;
    TRef<IDelegate> m_pCompletion;        // null once invoked or cancelled
    const int32_t m_nTimeoutMs;           // ms a mirror may stay silent before the next starts
    std::deque<CWideStringRef> m_Mirrors; // not started yet, in the caller's order
    int32_t m_nOutstanding = 0;           // mirrors whose read has not failed yet
    int32_t m_nStarted = 0;               // mirrors started so far
};

}  // namespace

void StartMirrorRead(IAsyncOperation** ppOut, IOrlimFileOps* pService, IDelegate* pCompletion,
                     IOrlimSmartArray* pMirrors, int32_t nTimeoutMs) noexcept {
    *ppOut = nullptr;
    if (!pCompletion) return;
    CMirrorRead* pRaw = new (std::nothrow) CMirrorRead(pService, pCompletion, nTimeoutMs);
    TRef<IObject> pRead(pRaw);
    if (pRead && pMirrors) {
        for (int32_t i = 0, n = pMirrors->Count(); i < n; ++i) {
            TRef<IObject> pItem = pMirrors->At(i);
            IWideString* pUrl = QueryAs<IWideString>(pItem.Get());
            if (pUrl && !pRaw->AddMirror(CWideStringRef(pUrl))) break;
        }
    }
    auto pCancel = MakeDelegate<void()>("COrlimFileOps::AsyncReadDataBufferMirrors", nullptr, [pRead] {
        if (pRead) static_cast<CMirrorRead*>(pRead.Get())->Cancel();
    });
    TRef<CAsyncOperation> pHandle =
        pCancel ? CAsyncOperation::MakeWithCompletion(CAsyncTarget(pCancel->AsDelegate())) : CAsyncOperation::Make();
    if (pHandle) *ppOut = TRef<IAsyncOperation>(pHandle->AsAsyncOperation()).Detach();
    if (!pRead) {
        InvokeWithObject(pCompletion, nullptr);
        return;
    }
    if (pRaw->IsEmpty()) {
        pRaw->Cancel();  // an empty list finishes at once with none
        return;
    }
    pRaw->OpenNext();
}
