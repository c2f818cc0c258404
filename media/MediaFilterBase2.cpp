// MediaFilterBase2.cpp: CMediaFilterBase2.
#include "media/MediaFilterBase2.h"

#include "kernel/IOrlimServices.h"
#include "media/IMediaInnerConfig.h"
#include "media/MediaTypeList.h"

namespace {

IMediaSampleSink* SinkOf(IObject* p) noexcept { return QueryAs<IMediaSampleSink>(p); }

// The level helpers' bounds: F, L and M, or false for bit counts that give no power of two in 63
// bits.
bool LevelBounds(int32_t nLevelBits, int32_t p, int32_t q, int32_t r, int64_t& F, int64_t& L, int64_t& M,
                 int32_t& qOut, int32_t& rOut) noexcept {
    if (p == 0) p = nLevelBits;
    if (q == 0) q = p - 3;
    if (r == 0) r = p - 3;
    if (p < 0 || p > 62 || q < 0 || q > 62 || r < 0 || r > 62) return false;
    F = int64_t(1) << p;
    L = int64_t(1) << q;
    M = int64_t(1) << r;
    qOut = q;
    rOut = r;
    return true;
}

// x x 256 / 2^n for 0 <= x < 2^n: a right shift for n >= 8 and a left shift below, never a shift
// by a negative count.
int64_t Scale256(int64_t x, int32_t n) noexcept { return n >= 8 ? x >> (n - 8) : x << (8 - n); }

}  // namespace

CMediaFilterBase2::~CMediaFilterBase2() {
    DestroyInner();
    m_pInputType.Reset();
    m_pDownstreamObject.Reset();
    m_pDirectDownstream.Reset();
    m_pInner493.Reset();
    m_pNextFilter.Reset();
    m_pInner.Reset();
    m_pInnerMain.Reset();
}

IObject* CMediaFilterBase2::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_MediaBypassFilter280:
        case IID_MediaFilterMain:
        case IID_MediaBypassFilter:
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
        case IID_MediaCommand:
            return Iface<IMediaCommand>();
        case IID_MediaRequest:
            return Iface<IMediaRequest>();
        default:
            return nullptr;
    }
}

int32_t CMediaFilterBase2::SetInputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    IMediaSampleSink* pTarget = m_pInnerMain ? m_pInnerMain.Get() : SinkOf(m_pDirectDownstream.Get());
    int32_t nResult = XRES_OK;
    if (pTarget) {
        nResult = pTarget->SetInputType(pType);
        if (nResult < 0) return nResult;
    }
    m_pInputType.Assign(pType);
    (void)OnInputTypeSet(pType);
    return nResult;
}

int32_t CMediaFilterBase2::Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    CAutoLock lock(ObjectLock());
    if (m_bInnerChanged && m_pInputType && m_pDirectDownstream && !m_pInnerMain) {
        // The inner processor that had the type is gone: the downstream takes it directly now.
        if (IMediaSampleSink* pDown = SinkOf(m_pDownstreamObject.Get())) (void)pDown->SetInputType(m_pInputType.Get());
        m_bInnerChanged = false;
    }
    IMediaSampleSink* pTarget = nullptr;
    if (m_bBypass) {
        pTarget = SinkOf(m_pDownstreamObject.Get());
    } else if (ShouldProcess(pData, nSize, tTime, nFlags)) {
        pTarget = m_pInnerMain ? m_pInnerMain.Get() : SinkOf(m_pDirectDownstream.Get());
        if (!pTarget) pTarget = SinkOf(m_pDownstreamObject.Get());
    }
    return pTarget ? pTarget->Receive(pData, nSize, tTime, nFlags) : XRES_OK;
}

int32_t CMediaFilterBase2::Stop() {
    CAutoLock lock(ObjectLock());
    OnStopping();
    IMediaSampleSink* pTarget = m_pInnerMain ? m_pInnerMain.Get() : SinkOf(m_pDirectDownstream.Get());
    return pTarget ? pTarget->Stop() : XRES_OK;
}

