// HttpCryptors.cpp: RC4, Raiden, XOR and the self-checking RC4 cryptor.
#include "http/HttpCryptors.h"

#include <cstring>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimMD5.h"
#include "core/IWideString.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {

void SetName(IWideString** ppOut, const char16_t* pszName) {
    TRef<IWideString> p;
    MakeWideString(p, pszName);
    *ppOut = p.Detach();
}

uint32_t ReadLE32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteLE32(uint8_t* p, uint32_t n) noexcept {
    p[0] = uint8_t(n);
    p[1] = uint8_t(n >> 8);
    p[2] = uint8_t(n >> 16);
    p[3] = uint8_t(n >> 24);
}

// XORs byte i of nSize bytes with key byte (i mod nKeySize); nKeySize >= 1.
void XorWithKey(uint8_t* pData, size_t nSize, const uint8_t* pKey, int32_t nKeySize) noexcept {
    size_t k = 0;
    for (size_t i = 0; i < nSize; ++i) {
        pData[i] ^= pKey[k];
        if (++k == size_t(nKeySize)) k = 0;
    }
}

// A new empty buffer in place of the caller's: what a failed decipher leaves behind, so no byte
// of a text or body that did not decipher reaches the caller.
void ReplaceByEmpty(TRef<IOrlimDataBuffer>& rBuffer) {
    TRef<IOrlimDataBuffer> pEmpty;
    MakeDataBuffer(pEmpty.Receive(), SConstByteSpan{nullptr, 0});
    rBuffer = std::move(pEmpty);
}

// The 16-byte MD5 digest of nSize bytes. False when no hasher can be had.
bool Md5Of(const uint8_t* pData, int32_t nSize, uint8_t (&rgDigest)[CSelfCheck::kDigestSize]) {
    TRef<IOrlimMD5> pMD5;
    if (!CreateInstanceById(pMD5)) return false;
    (void)pMD5->Update(pData, nSize);  // XRES_OK for any size >= 0
    return pMD5->Final(rgDigest) >= 0;
}

// A new RC4 cryptor (by its class name, as every user of the self-check format makes it) keyed
// with pKey; null when none can be made.
TRef<IOrlimHTTPCryptor> MakeRc4(IOrlimDataBuffer* pKey) {
    TRef<IOrlimHTTPCryptor> pRc4;
    IOrlimServices* pServices = g_pServices;
    if (!pServices) return pRc4;
    TRef<IClassInfo> pInfo;
    pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, "OrlimHTTPCryptorRC4", 0);
    pRc4 = QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
    if (pRc4) (void)pRc4->SetKey(pKey);  // RC4 accepts every non-null key
    return pRc4;
}

}  // namespace

void Rc4Apply(const uint8_t* pKey, int32_t nKeySize, uint8_t* pData, size_t nSize) noexcept {
    if (!pKey || nKeySize <= 0 || !pData) return;
    // The state is kept in 32-bit cells: byte cells make every access a partial-register load
    // and run markedly slower on x86-64. Every value stays below 256.
    uint32_t s[256];
    for (uint32_t i = 0; i < 256; ++i) s[i] = i;
    uint32_t j = 0;
    int32_t k = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t t = s[i];
        j = (j + t + pKey[k]) & 0xff;
        if (++k == nKeySize) k = 0;
        s[i] = s[j];
        s[j] = t;
    }
    uint32_t x = 0;
    uint32_t y = 0;
    for (size_t n = 0; n < nSize; ++n) {
        x = (x + 1) & 0xff;
        const uint32_t tx = s[x];
        y = (y + tx) & 0xff;
        const uint32_t ty = s[y];
        s[x] = ty;
        s[y] = tx;
        pData[n] ^= uint8_t(s[(tx + ty) & 0xff]);
    }
}

SRaidenKey RaidenKeyFromBytes(const uint8_t* pKey16) noexcept {
    // Words 1 and 2 change places against the published reference: that is the order every peer
    // of this protocol keys the cipher with.
    return SRaidenKey{{ReadLE32(pKey16), ReadLE32(pKey16 + 8), ReadLE32(pKey16 + 4), ReadLE32(pKey16 + 12)}};
}

namespace {

// The next round key; the shift count is taken modulo 32, as the reference's x86 shift does.
inline uint32_t RaidenNextSubkey(uint32_t (&k)[4], int i) noexcept {
    k[i % 4] = (k[0] + k[1]) + ((k[2] + k[3]) ^ (k[0] << (k[2] & 31)));
    return k[i % 4];
}

inline uint32_t RaidenMix(uint32_t sk, uint32_t b) noexcept { return ((sk + b) << 9) ^ ((sk - b) ^ ((sk + b) >> 14)); }

}  // namespace

