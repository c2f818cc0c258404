// HttpCryptoProtocol.cpp: the key agreement, session and per-request encryption steps of the HTTP
// encryption layer.
#include "http/HttpCryptoProtocol.h"

#include <cstring>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "http/HttpCryptoManager.h"
#include "http/HttpRequest.h"
#include "http/IHttpHeader.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/OsRandom.h"

namespace {

constexpr int32_t kCodePageAnsi = 0;

TRef<IWideString> Text(const char16_t* psz) {
    TRef<IWideString> p;
    MakeWideString(p, psz);
    return p;
}

TRef<IWideString> Text(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

std::u16string Plain(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

TRef<IWideString> HeaderValue(IHttpHeader* pHeader, const char16_t* pszName) {
    TRef<IWideString> p;
    pHeader->Get(p.Receive(), Text(pszName).Get());
    return p;
}

bool EqualsText(IWideString* p, const char16_t* psz) { return p && Plain(p) == psz; }

// Decimal digits only, at most 2^32 - 1. A number from a peer in any other form is refused rather
// than read by the lenient number rules (a leading 0 would make it octal).
bool ParseDecimal32(IWideString* p, uint32_t* pnOut) {
    if (!p || p->m_nLength == 0 || p->m_nLength > 10) return false;
    uint64_t n = 0;
    for (int32_t i = 0; i < p->m_nLength; ++i) {
        const char16_t ch = p->m_pChars[i];
        if (ch < u'0' || ch > u'9') return false;
        n = n * 10 + uint64_t(ch - u'0');
    }
    if (n > 0xFFFFFFFFu) return false;
    *pnOut = uint32_t(n);
    return true;
}

TRef<IWideString> DecimalText(uint32_t n) {
    TRef<IWideString> p;
    UIntToWideString(p, n);
    return p;
}

// A secret exponent: |r| for a random signed 32-bit r, never 0 (which would make every value 1).
int32_t DrawSecret(uint32_t* pnOut) {
    for (;;) {
        int32_t nResult = XRES_OK;
        const int32_t r = int32_t(COsRandom::Next32(&nResult));
        if (nResult < 0) return nResult;
        const uint32_t x = r < 0 ? uint32_t(0) - uint32_t(r) : uint32_t(r);
        if (x != 0) {
            *pnOut = x;
            return XRES_OK;
        }
    }
}

// The session key: the shared value as 4 bytes, least significant first.
TRef<IOrlimDataBuffer> SessionKey(uint32_t nShared) {
    const uint8_t rgKey[4] = {uint8_t(nShared), uint8_t(nShared >> 8), uint8_t(nShared >> 16), uint8_t(nShared >> 24)};
    TRef<IOrlimDataBuffer> p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{rgKey, 4});
    return p;
}

// The bytes of a key text in the ANSI code page, as a new buffer.
TRef<IOrlimDataBuffer> AnsiKey(const std::u16string& key) {
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, key.data(), kCodePageAnsi, int32_t(key.size()));
    TRef<IOrlimDataBuffer> p;
    if (pBytes) {
        MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(pBytes->m_pChars), pBytes->m_nLength});
    }
    return p;
}

TRef<IOrlimHTTPCryptor> RaidenCryptor() {
    TRef<IClassInfo> pInfo;
    if (g_pServices) g_pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, "OrlimHTTPCryptorRaiden", 0);
    return QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
}

int32_t SetContentLength(IHttpHeader* pHeader, int32_t nSize) {
    TRef<IWideString> pLength;
    IntToWideString(pLength, nSize);
    return pHeader->Set(Text(u"Content-Length").Get(), pLength.Get(), 0);
}

}  // namespace

int32_t MakeHttpRandomText(std::u16string& rOut, int32_t nLength, const char16_t* pszAlphabet) {
    rOut.clear();
    const size_t nAlphabet = pszAlphabet ? std::char_traits<char16_t>::length(pszAlphabet) : 0;
    if (nLength < 0 || nAlphabet == 0 || nAlphabet > 256) return XRES_INVALIDARG;
    // Bytes at or above the largest multiple of the alphabet size are drawn again, so every
    // character is equally likely.
    const uint32_t nLimit = uint32_t(256 / nAlphabet * nAlphabet);
    uint8_t rgBytes[64];
    while (int32_t(rOut.size()) < nLength) {
        const int32_t nResult = COsRandom::Fill(rgBytes, int32_t(sizeof(rgBytes)));
        if (nResult < 0) {
            rOut.clear();
            return nResult;
        }
        for (uint8_t b : rgBytes) {
            if (b >= nLimit) continue;
            rOut.push_back(pszAlphabet[b % nAlphabet]);
            if (int32_t(rOut.size()) == nLength) break;
        }
    }
    return XRES_OK;
}

