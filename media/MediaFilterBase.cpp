// MediaFilterBase.cpp: CMediaFilterBase.
#include "media/MediaFilterBase.h"

#include "media/IMediaObjectSource.h"
#include "kernel/IOrlimServices.h"

CMediaFilterBase::CMediaFilterBase() noexcept {
    (void)EnsureInstance(m_pFormatter);
    (void)EnsureInstance(m_pTypeFactory);
    (void)EnsureInstance(m_pConverter);
}

CMediaFilterBase::~CMediaFilterBase() {
    m_pInputType.Reset();
    m_pDownstreamObject.Reset();
    m_pDownstreamFilter.Reset();
    m_pFormatter.Reset();
    m_pConverter.Reset();
    m_pTypeFactory.Reset();
}

IObject* CMediaFilterBase::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_MediaFilterMain:
        case IID_MediaFilterMain332:
            return Iface<IMediaFilterMain>();
        case IID_MediaDownstreamLink:
        case IID_MediaDownstreamLink304:
            return Iface<IMediaDownstreamLink>();
        case IID_MediaOutputTypes:
            return Iface<IMediaOutputTypes>();
        case IID_MediaSampleSink:
        case IID_MediaFilter:
        case IID_MediaFilterAlias588:
            return Iface<IMediaFilter>();
        case IID_MediaFlush:
            return Iface<IMediaFlush>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_MediaFilterReserved:
            return Iface<IMediaFilterReserved>();
        case IID_ClassInfo:
            return GetClassInfoInterface();
        default:
            return nullptr;
    }
}

int32_t CMediaFilterBase::SetInputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    m_pInputType.Assign(pType);
    const int32_t nResult = OnInputType(pType);
    if (nResult < 0) m_pInputType.Reset();
    return nResult;
}

int32_t CMediaFilterBase::Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    CAutoLock lock(ObjectLock());
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    return ProcessSample(pData, nSize, tTime, nFlags);
}

int32_t CMediaFilterBase::Stop() {
    CAutoLock lock(ObjectLock());
    if (!IsConnectedLocked()) return XRES_OK;
    return OnStop();
}

int32_t CMediaFilterBase::GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) {
    CAutoLock lock(ObjectLock());
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    return OnGetBuffer(ppOut, nSize, ptTime, pnFlags);
}

int32_t CMediaFilterBase::Control(int32_t nCode, void* pArgument) {
    CAutoLock lock(ObjectLock());
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    return OnControl(nCode, pArgument);
}

int32_t CMediaFilterBase::Flush() {
    CAutoLock lock(ObjectLock());
    if (!m_pInputType) return XRES_OK;
    return OnFlush();
}

int32_t CMediaFilterBase::SetDownstream(IObject* pObject) {
    CAutoLock lock(ObjectLock());
    m_pDownstreamObject.Assign(pObject);
    TRef<IObject> pFilterObject;
    if (m_pFormatter && pObject) m_pFormatter->GetFilterOf(pFilterObject.Receive(), pObject);
    m_pDownstreamFilter = QueryRef<IMediaFilter>(pFilterObject.Get());
    return XRES_OK;
}

void CMediaFilterBase::GetOutputType(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pInputType) MakeOutputType(ppOut);
}

int32_t CMediaFilterBase::CheckOutputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    if (!m_pInputType) return XRES_FAIL;
    return CheckOutputTypeInt(pType);
}

void CMediaFilterBase::GetOutputTypes(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pInputType) MakeOutputTypes(ppOut);
}

void CMediaFilterBase::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    GetStatusText(ppOut);
}

void CMediaFilterBase::GetReservedObject(IObject** ppOut) {
    if (ppOut) *ppOut = nullptr;
}

void CMediaFilterBase::GetDownstreamObject(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IObject>(m_pDownstreamObject).Detach();
}

int32_t CMediaFilterBase::OnFlush() {
    IMediaFlush* pFlush = FlushOf(m_pDownstreamFilter.Get());
    return pFlush ? pFlush->Flush() : XRES_OK;
}

int32_t CMediaFilterBase::OnStop() {
    const int32_t nResult = m_pDownstreamFilter ? m_pDownstreamFilter->Stop() : XRES_OK;
    m_pDownstreamFilter.Reset();
    m_pDownstreamObject.Reset();
    return nResult;
}

int32_t CMediaFilterBase::OnInputType(IObject* pType) {
    return m_pDownstreamFilter ? m_pDownstreamFilter->SetInputType(pType) : XRES_OK;
}

int32_t CMediaFilterBase::OnGetBuffer(IRawBuffer**, int32_t, Time100ns*, int32_t*) { return XRES_NOTIMPL; }

int32_t CMediaFilterBase::OnControl(int32_t, void*) { return XRES_NOTIMPL; }

void CMediaFilterBase::GetStatusText(IWideString** ppOut) {
    if (ppOut) *ppOut = nullptr;
}

int32_t CMediaFilterBase::DeliverDownstream(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    AssertObjectLockHeld();
    TRef<IMediaFilter> pFilter = m_pDownstreamFilter;
    if (!pFilter) return XRES_NOTREADY;
    int32_t nResult;
    {
        CAutoUnlock unlock(ObjectLock());
        nResult = pFilter->Receive(pData, nSize, tTime, nFlags);
    }
    return nResult;
}

int32_t CMediaFilterBase::GetBufferDownstream(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) {
    if (!m_pDownstreamFilter) return XRES_FAIL;
    return m_pDownstreamFilter->GetBuffer(ppOut, nSize, ptTime, pnFlags);
}

int32_t CMediaFilterBase::ControlDownstream(int32_t nCode, void* pArgument) {
    if (!m_pDownstreamFilter) return XRES_FAIL;
    return m_pDownstreamFilter->Control(nCode, pArgument);
}

void CMediaFilterBase::RequestFromDownstream(IObject** ppOut, int32_t nArgument) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (IMediaObjectSource* pSource = QueryAs<IMediaObjectSource>(m_pDownstreamFilter.Get())) {
        pSource->RequestObject(ppOut, nArgument);
    }
}
