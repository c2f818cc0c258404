// MediaFormats.h: the audio and video format records that the media-type services fill and the
// media filters read, beside the capture-graph records of GraphTypes.h.
#pragma once
#include <cstdint>

#include "system/GraphTypes.h"

// The wave-format block of an audio media type (the format block of FORMAT_WaveFormatEx);
// cbSize extra bytes follow it in the block.
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

// The wave format tag of MPEG audio.
inline constexpr int32_t WAVE_FORMAT_MPEG = 80;

// The format type of a media type whose format block is a WAVEFORMATEX.
inline constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// MPEG-2 audio, decoded with the MPEG audio wave tag.
inline constexpr GUID MEDIASUBTYPE_MPEG2_AUDIO = {0xE06D802B, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};

// An audio format as the audio filters compare and copy it.
struct AudioFormat {
    int32_t nSamplesPerSec;
    int32_t nBitsPerSample;
    int32_t nChannels;
    int32_t nBlockAlign;  // bytes per sample frame
    int32_t nExtra;       // filled by the media-type formatter; compared and copied with the rest
};

// A planar picture layout. The video decoder reads the fields up to nPlaneSize2 and copies the
// rest; offsets and sizes are in bytes, strides in bytes per row.
struct VideoFormat {
    int32_t nKind;
    int32_t nWidth;
    int32_t nHeight;
    int32_t nLumaStride;
    int32_t nChromaStride;
    int32_t nChromaOffset1;  // from the first luma byte to the first chroma plane
    int32_t nChromaOffset2;  // from the first luma byte to the second chroma plane
    int32_t nReserved1;
    int32_t nReserved2;
    int32_t nFrameBytes;
    int32_t nPlaneSize1;
    int32_t nPlaneSize2;
    int32_t rgExtra[4];      // the formatter's own fields, copied only
};

// What the formatter reads of a compressed video media type.
struct PictureInfo {
    int32_t nWidth;
    int32_t nHeight;         // negative for top-down pictures; the magnitude is the height
    uint32_t nCompression;   // the compression code (a four-character code)
    int32_t nValue1;
    int32_t nValue2;
    int32_t nValue3;
};

// A width and height (or two values) handed to MakeVideoFormat.
struct MediaSizePair {
    int32_t nFirst;
    int32_t nSecond;
};
