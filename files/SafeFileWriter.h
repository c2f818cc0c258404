// SafeFileWriter.h: CSafeFileWriter (1203, "SafeFileWriter"), crash-safe replacement of whole files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/IFileSystem.h"
#include "files/ISafeFileWriter.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"
#include "platform/CriticalSection.h"

// The replacement chain of SafeWrite, for a target U:
//   1. the data goes to a new file "U.<ms><n>-<pid>-<start ticks>-<random>.tmp" (named for the
//      writing process, see TemporaryName), made by this write and never through a link, and is
//      flushed to the device;
//   2. the temporary file becomes "U.new";
//   3. U becomes "U.old" (nothing to do when there is no U);
//   4. "U.new" becomes U; on a native file system the folder is then flushed, so the new name
//      itself survives a crash;
//   5. "U.new" and "U.old" leftovers are deleted.
// A crash or a failure at any point leaves U, or "U.old" and "U.new", readable: a failed step ends
// the chain with its code and deletes nothing but the temporary file. SafeRead reads U, else
// "U.old", else "U.new": on the native file system only regular files, never through a link, and
// none larger than kMaxStoredFileBytes.
//
// One shared instance (share mode 2). The name counter is the process's, shared with
// CSafeWriteBatch, so that no two temporaries of one moment get one name.
// The largest stored file a read takes in: a larger one is not read at all.
inline constexpr int64_t kMaxStoredFileBytes = int64_t(64) << 20;

// A name a stored read passed over because of what stands there (ReadStored).
struct SPassedOver {
    CWideStringRef sName;   // the URL of U, "U.old" or "U.new"
    std::u16string sWhy;    // "it is a symbolic link", "it is larger than 64 MiB", ...
    bool bFile = false;     // a regular file (too large), whose bytes must not be lost
};

class CSafeFileWriter final : public TLockableObject<ISafeFileWriter, TClassInfo<IID_SafeFileWriter, 0, 992>> {
public:
    CSafeFileWriter() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t SafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, IFileSystem* pFileSystem,
                      IFileSystemManage* pManager) override;
    int32_t Replace(IWideString* pFrom, IWideString* pTo, IFileSystem* pFileSystem,
                    IFileSystemManage* pManager) override;
    int32_t SafeDelete(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager) override;
    void SafeRead(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem) override;

    // SafeRead that also tells what it passed over: each name among U, "U.old" and "U.new" on the
    // native file system at which stands something other than a regular file (a link, which is
    // never followed, a folder, a FIFO) or a file larger than kMaxStoredFileBytes, in the order
    // met, in rPassed; *pnMode (when given) gets the permission bits of the file read.
    static void ReadStored(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem,
                           std::vector<SPassedOver>& rPassed, uint32_t* pnMode = nullptr) noexcept;
    // The system's words for why the last failing step of a write on this thread failed ("No space
    // left on device"), as a failed write's caller (or its onDone) hears of it; empty when the
    // system gave no reason.
    static std::u16string FailureWords() noexcept;
    // What the last replacement on this thread (Install) found at U, "U.new" or "U.old" that was
    // no regular file and moved aside (a link or FIFO removed, a folder renamed), as a write's
    // caller (or its onDone) hears of it; taken, so the next call returns only newer ones.
    static std::vector<SPassedOver> TakeMovedAside() noexcept;
    // The system path of pUrl when a native driver serves it; false otherwise.
    static bool NativePathOf(IFileSystem* pFileSystem, IWideString* pUrl, std::string& rPath) noexcept;

    // The parts of the chain, shared with CSafeWriteBatch.
    // Opens pUrl with mode 2 (with bCreateNew also EFileWriteMode_CreateNew: a name already
    // taken is refused) through pWriter, sizes it to the data and writes the data in one Write;
    // with bSync flushes it to the device. The write's (or the flush's) result; XRES_FAIL for a
    // null URL or data or a target that cannot be created. *pbOpened (when given) tells whether
    // the open made or took the file.
    // nExtraMode adds EFileWriteMode_ bits (EFileWriteMode_OwnerOnly).
    static int32_t DirectWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, bool bSync,
                               bool bCreateNew = false, bool* pbOpened = nullptr, uint32_t nExtraMode = 0) noexcept;
    // 16 lower-case hexadecimal digits from the system's random source, for names of temporaries
    // that nobody can foresee; empty when the source gives nothing.
    static std::u16string UnguessableTag() noexcept;
    // Steps 2 to 4 for a temporary that holds the new content: XRES_OK once U holds it. Whatever
    // stands at "U.new", "U.old" or U that is no regular file (a link, a FIFO, a folder) is moved
    // aside as it is (a link itself, never its target): a link or FIFO is removed, a folder
    // renamed to "<name>.<ms><n>.aside", so the new content still lands.
    static int32_t Install(IWideString* pUrl, IWideString* pTemp, IFileSystem* pFileSystem,
                           IFileSystemManage* pManager) noexcept;
    // U "." <ms> <n> followed by pszSuffix.
    static CWideStringRef UniqueName(IWideString* pUrl, const char16_t* pszSuffix) noexcept;
    // The temporary of a write to U: U "." <ms> <n> "-" <pid> "-" <start ticks> "-" <random>
    // ".tmp", the writing process's id and start time (SProcessIdentity), so that the temporary
    // of a process that was killed mid-write can be told from one that a live process is
    // writing, and 16 random hexadecimal digits (UnguessableTag), so that nobody can plant a link
    // at the name beforehand. Null when the random source gives nothing.
    static CWideStringRef TemporaryName(IWideString* pUrl) noexcept;
    // Removes, in the store folder sFolder (a system path) and in the folders below it that hold
    // a store's index ("index.xml", or its ".old" or ".new" copy), the temporaries of writes whose
    // process no longer runs: files named as TemporaryName names them (also without the random
    // part, as earlier versions named them), and those of the earlier
    // form without an owner (base "." at least 13 digits ".tmp") when no other running program of
    // ours (a program file whose name begins with "quenfold") had started by the time the file
    // was made. Symbolic links are never followed; nothing else is touched. The number removed.
    static int32_t RemoveOrphanTemporaries(const std::string& sFolder) noexcept;
    // The system path of the folder of pUrl when pUrl is a native path; false otherwise.
    static bool NativeFolderOf(IFileSystem* pFileSystem, IWideString* pUrl, std::string& rFolder) noexcept;
    // SafeDelete with both interfaces given. With bFolderToo a folder at the name is renamed to
    // "<name>.<ms><n>.aside" (and left there) instead of being left at the name.
    static void DeleteSafely(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager,
                             bool bFolderToo = false) noexcept;

