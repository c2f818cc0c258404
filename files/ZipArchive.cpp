// ZipArchive.cpp: locating the end record, loading the central directory (ZIP64 included) and
// decoding stored and deflated members.
#include "files/ZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "files/ZLibServer.h"
#include "kernel/KernelLog.h"

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr int32_t kEndBytes = 22;
constexpr int32_t kCentralBytes = 46;
constexpr int32_t kLocalBytes = 30;
// The end record lies within this many bytes of the end: its own 22 and a comment of at most 65,535.
constexpr int64_t kEndSearchBytes = kEndBytes + 65535;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | (uint32_t(Get16(p + 2)) << 16); }
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The upper half of code page 437, the code page of names in archives that do not flag UTF-8.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void AppendUtf8(std::string& r, uint32_t c) {
    if (c < 0x80) {
        r.push_back(char(c));
    } else if (c < 0x800) {
        r.push_back(char(0xC0 | (c >> 6)));
        r.push_back(char(0x80 | (c & 0x3F)));
    } else {
        r.push_back(char(0xE0 | (c >> 12)));
        r.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        r.push_back(char(0x80 | (c & 0x3F)));
    }
}

// The stored name as UTF-8: as it is when general-purpose flag bit 11 says so; otherwise from
// code page 437, unless an Info-ZIP Unicode path field (0x7075) gives the UTF-8 name of exactly
// these name bytes.
std::string DecodeName(const uint8_t* pName, size_t nName, uint16_t nFlags, const uint8_t* pExtra, size_t nExtra) {
    if (nFlags & kZipFlagUtf8) return std::string(reinterpret_cast<const char*>(pName), nName);
    for (size_t x = 0; x + 4 <= nExtra;) {
        const uint16_t nId = Get16(pExtra + x), nBlock = Get16(pExtra + x + 2);
        if (x + 4 + nBlock > nExtra) break;
        if (nId == 0x7075 && nBlock >= 5 && pExtra[x + 4] == 1 &&
            Get32(pExtra + x + 5) == uint32_t(crc32_z(0, pName, nName)))
            return std::string(reinterpret_cast<const char*>(pExtra + x + 9), size_t(nBlock) - 5);
        x += 4 + size_t(nBlock);
    }
    std::string r;
    r.reserve(nName);
    for (size_t i = 0; i < nName; ++i) AppendUtf8(r, pName[i] < 0x80 ? pName[i] : kCp437High[pName[i] - 0x80]);
    return r;
}

void LogRefusal(const SZipEntry& rEntry, const char* szReason) {
    if (!KernelLogIsActive()) return;
    try {
        const std::string sLine = "CZipEntryReader::Start - " + rEntry.sName + ": " + szReason;
        KernelLogRawNarrow(sLine.c_str(), true);
    } catch (...) {
    }
}

}  // namespace

bool CZipMemorySource::ReadAt(int64_t nOffset, void* pDest, int32_t nSize) {
    if (nOffset < 0 || nSize < 0 || uint64_t(nOffset) > m_nSize || uint64_t(nSize) > m_nSize - uint64_t(nOffset))
        return false;
    if (nSize > 0) std::memcpy(pDest, m_pData + nOffset, size_t(nSize));
    return true;
}

CZipFileSource::~CZipFileSource() {
    if (m_pFile) (void)std::fclose(m_pFile);  // opened for reading: nothing to lose on close
}

bool CZipFileSource::Open(const std::string& sPath) noexcept {
    if (m_pFile) (void)std::fclose(m_pFile);
    m_pFile = std::fopen(sPath.c_str(), "rb");
    return m_pFile != nullptr;
}

int64_t CZipFileSource::Size() {
    if (!m_pFile || fseeko(m_pFile, 0, SEEK_END) != 0) return -1;
    return int64_t(ftello(m_pFile));
}

