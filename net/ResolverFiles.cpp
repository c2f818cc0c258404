// ResolverFiles.cpp: the name resolver's configuration files, read without blocking, and the
// hosts file's names.
#include "net/ResolverFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

const char* const kSystemResolverFiles[kResolverFileCount] = {"/etc/resolv.conf", "/etc/nsswitch.conf",
                                                              "/etc/host.conf", "/etc/svc.conf", "/etc/hosts"};

namespace {

// A file unchanged in its status is read again while its last change is this recent: a rewrite
// within the clock's tick may keep its size and times.
constexpr time_t kRecentChangeSeconds = 2;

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
    if (pPrevious && pPrevious->bExists && !pPrevious->bUnsafe && SameStatus(file, *pPrevious)) {
        timespec tNow{};
        (void)clock_gettime(CLOCK_REALTIME, &tNow);
        if (tNow.tv_sec - status.st_ctim.tv_sec > kRecentChangeSeconds) {
            file.nContent = pPrevious->nContent;
            return nullptr;
        }
    }
    // Replaced between the look and the open: what is opened is looked at again. Without blocking,
    // whatever it is.
    const int nFile = ::open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (nFile < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            file = SResolverFiles::SFile();
            return nullptr;
        }
        file.bUnsafe = true;
        return "cannot be read";
    }
    const char* szWhy = nullptr;
    if (::fstat(nFile, &status) != 0) {
        szWhy = "cannot be read";
    } else {
        TakeStatus(file, status);
        if (!S_ISREG(status.st_mode)) {
            szWhy = "is not a regular file";
        } else if (size_t(status.st_size) > nMaxBytes) {
            szWhy = "is too large";
        }
    }
    if (!szWhy) {
        try {
            // At most one byte past the bound: a file that grew past it since its status is refused.
            file.sText.resize(std::min<size_t>(size_t(status.st_size), nMaxBytes) + 1);
            size_t nRead = 0;
            while (nRead < file.sText.size()) {
                const ssize_t n = ::read(nFile, &file.sText[nRead], file.sText.size() - nRead);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    szWhy = "cannot be read";
                    break;
                }
                if (n == 0) break;
                nRead += size_t(n);
            }
            if (!szWhy && nRead > nMaxBytes) szWhy = "is too large";
            file.sText.resize(szWhy ? 0 : nRead);
        } catch (...) {
            szWhy = "cannot be read";  // no memory for it
        }
    }
    ::close(nFile);
    if (szWhy) {
        file.bUnsafe = true;
        file.sText.clear();
        return szWhy;
    }
    file.bRead = true;
    file.nContent = Digest(file.sText.data(), file.sText.size());
    return nullptr;
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The rest of the first line of text that begins with szKey (after blanks), comments cut; false
// when no line does. A key that ends in a letter must be followed by a blank.
bool FindSetting(const RuntimeHeapString& text, const char* szKey, std::string& sValue) {
    const size_t nKey = std::strlen(szKey);
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find('\n', nStart);
        if (nEnd == RuntimeHeapString::npos) nEnd = text.size();
        std::string line(text.data() + nStart, nEnd - nStart);
        nStart = nEnd + 1;
        const size_t nComment = line.find_first_of("#;");
        if (nComment != std::string::npos) line.resize(nComment);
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
RuntimeHeapString Sources(const std::string& sValue, const char* szDns, const char* szAltDns, const char* szFiles) {
    RuntimeHeapString sOrder;
    size_t i = 0;
    while (i < sValue.size()) {
        while (i < sValue.size() && (IsBlank(sValue[i]) || sValue[i] == ',')) ++i;
        const size_t nWord = i;
        while (i < sValue.size() && !IsBlank(sValue[i]) && sValue[i] != ',') ++i;
        const std::string word = sValue.substr(nWord, i - nWord);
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
    for (size_t i = 0; i < kResolverFileCount; ++i) {
        files[i] = SFile();
        if (!paths[i]) continue;
        const size_t nMax = i == kHostsFile ? kHostsFileMaxBytes : kResolverFileMaxBytes;
        const char* szWhy = ReadOne(paths[i], nMax, pPrevious ? &pPrevious->files[i] : nullptr, files[i]);
        if (!szWhy || !sUnusable.empty()) continue;
        try {
            sUnusable = RuntimeHeapString(paths[i]) + " " + szWhy;
            if (std::strcmp(szWhy, "is too large") == 0) {
                sUnusable += " (over " + RuntimeHeapString(std::to_string(nMax / 1024).c_str()) + " KiB)";
            }
        } catch (...) {
            sUnusable = "?";  // no memory for the words: unusable all the same
        }
    }
}

RuntimeHeapString LookupOrder(const RuntimeHeapString& sNsswitch, const RuntimeHeapString& sHostConf,
                              const RuntimeHeapString& sSvcConf) {
    std::string sValue;
    RuntimeHeapString sOrder;
    if (FindSetting(sNsswitch, "hosts:", sValue)) sOrder = Sources(sValue, "dns", "resolve", "files");
    if (sOrder.empty() && FindSetting(sHostConf, "order", sValue)) sOrder = Sources(sValue, "bind", nullptr, "hosts");
    if (sOrder.empty() && FindSetting(sSvcConf, "hosts=", sValue)) sOrder = Sources(sValue, "bind", nullptr, "local");
    if (sOrder.empty()) sOrder = "fb";
    return sOrder;
}

void CHostsTable::Parse(const char* pText, size_t nLength) {
    m_Entries.clear();
    size_t nStart = 0;
    while (nStart < nLength) {
        const char* pLine = pText + nStart;
        const void* pNewline = std::memchr(pLine, '\n', nLength - nStart);
        size_t nLine = pNewline ? size_t(static_cast<const char*>(pNewline) - pLine) : nLength - nStart;
        nStart += nLine + 1;
        if (const void* pHash = std::memchr(pLine, '#', nLine)) nLine = size_t(static_cast<const char*>(pHash) - pLine);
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
            RuntimeHeapString name(pLine + nWord, i - nWord);
            for (char& c : name) c = Lower(c);
            m_Entries.emplace_back(std::move(name), nAddress);
        }
    }
    // By name, each name's addresses in the file's order.
    std::stable_sort(m_Entries.begin(), m_Entries.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
}

bool CHostsTable::Find(const char* szName, uint32_t* pnAddress) const noexcept {
    try {
        RuntimeHeapString name(szName);
        for (char& c : name) c = Lower(c);
        auto it = std::lower_bound(m_Entries.begin(), m_Entries.end(), name,
                                   [](const Entry& entry, const RuntimeHeapString& key) { return entry.first < key; });
        if (it == m_Entries.end() || it->first != name) return false;
        *pnAddress = it->second;
        return true;
    } catch (...) {
        return false;
    }
}
