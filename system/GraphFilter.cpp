// GraphFilter.cpp: the general pin and filter, their enumerators and the Null Renderer.
#include "system/GraphFilter.h"

#include <new>

#include "system/GraphEnumerator.h"
#include "system/IEnumMediaTypes.h"
#include "system/IEnumPins.h"
#include "system/IFilterGraph.h"

namespace {

// Owned copies of records; a record that cannot be copied is left out.
std::vector<AM_MEDIA_TYPE> CopyTypes(const std::vector<AM_MEDIA_TYPE>& source) noexcept {
    std::vector<AM_MEDIA_TYPE> copies;
    try {
        copies.reserve(source.size());
        for (const AM_MEDIA_TYPE& type : source) {
            AM_MEDIA_TYPE copy;
            if (GraphSucceeded(CopyMediaTypeContents(copy, type))) copies.push_back(copy);
        }
    } catch (...) {
        for (AM_MEDIA_TYPE& type : copies) FreeMediaTypeContents(&type);
        copies.clear();
    }
    return copies;
}

void FreeTypes(std::vector<AM_MEDIA_TYPE>& types) noexcept {
    for (AM_MEDIA_TYPE& type : types) FreeMediaTypeContents(&type);
    types.clear();
}

// Walks a copy of a pin's types.
class CMediaTypeEnumerator final : public TObject<IEnumMediaTypes> {
public:
    explicit CMediaTypeEnumerator(const std::vector<AM_MEDIA_TYPE>& types) noexcept : m_Types(CopyTypes(types)) {}
    ~CMediaTypeEnumerator() override { FreeTypes(m_Types); }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_GraphEnumMediaTypes || nId == IID_Object ? Iface<IEnumMediaTypes>() : nullptr;
    }
    int32_t Next(AM_MEDIA_TYPE** ppType) override {
        if (!ppType) return E_POINTER;
        *ppType = nullptr;
        if (m_nNext >= m_Types.size()) return S_FALSE;
        *ppType = NewMediaType(m_Types[m_nNext]);
        if (!*ppType) return E_OUTOFMEMORY;
        ++m_nNext;
        return S_OK;
    }
    int32_t Reset() override {
        m_nNext = 0;
        return S_OK;
    }

private:
    std::vector<AM_MEDIA_TYPE> m_Types;
    size_t m_nNext = 0;
};

}  // namespace

// ---- pin -----------------------------------------------------------------------------------------

CGraphPin::CGraphPin(IBaseFilter* pOwner, PIN_DIRECTION direction, const char16_t* pszName,
                     const std::vector<AM_MEDIA_TYPE>& offered, const std::vector<AM_MEDIA_TYPE>& accepted) noexcept
    : m_pOwner(pOwner), m_Direction(direction), m_Offered(CopyTypes(offered)), m_Accepted(CopyTypes(accepted)) {
    CopyGraphName(m_szName, pszName);
}

CGraphPin::~CGraphPin() {
    FreeTypes(m_Offered);
    FreeTypes(m_Accepted);
    FreeMediaTypeContents(&m_ConnectionType);
}

IObject* CGraphPin::QueryInterface(InterfaceId nId) {
    return nId == IID_GraphPin || nId == IID_Object ? Iface<IPin>() : nullptr;
}

bool CGraphPin::IsConnected() noexcept {
    CAutoLock lock(ObjectLock());
    return bool(m_pPeer);
}

int32_t CGraphPin::TakeConnection(IPin* pPeer, const AM_MEDIA_TYPE& type) noexcept {
    AM_MEDIA_TYPE copy;
    if (GraphFailed(CopyMediaTypeContents(copy, type))) return E_OUTOFMEMORY;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pPeer) {
            m_pPeer = TRef<IPin>(pPeer);
            m_ConnectionType = copy;
            return S_OK;
        }
    }
    FreeMediaTypeContents(&copy);
    return VFW_E_ALREADY_CONNECTED;
}

int32_t CGraphPin::Connect(IPin* pReceive, const AM_MEDIA_TYPE* pType) {
    if (!pReceive) return E_POINTER;
    if (m_Direction != PINDIR_OUTPUT) return VFW_E_CANNOT_CONNECT;
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    // Our own types first, then the ones the receiver offers, each narrowed by the caller's pattern.
    std::vector<AM_MEDIA_TYPE> candidates = CopyTypes(m_Offered);
    TRef<IEnumMediaTypes> pTheirs;
    if (GraphSucceeded(pReceive->EnumMediaTypes(pTheirs.Receive())) && pTheirs) {
        AM_MEDIA_TYPE* pNext = nullptr;
        while (pTheirs->Next(&pNext) == S_OK) {
            AM_MEDIA_TYPE copy;
            const bool bCopied = GraphSucceeded(CopyMediaTypeContents(copy, *pNext));
            DeleteMediaTypeRecord(pNext);
            if (!bCopied) continue;
            try {
                candidates.push_back(copy);
            } catch (...) {
                FreeMediaTypeContents(&copy);
            }
        }
    }
    int32_t nResult = VFW_E_CANNOT_CONNECT;
    for (const AM_MEDIA_TYPE& type : candidates) {
        if (pType && !MediaTypeMatches(*pType, type)) continue;
        if (QueryAccept(&type) != S_OK) continue;
        const int32_t nReceive = pReceive->ReceiveConnection(this, &type);
        if (nReceive == VFW_E_ALREADY_CONNECTED) {
            nResult = nReceive;
            break;
        }
        if (GraphFailed(nReceive)) continue;
        nResult = TakeConnection(pReceive, type);
        if (GraphFailed(nResult)) (void)pReceive->Disconnect();  // keep both ends in agreement
        break;
    }
    FreeTypes(candidates);
    return nResult;
}

