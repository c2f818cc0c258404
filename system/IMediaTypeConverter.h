// IMediaTypeConverter.h: turns a media-type record into a media-type object.
#pragma once
#include "system/GraphTypes.h"

// Turns the record of a connection into the program's media-type object.
class IMediaTypeConverter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeConverter;
    // Slot 2: the object for the record with a reference, or null when it has none.
    virtual void ConvertMediaType(IObject** ppOut, const AM_MEDIA_TYPE* pType) = 0;
};
