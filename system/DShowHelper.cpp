// DShowHelper.cpp: the toolbox object, devices, pins and media types, and the class bindings.
#include "system/DShowHelper.h"

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"
#include "system/CaptureDevices.h"
#include "system/FilterGraph.h"
#include "system/GraphClasses.h"
#include "system/GraphFilter.h"
#include "system/GraphWalk.h"
#include "system/ICreateDevEnum.h"
#include "system/IEnumMediaTypes.h"
#include "system/IEnumMoniker.h"
#include "system/IMoniker.h"
#include "system/IPropertyBag.h"

CDShowHelper::CDShowHelper() noexcept { (void)EnsureTunedKeys(); }  // retried at the first InitTuner

CDShowHelper::~CDShowHelper() { ClearKeptFilters(); }

IObject* CDShowHelper::QueryInterface(InterfaceId nId) {
    if (nId == IID_DShowHelper || nId == IID_Object) return Iface<IDShowHelper>();
    return ClassInfoFor(nId);
}

// ---- exclusion list, renderer factory, kept filters ---------------------------------------------

void CDShowHelper::AddExcludedFilter(const GUID& clsid) {
    CAutoLock lock(ObjectLock());
    if (m_nExcludedCount >= kMaxExcluded) return;
    m_aExcludedClsids[m_nExcludedCount++] = clsid;
}

bool CDShowHelper::IsExcludedFilter(const GUID& clsid) {
    CAutoLock lock(ObjectLock());
    for (int32_t i = 0; i < m_nExcludedCount; ++i) {
        if (GuidEquals(m_aExcludedClsids[i], clsid)) return true;
    }
    return false;
}

void CDShowHelper::SetRendererFactory(PfnMakeRenderer pfnMake) {
    CAutoLock lock(ObjectLock());
    m_pfnRendererFactory = pfnMake;
}

void CDShowHelper::KeepFilter(IBaseFilter* pFilter, const GUID& clsid) {
    if (!pFilter) return;
    CAutoLock lock(ObjectLock());
    for (const GUID& kept : m_aKeptClsids) {
        if (GuidEquals(kept, clsid)) return;
    }
    try {
        m_aKeptClsids.push_back(clsid);
        try {
            m_aKeptFilters.emplace_back(pFilter);
        } catch (...) {
            m_aKeptClsids.pop_back();  // the two lists stay parallel
        }
    } catch (...) {
        // Out of memory: the filter is simply not kept; it stays in its graph.
    }
}

int32_t CDShowHelper::KeptFilterCount() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_aKeptFilters.size());
}

void CDShowHelper::ClearKeptFilters() {
    std::vector<TRef<IBaseFilter>> released;
    {
        CAutoLock lock(ObjectLock());
        released.swap(m_aKeptFilters);
        m_aKeptClsids.clear();
    }
    // The filters go outside the lock: a last release may run a filter's destructor.
}

// ---- media types ----------------------------------------------------------------------------------

void CDShowHelper::FreeMediaType(AM_MEDIA_TYPE* pType) { FreeMediaTypeContents(pType); }

void CDShowHelper::DeleteMediaType(AM_MEDIA_TYPE* pType) { DeleteMediaTypeRecord(pType); }

int32_t CDShowHelper::GetMediaType(IPin* pPin, AM_MEDIA_TYPE** ppType, int32_t nIndex) {
    if (!pPin || !ppType) return E_POINTER;
    *ppType = nullptr;
    TRef<IEnumMediaTypes> pEnum;
    const int32_t nResult = pPin->EnumMediaTypes(pEnum.Receive());
    if (GraphFailed(nResult)) return nResult;
    if (!pEnum || nIndex < 0) return E_FAIL;
    AM_MEDIA_TYPE* pType = nullptr;
    for (int32_t i = 0; pEnum->Next(&pType) == S_OK && pType; ++i) {
        if (i == nIndex) {
            *ppType = pType;
            return S_OK;
        }
        DeleteMediaTypeRecord(pType);
        pType = nullptr;
    }
    return E_FAIL;
}

int32_t CDShowHelper::PinHasMediaType(IPin* pPin, const AM_MEDIA_TYPE* pPattern) {
    if (!pPin || !pPattern) return E_POINTER;
    return PinOffers(pPin, *pPattern) ? S_OK : E_FAIL;
}

// ---- pins -----------------------------------------------------------------------------------------

