// IFileSystem.h: the shared file-system facade (92), its parts, and the driver and operation
// interfaces behind it.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class ISourceStream;
class IDestStream;
class IOrlimSmartArray;
class IURLManager;
class IDirectoryEnumerator;
class IChangeNotification;
struct FileInfo;

// Paths are wide string objects: a native path or a URL-like text whose prefix a driver knows
// ("temp://", "registry://", "resource://", "archive.zip::member"). Every operation interface below
// is answered by the drivers that support it and by the facade, which hands the request to the
// first driver (in kind order) whose Accept takes the path. Slots with an out argument hand their
// object out through it with a reference added, or null on failure.

// Result of GetDriveType.
enum : int32_t {
    EDriveType_Other = 0,
    EDriveType_Fixed = 1,
    EDriveType_Removable = 5,
    EDriveType_CDROM = 6,
    EDriveType_RAMDisk = 7,
    EDriveType_Network = 8,
};

// A file-system driver, registered as one kind of id 90.
class IFileSystemDriver : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemDriver;

    // Slot 2: XRES_OK when this driver serves pPath; any negative code when it does not
    // (XRES_INVALIDARG for a null path).
    [[nodiscard]] virtual int32_t Accept(IWideString* pPath) = 0;
};

class IFileSystemRead : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemRead;

    // Slot 2: opens pPath for reading; null when it cannot be opened. nMode bits are the driver's
    // own (callers pass 0).
    virtual void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) = 0;
};

class IFileSystemWrite : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemWrite;

    // Slot 2: opens pPath for writing; null when it cannot be opened. Mode 2 creates or truncates;
    // without it the file is opened or created and written at its end.
    virtual void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) = 0;
};

class IFileSystemManage : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemManage;

    // Slot 2: creates one folder. XRES_OK or a negative code.
    [[nodiscard]] virtual int32_t CreateDirectory(IWideString* pPath) = 0;
    // Slot 3: removes an empty folder. XRES_OK or a negative code.
    [[nodiscard]] virtual int32_t RemoveDirectory(IWideString* pPath) = 0;
    // Slot 4: watches a folder for changes selected by nFilter; null when it cannot be watched.
    virtual void WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) = 0;
    // Slot 5: deletes a file. XRES_OK or a negative code.
    [[nodiscard]] virtual int32_t Delete(IWideString* pPath) = 0;
    // Slot 6: renames or moves within one driver. XRES_OK or a negative code (an existing target is
    // refused by the native driver).
    [[nodiscard]] virtual int32_t Rename(IWideString* pFrom, IWideString* pTo) = 0;
};

class IFileSystemLinks : public IFileSystemManage {
public:
    static constexpr InterfaceId kIid = IID_FileSystemLinks;

    // Slot 7: creates pLink pointing at pTarget. XRES_OK or a negative code.
    [[nodiscard]] virtual int32_t CreateLink(IWideString* pLink, IWideString* pTarget, uint32_t nFlags) = 0;
};

class IFileSystemList : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemList;

    // Slot 2: lists the folder, optionally filtered by a mask; null when it cannot be listed.
    virtual void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) = 0;
};

class IFileSystemCache : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemCache;

    // Slot 2: drops what the driver caches. XRES_OK.
    virtual int32_t FlushCache() = 0;
};

class IDiskInfo : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DiskInfo;

    // Slot 2: bytes free for the caller on the volume of pPath, and the volume's total size in
    // *pnTotalBytes when that is not null; -1 on failure.
    [[nodiscard]] virtual int64_t GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) = 0;
    // Slot 3: the EDriveType_ of the volume of pPath; 0 when unknown.
    virtual int32_t GetDriveType(IWideString* pPath) = 0;
    // Slot 4: no driver has such an object; null.
    virtual void GetDiskObject(IObject** ppOut, IWideString* pPath) = 0;
    // Slot 5: an array of the volume roots' texts; null when the driver has none.
    virtual void GetLogicalDrives(IOrlimSmartArray** ppOut) = 0;
};

class IApplicationFolders : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ApplicationFolders;

    // Slot 2: the folder for data shared by all users; null when there is none.
    virtual void GetCommonAppDataFolder(IWideString** ppOut) = 0;
    // Slot 3: the folder for the user's application data.
    virtual void GetUserAppDataFolder(IWideString** ppOut) = 0;
    // Slot 4: the root of the program's resources.
    virtual void GetResourceRoot(IWideString** ppOut) = 0;
};

class IUserFolders : public IObject {
public:
    static constexpr InterfaceId kIid = IID_UserFolders;

    // Slots 2 to 6: the user's folders, each ending with its separator; null when unknown.
    virtual void GetTempFolder(IWideString** ppOut) = 0;
    virtual void GetDocumentsFolder(IWideString** ppOut) = 0;
    virtual void GetPicturesFolder(IWideString** ppOut) = 0;
    virtual void GetMusicFolder(IWideString** ppOut) = 0;
    virtual void GetVideoFolder(IWideString** ppOut) = 0;
};

class ISystemFolders : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SystemFolders;

    // Slots 2 to 8: the system's folders, each ending with its separator; null when unknown.
    virtual void GetDesktopFolder(IWideString** ppOut) = 0;
    virtual void GetWindowsFolder(IWideString** ppOut) = 0;
    virtual void GetSystemFolder(IWideString** ppOut) = 0;
    virtual void GetCommonFilesFolder(IWideString** ppOut) = 0;
    virtual void GetProgramFilesFolder(IWideString** ppOut) = 0;
    virtual void GetProgramsFolder(IWideString** ppOut) = 0;
    virtual void GetCommonProgramsFolder(IWideString** ppOut) = 0;
};

