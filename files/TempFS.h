// TempFS.h: CTempFS (90/4, "TempFS"), an in-memory file system under "temp://".
#pragma once
#include <map>
#include <memory>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// A tree of folders and files that lives as long as the process and is never written to disk:
// scratch files, staged archives and the default settings store. A path is "temp://" followed by
// folder names and a leaf, separated by '/' only ('\' is an ordinary character); empty segments are
// skipped and names are case-sensitive. Every lookup creates the folders it walks through, also for
// reads, deletes and listings.
//
// A file is a data buffer named after the path it was created under. A reader is a new buffer
// over the file's buffer, with its own position; a writer is the file's buffer itself, emptied
// first, so a second writer of the same path writes into the same buffer and readers see what
// writers do. A buffer lives on while a reader or writer holds it, even after Delete.
//
// One shared instance (share mode 2). The object's lock guards the whole tree and is held for
// every slot but Accept; streams are read and written outside it, under the buffers' own locks.
class CTempFS final : public TLockableObject<IFileSystemDriver, IFileSystemRead, IFileSystemList, IFileSystemWrite,
                                             IFileSystemManage, TClassInfo<IID_FileSystemDriver, 4, 378>> {
public:
    CTempFS() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_OK for a path beginning with "temp://"; XRES_NOTAPPLICABLE for others; XRES_INVALIDARG
    // for null.
    int32_t Accept(IWideString* pPath) override;
    // Null for a path not accepted, a folder path (empty leaf) or a missing file.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // Lists the folder of the path (its leaf is ignored): child folders first, named list path +
    // name + "/" with size -1, then files with their sizes; the names use the path as given. A
    // snapshot: later changes do not show.
    void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) override;
    // The file's buffer emptied (a new one when missing), as a random-access destination; null for
    // a path not accepted or a folder path.
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // Creates every folder segment of the path. XRES_OK.
    int32_t CreateDirectory(IWideString* pPath) override;
    // XRES_NOTIMPL: folders are never removed.
    int32_t RemoveDirectory(IWideString* pPath) override { return XRES_NOTIMPL; }
    void WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) override {
        *ppOut = nullptr;
    }
    // Removes the file when present. XRES_OK.
    int32_t Delete(IWideString* pPath) override;
    // Moves a file within temp://, replacing an existing target. XRES_OK; XRES_FAIL when either
    // path is not a temp:// file path or the source is missing.
    int32_t Rename(IWideString* pFrom, IWideString* pTo) override;

private:
    struct SFolder {
        std::map<std::u16string, std::unique_ptr<SFolder>> folders;
        std::map<std::u16string, TRef<IOrlimDataBuffer>> files;
    };

    // The caller holds the lock. Walks (creating) the folders of pPath and returns the deepest one,
    // with the leaf name in rLeaf; null when memory runs out.
    SFolder* FindFolder(IWideString* pPath, std::u16string& rLeaf) noexcept;

    std::unique_ptr<SFolder> m_pRoot;  // guarded by the object's lock
};

// Binds CTempFS (90/4).
void RegisterTempFSClass() noexcept;
