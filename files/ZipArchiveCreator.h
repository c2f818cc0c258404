// ZipArchiveCreator.h: CZipArchiveCreator (763, "ZipArchiveCreator"), the zip writer created by id.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/IStream.h"
#include "files/IFileSystem.h"
#include "files/IZipArchiveCreator.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

class CZipWriter;
class CZipDestSink;
class ISystemDateTime;

// Writes an archive into a destination stream as its users open members by name and write their
// bytes; a new object per request. The writer itself is the member stream that OpenWrite hands
// out, so a member is written by one caller at a time.
//
// Members are written as they come (deflated members at level 8, each Write ending on a byte
// boundary), so memory stays small whatever their size; only the central directory is kept until
// the archive ends. Without ZIP64 an archive stops taking bytes once it reaches 4 GiB + 1: later
// writes and opens fail rather than write records that cannot say where a member lies.
//
// A write that fails (the destination's, or the 4 GiB limit) is never lost: the member's Write
// returns it and SetDestination reports the incomplete archive.
//
// The object's lock (re-entrant) guards every member and is held through each slot.
class CZipArchiveCreator final
    : public TLockableObject<IZipArchiveCreator, IFileSystemWrite, IDestStream,
                             TClassInfo<IID_ZipArchiveCreator, 0, 507>> {
public:
    CZipArchiveCreator() noexcept;
    // Finishes the archive being written (its outcome then has nobody to go to).
    ~CZipArchiveCreator() override;

    // 763, 202 and 1: IZipArchiveCreator; 100; 199; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t SetDestination(IDestStream* pDest) override;
    int32_t SetMethod(int32_t nMethod) override;
    int32_t SetComment(IOrlimDataBuffer* pComment) override;
    int32_t SetZip64(int32_t bZip64) override;
    int32_t SetFileTime(int64_t nUnixMs) override;

    // Closes the member being written and opens pPath as the next: its name has ':' turned into
    // '_' and '\' into '/'. The writer's own IDestStream (counted); null without an archive, for
    // a null or empty name, when the archive passed 4 GiB + 1 without ZIP64, or after a failure.
    // nMode is ignored.
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;

    // Adds bytes to the open member. XRES_OK; XRES_FAIL when no member is open, the destination
    // failed, or the archive passed 4 GiB + 1 without ZIP64.
    int32_t Write(const void* pData, int32_t nSize) override;

    // An archive without ZIP64 takes no bytes past this offset.
    static constexpr int64_t kClassicLimit = 4294967297;

private:
    // The caller holds the lock. Ends the archive being written; XRES_OK or XRES_FAIL.
    int32_t FinishLocked() noexcept;
    // The member's MS-DOS time (low half) and date (high half) from the file-time setting.
    uint32_t DosDateTime() noexcept;

    TRef<ISystemDateTime> m_pDateTime;
    std::unique_ptr<CZipDestSink> m_pSink;  // over the destination; null: no archive open
    std::unique_ptr<CZipWriter> m_pWriter;  // writes through m_pSink
    TRef<IOrlimDataBuffer> m_pComment;
    int32_t m_nMethodSetting = 0;
    bool m_bZip64 = false;
    int64_t m_nFileTime = -1;
};

// Binds CZipArchiveCreator (763).
void RegisterZipArchiveCreatorClass() noexcept;
