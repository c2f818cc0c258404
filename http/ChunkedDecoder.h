// ChunkedDecoder.h: CChunkedDecoder, the decoder of a chunked message body.
#pragma once
#include <cstdint>
#include <string>

// Takes the bytes of a "Transfer-Encoding: chunked" body as they arrive and appends the decoded
// bytes to an output string. The body must follow the chunked grammar of HTTP/1.1 exactly, since
// a proxy in front of a server may frame it only so, and a reader that takes more than the grammar
// sees a body the proxy did not:
//   chunk      = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-size = 1*HEXDIG (no sign, blank or "0x"; a size above 32 bits is refused)
//   chunk-ext  = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
//   last-chunk = 1*"0" [ chunk-ext ] CRLF, then trailer lines "name: value" CRLF (name a token,
//                value visible characters, blanks and tabs), then CRLF
// Lines end in CR LF, never a bare LF. Extensions and trailers are checked and skipped; a size or
// trailer line is at most kMaxLine bytes long, the trailers at most kMaxTrailers bytes together.
// Not thread-safe: one per body.
class CChunkedDecoder {
public:
    enum EResult : int32_t { EResult_More = 0, EResult_Done = 1, EResult_Error = -1 };

    static constexpr int32_t kMaxLine = 65536;
    static constexpr int32_t kMaxTrailers = 65536;

    // Limits the decoded body to nMaxBytes (larger bodies are an error).
    explicit CChunkedDecoder(int64_t nMaxBytes) noexcept : m_nMaxBytes(nMaxBytes) {}

    // Decodes pData[0..nSize) into rOut. *pnUsed receives the bytes consumed: all of them unless
    // the body ended inside them (the rest belongs to the next message). EResult_More while the
    // body goes on, EResult_Done after the last chunk and its trailers, EResult_Error for any
    // framing outside the grammar or a body above the limit (and from then on).
    EResult Feed(const uint8_t* pData, int32_t nSize, std::string& rOut, int32_t* pnUsed);

    int64_t MaxBytes() const noexcept { return m_nMaxBytes; }
    // True once a chunk would have taken the body past its limit.
    bool IsOverLimit() const noexcept { return m_bOverLimit; }

private:
    enum EState : int32_t {
        EState_Size,              // in the size's hex digits
        EState_SizeBlank,         // blanks after the size: only ';' may follow
        EState_ExtNameStart,      // after ';' (and blanks): an extension's name must begin
        EState_ExtName,           // in an extension's name
        EState_ExtNameBlank,      // blanks after a name: '=' or ';' may follow
        EState_ExtValueStart,     // after '=' (and blanks): a token or a quoted string
        EState_ExtToken,          // in a token value
        EState_ExtQuoted,         // in a quoted value
        EState_ExtQuotedPair,     // after a backslash in a quoted value
        EState_ExtValueEnd,       // after a quoted value: blanks, ';' or the line's end
        EState_ExtValueBlank,     // blanks after a value: only ';' may follow
        EState_SizeLineFeed,      // the LF after the size line's CR
        EState_Data,              // in a chunk's data
        EState_DataCarriage,      // the CR after a chunk's data
        EState_DataLineFeed,      // the LF after it
        EState_TrailerStart,      // at the start of a trailer line (or of the final empty line)
        EState_TrailerName,       // in a trailer field's name
        EState_TrailerValue,      // after its ':'
        EState_TrailerLineFeed,   // the LF after a trailer line's CR
        EState_FinalLineFeed,     // the LF of the empty line that ends the body
        EState_Done,
        EState_Error,
    };

    EState m_eState = EState_Size;
    int64_t m_nMaxBytes;
    int64_t m_nDecoded = 0;
    bool m_bOverLimit = false;
    int64_t m_nChunkLeft = 0;
    int32_t m_nDigits = 0;        // hex digits of the current size
    int32_t m_nLineLength = 0;    // bytes of the current size or trailer line so far
    int32_t m_nTrailerBytes = 0;  // bytes of all trailer lines so far
};
