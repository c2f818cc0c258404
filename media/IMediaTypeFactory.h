// IMediaTypeFactory.h: the media-type factory (298) that makes media-type objects for the filters.
#pragma once
#include "media/IMediaTypeObject.h"
#include "system/MediaFormats.h"

// Makes media-type objects (IMediaTypeObject) from type arguments and format records. No class of
// the program implements it: the filters create it by id and work without it as their classes
// say. Every out result carries one reference for the caller and is null on failure.
class IMediaTypeFactory : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeFactory;

    // Slot 2: the media-type object of a type argument; its format is the one the type describes.
    virtual void MakeTypeObject(IMediaTypeObject** ppOut, IObject* pType) = 0;
    // Slot 3: the media-type object of an audio type argument; its format is an AudioFormat.
    virtual void MakeAudioTypeObject(IMediaTypeObject** ppOut, IObject* pType) = 0;
    // Slot 4: a media-type object describing 16-bit PCM of rFormat.
    virtual void MakeAudioOutputType(IMediaTypeObject** ppOut, const AudioFormat& rFormat) = 0;
    // Slot 5: a media-type object describing pictures of rFormat.
    virtual void MakeVideoOutputType(IMediaTypeObject** ppOut, const VideoFormat& rFormat) = 0;

protected:
    IMediaTypeFactory() = default;
    ~IMediaTypeFactory() = default;
};
