// IEnumMediaTypes.h: the media types a pin offers.
#pragma once
#include "system/GraphTypes.h"

// A snapshot of a pin's types, walked once (Reset starts again).
class IEnumMediaTypes : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphEnumMediaTypes;
    // Slot 2: the next type as a new record (NewMediaType) that the caller deletes. S_OK; S_FALSE
    // past the last one (*ppType null); E_POINTER; E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t Next(AM_MEDIA_TYPE** ppType) = 0;
    // Slot 3: back before the first type. S_OK.
    virtual int32_t Reset() = 0;
};
