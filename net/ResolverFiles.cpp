// ResolverFiles.cpp: the name resolver's configuration files, read without blocking, and the
// hosts file's names.
#include "net/ResolverFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

const char* const kSystemResolverFiles[kResolverFileCount] = {"/etc/resolv.conf", "/etc/nsswitch.conf",
                                                              "/etc/host.conf", nullptr, "/etc/hosts"};

namespace {

// A file unchanged in its status is read again while its last change is this close to its last
// read: a rewrite within the clock's tick after that read may keep its size and times.
constexpr time_t kRecentChangeSeconds = 2;
// Reads of a file that changes while it is read, before it is refused.
constexpr int kReadTries = 3;

bool SameTime(const timespec& a, const timespec& b) noexcept { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameStatus(const SResolverFiles::SFile& a, const SResolverFiles::SFile& b) noexcept {
    return a.bExists == b.bExists && a.bUnsafe == b.bUnsafe && a.nDevice == b.nDevice && a.nInode == b.nInode &&
           a.nMode == b.nMode && a.nSize == b.nSize && SameTime(a.tModified, b.tModified) &&
           SameTime(a.tChanged, b.tChanged);
}

void TakeStatus(SResolverFiles::SFile& file, const struct stat& status) noexcept {
    file.bExists = true;
    file.nDevice = status.st_dev;
    file.nInode = status.st_ino;
    file.nMode = status.st_mode;
    file.nSize = status.st_size;
    file.tModified = status.st_mtim;
    file.tChanged = status.st_ctim;
}

uint64_t Digest(const char* p, size_t n) noexcept {
    uint64_t nHash = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) nHash = (nHash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return nHash;
}

// Seconds from b to a, with their fractions.
double SecondsBetween(const timespec& a, const timespec& b) noexcept {
    return double(a.tv_sec - b.tv_sec) + double(a.tv_nsec - b.tv_nsec) / 1e9;
}

// Reads an open file to its end, at most nMaxBytes + 1 bytes, into sText: null, or why it cannot.
// The size the status gave is a first guess only (a file of /proc says 0 and has more).
const char* ReadToEnd(int nFile, size_t nMaxBytes, size_t nGuess, RuntimeHeapString& sText) noexcept {
    try {
        sText.clear();
        size_t nRoom = std::min(std::max<size_t>(nGuess + 1, 4096), nMaxBytes + 1);
        size_t nRead = 0;
        sText.resize(nRoom);
        for (;;) {
            if (nRead == nRoom) {
                if (nRoom > nMaxBytes) break;  // one byte past the bound: too large
                nRoom = std::min(nRoom * 2, nMaxBytes + 1);
                sText.resize(nRoom);
            }
            const ssize_t n = ::read(nFile, &sText[nRead], nRoom - nRead);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                sText.clear();
                return "cannot be read";
            }
            if (n == 0) break;
            nRead += size_t(n);
        }
        sText.resize(nRead);
        if (nRead > nMaxBytes) {
            sText = RuntimeHeapString();
            return "is too large";
        }
        return nullptr;
    } catch (...) {
        sText = RuntimeHeapString();
        return "cannot be read";  // no memory for it
    }
}

// Why a file cannot be read safely, or null when it can (or is not there). Reads it into file.
const char* ReadOne(const char* szPath, size_t nMaxBytes, const SResolverFiles::SFile* pPrevious,
                    SResolverFiles::SFile& file) noexcept {
    struct stat status {};
    // Looked at before it is opened: a FIFO or a device is never opened at all (an open of a FIFO
    // may wait for a writer, and a device's open may do anything).
    if (::stat(szPath, &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return nullptr;
        file.bExists = true;
        file.bUnsafe = true;
        return "cannot be looked at";
    }
    TakeStatus(file, status);
    if (!S_ISREG(status.st_mode)) {
        file.bUnsafe = true;
        return "is not a regular file";
    }
    if (size_t(status.st_size) > nMaxBytes) {
        file.bUnsafe = true;
        return "is too large";
    }
    // Unchanged, and read long enough after its last change that a rewrite since would show.
    if (pPrevious && pPrevious->bExists && !pPrevious->bUnsafe && SameStatus(file, *pPrevious) &&
        SecondsBetween(pPrevious->tRead, status.st_ctim) > double(kRecentChangeSeconds)) {
        file.nContent = pPrevious->nContent;
        file.tRead = pPrevious->tRead;
        return nullptr;
    }
    const char* szWhy = nullptr;
    for (int nTry = 0; nTry < kReadTries; ++nTry) {
        // Before the read: a change from here on is within the window of the next look.
        (void)clock_gettime(CLOCK_REALTIME, &file.tRead);
        // Replaced between the look and the open: what is opened is looked at again. Without
        // blocking, whatever it is.
        const int nFile = ::open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (nFile < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                file = SResolverFiles::SFile();
                return nullptr;
            }
            file.bUnsafe = true;
            return "cannot be read";
        }
        struct stat after {};
        szWhy = nullptr;
        if (::fstat(nFile, &status) != 0) {
            szWhy = "cannot be read";
        } else {
            TakeStatus(file, status);
            if (!S_ISREG(status.st_mode)) {
                szWhy = "is not a regular file";
            } else if (size_t(status.st_size) > nMaxBytes) {
                szWhy = "is too large";
            } else {
                szWhy = ReadToEnd(nFile, nMaxBytes, size_t(status.st_size), file.sText);
                if (!szWhy && ::fstat(nFile, &after) != 0) szWhy = "cannot be read";
            }
        }
        ::close(nFile);
        if (szWhy) break;
        // Written while it was read (its size or times moved, or a size it gives that is not what
        // was read): read again. A file of /proc gives a size of 0 throughout.
        const bool bChanged = after.st_size != status.st_size || !SameTime(after.st_mtim, status.st_mtim) ||
                              !SameTime(after.st_ctim, status.st_ctim) ||
                              (status.st_size != 0 && size_t(status.st_size) != file.sText.size());
        if (!bChanged) break;
        szWhy = "changes while it is read";
        TakeStatus(file, after);
    }
    if (szWhy) {
        file.bUnsafe = true;
        file.sText = RuntimeHeapString();
        return szWhy;
    }
    file.bRead = true;
    file.nContent = Digest(file.sText.data(), file.sText.size());
    return nullptr;
}

// The longest name a hosts file's line may give (a DNS name's most).
constexpr size_t kMaxNameLength = 255;

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether the n characters at p are szWord, whatever their letters' case.
bool SameWordNoCase(const char* p, size_t n, const char* szWord) noexcept {
    if (std::strlen(szWord) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (Lower(p[i]) != Lower(szWord[i])) return false;
    }
    return true;
}

// Calls onLine(begin, end, bEnded, bNewline) for each line of text, each cut at its first NUL byte
// (the C string a line read with fgets is) and at its first '#': bEnded when a newline ends the line
// in the text, bNewline when the line so cut still ends with it (glibc's readers see it as a blank).
template <class F>
void ForEachLine(const RuntimeHeapString& text, F onLine) {
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find('\n', nStart);
        if (nEnd == RuntimeHeapString::npos) nEnd = text.size();
        const char* pBegin = text.data() + nStart;
        const char* pEnd = text.data() + nEnd;
        nStart = nEnd + 1;
        bool bNewline = nEnd < text.size();
        if (const void* pNul = std::memchr(pBegin, '\0', size_t(pEnd - pBegin))) {
            pEnd = static_cast<const char*>(pNul);
            bNewline = false;
        }
        if (const void* pHash = std::memchr(pBegin, '#', size_t(pEnd - pBegin))) {
            pEnd = static_cast<const char*>(pHash);
            bNewline = false;
        }
        onLine(pBegin, pEnd, nEnd < text.size(), bNewline);
    }
}

