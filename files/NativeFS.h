// NativeFS.h: CNativeFS (90/5, "NativeFS"), the driver for the machine's own file system.
#pragma once
#include "core/IInetURL.h"
#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Accepts every path and is asked last, so every path that no other driver claims ends here.
// Paths are POSIX paths (a '\' is read as '/'); a Windows drive path is refused by every
// operation. Besides files and folders it answers the facade's machine-wide parts: disk
// information, user and system folders, process paths with the standard streams, and file
// information. One shared instance (share mode 1); it keeps no mutable state after construction
// and takes no lock, so any thread may call it. Results: XRES_OK, XRES_FAIL on failure unless a
// slot says otherwise.
class CNativeFS final : public TObject<IFileSystemDriver, IProcessPaths, IFileSystemRead, IFileSystemWrite,
                                       IFileSystemLinks, IFileSystemList, IDiskInfo, IUserFolders, ISystemFolders,
                                       IFileInfo, TClassInfo<IID_FileSystemDriver, 5, 802>, IClassPriority> {
public:
    CNativeFS() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_OK for any path; XRES_INVALIDARG for null.
    int32_t Accept(IWideString* pPath) override;

    void GetCurrentDirectory(IWideString** ppOut) override;
    int32_t SetCurrentDirectory(IWideString* pPath) override;
    // There are no separately loaded modules: every name gives the executable's folder.
    void GetModuleFolder(IWideString** ppOut, IWideString* pModuleName) override;
    void GetExecutableFolder(IWideString** ppOut) override;
    void GetExecutableFileName(IWideString** ppOut) override;
    void CreateTempFolder(IWideString** ppOut) override;
    // A new empty file "cre_XXXXXX.tmp" in the temporary folder.
    void GetTempFileName(IWideString** ppOut) override;
    void GetStdIn(ISourceStream** ppOut) override;
    void GetStdOut(IDestStream** ppOut) override;
    void GetStdErr(IDestStream** ppOut) override;

    // A new reader (mode 1: sequential reads); null when it cannot be opened.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // A new writer with the EFileWriteMode_ bits; null when it cannot be opened.
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;

    // XRES_OK also when the folder exists; XRES_FAIL for an existing file.
    int32_t CreateDirectory(IWideString* pPath) override;
    // Empty folders only.
    int32_t RemoveDirectory(IWideString* pPath) override;
    // Watches the folder's own entries (not its subfolders); null when it cannot be watched.
    void WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) override;
    // Files and links only, never folders.
    int32_t Delete(IWideString* pPath) override;
    // XRES_FAIL when the target exists (the facade's Move then copies); XRES_INVALIDARG for null.
    int32_t Rename(IWideString* pFrom, IWideString* pTo) override;
    // nFlags bits 0 and 1: a folder link (a symbolic link on this platform); bit 2 without bit 0:
    // a hard link; otherwise a symbolic link.
    int32_t CreateLink(IWideString* pLink, IWideString* pTarget, uint32_t nFlags) override;

    // Null for a null or empty path or one that is not an existing folder. The mask ("*" when
    // none) is matched with '*' and '?'.
    void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) override;

    int64_t GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) override;
    int32_t GetDriveType(IWideString* pPath) override;
    void GetDiskObject(IObject** ppOut, IWideString* pPath) override { *ppOut = nullptr; }
    // The mount points, "/" first, each ending with '/'.
    void GetLogicalDrives(IOrlimSmartArray** ppOut) override;

    // $TMPDIR (or /tmp) with a closing '/'.
    void GetTempFolder(IWideString** ppOut) override;
    // $XDG_<NAME>_DIR, else $HOME/<Name>; null without a home.
    void GetDocumentsFolder(IWideString** ppOut) override;
    void GetPicturesFolder(IWideString** ppOut) override;
    void GetMusicFolder(IWideString** ppOut) override;
    void GetVideoFolder(IWideString** ppOut) override;

    void GetDesktopFolder(IWideString** ppOut) override;
    // The folders below have no counterpart on this platform but the few named: null otherwise.
    void GetWindowsFolder(IWideString** ppOut) override { *ppOut = nullptr; }
    // /usr/lib/
    void GetSystemFolder(IWideString** ppOut) override;
    // /usr/share/
    void GetCommonFilesFolder(IWideString** ppOut) override;
    // /opt/
    void GetProgramFilesFolder(IWideString** ppOut) override;
    void GetProgramsFolder(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetCommonProgramsFolder(IWideString** ppOut) override { *ppOut = nullptr; }

    void GetFileObject(IObject** ppOut, IWideString* pPath) override { *ppOut = nullptr; }
    int32_t GetFileInfo(IWideString* pPath, FileInfo* pInfo) override;

    int32_t GetPriority() override { return 0; }

private:
    TRef<ISourceStream> m_pStdIn;   // descriptor 0
    TRef<IDestStream> m_pStdOut;    // descriptor 1
    TRef<IDestStream> m_pStdErr;    // descriptor 2
};

// Binds CNativeFS (90/5).
void RegisterNativeFSClass() noexcept;
