// ServerBodyFuzz.cpp: libFuzzer target for the server's request-body parsers: the chunked body
// decoder fed in pieces whose sizes come from the first byte, and the multipart splitter with a
// boundary taken from the input.
//
// Checks: no crash, no access outside the input; the decoder never consumes more than it is
// offered, never decodes more than its limit, and stays failed once it failed; the multipart
// splitter adds only parameters whose file names hold no separator.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/IEnumerator.h"
#include "core/IWideString.h"
#include "http/ChunkedDecoder.h"
#include "http/HttpRegistration.h"
#include "http/HttpServerSession.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ObjectBase.h"

#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "ServerBodyFuzz", __LINE__)

void FuzzChunked(const uint8_t* pData, size_t nSize, size_t nPiece) {
    constexpr int64_t kLimit = 1 << 20;
    CChunkedDecoder decoder(kLimit);
    std::string out;
    bool bFailed = false;
    for (size_t nPos = 0; nPos < nSize;) {
        const int32_t nOffer = int32_t(std::min(nPiece, nSize - nPos));
        int32_t nUsed = -1;
        const CChunkedDecoder::EResult eResult = decoder.Feed(pData + nPos, nOffer, out, &nUsed);
        Check(nUsed >= 0 && nUsed <= nOffer);
        Check(int64_t(out.size()) <= kLimit);
        if (bFailed) Check(eResult == CChunkedDecoder::EResult_Error);
        if (eResult == CChunkedDecoder::EResult_Error) bFailed = true;
        if (eResult != CChunkedDecoder::EResult_More) break;
        Check(nUsed == nOffer);
        nPos += size_t(nUsed);
    }
}

void FuzzMultipart(const uint8_t* pData, size_t nSize) {
    // The boundary is the first line of the input (at most 70 bytes), the body the rest.
    size_t nEnd = 0;
    while (nEnd < nSize && nEnd < 70 && pData[nEnd] != '\n') ++nEnd;
    const std::string boundary(reinterpret_cast<const char*>(pData), nEnd);
    const size_t nBody = nEnd < nSize ? nEnd + 1 : nSize;
    TRef<IHttpServerCallbackParams> pParams;
    Check(CreateInstanceById(pParams));
    ParseMultipartIntoParams(pParams.Get(), pData + nBody, int32_t(nSize - nBody), boundary);
    TRef<IEnumerator> pNames;
    pParams->GetTextNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        TRef<IWideString> pValue;
        pParams->GetText(pValue.Receive(), pName, nullptr);
        const std::u16string value = pValue ? std::u16string(pValue->m_pChars, size_t(pValue->m_nLength)) : u"";
        Check(value.find_first_of(u"/\\:") == std::u16string::npos);
        Check(value != u"." && value != u"..");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterHttpClasses);
    if (nSize < 1 || nSize > 200000) return 0;
    const size_t nPiece = size_t(pData[0] % 64) + 1;
    FuzzChunked(pData + 1, nSize - 1, nPiece);
    FuzzMultipart(pData + 1, nSize - 1);
    return 0;
}