// The services of a "hosts:" line (after its colon) as glibc parses them: false when glibc cannot
// read the line (it then has no source at all).
bool ParseServices(const char* p, const char* pEnd, SLookupOrder& order) noexcept {
    order.nSteps = 0;
    for (;;) {
        while (p < pEnd && IsBlank(*p)) ++p;
        if (p == pEnd) return true;
        const char* pName = p;
        while (p < pEnd && !IsBlank(*p) && *p != '[') ++p;
        if (p == pName) return false;  // an action before any source
        SLookupOrder::SStep step;
        const size_t nName = size_t(p - pName);
        if ((nName == 5 && std::memcmp(pName, "files", 5) == 0)) {
            step.source = ELookupSource::kFiles;
        } else if ((nName == 3 && std::memcmp(pName, "dns", 3) == 0) ||
                   (nName == 7 && std::memcmp(pName, "resolve", 7) == 0)) {
            step.source = ELookupSource::kDns;
        }
        while (p < pEnd && IsBlank(*p)) ++p;
        // Its actions: one group or more ("[NOTFOUND=return] [UNAVAIL=continue]").
        while (p < pEnd && *p == '[') {
            do {
                ++p;
            } while (p < pEnd && IsBlank(*p));
            do {
                const bool bNot = p < pEnd && *p == '!';
                if (bNot) ++p;
                const char* pStatus = p;
                while (p < pEnd && !IsBlank(*p) && *p != '=' && *p != ']') ++p;
                const size_t nStatus = size_t(p - pStatus);
                ELookupStatus status;
                if (SameWordNoCase(pStatus, nStatus, "SUCCESS")) {
                    status = kLookupSuccess;
                } else if (SameWordNoCase(pStatus, nStatus, "NOTFOUND")) {
                    status = kLookupNotFound;
                } else if (SameWordNoCase(pStatus, nStatus, "UNAVAIL")) {
                    status = kLookupUnavail;
                } else if (SameWordNoCase(pStatus, nStatus, "TRYAGAIN")) {
                    status = kLookupTryAgain;
                } else {
                    return false;
                }
                while (p < pEnd && IsBlank(*p)) ++p;
                if (p == pEnd || *p != '=') return false;
                do {
                    ++p;
                } while (p < pEnd && IsBlank(*p));
                const char* pAction = p;
                while (p < pEnd && !IsBlank(*p) && *p != '=' && *p != ']') ++p;
                const size_t nAction = size_t(p - pAction);
                ELookupAction action;
                if (SameWordNoCase(pAction, nAction, "RETURN")) {
                    action = ELookupAction::kReturn;
                } else if (SameWordNoCase(pAction, nAction, "CONTINUE")) {
                    action = ELookupAction::kContinue;
                } else if (SameWordNoCase(pAction, nAction, "MERGE")) {
                    action = ELookupAction::kMerge;
                } else {
                    return false;
                }
                if (bNot) {
                    const ELookupAction kept = step.actions[status];
                    for (ELookupAction& each : step.actions) each = action;
                    step.actions[status] = kept;
                } else {
                    step.actions[status] = action;
                }
                while (p < pEnd && IsBlank(*p)) ++p;
            } while (p < pEnd && *p != ']');
            if (p == pEnd) return false;  // "[" left open
            ++p;
            while (p < pEnd && IsBlank(*p)) ++p;
        }
        if (order.nSteps < SLookupOrder::kMaxSteps) order.steps[order.nSteps++] = step;
    }
}

}  // namespace

