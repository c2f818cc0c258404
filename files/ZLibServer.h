// ZLibServer.h: CZLibServer (751, "ZLibServer"), the program's one gateway to zlib.
#pragma once
#include "files/IZLibServer.h"
#include "kernel/IClassInfo.h"
#include "kernel/MemoryBlock.h"
#include "kernel/ObjectBase.h"

// A new object per request, so each user owns its embedded stream. zlib's memory comes from the
// kernel allocator through the stream records' hooks. The object's lock guards m_WorkBlock only
// (InflateStream); the embedded stream and its flags belong to the one user of the object.
class CZLibServer final : public TLockableObject<IZLibServer, TClassInfo<IID_ZLibServer, 0, 497>> {
public:
    CZLibServer() noexcept;
    ~CZLibServer() override;

    // 751 and 1 with IZLibServer; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t InflateStream(IOrlimDataBuffer** ppOut, IObject* pSource, int32_t nMode, int32_t nMaxBytes) override;
    int32_t Uncompress(uint8_t* pDest, int32_t* pnDestLength, const uint8_t* pSource, int32_t nSourceLength,
                       int32_t nMode) override;
    int32_t CompressStream(IOrlimDataBuffer** ppOut, IObject* pSource, int32_t nMode) override;
    int32_t Compress(uint8_t* pDest, int32_t* pnDestLength, const uint8_t* pSource, int32_t nSourceLength,
                     int32_t nMode) override;
    uint32_t Crc32(uint32_t nCrc, const uint8_t* pData, int32_t nLength) override;
    z_stream* GetStream() override { return &m_Stream; }
    int32_t InflateInit() override;
    int32_t InflateInitRaw() override;
    int32_t Inflate(int32_t nFlush) override;
    int32_t InflateReset() override;
    int32_t InflateEnd() override;
    int32_t DeflateInit() override;
    int32_t DeflateInit2(int32_t nLevel, int32_t nMethod, int32_t nMemLevel, int32_t nStrategy) override;
    int32_t Deflate(int32_t nFlush) override;
    int32_t DeflateEnd() override;
    int32_t CompressBound(int32_t nSourceLength, int32_t nMode) override;

    // zlib's window-bits parameter for a mode: -15 raw, 31 gzip, 15 zlib.
    static int ModeWindowBits(int32_t nMode) noexcept;
    // Points a stream record's allocation hooks at the kernel allocator (the rest is zeroed).
    static void PrepareStream(z_stream& rStream) noexcept;

private:
    // Ends whatever zlib state the embedded stream holds and clears both flags.
    void EndEmbedded() noexcept;

    // Output block of InflateStream, kWorkBlockBytes once used; under the object's lock.
    CMemoryBlock m_WorkBlock;
    z_stream m_Stream;
    bool m_bInflating = false;
    bool m_bDeflating = false;
};

// Binds CZLibServer (751).
void RegisterZLibServerClass() noexcept;
