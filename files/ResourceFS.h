// ResourceFS.h: CResourceFS (90/3, "ResourceFS"), the read-only "resource://" file system over the
// files the build embedded from resources/, and CApplicationFolders (752, "ApplicationFolders").
#pragma once
#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Resource types, numbered as the system numbers them.
enum : int32_t {
    EResourceType_Cursor = 1,
    EResourceType_Bitmap = 2,
    EResourceType_Icon = 3,
    EResourceType_Menu = 4,
    EResourceType_Dialog = 5,
    EResourceType_String = 6,
    EResourceType_RCData = 10,
};

// A path is "resource://" + name, optionally '.' + extension. The extensions "bmp", "string",
// "menu", "icon", "dialog", "cursor" and "bin" (compared with case) choose the type and leave the
// name without the extension; any other extension, or none, asks for raw data named by the whole
// text. A name 'i' + decimal number asks for the resource of that numeric id (ids above 65535 name
// nothing).
//
// How files under resources/ become resources: a file whose name ends in one of the extensions
// above is a resource of that type named by its path without the extension; any other file is raw
// data named by its whole path ('/'-separated below resources/). A name "#" + number is a numeric
// id, so "#7.string" is string-table block 7. String names compare without regard to ASCII case.
//
// No state and no lock: one shared instance serves any thread; each read returns a new copy.
class CResourceFS final : public TObject<IFileSystemDriver, IFileSystemRead, TClassInfo<IID_FileSystemDriver, 3, 793>> {
public:
    CResourceFS() noexcept = default;

    // 90 and 1 with IFileSystemDriver; 93; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    // XRES_OK for a path beginning with "resource://"; XRES_NOTAPPLICABLE for others;
    // XRES_INVALIDARG for null.
    int32_t Accept(IWideString* pPath) override;
    // A data buffer with a copy of the resource's bytes; null when there is no such resource.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
};

// The application-data folders, each ending with '/'. Shared data goes under the state folder
// ($QUENFOLD_STATE_DIR, else /var/lib/quenfold), the user's under their configuration folder
// ($XDG_CONFIG_HOME, else $HOME/.config). Nothing is created here. No state and no lock.
class CApplicationFolders final
    : public TObject<IApplicationFolders, TClassInfo<IID_ApplicationFolders, 0, 838>> {
public:
    CApplicationFolders() noexcept = default;

    // 752 and 1; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    // The state folder; an empty text when it is not known.
    void GetCommonAppDataFolder(IWideString** ppOut) override;
    // The user's configuration folder; an empty text when neither variable names one.
    void GetUserAppDataFolder(IWideString** ppOut) override;
    // "resource://".
    void GetResourceRoot(IWideString** ppOut) override;
};

// Binds CResourceFS (90/3) and CApplicationFolders (752).
void RegisterResourceFSClasses() noexcept;