bool SResolverFiles::SFile::SameAs(const SFile& other) const noexcept {
    return SameStatus(*this, other) && nContent == other.nContent;
}

bool SResolverFiles::SameAs(const SResolverFiles& other) const noexcept {
    for (size_t i = 0; i < kResolverFileCount; ++i) {
        if (!files[i].SameAs(other.files[i])) return false;
    }
    return true;
}

void SResolverFiles::Read(const char* const paths[kResolverFileCount], const SResolverFiles* pPrevious) noexcept {
    sUnusable.clear();
    sNotes.clear();
    for (size_t i = 0; i < kResolverFileCount; ++i) {
        files[i] = SFile();
        if (!paths[i]) continue;
        const size_t nMax = i == kHostsFile ? kHostsFileMaxBytes : kResolverFileMaxBytes;
        const char* szWhy = ReadOne(paths[i], nMax, pPrevious ? &pPrevious->files[i] : nullptr, files[i]);
        try {
            if (i == kResolvConfFile && files[i].bRead) {
                bool bHad = false;
                RuntimeHeapString clean = WithoutNulBytes(files[i].sText, &bHad);
                if (bHad) {
                    files[i].sText = std::move(clean);
                    sNotes += RuntimeHeapString(sNotes.empty() ? "" : "; ") + paths[i] +
                              " holds NUL bytes: each line is read up to its first NUL byte";
                }
            }
            if (!szWhy) continue;
            RuntimeHeapString sWhy = RuntimeHeapString(paths[i]) + " " + szWhy;
            if (std::strcmp(szWhy, "is too large") == 0) {
                sWhy += " (over " + RuntimeHeapString(std::to_string(nMax / 1024).c_str()) + " KiB)";
            }
            if (i == kResolvConfFile) {
                sUnusable = std::move(sWhy);
            } else {
                sNotes += RuntimeHeapString(sNotes.empty() ? "" : "; ") + sWhy + ": left out";
            }
        } catch (...) {
            if (i == kResolvConfFile && szWhy) sUnusable = "?";  // no memory for the words: unusable all the same
            if (i == kResolvConfFile && files[i].bRead) files[i].sText = RuntimeHeapString();
        }
    }
}