bool CZipFileSource::ReadAt(int64_t nOffset, void* pDest, int32_t nSize) {
    if (!m_pFile || nOffset < 0 || nSize < 0 || fseeko(m_pFile, off_t(nOffset), SEEK_SET) != 0) return false;
    return std::fread(pDest, 1, size_t(nSize), m_pFile) == size_t(nSize);
}

bool CZipArchive::IsSafeName(const std::string& sName) noexcept {
    if (sName.empty() || sName[0] == '/' || sName[0] == '\\') return false;
    if (sName.size() >= 2 && sName[1] == ':') return false;
    if (sName.find('\0') != std::string::npos) return false;
    size_t nStart = 0;
    for (;;) {
        const size_t nEnd = sName.find_first_of("/\\", nStart);
        const std::string_view part(sName.data() + nStart, (nEnd == std::string::npos ? sName.size() : nEnd) - nStart);
        if (part == "..") return false;
        if (nEnd == std::string::npos) return true;
        nStart = nEnd + 1;
    }
}

bool CZipArchive::ReadAt(int64_t nOffset, void* pDest, int32_t nSize) noexcept {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_pSource && m_pSource->ReadAt(nOffset, pDest, nSize);
}

bool CZipArchive::Load(CZipByteSource* pSource) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_pSource = pSource;
        m_Entries.clear();
    }
    try {
        if (LoadDirectory()) return true;
    } catch (...) {
        // out of memory while building the table: no usable archive
    }
    m_Entries.clear();
    return false;
}

bool CZipArchive::LoadDirectory() {
    const int64_t nSize = m_pSource ? m_pSource->Size() : -1;
    if (nSize < kEndBytes) return false;
    // The whole tail is read at once, so a signature is never split between two reads.
    const int64_t nTail = std::min(nSize, kEndSearchBytes);
    std::vector<uint8_t> tail(static_cast<size_t>(nTail));
    if (!ReadAt(nSize - nTail, tail.data(), int32_t(nTail))) return false;
    // A candidate whose comment reaches exactly to the end is tried first, from the end backwards,
    // then any other (bytes appended after the archive). A candidate counts only when a whole
    // central directory lies where it says: bytes inside a comment that merely look like an end
    // record are passed over.
    for (const bool bExact : {true, false}) {
        for (int64_t i = nTail - kEndBytes; i >= 0; --i) {
            if (Get32(&tail[size_t(i)]) != kEndSignature) continue;
            if ((i + kEndBytes + Get16(&tail[size_t(i) + 20]) == nTail) != bExact) continue;
            if (LoadFrom(&tail[size_t(i)], nSize - nTail + i, nSize)) return true;
            m_Entries.clear();
        }
    }
    return false;
}

