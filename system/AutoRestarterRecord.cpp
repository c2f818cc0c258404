// AutoRestarterRecord.cpp: writing the crash record inside the signal handler, and reading it in
// the next run.
#include "system/AutoRestarterRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/CrashSignals.h"
#include "platform/FileSystemCalls.h"
#include "system/AutoRestarter.h"

namespace {

constexpr char kMagic[] = "quenfold crash record 1";
constexpr char kSuffix[] = ".crash";

void WriteAll(int nFd, const char* p, int32_t n) noexcept {
    while (n > 0) {
        const ssize_t nDone = ::write(nFd, p, size_t(n));
        if (nDone < 0 && errno == EINTR) continue;
        if (nDone <= 0) return;
        p += nDone;
        n -= int32_t(nDone);
    }
}

void WriteText(int nFd, const CFixedText& text) noexcept { WriteAll(nFd, text.Data(), text.Length()); }

// A line "name value" with a decimal value.
void WriteNumberLine(int nFd, const char* szName, int64_t nValue) noexcept {
    char rgBuffer[64];
    CFixedText line(rgBuffer, int32_t(sizeof(rgBuffer)));
    line.Append(szName).Append(" ").AppendSigned(nValue).Append("\n");
    WriteText(nFd, line);
}

// A line "name text" whose text loses any line break (a path or a line cannot end the record).
void WriteTextLine(int nFd, const char* szName, const char* szText) noexcept {
    WriteAll(nFd, szName, int32_t(std::strlen(szName)));
    WriteAll(nFd, " ", 1);
    for (const char* p = szText; p && *p;) {
        const char* pEnd = p;
        while (*pEnd && *pEnd != '\n' && *pEnd != '\r') ++pEnd;
        WriteAll(nFd, p, int32_t(pEnd - p));
        p = *pEnd ? pEnd + 1 : pEnd;
        if (*p) WriteAll(nFd, " ", 1);
    }
    WriteAll(nFd, "\n", 1);
}

bool ParseUnsigned(const std::string& s, int nBase, uint64_t& rOut) {
    if (s.empty()) return false;
    char* pEnd = nullptr;
    errno = 0;
    rOut = std::strtoull(s.c_str(), &pEnd, nBase);
    return errno == 0 && pEnd && *pEnd == '\0';
}

bool ProcessRuns(int32_t nPid) { return nPid > 0 && (::kill(pid_t(nPid), 0) == 0 || errno == EPERM); }

// A record is at most this long: the lines of one crash and the process's mappings.
constexpr size_t kMaxRecordBytes = 16 << 20;

// The bytes of the regular file at sPath, never through a link and never waiting on a FIFO; empty
// for anything else, and for a file past the bound.
std::string ReadFile(const std::string& sPath) {
    std::string text;
    (void)CFileSystemCalls::ReadRegularFileAt(AT_FDCWD, sPath.c_str(), kMaxRecordBytes, text);
    return text;
}

}  // namespace

// ---- fixed text --------------------------------------------------------------------------------

CFixedText& CFixedText::Append(const char* p, int32_t n) noexcept {
    for (int32_t i = 0; i < n && m_nLength < m_nCapacity; ++i) m_pBuffer[m_nLength++] = p[i];
    return *this;
}

CFixedText& CFixedText::Append(const char* sz) noexcept { return sz ? Append(sz, int32_t(std::strlen(sz))) : *this; }

