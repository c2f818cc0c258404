// FileSystemCalls.h: the file system's one-shot calls: folders, deletes, renames, links, volumes,
// file details, the current folder and the executable's path.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What the system knows about one path (for the file-information record).
struct SPathDetails {
    uint32_t nLinkCount = 0;
    uint64_t nIndex = 0;               // the inode number
    int64_t nAccessUnixMs = 0;         // times in milliseconds since 1970-01-01 UTC
    int64_t nWriteUnixMs = 0;
    int64_t nCreationUnixMs = 0;       // the birth time when the file system keeps one, else the change time
    uint64_t nSize = 0;
    bool bFolder = false;
};

// What stands under a name, the name itself looked at (a link is not followed).
enum class EEntryKind { Missing, File, Folder, Link, Other, Unknown };

// An entry as lstat sees it.
struct SEntryInfo {
    EEntryKind eKind = EEntryKind::Unknown;
    uint64_t nSize = 0;     // bytes, for a file
    uint32_t nMode = 0;     // the permission bits
    int nError = 0;         // the system's error when eKind is Unknown
};

// How a bounded read of a regular file went (CFileSystemCalls::ReadRegularFileAt).
enum class EFileRead { Read, Missing, NotAFile, Unreadable };

// Kinds of volume, as the drive-type result names them.
enum class EVolumeKind { Other, Fixed, Removable, CDROM, RAMDisk, Network };

// Paths are UTF-8. Results are XRES_ codes: XRES_OK; XRES_NOTFOUND for a missing path;
// XRES_EXISTS for an existing target that the call refuses to replace; XRES_FAIL for every other
// refusal. Every call may come from any thread.
class CFileSystemCalls {
public:
    CFileSystemCalls() = delete;

    // Creates one folder (the system's default permissions less the umask). XRES_EXISTS when the
    // path exists (folder or not).
    [[nodiscard]] static int32_t MakeDirectory(const char* pszPath) noexcept;
    // Removes an empty folder.
    [[nodiscard]] static int32_t RemoveDirectory(const char* pszPath) noexcept;
    // Removes a file or a link (never a folder).
    [[nodiscard]] static int32_t DeleteFile(const char* pszPath) noexcept;
    // Removes a file unless a writer has it open: every writer of this program holds a lock on the
    // open file, so a file whose exclusive lock cannot be had is still being written (by this
    // process or another) and stays, with XRES_SHARINGVIOLATION. A link is removed as DeleteFile
    // does; a folder never is.
    [[nodiscard]] static int32_t DeleteFileUnlessInUse(const char* pszPath) noexcept;
    // Renames pszFrom to pszTo; an existing pszTo is refused with XRES_EXISTS, atomically
    // (renameat2 without replace, or a hard link and unlink where the file system lacks it).
    [[nodiscard]] static int32_t RenameNoReplace(const char* pszFrom, const char* pszTo) noexcept;
    // Renames pszFrom over pszTo, replacing it atomically.
    [[nodiscard]] static int32_t RenameReplace(const char* pszFrom, const char* pszTo) noexcept;
    [[nodiscard]] static int32_t HardLink(const char* pszLink, const char* pszTarget) noexcept;
    [[nodiscard]] static int32_t SymbolicLink(const char* pszLink, const char* pszTarget) noexcept;
    // Pushes the folder's entries (names created, renamed or removed in it) to the device.
    [[nodiscard]] static int32_t SyncDirectory(const char* pszFolder) noexcept;
    // Pushes the content of every file to the device as one step: the writing of all of them is
    // started before the first is waited for, so a journaling file system commits them together
    // rather than once per file; then each is synced. Every file is tried; XRES_OK or the first
    // failure (XRES_NOTFOUND for a file that is gone).
    [[nodiscard]] static int32_t SyncFiles(const std::vector<std::string>& files) noexcept;
    // The count of syncs (files and folders alike) this process has asked the system for: what a
    // save costs in device flushes, for tests and for whoever tunes a writer.
    static uint64_t SyncCount() noexcept;
    // Counts one sync made by a caller of its own (a file handle's).
    static void CountSync() noexcept;

