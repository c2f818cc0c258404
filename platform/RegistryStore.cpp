// RegistryStore.cpp: name escaping, atomic value files, key folders and the store's change lock.
#include "platform/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/CodePages.h"
#include "platform/FileSystemCalls.h"
#include "platform/ServiceStore.h"
#include "platform/XResult.h"

namespace {

constexpr char kValueMagic[4] = {'Q', 'R', 'V', '1'};
constexpr size_t kValueHeader = 12;       // magic, type, name length in UTF-16 units
constexpr size_t kMaxFileName = 255;      // what the file systems we run on allow
constexpr size_t kMaxValueBytes = size_t(1) << 30;  // a value file beyond this is not one of ours

const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER",
                                  "HKEY_LOCAL_MACHINE"};

std::atomic<uint32_t> g_nTempCounter{0};

// A name for a temporary file or folder beside the target: begins with '.', so no escaped name
// (which begins with "k_" or "v_") can be it, and is unique within the process and among processes.
std::string TempName(const std::string& sFolder, const char* pszKind) {
    return sFolder + "/." + pszKind + "." + std::to_string(::getpid()) + "." +
           std::to_string(g_nTempCounter.fetch_add(1));
}

bool IsFolder(const std::string& sPath) {
    struct stat st;
    return ::lstat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolders(const std::string& sPath) {
    if (IsFolder(sPath)) return true;
    const size_t nSlash = sPath.rfind('/');
    if (nSlash != std::string::npos && nSlash > 0 && !MakeFolders(sPath.substr(0, nSlash))) return false;
    return ::mkdir(sPath.c_str(), 0700) == 0 || (errno == EEXIST && IsFolder(sPath));
}

void SyncFolder(const std::string& sFolder) {
    // The rename is done; a failed sync only weakens durability after a crash.
    (void)CFileSystemCalls::SyncDirectory(sFolder.c_str());
}

bool WriteAll(int fd, const void* pData, size_t nSize) {
    const char* p = static_cast<const char*>(pData);
    while (nSize > 0) {
        const ssize_t n = ::write(fd, p, nSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        nSize -= size_t(n);
    }
    return true;
}

// Writes the bytes to a new file sPath, synced when bSync is set.
int32_t WriteNewFile(const std::string& sPath, const std::string& sBytes, bool bSync) {
    const int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    bool bWritten = WriteAll(fd, sBytes.data(), sBytes.size());
    if (bWritten && bSync) {
        CFileSystemCalls::CountSync();
        bWritten = ::fsync(fd) == 0;
    }
    const bool bClosed = ::close(fd) == 0;
    if (!bWritten || !bClosed) {
        (void)::unlink(sPath.c_str());
        return XRES_FAIL;
    }
    return XRES_OK;
}

// Writes the bytes to a temporary file in sFolder, syncs it and renames it to sTarget.
int32_t WriteFileAtomic(const std::string& sFolder, const std::string& sTarget, const std::string& sBytes) {
    const std::string sTemp = TempName(sFolder, "tmp");
    const int32_t nWritten = WriteNewFile(sTemp, sBytes, true);
    if (nWritten < 0) return nWritten;
    if (::rename(sTemp.c_str(), sTarget.c_str()) != 0) {
        (void)::unlink(sTemp.c_str());  // the old value stays as it was
        return XRES_FAIL;
    }
    SyncFolder(sFolder);
    return XRES_OK;
}

int32_t ReadWholeFile(const std::string& sPath, std::string& rOut) {
    rOut.clear();
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxValueBytes) {
        (void)::close(fd);
        return XRES_FAIL;
    }
    rOut.resize(size_t(st.st_size));
    size_t nDone = 0;
    while (nDone < rOut.size()) {
        const ssize_t n = ::read(fd, rOut.data() + nDone, rOut.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += size_t(n);
    }
    (void)::close(fd);  // read only: nothing to lose
    if (nDone != rOut.size()) return XRES_FAIL;
    return XRES_OK;
}

std::string ToUtf8(const std::u16string& s) {
    const int32_t n = CCodePages::FromUtf16(ECodePage_Utf8, s.data(), int32_t(s.size()), nullptr, 0);
    if (n <= 0) return std::string();
    std::string r(size_t(n), '\0');
    (void)CCodePages::FromUtf16(ECodePage_Utf8, s.data(), int32_t(s.size()), r.data(), n);  // measured above
    return r;
}

std::u16string FromUtf8(const std::string& s) {
    const int32_t n = CCodePages::ToUtf16(ECodePage_Utf8, s.data(), int32_t(s.size()), nullptr, 0);
    if (n <= 0) return std::u16string();
    std::u16string r(size_t(n), u'\0');
    (void)CCodePages::ToUtf16(ECodePage_Utf8, s.data(), int32_t(s.size()), r.data(), n);  // measured above
    return r;
}

uint32_t Get32(const char* p) {
    const auto* q = reinterpret_cast<const uint8_t*>(p);
    return uint32_t(q[0]) | (uint32_t(q[1]) << 8) | (uint32_t(q[2]) << 16) | (uint32_t(q[3]) << 24);
}

void Put32(std::string& r, uint32_t n) {
    for (int i = 0; i < 4; ++i) r.push_back(char((n >> (8 * i)) & 0xFF));
}

// Parses a value file: type, name and where the data starts.
bool ParseValue(const std::string& sBytes, uint32_t& rType, std::u16string& rName, size_t& rDataAt) {
    if (sBytes.size() < kValueHeader || std::memcmp(sBytes.data(), kValueMagic, 4) != 0) return false;
    rType = Get32(sBytes.data() + 4);
    const uint64_t nNameUnits = Get32(sBytes.data() + 8);
    if (nNameUnits * 2 > sBytes.size() - kValueHeader) return false;
    rName.resize(size_t(nNameUnits));
    for (size_t i = 0; i < rName.size(); ++i) {
        const auto* q = reinterpret_cast<const uint8_t*>(sBytes.data() + kValueHeader + 2 * i);
        rName[i] = char16_t(q[0] | (q[1] << 8));
    }
    rDataAt = kValueHeader + size_t(nNameUnits) * 2;
    return true;
}

// An exclusive flock on the store's lock file, held while the object lives.
class CChangeLock {
public:
    explicit CChangeLock(const std::string& sFolder) {
        if (!MakeFolders(sFolder)) return;
        // Never through a link planted at the name (it would make or take a file elsewhere): such
        // a link is removed, and the lock made anew.
        const std::string sLock = sFolder + "/.lock";
        m_fd = ::open(sLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0 && errno == ELOOP && ::unlink(sLock.c_str()) == 0)
            m_fd = ::open(sLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) return;
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                (void)::close(m_fd);
                m_fd = -1;
                return;
            }
        }
    }
    ~CChangeLock() {
        if (m_fd >= 0) (void)::close(m_fd);  // closing drops the flock
    }
    CChangeLock(const CChangeLock&) = delete;
    CChangeLock& operator=(const CChangeLock&) = delete;
    bool Held() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// The names in a folder that begin with the prefix, sorted.
std::vector<std::string> NamesWithPrefix(const std::string& sFolder, const char* pszPrefix) {
    std::vector<std::string> names;
    DIR* pDir = ::opendir(sFolder.c_str());
    if (!pDir) return names;
    const size_t nPrefix = std::strlen(pszPrefix);
    while (const dirent* p = ::readdir(pDir)) {
        if (std::strncmp(p->d_name, pszPrefix, nPrefix) == 0) names.emplace_back(p->d_name);
    }
    (void)::closedir(pDir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::u16string> SplitSubkey(const std::u16string& sSubkey) {
    std::vector<std::u16string> parts;
    size_t nStart = 0;
    while (nStart <= sSubkey.size()) {
        size_t nEnd = sSubkey.find(u'\\', nStart);
        if (nEnd == std::u16string::npos) nEnd = sSubkey.size();
        if (nEnd > nStart) parts.emplace_back(sSubkey.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return parts;
}

// Removes a folder that the store made and everything in it (files only, one level deep).
void RemoveKeyFolder(const std::string& sFolder) {
    DIR* pDir = ::opendir(sFolder.c_str());
    if (pDir) {
        std::vector<std::string> names;
        while (const dirent* p = ::readdir(pDir)) {
            if (std::strcmp(p->d_name, ".") != 0 && std::strcmp(p->d_name, "..") != 0) names.emplace_back(p->d_name);
        }
        (void)::closedir(pDir);
        for (const std::string& s : names) (void)::unlink((sFolder + "/" + s).c_str());  // best effort
    }
    (void)::rmdir(sFolder.c_str());  // the key is already gone from its parent; leftovers only waste space
}

}  // namespace

CRegistryStore::CRegistryStore() : m_sFolder(CServiceStore::StateFolder() + "/registry") {}

CRegistryStore::CRegistryStore(std::string sFolder) : m_sFolder(std::move(sFolder)) {}

bool CRegistryStore::EscapeName(const std::u16string& sName, std::string& rOut, int32_t& rResult) {
    rOut.clear();
    rResult = XRES_OK;
    if (sName == u"." || sName == u"..") {
        rResult = XRES_INVALIDARG;
        return false;
    }
    std::u16string sLower(sName);
    (void)CCodePages::ToLowerUtf16(sLower.data(), int32_t(sLower.size()));  // returns the count only
    static const char kHex[] = "0123456789ABCDEF";
    for (const char c : ToUtf8(sLower)) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_') {
            rOut.push_back(char(b));
        } else {
            rOut.push_back('%');
            rOut.push_back(kHex[b >> 4]);
            rOut.push_back(kHex[b & 15]);
        }
    }
    if (rOut.size() + 2 > kMaxFileName) {
        rResult = XRES_TOOLARGE;
        return false;
    }
    return true;
}

int32_t CRegistryStore::KeyFolder(ERegistryRoot nRoot, const std::u16string& sSubkey, std::string& rOut,
                                  std::vector<std::u16string>* pParts) const {
    const int32_t nIndex = int32_t(nRoot);
    if (nIndex < 0 || nIndex > 3) return XRES_INVALIDARG;
    rOut = m_sFolder + "/" + kRootNames[nIndex];
    std::vector<std::u16string> parts = SplitSubkey(sSubkey);
    for (const std::u16string& s : parts) {
        std::string sEscaped;
        int32_t nResult = XRES_OK;
        if (!EscapeName(s, sEscaped, nResult)) return nResult;
        rOut += "/k_" + sEscaped;
    }
    if (pParts) *pParts = std::move(parts);
    return XRES_OK;
}

int32_t CRegistryStore::ValueFile(ERegistryRoot nRoot, const std::u16string& sSubkey, const std::u16string& sName,
                                  std::string& rOut) const {
    std::string sFolder, sEscaped;
    int32_t nResult = KeyFolder(nRoot, sSubkey, sFolder);
    if (nResult < 0) return nResult;
    if (!EscapeName(sName, sEscaped, nResult)) return nResult;
    rOut = sFolder + "/v_" + sEscaped;
    return XRES_OK;
}

int32_t CRegistryStore::CreateKey(ERegistryRoot nRoot, const std::u16string& sSubkey) const noexcept {
    try {
        std::string sFolder;
        std::vector<std::u16string> parts;
        const int32_t nResult = KeyFolder(nRoot, sSubkey, sFolder, &parts);
        if (nResult < 0) return nResult;
        if (parts.empty()) return XRES_INVALIDARG;
        CRegistryWriteGroup* const pGroup = CRegistryWriteGroup::Current();
        CChangeLock lock(m_sFolder);
        if (!lock.Held()) return XRES_FAIL;
        std::string sPath = m_sFolder + "/" + kRootNames[int32_t(nRoot)];
        if (!MakeFolders(sPath)) return XRES_FAIL;
        for (const std::u16string& sPart : parts) {
            std::string sEscaped;
            int32_t nEscape = XRES_OK;
            (void)EscapeName(sPart, sEscaped, nEscape);  // checked by KeyFolder above
            const std::string sNext = sPath + "/k_" + sEscaped;
            if (!IsFolder(sNext)) {
                // The folder and its name file appear together: a key is never seen half made.
                const std::string sTemp = TempName(sPath, "key");
                if (::mkdir(sTemp.c_str(), 0700) != 0) return XRES_FAIL;
                // In a group the name file is not synced (it only keeps the name's letter case)
                // and the parent is synced once when the group ends.
                const bool bNamed = pGroup ? WriteNewFile(sTemp + "/.name", ToUtf8(sPart), false) >= 0
                                           : WriteFileAtomic(sTemp, sTemp + "/.name", ToUtf8(sPart)) >= 0;
                if (!bNamed || ::rename(sTemp.c_str(), sNext.c_str()) != 0) {
                    RemoveKeyFolder(sTemp);
                    return XRES_FAIL;
                }
                if (pGroup) {
                    pGroup->AddFolder(sPath);
                } else {
                    SyncFolder(sPath);
                }
            }
            sPath = sNext;
        }
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::OpenKey(ERegistryRoot nRoot, const std::u16string& sSubkey) const noexcept {
    try {
        std::string sFolder;
        const int32_t nResult = KeyFolder(nRoot, sSubkey, sFolder);
        if (nResult < 0) return nResult;
        if (SplitSubkey(sSubkey).empty()) return XRES_OK;  // the roots always exist
        return IsFolder(sFolder) ? XRES_OK : XRES_NOTFOUND;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::DeleteKey(ERegistryRoot nRoot, const std::u16string& sSubkey) const noexcept {
    try {
        std::string sFolder;
        std::vector<std::u16string> parts;
        const int32_t nResult = KeyFolder(nRoot, sSubkey, sFolder, &parts);
        if (nResult < 0) return nResult;
        if (parts.empty()) return XRES_INVALIDARG;
        CChangeLock lock(m_sFolder);
        if (!lock.Held()) return XRES_FAIL;
        if (!IsFolder(sFolder)) return XRES_NOTFOUND;
        if (!NamesWithPrefix(sFolder, "k_").empty()) return XRES_FAIL;
        // The key leaves its parent in one rename; its values are cleared after.
        const std::string sParent = sFolder.substr(0, sFolder.rfind('/'));
        const std::string sGone = TempName(sParent, "gone");
        if (::rename(sFolder.c_str(), sGone.c_str()) != 0) return XRES_FAIL;
        SyncFolder(sParent);
        RemoveKeyFolder(sGone);
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::SetValue(ERegistryRoot nRoot, const std::u16string& sSubkey, const std::u16string& sName,
                                 uint32_t nType, const uint8_t* pData, size_t nSize) const noexcept {
    try {
        if ((!pData && nSize > 0) || nSize > kMaxValueBytes) return XRES_INVALIDARG;
        std::string sFile;
        const int32_t nResult = ValueFile(nRoot, sSubkey, sName, sFile);
        if (nResult < 0) return nResult;
        std::string sBytes(kValueMagic, 4);
        Put32(sBytes, nType);
        Put32(sBytes, uint32_t(sName.size()));
        for (const char16_t c : sName) {
            sBytes.push_back(char(c & 0xFF));
            sBytes.push_back(char(c >> 8));
        }
        if (nSize > 0) sBytes.append(reinterpret_cast<const char*>(pData), nSize);
        const std::string sFolder = sFile.substr(0, sFile.rfind('/'));
        CChangeLock lock(m_sFolder);
        if (!lock.Held()) return XRES_FAIL;
        // Only an existing key takes values (a root folder is made on its first use).
        if (SplitSubkey(sSubkey).empty()) {
            if (!MakeFolders(sFolder)) return XRES_FAIL;
        } else if (!IsFolder(sFolder)) {
            return XRES_NOTFOUND;
        }
        if (CRegistryWriteGroup* pGroup = CRegistryWriteGroup::Current()) {
            // The content waits in a temporary file; the group syncs it and renames it at its end.
            std::string sTemp = TempName(sFolder, "tmp");
            const int32_t nWritten = WriteNewFile(sTemp, sBytes, false);
            if (nWritten < 0) return nWritten;
            try {
                pGroup->AddValue({m_sFolder, sFolder, sTemp, sFile});
            } catch (...) {
                (void)::unlink(sTemp.c_str());
                throw;
            }
            return XRES_OK;
        }
        return WriteFileAtomic(sFolder, sFile, sBytes);
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::QueryValue(ERegistryRoot nRoot, const std::u16string& sSubkey, const std::u16string& sName,
                                   uint32_t& rType, std::vector<uint8_t>& rData) const noexcept {
    try {
        rData.clear();
        std::string sFile, sBytes;
        int32_t nResult = ValueFile(nRoot, sSubkey, sName, sFile);
        if (nResult < 0) return nResult;
        nResult = ReadWholeFile(sFile, sBytes);
        if (nResult < 0) return nResult;
        std::u16string sStored;
        size_t nDataAt = 0;
        if (!ParseValue(sBytes, rType, sStored, nDataAt)) return XRES_BADFORMAT;
        rData.assign(sBytes.begin() + std::ptrdiff_t(nDataAt), sBytes.end());
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::DeleteValue(ERegistryRoot nRoot, const std::u16string& sSubkey,
                                    const std::u16string& sName) const noexcept {
    try {
        std::string sFile;
        const int32_t nResult = ValueFile(nRoot, sSubkey, sName, sFile);
        if (nResult < 0) return nResult;
        CChangeLock lock(m_sFolder);
        if (!lock.Held()) return XRES_FAIL;
        if (::unlink(sFile.c_str()) != 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
        SyncFolder(sFile.substr(0, sFile.rfind('/')));
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::ListSubkeys(ERegistryRoot nRoot, const std::u16string& sSubkey,
                                    std::vector<std::u16string>& rOut) const noexcept {
    try {
        rOut.clear();
        std::string sFolder;
        const int32_t nResult = OpenKey(nRoot, sSubkey);
        if (nResult < 0) return nResult;
        (void)KeyFolder(nRoot, sSubkey, sFolder);  // OpenKey checked the subkey
        for (const std::string& sEntry : NamesWithPrefix(sFolder, "k_")) {
            std::string sName;
            if (!IsFolder(sFolder + "/" + sEntry)) continue;
            if (ReadWholeFile(sFolder + "/" + sEntry + "/.name", sName) < 0 || sName.empty()) {
                // A key made by hand without its name file: its file name (lower-cased) stands in.
                sName.clear();
                for (size_t i = 2; i < sEntry.size(); ++i) {
                    if (sEntry[i] == '%' && i + 2 < sEntry.size()) {
                        sName.push_back(char(std::strtol(sEntry.substr(i + 1, 2).c_str(), nullptr, 16)));
                        i += 2;
                    } else {
                        sName.push_back(sEntry[i]);
                    }
                }
            }
            rOut.push_back(FromUtf8(sName));
        }
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryStore::ListValues(ERegistryRoot nRoot, const std::u16string& sSubkey,
                                   std::vector<SRegistryValueInfo>& rOut) const noexcept {
    try {
        rOut.clear();
        std::string sFolder;
        const int32_t nResult = OpenKey(nRoot, sSubkey);
        if (nResult < 0) return nResult;
        (void)KeyFolder(nRoot, sSubkey, sFolder);  // OpenKey checked the subkey
        for (const std::string& sEntry : NamesWithPrefix(sFolder, "v_")) {
            std::string sBytes;
            SRegistryValueInfo info;
            size_t nDataAt = 0;
            if (ReadWholeFile(sFolder + "/" + sEntry, sBytes) < 0 || !ParseValue(sBytes, info.nType, info.sName, nDataAt))
                continue;  // removed meanwhile, or not a value file of ours
            rOut.push_back(std::move(info));
        }
        return XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

namespace {
thread_local CRegistryWriteGroup* t_pGroup = nullptr;
}  // namespace

CRegistryWriteGroup::CRegistryWriteGroup() noexcept {
    if (t_pGroup) return;  // joins the outer group
    t_pGroup = this;
    m_bOuter = true;
}

CRegistryWriteGroup::~CRegistryWriteGroup() {
    if (!m_bOuter) return;
    (void)Commit();  // a failure leaves the old values, as a failed single change does
    t_pGroup = nullptr;
}

CRegistryWriteGroup* CRegistryWriteGroup::Current() noexcept { return t_pGroup; }

void CRegistryWriteGroup::AddValue(SPendingValue value) {
    m_Values.push_back(std::move(value));
}

void CRegistryWriteGroup::AddFolder(const std::string& sFolder) {
    if (std::find(m_Folders.begin(), m_Folders.end(), sFolder) == m_Folders.end()) m_Folders.push_back(sFolder);
}

int32_t CRegistryWriteGroup::Commit() noexcept {
    if (!m_bOuter) return XRES_OK;
    std::vector<SPendingValue> values;
    std::vector<std::string> folders;
    values.swap(m_Values);
    folders.swap(m_Folders);
    int32_t nResult = XRES_OK;
    try {
        // Every new content reaches the device before any value takes it.
        std::vector<std::string> temps;
        for (const SPendingValue& v : values) temps.push_back(v.sTemp);
        const bool bAllSynced = CFileSystemCalls::SyncFiles(temps) >= 0;
        for (const SPendingValue& v : values) {
            // After a failure each is tried alone, so that one bad value (its key deleted
            // meanwhile, with the temporary inside) does not hold back the others.
            if (!bAllSynced && CFileSystemCalls::SyncFiles({v.sTemp}) < 0) {
                if (nResult >= 0) nResult = IsFolder(v.sFolder) ? XRES_FAIL : XRES_NOTFOUND;
                (void)::unlink(v.sTemp.c_str());  // the old value stays
                continue;
            }
            CChangeLock lock(v.sStore);
            // Only an existing key takes values: one deleted meanwhile stays deleted.
            if (!lock.Held() || !IsFolder(v.sFolder) || ::rename(v.sTemp.c_str(), v.sTarget.c_str()) != 0) {
                if (nResult >= 0) nResult = lock.Held() && !IsFolder(v.sFolder) ? XRES_NOTFOUND : XRES_FAIL;
                (void)::unlink(v.sTemp.c_str());
                continue;
            }
            if (std::find(folders.begin(), folders.end(), v.sFolder) == folders.end()) folders.push_back(v.sFolder);
        }
    } catch (...) {
        for (const SPendingValue& v : values) (void)::unlink(v.sTemp.c_str());  // not renamed: removes nothing else
        nResult = XRES_FAIL;
    }
    for (const std::string& sFolder : folders) {
        if (CFileSystemCalls::SyncDirectory(sFolder.c_str()) < 0 && nResult >= 0) nResult = XRES_FAIL;
    }
    return nResult;
}
