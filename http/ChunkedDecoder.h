// ChunkedDecoder.h: CChunkedDecoder, the decoder of a chunked request body.
#pragma once
#include <cstdint>
#include <string>

// Takes the bytes of a "Transfer-Encoding: chunked" body as they arrive and appends the decoded
// bytes to an output string. Chunk sizes are hexadecimal, at most 8 digits; chunk extensions
// (";name=value") and trailers are skipped. Not thread-safe: one per request.
class CChunkedDecoder {
public:
    enum EResult : int32_t { EResult_More = 0, EResult_Done = 1, EResult_Error = -1 };

    // Limits the decoded body to nMaxBytes (larger bodies are an error).
    explicit CChunkedDecoder(int64_t nMaxBytes) noexcept : m_nMaxBytes(nMaxBytes) {}

    // Decodes pData[0..nSize) into rOut. *pnUsed receives the bytes consumed: all of them unless
    // the body ended inside them (the rest belongs to the next request). EResult_More while the
    // body goes on, EResult_Done after the last chunk and its trailers, EResult_Error for a
    // malformed size line or a body above the limit (and from then on).
    EResult Feed(const uint8_t* pData, int32_t nSize, std::string& rOut, int32_t* pnUsed);

    int64_t MaxBytes() const noexcept { return m_nMaxBytes; }
    // True once a chunk would have taken the body past its limit.
    bool IsOverLimit() const noexcept { return m_bOverLimit; }

private:
    enum EState : int32_t { EState_Size, EState_Extension, EState_Data, EState_DataEnd, EState_Trailer, EState_Done, EState_Error };

    EState m_eState = EState_Size;
    int64_t m_nMaxBytes;
    int64_t m_nDecoded = 0;
    bool m_bOverLimit = false;
    int64_t m_nChunkLeft = 0;
    int32_t m_nDigits = 0;
    int32_t m_nTrailerLineLength = 0;  // bytes of the current trailer line before its LF
};