bool CZipArchive::LoadFrom(const uint8_t* pEnd, int64_t nEndPosition, int64_t nSize) {
    uint64_t nCount = Get16(pEnd + 10);
    uint64_t nDirectory = Get32(pEnd + 16);
    uint64_t nDirectorySize = Get32(pEnd + 12);
    // ZIP64: the locator lies just before the end record and names the ZIP64 end record.
    uint8_t locator[20];
    bool bZip64 = false;
    if (nEndPosition >= 20 && ReadAt(nEndPosition - 20, locator, 20) && Get32(locator) == kZip64LocatorSignature) {
        uint8_t record[56];
        const uint64_t nRecord = Get64(locator + 8);
        if (nRecord <= uint64_t(nSize) - 56 && ReadAt(int64_t(nRecord), record, 56) &&
            Get32(record) == kZip64EndSignature) {
            nCount = Get64(record + 32);
            nDirectorySize = Get64(record + 40);
            nDirectory = Get64(record + 48);
            bZip64 = true;
        }
    }
    if (!bZip64) {
        // Archives past 4 GiB written without ZIP64 keep only the low 32 bits of the offset.
        while (nDirectory + nDirectorySize + (uint64_t(1) << 32) <= uint64_t(nEndPosition)) nDirectory += uint64_t(1) << 32;
    }
    if (nDirectory > uint64_t(nEndPosition) || nDirectorySize > uint64_t(nEndPosition) - nDirectory) return false;
    // Every record takes at least 46 bytes: a count beyond what the directory can hold is a lie.
    if (nCount > nDirectorySize / kCentralBytes) return false;
    m_Entries.reserve(size_t(nCount));
    if (nDirectorySize > uint64_t(INT32_MAX)) return false;
    std::vector<uint8_t> directory(static_cast<size_t>(nDirectorySize));
    if (nDirectorySize > uint64_t(INT32_MAX) || !ReadAt(int64_t(nDirectory), directory.data(), int32_t(nDirectorySize)))
        return false;
    size_t nAt = 0;
    uint64_t nPrevious = 0;
    for (uint64_t i = 0; i < nCount; ++i) {
        if (directory.size() - nAt < size_t(kCentralBytes)) return false;
        const uint8_t* p = &directory[nAt];
        if (Get32(p) != kCentralSignature) return false;
        SZipEntry e;
        e.nVersionMadeBy = Get16(p + 4);
        e.nVersionNeeded = Get16(p + 6);
        e.nFlags = Get16(p + 8);
        e.nMethod = Get16(p + 10);
        e.nDosDateTime = Get32(p + 12);
        e.nCrc32 = Get32(p + 16);
        e.nCompressedSize = Get32(p + 20);
        e.nSize = Get32(p + 24);
        const size_t nName = Get16(p + 28), nExtra = Get16(p + 30), nComment = Get16(p + 32);
        e.nLocalHeader = Get32(p + 42);
        if (directory.size() - nAt - kCentralBytes < nName + nExtra + nComment) return false;
        if (nName > kMaxNameBytes) return false;
        // The ZIP64 block holds, in this order, only the values whose 32-bit fields are all ones.
        const uint8_t* pExtra = p + kCentralBytes + nName;
        e.sName = DecodeName(p + kCentralBytes, nName, e.nFlags, pExtra, nExtra);
        if (e.sName.size() > kMaxNameBytes) return false;
        e.bSafe = IsSafeName(e.sName);
        for (size_t x = 0; x + 4 <= nExtra;) {
            const uint16_t nId = Get16(pExtra + x), nBlock = Get16(pExtra + x + 2);
            if (x + 4 + nBlock > nExtra) break;
            if (nId == 1) {
                const uint8_t* q = pExtra + x + 4;
                size_t nLeft = nBlock;
                auto take = [&](uint64_t& rValue, bool bWanted) {
                    if (!bWanted || nLeft < 8) return;
                    rValue = Get64(q);
                    q += 8;
                    nLeft -= 8;
                };
                take(e.nSize, Get32(p + 24) == 0xFFFFFFFFu);
                take(e.nCompressedSize, Get32(p + 20) == 0xFFFFFFFFu);
                take(e.nLocalHeader, Get32(p + 42) == 0xFFFFFFFFu);
            }
            x += 4 + nBlock;
        }
        // Without ZIP64 values, offsets past 4 GiB wrap: members lie in directory order.
        if (!bZip64)
            while (e.nLocalHeader < nPrevious && e.nLocalHeader + (uint64_t(1) << 32) < nDirectory)
                e.nLocalHeader += uint64_t(1) << 32;
        nPrevious = e.nLocalHeader;
        nAt += kCentralBytes + nName + nExtra + nComment;
        m_Entries.push_back(std::move(e));
    }
    return true;
}

bool CZipArchive::SameName(const std::string& a, const std::string& b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] == '\\' ? '/' : a[i];
        const char y = b[i] == '\\' ? '/' : b[i];
        if (LowerAscii(x) != LowerAscii(y)) return false;
    }
    return true;
}

