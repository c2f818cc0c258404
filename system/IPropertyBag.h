// IPropertyBag.h: named properties of a device.
#pragma once
#include "system/GraphTypes.h"

// Named values of a device ("FriendlyName", "DevicePath").
class IPropertyBag : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphPropertyBag;
    // Slot 2: the value of the property into *pValue (which the caller clears with VariantClear).
    // S_OK; E_INVALIDARG for an unknown name; E_POINTER; E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t Read(const char16_t* pszName, VARIANT* pValue) = 0;
};