int32_t CMediaFilterBase2::GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) {
    CAutoLock lock(ObjectLock());
    return m_pNextFilter ? m_pNextFilter->GetBuffer(ppOut, nSize, ptTime, pnFlags) : XRES_NOTIMPL;
}

int32_t CMediaFilterBase2::Control(int32_t nCode, void* pArgument) {
    CAutoLock lock(ObjectLock());
    return m_pNextFilter ? m_pNextFilter->Control(nCode, pArgument) : XRES_NOTIMPL;
}

void CMediaFilterBase2::SetBypass(bool bBypass) {
    CAutoLock lock(ObjectLock());
    m_bBypass = bBypass;
}

bool CMediaFilterBase2::GetBypass() {
    CAutoLock lock(ObjectLock());
    return m_bBypass;
}

int32_t CMediaFilterBase2::Flush() {
    CAutoLock lock(ObjectLock());
    IObject* pTarget = m_pInnerMain ? static_cast<IObject*>(m_pInnerMain.Get()) : m_pDirectDownstream.Get();
    IMediaFlush* pFlush = FlushOf(pTarget);
    const int32_t nResult = pFlush ? pFlush->Flush() : XRES_OK;
    (void)OnFlushed();
    return nResult;
}

int32_t CMediaFilterBase2::SetDownstream(IObject* pObject) {
    CAutoLock lock(ObjectLock());
    m_pDownstreamObject.Assign(pObject);
    if (m_pInnerMain) {
        IMediaDownstreamLink* pLink = QueryAs<IMediaDownstreamLink>(m_pInnerMain.Get());
        return pLink ? pLink->SetDownstream(pObject) : XRES_OK;
    }
    m_pDirectDownstream.Assign(pObject);
    m_pNextFilter = QueryRef<IMediaFilter>(pObject);
    return XRES_OK;
}

void CMediaFilterBase2::GetOutputType(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pInnerMain) {
        if (IMediaOutputTypes* pTypes = QueryAs<IMediaOutputTypes>(m_pInnerMain.Get())) pTypes->GetOutputType(ppOut);
        return;
    }
    *ppOut = TRef<IObject>(m_pInputType).Detach();
}

int32_t CMediaFilterBase2::CheckOutputType(IObject* pType) {
    CAutoLock lock(ObjectLock());
    if (m_pInnerMain) {
        IMediaOutputTypes* pTypes = QueryAs<IMediaOutputTypes>(m_pInnerMain.Get());
        return pTypes ? pTypes->CheckOutputType(pType) : XRES_NOTIMPL;
    }
    return XRES_NOTIMPL;
}

void CMediaFilterBase2::GetOutputTypes(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pInnerMain) {
        if (IMediaOutputTypes* pTypes = QueryAs<IMediaOutputTypes>(m_pInnerMain.Get())) pTypes->GetOutputTypes(ppOut);
        return;
    }
    ListOfOneType(m_pInputType.Get(), ppOut);
}

int32_t CMediaFilterBase2::QueryState() {
    CAutoLock lock(ObjectLock());
    (void)ShouldProcess(nullptr, 0, 0, 17);
    return m_pInner493 ? m_pInner493->QueryState() : 1;
}

int32_t CMediaFilterBase2::HandleCommand(int32_t nCommand, int32_t nValue, void* pArgument) {
    CAutoLock lock(ObjectLock());
    if (m_bInnerPreferred) return 1;
    return m_pInner ? m_pInner->HandleCommand(nCommand, nValue, pArgument) : XRES_FAIL;
}

int32_t CMediaFilterBase2::ForwardRequest(int32_t, void*) { return 0; }

TRef<IMediaInnerProcessor> CMediaFilterBase2::GetInner() {
    CAutoLock lock(ObjectLock());
    return m_pInner;
}

void CMediaFilterBase2::SetInnerParameter(const int32_t* pValue) {
    if (!m_pInner || !pValue) return;
    const int32_t rgValues[8] = {*pValue, 0, 0, 0, 0, 0, 0, 0};
    (void)m_pInner->SetParameter(rgValues);
}

