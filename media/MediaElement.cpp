// MediaElement.cpp: CMediaElement.
#include "media/MediaElement.h"

#include <new>

#include "core/IOrlimStringConstructor.h"
#include "kernel/IOrlimServices.h"
#include "media/IMediaInnerConfig.h"
#include "media/IMediaInnerPreferred.h"
#include "media/IMediaRequestTranslator.h"

namespace {

// Holds an ILock for a scope; nothing when the lock could not be created.
class CElementLockGuard {
public:
    explicit CElementLockGuard(ILock* pLock) noexcept : m_pLock(pLock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~CElementLockGuard() {
        if (m_pLock) m_pLock->Unlock();
    }
    CElementLockGuard(const CElementLockGuard&) = delete;
    CElementLockGuard& operator=(const CElementLockGuard&) = delete;
    static void* operator new(std::size_t) = delete;

private:
    ILock* m_pLock;
};

}  // namespace

CMediaElement::CMediaElement() noexcept {
    BindInterface(static_cast<IMediaElement*>(this));
    BindInterface(static_cast<IMediaRequestEntry*>(this));
    BindInterface(static_cast<IStatusComment*>(this));
    const int32_t nConfig = 0;
    CreateInner(&nConfig);
    (void)SetValue(0);
    (void)EnsureInstance(m_pElementLock);
    TRef<IMediaEventFactory> pFactory;
    if (CreateInstanceById(pFactory)) {
        pFactory->GetSharedEvent444(m_pLayoutEvent.Receive());
        pFactory->GetSharedEvent1174(m_pSecondEvent.Receive());
    }
}

CMediaElement::~CMediaElement() {
    DropRecordLocked();
    m_pHandler.Reset();
    m_pSecondEvent.Reset();
    m_pLayoutEvent.Reset();
    m_pAttached.Reset();
    m_pElementLock.Reset();
}

IObject* CMediaElement::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_MediaElement:
        case IID_MediaElement1167:
            return static_cast<IMediaElement*>(this);
        case IID_MediaRequestEntry:
            return static_cast<IMediaRequestEntry*>(this);
        case IID_StatusComment:
            return static_cast<IStatusComment*>(this);
        default:
            return CMediaFilterBase2::QueryInterface(nId);
    }
}

TRef<IMediaElement> CMediaElement::AttachedRef() {
    CAutoLock lock(ObjectLock());
    return m_pAttached;
}

void CMediaElement::DropRecordLocked() {
    if (!m_pRecord) return;
    if (m_pRecord->pObject) m_pRecord->pObject->Release();
    delete m_pRecord;
    m_pRecord = nullptr;
}

void CMediaElement::NotifyLayoutLocked() {
    if (m_pHandler && m_pLayoutEvent) (void)m_pHandler->OnEvent(TRef<IMediaEvent>(m_pLayoutEvent));
}

void CMediaElement::RefreshPendingRectLocked() {
    MediaRect rc{};
    if (m_pInner) m_pInner->GetRectangle(rc);
    if (rc == m_rcPending) return;
    m_rcPending = rc;
    NotifyLayoutLocked();
}

int32_t CMediaElement::Prepare(int32_t nA, int32_t nB, void* pArgument) {
    TRef<IMediaInnerProcessor> pInner = GetInner();
    const int32_t nResult = pInner ? pInner->Prepare(nA, nB, pArgument) : XRES_OK;
    if (TRef<IMediaElement> pAttached = AttachedRef()) (void)pAttached->Prepare(0, 0, nullptr);
    return nResult;
}