class IFileInfo : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileInfo;

    // Slot 2: no driver has such an object; null.
    virtual void GetFileObject(IObject** ppOut, IWideString* pPath) = 0;
    // Slot 3: zeroes *pInfo and fills it for pPath. XRES_OK; -1 on failure.
    [[nodiscard]] virtual int32_t GetFileInfo(IWideString* pPath, FileInfo* pInfo) = 0;
};

// Facet 3 of the facade: forwards to the driver that accepts the path; no driver answers it yet.
class IFileSystemPairOp : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemPairOp;

    // Slot 2: null unless the accepting driver answers this interface.
    virtual void PairOp(IObject** ppOut, IObject* pFirst, IWideString* pPath, IObject* pSecond) = 0;
};

// Facet 5 of the facade: forwards to the driver that accepts the path; no driver answers it yet.
class IFileSystemObjectOp : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemObjectOp;

    // Slot 2: null unless the accepting driver answers this interface.
    virtual void ObjectOp(IObject** ppOut, IObject* pObject, IWideString* pPath) = 0;
};

// Facet 11 of the facade: no provider answers it; the slot gives null.
class IFileSystemAuxiliary : public IObject {
public:
    static constexpr InterfaceId kIid = IID_FileSystemAuxiliary;

    // Slot 2: null.
    virtual void Auxiliary(IObject** ppOut) = 0;
};

// The running process's folders, names and standard streams.
class IProcessPaths : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ProcessPaths;

    // Slot 2: the current folder.
    virtual void GetCurrentDirectory(IWideString** ppOut) = 0;
    // Slot 3: changes the current folder. XRES_OK; -1 on failure or for a null path.
    [[nodiscard]] virtual int32_t SetCurrentDirectory(IWideString* pPath) = 0;
    // Slot 4: the folder of the named loaded module (the executable when none has that name),
    // ending with its separator.
    virtual void GetModuleFolder(IWideString** ppOut, IWideString* pModuleName) = 0;
    // Slot 5: the folder of the running executable, ending with its separator; with
    // GetExecutableFileName it makes the executable's full path.
    virtual void GetExecutableFolder(IWideString** ppOut) = 0;
    // Slot 6: the executable's file name.
    virtual void GetExecutableFileName(IWideString** ppOut) = 0;
    // Slot 7: creates a new uniquely named folder under the temporary folder; its path ending with
    // its separator, or null.
    virtual void CreateTempFolder(IWideString** ppOut) = 0;
    // Slot 8: creates a new empty uniquely named file in the temporary folder; its path, or null.
    virtual void GetTempFileName(IWideString** ppOut) = 0;
    // Slot 9: the process's standard input, or null.
    virtual void GetStdIn(ISourceStream** ppOut) = 0;
    // Slot 10: the process's standard output, or null.
    virtual void GetStdOut(IDestStream** ppOut) = 0;
    // Slot 11: the process's standard error, or null.
    virtual void GetStdErr(IDestStream** ppOut) = 0;
};

// The facade: one shared instance for the process. It owns no storage and keeps no state after it
// was built, so it takes no lock and serves any thread. The driver is chosen anew for every call.
// Besides its own slots the facade carries every part below as a fixed part of the object: the
// accessors never give null on the facade. Folder and process-path requests go to the providers
// chosen when the facade was built; a missing provider gives null (-1 for SetCurrentDirectory).
class IFileSystem : public IFileSystemRead {
public:
    static constexpr InterfaceId kIid = IID_FileSystem;

    // Slot 2 (inherited): OpenRead through the driver that accepts the path.

    // Slot 3: a URL manager that has parsed pText.
    virtual void CreateURL(IURLManager** ppOut, IWideString* pText) = 0;
    // Slot 4: moves a file: Rename when the source's driver can, otherwise copies and deletes the
    // source. XRES_OK; the Rename result when the copy cannot start; the failing read or write code.
    // nReserved is not used.
    [[nodiscard]] virtual int32_t Move(IWideString* pFrom, IWideString* pTo, uint32_t nReserved) = 0;
    // Slot 5: the driver that serves pPath; null for a null path.
    virtual void FindDriver(IFileSystemDriver** ppOut, IWideString* pPath) = 0;
    // Slot 6: creates every folder of pPath (the part after the last separator is a file name and
    // is left out); the result of the last CreateDirectory.
    virtual int32_t CreateDirectories(IWideString* pPath) = 0;
    // Slot 7: true when pPath opens for reading (a folder does not).
    virtual bool Exists(IWideString* pPath) = 0;

    IFileSystemWrite* Writer() noexcept { return QueryAs<IFileSystemWrite>(this); }
    IFileSystemLinks* Manager() noexcept { return QueryAs<IFileSystemLinks>(this); }
    IFileSystemList* Lister() noexcept { return QueryAs<IFileSystemList>(this); }
    IDiskInfo* DiskInfo() noexcept { return QueryAs<IDiskInfo>(this); }
    IApplicationFolders* ApplicationFolders() noexcept { return QueryAs<IApplicationFolders>(this); }
    IUserFolders* UserFolders() noexcept { return QueryAs<IUserFolders>(this); }
    ISystemFolders* SystemFolders() noexcept { return QueryAs<ISystemFolders>(this); }
    IFileSystemCache* Cache() noexcept { return QueryAs<IFileSystemCache>(this); }
    IFileInfo* FileInformation() noexcept { return QueryAs<IFileInfo>(this); }
    IProcessPaths* ProcessPaths() noexcept { return QueryAs<IProcessPaths>(this); }
};
