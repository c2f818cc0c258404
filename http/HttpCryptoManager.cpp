// HttpCryptoManager.cpp: COrlimHTTPCryptoManager: key mixing, the cryptor catalogue, text encoding
// and the number theory of the key agreement.
#include "http/HttpCryptoManager.h"

#include <cstring>
#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimUStringNoCaseComparator.h"
#include "core/IWideString.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {

constexpr char16_t kEncodedPrefix[] = u"EnCoDe";
constexpr int32_t kEncodedPrefixLength = 6;
// SetKey gives the cryptor the key and up to seven mixes of it.
constexpr int32_t kSetKeyTries = 8;
// No registry holds more cryptor kinds than this; the walk stops there whatever the factory says.
constexpr Kind kMaxCryptorKinds = 64;
constexpr int32_t kCodePageUtf8 = 65001;
constexpr int32_t kCodePageAnsi = 0;

bool StartsWithPrefix(IWideString* pText) {
    return pText->m_nLength >= kEncodedPrefixLength &&
           std::memcmp(pText->m_pChars, kEncodedPrefix, sizeof(char16_t) * kEncodedPrefixLength) == 0;
}

void SetSame(IWideString** ppOut, IWideString* pText) { *ppOut = TRef<IWideString>(pText).Detach(); }

}  // namespace

void MixHttpCryptoKey(const uint8_t* pKey, int32_t nSize, std::vector<uint8_t>& rOut) {
    rOut.clear();
    if (!pKey || nSize <= 0) return;
    const size_t n = size_t(nSize);
    const size_t nPart = n * (n + 1) / 2;
    rOut.reserve(2 * nPart + 1);
    for (size_t i = n, nPass = 0; i >= 1; --i, ++nPass) {
        for (size_t j = 0; j < i; ++j) {
            const uint8_t b = uint8_t(i + pKey[j]);
            rOut.push_back((nPass & 1) ? uint8_t(~b) : b);
        }
    }
    uint8_t nSum = 0;
    for (size_t j = 0; j < n; ++j) nSum = uint8_t(nSum + pKey[j]);
    for (size_t m = nPart; m-- > 0;) rOut.push_back(uint8_t(nSum ^ rOut[m]));
    rOut.push_back(uint8_t(~pKey[n / 2]));
}

uint32_t HttpCryptoPowMod(uint32_t nBase, uint32_t nExponent, uint32_t nModulus) noexcept {
    if (nExponent == 0) return 1;
    if (nModulus == 0) return 0;
    // Both factors stay below 2^32, so every product fits 64 bits for any 32-bit modulus.
    uint64_t r = 1;
    uint64_t c = nBase % nModulus;
    while (nExponent != 0) {
        if (nExponent & 1) {
            r = (c * r) % nModulus;
            --nExponent;
        } else {
            c = (c * c) % nModulus;
            nExponent >>= 1;
        }
    }
    return uint32_t(r);
}

uint32_t HttpCryptoFindPrimitiveRoot(uint32_t nModulus) noexcept {
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    if (nModulus < 2) return kNone;
    uint32_t rgFactors[32];  // distinct primes of a 32-bit number: at most 9
    int32_t nFactors = 0;
    uint64_t nRest = nModulus - 1;
    for (uint64_t d = 2; d * d <= nRest; ++d) {
        if (nRest % d != 0) continue;
        rgFactors[nFactors++] = uint32_t(d);
        while (nRest % d == 0) nRest /= d;
    }
    if (nRest > 1) rgFactors[nFactors++] = uint32_t(nRest);
    for (uint64_t i = 2; i <= nModulus; ++i) {
        bool bRoot = true;
        for (int32_t f = 0; f < nFactors && bRoot; ++f) {
            bRoot = HttpCryptoPowMod(uint32_t(i), (nModulus - 1) / rgFactors[f], nModulus) != 1;
        }
        if (bRoot) return uint32_t(i);
    }
    return kNone;
}

COrlimHTTPCryptoManager::COrlimHTTPCryptoManager() noexcept { (void)CreateInstanceById(m_pBase64); }

IObject* COrlimHTTPCryptoManager::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpCryptoManager:
        case IID_HttpCryptor:
        case IID_Object:
            return Iface<IOrlimHTTPCryptoManager>();
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimHTTPCryptoManager::GetAlgorithmName(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    if (m_pCryptor) {
        m_pCryptor->GetAlgorithmName(ppOut);
        return;
    }
    TRef<IWideString> p;
    MakeWideString(p, u"NULL");
    *ppOut = p.Detach();
}

