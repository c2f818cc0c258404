// FileSystemCalls.cpp: the one-shot file-system calls on Linux.
#include "platform/FileSystemCalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <mntent.h>
#include <atomic>
#include <dirent.h>
#include <cstring>
#include <vector>
#include <system_error>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/OsRandom.h"
#include "platform/XResult.h"

namespace {
int32_t ErrnoToResult(int nError) noexcept {
    switch (nError) {
        case ENOENT:
        case ENOTDIR:
            return XRES_NOTFOUND;
        case EEXIST:
        case ENOTEMPTY:
            return nError == EEXIST ? XRES_EXISTS : XRES_FAIL;
        default:
            return XRES_FAIL;
    }
}

int32_t Check(int nResult) noexcept { return nResult == 0 ? XRES_OK : ErrnoToResult(errno); }

// File-system magic numbers that linux/magic.h does not name on every version.
constexpr long kMagicCifs = 0xFF534D42;
constexpr long kMagicSmb2 = 0xFE534D42;
constexpr long kMagicFuse = 0x65735546;
constexpr long kMagicIso9660 = 0x9660;
constexpr long kMagicUdf = 0x15013346;
}  // namespace

int32_t CFileSystemCalls::MakeDirectory(const char* pszPath) noexcept { return Check(::mkdir(pszPath, 0777)); }

int32_t CFileSystemCalls::RemoveDirectory(const char* pszPath) noexcept { return Check(::rmdir(pszPath)); }

int32_t CFileSystemCalls::DeleteFile(const char* pszPath) noexcept {
    struct stat st;
    if (::lstat(pszPath, &st) == 0 && S_ISDIR(st.st_mode)) return XRES_FAIL;
    return Check(::unlink(pszPath));
}

int32_t CFileSystemCalls::DeleteFileUnlessInUse(const char* pszPath) noexcept {
    struct stat st;
    if (::lstat(pszPath, &st) != 0) return ErrnoToResult(errno);
    if (S_ISDIR(st.st_mode)) return XRES_FAIL;
    if (!S_ISREG(st.st_mode)) return Check(::unlink(pszPath));  // a link or a special file holds no writer
    // Not blocking: the path may have been replaced by a FIFO since the test above.
    const int nFd = ::open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (nFd < 0) return ErrnoToResult(errno);
    if (::flock(nFd, LOCK_EX | LOCK_NB) != 0) {
        const int nError = errno;
        ::close(nFd);
        return nError == EWOULDBLOCK ? XRES_SHARINGVIOLATION : XRES_FAIL;
    }
    // The lock is held across the unlink: a writer that opens the file meanwhile is refused.
    const int32_t nResult = Check(::unlink(pszPath));
    ::close(nFd);
    return nResult;
}

int32_t CFileSystemCalls::RenameNoReplace(const char* pszFrom, const char* pszTo) noexcept {
    if (::renameat2(AT_FDCWD, pszFrom, AT_FDCWD, pszTo, RENAME_NOREPLACE) == 0) return XRES_OK;
    if (errno != EINVAL && errno != ENOSYS) return ErrnoToResult(errno);
    // File systems without the flag: a hard link fails on an existing target, and a folder cannot
    // be hard-linked, so a folder is renamed after a test (the only gap in that case is a race).
    struct stat st;
    if (::lstat(pszFrom, &st) != 0) return ErrnoToResult(errno);
    if (S_ISDIR(st.st_mode)) {
        if (::lstat(pszTo, &st) == 0) return XRES_EXISTS;
        return Check(::rename(pszFrom, pszTo));
    }
    if (::link(pszFrom, pszTo) != 0) return ErrnoToResult(errno);
    if (::unlink(pszFrom) != 0) {
        const int nError = errno;
        (void)::unlink(pszTo);  // undo the link: the source stays as it was
        return ErrnoToResult(nError);
    }
    return XRES_OK;
}