int32_t CMediaElement::SetDisplayRecord(const ElementDisplayRecord* pRecord) {
    CAutoLock lock(ObjectLock());
    const int32_t nResult = m_pInner ? m_pInner->SetDisplayRecord(pRecord) : XRES_OK;
    if (!pRecord) m_bActive = false;
    if (nResult >= 0) {
        const bool bDiffers = pRecord ? (!m_pRecord || !SameDisplayRecord(*pRecord, *m_pRecord)) : m_pRecord != nullptr;
        if (bDiffers) {
            ElementDisplayRecord* pCopy = nullptr;
            if (pRecord) {
                pCopy = new (std::nothrow) ElementDisplayRecord(*pRecord);
                if (pCopy && pCopy->pObject) pCopy->pObject->AddRef();
            }
            DropRecordLocked();
            m_pRecord = pCopy;
        }
        MediaRect rc{};
        if (m_pInner) m_pInner->GetRectangle(rc);
        const int32_t nValue = pRecord ? pRecord->nLayoutValue : 0;
        const bool bChanged = nValue != m_nPendingValue || !(rc == m_rcPending);
        m_nPendingValue = nValue;
        m_rcPending = rc;
        if (bChanged) NotifyLayoutLocked();
        if (!pRecord) (void)OnRecordCleared(1);
    }
    if (m_pAttached) (void)m_pAttached->SetDisplayRecord(pRecord);
    return nResult;
}

int32_t CMediaElement::SetConfig(const int32_t* pConfig) {
    CAutoLock lock(ObjectLock());
    const int32_t nConfig = pConfig ? *pConfig : 0;
    const bool bMode2 = (nConfig & EInnerConfig_Mode) != 0;
    const bool bMode5 = (nConfig & EInnerConfig_Mode2) != 0;
    if (bMode2 != m_bMode2 || bMode5 != m_bMode5) {
        m_bMode2 = bMode2;
        m_bMode5 = bMode5;
        OnStopping();
        CreateInner(pConfig);
        // The new processor gets what the old one had; the record is passed as a copy because
        // SetDisplayRecord may replace the held one.
        if (m_pRecord) {
            const ElementDisplayRecord record = *m_pRecord;
            (void)SetDisplayRecord(&record);
        } else {
            (void)SetDisplayRecord(nullptr);
        }
        (void)SetValue(m_nValue);
        if (m_pInner) (void)m_pInner->SetFlag(m_nFlag);
    }
    if (IMediaInnerConfig* pInnerConfig = QueryAs<IMediaInnerConfig>(m_pInner.Get())) (void)pInnerConfig->SetConfig(pConfig);
    if (m_pAttached) (void)m_pAttached->SetConfig(pConfig);
    return XRES_OK;
}

int32_t CMediaElement::SetParameter(const int32_t* pValue) {
    CAutoLock lock(ObjectLock());
    SetInnerParameter(pValue);
    RefreshPendingRectLocked();
    if (m_pAttached && pValue) {
        const int32_t nValue = *pValue;
        (void)m_pAttached->SetParameter(&nValue);
    }
    return XRES_OK;
}

int32_t CMediaElement::Update(int32_t nA, int32_t nB, void* pArgument) {
    CElementLockGuard elementLock(m_pElementLock.Get());
    ApplyPending();
    OnUpdate();
    TRef<IMediaInnerProcessor> pInner = GetInner();
    if (pInner) (void)pInner->Update(nA, nB, pArgument);
    if (TRef<IMediaElement> pAttached = AttachedRef()) (void)pAttached->Update(nA, nB, pArgument);
    return XRES_OK;
}

int32_t CMediaElement::SetHandler(IEventHandler* pHandler) {
    TRef<IEventHandler> pOld;
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pHandler);
        m_pHandler.Assign(pHandler);
    }
    return XRES_OK;  // the old handler goes away here, outside the lock
}

int32_t CMediaElement::Activate() {
    CAutoLock lock(ObjectLock());
    m_bActive = true;
    if (m_pAttached) (void)m_pAttached->Activate();
    return XRES_OK;
}

int32_t CMediaElement::SetFlag(uint8_t nFlag) {
    TRef<IMediaInnerProcessor> pInner;
    {
        CAutoLock lock(ObjectLock());
        m_nFlag = nFlag;
        pInner = m_pInner;
    }
    return pInner ? pInner->SetFlag(nFlag) : XRES_OK;
}

