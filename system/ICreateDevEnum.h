// ICreateDevEnum.h: the device enumerator.
#pragma once
#include "system/GraphTypes.h"

class IEnumMoniker;

// Lists the devices of a category.
class ICreateDevEnum : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphCreateDevEnum;
    // Slot 2: the devices of the category. S_OK with an enumerator; S_FALSE (and no enumerator)
    // when the category has no device; E_POINTER; E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t CreateClassEnumerator(const GUID& category, IEnumMoniker** ppEnum, uint32_t nFlags) = 0;
};
