// WebSocketFrameFuzz.cpp: libFuzzer target for the WebSocket frame reader: headers, fragmented
// messages, control frames between fragments and the limits. Every read must stay inside the bytes
// received, every message must lie inside the reader's own buffers, and the input must be consumed
// frame by frame whatever way it is cut.
//
// Input: byte 0 gives the cut (the bytes arrive in pieces of 1 + byte 0 bytes); the rest is what a
// peer sent after the handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "http/WebSocketFrame.h"

#define Check(bCondition) fuzz::CheckAt((bCondition), "WebSocketFrameFuzz", __LINE__)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nInput) {
    fuzz::StartKernel();
    if (nInput < 1 || nInput > (1u << 20)) return 0;
    const int32_t nPiece = 1 + pInput[0];
    const int32_t n = int32_t(nInput - 1);
    // An exact-size copy, so that AddressSanitizer sees a read one byte past the end.
    uint8_t* p = static_cast<uint8_t*>(std::malloc(size_t(n > 0 ? n : 1)));
    if (n > 0) std::memcpy(p, pInput + 1, size_t(n));

    SWebSocketFrameHeader h;
    const int32_t nHeader = ParseWebSocketFrameHeader(p, n, &h);
    Check(nHeader == 0 || (nHeader >= 2 && nHeader <= kWebSocketMaxHeader && nHeader <= n));

    CWebSocketFrameReader reader;
    CMemoryBlock input;
    int64_t nDelivered = 0;
    bool bBroken = false;
    for (int32_t nAt = 0; nAt < n && !bBroken; nAt += nPiece) {
        const int32_t nTake = nPiece < n - nAt ? nPiece : n - nAt;
        if (!input.Append(p + nAt, nTake)) break;
        for (;;) {
            const int32_t nBefore = input.m_nLength;
            SWebSocketMessage m;
            const int32_t nResult = reader.Next(input, &m);
            Check(input.m_nLength <= nBefore);
            if (nResult == CWebSocketFrameReader::EResult_Message) {
                Check(m.nSize >= 0 && m.nSize <= kWebSocketMaxPayload && (m.nSize == 0 || m.pData));
                // Touch every delivered byte: AddressSanitizer checks they are the reader's own.
                for (int32_t i = 0; i < m.nSize; ++i) nDelivered += m.pData[i];
                continue;
            }
            if (nResult < 0) bBroken = true;
            break;
        }
        Check(reader.PendingMessageBytes() >= 0 && reader.PendingMessageBytes() <= kWebSocketMaxPayload);
    }
    (void)nDelivered;

    // A frame built for any payload reads back as itself.
    CBitWriter writer;
    const int32_t nFrame = BuildWebSocketFrame(writer, EWebSocketOpcode_Binary, p, n, false);
    Check(nFrame > n);
    SWebSocketFrameHeader back;
    Check(ParseWebSocketFrameHeader(writer.GetData(), nFrame, &back) == nFrame - n);
    Check(back.bFin && back.nOpcode == EWebSocketOpcode_Binary && !back.bMasked && back.nPayloadLength == uint64_t(n));
    Check(n == 0 || std::memcmp(writer.GetData() + (nFrame - n), p, size_t(n)) == 0);
    std::free(p);
    return 0;
}