int32_t CDShowHelper::GetPin(IBaseFilter* pFilter, PIN_DIRECTION direction, IPin** ppPin, int32_t nIndex) {
    if (ppPin) *ppPin = nullptr;
    if (!pFilter || !ppPin) return E_POINTER;
    try {
        std::vector<TRef<IPin>> pins = PinsOf(pFilter, direction);
        if (nIndex < 0 || size_t(nIndex) >= pins.size()) return S_FALSE;
        *ppPin = pins[size_t(nIndex)].Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::CountPins(IBaseFilter* pFilter, int32_t nDirection) {
    if (!pFilter) return 0;
    try {
        int32_t nCount = 0;
        for (const TRef<IPin>& pPin : PinsOf(pFilter)) {
            if (nDirection == -1 || int32_t(DirectionOf(pPin.Get())) == nDirection) ++nCount;
        }
        return nCount;
    } catch (...) {
        return 0;
    }
}

int32_t CDShowHelper::FindVideoAudioPinIndexes(IBaseFilter* pFilter, int32_t* pnVideo, int32_t* pnAudio) {
    if (!pFilter || !pnVideo) return E_POINTER;
    *pnVideo = -1;
    if (pnAudio) *pnAudio = -1;
    int32_t nResult = S_OK;
    for (int32_t i = 0;; ++i) {
        if (*pnVideo >= 0 && (!pnAudio || *pnAudio >= 0)) break;
        TRef<IPin> pPin;
        nResult = GetPin(pFilter, PINDIR_OUTPUT, pPin.Receive(), i);
        if (nResult != S_OK) break;
        TRef<IEnumMediaTypes> pEnum;
        nResult = pPin->EnumMediaTypes(pEnum.Receive());
        if (GraphFailed(nResult) || !pEnum) continue;
        AM_MEDIA_TYPE* pType = nullptr;
        while (pEnum->Next(&pType) == S_OK && pType) {
            if (*pnVideo < 0 && GuidEquals(pType->majortype, MEDIATYPE_Video)) *pnVideo = i;
            if (pnAudio && *pnAudio < 0 && GuidEquals(pType->majortype, MEDIATYPE_Audio)) *pnAudio = i;
            DeleteMediaTypeRecord(pType);
            pType = nullptr;
        }
    }
    return *pnVideo < 0 ? E_FAIL : nResult;
}

bool CDShowHelper::GetConnectedFilter(IPin* pPin, IBaseFilter** ppFilter) {
    if (!ppFilter) return false;
    *ppFilter = nullptr;
    TRef<IPin> pPeer = PeerOf(pPin);
    if (!pPeer) return false;
    *ppFilter = FilterOf(pPeer.Get()).Detach();
    return *ppFilter != nullptr;
}

std::u16string CDShowHelper::FilterName(IBaseFilter* pFilter) {
    FILTER_INFO info{};
    if (!pFilter || GraphFailed(pFilter->QueryFilterInfo(&info))) return {};
    if (info.pGraph) info.pGraph->Release();
    return std::u16string(info.achName);
}

void CDShowHelper::GetFilterName(IWideString** ppOut, IBaseFilter* pFilter) {
    try {
        SetWideOut(ppOut, FilterName(pFilter));
    } catch (...) {
        SetWideOut(ppOut, std::u16string());
    }
}

// ---- devices ----------------------------------------------------------------------------------------

void CDShowHelper::GetFriendlyName(IWideString** ppOut, IMoniker* pMoniker) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pMoniker) return;
    TRef<IObject> pStorage;
    if (GraphFailed(pMoniker->BindToStorage(IID_GraphPropertyBag, pStorage.Receive()))) return;
    IPropertyBag* pBag = QueryAs<IPropertyBag>(pStorage.Get());
    if (!pBag) return;
    VARIANT value;
    VariantInit(&value);
    if (GraphSucceeded(pBag->Read(u"FriendlyName", &value)) && value.vt == VT_BSTR && value.bstrVal) {
        TRef<IWideString> pName;
        MakeWideString(pName, value.bstrVal);
        *ppOut = pName.Detach();
    }
    VariantClear(&value);
}

void CDShowHelper::GetDeviceDisplayName(IWideString** ppOut, IMoniker* pMoniker) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pMoniker) return;
    char16_t* pszName = nullptr;
    if (GraphFailed(pMoniker->GetDisplayName(&pszName)) || !pszName) return;
    int32_t nLength = 0;
    int32_t nBrace = -1;
    for (; pszName[nLength]; ++nLength) {
        if (nBrace < 0 && pszName[nLength] == u'{') nBrace = nLength;
    }
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, pszName, nBrace > 0 ? nBrace : nLength);
    TaskMemFree(pszName);
    *ppOut = pText.Detach();
}

void CDShowHelper::EnumerateDeviceNames(IEnumerator** ppOut, const GUID& category) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pNames;
    if (!CreateInstanceById(pNames)) return;
    TRef<ICreateDevEnum> pDevices;
    if (GraphSucceeded(GraphCreateInstance(CLSID_SystemDeviceEnum, CLSCTX_INPROC_SERVER, pDevices)) && pDevices) {
        TRef<IEnumMoniker> pMonikers;
        // S_FALSE is an empty category: nothing to walk.
        if (pDevices->CreateClassEnumerator(category, pMonikers.Receive(), 0) == S_OK && pMonikers) {
            TRef<IMoniker> pMoniker;
            while (pMonikers->Next(pMoniker.Receive()) == S_OK && pMoniker) {
                TRef<IWideString> pName;
                GetFriendlyName(pName.Receive(), pMoniker.Get());
                if (pName && pNames->Add(pName.Get()) < 0) break;  // out of memory: list what we have
            }
        }
    }
    pNames->GetEnumerator(ppOut);
}

// ---- class bindings ---------------------------------------------------------------------------------

void RegisterDShowHelperClass() noexcept {
    BindRegisteredClass(IID_DShowHelper, 0, ConstructClass<CDShowHelper>);
    BindGraphClass(CLSID_SystemDeviceEnum, MakeSystemDeviceEnum);
    BindGraphClass(CLSID_FilterGraph, MakeFilterGraph);
    BindGraphClass(CLSID_NullRenderer, MakeNullRenderer);
}
