// ServerBodyFuzz.cpp: libFuzzer target for the server's request-body parsers: the chunked body
// decoder fed in pieces whose sizes come from the first byte, and the multipart splitter with a
// boundary taken from the input.
//
// Checks: no crash, no access outside the input; the decoder never consumes more than it is
// offered, never decodes more than its limit, stays failed once it failed, gives the same result
// fed whole as fed in pieces, and finishes only bodies that start with a size digit, end with
// their empty line and hold no bare LF; the multipart splitter adds only parameters whose file
// names hold no separator; the splitter that reads a body as it arrives (and spills a field past a
// small threshold to a file) finds, fed in pieces, the same fields with the same bytes as the
// whole-body splitter, refuses the same bodies (those without a closing delimiter), and leaves no
// file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core/IEnumerator.h"
#include "core/IWideString.h"
#include "http/ChunkedDecoder.h"
#include "http/HttpRegistration.h"
#include "http/HttpServerSession.h"
#include "http/ServerBodySpill.h"
#include "http/ServerText.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ObjectBase.h"

#include "fuzz/FuzzSupport.h"
#include "testing/TestTemp.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "ServerBodyFuzz", __LINE__)

void FuzzChunked(const uint8_t* pData, size_t nSize, size_t nPiece) {
    constexpr int64_t kLimit = 1 << 20;
    CChunkedDecoder decoder(kLimit);
    std::string out;
    bool bFailed = false;
    CChunkedDecoder::EResult eLast = CChunkedDecoder::EResult_More;
    size_t nConsumed = 0;
    for (size_t nPos = 0; nPos < nSize;) {
        const int32_t nOffer = int32_t(std::min(nPiece, nSize - nPos));
        int32_t nUsed = -1;
        const CChunkedDecoder::EResult eResult = decoder.Feed(pData + nPos, nOffer, out, &nUsed);
        Check(nUsed >= 0 && nUsed <= nOffer);
        Check(int64_t(out.size()) <= kLimit);
        if (bFailed) Check(eResult == CChunkedDecoder::EResult_Error);
        if (eResult == CChunkedDecoder::EResult_Error) bFailed = true;
        eLast = eResult;
        nConsumed = nPos + size_t(nUsed);
        if (eResult != CChunkedDecoder::EResult_More) break;
        Check(nUsed == nOffer);
        nPos += size_t(nUsed);
    }
    // How the bytes arrive changes nothing: the input whole in one call gives the same result,
    // the same bytes decoded and (for a finished body) the same end.
    if (nSize > 0 && nSize <= size_t(INT32_MAX)) {
        CChunkedDecoder whole(kLimit);
        std::string wholeOut;
        int32_t nUsed = -1;
        const CChunkedDecoder::EResult eWhole = whole.Feed(pData, int32_t(nSize), wholeOut, &nUsed);
        Check(eWhole == eLast);
        if (eWhole != CChunkedDecoder::EResult_Error) Check(wholeOut == out);
        if (eWhole == CChunkedDecoder::EResult_Done) Check(size_t(nUsed) == nConsumed);
    }
    if (eLast == CChunkedDecoder::EResult_Done) {
        // A finished body starts with a size digit, ends with its empty line, and no line of its
        // framing (size lines, the CR LF after each chunk's data, trailer lines) holds a bare LF;
        // the chunks' data are any bytes.
        Check(nConsumed >= 5 && std::isxdigit(pData[0]));
        Check(std::memcmp(pData + nConsumed - 4, "\r\n\r\n", 4) == 0);
        // The end of the line from nPos: the position past its CR LF (none with a bare LF before).
        const auto lineEnd = [&](size_t nPos) {
            while (nPos < nConsumed && pData[nPos] != '\n') ++nPos;
            Check(nPos < nConsumed && nPos > 0 && pData[nPos - 1] == '\r');
            return nPos + 1;
        };
        size_t nPos = 0;
        for (;;) {
            uint64_t nChunk = 0;
            for (size_t i = nPos; i < nConsumed && std::isxdigit(pData[i]); ++i) {
                nChunk = nChunk * 16 + uint64_t(std::isdigit(pData[i]) ? pData[i] - '0' : (pData[i] | 0x20) - 'a' + 10);
            }
            nPos = lineEnd(nPos);
            if (nChunk == 0) break;
            Check(nChunk + 2 <= nConsumed - nPos);
            nPos += size_t(nChunk);
            Check(pData[nPos] == '\r' && pData[nPos + 1] == '\n');
            nPos += 2;
        }
        while (nPos < nConsumed) nPos = lineEnd(nPos);  // the trailer lines and the empty line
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

// The whole-body splitter's data fields against the splitter fed in pieces of nPiece bytes that
// spills the field "f" past 16 bytes: the same names with the same bytes.
void FuzzSpill(const uint8_t* pData, size_t nSize, size_t nPiece) {
    size_t nEnd = 0;
    while (nEnd < nSize && nEnd < 70 && pData[nEnd] != '\n') ++nEnd;
    const std::string boundary(reinterpret_cast<const char*>(pData), nEnd);
    if (boundary.empty()) return;
    const size_t nBody = nEnd < nSize ? nEnd + 1 : nSize;
    TRef<IHttpServerCallbackParams> pParams;
    Check(CreateInstanceById(pParams));
    const int32_t nParts = ParseMultipartIntoParams(pParams.Get(), pData + nBody, int32_t(nSize - nBody), boundary, 1 << 30);
    std::map<std::u16string, std::string> whole;
    TRef<IEnumerator> pNames;
    pParams->GetDataNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        TRef<IOrlimDataBuffer> pValue;
        pParams->GetData(pValue.Receive(), pName);
        whole[httpserver::ToText(pName)] =
            pValue ? std::string(reinterpret_cast<const char*>(pValue->GetDataConst()), size_t(pValue->GetSize())) : "";
    }
    // The spill files' folder, made once and removed (empty: every file goes with its splitter)
    // when the fuzzer exits.
    static std::string folder;
    if (folder.empty()) {
        folder = TestTempPath("qf_fuzz_spill_" + std::to_string(::getpid()));
        (void)::mkdir(folder.c_str(), 0700);
        std::atexit([] { (void)::rmdir(folder.c_str()); });
    }
    std::string firstSpill;
    {
        CMultipartSpill spill(boundary, {u"f"}, 16, folder, 1 << 30);
        CMultipartSpill::EStatus eStatus = CMultipartSpill::EStatus_Ok;
        for (size_t nPos = nBody; nPos < nSize && eStatus == CMultipartSpill::EStatus_Ok; nPos += nPiece) {
            eStatus = spill.Feed(pData + nPos, std::min(nPiece, nSize - nPos));
        }
        if (eStatus == CMultipartSpill::EStatus_Ok) eStatus = spill.Finish();
        // A body without its closing delimiter is refused by both splitters alike.
        if (nParts == XRES_BADFORMAT) {
            Check(eStatus == CMultipartSpill::EStatus_Unterminated);
            Check(whole.empty());
            return;
        }
        Check(eStatus == CMultipartSpill::EStatus_Ok);
        // The streamed splitter drops a part whose headers pass 64 KiB, which only a body longer
        // than that can hold: then it finds no more fields than the whole-body one.
        const bool bShort = nSize - nBody <= 65536;
        Check(bShort ? int32_t(spill.Fields().size()) == nParts : int32_t(spill.Fields().size()) <= nParts);
        // Names that repeat keep the last.
        std::map<std::u16string, std::string> streamed;
        for (CMultipartSpill::SField& field : spill.Fields()) {
            std::string bytes = field.data;
            if (field.pFile) {
                Check(field.pFile->Size() > 16);
                std::ifstream in(field.pFile->Path(), std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (firstSpill.empty()) firstSpill = field.pFile->Path();
            }
            streamed[field.name] = bytes;
        }
        // Both give each data field the same bytes (the whole splitter's bank folds case; a name
        // it holds is one the streamed fields hold under some spelling).
        for (const auto& [name, bytes] : whole) {
            bool bFound = false;
            for (const auto& [other, otherBytes] : streamed) {
                if (other.size() == name.size() && otherBytes == bytes) bFound = true;
            }
            Check(bFound || !bShort);
        }
    }
    if (!firstSpill.empty()) Check(::access(firstSpill.c_str(), F_OK) != 0);  // gone with the splitter
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterHttpClasses);
    if (nSize < 1 || nSize > 200000) return 0;
    const size_t nPiece = size_t(pData[0] % 64) + 1;
    FuzzChunked(pData + 1, nSize - 1, nPiece);
    FuzzMultipart(pData + 1, nSize - 1);
    FuzzSpill(pData + 1, nSize - 1, nPiece);
    return 0;
}
