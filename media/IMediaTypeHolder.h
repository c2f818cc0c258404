// IMediaTypeHolder.h: a type argument that carries a media-type object.
#pragma once
#include "media/IMediaTypeObject.h"

// What an audio filter is given as its input type: it yields the media-type object whose format
// is the AM_MEDIA_TYPE of the connection.
class IMediaTypeHolder : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeHolder;

    // Slot 2: the media-type object with one reference for the caller; null when there is none.
    virtual void GetTypeObject(IMediaTypeObject** ppOut) = 0;

protected:
    IMediaTypeHolder() = default;
    ~IMediaTypeHolder() = default;
};