int32_t MakeHttpRandomTarget(std::u16string& rOut, int32_t nBelow) {
    int32_t nResult = XRES_OK;
    int32_t n = nBelow > 0 ? int32_t(COsRandom::Next32(&nResult) % uint32_t(nBelow)) : 0;
    if (nResult < 0) return nResult;
    if (n < 6) n = 5;
    nResult = MakeHttpRandomText(rOut, n, kHttpRandomAlphabet);
    if (nResult < 0) return nResult;
    rOut.insert(rOut.begin(), u'/');
    return XRES_OK;
}

// Key agreement ----------------------------------------------------------------------------------

int32_t AddHttpKeyOffer(IHttpHeader* pHeader, IOrlimHTTPCryptoManager* pManager, uint32_t* pnSecret) {
    if (!pHeader || !pManager || !pnSecret) return XRES_INVALIDARG;
    TRef<IEnumerator> pNames;
    pManager->GetCryptorNames(pNames.Receive());
    if (!pNames) return XRES_FAIL;
    std::u16string offer;
    while (pNames->MoveNext()) {
        // Every name is followed by one space, the last one too: peers split at each space.
        offer += Plain(QueryAs<IWideString>(pNames->Current()));
        offer += u' ';
    }
    if (offer.empty()) return XRES_FAIL;
    uint32_t x = 0;
    const int32_t nResult = DrawSecret(&x);
    if (nResult < 0) return nResult;
    const uint32_t g = HttpCryptoFindPrimitiveRoot(kHttpCryptoModulus);
    const uint32_t q = HttpCryptoPowMod(g, x, kHttpCryptoModulus);
    (void)pHeader->Add(Text(u"X-K").Get(), Text(offer).Get(), 0);
    (void)pHeader->Add(Text(u"X-E").Get(), Text(u"rsa").Get(), 0);
    (void)pHeader->Add(Text(u"X-q").Get(), DecimalText(q).Get(), 0);
    (void)pHeader->Add(Text(u"X-A").Get(), DecimalText(kHttpCryptoModulus).Get(), 0);
    for (const char16_t* psz : {u"User-Agent", u"UA-OS", u"Authorization"}) (void)pHeader->Remove(Text(psz).Get());
    *pnSecret = x;
    return XRES_OK;
}

int32_t AcceptHttpKeyAnswer(IOrlimHTTPCryptoManager* pManager, uint32_t nSecret, int32_t nStatus, IHttpHeader* pAnswer) {
    if (!pManager || !pAnswer) return XRES_INVALIDARG;
    if (nStatus < 200 || nStatus > 299) return XRES_FAIL;
    uint32_t X = 0;
    if (!ParseDecimal32(HeaderValue(pAnswer, u"X-p").Get(), &X)) return XRES_FAIL;
    TRef<IOrlimHTTPCryptor> pCryptor;
    pManager->CreateCryptorByName(pCryptor.Receive(), HeaderValue(pAnswer, u"X-K").Get());
    if (!pCryptor) return XRES_FAIL;
    (void)pManager->SetCryptor(pCryptor.Get());
    TRef<IOrlimDataBuffer> pKey = SessionKey(HttpCryptoPowMod(X, nSecret, kHttpCryptoModulus));
    if (!pKey || pManager->SetKey(pKey.Get()) < 0) {
        (void)pManager->SetCryptor(nullptr);
        return XRES_FAIL;
    }
    return XRES_OK;
}

bool IsHttpKeyOffer(IHttpHeader* pHeader) { return pHeader && EqualsText(HeaderValue(pHeader, u"X-E").Get(), u"rsa"); }