RuntimeHeapString WithoutNulBytes(const RuntimeHeapString& text, bool* pbHad) {
    *pbHad = false;
    if (text.find('\0') == RuntimeHeapString::npos) return text;
    *pbHad = true;
    RuntimeHeapString clean;
    clean.reserve(text.size());
    bool bCut = false;  // past a NUL of this line
    for (const char c : text) {
        if (c == '\n') bCut = false;
        if (c == '\0') bCut = true;
        if (!bCut) clean.push_back(c);
    }
    return clean;
}

bool SLookupOrder::Has(ELookupSource source) const noexcept {
    for (size_t i = 0; i < nSteps; ++i) {
        if (steps[i].source == source) return true;
    }
    return false;
}

SLookupOrder LookupOrder(const RuntimeHeapString& sNsswitch) noexcept {
    // Without a "hosts:" line: "files dns".
    SLookupOrder order;
    order.nSteps = 2;
    order.steps[0].source = ELookupSource::kFiles;
    order.steps[1].source = ELookupSource::kDns;
    try {
        ForEachLine(sNsswitch, [&order](const char* p, const char* pEnd, bool bEnded, bool bNewline) {
            if (!bEnded) return;  // glibc reads no last line that lacks its newline
            while (p < pEnd && IsBlank(*p)) ++p;
            const char* pName = p;
            while (p < pEnd && !IsBlank(*p) && *p != ':') ++p;
            // No database name, or nothing at all after it ("hosts" and its newline names nothing).
            if (p == pName || (p == pEnd && !bNewline)) return;
            if (size_t(p - pName) != 5 || std::memcmp(pName, "hosts", 5) != 0) return;
            while (p < pEnd && (IsBlank(*p) || *p == ':')) ++p;
            // The last line counts, whatever it holds.
            if (!ParseServices(p, pEnd, order)) order.nSteps = 0;
        });
    } catch (...) {
        // No memory to walk the text: the order read so far.
    }
    return order;
}

RuntimeHeapString LookupOrderText(const SLookupOrder& order) {
    static const char* const kStatuses[kLookupStatusCount] = {"SUCCESS", "NOTFOUND", "UNAVAIL", "TRYAGAIN"};
    static const char* const kActions[] = {"return", "continue", "merge"};
    const SLookupOrder::SStep defaults;
    RuntimeHeapString text;
    for (size_t i = 0; i < order.nSteps; ++i) {
        const SLookupOrder::SStep& step = order.steps[i];
        if (!text.empty()) text += " ";
        text += step.source == ELookupSource::kFiles ? "files" : step.source == ELookupSource::kDns ? "dns" : "other";
        RuntimeHeapString actions;
        for (size_t n = 0; n < kLookupStatusCount; ++n) {
            if (step.actions[n] == defaults.actions[n]) continue;
            if (!actions.empty()) actions += " ";
            actions += RuntimeHeapString(kStatuses[n]) + "=" + kActions[size_t(step.actions[n])];
        }
        if (!actions.empty()) text += " [" + actions + "]";
    }
    return text;
}

