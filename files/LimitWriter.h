// LimitWriter.h: COrlimLimitWriter (206, "OrlimLimitWriter"), a destination kept within two files
// of a fixed size.
#pragma once
#include <vector>

#include "files/IOrlimLimitWriter.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// Use: SetLimit, Open, optionally BeginHeader + the header's bytes + EndHeader, then Writes. The
// file being written is held at the limit's size (zero bytes after the written part) when its
// stream can be sized; each switch cuts the file it leaves to exactly its written bytes, and so
// does the writer's release for the file it was writing. All counts are 64-bit, so limits beyond
// 2 GiB work. A new object per use. The object's re-entrant lock guards every member and is held
// for every slot but Open; writing the header after a switch re-enters Write under it.
class COrlimLimitWriter final
    : public TLockableObject<IOrlimLimitWriter, IStreamName, TClassInfo<IID_OrlimLimitWriter, 0, 872>> {
public:
    COrlimLimitWriter() noexcept = default;
    ~COrlimLimitWriter() override;

    // 206, 199 and 1 with IOrlimLimitWriter; 285 IStreamName; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Write(const void* pData, int32_t nSize) override;
    int32_t Open(IWideString* pUrl) override;
    int32_t SetLimit(int64_t nLimit) override;
    int32_t BeginHeader() override;
    int32_t EndHeader() override;
    int64_t GetSize() override;
    int32_t Seek(int64_t nPosition) override;
    int64_t GetPosition() override;
    int32_t GetFileCount() override { return 2; }
    // The current file's URL; null before Open.
    void GetName(IWideString** ppOut) override;

private:
    // The caller holds the lock. Switches files when nSize more bytes would pass the limit and
    // returns how many of them may be written.
    int64_t ReserveRoom(int64_t nSize) noexcept;

    int32_t m_nCurrent = 0;                // the file being written, 0 or 1
    TRef<IDestStream> m_pStreams[2];       // the open files; null before Open
    CWideStringRef m_sNames[2];            // their URLs
    int64_t m_nWritten = 0;                // bytes written to the current file, header included
    int64_t m_nLimit = -1;                 // bytes per file; -1 until SetLimit
    uint32_t m_nOpenMode = 2;              // create or truncate
    bool m_bRecordingHeader = false;
    std::vector<uint8_t> m_Header;         // the recorded header bytes
};

// Binds COrlimLimitWriter (206).
void RegisterLimitWriterClass() noexcept;
