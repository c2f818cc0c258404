// IDirectoryEntry.h: one entry of a folder listing (103).
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Attribute bits of GetFlags; each driver sets its own (the temp driver none).
enum : uint32_t {
    EDirectoryEntryFlag_Hidden = 2,
    EDirectoryEntryFlag_Compressed = 4,
    EDirectoryEntryFlag_Encrypted = 8,
    EDirectoryEntryFlag_Link = 0x400,  // a symbolic link; walks that delete must not follow it
    EDirectoryEntryFlag_OtherVolume = 0x10000,  // a folder of another file system mounted here; walks that delete stay out
};

// An immutable record made by a listing; any thread may read it.
class IDirectoryEntry : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DirectoryEntry;

    // Slot 2: the entry's full path or URL: the listed folder's text followed by the entry's name.
    virtual void GetName(IWideString** ppOut) = 0;
    // Slot 3: 1 for a folder, 0 for a file.
    virtual uint32_t IsFolder() = 0;
    // Slot 4: the EDirectoryEntryFlag_ bits.
    virtual uint32_t GetFlags() = 0;
    // Slot 5: the size in bytes (-1 for a folder of the temp driver, 0 for a native folder).
    virtual int64_t GetSize() = 0;
};
