// ZipWriter.h: writes a zip archive member by member to a byte sink, with ZIP64 records where sizes,
// offsets or the member count pass what the classic records hold.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Where an archive's bytes go, in order. Write returns false when not all bytes were written.
class CZipByteSink {
public:
    virtual ~CZipByteSink() = default;
    virtual bool Write(const void* pData, size_t nSize) = 0;
};

// A sink into a file created (or truncated) for writing. Close reports a failed final flush.
class CZipFileSink final : public CZipByteSink {
public:
    CZipFileSink() noexcept = default;
    ~CZipFileSink() override;
    CZipFileSink(const CZipFileSink&) = delete;
    CZipFileSink& operator=(const CZipFileSink&) = delete;
    [[nodiscard]] bool Open(const std::string& sPath) noexcept;
    bool Write(const void* pData, size_t nSize) override;
    // False when buffered bytes could not be written or the file was not open.
    [[nodiscard]] bool Close() noexcept;

private:
    std::FILE* m_pFile = nullptr;
};

// Use: AddMember for each member, then Finish. After any failure the writer refuses further
// members and Finish fails: an archive with a failed write is never reported as complete.
class CZipWriter {
public:
    explicit CZipWriter(CZipByteSink* pSink) noexcept : m_pSink(pSink) {}

    // Appends a member. bDeflate compresses it at level 1 (kept stored when that does not make it
    // smaller). nDosDateTime: MS-DOS time in the low half, date in the high half. 0 (XRES_OK);
    // -1 when the sink failed, the name is empty or longer than 65,535 bytes, or memory ran out.
    [[nodiscard]] int32_t AddMember(const std::string& sName, const void* pData, uint64_t nSize, bool bDeflate,
                                    uint32_t nDosDateTime) noexcept;
    // Writes the central directory and the end records with the archive comment (at most 65,535
    // bytes). 0; -1 when the sink failed now or before, or the comment is too long.
    [[nodiscard]] int32_t Finish(const std::string& sComment) noexcept;

private:
    struct SMember {
        std::string sName;
        uint16_t nMethod;
        uint32_t nDosDateTime;
        uint32_t nCrc32;
        uint64_t nCompressedSize;
        uint64_t nSize;
        uint64_t nLocalHeader;
    };
    bool Put(const void* pData, size_t nSize) noexcept;

    CZipByteSink* m_pSink;
    std::vector<SMember> m_Members;
    uint64_t m_nOffset = 0;  // bytes written so far
    bool m_bFailed = false;
    bool m_bFinished = false;
};
