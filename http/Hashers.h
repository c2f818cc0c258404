// Hashers.h: COrlimMD5 (773) and COrlimSHA (774), the digest components over OpenSSL's digests.
#pragma once
#include "core/IOrlimMD5.h"
#include "http/IOrlimSHA.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// OpenSSL's digest types, kept out of this header (the library links OpenSSL privately).
struct evp_md_ctx_st;

// Registered as "OrlimMD5" under 773, kind 0: a new hasher per request. Answers 773 and 1 with
// IOrlimMD5 and 19 (only) with its class information. It takes no lock: one caller per hasher.
//
// The OpenSSL context is made by the first Update and kept for the hasher's life, so later hashes
// reuse it; "a hash in progress" is the state, not the context's existence. A final slot without
// a hash in progress gives the digest of the empty input. When OpenSSL fails (it allocates), the
// hash is marked broken: later updates do nothing and the next final slot reports XRES_FAIL and
// gives no digest, so a digest of partial data is never handed out.
class COrlimMD5 final : public TObject<IOrlimMD5, TClassInfo<IID_OrlimMD5, 0, 752>> {
public:
    static constexpr int32_t kDigestSize = 16;

    COrlimMD5() noexcept = default;
    ~COrlimMD5() override;

    IObject* QueryInterface(InterfaceId nId) override;
    // XRES_OK; XRES_INVALIDARG for a null pData with nLength > 0 (nothing hashed); XRES_FAIL when
    // the hash is broken.
    int32_t Update(const void* pData, int32_t nLength) override;
    // Converts through the string converter; XRES_FAIL also when no converter can be had.
    int32_t UpdateText(IWideString* pText, int32_t nCodePage) override;
    // XRES_OK, or XRES_FAIL for a broken hash (nothing written).
    int32_t Final(uint8_t* pDigest) override;
    // Null for a broken hash or when no string can be made.
    void FinalHex(IWideString** ppOut) override;
    // XRES_INVALIDARG for a null pDest and XRES_FAIL for a broken hash; either way the hash ends.
    int32_t FinalToStream(IDestStream* pDest) override;

private:
    enum class EState { Idle, Hashing, Broken };

    // Starts a hash on the context (made on first use). False when OpenSSL fails.
    [[nodiscard]] bool Begin() noexcept;
    // Ends the hash in progress (starting an empty one when idle) and writes its digest to
    // rgDigest; the hasher is idle afterwards. XRES_OK or XRES_FAIL.
    [[nodiscard]] int32_t Finish(uint8_t (&rgDigest)[kDigestSize]) noexcept;

    evp_md_ctx_st* m_pContext = nullptr;  // owned; null until the first Update
    EState m_eState = EState::Idle;
};

// Registered as "OrlimSHA" under 774, kind 0: a new hasher per request. Answers 774 and 1 with
// IOrlimSHA and 19 (only) with its class information. It takes no lock: one caller per hasher.
//
// A final slot digests a copy of the running state, so the state stays as it was: a second final
// slot gives the same digest, and Update after a final slot continues the same message. A failed
// OpenSSL call leaves the hasher without an algorithm, as an unsupported Init does.
class COrlimSHA final : public TObject<IOrlimSHA, TClassInfo<IID_OrlimSHA, 0, 753>> {
public:
    static constexpr int32_t kMaxDigestSize = 64;

    COrlimSHA() noexcept = default;
    ~COrlimSHA() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Init(int32_t nBits) override;
    void Update(const void* pData, int32_t nLength) override;
    void Final(uint8_t* pDigest) override;
    void FinalText(IWideString** ppOut) override;

private:
    // Digests a copy of the running state into rgDigest. False when OpenSSL fails (the hasher is
    // then left without an algorithm).
    [[nodiscard]] bool Finish(uint8_t (&rgDigest)[kMaxDigestSize]) noexcept;

    evp_md_ctx_st* m_pContext = nullptr;       // owned; the running state, made by the first Init
    evp_md_ctx_st* m_pFinalContext = nullptr;  // owned; the copy a final slot digests
    int32_t m_nDigestSize = 0;                 // bytes; 0 while there is no algorithm
};

// Writes nBytes bytes as 2 * nBytes upper-case hexadecimal units, high nibble first, to pOut.
void BytesToUpperHex(const uint8_t* pBytes, int32_t nBytes, char16_t* pOut) noexcept;