int32_t COrlimHTTPCryptoManager::SetKey(IOrlimDataBuffer* pKey) {
    CAutoLock lock(ObjectLock());
    if (!m_pCryptor || !pKey) return XRES_FAIL;
    TRef<IOrlimDataBuffer> pTry(pKey);
    std::vector<uint8_t> mixed;
    for (int32_t nTry = 0; nTry < kSetKeyTries; ++nTry) {
        if (m_pCryptor->SetKey(pTry.Get()) == XRES_OK) return XRES_OK;
        SConstByteSpan key{};
        pTry->GetConstSpan(&key);
        // An empty key has nothing to mix, and a huge one would only grow past any use.
        const int64_t nNext = int64_t(key.nSize) * (int64_t(key.nSize) + 1) + 1;
        if (key.nSize <= 0 || nNext > kMaxHttpMixedKey) return XRES_FAIL;
        MixHttpCryptoKey(key.pData, key.nSize, mixed);
        TRef<IOrlimDataBuffer> pNext;
        MakeDataBuffer(pNext.Receive(), SConstByteSpan{mixed.data(), int32_t(mixed.size())});
        if (!pNext) return XRES_FAIL;
        pTry = std::move(pNext);
    }
    return XRES_FAIL;
}

int32_t COrlimHTTPCryptoManager::Encrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    return m_pCryptor ? m_pCryptor->Encrypt(rBuffer) : XRES_FAIL;
}

int32_t COrlimHTTPCryptoManager::Decrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    return m_pCryptor ? m_pCryptor->Decrypt(rBuffer) : XRES_FAIL;
}

IOrlimSmartArray* COrlimHTTPCryptoManager::CryptorNamesLocked() {
    AssertObjectLockHeld();
    if (m_pCryptorNames) return m_pCryptorNames.Get();
    TRef<IOrlimSmartArray> pNames;
    if (!CreateInstanceById(pNames)) return nullptr;
    for (Kind nKind = 0; nKind < kMaxCryptorKinds; ++nKind) {
        TRef<IOrlimHTTPCryptor> pCryptor;
        if (!CreateInstanceById(pCryptor, nKind)) break;
        TRef<IWideString> pName;
        pCryptor->GetAlgorithmName(pName.Receive());
        // A kind without a name would shift every later index off its kind.
        if (!pName || pNames->Add(pName.Get()) < 0) break;
    }
    m_pCryptorNames = std::move(pNames);
    return m_pCryptorNames.Get();
}

void COrlimHTTPCryptoManager::GetCryptorNames(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (IOrlimSmartArray* pNames = CryptorNamesLocked()) pNames->GetEnumerator(ppOut);
}

void COrlimHTTPCryptoManager::CreateCryptorByName(IOrlimHTTPCryptor** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName || pName->m_nLength == 0) return;
    TRef<IOrlimSmartArray> pNames;
    {
        CAutoLock lock(ObjectLock());
        pNames.Assign(CryptorNamesLocked());
    }
    TRef<IOrlimUStringNoCaseComparator> pNoCase;
    if (!pNames || !CreateInstanceById(pNoCase)) return;
    const int32_t nCount = pNames->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        IObject* pItem = nullptr;
        pNames->GetAt(&pItem, i);
        TRef<IObject> pHeld = TRef<IObject>::Adopt(pItem);
        if (!pHeld || pNoCase->Compare(pHeld.Get(), pName) != 0) continue;
        TRef<IOrlimHTTPCryptor> pCryptor;
        (void)CreateInstanceById(pCryptor, Kind(i));
        *ppOut = pCryptor.Detach();
        return;
    }
}

void COrlimHTTPCryptoManager::GetCryptor(IOrlimHTTPCryptor** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IOrlimHTTPCryptor>(m_pCryptor).Detach();
}

int32_t COrlimHTTPCryptoManager::SetCryptor(IOrlimHTTPCryptor* pCryptor) {
    // A manager as its own cryptor would call itself without end and never be released.
    if (pCryptor && static_cast<IObject*>(pCryptor) == static_cast<IObject*>(Iface<IOrlimHTTPCryptoManager>())) {
        return XRES_INVALIDARG;
    }
    TRef<IOrlimHTTPCryptor> pOld(pCryptor);
    {
        CAutoLock lock(ObjectLock());
        std::swap(pOld, m_pCryptor);
    }
    // The replaced cryptor is let go outside the lock: its last release may run its destructor.
    return XRES_OK;
}

