// FileHandle.cpp: the file descriptor behind the native file streams.
#include "platform/FileHandle.h"

#include <cerrno>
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

int32_t CFileHandle::Open(const char* pszPath, uint32_t nFlags) noexcept {
    Close();
    if (!pszPath || !*pszPath) return XRES_INVALIDARG;
    int nOpen = O_CLOEXEC;
    const bool bWrite = (nFlags & EFileOpen_Write) != 0;
    if (bWrite) {
        nOpen |= (nFlags & EFileOpen_Read) ? O_RDWR : O_WRONLY;
        nOpen |= O_CREAT;
        if (nFlags & EFileOpen_WriteThrough) nOpen |= O_DSYNC;
    } else {
        nOpen |= O_RDONLY;
    }
    // Truncation waits until the sharing test passed: a refused open must not empty the file.
    const int nFd = ::open(pszPath, nOpen, 0666);
    if (nFd < 0) return ErrnoToResult(errno);
    struct stat st;
    if (::fstat(nFd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(nFd);
        return XRES_FAIL;
    }
    if (bWrite) {
        const int nLock = (nFlags & EFileOpen_ExclusiveWrite) ? LOCK_EX : LOCK_SH;
        if (::flock(nFd, nLock | LOCK_NB) != 0) {
            const int nError = errno;
            ::close(nFd);
            return nError == EWOULDBLOCK ? XRES_SHARINGVIOLATION : XRES_FAIL;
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
