// ServiceStore.cpp: service records as small key=value files under the state folder.
#include "platform/ServiceStore.h"
#include "platform/OsRandom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/XResult.h"

namespace {

// Values are kept on one line: backslash and line feed are escaped.
std::string EscapeValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string UnescapeValue(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            ++i;
            out += s[i] == 'n' ? '\n' : s[i];
        } else {
            out += s[i];
        }
    }
    return out;
}

bool ReadWholeFile(const std::string& sPath, std::string& rOut, bool& rMissing) {
    rOut.clear();
    rMissing = false;
    const int fd = open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        rMissing = errno == ENOENT;
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rOut.append(buffer, size_t(n));
        if (rOut.size() > (1u << 20)) break;  // no record is that large: a stray file
    }
    close(fd);
    return true;
}

std::map<std::string, std::string> ParseRecord(const std::string& sText) {
    std::map<std::string, std::string> values;
    size_t nPos = 0;
    while (nPos < sText.size()) {
        size_t nEnd = sText.find('\n', nPos);
        if (nEnd == std::string::npos) nEnd = sText.size();
        const std::string line = sText.substr(nPos, nEnd - nPos);
        const size_t nEq = line.find('=');
        if (nEq != std::string::npos) values[line.substr(0, nEq)] = UnescapeValue(line.substr(nEq + 1));
        nPos = nEnd + 1;
    }
    return values;
}