int32_t CFileSystemCalls::RenameReplace(const char* pszFrom, const char* pszTo) noexcept {
    return Check(::rename(pszFrom, pszTo));
}

int32_t CFileSystemCalls::HardLink(const char* pszLink, const char* pszTarget) noexcept {
    return Check(::link(pszTarget, pszLink));
}

int32_t CFileSystemCalls::SymbolicLink(const char* pszLink, const char* pszTarget) noexcept {
    return Check(::symlink(pszTarget, pszLink));
}

namespace {
std::atomic<uint64_t> g_nSyncs{0};
}  // namespace

uint64_t CFileSystemCalls::SyncCount() noexcept { return g_nSyncs.load(std::memory_order_relaxed); }

void CFileSystemCalls::CountSync() noexcept { g_nSyncs.fetch_add(1, std::memory_order_relaxed); }

int32_t CFileSystemCalls::SyncFiles(const std::vector<std::string>& files) noexcept {
    std::vector<int> fds;
    try {
        fds.reserve(files.size());
    } catch (...) {
        return XRES_FAIL;
    }
    int32_t nResult = XRES_OK;
    for (const std::string& sFile : files) {
        const int nFd = ::open(sFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (nFd < 0) {
            if (nResult >= 0) nResult = ErrnoToResult(errno);
            continue;
        }
        // Only starts the writing (and the allocation of its blocks); the sync below waits for it.
        (void)::sync_file_range(nFd, 0, 0, SYNC_FILE_RANGE_WRITE);
        fds.push_back(nFd);
    }
    for (const int nFd : fds) {
        CountSync();
        if (::fsync(nFd) != 0 && nResult >= 0) nResult = XRES_FAIL;
        ::close(nFd);
    }
    return nResult;
}

int32_t CFileSystemCalls::SyncDirectory(const char* pszFolder) noexcept {
    const int nFd = ::open(pszFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) return ErrnoToResult(errno);
    CountSync();
    const int nResult = ::fsync(nFd);
    const int nError = errno;
    ::close(nFd);
    // Some file systems cannot sync a folder (EINVAL); their entries are as durable as they get.
    if (nResult != 0 && nError != EINVAL) return XRES_FAIL;
    return XRES_OK;
}

bool CFileSystemCalls::IsDirectory(const char* pszPath) noexcept {
    struct stat st;
    return ::stat(pszPath, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CFileSystemCalls::Exists(const char* pszPath) noexcept {
    struct stat st;
    return ::stat(pszPath, &st) == 0;
}

SEntryInfo CFileSystemCalls::LookAt(const char* pszPath) noexcept {
    SEntryInfo info;
    struct stat st;
    if (!pszPath || ::lstat(pszPath, &st) != 0) {
        const int nError = pszPath ? errno : EINVAL;
        info.eKind = (nError == ENOENT || nError == ENOTDIR) ? EEntryKind::Missing : EEntryKind::Unknown;
        info.nError = nError;
        return info;
    }
    info.nMode = uint32_t(st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
        info.eKind = EEntryKind::File;
        info.nSize = uint64_t(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        info.eKind = EEntryKind::Folder;
    } else if (S_ISLNK(st.st_mode)) {
        info.eKind = EEntryKind::Link;
    } else {
        info.eKind = EEntryKind::Other;
    }
    return info;
}

int32_t CFileSystemCalls::SetPermissions(const char* pszPath, uint32_t nMode) noexcept {
    return Check(::chmod(pszPath, mode_t(nMode & 07777)));
}

const char* CFileSystemCalls::KindWords(const char* pszPath) noexcept {
    struct stat st;
    if (!pszPath || ::lstat(pszPath, &st) != 0) return "nothing that can be looked at";
    return KindWordsOf(st.st_mode);
}

int32_t CFileSystemCalls::MoveAsideAt(int fdDir, const std::string& sName, std::string& rsAside) noexcept {
    try {
        rsAside = sName + ".aside";
        if (::renameat(fdDir, sName.c_str(), fdDir, rsAside.c_str()) == 0) return XRES_OK;
        if (errno == ENOENT) return XRES_NOTFOUND;
        uint64_t nRandom = 0;
        if (COsRandom::Fill(&nRandom, int32_t(sizeof(nRandom))) < 0) return XRES_FAIL;
        rsAside += "-" + std::to_string(nRandom);
        if (::renameat(fdDir, sName.c_str(), fdDir, rsAside.c_str()) == 0) return XRES_OK;
        return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
}

const char* CFileSystemCalls::KindWordsOf(uint32_t nMode) noexcept {
    if (S_ISREG(nMode)) return "a file";
    if (S_ISDIR(nMode)) return "a folder";
    if (S_ISLNK(nMode)) return "a symbolic link";
    if (S_ISFIFO(nMode)) return "a FIFO";
    if (S_ISSOCK(nMode)) return "a socket";
    if (S_ISCHR(nMode) || S_ISBLK(nMode)) return "a device";
    return "no regular file";
}

EFileRead CFileSystemCalls::ReadRegularFileAt(int fdDir, const char* pszName, size_t nMaxBytes,
                                              std::string& rOut) noexcept {
    rOut.clear();
    if (!pszName) return EFileRead::Missing;
    const int fd = ::openat(fdDir, pszName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return EFileRead::Missing;
        return errno == ELOOP || errno == ENXIO || errno == EWOULDBLOCK ? EFileRead::NotAFile : EFileRead::Unreadable;
    }
    EFileRead eResult = EFileRead::Read;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        eResult = EFileRead::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        eResult = EFileRead::NotAFile;
    } else {
        try {
            char buffer[8192];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    if (n < 0) eResult = EFileRead::Unreadable;
                    break;
                }
                if (rOut.size() + size_t(n) > nMaxBytes) {
                    eResult = EFileRead::Unreadable;
                    break;
                }
                rOut.append(buffer, size_t(n));
            }
        } catch (const std::bad_alloc&) {
            eResult = EFileRead::Unreadable;
        }
    }
    ::close(fd);
    if (eResult != EFileRead::Read) rOut.clear();
    return eResult;
}

std::string CFileSystemCalls::ErrorText(int nError) {
    char sz[256];
    return std::string(::strerror_r(nError, sz, sizeof sz));  // the GNU form: its own text or sz
}

int32_t CFileSystemCalls::GetDetails(const char* pszPath, SPathDetails& rDetails) noexcept {
    struct statx stx;
    if (::statx(AT_FDCWD, pszPath, 0, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return ErrnoToResult(errno);
    rDetails.nLinkCount = stx.stx_nlink;
    rDetails.nIndex = stx.stx_ino;
    rDetails.nAccessUnixMs = int64_t(stx.stx_atime.tv_sec) * 1000 + stx.stx_atime.tv_nsec / 1000000;
    rDetails.nWriteUnixMs = int64_t(stx.stx_mtime.tv_sec) * 1000 + stx.stx_mtime.tv_nsec / 1000000;
    const statx_timestamp& created = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime;
    rDetails.nCreationUnixMs = int64_t(created.tv_sec) * 1000 + created.tv_nsec / 1000000;
    rDetails.bFolder = S_ISDIR(stx.stx_mode);
    rDetails.nSize = rDetails.bFolder ? 0 : stx.stx_size;
    return XRES_OK;
}

int64_t CFileSystemCalls::GetFreeSpace(const char* pszPath, int64_t* pnTotal) noexcept {
    struct statvfs st;
    if (::statvfs(pszPath, &st) != 0) {
        if (pnTotal) *pnTotal = -1;
        return -1;
    }
    if (pnTotal) *pnTotal = int64_t(st.f_blocks) * int64_t(st.f_frsize);
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

EVolumeKind CFileSystemCalls::GetVolumeKind(const char* pszPath) noexcept {
    struct statfs st;
    if (::statfs(pszPath, &st) != 0) return EVolumeKind::Other;
    switch (long(st.f_type)) {
        case TMPFS_MAGIC:
        case RAMFS_MAGIC:
            return EVolumeKind::RAMDisk;
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case kMagicCifs:
        case kMagicSmb2:
        case CODA_SUPER_MAGIC:
        case AFS_SUPER_MAGIC:
            return EVolumeKind::Network;
        case kMagicIso9660:
        case kMagicUdf:
            return EVolumeKind::CDROM;
        case MSDOS_SUPER_MAGIC:
        case kMagicFuse:
            // FAT is what removable media carry; a FUSE mount is most often one too.
            return EVolumeKind::Removable;
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
            return EVolumeKind::Other;
        default:
            return EVolumeKind::Fixed;
    }
}

bool CFileSystemCalls::GetMountPoints(std::vector<std::string>& rOut) noexcept {
    rOut.clear();
    FILE* pTable = ::setmntent("/proc/self/mounts", "re");
    try {
        rOut.emplace_back("/");
        if (!pTable) return true;
        mntent entry;
        char buffer[4096];
        while (::getmntent_r(pTable, &entry, buffer, sizeof(buffer))) {
            std::string sDir = entry.mnt_dir;
            if (sDir == "/") continue;
            // Only the file systems that hold files a user would pick (no proc, sys, cgroup...).
            if (std::strncmp(entry.mnt_fsname, "/dev/", 5) != 0 && std::strcmp(entry.mnt_type, "tmpfs") != 0 &&
                std::strcmp(entry.mnt_type, "nfs") != 0 && std::strcmp(entry.mnt_type, "nfs4") != 0 &&
                std::strcmp(entry.mnt_type, "cifs") != 0)
                continue;
            if (sDir.rfind("/proc", 0) == 0 || sDir.rfind("/sys", 0) == 0 || sDir.rfind("/dev", 0) == 0 ||
                sDir.rfind("/run", 0) == 0)
                continue;
            sDir.push_back('/');
            bool bSeen = false;
            for (const std::string& s : rOut) bSeen = bSeen || s == sDir;
            if (!bSeen) rOut.push_back(std::move(sDir));
        }
    } catch (const std::bad_alloc&) {
        if (pTable) ::endmntent(pTable);
        return false;
    }
    ::endmntent(pTable);
    return true;
}

int32_t CFileSystemCalls::GetCurrentDirectory(std::string& rOut) noexcept {
    char buffer[PATH_MAX];
    if (!::getcwd(buffer, sizeof(buffer))) return XRES_FAIL;
    try {
        rOut.assign(buffer);
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CFileSystemCalls::SetCurrentDirectory(const char* pszPath) noexcept { return Check(::chdir(pszPath)); }

int32_t CFileSystemCalls::GetExecutablePath(std::string& rOut) noexcept {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return XRES_FAIL;
    try {
        rOut.assign(buffer, size_t(n));
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

std::string CFileSystemCalls::GetTempRoot() noexcept {
    try {
        const char* psz = std::getenv("TMPDIR");
        std::string s = (psz && *psz) ? psz : "/tmp";
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

int32_t CFileSystemCalls::CreateUniqueFile(const char* pszFolder, const char* pszPrefix, std::string& rOut) noexcept {
    try {
        std::string sTemplate = pszFolder;
        if (sTemplate.empty() || sTemplate.back() != '/') sTemplate.push_back('/');
        sTemplate += pszPrefix;
        sTemplate += "XXXXXX.tmp";
        const int nFd = ::mkostemps(sTemplate.data(), 4, O_CLOEXEC);
        if (nFd < 0) return ErrnoToResult(errno);
        ::close(nFd);
        rOut = std::move(sTemplate);
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CFileSystemCalls::PrepareStoreFolder(const char* pszFolder, const char* pszMustRead,
                                             std::string& rWhy) noexcept {
    try {
        rWhy.clear();
        const auto fail = [&](const char* pszStep, int nError) {
            // The category's message is safe on any thread (strerror's buffer is not).
            rWhy = std::string(pszStep) + ": " + std::generic_category().message(nError);
            return XRES_FAIL;
        };
        // Without its trailing '/' a file in the folder's place is seen as a file, not as a path
        // that does not go on.
        std::string sFolder = pszFolder ? pszFolder : "";
        while (sFolder.size() > 1 && sFolder.back() == '/') sFolder.pop_back();
        if (sFolder.empty()) return fail("the folder cannot be made", ENOENT);
        struct stat st;
        if (::stat(sFolder.c_str(), &st) != 0) {
            // Made with the folders above it that are missing; the first that cannot be made says why.
            for (size_t nEnd = sFolder.find('/', 1);; nEnd = sFolder.find('/', nEnd + 1)) {
                const std::string sPart = sFolder.substr(0, nEnd);
                if (::mkdir(sPart.c_str(), 0777) != 0 && (errno != EEXIST || nEnd == std::string::npos))
                    return fail("the folder cannot be made", errno);
                if (nEnd == std::string::npos) break;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            return fail("the folder cannot be made", ENOTDIR);
        }
        static constexpr char kProbePrefix[] = ".write-check.";
        DIR* pDir = ::opendir(sFolder.c_str());
        if (!pDir) return fail("the folder cannot be read", errno);
        // What a process killed between making its check file and removing it left goes now.
        std::vector<std::string> leftovers;
        while (const dirent* pEntry = ::readdir(pDir)) {
            if (std::strncmp(pEntry->d_name, kProbePrefix, sizeof(kProbePrefix) - 1) == 0) {
                leftovers.emplace_back(sFolder + "/" + pEntry->d_name);
            }
        }
        ::closedir(pDir);
        for (const std::string& sLeftover : leftovers) (void)::unlink(sLeftover.c_str());
        // A file made, given a byte and removed at once, as every save does; it is never read (it
        // is not in the folder's index). A full file system still lets an empty file be made, but
        // not its first byte.
        std::string sProbe = sFolder + "/" + kProbePrefix + "XXXXXX";
        const int nFd = ::mkostemp(sProbe.data(), O_CLOEXEC);
        if (nFd < 0) return fail("nothing can be written in the folder", errno);
        ssize_t nWrote;
        do {
            nWrote = ::write(nFd, "\n", 1);
        } while (nWrote < 0 && errno == EINTR);
        const int nWriteError = nWrote == 1 ? 0 : nWrote < 0 ? errno : ENOSPC;
        ::close(nFd);
        if (nWriteError != 0) {
            (void)::unlink(sProbe.c_str());
            if (nWriteError != ENOSPC && nWriteError != EDQUOT) return fail("no byte can be written in the folder", nWriteError);
        } else if (::unlink(sProbe.c_str()) != 0 && errno != ENOENT) {
            // (Gone already: another start sharing the folder took it for a leftover.)
            return fail("nothing can be removed from the folder", errno);
        }
        bool bMustReadExists = false;
        if (pszMustRead && *pszMustRead) {
            const std::string sFile = sFolder + "/" + pszMustRead;
            // Without waiting on a FIFO put in the file's place.
            const int nRead = ::open(sFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (nRead >= 0) {
                ::close(nRead);
                bMustReadExists = true;
            } else if (errno != ENOENT) {
                const int nError = errno;
                return fail((std::string(pszMustRead) + " cannot be read").c_str(), nError);
            }
        }
        if (nWriteError != 0) {
            // A volume without room: a store that holds nothing yet would keep nothing of the run,
            // and fails; one kept there already is still read, and only its saves fail.
            fail("no byte can be written in the folder", nWriteError);
            return bMustReadExists ? 1 : XRES_FAIL;
        }
        return XRES_OK;
    } catch (const std::bad_alloc&) {
        rWhy.clear();
        return XRES_FAIL;
    }
}