void RaidenEncipherBlock(const SRaidenKey& key, uint8_t* pBlock) noexcept {
    uint32_t b0 = ReadLE32(pBlock);
    uint32_t b1 = ReadLE32(pBlock + 4);
    uint32_t k[4] = {key.rgWords[0], key.rgWords[1], key.rgWords[2], key.rgWords[3]};
    for (int i = 0; i < 16; ++i) {
        const uint32_t sk = RaidenNextSubkey(k, i);
        b0 += RaidenMix(sk, b1);
        b1 += RaidenMix(sk, b0);
    }
    WriteLE32(pBlock, b0);
    WriteLE32(pBlock + 4, b1);
}

void RaidenDecipherBlock(const SRaidenKey& key, uint8_t* pBlock) noexcept {
    uint32_t b0 = ReadLE32(pBlock);
    uint32_t b1 = ReadLE32(pBlock + 4);
    uint32_t k[4] = {key.rgWords[0], key.rgWords[1], key.rgWords[2], key.rgWords[3]};
    uint32_t rgSubkeys[16];
    for (int i = 0; i < 16; ++i) rgSubkeys[i] = RaidenNextSubkey(k, i);
    for (int i = 15; i >= 0; --i) {
        b1 -= RaidenMix(rgSubkeys[i], b0);
        b0 -= RaidenMix(rgSubkeys[i], b1);
    }
    WriteLE32(pBlock, b0);
    WriteLE32(pBlock + 4, b1);
}

// RC4 --------------------------------------------------------------------------------------------

void COrlimHTTPCryptorRC4::GetAlgorithmName(IWideString** ppOut) { SetName(ppOut, u"rc4"); }

int32_t COrlimHTTPCryptorRC4::Encrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    if (!rBuffer || !m_pKey) return XRES_OK;
    SConstByteSpan key{};
    m_pKey->GetConstSpan(&key);
    if (key.nSize <= 0) return XRES_OK;
    SByteSpan data{};
    rBuffer->GetSpan(&data);
    // The key may be the very buffer being enciphered: schedule from a copy.
    uint8_t rgKey[256];
    const int32_t nKey = key.nSize < 256 ? key.nSize : 256;  // bytes past 256 never reach the schedule
    std::memcpy(rgKey, key.pData, size_t(nKey));
    Rc4Apply(rgKey, nKey, data.pData, size_t(data.nSize));
    return XRES_OK;
}

int32_t COrlimHTTPCryptorRC4::Decrypt(TRef<IOrlimDataBuffer>& rBuffer) { return Encrypt(rBuffer); }

// Raiden -----------------------------------------------------------------------------------------

void COrlimHTTPCryptorRaiden::GetAlgorithmName(IWideString** ppOut) { SetName(ppOut, u"3des"); }

int32_t COrlimHTTPCryptorRaiden::Encrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    if (!rBuffer || !m_pKey) return XRES_FAIL;
    SConstByteSpan key{};
    m_pKey->GetConstSpan(&key);
    if (key.nSize < kMinKeySize) return XRES_FAIL;
    SConstByteSpan data{};
    rBuffer->GetConstSpan(&data);
    const int64_t nPadded = RaidenPaddedSize(data.nSize);
    if (nPadded > kMaxDataBufferSize) return XRES_FAIL;
    TRef<IOrlimDataBuffer> pOut;
    MakeDataBuffer(pOut.Receive(), SConstByteSpan{nullptr, 0});
    if (!pOut || pOut->SetSize(int32_t(nPadded)) < 0) return XRES_FAIL;
    rBuffer->GetConstSpan(&data);  // the key may be this buffer: read both again after allocating
    m_pKey->GetConstSpan(&key);
    uint8_t* p = pOut->GetData();
    if (data.nSize > 0) std::memcpy(p, data.pData, size_t(data.nSize));
    const int32_t nTrailer = int32_t(nPadded) - 4;
    for (int32_t i = data.nSize; i < nTrailer; ++i) p[i] = uint8_t(i - data.nSize + 1);
    WriteLE32(p + nTrailer, uint32_t(data.nSize));
    XorWithKey(p, size_t(nPadded), key.pData, key.nSize);
    const SRaidenKey blockKey = RaidenKeyFromBytes(key.pData);
    for (int64_t i = 0; i < nPadded; i += 8) RaidenEncipherBlock(blockKey, p + i);
    rBuffer = std::move(pOut);
    return XRES_OK;
}