private:
    // True when pUrl can be opened for reading.
    static bool CanRead(IFileSystem* pFileSystem, IWideString* pUrl) noexcept;
    // True when something stands under the name pUrl that a rename would not replace: on the
    // native file system any entry but a folder (a link, a FIFO), elsewhere a readable file.
    // With bFolderToo a folder counts as well.
    static bool NameTaken(IFileSystem* pFileSystem, IWideString* pUrl, bool bFolderToo = false) noexcept;

    TRef<IFileSystem> m_pFileSystem;  // the default facade, taken at construction
};

// The writes of one save, made durable together. While a batch is open on a thread, the settings
// store hands it the files of that thread's save (StageSafeWrite) instead of replacing each at
// once. Each file's new content goes to its temporary at once; Commit then syncs all temporaries
// in one step, runs each file's renames (the chain of CSafeFileWriter, in the order the files
// came), syncs every folder that received a file once, and deletes the leftovers. So a save of n
// files in m folders costs one device commit for the contents and one for the names instead of
// two per file, and each file is replaced as crash-safely as by SafeWrite: a crash leaves U, or
// "U.old" and "U.new", readable. Files that are not native paths (temp://, zip members) have no
// folder to sync and are written at once.
//
// A batch opened while another is open on the same thread joins the outer one, which does the
// work. Until Commit the files keep their old content; the locks given to Hold stay entered, so
// no other thread changes (or writes) what the batch is about to write. Not shared between threads.
class CSafeWriteBatch {
public:
    CSafeWriteBatch() noexcept;
    // Commits what is staged.
    ~CSafeWriteBatch();
    CSafeWriteBatch(const CSafeWriteBatch&) = delete;
    CSafeWriteBatch& operator=(const CSafeWriteBatch&) = delete;

    // The open (outermost) batch of the calling thread; null when none is open.
    static CSafeWriteBatch* Current() noexcept;
    // Whether this object does the work (false for a batch that joined an outer one).
    bool IsOuter() const noexcept { return m_bOuter; }

    // Writes pData to a temporary beside pUrl and keeps the rest for Commit, which calls onDone
    // with the file's result. The temporary's write result; after a failure onDone has run.
    int32_t Stage(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, IFileSystem* pFileSystem,
                  IFileSystemManage* pManager, std::function<void(int32_t)> onDone) noexcept;
    // Enters rLock once more and keeps pOwner alive; both are let go after Commit.
    void Hold(CCriticalSection& rLock, IObject* pOwner) noexcept;
    // Replaces every staged file, then lets go of the held locks. XRES_OK, or the first failure
    // (every file is tried). XRES_OK for a batch that joined another.
    int32_t Commit() noexcept;

private:
    struct SStaged {
        TRef<IWideString> pUrl;
        CWideStringRef sTemp;
        TRef<IFileSystem> pFileSystem;
        IFileSystemManage* pManager = nullptr;  // an interface of *pFileSystem
        std::string sTempPath;  // system path of the temporary
        std::string sFolder;    // system path of the folder
        int32_t nWritten = 0;
        int nError = 0;  // the system's error of the failing step
        std::vector<SPassedOver> movedAside;  // what its replacement moved aside
        std::function<void(int32_t)> onDone;
    };
    struct SHeld {
        CCriticalSection* pLock;
        TRef<IObject> pOwner;
    };
    bool m_bOuter = false;
    std::vector<SStaged> m_Staged;
    std::vector<SHeld> m_Held;
};

// Writes pData to pUrl crash-safely: through the calling thread's open batch when there is one,
// else at once with the shared safe file writer. onDone (when given) gets the file's final result
// exactly once: at once, or when the batch commits. Returns the result known now.
int32_t StageSafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, IFileSystem* pFileSystem,
                       IFileSystemManage* pManager, std::function<void(int32_t)> onDone = {}) noexcept;

// Binds CSafeFileWriter (1203).
void RegisterSafeFileWriterClass() noexcept;
