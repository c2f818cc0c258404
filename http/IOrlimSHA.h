// IOrlimSHA.h: the SHA-1/224/256/512 hasher (774).
#pragma once
#include "kernel/IObject.h"

class IWideString;

// A new hasher per request; it takes no lock, so each caller uses its own. Init picks the
// algorithm, any number of Update calls follow, then Final or FinalText. The final slots do not
// reset the hasher: Init starts the next hash. Until a successful Init, Update and the final slots
// do nothing, so callers check Init's result.
class IOrlimSHA : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimSHA;

    // Slot 2: starts a new hash of nBits: 160 SHA-1, 224 SHA-224, 256 SHA-256, 512 SHA-512.
    // XRES_OK; XRES_INVALIDARG for any other size, which leaves the hasher without an algorithm;
    // XRES_FAIL when the hashing state cannot be made (no algorithm either).
    [[nodiscard]] virtual int32_t Init(int32_t nBits) = 0;
    // Slot 3: adds nLength bytes from pData to the hash; nothing for nLength <= 0, a null pData or
    // a hasher without an algorithm.
    virtual void Update(const void* pData, int32_t nLength) = 0;
    // Slot 4: writes the digest of everything added since Init to pDigest: 20, 28, 32 or 64 bytes
    // (nBits / 8). Nothing without an algorithm or with a null pDigest.
    virtual void Final(uint8_t* pDigest) = 0;
    // Slot 5: the digest as a new wide string of upper-case hexadecimal digits (40, 56, 64 or 128);
    // null without an algorithm.
    virtual void FinalText(IWideString** ppOut) = 0;
};
