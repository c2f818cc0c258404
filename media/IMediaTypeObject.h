// IMediaTypeObject.h: a media-type object and its format record.
#pragma once
#include "kernel/IObject.h"

// A media type as the media-type services make it. The format record's shape depends on the
// service that made the object: an AM_MEDIA_TYPE for the converter's objects, an AudioFormat or
// a VideoFormat for the factory's audio and video objects. The record lives as long as the object.
class IMediaTypeObject : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeObject;

    // Slot 2: the format record; null when the object has none.
    virtual const void* GetFormat() = 0;

protected:
    IMediaTypeObject() = default;
    ~IMediaTypeObject() = default;
};

// The format record of p as T; null when p is null or has no format.
template <class T>
const T* FormatOf(IMediaTypeObject* p) noexcept {
    return p ? static_cast<const T*>(p->GetFormat()) : nullptr;
}
