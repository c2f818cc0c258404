// Base64Fuzz.cpp: libFuzzer target for the Base64 codec: arbitrary bytes are decoded, then the
// result is encoded and decoded again and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/Base64.h"

namespace {

// Exact-size buffers from malloc, so that AddressSanitizer sees a write one byte past the end.
uint8_t* AllocBytes(int32_t n) { return static_cast<uint8_t*>(std::malloc(size_t(n > 0 ? n : 1))); }

void Check(bool bCondition) {
    if (!bCondition) std::abort();
}

bool IsEncodedChar(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
           ch == '/' || ch == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) return 0;
    const char* pText = reinterpret_cast<const char*>(pData);
    const int32_t nLength = int32_t(nSize);

    // Decoding: exactly the announced length, never more than three bytes per four characters.
    const int32_t nBytes = Base64DecodedLength(pText, nLength);
    Check(nBytes >= 0 && int64_t(nBytes) <= int64_t(nLength) / 4 * 3);
    uint8_t* pDecoded = AllocBytes(nBytes);
    Check(Base64DecodeBytes(pText, nLength, pDecoded, nBytes) == nBytes);

    // Less room gives a prefix of the same bytes and nothing past the room.
    const int32_t nHalf = nBytes / 2;
    uint8_t* pHalf = AllocBytes(nHalf);
    Check(Base64DecodeBytes(pText, nLength, pHalf, nHalf) == nHalf);
    Check(std::memcmp(pHalf, pDecoded, size_t(nHalf)) == 0);

    // Round trip: the canonical encoding of the decoded bytes decodes to them again.
    const int32_t nChars = Base64EncodedLength(nBytes);
    Check(nChars >= 0 && nChars % 4 == 0 && int64_t(nChars) == 4 * ((int64_t(nBytes) + 2) / 3));
    char* pEncoded = reinterpret_cast<char*>(AllocBytes(nChars));
    Base64EncodeBytes(pDecoded, nBytes, pEncoded);
    for (int32_t i = 0; i < nChars; ++i) Check(IsEncodedChar(pEncoded[i]));
    Check(Base64DecodedLength(pEncoded, nChars) == nBytes);
    uint8_t* pBack = AllocBytes(nBytes);
    Check(Base64DecodeBytes(pEncoded, nChars, pBack, nBytes) == nBytes);
    Check(std::memcmp(pBack, pDecoded, size_t(nBytes)) == 0);

    std::free(pBack);
    std::free(pEncoded);
    std::free(pHalf);
    std::free(pDecoded);
    return 0;
}
