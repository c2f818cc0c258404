// FileLock.h: whole-file locks (flock) that mark a process's temporaries as in use, and the making
// of a temporary that is locked before its name appears.
#pragma once
#include <cstdint>
#include <string>

// A lock of one file or folder, held while the object holds its descriptor. The kernel lets the
// lock go when the last descriptor of it closes, however its process ended (SIGKILL included), and
// every process of the machine sees it whatever PID namespace it runs in. So a lock that can be
// taken tells that nobody uses the file or folder any more, where a process id recorded in a name
// may belong to another process, or to one in a namespace this one cannot see. Descriptors are
// close-on-exec: a program the owner starts does not keep its lock alive.
// Not shared between threads: one owner at a time.
class CFileLock {
public:
    CFileLock() noexcept = default;
    ~CFileLock() { Release(); }
    CFileLock(CFileLock&& rOther) noexcept : m_nFd(rOther.m_nFd) { rOther.m_nFd = -1; }
    CFileLock& operator=(CFileLock&& rOther) noexcept;
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;

    // Makes a new file (mode 0600) or, with bFolder, a new folder (mode 0700) in pszParent, named
    // pszPrefix + six random characters, exclusively (nothing that stood at a name is reused), and
    // holds its lock. The entry is made and locked under the staging name pszPrefix + "new-" + six
    // characters (kLockStagingTag) and only then moved to its name, so its name never shows an
    // entry that another process could lock first. XRES_OK with the path in rPath (and for a file
    // Descriptor() open for reading and writing at its start); XRES_FAIL with errno telling why
    // (ENOENT for a missing parent, ENOSPC...), and nothing is left.
    [[nodiscard]] int32_t CreateLocked(const char* pszParent, const char* pszPrefix, bool bFolder,
                                       std::string& rPath) noexcept;
    // Takes the lock of the existing file or folder at pszPath without waiting; a symbolic link is
    // never followed. XRES_OK when taken (held until Release); XRES_WOULDBLOCK when another holds
    // it; XRES_NOTFOUND when nothing is there; XRES_NOTIMPL when its file system keeps no such
    // locks (some network file systems); XRES_FAIL when it cannot be opened (another user's, a
    // link, a device): a caller takes that as held.
    [[nodiscard]] int32_t TryTake(const char* pszPath) noexcept;

    // The descriptor that holds the lock; -1 when none is held.
    int Descriptor() const noexcept { return m_nFd; }
    // A second descriptor of the same open entry (close-on-exec), the caller's to close: closing it
    // leaves the lock held. -1 (errno set) when none is held or the system refuses.
    int DuplicateDescriptor() const noexcept;
    bool IsHeld() const noexcept { return m_nFd >= 0; }
    // Lets the lock go.
    void Release() noexcept;

private:
    int m_nFd = -1;
};

// What stands between a temporary's prefix and its six characters while it is made and locked.
inline constexpr char kLockStagingTag[] = "new-";
