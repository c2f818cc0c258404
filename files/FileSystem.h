// FileSystem.h: CFileSystem (92, "FileSystem"), the shared file-system facade.
#pragma once
#include <atomic>

#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Hands every request to the first driver, in kind order of 90, whose Accept takes the path (the
// native driver accepts every path and is asked last); kinds whose class is not bound are skipped.
// The choice is made anew for every call: each Accept is a prefix test. Folder and process-path
// requests go to providers chosen once, at construction: the default instance of each of 94, 752,
// 95, 101 and 102, else the first driver that answers the id.
//
// One shared instance for the process. After construction nothing changes but the counter of
// temporary names, so it takes no lock and any thread may call it.
class CFileSystem final
    : public TObject<IFileSystem, IFileSystemWrite, IFileSystemPairOp, IFileSystemLinks, IFileSystemObjectOp,
                     IFileSystemList, IDiskInfo, IApplicationFolders, IUserFolders, ISystemFolders,
                     IFileSystemAuxiliary, IFileSystemCache, IFileInfo, IProcessPaths,
                     TClassInfo<IID_FileSystem, 0, 373>> {
public:
    CFileSystem() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // Facet 1
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    void CreateURL(IURLManager** ppOut, IWideString* pText) override;
    // Rename through the driver of pFrom; when it refuses, the bytes are copied into a temporary
    // file beside pTo, which replaces pTo only once the copy is complete, and then pFrom is
    // deleted. A failed copy leaves both pFrom and an existing pTo as they were. XRES_OK; the
    // Rename result when the copy cannot start; the failing read, write or rename code.
    int32_t Move(IWideString* pFrom, IWideString* pTo, uint32_t nReserved) override;
    void FindDriver(IFileSystemDriver** ppOut, IWideString* pPath) override;
    int32_t CreateDirectories(IWideString* pPath) override;
    bool Exists(IWideString* pPath) override;

    // Facet 2
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // Facet 3
    void PairOp(IObject** ppOut, IObject* pFirst, IWideString* pPath, IObject* pSecond) override;
    // Facet 4: the accepting driver's; XRES_FAIL (XRES_NOTIMPL for Rename) when it lacks them.
    int32_t CreateDirectory(IWideString* pPath) override;
    int32_t RemoveDirectory(IWideString* pPath) override;
    // Every driver that manages files is asked, in kind order; the first watch wins.
    void WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) override;
    int32_t Delete(IWideString* pPath) override;
    int32_t Rename(IWideString* pFrom, IWideString* pTo) override;
    int32_t CreateLink(IWideString* pLink, IWideString* pTarget, uint32_t nFlags) override;
    // Facet 5
    void ObjectOp(IObject** ppOut, IObject* pObject, IWideString* pPath) override;
    // Facet 6
    void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) override;
    // Facet 7: every driver with disk information is asked in kind order.
    int64_t GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) override;
    int32_t GetDriveType(IWideString* pPath) override;
    void GetDiskObject(IObject** ppOut, IWideString* pPath) override;
    void GetLogicalDrives(IOrlimSmartArray** ppOut) override;
    // Facet 8
    void GetCommonAppDataFolder(IWideString** ppOut) override;
    void GetUserAppDataFolder(IWideString** ppOut) override;
    void GetResourceRoot(IWideString** ppOut) override;
    // Facet 9
    void GetTempFolder(IWideString** ppOut) override;
    void GetDocumentsFolder(IWideString** ppOut) override;
    void GetPicturesFolder(IWideString** ppOut) override;
    void GetMusicFolder(IWideString** ppOut) override;
    void GetVideoFolder(IWideString** ppOut) override;
    // Facet 10
    void GetDesktopFolder(IWideString** ppOut) override;
    void GetWindowsFolder(IWideString** ppOut) override;
    void GetSystemFolder(IWideString** ppOut) override;
    void GetCommonFilesFolder(IWideString** ppOut) override;
    void GetProgramFilesFolder(IWideString** ppOut) override;
    void GetProgramsFolder(IWideString** ppOut) override;
    void GetCommonProgramsFolder(IWideString** ppOut) override;
    // Facet 11
    void Auxiliary(IObject** ppOut) override { *ppOut = nullptr; }
    // Facet 12: every driver with a cache flushes it. XRES_OK.
    int32_t FlushCache() override;
    // Facet 13: through the process-path provider's file information.
    void GetFileObject(IObject** ppOut, IWideString* pPath) override;
    int32_t GetFileInfo(IWideString* pPath, FileInfo* pInfo) override;
    // Facet 14
    void GetCurrentDirectory(IWideString** ppOut) override;
    int32_t SetCurrentDirectory(IWideString* pPath) override;
    void GetModuleFolder(IWideString** ppOut, IWideString* pModuleName) override;
    void GetExecutableFolder(IWideString** ppOut) override;
    void GetExecutableFileName(IWideString** ppOut) override;
    void CreateTempFolder(IWideString** ppOut) override;
    void GetTempFileName(IWideString** ppOut) override;
    void GetStdIn(ISourceStream** ppOut) override;
    void GetStdOut(IDestStream** ppOut) override;
    void GetStdErr(IDestStream** ppOut) override;

private:
    // The driver that accepts pPath, or null.
    TRef<IFileSystemDriver> SelectDriver(IWideString* pPath) noexcept;
    // The accepting driver's interface I; null when the path is null, no driver accepts it or the
    // accepting driver lacks I (no later driver is tried).
    template <class I>
    TRef<I> DriverFor(IWideString* pPath) noexcept;
    // The copy step of Move: pFrom's bytes into a new temporary file beside pTo, which then
    // replaces pTo. XRES_OK or the failing step's code; nRenameResult when nothing could be opened.
    int32_t CopyOver(IWideString* pFrom, IWideString* pTo, int32_t nRenameResult) noexcept;

    TRef<IUserFolders> m_pUserFolders;            // providers, fixed at construction; each may be null
    TRef<IApplicationFolders> m_pApplicationFolders;
    TRef<ISystemFolders> m_pSystemFolders;
    TRef<IFileSystemAuxiliary> m_pAuxiliary;
    TRef<IProcessPaths> m_pProcessPaths;
    std::atomic<int32_t> m_nTempCounter{0};       // makes the temporary names of Move unique
};

// Binds CFileSystem (92).
void RegisterFileSystemClass() noexcept;
