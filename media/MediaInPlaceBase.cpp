// MediaInPlaceBase.cpp: CMediaInPlaceBase.
#include "media/MediaInPlaceBase.h"
#include "media/MediaTypeList.h"

#include <cstring>

#include "kernel/IMemoryOps.h"
#include "kernel/IOrlimServices.h"

namespace {

IMediaSampleSink* SinkOf(IObject* p) noexcept { return QueryAs<IMediaSampleSink>(p); }

void CopyBytes(void* pDst, const void* pSrc, int32_t n) noexcept {
    if (IMemoryOps* pOps = QueryAs<IMemoryOps>(g_pServices)) {
        (void)pOps->CopyMemory(pDst, pSrc, n);
    } else {
        std::memcpy(pDst, pSrc, size_t(n));
    }
}

}  // namespace

CMediaInPlaceBase::CMediaInPlaceBase() noexcept {
    m_pTypeFactory = TRef<IMediaTypeFactory>::Adopt(
        static_cast<IMediaTypeFactory*>(g_pServices ? g_pServices->CreateInstance(IID_MediaTypeFactory) : nullptr));
}

CMediaInPlaceBase::~CMediaInPlaceBase() {
    m_pInputFormat = nullptr;
    m_pInputType.Reset();
    m_pPendingBuffer.Reset();
    m_pOwnBuffer.Reset();
    m_pDownstreamFilter.Reset();
    m_pDownstreamObject.Reset();
    m_pTypeFactory.Reset();
}

IObject* CMediaInPlaceBase::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_MediaBypassFilter280:
        case IID_MediaFilterMain:
        case IID_MediaBypassFilter:
        case IID_MediaBypassFilter471:
            return Iface<IMediaBypassFilter>();
        case IID_MediaDownstreamLink:
        case IID_MediaDownstreamLink304:
            return Iface<IMediaDownstreamLink>();
        case IID_MediaOutputTypes:
            return Iface<IMediaOutputTypes>();
        case IID_MediaStateQuery:
            return Iface<IMediaStateQuery>();
        case IID_MediaSampleSink:
        case IID_MediaFilter:
        case IID_MediaFilterAlias588:
            return Iface<IMediaFilter>();
        case IID_MediaFlush:
            return Iface<IMediaFlush>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_ClassInfo:
            return GetClassInfoInterface();
        case IID_MediaCommand:
            return Iface<IMediaCommand>();
        case IID_MediaInPlaceCommand:
            return Iface<IMediaInPlaceCommand>();
        default:
            return nullptr;
    }
}

int32_t CMediaInPlaceBase::SetInputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    m_pInputType.Reset();
    m_pInputFormat = nullptr;
    if (m_pTypeFactory) m_pTypeFactory->MakeTypeObject(m_pInputType.Receive(), pType);
    if (!m_pInputType) return XRES_INVALIDARG;
    m_pInputFormat = m_pInputType->GetFormat();
    const int32_t nResult = OnInputType();
    TRef<IObject> pDown = m_pDownstreamObject;
    int32_t nDownResult = XRES_OK;
    if (IMediaSampleSink* pSink = SinkOf(pDown.Get())) {
        CAutoUnlock unlock(ObjectLock());
        nDownResult = pSink->SetInputType(pType);
    }
    return nResult < 0 ? nResult : nDownResult;
}

int32_t CMediaInPlaceBase::Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    TRef<IRawBuffer> pBuffer;  // the downstream's buffer the copy went to, released after the lock
    CAutoLock lock(ObjectLock());
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    m_bBypassChanged = false;
    TRef<IObject> pDown = m_pDownstreamObject;
    IMediaSampleSink* pSink = SinkOf(pDown.Get());
    if (m_pPendingBuffer || IsBypassed()) {
        m_pPendingBuffer.Reset();
        if (!pSink) return XRES_NOTREADY;
        CAutoUnlock unlock(ObjectLock());
        return pSink->Receive(pData, nSize, tTime, nFlags);
    }
    m_pPendingBuffer.Reset();
    int32_t nResult = XRES_OK;
    const uint8_t* pSample = pData;
    if (nSize >= 1 && pData) {
        if ((nFlags & EMediaSample_ReadOnly) && NeedsCopy(pData, nFlags)) {
            uint8_t* pTarget = nullptr;
            if (m_pDownstreamFilter &&
                m_pDownstreamFilter->GetBuffer(pBuffer.Receive(), nSize, &tTime, &nFlags) >= 0 && pBuffer &&
                !(nFlags & EMediaSample_BufferRefused) && pBuffer->GetSize() >= nSize) {
                pTarget = pBuffer->GetData();
            } else {
                pBuffer.Reset();
                if (!m_pOwnBuffer) (void)CreateInstanceById(m_pOwnBuffer);
                if (!m_pOwnBuffer || m_pOwnBuffer->SetSize(nSize) < 0) return XRES_FAIL;
                pTarget = m_pOwnBuffer->GetData();
            }
            CopyBytes(pTarget, pData, nSize);
            nFlags &= ~EMediaSample_ReadOnly;
            pSample = pTarget;
        }
        if (!(nFlags & EMediaSample_SkipProcessing)) nResult = ProcessInPlace(const_cast<uint8_t*>(pSample), nSize, tTime, nFlags);
    }
    if (nSize < 1 || (nFlags & EMediaSample_SkipProcessing) || nResult >= 0) {
        if (!pSink) return XRES_NOTREADY;
        CAutoUnlock unlock(ObjectLock());
        nResult = pSink->Receive(pSample, nSize, tTime, nFlags);
    }
    return nResult;
}

