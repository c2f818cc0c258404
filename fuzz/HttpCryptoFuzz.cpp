// HttpCryptoFuzz.cpp: libFuzzer target for the decryptors of the HTTP encryption layer: arbitrary
// cipher texts under an arbitrary key go through each cryptor's Decrypt, the manager's DecodeString
// and the packed-header Unpack; whatever deciphers must keep the size rules, and the data part of
// the input must survive Encrypt then Decrypt.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "fuzz/FuzzSupport.h"
#include "http/HttpRegistration.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringRef.h"

namespace {

#define CHECK(condition) fuzz::CheckAt((condition), "HttpCryptoFuzz", __LINE__)

TRef<IOrlimDataBuffer> Buffer(const uint8_t* p, size_t n) {
    TRef<IOrlimDataBuffer> pBuffer;
    MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{p, int32_t(n)});
    return pBuffer;
}

std::string Bytes(IOrlimDataBuffer* p) {
    SConstByteSpan span{};
    p->GetConstSpan(&span);
    return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterHttpClasses);
    if (nSize < 2 || nSize > (1u << 16)) return 0;
    const Kind nKind = Kind(pData[0] % 4);
    const size_t nKey = pData[1] % 64;
    if (nSize < 2 + nKey) return 0;
    const uint8_t* pKeyBytes = pData + 2;
    const uint8_t* pText = pKeyBytes + nKey;
    const size_t nText = nSize - 2 - nKey;

    TRef<IOrlimHTTPCryptor> pCryptor;
    (void)CreateInstanceById(pCryptor, nKind);
    CHECK(bool(pCryptor));
    TRef<IOrlimDataBuffer> pKey = Buffer(pKeyBytes, nKey);
    (void)pCryptor->SetKey(pKey.Get());

    // Deciphering outside input: any result, but the block cipher's output must fit its trailer.
    TRef<IOrlimDataBuffer> pCipher = Buffer(pText, nText);
    const int32_t nResult = pCryptor->Decrypt(pCipher);
    CHECK(bool(pCipher));
    if (nKind == 1 && nKey >= 16) {
        if (nResult >= 0) {
            CHECK(pCipher->GetSize() > 0 && size_t(pCipher->GetSize()) < nText);
            CHECK(int64_t(pCipher->GetSize()) > int64_t(nText) - 16);
        } else {
            CHECK(pCipher->GetSize() == 0);
        }
    }
    if (nKind == 3 && nKey > 0 && nResult >= 0) CHECK(size_t(pCipher->GetSize()) + 16 == nText);

    // Round trip of the same bytes as data.
    TRef<IOrlimDataBuffer> pPlain = Buffer(pText, nText);
    if (pCryptor->Encrypt(pPlain) >= 0 && !(nKind == 1 && nText == 0)) {
        const int32_t nBack = pCryptor->Decrypt(pPlain);
        if (!(nKind == 1 && nKey < 16)) {
            CHECK(nBack >= 0);
            CHECK(Bytes(pPlain.Get()) == std::string(reinterpret_cast<const char*>(pText), nText));
        }
    }

    // The same bytes as an encoded text and as a packed header block.
    TRef<IOrlimHTTPCryptoManager> pManager;
    (void)CreateInstanceById(pManager);
    CHECK(bool(pManager));
    (void)pManager->SetCryptor(pCryptor.Get());
    std::u16string text = u"EnCoDe";
    for (size_t i = 0; i < nText; ++i) text.push_back(char16_t(pText[i]));
    TRef<IWideString> pEncoded;
    MakeWideStringFromChars(pEncoded, text.data(), int32_t(text.size()));
    TRef<IWideString> pDecoded;
    pManager->DecodeString(pDecoded.Receive(), pEncoded.Get(), nullptr);
    TRef<IHttpHeader> pHeader;
    (void)CreateInstanceById(pHeader);
    CHECK(bool(pHeader));
    TRef<IWideString> pName;
    MakeWideString(pName, u"rsa-data");
    (void)pHeader->Add(pName.Get(), pEncoded.Get(), 0);
    int32_t nFlag = -1;
    (void)pHeader->Unpack(pManager.Get(), &nFlag);
    CHECK(nFlag == 1);
    return 0;
}
