// ProgramFileMode.cpp: chmod over an open descriptor, so the file checked is the file changed.
#include "platform/ProgramFileMode.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/XResult.h"

namespace {

// Opens a regular file without following a final symbolic link; -1 with *pnResult set otherwise.
int OpenRegular(const char* pszPath, int32_t* pnResult) noexcept {
    if (!pszPath) {
        *pnResult = XRES_FAIL;
        return -1;
    }
    const int fd = ::open(pszPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *pnResult = errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *pnResult = XRES_FAIL;
        return -1;
    }
    return fd;
}

}  // namespace

int32_t MarkExecutableIfProgram(const char* pszPath) noexcept {
    int32_t nResult = XRES_OK;
    const int fd = OpenRegular(pszPath, &nResult);
    if (fd < 0) return nResult;
    unsigned char head[4] = {};
    ssize_t nGot = 0;
    do {
        nGot = ::pread(fd, head, sizeof(head), 0);
    } while (nGot < 0 && errno == EINTR);
    const bool bElf = nGot == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool bScript = nGot >= 2 && head[0] == '#' && head[1] == '!';
    if (nGot < 0) {
        nResult = XRES_FAIL;
    } else if (!bElf && !bScript) {
        nResult = EProgramFileMode_NotAProgram;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            nResult = XRES_FAIL;
        } else {
            // Whoever may read the program may run it: r-- becomes r-x for owner, group and others.
            const mode_t nMode = st.st_mode & 07777;
            const mode_t nExec = (nMode & S_IRUSR ? S_IXUSR : 0) | (nMode & S_IRGRP ? S_IXGRP : 0) |
                                 (nMode & S_IROTH ? S_IXOTH : 0);
            if ((nMode | nExec) != nMode && ::fchmod(fd, nMode | nExec) != 0) nResult = XRES_FAIL;
        }
    }
    ::close(fd);
    return nResult;
}

int32_t MakeOwnerOnlyExecutable(const char* pszPath) noexcept {
    int32_t nResult = XRES_OK;
    const int fd = OpenRegular(pszPath, &nResult);
    if (fd < 0) return nResult;
    if (::fchmod(fd, S_IRWXU) != 0) nResult = XRES_FAIL;
    ::close(fd);
    return nResult;
}

int32_t MakePrivateFolder(const char* pszParent, const char* pszPrefix, std::string& rOut) noexcept {
    if (!pszParent || !pszPrefix) return XRES_FAIL;
    try {
        std::string sTemplate = pszParent;
        while (sTemplate.size() > 1 && sTemplate.back() == '/') sTemplate.pop_back();
        sTemplate += '/';
        sTemplate += pszPrefix;
        sTemplate += "XXXXXX";
        // mkdtemp creates the folder exclusively with mode 0700.
        if (!::mkdtemp(sTemplate.data())) return XRES_FAIL;
        rOut = std::move(sTemplate);
    } catch (...) {
        return XRES_FAIL;  // out of memory
    }
    return XRES_OK;
}

bool IsPrivateFolder(const char* pszPath) noexcept {
    struct stat st {};
    if (!pszPath || ::lstat(pszPath, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

int32_t WriteNewOwnerOnlyProgram(const char* pszPath, const void* pBytes, size_t nSize) noexcept {
    if (!pszPath || (!pBytes && nSize > 0)) return XRES_FAIL;
    // A link or an older file at the name goes first; unlinking a link never touches its target.
    if (::unlink(pszPath) != 0 && errno != ENOENT) return XRES_FAIL;
    const int fd = ::open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    if (fd < 0) return XRES_FAIL;
    int32_t nResult = ::fchmod(fd, S_IRWXU) == 0 ? XRES_OK : XRES_FAIL;  // whatever the umask
    const char* p = static_cast<const char*>(pBytes);
    size_t nLeft = nSize;
    while (nResult == XRES_OK && nLeft > 0) {
        const ssize_t n = ::write(fd, p, nLeft);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            nResult = XRES_FAIL;
            break;
        }
        p += n;
        nLeft -= size_t(n);
    }
    if (::close(fd) != 0) nResult = XRES_FAIL;
    if (nResult != XRES_OK) (void)::unlink(pszPath);
    return nResult;
}