bool HostsFileMulti(const RuntimeHeapString& sHostConf) {
    bool bMulti = false;
    ForEachLine(sHostConf, [&bMulti](const char* p, const char* pEnd, bool, bool) {
        while (p < pEnd && IsBlank(*p)) ++p;
        const char* pWord = p;
        while (p < pEnd && !IsBlank(*p) && *p != ',') ++p;
        if (!SameWordNoCase(pWord, size_t(p - pWord), "multi")) return;
        while (p < pEnd && IsBlank(*p)) ++p;
        const size_t nLeft = size_t(pEnd - p);
        if (nLeft >= 2 && SameWordNoCase(p, 2, "on")) {
            bMulti = true;
        } else if (nLeft >= 3 && SameWordNoCase(p, 3, "off")) {
            bMulti = false;
        }
        // Any other value: glibc warns and keeps what it had.
    });
    return bMulti;
}

namespace {

// The IPv4 address a hosts file's line gives for an IPv4 lookup, as glibc reads it: false when it
// gives none (an IPv6 address other than ::1 and the v4-mapped ones, or not an address).
bool LineAddress(const char* pWord, size_t nWord, uint32_t* pnAddress) noexcept {
    char address[INET6_ADDRSTRLEN];
    if (nWord >= sizeof(address)) return false;
    std::memcpy(address, pWord, nWord);
    address[nWord] = '\0';
    in_addr parsed{};
    if (::inet_pton(AF_INET, address, &parsed) == 1) {
        *pnAddress = parsed.s_addr;
        return true;
    }
    in6_addr parsed6{};
    if (::inet_pton(AF_INET6, address, &parsed6) != 1) return false;
    if (IN6_IS_ADDR_V4MAPPED(&parsed6)) {
        std::memcpy(pnAddress, &parsed6.s6_addr[12], 4);
        return true;
    }
    if (IN6_IS_ADDR_LOOPBACK(&parsed6)) {
        *pnAddress = htonl(INADDR_LOOPBACK);
        return true;
    }
    return false;
}

}  // namespace

int64_t ServersWaitMs(const RuntimeHeapString& sResolvConf) {
    int64_t nTimeout = 5;
    int64_t nAttempts = 2;
    int64_t nServers = 0;
    // A number as atoi reads it (digits, at most a few: the value is capped anyway).
    const auto number = [](const char* p, const char* pEnd) {
        int64_t n = 0;
        while (p < pEnd && *p >= '0' && *p <= '9' && n < 1000) n = n * 10 + (*p++ - '0');
        return n;
    };
    ForEachLine(sResolvConf, [&](const char* p, const char* pEnd, bool, bool) {
        const char* pWord = p;
        while (p < pEnd && !IsBlank(*p)) ++p;
        const size_t nWord = size_t(p - pWord);
        if (nWord == 10 && std::memcmp(pWord, "nameserver", 10) == 0) {
            ++nServers;
            return;
        }
        if (nWord != 7 || std::memcmp(pWord, "options", 7) != 0) return;
        while (p < pEnd) {
            while (p < pEnd && IsBlank(*p)) ++p;
            const char* pOption = p;
            while (p < pEnd && !IsBlank(*p)) ++p;
            const size_t nOption = size_t(p - pOption);
            if (nOption > 8 && std::memcmp(pOption, "timeout:", 8) == 0) {
                nTimeout = std::min<int64_t>(number(pOption + 8, p), 30);
            } else if (nOption > 9 && std::memcmp(pOption, "attempts:", 9) == 0) {
                nAttempts = std::min<int64_t>(number(pOption + 9, p), 5);
            }
        }
    });
    return std::max<int64_t>(nTimeout, 1) * std::max<int64_t>(nAttempts, 1) * std::clamp<int64_t>(nServers, 1, 3) * 1000;
}

