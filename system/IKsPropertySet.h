// IKsPropertySet.h: properties of a device by property set.
#pragma once
#include "system/GraphTypes.h"

// Support bits of QuerySupported.
enum : uint32_t { KSPROPERTY_SUPPORT_GET = 1, KSPROPERTY_SUPPORT_SET = 2 };

// Properties of a device driver, addressed by a property set GUID and a property id. Instance
// data qualify the request; property data carry the value. Sizes are in bytes.
class IKsPropertySet : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphKsPropertySet;
    // Slot 2: sets a property. S_OK; E_NOTIMPL for an unknown property; E_POINTER;
    // E_INVALIDARG for short data; the driver's failure.
    [[nodiscard]] virtual int32_t Set(const GUID& set, uint32_t nId, const void* pInstance, uint32_t nInstance,
                                      const void* pData, uint32_t nData) = 0;
    // Slot 3: reads a property into pData; *pnReturned bytes written. Codes as Set.
    [[nodiscard]] virtual int32_t Get(const GUID& set, uint32_t nId, const void* pInstance, uint32_t nInstance,
                                      void* pData, uint32_t nData, uint32_t* pnReturned) = 0;
    // Slot 4: the KSPROPERTY_SUPPORT_ bits of a property into *pnSupport. S_OK; E_NOTIMPL for an
    // unknown property; E_POINTER.
    [[nodiscard]] virtual int32_t QuerySupported(const GUID& set, uint32_t nId, uint32_t* pnSupport) = 0;
};