const SZipEntry* CZipArchive::Find(const std::string& sName) const noexcept {
    // The exact name first: an archive may hold names that differ in case only.
    for (const SZipEntry& e : m_Entries)
        if (e.bSafe && e.sName.size() == sName.size()) {
            size_t i = 0;
            while (i < sName.size() && (e.sName[i] == '\\' ? '/' : e.sName[i]) == (sName[i] == '\\' ? '/' : sName[i])) ++i;
            if (i == sName.size()) return &e;
        }
    for (const SZipEntry& e : m_Entries)
        if (e.bSafe && SameName(e.sName, sName)) return &e;
    return nullptr;
}

const char* SZipEntry::Refusal() const noexcept {
    if (nFlags & kZipFlagEncrypted) return "the member is encrypted, which is not supported";
    if (nMethod != 0 && nMethod != 8) return "the member's compression method is not supported (only stored and deflated are)";
    return nullptr;
}

int32_t CZipArchive::ReadMember(const SZipEntry& rEntry, std::string& rOut, uint64_t nMax) noexcept {
    rOut.clear();
    if (!rEntry.bSafe) return kZipFail;
    if (rEntry.nSize > nMax || rEntry.nSize > uint64_t(INT32_MAX)) return kZipTooLarge;
    try {
        rOut.resize(size_t(rEntry.nSize));
    } catch (...) {
        return kZipFail;
    }
    CZipEntryReader reader(*this, rEntry);
    size_t nDone = 0;
    for (;;) {
        int32_t nGot = 0;
        const size_t nLeft = rOut.size() - nDone;
        // One spare byte is asked for at the end so that the reader checks the end and the CRC-32.
        uint8_t nSpare = 0;
        uint8_t* pDest = nLeft > 0 ? reinterpret_cast<uint8_t*>(rOut.data() + nDone) : &nSpare;
        const int32_t nResult = reader.Read(pDest, nLeft > 0 ? int32_t(std::min<size_t>(nLeft, INT32_MAX)) : 1, &nGot);
        if (nResult == kZipEnd && nDone == rOut.size()) return kZipOk;
        if (nResult != kZipOk) break;
        nDone += size_t(nGot);
    }
    rOut.clear();
    return kZipFail;
}

struct CZipEntryReader::SInflate {
    z_stream stream;
    std::vector<uint8_t> input;
    bool bEnded = false;  // inflate reported the end of the deflate stream
};

CZipEntryReader::CZipEntryReader(CZipArchive& rArchive, const SZipEntry& rEntry) noexcept
    : m_rArchive(rArchive), m_Entry(rEntry) {}

CZipEntryReader::~CZipEntryReader() {
    if (m_pInflate) {
        (void)inflateEnd(&m_pInflate->stream);  // nothing more is read from it
        delete m_pInflate;
    }
}

int32_t CZipEntryReader::Start() noexcept {
    if (const char* szReason = m_Entry.Refusal()) {
        LogRefusal(m_Entry, szReason);
        return kZipFail;
    }
    if (!m_Entry.bSafe || m_Entry.nLocalHeader > uint64_t(INT64_MAX) - (kLocalBytes + 2 * 65535)) return kZipFail;
    uint8_t local[kLocalBytes];
    if (!m_rArchive.ReadAt(int64_t(m_Entry.nLocalHeader), local, kLocalBytes) || Get32(local) != kLocalSignature)
        return kZipFail;
    m_nDataOffset = int64_t(m_Entry.nLocalHeader) + kLocalBytes + Get16(local + 26) + Get16(local + 28);
    if (m_Entry.nMethod == 0) return kZipOk;
    m_pInflate = new (std::nothrow) SInflate();
    if (!m_pInflate) return kZipFail;
    CZLibServer::PrepareStream(m_pInflate->stream);
    if (inflateInit2(&m_pInflate->stream, -MAX_WBITS) != Z_OK) {
        delete m_pInflate;
        m_pInflate = nullptr;
        return kZipFail;
    }
    try {
        m_pInflate->input.resize(size_t(kInputChunk));
    } catch (...) {
        return kZipFail;
    }
    return kZipOk;
}

