// IMediaTypeConverter.h: turns media-type records and arguments into media-type objects (308).
#pragma once
#include "system/GraphTypes.h"

// Turns the record of a connection, or a type argument of a filter, into the program's
// media-type object. No class of the program implements it: callers create it by id and handle a
// null result.
class IMediaTypeConverter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeConverter;
    // Slot 2: the object for the record with a reference, or null when it has none.
    virtual void ConvertMediaType(IObject** ppOut, const AM_MEDIA_TYPE* pType) = 0;
    // Slot 3: the media-type object (IMediaTypeObject, whose format is an AM_MEDIA_TYPE) for a
    // type argument, with a reference; null when pType describes none.
    virtual void ToTypeObject(IObject** ppOut, IObject* pType) = 0;
};
