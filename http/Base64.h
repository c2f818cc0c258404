// Base64.h: COrlimBase64 (742) and the byte-level Base64 codec under it.
#pragma once
#include "http/IOrlimBase64.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

/// @name The codec on plain byte runs (no kernel needed; the fuzz target drives these)
/// The decoding rules are those of IOrlimBase64 (lenient filter, '=' as zero bits, length from the
/// last two filtered characters, short last group ignored).
/// @{
// The number of characters that nBytes bytes encode to: 4 * ceil(nBytes / 3); -1 for a negative
// count or when the result would not fit in an int32.
[[nodiscard]] int32_t Base64EncodedLength(int32_t nBytes) noexcept;
// Writes the Base64EncodedLength(nBytes) characters of the encoding to pOut (no NUL).
void Base64EncodeBytes(const uint8_t* pData, int32_t nBytes, char* pOut) noexcept;
// The number of bytes that the nLength bytes of pText decode to (0 or more).
int32_t Base64DecodedLength(const char* pText, int32_t nLength) noexcept;
// Decodes the nLength bytes of pText into pOut, writing no more than nCapacity bytes; returns the
// count written, min(nCapacity, Base64DecodedLength(pText, nLength)). Reads only pText[0, nLength).
int32_t Base64DecodeBytes(const char* pText, int32_t nLength, uint8_t* pOut, int32_t nCapacity) noexcept;
/// @}

// Registered as "OrlimBase64" under 742, kind 0: a new coder per request. Answers 742 and 1 with
// IOrlimBase64 and 19 (only) with its class information. The coder keeps no state of its own (its
// tables are program constants), so it takes no lock and one coder may serve any number of threads.
// Results are made through the string services; without them every result is null.
class COrlimBase64 final : public TObject<IOrlimBase64, TClassInfo<IID_OrlimBase64, 0, 755>> {
public:
    COrlimBase64() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    void EncodeText(IWideString** ppOut, IWideString* pText) override;
    void Encode(INarrowString** ppOut, INarrowString* pString) override;
    void DecodeText(IWideString** ppOut, IWideString* pText) override;
    void Decode(INarrowString** ppOut, INarrowString* pString) override;
    void EncodeDataBuffer(IWideString** ppOut, IOrlimDataBuffer* pBuffer) override;
    void DecodeToDataBuffer(IOrlimDataBuffer** ppOut, IWideString* pText) override;
};
