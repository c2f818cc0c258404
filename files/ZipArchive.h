// ZipArchive.h: the zip archive's central directory and its members' bytes, read from any source
// that can read at an offset.
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

// Where an archive's bytes come from. ReadAt fills exactly nSize bytes or fails.
class CZipByteSource {
public:
    virtual ~CZipByteSource() = default;
    // The source's size in bytes; -1 when unknown.
    virtual int64_t Size() = 0;
    // nSize bytes at nOffset into pDest; false when they cannot all be read.
    virtual bool ReadAt(int64_t nOffset, void* pDest, int32_t nSize) = 0;
};

// A source over bytes held in memory (not owned; they must outlive the source).
class CZipMemorySource final : public CZipByteSource {
public:
    CZipMemorySource(const uint8_t* pData, size_t nSize) noexcept : m_pData(pData), m_nSize(nSize) {}
    int64_t Size() override { return int64_t(m_nSize); }
    bool ReadAt(int64_t nOffset, void* pDest, int32_t nSize) override;

private:
    const uint8_t* m_pData;
    size_t m_nSize;
};

// A source over a file opened for reading (one seek position: the archive's mutex orders its reads).
class CZipFileSource final : public CZipByteSource {
public:
    CZipFileSource() noexcept = default;
    ~CZipFileSource() override;
    CZipFileSource(const CZipFileSource&) = delete;
    CZipFileSource& operator=(const CZipFileSource&) = delete;
    // False when the file cannot be opened.
    [[nodiscard]] bool Open(const std::string& sPath) noexcept;
    int64_t Size() override;
    bool ReadAt(int64_t nOffset, void* pDest, int32_t nSize) override;

private:
    std::FILE* m_pFile = nullptr;
};

// General-purpose flag bits the reader looks at.
inline constexpr uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr uint16_t kZipFlagUtf8 = 0x0800;  // the name is UTF-8; without it, code page 437

// One central-directory record.
struct SZipEntry {
    uint16_t nVersionMadeBy = 0;
    uint16_t nVersionNeeded = 0;
    uint16_t nFlags = 0;
    uint16_t nMethod = 0;          // 0 stored, 8 deflated; members of other methods are refused
    uint32_t nDosDateTime = 0;     // time in the low half, date in the high half
    uint32_t nCrc32 = 0;
    uint64_t nCompressedSize = 0;  // after ZIP64 values are applied
    uint64_t nSize = 0;            // uncompressed, after ZIP64 values are applied
    uint64_t nLocalHeader = 0;     // offset of the local header, after ZIP64 values and 4-GiB repairs
    std::string sName;             // the name as UTF-8 (decoded from code page 437 unless flagged UTF-8)
    bool bSafe = false;            // false for names that are absolute or step out with ".."

    // Why the member cannot be read (encrypted, or a compression method other than stored and
    // deflated); null when it can.
    const char* Refusal() const noexcept;
};

// Result codes of the archive's operations (the program's XRES values).
enum : int32_t {
    kZipOk = 0,
    kZipFail = -1,
    kZipTooLarge = -13,  // the member is larger than the caller's limit
    kZipEnd = -4,        // the member has no more bytes
};

// Loads the central directory once, then reads members. Every read of the source happens under
// the archive's own mutex, so members of one archive may be read from several threads at once
// without getting each other's bytes.
class CZipArchive {
public:
    // Names longer than this are refused (the whole archive with them): no tool writes such names.
    static constexpr size_t kMaxNameBytes = 4096;

    // Takes the source over. False (and no entries) when the source holds no readable central
    // directory: no end record in the last 65,557 bytes, a bad record signature, or records
    // that lie outside the source.
    bool Load(CZipByteSource* pSource) noexcept;
    const std::vector<SZipEntry>& Entries() const noexcept { return m_Entries; }
    // The first entry whose name equals sName ('\' read as '/'), else the first that equals it
    // ignoring the case of ASCII letters only; null when there is none or it is not safe.
    const SZipEntry* Find(const std::string& sName) const noexcept;
    // The member's whole content into rOut. kZipOk; kZipTooLarge when it holds more than nMax
    // bytes; kZipFail for an unsafe name, an unreadable local header, corrupt data or a CRC-32
    // that does not match.
    [[nodiscard]] int32_t ReadMember(const SZipEntry& rEntry, std::string& rOut, uint64_t nMax) noexcept;

    // nSize bytes at nOffset of the source, under the archive's lock; false when they cannot all be read.
    bool ReadAt(int64_t nOffset, void* pDest, int32_t nSize) noexcept;

    // True when the names are equal, '\' read as '/' and ASCII letters compared without case.
    static bool SameName(const std::string& a, const std::string& b) noexcept;
    // True when a stored name may be used as a path: not empty, not absolute (no leading '/' or
    // '\', no drive letter), no ".." component.
    static bool IsSafeName(const std::string& sName) noexcept;

private:
    bool LoadDirectory();
    // Loads the directory named by the end record at pEnd (nEndPosition in the source).
    bool LoadFrom(const uint8_t* pEnd, int64_t nEndPosition, int64_t nSize);

    std::mutex m_Mutex;  // guards every read of m_pSource
    CZipByteSource* m_pSource = nullptr;
    std::vector<SZipEntry> m_Entries;
};

// Decodes one member piece by piece, so a large member is never held whole. Not locked: its owner
// serialises the calls; the archive orders the reads of its source. The archive must outlive it.
class CZipEntryReader {
public:
    CZipEntryReader(CZipArchive& rArchive, const SZipEntry& rEntry) noexcept;
    ~CZipEntryReader();
    CZipEntryReader(const CZipEntryReader&) = delete;
    CZipEntryReader& operator=(const CZipEntryReader&) = delete;

    // Up to nSize next bytes of the member into pDest; *pnGot the count. kZipOk while bytes come
    // (*pnGot > 0); kZipEnd at the end of a member whose size and CRC-32 matched its record;
    // kZipFail for an unsafe name, an unreadable local header, corrupt or cut data, more or fewer
    // bytes than recorded, or a CRC-32 that does not match. After kZipEnd or kZipFail every call
    // gives the same.
    [[nodiscard]] int32_t Read(uint8_t* pDest, int32_t nSize, int32_t* pnGot) noexcept;
    // Bytes delivered so far.
    int64_t Position() const noexcept { return m_nPosition; }
    const SZipEntry& Entry() const noexcept { return m_Entry; }

    // Compressed bytes read from the source per step.
    static constexpr int32_t kInputChunk = 65536;

private:
    int32_t Start() noexcept;
    // Inflates up to nSize bytes into pDest, reading compressed input as inflate needs it. kZipOk
    // with *pnGot > 0, or with *pnGot possibly 0 once the stream has ended; kZipFail for corrupt
    // or cut data (then *pnGot is 0).
    int32_t Inflate(uint8_t* pDest, int32_t nSize, int32_t* pnGot) noexcept;
    int32_t Finish() noexcept;

    CZipArchive& m_rArchive;
    const SZipEntry m_Entry;
    struct SInflate;
    SInflate* m_pInflate = nullptr;  // owned; for deflated members once started
    int64_t m_nDataOffset = -1;      // where the member's bytes begin; -1 until the local header is read
    int64_t m_nPosition = 0;         // uncompressed bytes delivered
    uint64_t m_nConsumed = 0;        // compressed bytes read
    uint32_t m_nCrc = 0;
    int32_t m_nState = kZipOk;       // kZipEnd or kZipFail once the member is done
};
