// MemoryStatus.cpp: memory figures from /proc, range probes over /proc/self/maps, mmap-backed pages.
#include "platform/MemoryStatus.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "platform/XResult.h"

namespace {

// What a 64-bit process may map when it has no address-space limit: 128 TiB, the user half of a
// 48-bit address space (x86-64 with four-level paging; larger machines give more, never less).
constexpr int64_t kUserAddressSpace = int64_t(1) << 47;

// Reads a /proc file line by line through a fixed buffer, so no allocation happens. A line longer
// than the caller's buffer is cut; its rest is skipped.
class CProcLineReader {
public:
    explicit CProcLineReader(const char* szPath) noexcept {
        do {
            m_fd = ::open(szPath, O_RDONLY | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
    }
    ~CProcLineReader() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CProcLineReader(const CProcLineReader&) = delete;
    CProcLineReader& operator=(const CProcLineReader&) = delete;

    bool IsOpen() const noexcept { return m_fd >= 0; }

    // Copies the next line (without its line feed, NUL-terminated, at most nCapacity - 1 bytes)
    // into szLine. False at the end of the file or on a read error.
    bool NextLine(char* szLine, size_t nCapacity) noexcept {
        size_t nOut = 0;
        bool bAny = false;
        for (;;) {
            if (m_nPos == m_nLength && !Fill()) {
                szLine[nOut] = 0;
                return bAny;
            }
            bAny = true;
            const char c = m_szBuffer[m_nPos++];
            if (c == '\n') break;
            if (nOut + 1 < nCapacity) szLine[nOut++] = c;
        }
        szLine[nOut] = 0;
        return true;
    }

private:
    bool Fill() noexcept {
        if (m_fd < 0) return false;
        ssize_t n;
        do {
            n = ::read(m_fd, m_szBuffer, sizeof(m_szBuffer));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_nPos = 0;
        m_nLength = size_t(n);
        return true;
    }

    int m_fd = -1;
    char m_szBuffer[4096];
    size_t m_nPos = 0;     // next unread byte in m_szBuffer
    size_t m_nLength = 0;  // bytes held in m_szBuffer
};

// Reads "Name:   1234 kB" lines: true when szLine starts with szName (which ends in ':'), and then
// the figure in bytes.
bool ReadKilobyteField(const char* szLine, const char* szName, int64_t& nBytes) noexcept {
    const size_t nName = std::strlen(szName);
    if (std::strncmp(szLine, szName, nName) != 0) return false;
    const char* p = szLine + nName;
    while (*p == ' ' || *p == '\t') ++p;
    int64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n > (INT64_MAX / 1024 - 9) / 10) break;  // absurd figure: keep what fits
        n = n * 10 + (*p++ - '0');
    }
    nBytes = n * 1024;
    return true;
}

// One line of /proc/self/maps: "start-end perms offset dev inode path".
struct SMapsLine {
    uintptr_t nStart;
    uintptr_t nEnd;
    bool bReadable;
    bool bWritable;
};

bool ParseHex(const char*& p, uintptr_t& nValue) noexcept {
    nValue = 0;
    const char* pStart = p;
    for (;; ++p) {
        const char c = *p;
        int nDigit;
        if (c >= '0' && c <= '9') {
            nDigit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nDigit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nDigit = c - 'A' + 10;
        } else {
            break;
        }
        nValue = (nValue << 4) | uintptr_t(nDigit);
    }
    return p != pStart;
}

bool ParseMapsLine(const char* szLine, SMapsLine& line) noexcept {
    const char* p = szLine;
    if (!ParseHex(p, line.nStart) || *p++ != '-') return false;
    if (!ParseHex(p, line.nEnd) || *p++ != ' ') return false;
    if (p[0] == 0 || p[1] == 0) return false;
    line.bReadable = p[0] == 'r';
    line.bWritable = p[1] == 'w';
    return line.nEnd > line.nStart;
}

// Walks the mappings in address order (the order /proc/self/maps lists them) and checks that they
// cover [p, p + nBytes) without a gap, each with the access asked for.
bool IsRangeAccessible(const void* p, size_t nBytes, bool bWrite) noexcept {
    if (nBytes == 0) return true;
    if (!p) return false;
    const uintptr_t nFirst = reinterpret_cast<uintptr_t>(p);
    if (nBytes - 1 > UINTPTR_MAX - nFirst) return false;  // wraps around the address space
    const uintptr_t nLast = nFirst + (nBytes - 1);

    CProcLineReader reader("/proc/self/maps");
    if (!reader.IsOpen()) return false;
    uintptr_t nNext = nFirst;  // first byte not yet found accessible
    char szLine[128];          // only the addresses and permissions are read
    while (reader.NextLine(szLine, sizeof(szLine))) {
        SMapsLine line;
        if (!ParseMapsLine(szLine, line)) continue;
        if (line.nEnd <= nNext) continue;    // wholly below what is still to be found
        if (line.nStart > nNext) return false;  // a gap
        if (!line.bReadable || (bWrite && !line.bWritable)) return false;
        if (line.nEnd - 1 >= nLast) return true;
        nNext = line.nEnd;
    }
    return false;
}

}  // namespace

int32_t CMemoryStatus::Read(SMemoryFigures& figures) noexcept {
    figures = SMemoryFigures{};
    int64_t nFree = 0, nBuffers = 0, nCached = 0, nCommitted = 0;
    bool bHaveAvailable = false;
    {
        CProcLineReader reader("/proc/meminfo");
        if (!reader.IsOpen()) return XRES_FAIL;
        char szLine[128];
        while (reader.NextLine(szLine, sizeof(szLine))) {
            int64_t n = 0;
            if (ReadKilobyteField(szLine, "MemTotal:", n)) {
                figures.nPhysicalTotal = n;
            } else if (ReadKilobyteField(szLine, "MemAvailable:", n)) {
                figures.nPhysicalAvailable = n;
                bHaveAvailable = true;
            } else if (ReadKilobyteField(szLine, "MemFree:", n)) {
                nFree = n;
            } else if (ReadKilobyteField(szLine, "Buffers:", n)) {
                nBuffers = n;
            } else if (ReadKilobyteField(szLine, "Cached:", n)) {
                nCached = n;
            } else if (ReadKilobyteField(szLine, "CommitLimit:", n)) {
                figures.nCommitLimit = n;
            } else if (ReadKilobyteField(szLine, "Committed_AS:", n)) {
                nCommitted = n;
            }
        }
    }
    // Kernels before 3.14 have no MemAvailable; free memory plus caches is the usual estimate.
    if (!bHaveAvailable) figures.nPhysicalAvailable = nFree + nBuffers + nCached;
    figures.nCommitAvailable = figures.nCommitLimit > nCommitted ? figures.nCommitLimit - nCommitted : 0;

    figures.nAddressSpaceTotal = kUserAddressSpace;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < rlim_t(kUserAddressSpace)) {
        figures.nAddressSpaceTotal = int64_t(limit.rlim_cur);
    }
    int64_t nMapped = 0;
    {
        CProcLineReader reader("/proc/self/status");
        char szLine[128];
        while (reader.NextLine(szLine, sizeof(szLine))) {
            if (ReadKilobyteField(szLine, "VmSize:", nMapped)) break;
        }
    }
    figures.nAddressSpaceAvailable =
        figures.nAddressSpaceTotal > nMapped ? figures.nAddressSpaceTotal - nMapped : 0;
    return XRES_OK;
}