// Writes the text to a temporary file beside sPath, flushes it and renames it over sPath, so a
// reader sees the old record or the new one, never half of one.
int32_t WriteFileAtomically(const std::string& sPath, const std::string& sText) {
    // A new file of this write under a name nobody can foresee: never a link planted beside.
    uint64_t nRandom = 0;
    if (COsRandom::Fill(&nRandom, int32_t(sizeof(nRandom))) < 0) return XRES_FAIL;
    const std::string sTemp = sPath + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(nRandom);
    const int fd = open(sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return XRES_FAIL;
    size_t nDone = 0;
    while (nDone < sText.size()) {
        const ssize_t n = write(fd, sText.data() + nDone, sText.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        nDone += size_t(n);
    }
    const bool bOk = nDone == sText.size() && fsync(fd) == 0;
    close(fd);
    if (!bOk || rename(sTemp.c_str(), sPath.c_str()) != 0) {
        unlink(sTemp.c_str());
        return XRES_FAIL;
    }
    return XRES_OK;
}

int64_t ToInt(const std::map<std::string, std::string>& values, const char* szKey, int64_t nDefault) {
    const auto it = values.find(szKey);
    if (it == values.end() || it->second.empty()) return nDefault;
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

SProcessIdentity ToIdentity(const std::map<std::string, std::string>& values, const char* szKey) {
    SProcessIdentity identity;
    const auto it = values.find(szKey);
    if (it == values.end()) return identity;
    char* pEnd = nullptr;
    identity.nPid = int32_t(std::strtol(it->second.c_str(), &pEnd, 10));
    identity.nStartTicks = pEnd ? std::strtoull(pEnd, nullptr, 10) : 0;
    return identity;
}

std::string FromIdentity(const SProcessIdentity& identity) {
    return std::to_string(identity.nPid) + " " + std::to_string(identity.nStartTicks);
}

// How long a lock is waited for at most: every holder keeps it for one read and write of a small
// record, so a lock held longer belongs to a process that cannot go on (stopped, say), and the
// caller must not hang with it.
constexpr int32_t kLockWaitMs = 5000;
constexpr int32_t kLockPollMs = 5;

// Opens a service's lock file without following a link: an existing regular file is opened, a
// missing one made exclusively. A link or anything else at the name holds nothing of ours: it is
// removed (itself, never what it points to; a folder is moved aside as "<name>.lock.aside") and the
// file made anew.
int OpenLockFile(const std::string& sPath) {
    for (int32_t nAttempt = 0; nAttempt < 4; ++nAttempt) {
        int fd = open(sPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(sPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
            if (fd >= 0 || errno != EEXIST) return fd;
            continue;  // made by another meanwhile
        }
        if (fd >= 0) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
            close(fd);
        } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EWOULDBLOCK) {
            return -1;
        }
        struct stat st {};
        if (lstat(sPath.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;  // gone or replaced meanwhile
        // A folder cannot be unlinked: it is moved aside as it is.
        const int r = S_ISDIR(st.st_mode) ? rename(sPath.c_str(), (sPath + ".aside").c_str()) : unlink(sPath.c_str());
        if (r != 0 && errno != ENOENT) return -1;
    }
    return -1;
}

// Holds an exclusive flock on a service's lock file for its scope (waited for kLockWaitMs at most).
class CFileLock {
public:
    explicit CFileLock(const std::string& sPath) {
        m_fd = OpenLockFile(sPath);
        if (m_fd < 0) return;
        for (int32_t nWaited = 0;; nWaited += kLockPollMs) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0) return;
            if ((errno != EWOULDBLOCK && errno != EINTR) || nWaited >= kLockWaitMs) break;
            SleepMs(kLockPollMs);
        }
        close(m_fd);
        m_fd = -1;
    }
    ~CFileLock() {
        if (m_fd >= 0) close(m_fd);  // closing drops the lock
    }
    CFileLock(const CFileLock&) = delete;
    CFileLock& operator=(const CFileLock&) = delete;
    bool Held() const noexcept { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace

std::string CServiceStore::StateFolder() {
    const char* sz = std::getenv("QUENFOLD_STATE_DIR");
    if (sz && *sz) return sz;
    return "/var/lib/quenfold";
}

CServiceStore::CServiceStore() : m_sFolder(StateFolder() + "/services") {}

CServiceStore::CServiceStore(std::string sFolder) : m_sFolder(std::move(sFolder)) {}

std::string CServiceStore::EscapeName(const std::string& sName) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < sName.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(sName[i]);
        const bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || (c == '.' && i > 0);
        if (bPlain) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string CServiceStore::PathOf(const std::string& sName, const char* szExtension) const {
    return m_sFolder + "/" + EscapeName(sName) + szExtension;
}

int32_t CServiceStore::EnsureFolder() const {
    // Creates the state folder and its services folder as needed (one level above at most: the
    // state folder's own parent must exist).
    const size_t nSlash = m_sFolder.rfind('/');
    if (nSlash != std::string::npos && nSlash > 0) {
        const std::string sParent = m_sFolder.substr(0, nSlash);
        if (mkdir(sParent.c_str(), 0750) != 0 && errno != EEXIST) return XRES_FAIL;
    }
    if (mkdir(m_sFolder.c_str(), 0750) != 0 && errno != EEXIST) return XRES_FAIL;
    return XRES_OK;
}

int32_t CServiceStore::Create(const SServiceConfig& config) {
    if (config.sName.empty() || config.sCommandLine.empty()) return XRES_INVALIDARG;
    if (EnsureFolder() < 0) return XRES_FAIL;
    CFileLock lock(PathOf(config.sName, ".lock"));
    if (!lock.Held()) return XRES_FAIL;
    const std::string sPath = PathOf(config.sName, ".service");
    if (access(sPath.c_str(), F_OK) == 0) return XRES_EXISTS;
    std::string sText;
    sText += "name=" + EscapeValue(config.sName) + "\n";
    sText += "display=" + EscapeValue(config.sDisplayName) + "\n";
    sText += "command=" + EscapeValue(config.sCommandLine) + "\n";
    sText += "start=" + std::to_string(config.nStartType) + "\n";
    sText += "resetPeriod=" + std::to_string(config.nResetPeriodS) + "\n";
    sText += "restartDelayMs=" + std::to_string(config.nRestartDelayMs) + "\n";
    return WriteFileAtomically(sPath, sText);
}

int32_t CServiceStore::ReadConfig(const std::string& sName, SServiceConfig& rOut) const {
    rOut = SServiceConfig{};
    std::string sText;
    bool bMissing = false;
    if (!ReadWholeFile(PathOf(sName, ".service"), sText, bMissing)) return bMissing ? XRES_NOTFOUND : XRES_FAIL;
    const auto values = ParseRecord(sText);
    const auto itName = values.find("name");
    const auto itCommand = values.find("command");
    if (itName == values.end() || itCommand == values.end()) return XRES_FAIL;
    rOut.sName = itName->second;
    const auto itDisplay = values.find("display");
    if (itDisplay != values.end()) rOut.sDisplayName = itDisplay->second;
    rOut.sCommandLine = itCommand->second;
    rOut.nStartType = int32_t(ToInt(values, "start", EServiceStart_Demand));
    rOut.nResetPeriodS = ToInt(values, "resetPeriod", 0);
    rOut.nRestartDelayMs = int32_t(ToInt(values, "restartDelayMs", -1));
    return XRES_OK;
}

int32_t CServiceStore::Delete(const std::string& sName) {
    const std::string sPath = PathOf(sName, ".service");
    // A name never recorded leaves no lock file behind.
    if (access(sPath.c_str(), F_OK) != 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    CFileLock lock(PathOf(sName, ".lock"));
    if (unlink(sPath.c_str()) != 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    // A running service keeps its run record until it ends; its supervisor then finds no
    // configuration, neither restarts it nor keeps the records.
    SServiceRun run;
    if (ReadRun(sName, run) == XRES_OK && !IsProcessRunning(run.process) && !IsProcessRunning(run.supervisor)) {
        unlink(PathOf(sName, ".run").c_str());
        unlink(PathOf(sName, ".lock").c_str());
    }
    return XRES_OK;
}

std::string CServiceStore::FolderProblem() const {
    const size_t nSlash = m_sFolder.rfind('/');
    std::vector<std::string> folders;
    if (nSlash != std::string::npos && nSlash > 0) folders.push_back(m_sFolder.substr(0, nSlash));
    folders.push_back(m_sFolder);
    for (const std::string& sFolder : folders) {
        if (mkdir(sFolder.c_str(), 0750) != 0 && errno != EEXIST) {
            return "the folder " + sFolder + " cannot be made: " + std::strerror(errno);
        }
    }
    if (access(m_sFolder.c_str(), W_OK | X_OK) != 0) {
        return "nothing can be written in the folder " + m_sFolder + ": " + std::strerror(errno);
    }
    return std::string();
}

int32_t CServiceStore::List(std::vector<std::string>& rNames) const {
    rNames.clear();
    DIR* pDir = opendir(m_sFolder.c_str());
    if (!pDir) return XRES_OK;
    std::vector<std::string> files;
    while (dirent* pEntry = readdir(pDir)) {
        const std::string sFile = pEntry->d_name;
        const std::string kExtension = ".service";
        if (sFile.size() > kExtension.size() &&
            sFile.compare(sFile.size() - kExtension.size(), kExtension.size(), kExtension) == 0) {
            files.push_back(sFile.substr(0, sFile.size() - kExtension.size()));
        }
    }
    closedir(pDir);
    std::sort(files.begin(), files.end());
    for (const std::string& sStem : files) {
        std::string sText;
        bool bMissing = false;
        if (!ReadWholeFile(m_sFolder + "/" + sStem + ".service", sText, bMissing)) continue;
        const auto values = ParseRecord(sText);
        const auto it = values.find("name");
        if (it != values.end() && EscapeName(it->second) == sStem) rNames.push_back(it->second);
    }
    return XRES_OK;
}

int32_t CServiceStore::ReadRun(const std::string& sName, SServiceRun& rOut) const {
    rOut = SServiceRun{};
    std::string sText;
    bool bMissing = false;
    if (!ReadWholeFile(PathOf(sName, ".run"), sText, bMissing)) return bMissing ? XRES_OK : XRES_FAIL;
    const auto values = ParseRecord(sText);
    rOut.supervisor = ToIdentity(values, "supervisor");
    rOut.process = ToIdentity(values, "process");
    rOut.nState = int32_t(ToInt(values, "state", EServiceState_Stopped));
    rOut.bStopRequested = ToInt(values, "stopRequested", 0) != 0;
    return XRES_OK;
}

int32_t CServiceStore::UpdateRun(const std::string& sName, const std::function<void(SServiceRun&)>& fnChange) {
    if (EnsureFolder() < 0) return XRES_FAIL;
    CFileLock lock(PathOf(sName, ".lock"));
    if (!lock.Held()) return XRES_FAIL;
    SServiceRun run;
    if (ReadRun(sName, run) < 0) return XRES_FAIL;
    fnChange(run);
    std::string sText;
    sText += "supervisor=" + FromIdentity(run.supervisor) + "\n";
    sText += "process=" + FromIdentity(run.process) + "\n";
    sText += "state=" + std::to_string(run.nState) + "\n";
    sText += std::string("stopRequested=") + (run.bStopRequested ? "1" : "0") + "\n";
    return WriteFileAtomically(PathOf(sName, ".run"), sText);
}

bool CServiceStore::IsRunning(const std::string& sName) const {
    SServiceRun run;
    return ReadRun(sName, run) == XRES_OK && IsProcessRunning(run.process);
}
