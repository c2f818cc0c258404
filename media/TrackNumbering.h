// TrackNumbering.h: numbering media tracks within their groups, through the media type formatter.
#pragma once
#include <cstdint>

class CMemoryBlock;
class IEnumerator;

// One record of NumberTracksByGroup: the track's group, its place among the tracks of that group
// (0 for the first) and the second value the formatter gave for it.
struct STrackNumber {
    int32_t nGroup;
    int32_t nIndex;
    int32_t nValue;
};

// For each track of pTracks, in enumeration order, asks the media type formatter (297,
// IMediaTypeFormatter::GetTrackGroup) for the track's group and second value, counts the earlier
// tracks of the same group and appends an STrackNumber to rOut (so rOut grows by
// 12 bytes a track). The enumerator is walked from its start.
// Results: XRES_OK; XRES_INVALIDARG for a null enumerator; XRES_NOTIMPL when no formatter can be
// created (no class of this program answers 297 unless one is bound); the formatter's negative
// result for a track that belongs to no group; XRES_FAIL when memory ran out. On every failure
// rOut is left as it was.
[[nodiscard]] int32_t NumberTracksByGroup(IEnumerator* pTracks, CMemoryBlock& rOut) noexcept;
