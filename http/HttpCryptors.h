// HttpCryptors.h: the four cryptors of the HTTP encryption layer (1170, kinds 0 to 3) and the ciphers
// behind them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/IOrlimDataBuffer.h"
#include "http/IOrlimHTTPCryptor.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "platform/XResult.h"

/// @name The ciphers, as plain routines (also used by the benchmarks and the fuzz targets)
/// @{
// XORs the RC4 key stream of rgKey (nKeySize >= 1 bytes, repeated through the key schedule) into
// nSize bytes at pData, from the first byte of the stream on.
void Rc4Apply(const uint8_t* pKey, int32_t nKeySize, uint8_t* pData, size_t nSize) noexcept;

// The Raiden key state: the first 16 key bytes as four little-endian words w0..w3, kept in the
// order w0, w2, w1, w3 (the order peers of this protocol use).
struct SRaidenKey {
    uint32_t rgWords[4];
};
SRaidenKey RaidenKeyFromBytes(const uint8_t* pKey16) noexcept;
// Enciphers or deciphers one 8-byte block in place (two little-endian words), 16 rounds.
void RaidenEncipherBlock(const SRaidenKey& key, uint8_t* pBlock) noexcept;
void RaidenDecipherBlock(const SRaidenKey& key, uint8_t* pBlock) noexcept;
// The enciphered size of nSize data bytes: room for the 4-byte length trailer, in whole blocks.
constexpr int64_t RaidenPaddedSize(int64_t nSize) noexcept { return ((nSize + 11) / 8) * 8; }
/// @}

// What every cryptor answers: IOrlimHTTPCryptor and IObject with itself, the class information
// otherwise.
template <Kind nKind, int32_t nImplementation>
class TOrlimHTTPCryptor
    : public TLockableObject<IOrlimHTTPCryptor, TClassInfo<IID_HttpCryptor, nKind, nImplementation>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_HttpCryptor || nId == IID_Object) return this->template Iface<IOrlimHTTPCryptor>();
        return this->ClassInfoFor(nId);
    }
};

// A cryptor that keeps the caller's key buffer itself (no copy) under the object lock. SetKey keeps
// any key, null included, and accepts it when it is not null and has at least kMinKeySize bytes.
template <Kind nKind, int32_t nImplementation, int32_t nMinKeySize>
class TKeyedHTTPCryptor : public TOrlimHTTPCryptor<nKind, nImplementation> {
public:
    static constexpr int32_t kMinKeySize = nMinKeySize;

    int32_t SetKey(IOrlimDataBuffer* pKey) override {
        CAutoLock lock(this->ObjectLock());
        m_pKey.Assign(pKey);
        return pKey && pKey->GetSize() >= kMinKeySize ? XRES_OK : XRES_FAIL;
    }

protected:
    TRef<IOrlimDataBuffer> m_pKey;  // the caller's buffer itself; null until SetKey
};

// Kind 0, "OrlimHTTPCryptorRC4", algorithm "rc4". Accepts any non-null key. The key schedule is
// rebuilt on every call, so every call starts at the beginning of the key stream and Encrypt and
// Decrypt are one operation. Without a key, with an empty key or without a buffer nothing changes;
// the result is always XRES_OK. Guarded by the object lock: m_pKey.
class COrlimHTTPCryptorRC4 final : public TKeyedHTTPCryptor<0, 1084, 0> {
public:
    COrlimHTTPCryptorRC4() noexcept = default;

    void GetAlgorithmName(IWideString** ppOut) override;
    int32_t Encrypt(TRef<IOrlimDataBuffer>& rBuffer) override;
    int32_t Decrypt(TRef<IOrlimDataBuffer>& rBuffer) override;

private:
    ~COrlimHTTPCryptorRC4() override = default;
};