int64_t CMemoryStatus::PeakResident() noexcept {
    CProcLineReader reader("/proc/self/status");
    if (!reader.IsOpen()) return -1;
    char szLine[128];
    int64_t nPeak = -1;
    while (reader.NextLine(szLine, sizeof(szLine))) {
        if (ReadKilobyteField(szLine, "VmHWM:", nPeak)) break;
    }
    return nPeak;
}

int32_t CMemoryStatus::ResetPeakResident() noexcept {
    // "5" into clear_refs resets the peak resident size to the current one.
    const int nFile = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (nFile < 0) return XRES_FAIL;
    const bool bOk = ::write(nFile, "5", 1) == 1;
    (void)::close(nFile);  // written or not, nothing is buffered
    return bOk ? XRES_OK : XRES_FAIL;
}

bool CMemoryStatus::IsReadable(const void* p, size_t nBytes) noexcept {
    return IsRangeAccessible(p, nBytes, false);
}

bool CMemoryStatus::IsWritable(const void* p, size_t nBytes) noexcept {
    return IsRangeAccessible(p, nBytes, true);
}

int32_t CMemoryStatus::QueryRegion(const void* p, SMemoryRegion& region) noexcept {
    const uintptr_t nAddress = reinterpret_cast<uintptr_t>(p);
    region = SMemoryRegion{0, UINTPTR_MAX, false, false, false};
    CProcLineReader reader("/proc/self/maps");
    if (!reader.IsOpen()) return XRES_FAIL;
    char szLine[128];
    while (reader.NextLine(szLine, sizeof(szLine))) {
        SMapsLine line;
        if (!ParseMapsLine(szLine, line)) continue;
        if (line.nEnd <= nAddress) {
            region.nStart = line.nEnd;  // the gap, if any, starts after the last mapping below
            continue;
        }
        if (line.nStart > nAddress) {
            region.nEnd = line.nStart;  // a gap up to this mapping
            return XRES_OK;
        }
        region = SMemoryRegion{line.nStart, line.nEnd, true, line.bReadable, line.bWritable};
        return XRES_OK;
    }
    return XRES_OK;  // above the last mapping: a gap to the top of the address space
}

size_t CPageMemory::PageSize() noexcept {
    static const size_t s_nPageSize = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? size_t(n) : size_t(4096);
    }();
    return s_nPageSize;
}

void* CPageMemory::Reserve(size_t nBytes) noexcept {
    if (nBytes == 0) return nullptr;
    void* p = ::mmap(nullptr, nBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

int32_t CPageMemory::Commit(void* p, size_t nBytes) noexcept {
    if (!p || reinterpret_cast<uintptr_t>(p) % PageSize() != 0) return XRES_INVALIDARG;
    if (nBytes == 0) return XRES_OK;
    return ::mprotect(p, nBytes, PROT_READ | PROT_WRITE) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CPageMemory::Release(void* p, size_t nBytes) noexcept {
    if (!p || reinterpret_cast<uintptr_t>(p) % PageSize() != 0) return XRES_INVALIDARG;
    if (nBytes == 0) return XRES_OK;
    return ::munmap(p, nBytes) == 0 ? XRES_OK : XRES_FAIL;
}
