// CaptureDevices.cpp: device monikers, their property bags and filters over video4linux nodes.
#include "system/CaptureDevices.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/SystemFiles.h"
#include "platform/XResult.h"
#include "system/GraphEnumerator.h"
#include "system/IEnumMoniker.h"
#include "system/IEnumPins.h"
#include "system/IFilterGraph.h"
#include "system/IMoniker.h"
#include "system/IPropertyBag.h"
#include "system/TunerProperties.h"
#include "system/Utf8Text.h"

namespace {

// Class ids of the device filters made here.
constexpr GUID kClsidV4L2Capture = {0x3C5E8A0B, 0x7D4F, 0x4E1A, {0x9B, 0x62, 0x1F, 0x0D, 0x8C, 0x47, 0xA5, 0x13}};
constexpr GUID kClsidV4L2Tuner = {0x3C5E8A0C, 0x7D4F, 0x4E1A, {0x9B, 0x62, 0x1F, 0x0D, 0x8C, 0x47, 0xA5, 0x13}};

// UTF-8 (names from sysfs and drivers) as UTF-16; empty when memory runs out.
std::u16string WideOf(const std::string& s) {
    TRef<IWideString> p = WideOfUtf8(s);
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

std::u16string GuidText(const GUID& g) {
    char sz[40];
    std::snprintf(sz, sizeof(sz), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return WideOf(sz);
}

class CDevicePropertyBag final : public TObject<IPropertyBag> {
public:
    explicit CDevicePropertyBag(const SCaptureDevice& device) : m_Device(device) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_GraphPropertyBag || nId == IID_Object ? Iface<IPropertyBag>() : nullptr;
    }
    int32_t Read(const char16_t* pszName, VARIANT* pValue) override {
        if (!pszName || !pValue) return E_POINTER;
        VariantInit(pValue);
        const std::u16string_view name(pszName);
        std::u16string text;
        try {
            if (name == u"FriendlyName" && !m_Device.sFriendlyName.empty()) {
                text = WideOf(m_Device.sFriendlyName);
            } else if (name == u"DevicePath") {
                text = WideOf(m_Device.sDevice);
            } else {
                return E_INVALIDARG;
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        pValue->bstrVal = TaskStringCopy(text.data(), text.size());
        if (!pValue->bstrVal) return E_OUTOFMEMORY;
        pValue->vt = VT_BSTR;
        return S_OK;
    }

private:
    const SCaptureDevice m_Device;
};

class CDeviceMoniker final : public TObject<IMoniker> {
public:
    explicit CDeviceMoniker(const SCaptureDevice& device) : m_Device(device) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_GraphMoniker || nId == IID_Object ? Iface<IMoniker>() : nullptr;
    }
    int32_t BindToStorage(InterfaceId nId, IObject** ppOut) override {
        if (!ppOut) return E_POINTER;
        *ppOut = nullptr;
        if (nId != IID_GraphPropertyBag && nId != IID_Object) return E_NOINTERFACE;
        CDevicePropertyBag* pBag = nullptr;
        try {
            pBag = new CDevicePropertyBag(m_Device);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        pBag->AddRef();
        *ppOut = pBag->QueryInterface(nId);
        return S_OK;
    }
    // "@device:v4l2:" + device file + "#" + category: the text before the category names the device.
    int32_t GetDisplayName(char16_t** ppName) override {
        if (!ppName) return E_POINTER;
        *ppName = nullptr;
        std::u16string text;
        try {
            text = u"@device:v4l2:" + WideOf(m_Device.sDevice) + u"#" + GuidText(m_Device.category);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        *ppName = TaskStringCopy(text.data(), text.size());
        return *ppName ? S_OK : E_OUTOFMEMORY;
    }
    int32_t BindToObject(InterfaceId nId, IObject** ppOut) override {
        if (!ppOut) return E_POINTER;
        *ppOut = nullptr;
        TRef<IObject> pFilter;
        if (m_Device.bTuner) {
            CV4L2TunerFilter* pTuner = nullptr;
            try {
                pTuner = new CV4L2TunerFilter(m_Device.sDevice);
            } catch (...) {
                return E_OUTOFMEMORY;
            }
            pFilter = TRef<IObject>(static_cast<IBaseFilter*>(pTuner));
        } else {
            auto* pCapture = new (std::nothrow) CGraphFilter(kClsidV4L2Capture);
            if (!pCapture) return E_OUTOFMEMORY;
            pFilter = TRef<IObject>(static_cast<IBaseFilter*>(pCapture));
            const AM_MEDIA_TYPE video = MakeMediaType(MEDIATYPE_Video, GUID_NULL, GUID_NULL);
            if (GraphFailed(pCapture->AddPin(PINDIR_OUTPUT, u"Capture", {video}))) return E_OUTOFMEMORY;
        }
        IObject* pAnswer = pFilter->QueryInterface(nId);
        if (!pAnswer) return E_NOINTERFACE;
        pAnswer->AddRef();
        *ppOut = pAnswer;
        return S_OK;
    }

private:
    const SCaptureDevice m_Device;
};

// The graph layer's failure for a failed device call.
int32_t GraphResultOf(int32_t nXResult) noexcept {
    if (nXResult >= 0) return S_OK;
    if (nXResult == XRES_INVALIDARG) return E_INVALIDARG;
    return E_FAIL;
}

}  // namespace

// ---- device enumerator ---------------------------------------------------------------------------

CSystemDeviceEnum::CSystemDeviceEnum(std::string sRoot, PfnQueryV4L2Caps pfnQuery) noexcept
    : m_sRoot(std::move(sRoot)), m_pfnQuery(pfnQuery ? pfnQuery : QueryV4L2Caps) {}

IObject* CSystemDeviceEnum::QueryInterface(InterfaceId nId) {
    return nId == IID_GraphCreateDevEnum || nId == IID_Object ? Iface<ICreateDevEnum>() : nullptr;
}

int32_t CSystemDeviceEnum::CreateClassEnumerator(const GUID& category, IEnumMoniker** ppEnum, uint32_t) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    const bool bCapture = GuidEquals(category, CLSID_VideoInputDeviceCategory);
    const bool bTuner = GuidEquals(category, KSCATEGORY_TVTUNER);
    if (!bCapture && !bTuner) return S_FALSE;
    std::vector<TRef<IMoniker>> monikers;
    try {
        std::vector<SV4L2Node> nodes;
        if (ListV4L2Nodes(m_sRoot, nodes) < 0) return S_FALSE;
        for (const SV4L2Node& node : nodes) {
            SV4L2Caps caps;
            if (m_pfnQuery(node.sDevice, caps) < 0) continue;
            if (bCapture ? !IsV4L2CaptureNode(caps) : !IsV4L2TunerNode(caps)) continue;
            SCaptureDevice device;
            device.sFriendlyName = node.sName.empty() ? caps.sCard : node.sName;
            device.sDevice = node.sDevice;
            device.category = category;
            device.bTuner = bTuner;
            auto* pMoniker = new CDeviceMoniker(device);
            monikers.emplace_back(pMoniker);
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (monikers.empty()) return S_FALSE;
    *ppEnum = TGraphEnumerator<IEnumMoniker, IMoniker, IID_GraphEnumMoniker>::Make(std::move(monikers));
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

IObject* MakeSystemDeviceEnumAt(const std::string& sRoot, PfnQueryV4L2Caps pfnQuery) noexcept {
    CSystemDeviceEnum* pEnum = nullptr;
    try {
        pEnum = new CSystemDeviceEnum(sRoot, pfnQuery);
    } catch (...) {
        return nullptr;
    }
    pEnum->AddRef();
    return static_cast<ICreateDevEnum*>(pEnum);
}

IObject* MakeSystemDeviceEnum() noexcept {
    try {
        return MakeSystemDeviceEnumAt(SystemRootFolder(), QueryV4L2Caps);
    } catch (...) {
        return nullptr;
    }
}

// ---- tuner filter ---------------------------------------------------------------------------------

IObject* CV4L2TunerFilter::QueryInterface(InterfaceId nId) {
    if (nId == IID_GraphBaseFilter || nId == IID_Object) return Iface<IBaseFilter>();
    if (nId == IID_GraphTVTuner) return Iface<IAMTVTuner>();
    if (nId == IID_GraphKsPropertySet) return Iface<IKsPropertySet>();
    return nullptr;
}

int32_t CV4L2TunerFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = NewPinEnumerator({});
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

int32_t CV4L2TunerFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    CAutoLock lock(ObjectLock());
    CopyGraphName(pInfo->achName, m_szName);
    pInfo->pGraph = m_pGraph;
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

int32_t CV4L2TunerFilter::JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pszName) {
    CAutoLock lock(ObjectLock());
    m_pGraph = pGraph;
    CopyGraphName(m_szName, pGraph ? pszName : nullptr);
    return S_OK;
}

int32_t CV4L2TunerFilter::GetClassID(GUID* pClassId) {
    if (!pClassId) return E_POINTER;
    *pClassId = kClsidV4L2Tuner;
    return S_OK;
}

int32_t CV4L2TunerFilter::PutMode(int32_t nMode) {
    if (nMode != AMTUNER_MODE_TV) return E_INVALIDARG;
    SV4L2Tuner tuner;
    const int32_t nResult = GetV4L2Tuner(m_sDevice, 0, tuner);
    if (nResult < 0) return GraphResultOf(nResult);
    return tuner.nType == 2 ? S_OK : E_INVALIDARG;  // 2: an analog TV tuner
}

int32_t CV4L2TunerFilter::PutInputType(int32_t nIndex, int32_t nType) {
    if (nIndex != 0 || (nType != TunerInputCable && nType != TunerInputAntenna)) return E_INVALIDARG;
    CAutoLock lock(ObjectLock());
    m_nInputType = nType;  // video4linux tunes cable and antenna alike
    return S_OK;
}

int32_t CV4L2TunerFilter::PutCountryCode(int32_t nCountry) {
    CAutoLock lock(ObjectLock());
    m_nCountry = nCountry;
    return S_OK;
}

int32_t CV4L2TunerFilter::PutChannel(int32_t, int32_t, int32_t) { return E_NOTIMPL; }

int32_t CV4L2TunerFilter::QuerySupported(const GUID& set, uint32_t nId, uint32_t* pnSupport) {
    if (!pnSupport) return E_POINTER;
    *pnSupport = 0;
    if (!GuidEquals(set, PROPSETID_TUNER)) return E_NOTIMPL;
    if (nId == KSPROPERTY_TUNER_MODE_CAPS) {
        *pnSupport = KSPROPERTY_SUPPORT_GET;
    } else if (nId == KSPROPERTY_TUNER_FREQUENCY) {
        *pnSupport = KSPROPERTY_SUPPORT_SET;
    } else {
        return E_NOTIMPL;
    }
    return S_OK;
}

int32_t CV4L2TunerFilter::Get(const GUID& set, uint32_t nId, const void*, uint32_t, void* pData, uint32_t nData,
                              uint32_t* pnReturned) {
    if (!pData) return E_POINTER;
    if (pnReturned) *pnReturned = 0;
    if (!GuidEquals(set, PROPSETID_TUNER) || nId != KSPROPERTY_TUNER_MODE_CAPS) return E_NOTIMPL;
    if (nData < sizeof(KSPROPERTY_TUNER_MODE_CAPS_S)) return E_INVALIDARG;
    SV4L2Tuner tuner;
    const int32_t nResult = GetV4L2Tuner(m_sDevice, 0, tuner);
    if (nResult < 0) return GraphResultOf(nResult);
    KSPROPERTY_TUNER_MODE_CAPS_S caps;
    std::memcpy(&caps, pData, sizeof(caps));
    caps.Mode = KSPROPERTY_TUNER_MODE_TV;
    caps.StandardsSupported = 0;
    caps.MinFrequency = tuner.nRangeLow;
    caps.MaxFrequency = tuner.nRangeHigh;
    caps.TuningGranularity = 1;
    caps.NumberOfInputs = 1;
    caps.SettlingTime = 0;
    caps.Strategy = KS_TUNER_STRATEGY_PLL;  // the frequency is set as given
    std::memcpy(pData, &caps, sizeof(caps));
    if (pnReturned) *pnReturned = sizeof(caps);
    return S_OK;
}

int32_t CV4L2TunerFilter::Set(const GUID& set, uint32_t nId, const void*, uint32_t, const void* pData, uint32_t nData) {
    if (!pData) return E_POINTER;
    if (!GuidEquals(set, PROPSETID_TUNER) || nId != KSPROPERTY_TUNER_FREQUENCY) return E_NOTIMPL;
    if (nData < sizeof(KSPROPERTY_TUNER_FREQUENCY_S)) return E_INVALIDARG;
    KSPROPERTY_TUNER_FREQUENCY_S frequency;
    std::memcpy(&frequency, pData, sizeof(frequency));
    SV4L2Tuner tuner;
    int32_t nResult = GetV4L2Tuner(m_sDevice, 0, tuner);
    if (nResult < 0) return GraphResultOf(nResult);
    nResult = SetV4L2Frequency(m_sDevice, 0, tuner.nType, frequency.Frequency);
    return GraphResultOf(nResult);
}
