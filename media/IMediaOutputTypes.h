// IMediaOutputTypes.h: the output media types of a media filter (510).
#pragma once
#include "core/IOrlimSmartArray.h"

class IMediaOutputTypes : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaOutputTypes;

    // Slot 2: the output media type with one reference for the caller; null when there is none
    // (no input type yet).
    virtual void GetOutputType(IObject** ppOut) = 0;
    // Slot 3: offers pType as the output type. The filter bases check it (XRES_OK when they can
    // produce it, negative otherwise); the transform base takes it as its output type.
    [[nodiscard]] virtual int32_t CheckOutputType(IObject* pType) = 0;
    // Slot 4: an array (705) of the output types with one reference; null when there is none.
    virtual void GetOutputTypes(IOrlimSmartArray** ppOut) = 0;

protected:
    IMediaOutputTypes() = default;
    ~IMediaOutputTypes() = default;
};
