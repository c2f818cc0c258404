// IDirectoryEnumerator.h: a folder listing (111), walked one entry at a time.
#pragma once
#include "kernel/IObject.h"

class IDirectoryEntry;

// Each enumerator serialises its own calls with its own lock.
class IDirectoryEnumerator : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DirectoryEnumerator;

    // Slot 2: the entry the last MoveNext reached, with one reference, or null.
    virtual void GetCurrent(IDirectoryEntry** ppOut) = 0;
    // Slot 3: advances; true while an entry is current. After it returned false the next call
    // starts the listing again from the first entry.
    virtual bool MoveNext() = 0;
};
