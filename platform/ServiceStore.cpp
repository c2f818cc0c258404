// ServiceStore.cpp: service records as small key=value files under the state folder.
#include "platform/ServiceStore.h"
#include "platform/ConsoleOutput.h"
#include "platform/FileSystemCalls.h"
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

// An open descriptor, closed with its scope.
class CDescriptor {
public:
    explicit CDescriptor(int fd) noexcept : m_fd(fd) {}
    ~CDescriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// No record comes near this size: anything larger at a record's name is not one.
constexpr size_t kMaxRecordBytes = 1u << 20;

using ERecord = EFileRead;

// Reads a record of the folder open as fdDir. Never through a link, never waiting on a FIFO, and
// no more than a record can hold: a link or anything but a file at the name is no record
// (NotAFile), a file past kMaxRecordBytes an unreadable one.
ERecord ReadRecordAt(int fdDir, const std::string& sFile, std::string& rOut) {
    return CFileSystemCalls::ReadRegularFileAt(fdDir, sFile.c_str(), kMaxRecordBytes, rOut);
}

// Puts whatever other than a regular file stands at sFile out of the way, as it is: a folder is
// moved aside as "<file>.aside" (a name with random digits when that is taken), anything else (a
// link, never what it points to; a FIFO) removed. XRES_OK with rsDone saying what was done ("" when
// the name was free or held a file); XRES_FAIL when it stays.
int32_t ClearPlantAt(int fdDir, const std::string& sFile, std::string& rsDone) {
    rsDone.clear();
    struct stat st {};
    if (fstatat(fdDir, sFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? XRES_OK : XRES_FAIL;
    if (S_ISREG(st.st_mode)) return XRES_OK;
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(fdDir, sFile.c_str(), 0) != 0 && errno != ENOENT) return XRES_FAIL;
        rsDone = std::string(CFileSystemCalls::KindWordsOf(st.st_mode)) + ", not a file: removed";
        return XRES_OK;
    }
    std::string sAside;
    const int32_t nMoved = CFileSystemCalls::MoveAsideAt(fdDir, sFile, sAside);
    if (nMoved == XRES_NOTFOUND) return XRES_OK;
    if (nMoved < 0) return XRES_FAIL;
    rsDone = std::string("a folder, not a file: moved aside as ") + sAside;
    return XRES_OK;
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

// Writes the text to a temporary file of the folder open as fdDir, flushes it and renames it over
// sFile, so a reader sees the old record or the new one, never half of one.
int32_t WriteRecordAt(int fdDir, const std::string& sFile, const std::string& sText) {
    // A new file of this write under a name nobody can foresee: never a link planted beside.
    uint64_t nRandom = 0;
    if (COsRandom::Fill(&nRandom, int32_t(sizeof(nRandom))) < 0) return XRES_FAIL;
    const std::string sTemp = sFile + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(nRandom);
    const int fd = openat(fdDir, sTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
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
    if (!bOk || renameat(fdDir, sTemp.c_str(), fdDir, sFile.c_str()) != 0) {
        unlinkat(fdDir, sTemp.c_str(), 0);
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

// Reads the run record of the escaped name sStem in the folder open as fdDir. A service that never
// ran has no record; nor has one whose record's name holds no file. XRES_OK; XRES_FAIL.
int32_t ReadRunAt(int fdDir, const std::string& sStem, SServiceRun& rOut) {
    rOut = SServiceRun{};
    std::string sText;
    const ERecord eRead = ReadRecordAt(fdDir, sStem + ".run", sText);
    if (eRead == ERecord::Missing || eRead == ERecord::NotAFile) return XRES_OK;
    if (eRead != ERecord::Read) return XRES_FAIL;
    const auto values = ParseRecord(sText);
    rOut.supervisor = ToIdentity(values, "supervisor");
    rOut.process = ToIdentity(values, "process");
    rOut.nState = int32_t(ToInt(values, "state", EServiceState_Stopped));
    rOut.bStopRequested = ToInt(values, "stopRequested", 0) != 0;
    return XRES_OK;
}

// Removes the run record and the lock file of the escaped name sStem (names only: a link goes
// itself, a folder at the name stays).
void RemoveRunRecordsAt(int fdDir, const std::string& sStem) {
    (void)unlinkat(fdDir, (sStem + ".run").c_str(), 0);
    (void)unlinkat(fdDir, (sStem + ".lock").c_str(), 0);
}

// How long a lock is waited for at most: every holder keeps it for one read and write of a small
// record, so a lock held longer belongs to a process that cannot go on (stopped, say), and the
// caller must not hang with it.
constexpr int32_t kLockWaitMs = 5000;
constexpr int32_t kLockPollMs = 5;

// Opens a service's lock file in the folder open as fdDir without following a link: an existing
// regular file is opened, a missing one made exclusively. Anything else at the name holds nothing
// of ours: it is put out of the way (ClearPlantAt; rsDone says how) and the file made anew.
int OpenLockFileAt(int fdDir, const std::string& sFile, std::string& rsDone) {
    rsDone.clear();
    for (int32_t nAttempt = 0; nAttempt < 4; ++nAttempt) {
        int fd = openat(fdDir, sFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = openat(fdDir, sFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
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
        std::string sDone;
        if (ClearPlantAt(fdDir, sFile, sDone) < 0) return -1;
        if (!sDone.empty()) rsDone = sDone;
    }
    return -1;
}

// Holds an exclusive flock on a service's lock file for its scope (waited for kLockWaitMs at most).
class CFileLock {
public:
    CFileLock(int fdDir, const std::string& sFile, std::string& rsDone) {
        m_fd = OpenLockFileAt(fdDir, sFile, rsDone);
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
    // state folder's own parent must exist). A link in the folder's place is left as it is, and
    // OpenFolder refuses it.
    const size_t nSlash = m_sFolder.rfind('/');
    if (nSlash != std::string::npos && nSlash > 0) {
        const std::string sParent = m_sFolder.substr(0, nSlash);
        if (mkdir(sParent.c_str(), 0750) != 0 && errno != EEXIST) return XRES_FAIL;
    }
    if (mkdir(m_sFolder.c_str(), 0750) != 0 && errno != EEXIST) return XRES_FAIL;
    return XRES_OK;
}

int CServiceStore::OpenFolder(bool bMake) const {
    if (bMake && EnsureFolder() < 0) return -1;
    return open(m_sFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void CServiceStore::SayInLog(const std::string& sName, const std::string& sFile, const std::string& sDone) const {
    if (sDone.empty()) return;
    const int fd = OpenLog(sName, -1, nullptr);
    if (fd < 0) return;
    const std::string sLine = m_sFolder + "/" + sFile + " was " + sDone + "\n";
    (void)!write(fd, sLine.data(), sLine.size());
    close(fd);
}

int32_t CServiceStore::ClearName(int fdDir, const std::string& sName, const char* szExtension) const {
    const std::string sFile = EscapeName(sName) + szExtension;
    std::string sDone;
    const int32_t nResult = ClearPlantAt(fdDir, sFile, sDone);
    SayInLog(sName, sFile, sDone);
    return nResult;
}

int CServiceStore::OpenLog(const std::string& sName, int64_t nStartAnewPastBytes, std::string* psMovedAsideAs) const {
    if (psMovedAsideAs) psMovedAsideAs->clear();
    const CDescriptor dir(OpenFolder(false));
    if (dir.Get() < 0) return -1;
    // The name reached through the open folder: a link put in the folder's place meanwhile leads
    // nowhere else.
    const std::string sFolder = "/proc/self/fd/" + std::to_string(dir.Get());
    struct stat st {};
    if (stat(sFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    const std::string sPath = sFolder + "/" + EscapeName(sName) + ".log";
    int fd = OpenAppendNoFollow(sPath, psMovedAsideAs);
    if (fd >= 0 && nStartAnewPastBytes >= 0) {
        const int fdNew = RotateLogPastBound(fd, sPath, nStartAnewPastBytes);
        if (fdNew >= 0) {
            close(fd);
            fd = fdNew;
        }
    }
    return fd;
}

int32_t CServiceStore::Create(const SServiceConfig& config) {
    if (config.sName.empty() || config.sCommandLine.empty()) return XRES_INVALIDARG;
    std::string sText;
    sText += "name=" + EscapeValue(config.sName) + "\n";
    sText += "display=" + EscapeValue(config.sDisplayName) + "\n";
    sText += "command=" + EscapeValue(config.sCommandLine) + "\n";
    sText += "start=" + std::to_string(config.nStartType) + "\n";
    sText += "resetPeriod=" + std::to_string(config.nResetPeriodS) + "\n";
    sText += "restartDelayMs=" + std::to_string(config.nRestartDelayMs) + "\n";
    if (sText.size() > kMaxRecordBytes) return XRES_INVALIDARG;  // it could not be read back
    const CDescriptor dir(OpenFolder(true));
    if (dir.Get() < 0) return XRES_FAIL;
    std::string sLockDone;
    CFileLock lock(dir.Get(), EscapeName(config.sName) + ".lock", sLockDone);
    SayInLog(config.sName, EscapeName(config.sName) + ".lock", sLockDone);
    if (!lock.Held()) return XRES_FAIL;
    const std::string sFile = EscapeName(config.sName) + ".service";
    struct stat st {};
    if (fstatat(dir.Get(), sFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return XRES_EXISTS;
    // Whatever else holds the name is no record: out of the way with it.
    if (ClearName(dir.Get(), config.sName, ".service") < 0) return XRES_FAIL;
    return WriteRecordAt(dir.Get(), sFile, sText);
}

int32_t CServiceStore::ReadConfig(const std::string& sName, SServiceConfig& rOut) const {
    rOut = SServiceConfig{};
    const CDescriptor dir(OpenFolder(false));
    if (dir.Get() < 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    std::string sText;
    const ERecord eRead = ReadRecordAt(dir.Get(), EscapeName(sName) + ".service", sText);
    if (eRead == ERecord::Missing || eRead == ERecord::NotAFile) return XRES_NOTFOUND;
    if (eRead != ERecord::Read) return XRES_FAIL;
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
    const CDescriptor dir(OpenFolder(false));
    if (dir.Get() < 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    const std::string sFile = EscapeName(sName) + ".service";
    // A name never recorded leaves no lock file behind; what is no file at the name is no record.
    struct stat st {};
    if (fstatat(dir.Get(), sFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    if (!S_ISREG(st.st_mode)) return XRES_NOTFOUND;
    std::string sLockDone;
    CFileLock lock(dir.Get(), EscapeName(sName) + ".lock", sLockDone);
    SayInLog(sName, EscapeName(sName) + ".lock", sLockDone);
    if (unlinkat(dir.Get(), sFile.c_str(), 0) != 0) return errno == ENOENT ? XRES_NOTFOUND : XRES_FAIL;
    // A running service keeps its run record until it ends; its supervisor then finds no
    // configuration, neither restarts it nor keeps the records.
    SServiceRun run;
    if (ReadRunAt(dir.Get(), EscapeName(sName), run) == XRES_OK && !IsProcessRunning(run.process) &&
        !IsProcessRunning(run.supervisor)) {
        RemoveRunRecordsAt(dir.Get(), EscapeName(sName));
    }
    return XRES_OK;
}

void CServiceStore::RemoveRunRecords(const std::string& sName) {
    const CDescriptor dir(OpenFolder(false));
    if (dir.Get() >= 0) RemoveRunRecordsAt(dir.Get(), EscapeName(sName));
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
    struct stat st {};
    if (lstat(m_sFolder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        return "the folder " + m_sFolder + " is " + CFileSystemCalls::KindWordsOf(st.st_mode) +
               ", not a folder: no record is kept through it (remove it, and the folder is made anew)";
    }
    if (access(m_sFolder.c_str(), W_OK | X_OK) != 0) {
        return "nothing can be written in the folder " + m_sFolder + ": " + std::strerror(errno);
    }
    return std::string();
}

int32_t CServiceStore::List(std::vector<std::string>& rNames) const {
    rNames.clear();
    const CDescriptor dir(OpenFolder(false));
    if (dir.Get() < 0) return XRES_OK;
    const int fdList = dup(dir.Get());
    DIR* pDir = fdList >= 0 ? fdopendir(fdList) : nullptr;
    if (!pDir) {
        if (fdList >= 0) close(fdList);
        return XRES_OK;
    }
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
        if (ReadRecordAt(dir.Get(), sStem + ".service", sText) != ERecord::Read) continue;
        const auto values = ParseRecord(sText);
        const auto it = values.find("name");
        if (it != values.end() && EscapeName(it->second) == sStem) rNames.push_back(it->second);
    }
    return XRES_OK;
}

int32_t CServiceStore::ReadRun(const std::string& sName, SServiceRun& rOut) const {
    rOut = SServiceRun{};
    const CDescriptor dir(OpenFolder(false));
    if (dir.Get() < 0) return errno == ENOENT ? XRES_OK : XRES_FAIL;
    return ReadRunAt(dir.Get(), EscapeName(sName), rOut);
}

int32_t CServiceStore::UpdateRun(const std::string& sName, const std::function<void(SServiceRun&)>& fnChange) {
    const CDescriptor dir(OpenFolder(true));
    if (dir.Get() < 0) return XRES_FAIL;
    std::string sLockDone;
    CFileLock lock(dir.Get(), EscapeName(sName) + ".lock", sLockDone);
    SayInLog(sName, EscapeName(sName) + ".lock", sLockDone);
    if (!lock.Held()) return XRES_FAIL;
    SServiceRun run;
    if (ReadRunAt(dir.Get(), EscapeName(sName), run) < 0) return XRES_FAIL;
    fnChange(run);
    std::string sText;
    sText += "supervisor=" + FromIdentity(run.supervisor) + "\n";
    sText += "process=" + FromIdentity(run.process) + "\n";
    sText += "state=" + std::to_string(run.nState) + "\n";
    sText += std::string("stopRequested=") + (run.bStopRequested ? "1" : "0") + "\n";
    // What stands at the record's name and is no file is no record of ours (ReadRunAt passed it by).
    if (ClearName(dir.Get(), sName, ".run") < 0) return XRES_FAIL;
    return WriteRecordAt(dir.Get(), EscapeName(sName) + ".run", sText);
}

bool CServiceStore::IsRunning(const std::string& sName) const {
    SServiceRun run;
    return ReadRun(sName, run) == XRES_OK && IsProcessRunning(run.process);
}