bool CMediaElement::HasNoInnerMain() {
    CAutoLock lock(ObjectLock());
    return !m_pInnerMain;
}

int32_t CMediaElement::ForwardInner13(int32_t nCommand, int32_t nValue, void* pArgument) {
    TRef<IMediaInnerProcessor> pInner = GetInner();
    return pInner ? pInner->HandleCommand(nCommand, nValue, pArgument) : XRES_FAIL;
}

bool CMediaElement::QueryReady() {
    CAutoLock lock(ObjectLock());
    if (m_pInner && m_pInner->IsReady()) return true;
    return m_pAttached ? m_pAttached->QueryReady() : false;
}

int32_t CMediaElement::SetValue(int32_t nValue) {
    CAutoLock lock(ObjectLock());
    m_nValue = nValue;
    if (IMediaInnerPreferred* pPreferred = QueryAs<IMediaInnerPreferred>(m_pInner.Get())) (void)pPreferred->SetValue(nValue);
    return XRES_OK;
}

int32_t CMediaElement::Attach(IObject* pObject) {
    TRef<IMediaElement> pOld;
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pAttached);
        m_pAttached = QueryRef<IMediaElement>(pObject);
    }
    return XRES_OK;
}

int32_t CMediaElement::ForwardAttached15(int32_t nCommand, int32_t nValue, void* pArgument) {
    CElementLockGuard elementLock(m_pElementLock.Get());
    if (TRef<IMediaElement> pAttached = AttachedRef()) (void)pAttached->ForwardInner13(nCommand, nValue, pArgument);
    return XRES_OK;
}

void CMediaElement::ApplyPending() {
    CElementLockGuard elementLock(m_pElementLock.Get());
    bool bChanged = false;
    {
        CAutoLock lock(ObjectLock());
        if (!(m_rcPending == m_rcApplied) || m_nPendingValue != m_nAppliedValue) {
            m_rcApplied = m_rcPending;
            m_nAppliedValue = m_nPendingValue;
            bChanged = true;
        }
    }
    if (bChanged) OnLayoutApplied();
}

int32_t CMediaElement::TranslateRequest(int32_t nRequest, void* pArgument) {
    CElementLockGuard elementLock(m_pElementLock.Get());
    TRef<IMediaInnerProcessor> pInner;
    {
        CAutoLock lock(ObjectLock());
        if (m_pInnerMain || !m_bActive) return 0;
        pInner = m_pInner;
    }
    IMediaRequestTranslator* pTranslator = QueryAs<IMediaRequestTranslator>(pInner.Get());
    int32_t nValue = 0;
    if (!pTranslator || pTranslator->TranslateRequest(&nValue, nRequest) != XRES_OK) return 0;
    return OnRequest(nValue, pArgument);
}

int32_t CMediaElement::ForwardRequest(int32_t nRequest, void* pArgument) {
    CElementLockGuard elementLock(m_pElementLock.Get());
    {
        CAutoLock lock(ObjectLock());
        if (!m_bActive || !m_pInnerMain) return 0;
    }
    return OnRequest(nRequest, pArgument);
}

void CMediaElement::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pInner) return;
    TRef<IOrlimStringConstructor> pStrings;
    if (CreateInstanceById(pStrings)) pStrings->DescribeObject(ppOut, m_pInner.Get(), true);
}

bool CMediaElement::ShouldProcess(const uint8_t*, int32_t, Time100ns, int32_t) {
    return m_rcApplied == m_rcPending && m_nAppliedValue == m_nPendingValue;
}

bool CMediaElement::OnFlushed() {
    if (m_pAttached) {
        if (IMediaFlush* pFlush = FlushOf(QueryAs<IMediaSampleSink>(m_pAttached.Get()))) (void)pFlush->Flush();
    }
    return true;
}

bool CMediaElement::OnInputTypeSet(IObject*) {
    RefreshPendingRectLocked();
    return true;
}

void CMediaElement::OnStopping() { m_rcApplied = MediaRect{}; }
