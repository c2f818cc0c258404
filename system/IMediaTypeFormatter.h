// IMediaTypeFormatter.h: the media-type formatter (297): prints media-type objects and reads
// audio and video formats for the media filters.
#pragma once
#include "kernel/IObject.h"
#include "system/MediaFormats.h"

class IWideString;

// Describes media-type objects and reads their formats. No class of the program implements it:
// callers create it by id and handle a null result.
class IMediaTypeFormatter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeFormatter;
    // Slot 2: the description with a reference, or null.
    virtual void FormatMediaType(IWideString** ppOut, IObject* pMediaType) = 0;
    // Slot 3: the filter interface (IMediaFilter, 272) through which samples are pushed to
    // pObject, with a reference for the caller; null when pObject takes no samples.
    virtual void GetFilterOf(IObject** ppOut, IObject* pObject) = 0;
    // Slot 4: fills rOut from a wave-format block (nFlags 0). XRES_OK; negative when the block
    // describes no usable audio.
    [[nodiscard]] virtual int32_t ReadAudioFormat(AudioFormat& rOut, const WAVEFORMATEX* pFormat, int32_t nFlags) = 0;
    // Slot 5: the wave format tag of an audio subtype; 0 when it has none.
    virtual int32_t WaveTagFromSubtype(const GUID& subtype) = 0;
    // Slot 6: reads the picture size, compression and layout values of a video media type
    // (nFlags 0). XRES_OK; negative when the type describes no picture.
    [[nodiscard]] virtual int32_t ReadPictureInfo(int32_t nFlags, const AM_MEDIA_TYPE* pType, PictureInfo& rOut) = 0;
    // Slot 7: fills rOut for a picture of the given size, layout values and flag. XRES_OK;
    // negative for a size or layout it cannot describe.
    [[nodiscard]] virtual int32_t MakeVideoFormat(VideoFormat& rOut, MediaSizePair size, MediaSizePair values,
                                                  int32_t nValue, bool bFlag) = 0;
    // Slot 8: the codec id of a compression code; 0 when no codec decodes it.
    virtual int32_t CodecIdFromCompression(uint32_t nCompression) = 0;
    // Slot 9: the group of a media track (*pnGroup) and the second value the track numbering
    // records with it (*pnValue). XRES_OK; negative when the track belongs to no group.
    [[nodiscard]] virtual int32_t GetTrackGroup(IObject* pTrack, int32_t* pnGroup, int32_t* pnValue) = 0;
};
