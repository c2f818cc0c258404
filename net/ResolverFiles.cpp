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
                                                              "/etc/host.conf", "/etc/svc.conf", "/etc/hosts"};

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

// The rest of the first line of text that begins with szKey (after blanks), comments cut; false
// when no line does. A key that ends in a letter must be followed by a blank.
bool FindSetting(const RuntimeHeapString& text, const char* szKey, RuntimeHeapString& sValue) {
    const size_t nKey = std::strlen(szKey);
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find('\n', nStart);
        if (nEnd == RuntimeHeapString::npos) nEnd = text.size();
        RuntimeHeapString line(text.data() + nStart, nEnd - nStart);
        nStart = nEnd + 1;
        const size_t nComment = line.find_first_of("#;");
        if (nComment != RuntimeHeapString::npos) line.resize(nComment);
        size_t i = 0;
        while (i < line.size() && IsBlank(line[i])) ++i;
        if (line.compare(i, nKey, szKey) != 0) continue;
        i += nKey;
        const char cLast = szKey[nKey - 1];
        if (cLast != ':' && cLast != '=' && i < line.size() && !IsBlank(line[i])) continue;
        sValue = line.substr(i);
        return true;
    }
    return false;
}

// The sources a setting names, in its order ('b' or 'f' each, at most two); empty when it names
// none of them.
RuntimeHeapString Sources(const RuntimeHeapString& sValue, const char* szDns, const char* szAltDns, const char* szFiles) {
    RuntimeHeapString sOrder;
    size_t i = 0;
    while (i < sValue.size()) {
        while (i < sValue.size() && (IsBlank(sValue[i]) || sValue[i] == ',')) ++i;
        const size_t nWord = i;
        while (i < sValue.size() && !IsBlank(sValue[i]) && sValue[i] != ',') ++i;
        const RuntimeHeapString word = sValue.substr(nWord, i - nWord);
        char c = 0;
        if (word == szDns || (szAltDns && word == szAltDns)) {
            c = 'b';
        } else if (word == szFiles) {
            c = 'f';
        }
        if (c && sOrder.find(c) == RuntimeHeapString::npos) sOrder.push_back(c);
    }
    return sOrder;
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
                              " holds NUL bytes: each line is read up to its first";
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

RuntimeHeapString LookupOrder(const RuntimeHeapString& sNsswitch, const RuntimeHeapString& sHostConf,
                              const RuntimeHeapString& sSvcConf) {
    RuntimeHeapString sValue;
    RuntimeHeapString sOrder;
    if (FindSetting(sNsswitch, "hosts:", sValue)) sOrder = Sources(sValue, "dns", "resolve", "files");
    if (sOrder.empty() && FindSetting(sHostConf, "order", sValue)) sOrder = Sources(sValue, "bind", nullptr, "hosts");
    if (sOrder.empty() && FindSetting(sSvcConf, "hosts=", sValue)) sOrder = Sources(sValue, "bind", nullptr, "local");
    if (sOrder.empty()) sOrder = "fb";
    return sOrder;
}

bool HostsFileMulti(const RuntimeHeapString& sHostConf) {
    RuntimeHeapString sValue;
    if (!FindSetting(sHostConf, "multi", sValue)) return false;
    size_t i = 0;
    while (i < sValue.size() && IsBlank(sValue[i])) ++i;
    size_t nEnd = i;
    while (nEnd < sValue.size() && !IsBlank(sValue[nEnd])) ++nEnd;
    RuntimeHeapString word = sValue.substr(i, nEnd - i);
    for (char& c : word) c = Lower(c);
    return word == "on";
}

bool CHostsTable::Parse(const char* pText, size_t nLength) {
    m_Entries.clear();
    m_sNames.clear();
    try {
        size_t nStart = 0;
        while (nStart < nLength) {
            const char* pLine = pText + nStart;
            const void* pNewline = std::memchr(pLine, '\n', nLength - nStart);
            size_t nLine = pNewline ? size_t(static_cast<const char*>(pNewline) - pLine) : nLength - nStart;
            nStart += nLine + 1;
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
                    char address[INET_ADDRSTRLEN];
                    in_addr parsed{};
                    if (i - nWord >= sizeof(address)) break;
                    std::memcpy(address, pLine + nWord, i - nWord);
                    address[i - nWord] = '\0';
                    if (::inet_pton(AF_INET, address, &parsed) != 1) break;  // IPv6, or not an address
                    nAddress = parsed.s_addr;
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
        // The longer prefix shared with its source, within the source's network.
        const int nBitsA = std::min(CommonBits(a.nAddress, a.nSource), a.nSourcePrefix);
        const int nBitsB = std::min(CommonBits(b.nAddress, b.nSource), b.nSourcePrefix);
        return nBitsA > nBitsB;
    });
    for (size_t i = 0; i < nCount; ++i) pAddresses[i] = pCandidates[i].nAddress;
    if (pCandidates != stack) std::free(pCandidates);
}
