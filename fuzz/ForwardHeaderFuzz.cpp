// ForwardHeaderFuzz.cpp: libFuzzer target for the forward control header reader: arbitrary bytes,
// in an exact-size copy, are parsed whole and in every split the reader would meet on a socket;
// a decided header must decide the same way at every later length and read nothing past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "forwarding/ForwardHeader.h"

namespace {

void Check(bool bCondition) {
    if (!bCondition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > 4096) return 0;
    uint8_t* pCopy = static_cast<uint8_t*>(std::malloc(nSize > 0 ? nSize : 1));
    if (nSize > 0) std::memcpy(pCopy, pData, nSize);
    SForwardHeader whole;
    const int32_t nWhole = ParseForwardHeader(pCopy, int32_t(nSize), &whole);
    Check(nWhole <= int32_t(nSize));
    Check(nWhole <= kForwardHeaderMaxSize);
    for (size_t n = 0; n <= nSize; ++n) {
        SForwardHeader part;
        const int32_t nPart = ParseForwardHeader(pCopy, int32_t(n), &part);
        if (nWhole > 0 && int32_t(n) >= nWhole) {
            // Once the header is decided, more bytes after it change nothing.
            Check(nPart == nWhole && part.eKind == whole.eKind && part.bTooLong == whole.bTooLong);
            for (int i = 0; i < 4; ++i) Check(part.strings[i] == whole.strings[i]);
        } else if (nPart > 0) {
            Check(false);  // decided on fewer bytes than the whole input decides on
        }
        for (int i = 0; i < 4; ++i) Check(part.strings[i].size() <= 100);
    }
    std::free(pCopy);
    return 0;
}
