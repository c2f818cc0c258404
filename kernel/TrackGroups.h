// TrackGroups.h: groups of media tracks: making, parsing and converting them.
#pragma once
#include <cstdint>
#include "kernel/ITrackGroup.h"
#include "kernel/StringRef.h"

class IOrlimSmartArray;
class IWideString;

/// @name Track groups
/// A group of audio (kind 2) or video (kind 1) tracks, or of kind 4, as the media pipeline's
/// group lists describe them.
/// @{

// The group behind an array item, or null when the item is none (or null). Borrowed.
ITrackGroup* AsTrackGroup(IObject* pItem) noexcept;
// A new group of nKind holding a copy of the nCount track numbers; one reference held by the
// result, null when memory ran out or nCount < 0.
TRef<ITrackGroup> MakeTrackGroup(int32_t nKind, const int32_t* pTracks, int32_t nCount) noexcept;

// The description's text from its fourteenth character on names the kind ("audio" 2, "video" 1);
// each ","-separated item of pGroupList becomes a group of that kind: "{" track ";" track ... "}"
// lists track numbers, any other item is a count n of consecutive tracks continuing one counter
// over all such items (from 0). A group is added to pGroups unless one of the same kind with the
// same tracks is there. Returns null when the whole list was read, else the error text:
// "\"<description>\" - unknown type \"<kind>\" in" or "unknown group \"<item>\" in" (also for a
// negative count, a track text with characters after the number, or a count that memory cannot
// hold). A description shorter than fourteen characters has an empty kind. Needs the string
// constructor.
CWideStringRef ParseTrackGroups(IWideString* pDescription, IWideString* pGroupList, IOrlimSmartArray* pGroups) noexcept;
// Adds a group of kind 4 with the single track 0 unless a group of kind 4 is there. XRES_OK;
// XRES_INVALIDARG for a null array; XRES_FAIL when memory ran out.
[[nodiscard]] int32_t EnsureGroupKind4(IOrlimSmartArray* pGroups) noexcept;

// A group as plain data; the tracks are borrowed.
struct STrackGroupRecord {
    int32_t nKind;
    const int32_t* pTracks;
    int32_t nCount;
};
// A new smart array of groups made from nCount records (track numbers copied); one reference held
// by the result, null when the array or a group cannot be made.
TRef<IOrlimSmartArray> GroupsFromRecords(const STrackGroupRecord* pRecords, int32_t nCount) noexcept;
// Calls pfnConsumer once with a record for each group of pGroups (items that are no groups are
// passed over), in array order; the records and their tracks are valid during the call only.
// XRES_OK; XRES_INVALIDARG for a null array or consumer; XRES_FAIL when memory ran out.
using PfnTrackGroupConsumer = void (*)(void* pContext, const STrackGroupRecord* pRecords, int32_t nCount);
int32_t GroupsToRecords(IOrlimSmartArray* pGroups, PfnTrackGroupConsumer pfnConsumer, void* pContext) noexcept;
/// @}