    // True when the path names a folder (links followed).
    static bool IsDirectory(const char* pszPath) noexcept;
    // True when the path exists (links followed).
    static bool Exists(const char* pszPath) noexcept;
    // What stands at the path itself: a link at its last part is described, not followed.
    static SEntryInfo LookAt(const char* pszPath) noexcept;
    // Sets the permission bits of the path (a link at it is followed: for files this process made).
    [[nodiscard]] static int32_t SetPermissions(const char* pszPath, uint32_t nMode) noexcept;
    // The kind in words for messages ("a symbolic link", "a folder", "a FIFO", ...).
    static const char* KindWords(const char* pszPath) noexcept;
    // The same for the st_mode of an entry looked at already.
    static const char* KindWordsOf(uint32_t nMode) noexcept;
    // Reads the regular file pszName (relative to the folder open as fdDir; AT_FDCWD for a path)
    // whole into rOut, never through a link, never waiting on a FIFO, and never more than
    // nMaxBytes: Read; Missing when nothing is at the name; NotAFile for a link or anything but a
    // regular file; Unreadable when it cannot be read or is past the bound. rOut holds what was
    // read only with Read (it is emptied otherwise).
    static EFileRead ReadRegularFileAt(int fdDir, const char* pszName, size_t nMaxBytes, std::string& rOut) noexcept;
    // Renames what stands at sName (relative to the folder open as fdDir; AT_FDCWD for a path),
    // itself and never what a link names, to "<sName>.aside", or to "<sName>.aside-<random digits>"
    // when that name is taken by what a rename cannot replace (a folder, or a folder to go there).
    // XRES_OK with rsAside the new name; XRES_NOTFOUND when nothing stands at sName any more;
    // XRES_FAIL when it stays.
    [[nodiscard]] static int32_t MoveAsideAt(int fdDir, const std::string& sName, std::string& rsAside) noexcept;
    // The system's words for an error number (strerror).
    static std::string ErrorText(int nError);
    // Fills rDetails for the path (links followed).
    [[nodiscard]] static int32_t GetDetails(const char* pszPath, SPathDetails& rDetails) noexcept;

    // Bytes free for this process on the volume of the path, and its total in *pnTotal (when not
    // null); -1 (and *pnTotal -1) on failure.
    static int64_t GetFreeSpace(const char* pszPath, int64_t* pnTotal) noexcept;
    // The kind of the volume of the path; Other when unknown.
    static EVolumeKind GetVolumeKind(const char* pszPath) noexcept;
    // The mount points of the system, each ending with '/', in the mount table's order; "/"
    // first. False when the table cannot be read.
    static bool GetMountPoints(std::vector<std::string>& rOut) noexcept;

    // The current folder.
    [[nodiscard]] static int32_t GetCurrentDirectory(std::string& rOut) noexcept;
    [[nodiscard]] static int32_t SetCurrentDirectory(const char* pszPath) noexcept;
    // The full path of the running executable.
    [[nodiscard]] static int32_t GetExecutablePath(std::string& rOut) noexcept;
    // $TMPDIR when set and not empty, else "/tmp"; without a trailing '/'.
    static std::string GetTempRoot() noexcept;
    // Creates a new empty file named pszPrefix + a unique part + ".tmp" in pszFolder and returns
    // its path.
    [[nodiscard]] static int32_t CreateUniqueFile(const char* pszFolder, const char* pszPrefix,
                                                  std::string& rOut) noexcept;
    // Makes the folder (and the folders above it) when it is missing, and checks that this process,
    // with the rights it has now, can list it, create a file in it, write a byte into that file
    // (a full file system refuses it) and remove it and, when pszMustRead
    // names a file in it that exists, read that file: what a store kept there needs. XRES_OK, or
    // XRES_FAIL with rWhy naming the step that failed and the system's words for why. 1, with rWhy
    // saying why, when only the byte was refused for want of room (ENOSPC, EDQUOT) and pszMustRead
    // names a file that exists and can be read: a store kept there can be read, not saved.
    [[nodiscard]] static int32_t PrepareStoreFolder(const char* pszFolder, const char* pszMustRead,
                                                    std::string& rWhy) noexcept;
};