bool CHostsTable::Parse(const char* pText, size_t nLength) {
    m_bRead = false;
    m_Entries.clear();
    m_sNames.clear();
    try {
        size_t nStart = 0;
        while (nStart < nLength) {
            const char* pLine = pText + nStart;
            const void* pNewline = std::memchr(pLine, '\n', nLength - nStart);
            size_t nLine = pNewline ? size_t(static_cast<const char*>(pNewline) - pLine) : nLength - nStart;
            nStart += nLine + 1;
            if (const void* pNul = std::memchr(pLine, '\0', nLine)) {
                nLine = size_t(static_cast<const char*>(pNul) - pLine);
            }
            if (const void* pHash = std::memchr(pLine, '#', nLine)) {
                nLine = size_t(static_cast<const char*>(pHash) - pLine);
            }
            // The words of the line: an address, then its names.
            uint32_t nAddress = 0;
            bool bFirst = true;
            size_t i = 0;
            while (i < nLine) {
                while (i < nLine && IsBlank(pLine[i])) ++i;
                const size_t nWord = i;
                while (i < nLine && !IsBlank(pLine[i])) ++i;
                if (i == nWord) break;
                if (bFirst) {
                    bFirst = false;
                    if (!LineAddress(pLine + nWord, i - nWord, &nAddress)) break;
                    continue;
                }
                if (i - nWord > kMaxNameLength) continue;
                if (m_Entries.size() >= kHostsFileMaxNames || m_sNames.size() + (i - nWord) > UINT32_MAX) {
                    m_Entries = decltype(m_Entries)();
                    m_sNames = RuntimeHeapString();
                    return false;
                }
                const SEntry entry{uint32_t(m_sNames.size()), nAddress, uint8_t(i - nWord)};
                for (size_t j = nWord; j < i; ++j) m_sNames.push_back(Lower(pLine[j]));
                m_Entries.push_back(entry);
            }
        }
        m_Entries.shrink_to_fit();
        m_sNames.shrink_to_fit();
    } catch (...) {
        m_Entries = decltype(m_Entries)();
        m_sNames = RuntimeHeapString();
        return false;
    }
    // By name, each name's addresses in the file's order (the order of their names' offsets).
    const char* pNames = m_sNames.data();
    std::sort(m_Entries.begin(), m_Entries.end(), [pNames](const SEntry& a, const SEntry& b) {
        const int nOrder = std::string_view(pNames + a.nOffset, a.nLength).compare(
            std::string_view(pNames + b.nOffset, b.nLength));
        return nOrder != 0 ? nOrder < 0 : a.nOffset < b.nOffset;
    });
    m_bRead = true;
    return true;
}

bool CHostsTable::Find(const char* szName, Addresses* pAddresses) const noexcept {
    try {
        pAddresses->clear();
        const size_t nName = std::strlen(szName);
        if (nName > kMaxNameLength) return false;
        char name[kMaxNameLength + 1];
        for (size_t i = 0; i < nName; ++i) name[i] = Lower(szName[i]);
        const std::string_view key(name, nName);
        const char* pNames = m_sNames.data();
        auto it = std::lower_bound(m_Entries.begin(), m_Entries.end(), key,
                                   [pNames](const SEntry& entry, const std::string_view& wanted) {
                                       return std::string_view(pNames + entry.nOffset, entry.nLength) < wanted;
                                   });
        for (; it != m_Entries.end() && std::string_view(pNames + it->nOffset, it->nLength) == key; ++it) {
            pAddresses->push_back(it->nAddress);
        }
        return !pAddresses->empty();
    } catch (...) {
        pAddresses->clear();
        return false;
    }
}