int32_t AnswerHttpKeyOffer(IHttpHeader* pOffer, IHttpHeader* pAnswer, IOrlimHTTPCryptoManager** ppOut) {
    constexpr int32_t kRefused = 404;
    if (ppOut) *ppOut = nullptr;
    if (!pOffer || !pAnswer || !ppOut) return kRefused;
    uint32_t q = 0;
    uint32_t A = 0;
    if (!ParseDecimal32(HeaderValue(pOffer, u"X-q").Get(), &q) || !ParseDecimal32(HeaderValue(pOffer, u"X-A").Get(), &A)) {
        return kRefused;
    }
    // Only the modulus every client sends is served: another one would let a single request run
    // a root search over up to 2^32 candidates on a session thread.
    if (A != kHttpCryptoModulus || q == 0 || q >= A) return kRefused;
    TRef<IOrlimHTTPCryptoManager> pManager;
    if (!CreateInstanceById(pManager)) return kRefused;
    uint32_t y = 0;
    if (DrawSecret(&y) < 0) return kRefused;
    const uint32_t g = HttpCryptoFindPrimitiveRoot(A);
    const uint32_t Y = HttpCryptoPowMod(g, y, A);
    const uint32_t K = HttpCryptoPowMod(q, y, A);
    const std::u16string offer = Plain(HeaderValue(pOffer, u"X-K").Get());
    size_t nStart = 0;
    while (nStart <= offer.size()) {
        size_t nEnd = offer.find(u' ', nStart);
        if (nEnd == std::u16string::npos) nEnd = offer.size();
        const std::u16string name = offer.substr(nStart, nEnd - nStart);
        nStart = nEnd + 1;
        TRef<IOrlimHTTPCryptor> pCryptor;
        if (!name.empty()) pManager->CreateCryptorByName(pCryptor.Receive(), Text(name).Get());
        if (!pCryptor) continue;
        (void)pManager->SetCryptor(pCryptor.Get());
        TRef<IOrlimDataBuffer> pKey = SessionKey(K);
        if (!pKey) return kRefused;
        (void)pManager->SetKey(pKey.Get());  // every cryptor takes the key or one of its mixes
        TRef<IWideString> pChosen;
        pCryptor->GetAlgorithmName(pChosen.Receive());
        (void)pAnswer->Set(Text(u"X-p").Get(), DecimalText(Y).Get(), 0);
        (void)pAnswer->Set(Text(u"X-K").Get(), pChosen.Get(), 0);
        *ppOut = pManager.Detach();
        return 200;
    }
    return kRefused;
}

// Session encryption -----------------------------------------------------------------------------

int32_t EncryptHttpSessionRequest(IHttpRequest* pRequest, IOrlimHTTPCryptoManager* pManager, TRef<IOrlimDataBuffer>* pBody) {
    if (!pRequest || !pManager) return XRES_INVALIDARG;
    TRef<IWideString> pTarget;
    pRequest->GetTarget(pTarget.Receive());
    const std::u16string target = Plain(pTarget.Get());
    TRef<IWideString> pRest = Text(target.empty() ? std::u16string() : target.substr(1));
    TRef<IWideString> pEncoded;
    pManager->EncodeString(pEncoded.Receive(), pRest.Get(), nullptr);
    if (!pEncoded) return XRES_FAIL;
    (void)pRequest->SetTarget(Text(u"/" + Plain(pEncoded.Get())).Get());
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    if (!pHeader) return XRES_FAIL;
    int32_t nResult = pHeader->EncodeValues(pManager);
    if (nResult < 0) return nResult;
    if (pBody && *pBody) {
        nResult = pManager->Encrypt(*pBody);
        if (nResult < 0 || !*pBody) return XRES_FAIL;
        (void)SetContentLength(pHeader.Get(), (*pBody)->GetSize());
    }
    return XRES_OK;
}

int32_t DecryptHttpSessionRequest(IHttpRequest* pRequest, IOrlimHTTPCryptoManager* pManager) {
    if (!pRequest || !pManager) return XRES_INVALIDARG;
    TRef<IWideString> pTarget;
    pRequest->GetTarget(pTarget.Receive());
    const std::u16string target = Plain(pTarget.Get());
    TRef<IWideString> pDecoded;
    pManager->DecodeString(pDecoded.Receive(), Text(target.empty() ? std::u16string() : target.substr(1)).Get(), nullptr);
    const std::u16string decoded = u"/" + Plain(pDecoded.Get());
    (void)pRequest->SetTarget(Text(decoded).Get());
    // The path is taken as decoded, without unescaping; its ".." segments go all the same, so an
    // encoded target cannot reach above the folders a plain one can.
    std::u16string path = decoded.substr(0, decoded.find(u'?'));
    RemoveDotDot(path);
    (void)pRequest->SetPath(Text(path).Get());
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    return pHeader ? pHeader->DecodeValues(pManager) : XRES_OK;
}