int32_t CGraphPin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pType) {
    if (!pConnector || !pType) return E_POINTER;
    if (m_Direction != PINDIR_INPUT) return VFW_E_CANNOT_CONNECT;
    if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
    if (QueryAccept(pType) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    return TakeConnection(pConnector, *pType);
}

int32_t CGraphPin::Disconnect() {
    TRef<IPin> pOldPeer;
    AM_MEDIA_TYPE oldType{};
    {
        CAutoLock lock(ObjectLock());
        if (!m_pPeer) return S_FALSE;
        pOldPeer = std::move(m_pPeer);
        oldType = m_ConnectionType;
        m_ConnectionType = AM_MEDIA_TYPE{};
    }
    // Released outside the lock: the peer may go with its last reference.
    FreeMediaTypeContents(&oldType);
    return S_OK;
}

int32_t CGraphPin::ConnectedTo(IPin** ppPin) {
    if (!ppPin) return E_POINTER;
    CAutoLock lock(ObjectLock());
    *ppPin = nullptr;
    if (!m_pPeer) return VFW_E_NOT_CONNECTED;
    m_pPeer->AddRef();
    *ppPin = m_pPeer.Get();
    return S_OK;
}

int32_t CGraphPin::ConnectionMediaType(AM_MEDIA_TYPE* pType) {
    if (!pType) return E_POINTER;
    CAutoLock lock(ObjectLock());
    *pType = AM_MEDIA_TYPE{};
    if (!m_pPeer) return VFW_E_NOT_CONNECTED;
    return CopyMediaTypeContents(*pType, m_ConnectionType);
}

int32_t CGraphPin::QueryPinInfo(PIN_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    CAutoLock lock(ObjectLock());
    pInfo->pFilter = m_pOwner;
    if (m_pOwner) m_pOwner->AddRef();
    pInfo->dir = m_Direction;
    CopyGraphName(pInfo->achName, m_szName);
    return S_OK;
}

int32_t CGraphPin::QueryDirection(PIN_DIRECTION* pDirection) {
    if (!pDirection) return E_POINTER;
    *pDirection = m_Direction;
    return S_OK;
}

int32_t CGraphPin::QueryAccept(const AM_MEDIA_TYPE* pType) {
    if (!pType) return S_FALSE;
    if (m_Accepted.empty()) return S_OK;
    for (const AM_MEDIA_TYPE& pattern : m_Accepted) {
        if (MediaTypeMatches(pattern, *pType)) return S_OK;
    }
    return S_FALSE;
}

int32_t CGraphPin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    auto* pEnum = new (std::nothrow) CMediaTypeEnumerator(m_Offered);
    if (!pEnum) return E_OUTOFMEMORY;
    pEnum->AddRef();
    *ppEnum = pEnum;
    return S_OK;
}

void CGraphPin::DetachOwner() noexcept {
    CAutoLock lock(ObjectLock());
    m_pOwner = nullptr;
}

// ---- filter --------------------------------------------------------------------------------------

CGraphFilter::~CGraphFilter() {
    for (TRef<CGraphPin>& pPin : m_Pins) pPin->DetachOwner();
}

IObject* CGraphFilter::QueryInterface(InterfaceId nId) {
    return nId == IID_GraphBaseFilter || nId == IID_Object ? Iface<IBaseFilter>() : nullptr;
}

int32_t CGraphFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    std::vector<IPin*> pins;
    try {
        for (TRef<CGraphPin>& pPin : m_Pins) pins.push_back(pPin.Get());
    } catch (...) {
        *ppEnum = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppEnum = NewPinEnumerator(pins);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

int32_t CGraphFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    CopyGraphName(pInfo->achName, m_szName);
    pInfo->pGraph = m_pGraph;
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

int32_t CGraphFilter::JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pszName) {
    m_pGraph = pGraph;
    CopyGraphName(m_szName, pGraph ? pszName : nullptr);
    return S_OK;
}

int32_t CGraphFilter::GetClassID(GUID* pClassId) {
    if (!pClassId) return E_POINTER;
    *pClassId = m_ClassId;
    return S_OK;
}

int32_t CGraphFilter::AddPin(PIN_DIRECTION direction, const char16_t* pszName, const std::vector<AM_MEDIA_TYPE>& offered,
                             const std::vector<AM_MEDIA_TYPE>& accepted) noexcept {
    auto* pPin = new (std::nothrow) CGraphPin(this, direction, pszName, offered, accepted);
    if (!pPin) return E_OUTOFMEMORY;
    TRef<CGraphPin> pRef(pPin);
    try {
        m_Pins.push_back(std::move(pRef));
    } catch (...) {
        pPin->DetachOwner();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

IEnumPins* NewPinEnumerator(const std::vector<IPin*>& pins) noexcept {
    std::vector<TRef<IPin>> shared;
    try {
        for (IPin* pPin : pins) shared.emplace_back(pPin);
    } catch (...) {
        return nullptr;
    }
    return TGraphEnumerator<IEnumPins, IPin, IID_GraphEnumPins>::Make(std::move(shared));
}

IObject* MakeNullRenderer() noexcept {
    auto* pFilter = new (std::nothrow) CGraphFilter(CLSID_NullRenderer);
    if (!pFilter) return nullptr;
    TRef<IBaseFilter> pRef(pFilter);
    if (GraphFailed(pFilter->AddPin(PINDIR_INPUT, u"In", {}))) return nullptr;
    return pRef.Detach();
}