void CMediaFilterBase2::CreateInner(const int32_t* pConfig) {
    // Compared by address only: the previous inner main is released below.
    const void* pPreviousMain = m_pInnerMain.Get();
    DestroyInner();
    const int32_t nConfig = pConfig ? *pConfig : 0;
    const bool bMode = (nConfig & EInnerConfig_Mode) != 0;

    TRef<IObject> pCandidate = TRef<IObject>::Adopt(CreateInstanceRaw(IID_MediaInnerPreferred, 0));
    if (pCandidate) {
        int32_t nCaps = 0;
        if (IMediaInnerConfig* pConfigIf = QueryAs<IMediaInnerConfig>(pCandidate.Get())) {
            (void)pConfigIf->SetConfig(pConfig);
            nCaps = pConfigIf->GetCapabilities();
        }
        const bool bKeep = (nCaps & EInnerCaps_Usable) && !((nCaps & EInnerCaps_NotInMode) && bMode) &&
                           !((nCaps & EInnerCaps_OnlyInMode) && !bMode);
        if (bKeep) {
            m_pInner = QueryRef<IMediaInnerProcessor>(pCandidate.Get());
            m_bInnerPreferred = bool(m_pInner);
        }
    }
    if (!m_pInner) {
        (void)EnsureInstance(m_pInner);
        if (IMediaInnerConfig* pConfigIf = QueryAs<IMediaInnerConfig>(m_pInner.Get())) (void)pConfigIf->SetConfig(pConfig);
    }
    m_pInnerMain = QueryRef<IMediaBypassFilter>(m_pInner.Get());
    if (static_cast<const void*>(m_pInnerMain.Get()) != pPreviousMain) m_bInnerChanged = true;
    m_pNextFilter = QueryRef<IMediaFilter>(m_pInner.Get());
    m_pInner493 = QueryRef<IMediaStateQuery>(m_pInner.Get());
}

void CMediaFilterBase2::DestroyInner() {
    if (m_pInner) {
        (void)m_pInner->Stop();
        (void)m_pInner->SetDisplayRecord(nullptr);
    }
    m_pInner493.Reset();
    m_pNextFilter.Reset();
    m_pDirectDownstream.Reset();
    m_pInnerMain.Reset();
    m_pInner.Reset();
    m_bInnerPreferred = false;
}

void CMediaFilterBase2::SetFullLevel(IMediaLevel& rLevel, int32_t p, int32_t q, int32_t r) const {
    int64_t F, L, M;
    int32_t nQ, nR;
    if (LevelBounds(m_nLevelBits, p, q, r, F, L, M, nQ, nR)) rLevel.SetLevel(F);
}

void CMediaFilterBase2::LimitLevel(IMediaLevel& rLevel, int32_t p, int32_t q, int32_t r) const {
    int64_t F, L, M;
    int32_t nQ, nR;
    if (!LevelBounds(m_nLevelBits, p, q, r, F, L, M, nQ, nR)) return;
    const int64_t c = rLevel.GetLevel();
    if (c > L && c < F - M) {
        rLevel.SetLevel(L);
    } else if (c >= F - M && c < F) {
        // (F - c) x L may pass 63 bits for large bit counts; the quotient is at most L.
        const int64_t nDrop = int64_t(static_cast<__int128>(F - c) * L / M);
        rLevel.SetLevel(L - nDrop);
    } else if (c >= F) {
        rLevel.SetLevel(0);
    }
}

int32_t CMediaFilterBase2::GetLevelGain(IMediaLevel& rLevel, int32_t p, int32_t q, int32_t r) const {
    int64_t F, L, M;
    int32_t nQ, nR;
    if (!LevelBounds(m_nLevelBits, p, q, r, F, L, M, nQ, nR)) return 0;
    const int64_t c = rLevel.GetLevel();
    int64_t nGain;
    if (c < 0 || c >= F) {
        nGain = 0;
    } else if (c < L) {
        nGain = Scale256(c, nQ);
    } else if (c > F - M) {
        nGain = Scale256(F - c, nR);
    } else {
        nGain = 256;
    }
    return int32_t(nGain < 0 ? 0 : nGain > 256 ? 256 : nGain);
}
