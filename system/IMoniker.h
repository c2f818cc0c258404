// IMoniker.h: the name of a device.
#pragma once
#include "system/GraphTypes.h"

// Names one device of a category and gives its properties and its filter.
class IMoniker : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphMoniker;
    // Slot 2: the device's property storage answering nId (IID_GraphPropertyBag) with a reference.
    // S_OK; E_NOINTERFACE; E_POINTER.
    [[nodiscard]] virtual int32_t BindToStorage(InterfaceId nId, IObject** ppOut) = 0;
    // Slot 3: the display name in TaskMemAlloc memory that the caller frees. S_OK; E_POINTER;
    // E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t GetDisplayName(char16_t** ppName) = 0;
    // Slot 4: the device's filter answering nId, with a reference. S_OK; E_NOINTERFACE;
    // E_POINTER; E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t BindToObject(InterfaceId nId, IObject** ppOut) = 0;
};
