// DirectoryReader.cpp: opendir/readdir behind the folder listings.
#include "platform/DirectoryReader.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <sys/stat.h>

#include "platform/XResult.h"

int32_t CDirectoryReader::Open(const char* pszFolder) noexcept {
    Close();
    if (!pszFolder || !*pszFolder) return XRES_NOTFOUND;
    DIR* pDir = ::opendir(pszFolder);
    if (!pDir) return (errno == ENOENT || errno == ENOTDIR) ? XRES_NOTFOUND : XRES_FAIL;
    m_pDir = pDir;
    struct stat st;
    m_bDeviceKnown = ::fstat(::dirfd(pDir), &st) == 0;
    m_nDevice = m_bDeviceKnown ? uint64_t(st.st_dev) : 0;
    return XRES_OK;
}

int32_t CDirectoryReader::Next(SDirectoryItem& rItem) noexcept {
    DIR* pDir = static_cast<DIR*>(m_pDir);
    if (!pDir) return XRES_FAIL;
    errno = 0;
    const dirent* pEntry = ::readdir(pDir);
    if (!pEntry) return errno == 0 ? XRES_ENDOFSTREAM : XRES_FAIL;
    try {
        rItem.sName.assign(pEntry->d_name);
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    rItem.bHidden = pEntry->d_name[0] == '.';
    rItem.bFolder = false;
    rItem.bLink = pEntry->d_type == DT_LNK;
    rItem.bOtherVolume = false;
    rItem.nSize = 0;
    // fstatat follows links, so a link to a folder lists as a folder, as the system's own tools
    // show it; an entry that vanished meanwhile keeps what d_type said.
    struct stat st;
    if (pEntry->d_type == DT_UNKNOWN && ::fstatat(::dirfd(pDir), pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        rItem.bLink = S_ISLNK(st.st_mode);  // file systems that do not fill d_type
    if (::fstatat(::dirfd(pDir), pEntry->d_name, &st, 0) == 0) {
        rItem.bFolder = S_ISDIR(st.st_mode);
        if (!rItem.bFolder) rItem.nSize = int64_t(st.st_size);
        // A mount point: the folder lies on another file system than the one being listed. ".."
        // of a mounted root is left alone (walks skip the dot names anyway).
        rItem.bOtherVolume = rItem.bFolder && m_bDeviceKnown && uint64_t(st.st_dev) != m_nDevice;
    } else {
        rItem.bFolder = pEntry->d_type == DT_DIR;
    }
    return XRES_OK;
}

void CDirectoryReader::Close() noexcept {
    if (m_pDir) ::closedir(static_cast<DIR*>(m_pDir));
    m_pDir = nullptr;
}

bool CDirectoryReader::MatchesMask(const char* pszName, const char* pszMask) noexcept {
    if (!pszMask || !*pszMask || std::strcmp(pszMask, "*") == 0 || std::strcmp(pszMask, "*.*") == 0) return true;
    // FNM_PERIOD stays off: "*" matches hidden names too, as the mask "*" does on the original.
    return ::fnmatch(pszMask, pszName, FNM_NOESCAPE) == 0;
}
