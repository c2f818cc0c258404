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
    // True when Rewrite works: a streamed member's local header is then completed in place;
    // otherwise the member is followed by a data descriptor.
    virtual bool CanRewrite() { return false; }
    // Writes nSize bytes over earlier ones at nOffset (from the archive's start), then goes on at
    // the end; false when it could not.
    virtual bool Rewrite(uint64_t nOffset, const void* pData, size_t nSize) { return false; }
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

// Use: AddMember for each member held whole, or BeginMember, WriteData and EndMember for one
// streamed piece by piece, then Finish. After any failure the writer refuses further members and
// Finish fails: an archive with a failed write is never reported as complete. Names with bytes
// beyond ASCII are flagged UTF-8.
class CZipWriter {
public:
    explicit CZipWriter(CZipByteSink* pSink) noexcept : m_pSink(pSink) {}
    ~CZipWriter();
    CZipWriter(const CZipWriter&) = delete;
    CZipWriter& operator=(const CZipWriter&) = delete;

    // Appends a member. bDeflate compresses it at level 1 (kept stored when that does not make it
    // smaller). nDosDateTime: MS-DOS time in the low half, date in the high half. 0 (XRES_OK);
    // -1 when the sink failed, the name is empty or longer than 65,535 bytes, or memory ran out.
    [[nodiscard]] int32_t AddMember(const std::string& sName, const void* pData, uint64_t nSize, bool bDeflate,
                                    uint32_t nDosDateTime) noexcept;
    // Starts a streamed member (ending the one still open). bDeflate compresses at nLevel, each
    // WriteData ending on a byte boundary (a sync flush). bZip64 gives the member ZIP64 records,
    // so that it may pass 4 GiB. 0; -1 as AddMember.
    [[nodiscard]] int32_t BeginMember(const std::string& sName, bool bDeflate, int nLevel, uint32_t nDosDateTime,
                                      bool bZip64) noexcept;
    // Adds bytes to the streamed member. 0; -1 when no member is open or the sink failed.
    [[nodiscard]] int32_t WriteData(const void* pData, size_t nSize) noexcept;
    // Ends the streamed member: its header is completed in place when the sink can rewrite, else
    // a data descriptor follows the data. 0 (also when none is open); -1 when the sink failed.
    [[nodiscard]] int32_t EndMember() noexcept;
    // True while a streamed member is open.
    bool MemberOpen() const noexcept { return m_pStream != nullptr; }
    // Bytes written so far.
    uint64_t Offset() const noexcept { return m_nOffset; }

    // Writes the central directory and the end records with the archive comment (at most 65,535
    // bytes), ending an open streamed member first. 0; -1 when the sink failed now or before, or
    // the comment is too long.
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
        uint16_t nFlags = 0;
        bool bZip64 = false;  // ZIP64 records whatever the sizes
    };
    struct SStream;
    bool Put(const void* pData, size_t nSize) noexcept;
    // Deflates the input with nFlush and writes what comes out; false on a failure.
    bool Deflate(const void* pData, size_t nSize, int nFlush) noexcept;
    void DropStream() noexcept;
    // The local header of m: with zeros for CRC-32 and sizes until bFinal.
    static std::string LocalHeader(const SMember& m, bool bFinal);

    SStream* m_pStream = nullptr;  // owned; the streamed member being written

    CZipByteSink* m_pSink;
    std::vector<SMember> m_Members;
    uint64_t m_nOffset = 0;  // bytes written so far
    bool m_bFailed = false;
    bool m_bFinished = false;
};