int32_t CMediaInPlaceBase::Stop() {
    TRef<IObject> pDown;
    TRef<IMediaFilter> pFilter;
    CAutoLock lock(ObjectLock());
    m_pPendingBuffer.Reset();
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    OnStop();
    pDown = std::move(m_pDownstreamObject);
    pFilter = std::move(m_pDownstreamFilter);
    m_pInputType.Reset();
    m_pInputFormat = nullptr;
    IMediaSampleSink* pSink = SinkOf(pDown.Get());
    if (!pSink) return XRES_OK;
    CAutoUnlock unlock(ObjectLock());
    return pSink->Stop();
}

void CMediaInPlaceBase::OnStop() { m_pOwnBuffer.Reset(); }

int32_t CMediaInPlaceBase::Flush() {
    CAutoLock lock(ObjectLock());
    m_pPendingBuffer.Reset();
    m_bBypassChanged = false;
    if (!IsConnectedLocked()) return XRES_NOTREADY;
    (void)OnFlush();
    TRef<IObject> pDown = m_pDownstreamObject;
    IMediaFlush* pFlush = FlushOf(pDown.Get());
    if (!pFlush) return XRES_OK;
    CAutoUnlock unlock(ObjectLock());
    return pFlush->Flush();
}

int32_t CMediaInPlaceBase::SetDownstream(IObject* pObject) {
    TRef<IObject> pOld;
    TRef<IMediaFilter> pOldFilter;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pDownstreamObject);
    pOldFilter = std::move(m_pDownstreamFilter);
    m_pDownstreamObject.Assign(pObject);
    m_pDownstreamFilter = QueryRef<IMediaFilter>(pObject);
    return XRES_OK;
}

void CMediaInPlaceBase::GetOutputType(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IObject>(m_pInputType.Get()).Detach();
}

int32_t CMediaInPlaceBase::CheckOutputType(IObject*) {
    CAutoLock lock(ObjectLock());
    return XRES_NOTIMPL;
}

void CMediaInPlaceBase::GetOutputTypes(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    ListOfOneType(m_pInputType.Get(), ppOut);
}

int32_t CMediaInPlaceBase::GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) {
    if (ppOut) *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pDownstreamObject || !m_pDownstreamFilter) return XRES_NOTIMPL;
    int32_t nFlags = pnFlags ? *pnFlags : 0;
    TRef<IRawBuffer> pBuffer;
    const int32_t nResult = m_pDownstreamFilter->GetBuffer(pBuffer.Receive(), nSize, ptTime, &nFlags);
    if (nResult >= 0 && (nFlags & EMediaSample_BufferRefused)) {
        if (!m_bBypass) return XRES_NOTIMPL;  // the buffer is dropped here
        m_pPendingBuffer = pBuffer;
    }
    if (nResult >= 0 && pnFlags) *pnFlags = nFlags;
    if (ppOut) *ppOut = pBuffer.Detach();
    return nResult;
}

int32_t CMediaInPlaceBase::Control(int32_t nCode, void* pArgument) {
    CAutoLock lock(ObjectLock());
    TRef<IMediaFilter> pFilter = m_pDownstreamFilter;
    if (!pFilter) return XRES_NOTIMPL;
    CAutoUnlock unlock(ObjectLock());
    return pFilter->Control(nCode, pArgument);
}

void CMediaInPlaceBase::SetBypass(bool bBypass) {
    CAutoLock lock(ObjectLock());
    if (bBypass != m_bBypass) m_bBypassChanged = true;
    m_bBypass = bBypass;
}

bool CMediaInPlaceBase::GetBypass() {
    CAutoLock lock(ObjectLock());
    return m_bBypass;
}

int32_t CMediaInPlaceBase::QueryState() {
    CAutoLock lock(ObjectLock());
    return IsBypassUnchanged() ? 1 : 0;
}

void CMediaInPlaceBase::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    GetStatusText(ppOut);
}

int32_t CMediaInPlaceBase::HandleCommand(int32_t, int32_t, void*) {
    CAutoLock lock(ObjectLock());
    return IsBypassed() ? 1 : 0;
}

int32_t CMediaInPlaceBase::InPlaceCommand(int32_t nCommand, void* pArgument) {
    CAutoLock lock(ObjectLock());
    return Command911(nCommand, pArgument);
}
