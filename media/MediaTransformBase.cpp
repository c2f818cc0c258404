// MediaTransformBase.cpp: CMediaTransformBase.
#include "media/MediaTransformBase.h"
#include "media/MediaTypeList.h"

#include "kernel/IOrlimServices.h"

CMediaTransformBase::CMediaTransformBase() noexcept {
    (void)EnsureInstance(m_pFormatter);
    (void)EnsureInstance(m_pTypeFactory);
    (void)EnsureInstance(m_pObserver);
}

CMediaTransformBase::~CMediaTransformBase() {
    m_pOutputFormat = m_pInputFormat = nullptr;
    m_pOutputType.Reset();
    m_pInputType.Reset();
    m_pTypeFactory.Reset();
    m_pFormatter.Reset();
    m_pObserver.Reset();
    m_pPendingBuffer.Reset();
    m_pDownstream.Reset();
}

IObject* CMediaTransformBase::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_MediaSampleSink:
        case IID_MediaBypassFilter280:
        case IID_MediaFilterMain:
        case IID_MediaBypassFilter:
        case IID_MediaBypassFilter473:
        case IID_MediaFilterAlias588:
            return Iface<IMediaBypassFilter>();
        case IID_MediaFlush:
            return Iface<IMediaFlush>();
        case IID_MediaDownstreamLink:
        case IID_MediaDownstreamLink304:
            return Iface<IMediaDownstreamLink>();
        case IID_MediaOutputTypes:
            return Iface<IMediaOutputTypes>();
        case IID_MediaStateQuery:
            return Iface<IMediaStateQuery>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_MediaCommand:
            return Iface<IMediaCommand>();
        case IID_MediaObserverControl:
            return Iface<IMediaObserverControl>();
        case IID_ClassInfo:
            return GetClassInfoInterface();
        default:
            return nullptr;
    }
}

int32_t CMediaTransformBase::SetInputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    m_pInputType.Reset();
    if (m_pTypeFactory) m_pTypeFactory->MakeTypeObject(m_pInputType.Receive(), pType);
    if (!m_pInputType) {
        m_pInputFormat = nullptr;
        return XRES_FAIL;
    }
    m_pInputFormat = m_pInputType->GetFormat();
    if (m_pObserver) m_pObserver->OnInputType(m_pInputType.Get());
    const int32_t nResult = OnInputType();
    if (m_pObserver) m_pObserver->OnOutputType(m_pOutputType.Get());
    (void)OnTypesChanged();
    return nResult;
}

int32_t CMediaTransformBase::Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    CAutoLock lock(ObjectLock());
    m_nLastFlags = nFlags;
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    if (m_pPendingBuffer || (!m_bBypass && !CanPassThrough())) {
        m_pPendingBuffer.Reset();
        return ProcessSample(pData, nSize, tTime, nFlags);
    }
    return DeliverDownstream(pData, nSize, tTime, nFlags);
}

int32_t CMediaTransformBase::Stop() {
    CAutoLock lock(ObjectLock());
    m_pPendingBuffer.Reset();
    return IsConnectedLocked() ? OnStop() : XRES_NOTREADY;
}

void CMediaTransformBase::SetBypass(bool bBypass) {
    CAutoLock lock(ObjectLock());
    m_bBypass = bBypass;
}

bool CMediaTransformBase::GetBypass() {
    CAutoLock lock(ObjectLock());
    return m_bBypass;
}

int32_t CMediaTransformBase::Flush() {
    CAutoLock lock(ObjectLock());
    m_pPendingBuffer.Reset();
    return IsConnectedLocked() ? OnFlush() : XRES_FAIL;
}

