// ChunkedDecoder.cpp: CChunkedDecoder.
#include "http/ChunkedDecoder.h"

#include <algorithm>

namespace {

int32_t HexValue(uint8_t ch) noexcept {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// A character of a token: a letter, a digit or one of !#$%&'*+-.^_`|~.
bool IsTokenChar(uint8_t ch) noexcept {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
    switch (ch) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool IsBlank(uint8_t ch) noexcept { return ch == ' ' || ch == '\t'; }

// A visible character (VCHAR) or a byte above 0x7F (obs-text).
bool IsVisible(uint8_t ch) noexcept { return (ch >= 0x21 && ch <= 0x7E) || ch >= 0x80; }

// The largest chunk size taken: 32 bits.
constexpr int64_t kMaxChunkSize = 0xFFFFFFFFLL;

}  // namespace

CChunkedDecoder::EResult CChunkedDecoder::Feed(const uint8_t* pData, int32_t nSize, std::string& rOut,
                                               int32_t* pnUsed) {
    int32_t nPos = 0;
    while (nPos < nSize && m_eState != EState_Done && m_eState != EState_Error) {
        if (m_eState == EState_Data) {
            const int32_t nTake = int32_t(std::min<int64_t>(m_nChunkLeft, nSize - nPos));
            rOut.append(reinterpret_cast<const char*>(pData + nPos), size_t(nTake));
            nPos += nTake;
            m_nChunkLeft -= nTake;
            m_nDecoded += nTake;
            if (m_nChunkLeft == 0) m_eState = EState_DataCarriage;
            continue;
        }
        const uint8_t ch = pData[nPos++];
        if (m_eState <= EState_SizeLineFeed && ++m_nLineLength > kMaxLine) {
            m_eState = EState_Error;
            break;
        }
        if (m_eState >= EState_TrailerStart && ++m_nTrailerBytes > kMaxTrailers) {
            m_eState = EState_Error;
            break;
        }
        EState eNext = EState_Error;
        switch (m_eState) {
            case EState_Size: {
                const int32_t nDigit = HexValue(ch);
                if (nDigit >= 0) {
                    m_nChunkLeft = m_nChunkLeft * 16 + nDigit;
                    ++m_nDigits;
                    // A size past 32 bits is no size we take (leading zeros are still digits of it).
                    if (m_nChunkLeft <= kMaxChunkSize) eNext = EState_Size;
                } else if (m_nDigits > 0) {
                    if (ch == ';') eNext = EState_ExtNameStart;
                    else if (IsBlank(ch)) eNext = EState_SizeBlank;
                    else if (ch == '\r') eNext = EState_SizeLineFeed;
                }
                break;
            }
            case EState_SizeBlank:
            case EState_ExtValueBlank:
                // Blanks before ';' only: a size line does not end in blanks.
                if (IsBlank(ch)) eNext = m_eState;
                else if (ch == ';') eNext = EState_ExtNameStart;
                break;
            case EState_ExtNameStart:
                if (IsBlank(ch)) eNext = EState_ExtNameStart;
                else if (IsTokenChar(ch)) eNext = EState_ExtName;
                break;
            case EState_ExtName:
                if (IsTokenChar(ch)) eNext = EState_ExtName;
                else if (IsBlank(ch)) eNext = EState_ExtNameBlank;
                else if (ch == '=') eNext = EState_ExtValueStart;
                else if (ch == ';') eNext = EState_ExtNameStart;
                else if (ch == '\r') eNext = EState_SizeLineFeed;
                break;
            case EState_ExtNameBlank:
                if (IsBlank(ch)) eNext = EState_ExtNameBlank;
                else if (ch == '=') eNext = EState_ExtValueStart;
                else if (ch == ';') eNext = EState_ExtNameStart;
                break;
            case EState_ExtValueStart:
                if (IsBlank(ch)) eNext = EState_ExtValueStart;
                else if (ch == '"') eNext = EState_ExtQuoted;
                else if (IsTokenChar(ch)) eNext = EState_ExtToken;
                break;
            case EState_ExtToken:
                if (IsTokenChar(ch)) eNext = EState_ExtToken;
                else if (IsBlank(ch)) eNext = EState_ExtValueBlank;
                else if (ch == ';') eNext = EState_ExtNameStart;
                else if (ch == '\r') eNext = EState_SizeLineFeed;
                break;
            case EState_ExtQuoted:
                if (ch == '"') eNext = EState_ExtValueEnd;
                else if (ch == '\\') eNext = EState_ExtQuotedPair;
                else if (IsBlank(ch) || IsVisible(ch)) eNext = EState_ExtQuoted;
                break;
            case EState_ExtQuotedPair:
                if (IsBlank(ch) || IsVisible(ch)) eNext = EState_ExtQuoted;
                break;
            case EState_ExtValueEnd:
                if (IsBlank(ch)) eNext = EState_ExtValueBlank;
                else if (ch == ';') eNext = EState_ExtNameStart;
                else if (ch == '\r') eNext = EState_SizeLineFeed;
                break;
            case EState_SizeLineFeed:
                if (ch != '\n') break;
                if (m_nChunkLeft == 0) {
                    eNext = EState_TrailerStart;
                } else if (m_nChunkLeft > m_nMaxBytes - m_nDecoded) {
                    m_bOverLimit = true;
                } else {
                    eNext = EState_Data;
                }
                break;
            case EState_DataCarriage:
                if (ch == '\r') eNext = EState_DataLineFeed;
                break;
            case EState_DataLineFeed:
                if (ch != '\n') break;
                eNext = EState_Size;
                m_nDigits = 0;
                m_nLineLength = 0;
                break;
            case EState_TrailerStart:
                // A line that starts with a blank (a folded one) or a ':' is no field.
                if (ch == '\r') eNext = EState_FinalLineFeed;
                else if (IsTokenChar(ch)) eNext = EState_TrailerName;
                break;
            case EState_TrailerName:
                if (IsTokenChar(ch)) eNext = EState_TrailerName;
                else if (ch == ':') eNext = EState_TrailerValue;
                break;
            case EState_TrailerValue:
                if (IsBlank(ch) || IsVisible(ch)) eNext = EState_TrailerValue;
                else if (ch == '\r') eNext = EState_TrailerLineFeed;
                break;
            case EState_TrailerLineFeed:
                if (ch == '\n') eNext = EState_TrailerStart;
                break;
            case EState_FinalLineFeed:
                if (ch == '\n') eNext = EState_Done;
                break;
            default:
                break;
        }
        m_eState = eNext;
    }
    if (pnUsed) *pnUsed = nPos;
    if (m_eState == EState_Error) return EResult_Error;
    return m_eState == EState_Done ? EResult_Done : EResult_More;
}
