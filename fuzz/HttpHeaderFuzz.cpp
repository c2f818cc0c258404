// HttpHeaderFuzz.cpp: libFuzzer target for reading a header list off the wire: arbitrary bytes
// (delivered in chunks of a size taken from the first byte) are read with ReadFrom, the list is
// written back and read again.
//
// Checks: no crash, no access outside the input; ReadFrom answers only its documented results; the
// written text is made of "name: value" CR LF lines with no other CR, LF or NUL; the rewritten text
// read again writes back the same bytes, those above 0x7F included (each goes out as the one byte it
// came as; NUL is left out of that input: dropping it on writing may bring white space to a value's
// end, which reading trims).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "http/HttpRegistration.h"
#include "http/IHttpHeader.h"
#include "kernel/KernelRegistration.h"
#include "kernel/ObjectBase.h"
#include "kernel/OrlimServices.h"

#include "fuzz/ChunkSource.h"
#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "HttpHeaderFuzz", __LINE__)

class CCapture final : public TObject<IDestStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_DestStream || nId == IID_Object ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        m_Text.append(static_cast<const char*>(pData), size_t(nSize));
        return XRES_OK;
    }
    std::string m_Text;
};

std::string ReadAndWrite(const uint8_t* pData, size_t nSize, size_t nChunk) {
    TRef<IHttpHeader> pHeader;
    Check(CreateInstanceById(pHeader));
    TRef<fuzz::CChunkSource> pSource(new fuzz::CChunkSource(pData, nSize, nChunk));
    const int32_t nResult = pHeader->ReadFrom(pSource.Get());
    Check(nResult == XRES_OK || nResult == XRES_ENDOFSTREAM || nResult == XRES_FAIL);
    TRef<CCapture> pDest(new CCapture());
    Check(pHeader->WriteTo(pDest.Get()) == XRES_OK);
    return pDest->m_Text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterHttpClasses);
    if (nSize < 1 || nSize > 200000) return 0;
    const size_t nChunk = size_t(pData[0] % 16) + 1;
    const std::string text = ReadAndWrite(pData + 1, nSize - 1, nChunk);

    // Only whole lines, each ended by CR LF, each with its ": ".
    size_t nLineStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        Check(text[i] != 0);
        if (text[i] == '\r') {
            Check(i + 1 < text.size() && text[i + 1] == '\n');
            Check(text.substr(nLineStart, i - nLineStart).find(": ") != std::string::npos);
            nLineStart = i + 2;
            ++i;
        } else {
            Check(text[i] != '\n');
        }
    }
    Check(nLineStart == text.size());

    const bool bNoNul = std::all_of(pData + 1, pData + nSize, [](uint8_t b) { return b > 0; });
    if (bNoNul) {
        // The blank line ends the head when read again.
        const std::string again = text + "\r\n";
        Check(ReadAndWrite(reinterpret_cast<const uint8_t*>(again.data()), again.size(), nChunk) == text);
    }
    return 0;
}