int32_t CZipEntryReader::Inflate(uint8_t* pDest, int32_t nSize, int32_t* pnGot) noexcept {
    *pnGot = 0;
    z_stream& s = m_pInflate->stream;
    for (;;) {
        // Input is fetched only when inflate has none left: it may still hold output (or the
        // stream's end) for bytes it has already taken, and is asked again before any more are read.
        if (s.avail_in == 0 && m_nConsumed < m_Entry.nCompressedSize) {
            // The compressed size bounds the input: a member never reads its neighbour's bytes.
            const int32_t nStep = int32_t(std::min<uint64_t>(m_Entry.nCompressedSize - m_nConsumed, kInputChunk));
            if (!m_rArchive.ReadAt(m_nDataOffset + int64_t(m_nConsumed), m_pInflate->input.data(), nStep))
                return kZipFail;
            m_nConsumed += uint64_t(nStep);
            s.next_in = m_pInflate->input.data();
            s.avail_in = uInt(nStep);
        }
        s.next_out = pDest;
        s.avail_out = uInt(nSize);
        const int nCode = inflate(&s, Z_NO_FLUSH);
        const int32_t nGot = nSize - int32_t(s.avail_out);
        if (nCode == Z_STREAM_END) {
            m_pInflate->bEnded = true;
            *pnGot = nGot;
            return kZipOk;
        }
        // Z_BUF_ERROR: no progress was possible. With input still to come it is fetched above;
        // without, the compressed data is cut short.
        const bool bStuck = nCode == Z_BUF_ERROR && s.avail_in == 0;
        if (nCode != Z_OK && !bStuck) return kZipFail;  // corrupt data: no byte of this call is handed out
        if (bStuck && m_nConsumed >= m_Entry.nCompressedSize) return kZipFail;
        if (nGot > 0) {
            *pnGot = nGot;
            return kZipOk;
        }
    }
}

int32_t CZipEntryReader::Finish() noexcept {
    // A deflated member must end exactly at its recorded size: inflate is given one spare byte,
    // which it must not fill, and must report the stream's end.
    if (m_pInflate && !m_pInflate->bEnded) {
        uint8_t nSpare = 0;
        int32_t nGot = 0;
        if (Inflate(&nSpare, 1, &nGot) != kZipOk || nGot != 0 || !m_pInflate->bEnded) return kZipFail;
    }
    return m_nCrc == m_Entry.nCrc32 ? kZipEnd : kZipFail;
}

int32_t CZipEntryReader::Read(uint8_t* pDest, int32_t nSize, int32_t* pnGot) noexcept {
    *pnGot = 0;
    if (m_nState != kZipOk) return m_nState;
    if (nSize <= 0 || !pDest) return kZipOk;
    if (m_nDataOffset < 0 && (m_nState = Start()) != kZipOk) return m_nState;
    const uint64_t nLeft = m_Entry.nSize - uint64_t(m_nPosition);
    if (nLeft == 0) return m_nState = Finish();
    const int32_t nWant = int32_t(std::min<uint64_t>(uint64_t(nSize), nLeft));
    int32_t nGot = 0;
    if (!m_pInflate) {
        if (!m_rArchive.ReadAt(m_nDataOffset + m_nPosition, pDest, nWant)) return m_nState = kZipFail;
        nGot = nWant;
    } else {
        // The stream ended short of the recorded size, or its data is corrupt.
        if (m_pInflate->bEnded || Inflate(pDest, nWant, &nGot) != kZipOk || nGot == 0) return m_nState = kZipFail;
    }
    m_nCrc = uint32_t(crc32_z(m_nCrc, pDest, size_t(nGot)));
    m_nPosition += nGot;
    *pnGot = nGot;
    return kZipOk;
}
