// FileLock.cpp: flock-held temporaries, made under a staging name and moved to theirs once locked.
#include "platform/FileLock.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/RandomBytes.h"
#include "platform/XResult.h"

namespace {

// Names tried before giving up (each a fresh random part: a clash is already unlikely once).
constexpr int32_t kMaxAttempts = 100;
constexpr char kNameCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six random name characters; false when the system's random source failed.
bool RandomPart(std::string& rOut) {
    unsigned char bytes[6];
    if (!FillRandomBytes(bytes, sizeof(bytes))) return false;
    rOut.clear();
    for (unsigned char b : bytes) rOut.push_back(kNameCharacters[b % (sizeof(kNameCharacters) - 1)]);
    return true;
}

// Moves pszFrom to pszTo unless something stands at pszTo. 0, or the errno (EEXIST when taken).
int MoveUnlessTaken(const char* pszFrom, const char* pszTo, bool bFolder) {
    if (::renameat2(AT_FDCWD, pszFrom, AT_FDCWD, pszTo, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag. A file moves by a link, which never replaces a name; a
    // folder's rename fails on anything but an empty folder, which is looked for first.
    if (!bFolder) {
        if (::link(pszFrom, pszTo) != 0) return errno;
        (void)::unlink(pszFrom);
        return 0;
    }
    struct stat st {};
    if (::lstat(pszTo, &st) == 0) return EEXIST;
    return ::rename(pszFrom, pszTo) == 0 ? 0 : errno;
}

void RemoveEntry(const std::string& sPath, bool bFolder) {
    if (bFolder) {
        (void)::rmdir(sPath.c_str());
    } else {
        (void)::unlink(sPath.c_str());
    }
}

}  // namespace

CFileLock& CFileLock::operator=(CFileLock&& rOther) noexcept {
    if (this != &rOther) {
        Release();
        m_nFd = rOther.m_nFd;
        rOther.m_nFd = -1;
    }
    return *this;
}

void CFileLock::Release() noexcept {
    if (m_nFd < 0) return;
    (void)::close(m_nFd);  // the lock goes with the last descriptor of its file
    m_nFd = -1;
}

int CFileLock::DuplicateDescriptor() const noexcept {
    if (m_nFd < 0) {
        errno = EBADF;
        return -1;
    }
    return ::fcntl(m_nFd, F_DUPFD_CLOEXEC, 0);
}

int32_t CFileLock::CreateLocked(const char* pszParent, const char* pszPrefix, bool bFolder,
                                std::string& rPath) noexcept {
    Release();
    if (!pszParent || !pszPrefix) {
        errno = EINVAL;
        return XRES_FAIL;
    }
    try {
        std::string sBase = pszParent;
        while (sBase.size() > 1 && sBase.back() == '/') sBase.pop_back();
        sBase += '/';
        sBase += pszPrefix;
        for (int32_t nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
            std::string sStaging = sBase + kLockStagingTag + "XXXXXX";
            int nFd = -1;
            if (bFolder) {
                if (!::mkdtemp(sStaging.data())) return XRES_FAIL;  // 0700, exclusively
                nFd = ::open(sStaging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } else {
                nFd = ::mkostemp(sStaging.data(), O_CLOEXEC);  // 0600, exclusively
                if (nFd < 0) return XRES_FAIL;
            }
            if (nFd < 0) {
                const int nError = errno;
                // Gone already: a sweeper found the staging name and removed it. Made anew.
                if (nError == ENOENT) continue;
                RemoveEntry(sStaging, bFolder);
                errno = nError;
                return XRES_FAIL;
            }
            // Only a sweeper that found the staging name in the moment since it was made can hold
            // its lock now; it removes what it took, and this attempt starts over. A file system
            // that keeps no locks makes the entry all the same (its sweepers cannot tell either).
            if (::flock(nFd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                (void)::close(nFd);
                RemoveEntry(sStaging, bFolder);
                continue;
            }
            std::string sPart = sStaging.substr(sStaging.size() - 6);
            int nMove = EEXIST;
            std::string sFinal;
            for (int32_t nName = 0; nName < kMaxAttempts && nMove == EEXIST; ++nName) {
                if (nName > 0 && !RandomPart(sPart)) break;
                sFinal = sBase + sPart;
                nMove = MoveUnlessTaken(sStaging.c_str(), sFinal.c_str(), bFolder);
            }
            if (nMove == 0) {
                rPath = std::move(sFinal);
                m_nFd = nFd;
                return XRES_OK;
            }
            (void)::close(nFd);
            // Gone meanwhile (a sweeper took it): made anew. Anything else ends it.
            if (nMove == ENOENT) continue;
            RemoveEntry(sStaging, bFolder);
            errno = nMove;
            return XRES_FAIL;
        }
        errno = EEXIST;
    } catch (...) {
        errno = ENOMEM;
    }
    return XRES_FAIL;
}

int32_t CFileLock::TryTake(const char* pszPath) noexcept {
    Release();
    if (!pszPath) return XRES_FAIL;
    // Not blocking: a FIFO at the name would otherwise hold the caller until a writer comes.
    const int nFd = ::open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (nFd < 0) return errno == ENOENT || errno == ENOTDIR ? XRES_NOTFOUND : XRES_FAIL;
    struct stat st {};
    if (::fstat(nFd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        (void)::close(nFd);
        return XRES_FAIL;
    }
    if (::flock(nFd, LOCK_EX | LOCK_NB) == 0) {
        m_nFd = nFd;
        return XRES_OK;
    }
    const int nError = errno;
    (void)::close(nFd);
    if (nError == EWOULDBLOCK) return XRES_WOULDBLOCK;
    // Network file systems lend flock from their record locks, which refuse a write lock through
    // a descriptor opened for reading, or keep none at all.
    if (nError == EBADF || nError == ENOLCK || nError == EOPNOTSUPP || nError == EINVAL) return XRES_NOTIMPL;
    return XRES_FAIL;
}
