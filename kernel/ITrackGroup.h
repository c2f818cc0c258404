// ITrackGroup.h: a group of media tracks, as the group lists describe them.
#pragma once
#include "kernel/IObject.h"

// A group: its kind and its ascending-as-given list of track numbers. Groups are made by the
// functions of kernel/TrackGroups.h and kept in smart arrays. No interface id is assigned to
// groups, so an array's items are recognised as groups by their C++ type (AsTrackGroup), never by
// a cast of layout.
class ITrackGroup : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;  // a role: reached through AsTrackGroup only
    // Slot 2: the kind.
    virtual int32_t GetKind() = 0;
    // Slot 3: the track numbers (borrowed; valid while the group lives and is not changed) and
    // their count in *pnCount.
    virtual const int32_t* GetTracks(int32_t* pnCount) = 0;
};
