// CaptureDevices.h: the system device enumerator of the capture-graph layer over the machine's
// video4linux nodes, and the filters of those devices.
#pragma once
#include <string>
#include <vector>

#include "kernel/ObjectBase.h"
#include "platform/V4L2Devices.h"
#include "system/GraphFilter.h"
#include "system/IAMTVTuner.h"
#include "system/ICreateDevEnum.h"
#include "system/IKsPropertySet.h"

// Queries the capabilities of one device file (QueryV4L2Caps on the machine; tests give a table).
using PfnQueryV4L2Caps = int32_t (*)(const std::string& sDevice, SV4L2Caps& rOut);

// Lists the devices of a category: the video input category gives the capture nodes, the TV tuner
// category the nodes with a tuner, any other category nothing. Nodes are read below a root folder
// ("/" for the machine) at each CreateClassEnumerator, in node-number order; a node whose
// capabilities cannot be read is left out (nothing says it captures). Holds no state after it was
// built, so any thread may use it.
class CSystemDeviceEnum final : public TObject<ICreateDevEnum> {
public:
    CSystemDeviceEnum(std::string sRoot, PfnQueryV4L2Caps pfnQuery) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t CreateClassEnumerator(const GUID& category, IEnumMoniker** ppEnum, uint32_t nFlags) override;

private:
    const std::string m_sRoot;
    const PfnQueryV4L2Caps m_pfnQuery;
};

// One device as its moniker and property bag describe it.
struct SCaptureDevice {
    std::string sFriendlyName;  // sysfs name, or the driver's card name when sysfs has none
    std::string sDevice;        // the device file
    GUID category;
    bool bTuner = false;
};

// A device enumerator on the machine (SystemRootFolder(), real capability queries), with one
// reference; what the class id of the system device enumerator is bound to.
IObject* MakeSystemDeviceEnum() noexcept;
// The same below another root with another capability query.
IObject* MakeSystemDeviceEnumAt(const std::string& sRoot, PfnQueryV4L2Caps pfnQuery) noexcept;

// The tuner of a video4linux node as a filter without pins: IAMTVTuner for the mode and inputs
// (there are no channel plans: PutChannel gives E_NOTIMPL), IKsPropertySet for the tuner property
// set (mode capabilities from VIDIOC_G_TUNER, frequency through VIDIOC_S_FREQUENCY). Frequencies are
// in the driver's units. The object lock guards the mode and input settings.
class CV4L2TunerFilter final : public TLockableObject<IBaseFilter, IAMTVTuner, IKsPropertySet> {
public:
    explicit CV4L2TunerFilter(std::string sDevice) noexcept : m_sDevice(std::move(sDevice)) {}

    IObject* QueryInterface(InterfaceId nId) override;
    // IBaseFilter
    int32_t EnumPins(IEnumPins** ppEnum) override;
    int32_t QueryFilterInfo(FILTER_INFO* pInfo) override;
    int32_t JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pszName) override;
    int32_t GetClassID(GUID* pClassId) override;
    // IAMTVTuner
    int32_t PutMode(int32_t nMode) override;
    int32_t PutInputType(int32_t nIndex, int32_t nType) override;
    int32_t PutCountryCode(int32_t nCountry) override;
    int32_t PutChannel(int32_t nChannel, int32_t nVideoSub, int32_t nAudioSub) override;
    // IKsPropertySet
    int32_t Set(const GUID& set, uint32_t nId, const void* pInstance, uint32_t nInstance, const void* pData,
                uint32_t nData) override;
    int32_t Get(const GUID& set, uint32_t nId, const void* pInstance, uint32_t nInstance, void* pData, uint32_t nData,
                uint32_t* pnReturned) override;
    int32_t QuerySupported(const GUID& set, uint32_t nId, uint32_t* pnSupport) override;

private:
    const std::string m_sDevice;
    IFilterGraph* m_pGraph = nullptr;  // not counted: the graph holds the filter
    char16_t m_szName[kGraphNameChars] = {};
    int32_t m_nCountry = 0;            // under the lock; kept for callers, no plan uses it
    int32_t m_nInputType = TunerInputCable;
};
