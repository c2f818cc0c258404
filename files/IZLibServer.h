// IZLibServer.h: the zlib gateway (751): whole-buffer and whole-stream compression in three container
// formats, CRC-32, and one embedded zlib stream for incremental users.
#pragma once
#include <zlib.h>

#include "kernel/IObject.h"

class IOrlimDataBuffer;

// Container formats of the buffer and stream operations (the mode argument).
enum EZLibMode : int32_t {
    EZLibMode_Raw = 0,   // raw deflate, no header or trailer
    EZLibMode_ZLib = 1,  // zlib header and Adler-32 trailer (every value but 0 and 2 means this)
    EZLibMode_GZip = 2,  // gzip header and CRC-32 trailer
};

// The largest output InflateStream produces when the caller gives no limit: a data buffer's size.
inline constexpr int32_t kZLibDefaultInflateLimit = 0x7ffffffe;

// Every object is its user's own (a new object per request). The one-shot operations use local
// streams and may run from several threads at once; InflateStream takes the object's lock for its
// work block; the embedded stream belongs to one thread at a time. Results are zlib's codes (Z_OK 0,
// Z_STREAM_END 1, Z_STREAM_ERROR -2, Z_DATA_ERROR -3, Z_MEM_ERROR -4, Z_BUF_ERROR -5).
class IZLibServer : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ZLibServer;

    // Slot 2: inflates pSource (a data buffer, or any source stream read to its end) in the mode's
    // format. *ppOut always receives a data buffer with what was produced (empty for a null source).
    // At most nMaxBytes are produced (negative: kZLibDefaultInflateLimit), so a small hostile body
    // cannot grow without bound. Z_OK when the whole stream ended cleanly; Z_BUF_ERROR when the limit
    // was reached before its end; Z_DATA_ERROR for corrupt or truncated input (a wrong header
    // included); Z_MEM_ERROR; Z_STREAM_ERROR for a source that is no stream.
    [[nodiscard]] virtual int32_t InflateStream(IOrlimDataBuffer** ppOut, IObject* pSource, int32_t nMode,
                                                int32_t nMaxBytes) = 0;
    // Slot 3: one-shot inflate of sourceLength bytes into dest (room for *pnDestLength bytes; on
    // success *pnDestLength becomes the output's length). Z_OK; Z_BUF_ERROR when dest is too small
    // and input remains; Z_DATA_ERROR for corrupt input or when all input was read without reaching
    // the stream's end; Z_STREAM_ERROR for negative lengths or null pointers with lengths.
    [[nodiscard]] virtual int32_t Uncompress(uint8_t* pDest, int32_t* pnDestLength, const uint8_t* pSource,
                                             int32_t nSourceLength, int32_t nMode) = 0;
    // Slot 4: deflates pSource (a data buffer, or a stream rewound when seekable and read whole) at
    // level 1. *ppOut always receives a data buffer: the compressed bytes, empty on failure (never
    // the output block's unused tail). Z_OK or the failing zlib code.
    [[nodiscard]] virtual int32_t CompressStream(IOrlimDataBuffer** ppOut, IObject* pSource, int32_t nMode) = 0;
    // Slot 5: one-shot deflate at level 1 into dest (room for *pnDestLength bytes; size it with
    // CompressBound). On success *pnDestLength becomes the output's length. Z_OK; Z_BUF_ERROR when
    // dest is too small; Z_STREAM_ERROR for bad lengths.
    [[nodiscard]] virtual int32_t Compress(uint8_t* pDest, int32_t* pnDestLength, const uint8_t* pSource,
                                           int32_t nSourceLength, int32_t nMode) = 0;
    // Slot 6: zlib's crc32 continued from nCrc over nLength bytes (nothing for nLength <= 0).
    virtual uint32_t Crc32(uint32_t nCrc, const uint8_t* pData, int32_t nLength) = 0;
    // Slot 7: the embedded stream; callers set its next_in/avail_in/next_out/avail_out directly.
    virtual z_stream* GetStream() = 0;
    // Slot 8: zlib-format inflate on the embedded stream. An active embedded stream is ended first.
    [[nodiscard]] virtual int32_t InflateInit() = 0;
    // Slot 9: raw inflate on the embedded stream. An active embedded stream is ended first.
    [[nodiscard]] virtual int32_t InflateInitRaw() = 0;
    // Slot 10: inflate(flush) on the embedded stream; Z_STREAM_ERROR when it is no inflater.
    [[nodiscard]] virtual int32_t Inflate(int32_t nFlush) = 0;
    // Slot 11: inflateReset; Z_STREAM_ERROR when the embedded stream is no inflater.
    [[nodiscard]] virtual int32_t InflateReset() = 0;
    // Slot 12: inflateEnd; Z_STREAM_ERROR when the embedded stream is no inflater.
    virtual int32_t InflateEnd() = 0;
    // Slot 13: raw deflate at level 1 on the embedded stream. An active embedded stream is ended first.
    [[nodiscard]] virtual int32_t DeflateInit() = 0;
    // Slot 14: raw deflate (the window bits are always -15) with these parameters.
    [[nodiscard]] virtual int32_t DeflateInit2(int32_t nLevel, int32_t nMethod, int32_t nMemLevel,
                                               int32_t nStrategy) = 0;
    // Slot 15: deflate(flush) on the embedded stream; Z_STREAM_ERROR when it is no deflater.
    [[nodiscard]] virtual int32_t Deflate(int32_t nFlush) = 0;
    // Slot 16: deflateEnd; Z_STREAM_ERROR when the embedded stream is no deflater.
    virtual int32_t DeflateEnd() = 0;
    // Slot 17: the most bytes Compress can produce from nSourceLength bytes in the mode's format
    // (zlib's deflateBound for the level-1 stream); -1 when that does not fit an int32.
    virtual int32_t CompressBound(int32_t nSourceLength, int32_t nMode) = 0;
};
