// IOrlimMD5.h: the MD5 hasher (773).
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IDestStream;

// A new hasher per request; it takes no lock, so each caller uses its own. Any number of Update or
// UpdateText calls, then one of the three final slots, which end the hash; the next Update starts a
// new one. A final slot without any Update gives the digest of the empty input.
class IOrlimMD5 : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimMD5;

    // Slot 2: adds nLength bytes from pData to the digest (nothing for nLength <= 0). XRES_OK.
    virtual int32_t Update(const void* pData, int32_t nLength) = 0;
    // Slot 3: adds the text's bytes in nCodePage. XRES_OK; -1 for a null text.
    [[nodiscard]] virtual int32_t UpdateText(IWideString* pText, int32_t nCodePage) = 0;
    // Slot 4: writes the 16-byte digest to pDigest when it is not null and ends the hash. XRES_OK.
    virtual int32_t Final(uint8_t* pDigest) = 0;
    // Slot 5: the digest as a new wide string of 32 upper-case hexadecimal digits; ends the hash.
    virtual void FinalHex(IWideString** ppOut) = 0;
    // Slot 6: writes the 16 digest bytes to pDest with one write, whose result is returned; ends
    // the hash.
    [[nodiscard]] virtual int32_t FinalToStream(IDestStream* pDest) = 0;
};