bool CHostsTable::Find(const char* szName, uint32_t* pnAddress) const noexcept {
    try {
        Addresses addresses;
        if (!Find(szName, &addresses)) return false;
        *pnAddress = addresses.front();
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// Address scopes, as the system's resolver gives IPv4 addresses theirs: loopback and link-local
// are of the link's scope, any other of the global one.
constexpr int kScopeLink = 2;
constexpr int kScopeGlobal = 14;

int Scope(uint32_t nAddress) noexcept {
    const uint32_t n = ntohl(nAddress);
    if ((n >> 24) == 127 || (n >> 16) == 0xA9FE) return kScopeLink;
    return kScopeGlobal;
}

// Leading bits two addresses share.
int CommonBits(uint32_t a, uint32_t b) noexcept {
    const uint32_t nDiffer = ntohl(a) ^ ntohl(b);
    int n = 0;
    while (n < 32 && !(nDiffer & (0x80000000u >> n))) ++n;
    return n;
}

struct SCandidate {
    uint32_t nAddress = 0;
    size_t nIndex = 0;        // as given
    bool bUsable = false;     // the machine has a route to it
    uint32_t nSource = 0;     // the address it would be reached from
    int nSourcePrefix = 32;   // the bits of the source's network
};

// The bits an address shares with its source, when it is in the source's network; else 0.
int SharedPrefix(const SCandidate& c) noexcept {
    const int nCommon = CommonBits(c.nAddress, c.nSource);
    return nCommon >= c.nSourcePrefix ? nCommon : 0;
}

// The prefix length of the network of the interface that holds nAddress, 32 when none does.
int SourcePrefix(const ifaddrs* pInterfaces, uint32_t nAddress) noexcept {
    for (const ifaddrs* p = pInterfaces; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask) continue;
        if (reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr != nAddress) continue;
        const uint32_t nMask = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
        int nBits = 0;
        while (nBits < 32 && (nMask & (0x80000000u >> nBits))) ++nBits;
        return nBits;
    }
    return 32;
}

}  // namespace

void OrderAddresses(uint32_t* pAddresses, size_t nCount) noexcept {
    if (nCount < 2) return;
    SCandidate stack[16];
    SCandidate* pCandidates = stack;
    if (nCount > std::size(stack)) {
        pCandidates = static_cast<SCandidate*>(std::malloc(nCount * sizeof(SCandidate)));
        if (!pCandidates) return;  // no memory: as given
    }
    ifaddrs* pInterfaces = nullptr;
    if (::getifaddrs(&pInterfaces) != 0) pInterfaces = nullptr;
    for (size_t i = 0; i < nCount; ++i) {
        SCandidate& c = pCandidates[i];
        c = SCandidate();
        c.nAddress = pAddresses[i];
        c.nIndex = i;
        const int nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (nSocket < 0) continue;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(9);
        target.sin_addr.s_addr = c.nAddress;
        sockaddr_in source{};
        socklen_t nSource = sizeof(source);
        if (::connect(nSocket, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
            ::getsockname(nSocket, reinterpret_cast<sockaddr*>(&source), &nSource) == 0) {
            c.bUsable = true;
            c.nSource = source.sin_addr.s_addr;
            c.nSourcePrefix = SourcePrefix(pInterfaces, c.nSource);
        }
        ::close(nSocket);
    }
    if (pInterfaces) ::freeifaddrs(pInterfaces);
    std::stable_sort(pCandidates, pCandidates + nCount, [](const SCandidate& a, const SCandidate& b) {
        // An address reachable first.
        if (a.bUsable != b.bUsable) return a.bUsable;
        if (!a.bUsable) return false;
        // Its scope the same as its source's.
        const bool bMatchA = Scope(a.nAddress) == Scope(a.nSource);
        const bool bMatchB = Scope(b.nAddress) == Scope(b.nSource);
        if (bMatchA != bMatchB) return bMatchA;
        // The smaller scope.
        if (Scope(a.nAddress) != Scope(b.nAddress)) return Scope(a.nAddress) < Scope(b.nAddress);
        // The longer prefix shared with its source, counted only when the address is in the
        // source's network (glibc gives any other address none).
        return SharedPrefix(a) > SharedPrefix(b);
    });
    for (size_t i = 0; i < nCount; ++i) pAddresses[i] = pCandidates[i].nAddress;
    if (pCandidates != stack) std::free(pCandidates);
}
