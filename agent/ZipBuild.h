// ZipBuild.h: zip archives built from local files, the payload of "copyfiles": in memory, or in a
// file for files too large to hold.
#pragma once
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

class ISourceStream;

// One file to pack: its path and the name it gets in the archive.
struct SZipSource {
    CWideStringRef sPath;
    CWideStringRef sEntryName;
};

// A new data buffer holding a complete zip archive of the files that could be read, each under
// its entry name, in order; files that do not open are left out. *pnPacked (when given) receives
// how many were packed. Null when none was packed or the archive could not be built (a failed copy
// into the archive drops the whole archive: a half-written one is never handed out).
TRef<IOrlimDataBuffer> BuildZipArchive(const std::vector<SZipSource>& files, int32_t* pnPacked);

// From this many bytes of members an archive file gets ZIP64 records: a member or offset may then
// pass 4 GiB - 1 (a deflated member may grow a little, so the choice leaves room).
inline constexpr int64_t kZip64Threshold = 0xF0000000;
// The bytes of a member's start that decide its method in an archive file: deflated when they
// shrink by more than 3 %, else stored, so media files are not compressed for nothing.
inline constexpr int32_t kZipSampleBytes = 1 << 20;

// The ZIP64 threshold in use: kZip64Threshold, or the byte count in the environment variable
// QUENFOLD_ZIP64_ABOVE (for tests, which cannot move gigabytes).
int64_t Zip64Threshold();

// Writes a zip archive of the files that could be read into the file at pArchivePath (created or
// truncated), each under its entry name, in order, read and written in blocks: no member is held
// whole, whatever its size. Each member is deflated or stored as its first kZipSampleBytes say;
// when the files add up to nZip64Above bytes or more, every member gets ZIP64 records. *pnPacked
// (when given) receives how many were packed. XRES_OK; XRES_NOTFOUND when none was packed;
// XRES_FAIL when the archive could not be written whole (a full disk, a file that failed while it
// was read). The caller removes the file in every case when it is done with it.
int32_t BuildZipArchiveFile(const std::vector<SZipSource>& files, IWideString* pArchivePath, int64_t nZip64Above,
                            int32_t* pnPacked);

// A new data buffer holding a copy of pSource's bytes; null for a null source or without memory.
TRef<IOrlimDataBuffer> CopyDataBuffer(IOrlimDataBuffer* pSource);

// Archives of files up to this many bytes (together) are built in memory; larger ones are built in
// an archive file and posted from it as it is read, so a send holds a few blocks of the file
// rather than the archive and its copies.
inline constexpr int64_t kMaxInMemoryArchiveBytes = int64_t(4) << 20;

// An archive file, removed when the last reference to it goes: whoever sends it holds one while
// it reads it, so a file dropped by its keeper (the zip cache) in the meantime stays until that
// send has ended. Thread-safe: its state is set at construction.
class CZipArchiveFile final : public TObject<IObject> {
public:
    CZipArchiveFile(CWideStringRef sPath, int64_t nBytes) noexcept : m_sPath(std::move(sPath)), m_nBytes(nBytes) {}

    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }
    IWideString* Path() const noexcept { return m_sPath.Get(); }
    // The archive's size when it was written.
    int64_t Bytes() const noexcept { return m_nBytes; }
    // A new stream that reads the archive from its start (each reader has its own position); null
    // when the file cannot be opened.
    TRef<ISourceStream> Open() const;
    // True while the file is there with the size it was written with.
    bool IsIntact() const;

private:
    ~CZipArchiveFile() override;

    CWideStringRef m_sPath;
    int64_t m_nBytes;
};

// Packs the files into a new archive file in sFolder (a private temporary folder, ending in a
// separator) named sPrefix + a number unique in the process + ".zip", as BuildZipArchiveFile does.
// The file, or null (no file packed, no room, a file that failed while it was read: nothing is
// left behind then); *pnResult (when given) receives BuildZipArchiveFile's result.
TRef<CZipArchiveFile> BuildZipArchiveFileIn(const std::vector<SZipSource>& files, const std::u16string& sFolder,
                                            const char16_t* pszPrefix, int32_t* pnResult);

// A new stream that reads the buffer's bytes from its start with a position of its own, so several
// senders read one archive at once without copying it (the stream holds a reference to the
// buffer, which must not change while it is read). Answers ISourceStream and ISeekableStream;
// null for a null buffer or without memory.
TRef<ISourceStream> ReadDataBuffer(IOrlimDataBuffer* pBuffer);

// An archive ready to be sent: in memory or in a file (at most one of the two is set).
struct SZipPayload {
    TRef<IOrlimDataBuffer> pBuffer;
    TRef<CZipArchiveFile> pFile;
    bool IsEmpty() const noexcept { return !pBuffer && !pFile; }
    // The archive's size in bytes (0 when empty).
    int64_t Bytes() const;
    // A new stream over the archive for one sender: its own read of the file, or of the buffer.
    TRef<ISourceStream> Open() const;
};