CFixedText& CFixedText::AppendUnsigned(uint64_t n) noexcept {
    char rgDigits[24];
    int32_t nCount = 0;
    do {
        rgDigits[nCount++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (nCount > 0) Append(&rgDigits[--nCount], 1);
    return *this;
}

CFixedText& CFixedText::AppendSigned(int64_t n) noexcept {
    if (n >= 0) return AppendUnsigned(uint64_t(n));
    Append("-", 1);
    return AppendUnsigned(0 - uint64_t(n));
}

// ---- mappings ----------------------------------------------------------------------------------

std::vector<SMappedRange> ParseMappings(const std::string& sMaps) {
    std::vector<SMappedRange> ranges;
    std::istringstream in(sMaps);
    for (std::string sLine; std::getline(in, sLine);) {
        // start-end perms offset dev inode path
        std::istringstream fields(sLine);
        std::string sRange, sPerms, sOffset, sDevice, sInode;
        if (!(fields >> sRange >> sPerms >> sOffset >> sDevice >> sInode)) continue;
        std::string sPath;
        std::getline(fields, sPath);
        const size_t nFirst = sPath.find_first_not_of(' ');
        sPath = nFirst == std::string::npos ? std::string() : sPath.substr(nFirst);
        if (sPath.empty() || sPath[0] != '/') continue;  // anonymous, stack, vdso
        const size_t nDash = sRange.find('-');
        SMappedRange range;
        if (nDash == std::string::npos || !ParseUnsigned(sRange.substr(0, nDash), 16, range.nStart) ||
            !ParseUnsigned(sRange.substr(nDash + 1), 16, range.nEnd) || !ParseUnsigned(sOffset, 16, range.nOffset) ||
            !ParseUnsigned(sInode, 10, range.nInode) || range.nEnd <= range.nStart)
            continue;
        range.sPath = std::move(sPath);
        ranges.push_back(std::move(range));
    }
    return ranges;
}

uint64_t TranslateAddress(uint64_t nAddress, const std::vector<SMappedRange>& from, const std::vector<SMappedRange>& to) {
    for (const SMappedRange& source : from) {
        if (nAddress < source.nStart || nAddress >= source.nEnd) continue;
        const uint64_t nFileOffset = source.nOffset + (nAddress - source.nStart);
        for (const SMappedRange& target : to) {
            if (target.sPath != source.sPath || target.nInode != source.nInode || nFileOffset < target.nOffset ||
                nFileOffset - target.nOffset >= target.nEnd - target.nStart)
                continue;
            return target.nStart + (nFileOffset - target.nOffset);
        }
        return 0;
    }
    return 0;
}

// ---- the record --------------------------------------------------------------------------------

bool ParseCrashRecord(const std::string& sText, SCrashRecord& rOut) {
    rOut = SCrashRecord{};
    std::istringstream in(sText);
    std::string sLine;
    if (!std::getline(in, sLine) || sLine != kMagic) return false;
    std::string sMaps;
    bool bInMaps = false;
    while (std::getline(in, sLine)) {
        if (bInMaps) {
            if (sLine == "end") {
                rOut.bComplete = true;
                break;
            }
            sMaps += sLine;
            sMaps += '\n';
            continue;
        }
        if (sLine == "maps") {
            bInMaps = true;
            continue;
        }
        const size_t nBlank = sLine.find(' ');
        const std::string sName = sLine.substr(0, nBlank);
        const std::string sValue = nBlank == std::string::npos ? std::string() : sLine.substr(nBlank + 1);
        uint64_t nValue = 0;
        if (sName == "pid" && ParseUnsigned(sValue, 10, nValue)) rOut.nPid = int32_t(nValue);
        if (sName == "signal" && ParseUnsigned(sValue, 10, nValue)) rOut.nSignal = int32_t(nValue);
        if (sName == "exe") rOut.sExecutable = sValue;
        if (sName == "line") rOut.sRestartLine = sValue;
        if (sName == "text") rOut.sText = sValue;
        if (sName == "fault") rOut.bFirstIsFault = sValue == "1";
        if (sName == "frame" && ParseUnsigned(sValue, 10, nValue)) rOut.frames.push_back(nValue);
    }
    rOut.mappings = ParseMappings(sMaps);
    return !rOut.sText.empty();
}

void WriteCrashRecord(int nFd, const SCrashRecordHeader& header, const SCrashInfo& info, const uint64_t* pFrames,
                      int32_t nFrames, bool bFirstIsFault) noexcept {
    if (nFd < 0) return;
    WriteAll(nFd, kMagic, int32_t(sizeof(kMagic) - 1));
    WriteAll(nFd, "\n", 1);
    WriteNumberLine(nFd, "pid", int64_t(::getpid()));
    WriteNumberLine(nFd, "signal", info.nSignal);
    WriteTextLine(nFd, "exe", header.szExecutable);
    WriteTextLine(nFd, "line", header.szRestartLine);
    char rgReason[256];
    const int32_t nReason = FormatCrashReason(info, rgReason, int32_t(sizeof(rgReason) - 1));
    rgReason[nReason] = '\0';
    WriteTextLine(nFd, "text", rgReason);
    WriteNumberLine(nFd, "fault", bFirstIsFault ? 1 : 0);
    for (int32_t i = 0; i < nFrames; ++i) {
        char rgBuffer[48];
        CFixedText line(rgBuffer, int32_t(sizeof(rgBuffer)));
        line.Append("frame ").AppendUnsigned(pFrames[i]).Append("\n");
        WriteText(nFd, line);
    }
    // The mappings, as the kernel gives them: the next run finds each frame's file and offset.
    WriteAll(nFd, "maps\n", 5);
    const int nMaps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (nMaps >= 0) {
        char rgBuffer[4096];
        bool bEndsInLine = true;
        for (;;) {
            const ssize_t n = ::read(nMaps, rgBuffer, sizeof(rgBuffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            WriteAll(nFd, rgBuffer, int32_t(n));
            bEndsInLine = rgBuffer[n - 1] == '\n';
        }
        ::close(nMaps);
        if (!bEndsInLine) WriteAll(nFd, "\n", 1);
    }
    WriteAll(nFd, "end\n", 4);
    (void)::fsync(nFd);
}

// ---- the folder --------------------------------------------------------------------------------

std::string CrashRecordFolder() {
    const char* sz = std::getenv("QUENFOLD_STATE_DIR");
    return std::string(sz && *sz ? sz : "/var/lib/quenfold") + "/crashes";
}

std::string CrashRecordPath(const std::string& sFolder, int32_t nPid) {
    return sFolder + "/" + std::to_string(nPid) + kSuffix;
}

std::vector<SCrashRecord> TakeEarlierCrashRecords(const std::string& sFolder, const std::string& sExecutable,
                                                  int32_t nOwnPid) {
    std::vector<std::pair<int32_t, std::string>> candidates;
    if (DIR* pDir = ::opendir(sFolder.c_str())) {
        while (const dirent* pEntry = ::readdir(pDir)) {
            const std::string sName = pEntry->d_name;
            const size_t nSuffix = sizeof(kSuffix) - 1;
            if (sName.size() <= nSuffix || sName.compare(sName.size() - nSuffix, nSuffix, kSuffix) != 0) continue;
            uint64_t nPid = 0;
            if (!ParseUnsigned(sName.substr(0, sName.size() - nSuffix), 10, nPid) || nPid == 0 || nPid > INT32_MAX ||
                int32_t(nPid) == nOwnPid)
                continue;
            candidates.emplace_back(int32_t(nPid), sFolder + "/" + sName);
        }
        ::closedir(pDir);
    }
    std::vector<std::pair<int64_t, SCrashRecord>> taken;
    for (const auto& [nPid, sPath] : candidates) {
        struct stat info;
        if (::lstat(sPath.c_str(), &info) != 0) continue;
        if (!S_ISREG(info.st_mode)) {
            // Nothing this program makes: a link, a FIFO or a socket planted at a record's name goes
            // (the entry itself, never what a link names); a folder stays.
            if (!S_ISDIR(info.st_mode)) (void)::unlink(sPath.c_str());
            continue;
        }
        const bool bRuns = ProcessRuns(nPid);
        SCrashRecord record;
        const bool bRecord = ParseCrashRecord(ReadFile(sPath), record);
        if (!bRecord) {
            // The empty record of a run that ended without a crash (or was killed).
            if (!bRuns && info.st_size == 0) (void)::unlink(sPath.c_str());
            continue;
        }
        if (record.sExecutable != sExecutable || (bRuns && !record.bComplete)) continue;
        // Claimed by a rename: of two runs that find it, one gets it.
        const std::string sClaimed = sPath + ".taken-" + std::to_string(nOwnPid);
        if (::rename(sPath.c_str(), sClaimed.c_str()) != 0) continue;
        const bool bStill = ParseCrashRecord(ReadFile(sClaimed), record);
        (void)::unlink(sClaimed.c_str());
        if (bStill) taken.emplace_back(int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, std::move(record));
    }
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SCrashRecord> records;
    for (auto& entry : taken) records.push_back(std::move(entry.second));
    return records;
}
