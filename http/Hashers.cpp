// Hashers.cpp: COrlimMD5 and COrlimSHA over OpenSSL's EVP digests.
#include "http/Hashers.h"

#include <cstring>

#include <openssl/evp.h>

#include "core/IStream.h"
#include "kernel/StringRef.h"

namespace {

// The digest as a new wide string of upper-case hexadecimal digits; null when none can be made.
void DigestToWide(IWideString** ppOut, const uint8_t* pDigest, int32_t nBytes) noexcept {
    char16_t szHex[2 * COrlimSHA::kMaxDigestSize];
    BytesToUpperHex(pDigest, nBytes, szHex);
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, szHex, 2 * nBytes);
    *ppOut = pText.Detach();
}

}  // namespace

void BytesToUpperHex(const uint8_t* pBytes, int32_t nBytes, char16_t* pOut) noexcept {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < nBytes; ++i) {
        *pOut++ = char16_t(kDigits[pBytes[i] >> 4]);
        *pOut++ = char16_t(kDigits[pBytes[i] & 0x0F]);
    }
}

// ---------------------------------------------------------------------------------------------
// COrlimMD5
// ---------------------------------------------------------------------------------------------

COrlimMD5::~COrlimMD5() { EVP_MD_CTX_free(m_pContext); }

IObject* COrlimMD5::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimMD5:
        case IID_Object:
            return Iface<IOrlimMD5>();
        default:
            return ClassInfoFor(nId);
    }
}

bool COrlimMD5::Begin() noexcept {
    if (!m_pContext) m_pContext = EVP_MD_CTX_new();
    if (!m_pContext || EVP_DigestInit_ex(m_pContext, EVP_md5(), nullptr) != 1) {
        m_eState = EState::Broken;
        return false;
    }
    m_eState = EState::Hashing;
    return true;
}

int32_t COrlimMD5::Update(const void* pData, int32_t nLength) {
    if (m_eState == EState::Idle && !Begin()) return XRES_FAIL;
    if (m_eState == EState::Broken) return XRES_FAIL;
    if (nLength <= 0) return XRES_OK;
    if (!pData) return XRES_INVALIDARG;
    if (EVP_DigestUpdate(m_pContext, pData, size_t(nLength)) != 1) {
        m_eState = EState::Broken;
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t COrlimMD5::UpdateText(IWideString* pText, int32_t nCodePage) {
    if (!pText) return XRES_FAIL;
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, pText->m_pChars, nCodePage, pText->m_nLength);
    if (!pBytes) return XRES_FAIL;
    return Update(pBytes->m_pChars, pBytes->m_nLength);
}

int32_t COrlimMD5::Finish(uint8_t (&rgDigest)[kDigestSize]) noexcept {
    if (m_eState == EState::Idle) (void)Begin();
    const bool bOk = m_eState == EState::Hashing && EVP_DigestFinal_ex(m_pContext, rgDigest, nullptr) == 1;
    m_eState = EState::Idle;
    return bOk ? XRES_OK : XRES_FAIL;
}

int32_t COrlimMD5::Final(uint8_t* pDigest) {
    uint8_t rgDigest[kDigestSize];
    const int32_t nResult = Finish(rgDigest);
    if (nResult == XRES_OK && pDigest) std::memcpy(pDigest, rgDigest, kDigestSize);
    return nResult;
}

void COrlimMD5::FinalHex(IWideString** ppOut) {
    uint8_t rgDigest[kDigestSize];
    const int32_t nResult = Finish(rgDigest);
    if (!ppOut) return;
    *ppOut = nullptr;
    if (nResult == XRES_OK) DigestToWide(ppOut, rgDigest, kDigestSize);
}

int32_t COrlimMD5::FinalToStream(IDestStream* pDest) {
    uint8_t rgDigest[kDigestSize];
    const int32_t nResult = Finish(rgDigest);
    if (!pDest) return XRES_INVALIDARG;
    if (nResult != XRES_OK) return nResult;
    return pDest->Write(rgDigest, kDigestSize);
}

// ---------------------------------------------------------------------------------------------
// COrlimSHA
// ---------------------------------------------------------------------------------------------

COrlimSHA::~COrlimSHA() {
    EVP_MD_CTX_free(m_pFinalContext);
    EVP_MD_CTX_free(m_pContext);
}

IObject* COrlimSHA::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSHA:
        case IID_Object:
            return Iface<IOrlimSHA>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimSHA::Init(int32_t nBits) {
    m_nDigestSize = 0;
    const EVP_MD* pAlgorithm = nullptr;
    switch (nBits) {
        case 160: pAlgorithm = EVP_sha1(); break;
        case 224: pAlgorithm = EVP_sha224(); break;
        case 256: pAlgorithm = EVP_sha256(); break;
        case 512: pAlgorithm = EVP_sha512(); break;
        default: return XRES_INVALIDARG;
    }
    if (!m_pContext) m_pContext = EVP_MD_CTX_new();
    if (!pAlgorithm || !m_pContext || EVP_DigestInit_ex(m_pContext, pAlgorithm, nullptr) != 1) return XRES_FAIL;
    m_nDigestSize = nBits / 8;
    return XRES_OK;
}

void COrlimSHA::Update(const void* pData, int32_t nLength) {
    if (m_nDigestSize == 0 || nLength <= 0 || !pData) return;
    if (EVP_DigestUpdate(m_pContext, pData, size_t(nLength)) != 1) m_nDigestSize = 0;
}

bool COrlimSHA::Finish(uint8_t (&rgDigest)[kMaxDigestSize]) noexcept {
    if (m_nDigestSize == 0) return false;
    if (!m_pFinalContext) m_pFinalContext = EVP_MD_CTX_new();
    if (!m_pFinalContext || EVP_MD_CTX_copy_ex(m_pFinalContext, m_pContext) != 1 ||
        EVP_DigestFinal_ex(m_pFinalContext, rgDigest, nullptr) != 1) {
        m_nDigestSize = 0;
        return false;
    }
    return true;
}

void COrlimSHA::Final(uint8_t* pDigest) {
    uint8_t rgDigest[kMaxDigestSize];
    if (pDigest && Finish(rgDigest)) std::memcpy(pDigest, rgDigest, size_t(m_nDigestSize));
}

void COrlimSHA::FinalText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    uint8_t rgDigest[kMaxDigestSize];
    if (Finish(rgDigest)) DigestToWide(ppOut, rgDigest, m_nDigestSize);
}