int32_t COrlimHTTPCryptorRaiden::Decrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    if (!rBuffer || !m_pKey) return XRES_FAIL;
    SConstByteSpan key{};
    m_pKey->GetConstSpan(&key);
    if (key.nSize < kMinKeySize) return XRES_FAIL;
    SConstByteSpan data{};
    rBuffer->GetConstSpan(&data);
    const int32_t n = data.nSize;
    if (n < 4) {
        ReplaceByEmpty(rBuffer);
        return XRES_FAIL;
    }
    // Work on a copy: the caller's buffer (which may also be the key) stays as it was.
    TRef<IOrlimDataBuffer> pWork;
    MakeDataBuffer(pWork.Receive(), data);
    if (!pWork) return XRES_FAIL;
    m_pKey->GetConstSpan(&key);
    uint8_t* p = pWork->GetData();
    const SRaidenKey blockKey = RaidenKeyFromBytes(key.pData);
    for (int32_t i = 0; i + 8 <= n; i += 8) RaidenDecipherBlock(blockKey, p + i);
    XorWithKey(p, size_t(n), key.pData, key.nSize);
    const uint32_t d = ReadLE32(p + n - 4);
    // The trailer must name a length the padding explains: below n and at most 15 bytes short of it.
    if (d > 0 && d < uint32_t(n) && int64_t(d) > int64_t(n) - 16) {
        if (pWork->SetSize(int32_t(d)) < 0) return XRES_FAIL;
        rBuffer = std::move(pWork);
        return XRES_OK;
    }
    ReplaceByEmpty(rBuffer);
    return XRES_FAIL;
}

// XOR --------------------------------------------------------------------------------------------

void COrlimHTTPCryptorXOR::GetAlgorithmName(IWideString** ppOut) { SetName(ppOut, u"des"); }

int32_t COrlimHTTPCryptorXOR::Encrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    if (!rBuffer || !m_pKey) return XRES_OK;
    SConstByteSpan key{};
    m_pKey->GetConstSpan(&key);
    if (key.nSize <= 0) return XRES_OK;
    SByteSpan data{};
    rBuffer->GetSpan(&data);
    XorWithKey(data.pData, size_t(data.nSize), key.pData, key.nSize);
    return XRES_OK;
}

int32_t COrlimHTTPCryptorXOR::Decrypt(TRef<IOrlimDataBuffer>& rBuffer) { return Encrypt(rBuffer); }

// Self-checking RC4 ------------------------------------------------------------------------------

void CSelfCheck::GetAlgorithmName(IWideString** ppOut) { SetName(ppOut, u"rc4md5"); }

int32_t CSelfCheck::SetKey(IOrlimDataBuffer* pKey) {
    CAutoLock lock(ObjectLock());
    m_pDigestKey = nullptr;
    if (!pKey) return XRES_OK;
    SConstByteSpan key{};
    pKey->GetConstSpan(&key);
    uint8_t rgDigest[kDigestSize];
    if (!Md5Of(key.pData, key.nSize, rgDigest)) return XRES_FAIL;
    MakeDataBuffer(m_pDigestKey.Receive(), SConstByteSpan{rgDigest, kDigestSize});
    return m_pDigestKey ? XRES_OK : XRES_FAIL;
}

int32_t CSelfCheck::Encrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    if (!rBuffer || !m_pDigestKey || m_pDigestKey->GetSize() <= 0) return XRES_OK;
    const int32_t nSize = rBuffer->GetSize();
    if (nSize > kMaxDataBufferSize - kDigestSize) return XRES_FAIL;
    uint8_t rgDigest[kDigestSize];
    if (!Md5Of(rBuffer->GetDataConst(), nSize, rgDigest)) return XRES_FAIL;
    TRef<IOrlimHTTPCryptor> pRc4 = MakeRc4(m_pDigestKey.Get());
    if (!pRc4) return XRES_FAIL;
    if (rBuffer->SetSize(nSize + kDigestSize) < 0) return XRES_FAIL;
    std::memcpy(rBuffer->GetData() + nSize, rgDigest, kDigestSize);
    const int32_t nResult = pRc4->Encrypt(rBuffer);
    (void)rBuffer->SeekFromEnd(-int64_t(rBuffer->GetSize()));  // always inside the buffer
    return nResult;
}

int32_t CSelfCheck::Decrypt(TRef<IOrlimDataBuffer>& rBuffer) {
    CAutoLock lock(ObjectLock());
    if (!rBuffer || !m_pDigestKey || m_pDigestKey->GetSize() <= 0) return XRES_OK;
    TRef<IOrlimHTTPCryptor> pRc4 = MakeRc4(m_pDigestKey.Get());
    if (!pRc4) return XRES_FAIL;
    (void)pRc4->Decrypt(rBuffer);  // RC4 always succeeds
    const int32_t nSize = rBuffer->GetSize();
    if (nSize < kDigestSize) return XRES_FAIL;
    uint8_t rgDigest[kDigestSize];
    if (!Md5Of(rBuffer->GetDataConst(), nSize - kDigestSize, rgDigest)) return XRES_FAIL;
    if (std::memcmp(rgDigest, rBuffer->GetDataConst() + nSize - kDigestSize, kDigestSize) != 0) return XRES_FAIL;
    return rBuffer->SetSize(nSize - kDigestSize);
}