int32_t DecryptHttpRequestBody(IOrlimHTTPCryptoManager* pManager, TRef<IOrlimDataBuffer>& rBody) {
    if (!pManager || !rBody) return XRES_INVALIDARG;
    // Decipher a copy: a cipher that checks its input empties the buffer when the check fails.
    SConstByteSpan received{};
    rBody->GetConstSpan(&received);
    TRef<IOrlimDataBuffer> pWork;
    MakeDataBuffer(pWork.Receive(), received);
    if (!pWork) return XRES_FAIL;
    if (pManager->Decrypt(pWork) < 0 || !pWork) return XRES_FAIL;
    rBody = std::move(pWork);
    return XRES_OK;
}

int32_t EncryptHttpAnswer(IOrlimHTTPCryptoManager* pManager, IHttpHeader* pHeader, TRef<IOrlimDataBuffer>& rBody) {
    if (!pManager || !pHeader) return XRES_INVALIDARG;
    const int32_t nSize = rBody ? rBody->GetSize() : 0;
    bool bEnciphered = false;
    if (nSize >= 1 && nSize <= kHttpMaxEncipheredBody) {
        TRef<IOrlimDataBuffer> pWork = rBody;
        if (pManager->Encrypt(pWork) >= 0 && pWork) {
            rBody = std::move(pWork);
            (void)SetContentLength(pHeader, rBody->GetSize());
            bEnciphered = true;
        }
    }
    if (!bEnciphered) (void)pHeader->Set(Text(kHttpNoCryptDataHeader).Get(), Text(u"true").Get(), 0);
    return pHeader->EncodeValues(pManager);
}

int32_t DecryptHttpAnswer(IOrlimHTTPCryptoManager* pManager, IHttpHeader* pHeader, TRef<IOrlimDataBuffer>& rBody) {
    if (!pManager || !pHeader) return XRES_INVALIDARG;
    const int32_t nResult = pHeader->DecodeValues(pManager);
    if (nResult < 0) return nResult;
    if (HeaderValue(pHeader, kHttpNoCryptDataHeader) || !rBody) return XRES_OK;
    return pManager->Decrypt(rBody);
}

// Per-request key --------------------------------------------------------------------------------

int32_t EncryptHttpRequestWithOwnKey(IHttpRequest* pRequest, TRef<IOrlimHTTPCryptoManager>& rSessionManager,
                                     TRef<IOrlimDataBuffer>* pBody) {
    if (!pRequest) return XRES_INVALIDARG;
    TRef<IOrlimHTTPCryptor> pCryptor = RaidenCryptor();
    if (!pCryptor) return XRES_FAIL;
    if (!rSessionManager && !CreateInstanceById(rSessionManager)) return XRES_FAIL;
    std::u16string key;
    int32_t nResult = MakeHttpRandomText(key, 32, kHttpRequestKeyAlphabet);
    if (nResult < 0) return nResult;
    TRef<IOrlimDataBuffer> pKey = AnsiKey(key);
    if (!pKey || pCryptor->SetKey(pKey.Get()) < 0) return XRES_FAIL;
    (void)rSessionManager->SetCryptor(pCryptor.Get());
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    if (!pHeader) return XRES_FAIL;
    // The body is enciphered before packing, so the "Content-Length" kept beside the block is the
    // length actually sent; servers decipher the body of every request that carries a key.
    if (pBody && *pBody) {
        nResult = pCryptor->Encrypt(*pBody);
        if (nResult < 0 || !*pBody) return XRES_FAIL;
        (void)SetContentLength(pHeader.Get(), (*pBody)->GetSize());
    }
    TRef<IWideString> pTarget;
    pRequest->GetTarget(pTarget.Receive());
    (void)pHeader->Add(Text(u"http-crypto-path").Get(), pTarget ? pTarget.Get() : Text(u"/").Get(), 0);
    nResult = pHeader->Pack(rSessionManager.Get(), 1);
    if (nResult < 0) return nResult;
    (void)pHeader->Add(Text(u"md5").Get(), Text(key).Get(), 0);
    int32_t nNameResult = XRES_OK;
    const int32_t nLength = int32_t(COsRandom::Next32(&nNameResult) % 20) + 10;
    if (nNameResult < 0) return nNameResult;
    std::u16string name;
    nResult = MakeHttpRandomText(name, nLength, kHttpRandomAlphabet);
    if (nResult < 0) return nResult;
    (void)pRequest->SetTarget(Text(u"/" + name).Get());
    return XRES_OK;
}
