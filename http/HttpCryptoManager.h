// HttpCryptoManager.h: COrlimHTTPCryptoManager (1169), the crypto manager of the HTTP encryption layer.
#pragma once
#include <cstdint>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "http/IOrlimBase64.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The longest key SetKey mixes, in bytes. A cryptor that refused every mixed key would otherwise
// make the next try n(n + 1) + 1 bytes long: 463, then 214833, then about 46 GB.
inline constexpr int32_t kMaxHttpMixedKey = 16 * 1024 * 1024;

// Makes a longer key out of a refused one (n key bytes give n(n + 1) + 1): the bytes (i + k[j])
// for i = n down to 1 and j < i, complemented on every second pass; then those bytes in reverse
// order XORed with the sum of the key bytes; then the complement of the middle key byte. Peers
// mix the same way, so the agreed key stays the same on both sides. An empty key gives nothing.
void MixHttpCryptoKey(const uint8_t* pKey, int32_t nSize, std::vector<uint8_t>& rOut);

// Registered as "OrlimHTTPCryptoManager" under 1169, kind 0: a new manager per creation. Answers
// 1169, 1170 and 1 with IOrlimHTTPCryptoManager and 19 with its class information. The object lock
// guards m_pCryptor and m_pCryptorNames; m_pBase64 is set once by the constructor and is itself
// safe to share. The encoders copy the current cryptor under the lock and run it outside, relying
// on the cryptor's own lock.
class COrlimHTTPCryptoManager final
    : public TLockableObject<IOrlimHTTPCryptoManager, TClassInfo<IID_HttpCryptoManager, 0, 951>> {
public:
    COrlimHTTPCryptoManager() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void GetAlgorithmName(IWideString** ppOut) override;
    int32_t SetKey(IOrlimDataBuffer* pKey) override;
    int32_t Encrypt(TRef<IOrlimDataBuffer>& rBuffer) override;
    int32_t Decrypt(TRef<IOrlimDataBuffer>& rBuffer) override;
    void GetCryptorNames(IEnumerator** ppOut) override;
    void CreateCryptorByName(IOrlimHTTPCryptor** ppOut, IWideString* pName) override;
    void GetCryptor(IOrlimHTTPCryptor** ppOut) override;
    int32_t SetCryptor(IOrlimHTTPCryptor* pCryptor) override;
    void EncodeString(IWideString** ppOut, IWideString* pText, IOrlimHTTPCryptor* pCryptor) override;
    void DecodeString(IWideString** ppOut, IWideString* pText, IOrlimHTTPCryptor* pCryptor) override;
    uint32_t PowMod(uint32_t nBase, uint32_t nExponent, uint32_t nModulus) override;
    uint32_t FindPrimitiveRoot(uint32_t nModulus) override;

private:
    ~COrlimHTTPCryptoManager() override = default;

    // The names array, built on first use. Lock held.
    IOrlimSmartArray* CryptorNamesLocked();
    // The cryptor given, else the current one (copied under the lock); null when neither.
    TRef<IOrlimHTTPCryptor> CryptorFor(IOrlimHTTPCryptor* pGiven);

    TRef<IOrlimHTTPCryptor> m_pCryptor;       // the current cryptor; null until set
    TRef<IOrlimBase64> m_pBase64;             // made by the constructor; null when none exists
    TRef<IOrlimSmartArray> m_pCryptorNames;   // IWideString per cryptor kind; null until first used
};

/// @name The same number theory for callers without a manager (the key agreement of a session)
/// @{
uint32_t HttpCryptoPowMod(uint32_t nBase, uint32_t nExponent, uint32_t nModulus) noexcept;
uint32_t HttpCryptoFindPrimitiveRoot(uint32_t nModulus) noexcept;
/// @}