TRef<IOrlimHTTPCryptor> COrlimHTTPCryptoManager::CryptorFor(IOrlimHTTPCryptor* pGiven) {
    if (pGiven) return TRef<IOrlimHTTPCryptor>(pGiven);
    CAutoLock lock(ObjectLock());
    return m_pCryptor;
}

void COrlimHTTPCryptoManager::EncodeString(IWideString** ppOut, IWideString* pText, IOrlimHTTPCryptor* pCryptor) {
    *ppOut = nullptr;
    TRef<IOrlimHTTPCryptor> pUse = CryptorFor(pCryptor);
    if (!pUse || !pText || StartsWithPrefix(pText) || !m_pBase64) return SetSame(ppOut, pText);
    TRef<INarrowString> pUtf8;
    WideToNarrowString(pUtf8, pText->m_pChars, kCodePageUtf8, pText->m_nLength);
    if (!pUtf8) return;
    TRef<IOrlimDataBuffer> pBuffer;
    MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(pUtf8->m_pChars), pUtf8->m_nLength});
    if (!pBuffer) return;
    (void)pUse->Encrypt(pBuffer);  // a cryptor that cannot run leaves the bytes as they are
    if (!pBuffer) return;
    SConstByteSpan bytes{};
    pBuffer->GetConstSpan(&bytes);
    TRef<INarrowString> pBytes;
    MakeNarrowStringFromChars(pBytes, reinterpret_cast<const char*>(bytes.pData), bytes.nSize);
    TRef<INarrowString> pBase64;
    m_pBase64->Encode(pBase64.Receive(), pBytes.Get());
    if (!pBase64) return;
    std::u16string result(kEncodedPrefix, kEncodedPrefixLength);
    result.reserve(size_t(kEncodedPrefixLength + pBase64->m_nLength));
    for (int32_t i = 0; i < pBase64->m_nLength; ++i) result.push_back(char16_t(uint8_t(pBase64->m_pChars[i])));
    TRef<IWideString> pOut;
    MakeWideStringFromChars(pOut, result.data(), int32_t(result.size()));
    *ppOut = pOut.Detach();
}

void COrlimHTTPCryptoManager::DecodeString(IWideString** ppOut, IWideString* pText, IOrlimHTTPCryptor* pCryptor) {
    *ppOut = nullptr;
    TRef<IOrlimHTTPCryptor> pUse = CryptorFor(pCryptor);
    if (!pUse || !pText || !StartsWithPrefix(pText) || !m_pBase64) return SetSame(ppOut, pText);
    TRef<INarrowString> pBase64;
    WideToNarrowString(pBase64, pText->m_pChars + kEncodedPrefixLength, kCodePageAnsi,
                       pText->m_nLength - kEncodedPrefixLength);
    if (!pBase64) return;
    TRef<INarrowString> pBytes;
    m_pBase64->Decode(pBytes.Receive(), pBase64.Get());
    if (!pBytes) return;
    TRef<IOrlimDataBuffer> pBuffer;
    MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(pBytes->m_pChars), pBytes->m_nLength});
    if (!pBuffer) return;
    (void)pUse->Decrypt(pBuffer);  // on failure the text is whatever the cryptor left
    if (!pBuffer) return;
    SConstByteSpan bytes{};
    pBuffer->GetConstSpan(&bytes);
    TRef<IWideString> pOut;
    if (bytes.nSize == 0) {
        MakeEmptyWideString(pOut);
    } else {
        NarrowToWideString(pOut, reinterpret_cast<const char*>(bytes.pData), kCodePageUtf8, bytes.nSize);
    }
    *ppOut = pOut.Detach();
}

uint32_t COrlimHTTPCryptoManager::PowMod(uint32_t nBase, uint32_t nExponent, uint32_t nModulus) {
    return HttpCryptoPowMod(nBase, nExponent, nModulus);
}

uint32_t COrlimHTTPCryptoManager::FindPrimitiveRoot(uint32_t nModulus) {
    return HttpCryptoFindPrimitiveRoot(nModulus);
}
