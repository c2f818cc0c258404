// FileHandle.cpp: the file descriptor behind the native file streams.
#include "platform/FileHandle.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSystemCalls.h"
#include "platform/XResult.h"

namespace {
int32_t ErrnoToResult(int nError) noexcept {
    switch (nError) {
        case ENOENT:
        case ENOTDIR:
            return XRES_NOTFOUND;
        case EWOULDBLOCK:
            return XRES_SHARINGVIOLATION;
        default:
            return XRES_FAIL;
    }
}
}  // namespace

namespace {
std::atomic<CFileHandle::BeforeLockHook> g_pBeforeLock{nullptr};

// Opens of a writer that start over because a sweep removed the name in the moment before the lock.
constexpr int32_t kMaxSweptAttempts = 16;
// How long a writer that finds its new, empty file locked by another waits for that one to be a
// sweep that removes the name (a sweep holds the lock only from its test to its unlink).
constexpr int32_t kSweepWaitMs = 200;

// True while pszPath still names the file st describes.
bool NamesFile(const char* pszPath, const struct stat& st) noexcept {
    struct stat now;
    return ::stat(pszPath, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Waits (at most kSweepWaitMs) for pszPath to stop naming the file st describes; true once it did.
bool NameLeaves(const char* pszPath, const struct stat& st) noexcept {
    for (int32_t nWaited = 0; nWaited < kSweepWaitMs; ++nWaited) {
        if (!NamesFile(pszPath, st)) return true;
        const struct timespec oneMs{0, 1000000};
        (void)::nanosleep(&oneMs, nullptr);
    }
    return !NamesFile(pszPath, st);
}
}  // namespace

void CFileHandle::SetBeforeLockHook(BeforeLockHook pHook) noexcept { g_pBeforeLock.store(pHook); }

int32_t CFileHandle::Open(const char* pszPath, uint32_t nFlags) noexcept {
    Close();
    if (!pszPath || !*pszPath) return XRES_INVALIDARG;
    int nOpen = O_CLOEXEC;
    const bool bWrite = (nFlags & EFileOpen_Write) != 0;
    if (bWrite) {
        nOpen |= (nFlags & EFileOpen_Read) ? O_RDWR : O_WRONLY;
        nOpen |= O_CREAT;
        // A temporary that is renamed into place must be a new file of this process: through a
        // link planted at its name the write would land in a file elsewhere.
        if (nFlags & EFileOpen_CreateNew) nOpen |= O_EXCL | O_NOFOLLOW;
        if (nFlags & EFileOpen_NoFollow) nOpen |= O_NOFOLLOW;
        if (nFlags & EFileOpen_WriteThrough) nOpen |= O_DSYNC;
    } else {
        nOpen |= O_RDONLY;
        if (nFlags & EFileOpen_NoFollow) nOpen |= O_NOFOLLOW;
    }
    // A FIFO put where a file is expected must not hold the open: it is opened without waiting
    // for its other end (a writer's open without a reader fails), and the flag is cleared after.
    nOpen |= O_NONBLOCK;
    // A writer's file shows under its name before the writer holds its lock: a sweep of unused
    // temporaries (DeleteFileUnlessInUse) that comes in between takes the file for unused and
    // removes it, and the writer would write a file that no longer has a name. So a writer looks,
    // once it holds the lock, whether its name still names its file, and starts over when not; one
    // that finds the lock held on a new, empty file waits a moment for the sweep to end.
    for (int32_t nAttempt = 1;; ++nAttempt) {
        // Truncation waits until the sharing test passed: a refused open must not empty the file.
        const int nFd = ::open(pszPath, nOpen, (nFlags & EFileOpen_OwnerOnly) ? 0600 : 0666);
        if (nFd < 0) return ErrnoToResult(errno);
        struct stat st;
        const bool bKnown = ::fstat(nFd, &st) == 0;
        if (!bKnown || S_ISDIR(st.st_mode) || (!bWrite && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))) {
            ::close(nFd);
            return XRES_FAIL;
        }
        const int nStatus = ::fcntl(nFd, F_GETFL);
        if (nStatus < 0 || ::fcntl(nFd, F_SETFL, nStatus & ~O_NONBLOCK) != 0) {
            ::close(nFd);
            return XRES_FAIL;
        }
        if (bWrite) {
            if (const BeforeLockHook pHook = g_pBeforeLock.load()) pHook(pszPath);
            const bool bRetry = nAttempt < kMaxSweptAttempts && bKnown && S_ISREG(st.st_mode);
            const int nLock = (nFlags & EFileOpen_ExclusiveWrite) ? LOCK_EX : LOCK_SH;
            if (::flock(nFd, nLock | LOCK_NB) != 0) {
                const int nError = errno;
                ::close(nFd);
                if (nError == EWOULDBLOCK && bRetry && st.st_size == 0 && NameLeaves(pszPath, st)) continue;
                return nError == EWOULDBLOCK ? XRES_SHARINGVIOLATION : XRES_FAIL;
            }
            if (bRetry && !NamesFile(pszPath, st)) {
                ::close(nFd);  // swept before it was locked: a new file under the name
                continue;
            }
            if ((nFlags & EFileOpen_Truncate) && ::ftruncate(nFd, 0) != 0) {
                ::close(nFd);
                return XRES_FAIL;
            }
        } else if (nFlags & EFileOpen_Sequential) {
            (void)::posix_fadvise(nFd, 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; the read works without it
        }
        m_nFd = nFd;
        m_bOwned = true;
        return XRES_OK;
    }
}

void CFileHandle::Borrow(int nFd) noexcept {
    Close();
    m_nFd = nFd;
    m_bOwned = false;
}

void CFileHandle::Close() noexcept {
    if (m_nFd >= 0 && m_bOwned) ::close(m_nFd);  // the lock goes with the descriptor
    m_nFd = -1;
    m_bOwned = false;
}

int32_t CFileHandle::ReadAt(void* pBuffer, int32_t nSize, int64_t nOffset, int32_t* pnGot) noexcept {
    *pnGot = 0;
    if (m_nFd < 0 || nSize < 0 || nOffset < 0) return XRES_FAIL;
    ssize_t n;
    do {
        n = ::pread(m_nFd, pBuffer, size_t(nSize), off_t(nOffset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return XRES_FAIL;
    *pnGot = int32_t(n);
    return XRES_OK;
}

int32_t CFileHandle::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) noexcept {
    *pnGot = 0;
    if (m_nFd < 0 || nSize < 0) return XRES_FAIL;
    ssize_t n;
    do {
        n = ::read(m_nFd, pBuffer, size_t(nSize));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return XRES_FAIL;
    *pnGot = int32_t(n);
    return XRES_OK;
}

int32_t CFileHandle::Write(const void* pData, int32_t nSize) noexcept {
    if (m_nFd < 0 || nSize < 0) return XRES_FAIL;
    const char* p = static_cast<const char*>(pData);
    size_t nLeft = size_t(nSize);
    while (nLeft > 0) {
        const ssize_t n = ::write(m_nFd, p, nLeft);
        if (n < 0) {
            if (errno == EINTR) continue;
            return XRES_FAIL;
        }
        if (n == 0) return XRES_FAIL;  // a device that takes nothing would loop for ever
        p += n;
        nLeft -= size_t(n);
    }
    return XRES_OK;
}

int32_t CFileHandle::Seek(int64_t nOffset, bool bFromEnd, int64_t* pnOffset) noexcept {
    if (m_nFd < 0) return XRES_FAIL;
    const off_t n = ::lseek(m_nFd, off_t(nOffset), bFromEnd ? SEEK_END : SEEK_SET);
    if (n < 0) return XRES_FAIL;
    if (pnOffset) *pnOffset = int64_t(n);
    return XRES_OK;
}

int64_t CFileHandle::Tell() noexcept {
    if (m_nFd < 0) return -1;
    const off_t n = ::lseek(m_nFd, 0, SEEK_CUR);
    return n < 0 ? -1 : int64_t(n);
}

int64_t CFileHandle::GetSize() noexcept {
    if (m_nFd < 0) return -1;
    struct stat st;
    if (::fstat(m_nFd, &st) != 0) return -1;
    return int64_t(st.st_size);
}

int32_t CFileHandle::Truncate(int64_t nSize) noexcept {
    if (m_nFd < 0 || nSize < 0) return XRES_FAIL;
    return ::ftruncate(m_nFd, off_t(nSize)) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CFileHandle::Sync() noexcept {
    if (m_nFd < 0) return XRES_FAIL;
    CFileSystemCalls::CountSync();
    return ::fsync(m_nFd) == 0 ? XRES_OK : XRES_FAIL;
}