int32_t CMediaTransformBase::SetDownstream(IObject* pObject) {
    TRef<IMediaFilter> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pDownstream);
    if (!pObject) return XRES_OK;
    TRef<IObject> pAdapter = TRef<IObject>::Adopt(CreateInstanceRaw(IID_MediaDownstreamAdapter, 0));
    IMediaDownstreamLink* pLink = QueryAs<IMediaDownstreamLink>(pAdapter.Get());
    if (!pLink) return XRES_OK;
    (void)pLink->SetDownstream(pObject);
    m_pDownstream = QueryRef<IMediaFilter>(pAdapter.Get());
    return XRES_OK;
}

void CMediaTransformBase::GetOutputType(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IObject>(m_pOutputType.Get()).Detach();
}

int32_t CMediaTransformBase::SetOutputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    m_pOutputType.Reset();
    m_pOutputFormat = nullptr;
    if (m_pTypeFactory) m_pTypeFactory->MakeTypeObject(m_pOutputType.Receive(), pType);
    if (!m_pOutputType) return XRES_FAIL;
    m_pOutputFormat = m_pOutputType->GetFormat();
    if (m_pObserver) m_pObserver->OnOutputType(pType);
    (void)OnTypesChanged();
    return XRES_OK;
}

void CMediaTransformBase::GetOutputTypes(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    ListOfOneType(m_pOutputType.Get(), ppOut);
}

int32_t CMediaTransformBase::QueryState() {
    CAutoLock lock(ObjectLock());
    return QueryStateHook();
}

void CMediaTransformBase::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    GetStatusText(ppOut);
}

int32_t CMediaTransformBase::HandleCommand(int32_t, int32_t, void*) {
    CAutoLock lock(ObjectLock());
    return m_bBypass ? 1 : CanPassThrough() ? 1 : 0;
}

int32_t CMediaTransformBase::ObserverControl(void* pArgument) {
    CAutoLock lock(ObjectLock());
    return m_pObserver ? m_pObserver->OnControl(pArgument) : XRES_NOTIMPL;
}

int32_t CMediaTransformBase::GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) {
    CAutoLock lock(ObjectLock());
    if (m_bBypass || CanPassThrough()) {
        if (!m_pDownstream) return XRES_FAIL;
        const int32_t nResult = m_pDownstream->GetBuffer(ppOut, nSize, ptTime, pnFlags);
        if (nResult >= 0 && ppOut) m_pPendingBuffer.Assign(*ppOut);
        return nResult;
    }
    m_pPendingBuffer.Reset();
    return OnGetBuffer(ppOut, nSize, ptTime, pnFlags);
}

int32_t CMediaTransformBase::OnFlush() {
    IMediaFlush* pFlush = FlushOf(m_pDownstream.Get());
    return pFlush ? pFlush->Flush() : XRES_OK;
}

int32_t CMediaTransformBase::OnStop() {
    m_pInputFormat = m_pOutputFormat = nullptr;
    m_pInputType.Reset();
    m_pOutputType.Reset();
    TRef<IMediaFilter> pOld = std::move(m_pDownstream);
    return pOld ? pOld->Stop() : XRES_OK;
}

int32_t CMediaTransformBase::OnInputType() {
    m_pOutputType = m_pInputType;
    m_pOutputFormat = m_pInputFormat;
    if (!m_pDownstream || !m_pOutputType) return XRES_OK;
    return m_pDownstream->SetInputType(m_pOutputType.Get());
}

int32_t CMediaTransformBase::DeliverDownstream(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    AssertObjectLockHeld();
    TRef<IMediaFilter> pDown = m_pDownstream;
    if (!pDown) return XRES_OK;
    CAutoUnlock unlock(ObjectLock());
    return pDown->Receive(pData, nSize, tTime, nFlags);
}

int32_t CMediaTransformBase::GetBufferDownstream(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) {
    return m_pDownstream ? m_pDownstream->GetBuffer(ppOut, nSize, ptTime, pnFlags) : XRES_FAIL;
}

int32_t CMediaTransformBase::ControlDownstream(int32_t nCode, void* pArgument) {
    return m_pDownstream ? m_pDownstream->Control(nCode, pArgument) : XRES_FAIL;
}
