// ZipMemberStream.h: an archive loaded from a stream, shared by the zip driver's cache, the
// extractor and the member streams, and CZipMemberStream, the stream of one member.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/IStream.h"
#include "files/ZipArchive.h"
#include "kernel/ObjectBase.h"

class IDirectoryEnumerator;

// An archive over a source stream. A seekable stream is read in place (the archive's lock orders
// the moves of its one position); any other stream is read whole into memory first. Shared by
// pointer: whoever holds it (a cache, an extractor, a member stream) keeps the archive and its
// stream alive.
struct SZipLoadedArchive {
    std::unique_ptr<CZipByteSource> pSource;
    std::string sBytes;  // the content of a stream that could not seek; pSource reads it
    CZipArchive archive;

    // Loads the directory of pStream; null when the stream is null, cannot be read or holds no
    // usable archive. A stream that cannot seek is read up to nMaxCopy bytes.
    static std::shared_ptr<SZipLoadedArchive> Load(TRef<ISourceStream> pStream, int64_t nMaxCopy) noexcept;
};

// The bytes of one member, decoded as they are read. Everything read is kept, so the stream can
// seek back over it, until it passes 100 MiB: then the copy is dropped and reading goes on
// forward only (a backward Seek then gives XRES_NOTIMPL). A forward Seek decodes up to the
// position. Corrupt data, a cut member or a CRC-32 that does not match fail the Read with
// XRES_FAIL instead of ending it quietly. Holds its archive. Its lock guards every member.
class CZipMemberStream final : public TLockableObject<ISourceStream, ISeekableStream> {
public:
    // The largest read-back copy kept.
    static constexpr size_t kMaxReadBack = 104857600;

    CZipMemberStream(std::shared_ptr<SZipLoadedArchive> pArchive, const SZipEntry& rEntry) noexcept;

    // Decodes a member of at most nMaxBytes whole into the read-back copy, so that corrupt data is
    // known before the stream is handed out. True when the member is larger (nothing is decoded)
    // or decoded whole and sound; false when it is corrupt, or encrypted or of a method other than
    // stored and deflated (whatever its size).
    bool Verify(int64_t nMaxBytes) noexcept;

    // 188 and 1; 208.
    IObject* QueryInterface(InterfaceId nId) override;
    // XRES_OK with bytes; XRES_ENDOFSTREAM at the end; XRES_FAIL for a corrupt member.
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;
    // The member's uncompressed size.
    int64_t GetSize() override;
    // XRES_OK; XRES_FAIL for a position outside the member or when decoding fails on the way;
    // XRES_NOTIMPL for a backward seek once the read-back copy is gone.
    int32_t Seek(int64_t nPosition) override;
    int64_t GetPosition() override;

private:
    // The caller holds the lock. Decodes up to nSize new bytes into pDest (null: discards them)
    // and keeps them in the read-back copy while there is one.
    int32_t DecodeLocked(uint8_t* pDest, int32_t nSize, int32_t* pnGot) noexcept;

    const std::shared_ptr<SZipLoadedArchive> m_pArchive;
    CZipEntryReader m_Reader;
    std::vector<uint8_t> m_ReadBack;  // the bytes decoded so far while m_bReadBack
    bool m_bReadBack = true;
    int64_t m_nPosition = 0;          // the stream's position (at most m_Reader.Position())
};

// A member name as archives store it: UTF-8 (what zip tools write for names beyond ASCII).
std::string ZipNameToUtf8(const std::u16string& s);

// Members up to this size are decoded and checked when they are opened.
inline constexpr int64_t kZipVerifyOnOpen = 1 << 20;

// The flags of every listing entry of an archive member.
inline constexpr uint32_t kZipEntryFlags = 365;

// A snapshot listing of the archive's members whose names begin with sPrefix (ASCII case ignored;
// all for an empty one), in directory order, each named sNamePrefix + member name, a folder when
// the name ends in '/' or '\', flagged kZipEntryFlags and sized by its uncompressed size. Unsafe
// names are left out. False when memory runs out.
bool ListEntries(const CZipArchive& rArchive, const std::string& sPrefix, const std::u16string& sNamePrefix,
                 TRef<IDirectoryEnumerator>& rOut) noexcept;