// Kind 1, "OrlimHTTPCryptorRaiden", algorithm "3des" (the name is a wire label: the cipher is
// Raiden). Encrypt pads the data to ((n + 11) / 8) * 8 bytes (padding bytes 1, 2, 3, ..., then n as
// a 32-bit little-endian trailer), XORs every byte with the whole key repeated and enciphers each
// block with the first 16 key bytes; the caller's buffer is replaced by the new one. Decrypt undoes
// it and checks the trailer. A key under 16 bytes is refused by SetKey (XRES_FAIL) but kept; the
// cipher cannot run with it, so Encrypt and Decrypt then fail as without a key.
// Guarded by the object lock: m_pKey.
class COrlimHTTPCryptorRaiden final : public TKeyedHTTPCryptor<1, 952, 16> {
public:
    COrlimHTTPCryptorRaiden() noexcept = default;

    void GetAlgorithmName(IWideString** ppOut) override;
    // XRES_OK with the new buffer; XRES_FAIL without a buffer or a usable key (buffer unchanged),
    // or for data whose enciphered form would not fit a buffer.
    int32_t Encrypt(TRef<IOrlimDataBuffer>& rBuffer) override;
    // XRES_OK with a new buffer of the deciphered bytes; XRES_FAIL without a buffer or a usable key
    // (buffer unchanged), and XRES_FAIL with a new empty buffer when the trailer does not fit (a
    // wrong key, a damaged or cut cipher text, fewer than 4 bytes).
    int32_t Decrypt(TRef<IOrlimDataBuffer>& rBuffer) override;

private:
    ~COrlimHTTPCryptorRaiden() override = default;
};

// Kind 2, "OrlimHTTPCryptorXOR", algorithm "des" (a wire label: the cipher is a plain XOR with the
// key repeated). A key under 101 bytes is refused by SetKey but kept and used all the same.
// Encrypt and Decrypt are one operation; without a buffer or a non-empty key nothing changes. The
// result is always XRES_OK. Guarded by the object lock: m_pKey.
class COrlimHTTPCryptorXOR final : public TKeyedHTTPCryptor<2, 953, 101> {
public:
    COrlimHTTPCryptorXOR() noexcept = default;

    void GetAlgorithmName(IWideString** ppOut) override;
    int32_t Encrypt(TRef<IOrlimDataBuffer>& rBuffer) override;
    int32_t Decrypt(TRef<IOrlimDataBuffer>& rBuffer) override;

private:
    ~COrlimHTTPCryptorXOR() override = default;
};

// Kind 3, "SelfCheck", algorithm "rc4md5": RC4 keyed with the MD5 digest of the key, over the data
// followed by its own MD5 digest, so Decrypt can tell a wrong key or damaged bytes. SetKey always
// accepts (a null key clears it). Without a key or a buffer nothing changes and the result is
// XRES_OK. Guarded by the object lock: m_pDigestKey.
class CSelfCheck final : public TOrlimHTTPCryptor<3, 1141> {
public:
    static constexpr int32_t kDigestSize = 16;

    CSelfCheck() noexcept = default;

    void GetAlgorithmName(IWideString** ppOut) override;
    // XRES_OK; XRES_FAIL only when the digest of a non-null key cannot be made (no key then).
    int32_t SetKey(IOrlimDataBuffer* pKey) override;
    // Appends the digest and enciphers; the output is 16 bytes longer. XRES_OK; XRES_FAIL when
    // the digest or the RC4 cryptor cannot be had (buffer unchanged).
    int32_t Encrypt(TRef<IOrlimDataBuffer>& rBuffer) override;
    // Deciphers and checks the trailing digest, which is then cut off. XRES_FAIL for fewer than 16
    // bytes or a digest that differs; the buffer then holds the deciphered bytes, trailer included.
    int32_t Decrypt(TRef<IOrlimDataBuffer>& rBuffer) override;

private:
    ~CSelfCheck() override = default;

    TRef<IOrlimDataBuffer> m_pDigestKey;  // 16 bytes, MD5 of the key; null without a key
};
