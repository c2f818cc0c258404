// TempFS.h: CTempFS (90/4, "TempFS"), the "temp://" file system, kept in a private folder on disk.
#pragma once
#include <string>

#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"
#include "files/OwnedTemporaries.h"

// The folders of the "temp://" file system under the temporary folder are named this, the owning
// process and a unique part ("quenfold-temp-<pid>-<start ticks>-XXXXXX", OwnedFolderPrefix).
inline constexpr char kTempFolderKind[] = "quenfold-temp-";

// Scratch files, staged archives and the default settings store. Every "temp://" path maps into
// one folder of the driver's own, made on first use under $TMPDIR (or /tmp) with a unique name and
// access for this user only; the folder is removed, with everything in it, when the driver goes
// away (with the kernel), so the tree lives as long as the process. The folder's name carries the
// owning process's id and start time, and the process holds the folder's lock for its life
// (COwnedTemporary): when the folder is made, and when an agent starts, folders of that form that
// a process which no longer runs left (killed before it could remove its own) are removed
// (RemoveOrphanFolders), also folders of the earlier form without an owner
// ("quenfold-temp-XXXXXX") when no other running program of ours had started by the time the
// folder was made.
//
// A path is "temp://" followed by folder names and a leaf, separated by '/' only; empty segments
// are skipped and names are case-sensitive. '\' is an ordinary character of a name, and so is
// '%': on disk they are written "%5C" and "%25" (the native layer reads '\' as a separator), and
// listings give the names back as they were made. Only writes (OpenWrite, CreateDirectory, the
// target of Rename) and watches create the folders they walk through; a read, delete or listing of
// a path whose folders are missing finds nothing (null, XRES_OK, an empty listing). Nothing outside the folder is ever touched: a
// path whose text after the prefix starts with '/' (an absolute name), a "." or ".." segment, or
// a walk through a symbolic link found inside the folder is refused (null stream, null listing,
// XRES_FAIL).
//
// Files are native files: a reader or writer is the native driver's stream, with its own position
// and its own handle, so it outlives a Delete or Rename of its name.
//
// One shared instance (share mode 2). The object's lock is held for every slot but Accept: it
// guards the folder's creation and keeps each look-then-act step (Rename, Delete) whole against
// the driver's other callers. Streams are read and written outside it.
class CTempFS final
    : public TLockableObject<IFileSystemDriver, IFileSystemRead, IFileSystemList, IFileSystemWrite,
                             IFileSystemManage, IDiskInfo, TClassInfo<IID_FileSystemDriver, 4, 378>> {
public:
    CTempFS() noexcept;
    // Removes the folder and what it holds; symbolic links inside are removed, never followed.
    ~CTempFS() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_OK for a path beginning with "temp://" (also one that every operation then refuses, so
    // that it never reaches another driver); XRES_NOTAPPLICABLE for others; XRES_INVALIDARG for null.
    int32_t Accept(IWideString* pPath) override;
    // A native reader; null for a path not accepted, a folder path (empty leaf), a folder, a
    // symbolic link or a missing file.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // Lists the folder of the path (its leaf is ignored): child folders first, named list path +
    // name + "/" with size -1, then files with their sizes, each group in name order; the names
    // use the path as given. The mask ("*" when null or empty) is matched against the names with
    // '*' and '?'. A snapshot: later changes do not show.
    void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) override;
    // A native writer over the file, emptied first (created when missing); the mode's sharing and
    // write-through bits are kept. Null for a path not accepted, a folder path, a folder or a
    // symbolic link.
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // Creates every folder segment of the path (the leaf is not one). XRES_OK; XRES_FAIL for a
    // refused path or a file in the way.
    int32_t CreateDirectory(IWideString* pPath) override;
    // XRES_NOTIMPL: folders are never removed (they go with the driver's folder).
    int32_t RemoveDirectory(IWideString* pPath) override { return XRES_NOTIMPL; }
    // A native watch on the folder the whole path names (its folders created on the way); null
    // for a path not accepted or refused, or one that is not a folder.
    void WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) override;
    // Removes the file (or a symbolic link itself) when present. XRES_OK, also when it is missing
    // or the leaf is empty; XRES_FAIL for a refused path, a folder, or when the system refuses.
    int32_t Delete(IWideString* pPath) override;
    // Moves a file within temp://, replacing an existing target file. XRES_OK; XRES_FAIL when
    // either path is not a temp:// file path, the source is not a file or the target is a folder.
    int32_t Rename(IWideString* pFrom, IWideString* pTo) override;

    // For a temp:// path, the free bytes and the kind of the volume of the driver's folder; for
    // other paths -1 and EDriveType_Other, so that the facade asks the next driver.
    int64_t GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) override;
    int32_t GetDriveType(IWideString* pPath) override;
    void GetDiskObject(IObject** ppOut, IWideString* pPath) override { *ppOut = nullptr; }
    void GetLogicalDrives(IOrlimSmartArray** ppOut) override { *ppOut = nullptr; }

private:
    // A path mapped into the folder. sFolder is the deepest folder (system path, UTF-8, no closing
    // '/'); sLeaf the encoded leaf (UTF-8, empty for a folder path).
    struct SMapped {
        std::string sFolder;
        std::string sLeaf;
        bool bMissing = false;  // a folder of the path does not exist (looked up without creating)
        // The folder and the leaf joined into rOut; false when memory runs out.
        bool Full(std::string& rOut) const noexcept;
    };
    // What is at a mapped leaf, without following a link.
    enum class ELeaf { Missing, File, Folder, Link, Other };

    // The caller holds the lock. Makes the driver's folder when it does not exist yet; false when
    // it cannot be made (tried again at the next call).
    bool EnsureRoot() noexcept;
    // The caller holds the lock. Maps pPath (with or without the prefix); with bCreate it makes
    // the folders it walks through, otherwise it stops at the first missing one (bMissing). False
    // for a refused path or when a folder cannot be made.
    bool Map(IWideString* pPath, SMapped& rOut, bool bCreate) noexcept;
    static ELeaf LeafKind(const std::string& sPath) noexcept;

    std::string m_sRoot;             // the folder's system path; empty until made. Guarded by the lock.
    COwnedTemporary m_Folder;        // the folder, named for this process and locked; guarded by the lock
    TRef<IFileSystemDriver> m_pNative;  // the native driver that opens, watches and deletes
};

// Binds CTempFS (90/4).
void RegisterTempFSClass() noexcept;
