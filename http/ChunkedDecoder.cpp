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

}  // namespace

CChunkedDecoder::EResult CChunkedDecoder::Feed(const uint8_t* pData, int32_t nSize, std::string& rOut,
                                               int32_t* pnUsed) {
    int32_t nPos = 0;
    while (nPos < nSize && m_eState != EState_Done && m_eState != EState_Error) {
        const uint8_t ch = pData[nPos];
        switch (m_eState) {
            case EState_Size: {
                const int32_t nDigit = HexValue(ch);
                if (nDigit >= 0) {
                    // Eight digits at most: a size that does not fit 32 bits is no size we take.
                    if (++m_nDigits > 8) {
                        m_eState = EState_Error;
                        break;
                    }
                    m_nChunkLeft = m_nChunkLeft * 16 + nDigit;
                    ++nPos;
                } else if (m_nDigits == 0) {
                    m_eState = EState_Error;
                } else {
                    m_eState = EState_Extension;
                }
                break;
            }
            case EState_Extension:
                ++nPos;
                if (ch != '\n') break;
                m_nDigits = 0;
                if (m_nChunkLeft == 0) {
                    m_eState = EState_Trailer;
                    m_nTrailerLineLength = 0;
                } else if (m_nDecoded + m_nChunkLeft > m_nMaxBytes) {
                    m_bOverLimit = true;
                    m_eState = EState_Error;
                } else {
                    m_eState = EState_Data;
                }
                break;
            case EState_Data: {
                const int32_t nTake = int32_t(std::min<int64_t>(m_nChunkLeft, nSize - nPos));
                rOut.append(reinterpret_cast<const char*>(pData + nPos), size_t(nTake));
                nPos += nTake;
                m_nChunkLeft -= nTake;
                m_nDecoded += nTake;
                if (m_nChunkLeft == 0) m_eState = EState_DataEnd;
                break;
            }
            case EState_DataEnd:
                // The CR LF after the data; a bare LF is accepted, anything else is not.
                ++nPos;
                if (ch == '\r') break;
                m_eState = ch == '\n' ? EState_Size : EState_Error;
                break;
            case EState_Trailer:
                ++nPos;
                if (ch == '\n') {
                    if (m_nTrailerLineLength == 0) m_eState = EState_Done;
                    m_nTrailerLineLength = 0;
                } else if (ch != '\r') {
                    if (++m_nTrailerLineLength > 65536) m_eState = EState_Error;
                }
                break;
            default:
                break;
        }
    }
    if (pnUsed) *pnUsed = nPos;
    if (m_eState == EState_Error) return EResult_Error;
    return m_eState == EState_Done ? EResult_Done : EResult_More;
}
