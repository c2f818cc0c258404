// StringNumber.h: CStringNumber, the registered class "StringNumber" (123) behind IStringNumber.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/IStringNumber.h"
#include "kernel/ObjectBase.h"

class IOrlimStringConstructor;

// The number text service. The kernel builds one at start-up and hands it to every caller. Its only
// state is the string constructor reference taken when it is built (and released when it is
// destroyed); every result string is made through it, and without one the string results are null.
// Nothing is locked: every slot may run on any number of threads at once.
//
// QueryInterface answers 123 and 124 with IStringNumber, 19 and 1 with the class information.
class CStringNumber final
    : public TObject<TClassInfo<IID_StringNumber, 0, 336>, IStringNumber> {
public:
    CStringNumber() noexcept;
    ~CStringNumber() override;

    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IStringNumber (slot order; see IStringNumber.h)
    /// @{
    IWideString** Fixed16ToText(IWideString** ppOut, const SFixed16& value, int32_t nDecimals,
                                bool bKeepTrailingZeros) override;
    IWideString** Fixed8ToText(IWideString** ppOut, const SFixed8& value, int32_t nDecimals,
                               bool bKeepTrailingZeros) override;
    IWideString** IntToText(IWideString** ppOut, int32_t nValue) override;
    IWideString** UIntToText(IWideString** ppOut, uint32_t nValue) override;
    IWideString** Int64ToText(IWideString** ppOut, int64_t nValue) override;
    IWideString** UInt64ToText(IWideString** ppOut, uint64_t nValue) override;
    IWideString** UIntToTextRadix(IWideString** ppOut, uint32_t nValue, int32_t nBase, int32_t nWidth) override;
    IWideString** UInt64ToTextRadix(IWideString** ppOut, uint64_t nValue, int32_t nBase, int32_t nWidth) override;
    IWideString** FormatDuration(IWideString** ppOut, Time100ns tSpan, bool bWithSeconds,
                                 bool bWithHundredths) override;
    int32_t TextToInt(IWideString* pText, int32_t* pnStatus) override;
    int32_t ParseInt(IWideString* pText, int32_t* pnValue, IWideString** ppRest) override;
    uint32_t TextToUInt(IWideString* pText, int32_t* pnStatus) override;
    int32_t ParseUInt(IWideString* pText, uint32_t* pnValue, IWideString** ppRest) override;
    int64_t TextToInt64(IWideString* pText, int32_t* pnStatus) override;
    int32_t ParseInt64(IWideString* pText, int64_t* pnValue, IWideString** ppRest) override;
    uint64_t TextToUInt64(IWideString* pText, int32_t* pnStatus) override;
    int32_t ParseUInt64(IWideString* pText, uint64_t* pnValue, IWideString** ppRest) override;
    int32_t ReservedParse19(IWideString* pText, int32_t* pnStatus) override;
    int32_t Reserved20() override;
    SFixed16 TextToFixed16(IWideString* pText, int32_t* pnStatus) override;
    SFixed8 TextToFixed8(IWideString* pText, int32_t* pnStatus) override;
    uint64_t ParseIntegerRadix(IWideString* pText, int32_t nBase, int32_t* pnStatus) override;
    IWideString** IPv4ToText(IWideString** ppOut, uint32_t nAddress) override;
    IWideString** ReservedFormat25(IWideString** ppOut) override;
    int32_t Reserved26() override;
    /// @}

private:
    // A new string of the n units at p into *ppOut (null without a string constructor).
    IWideString** MakeString(IWideString** ppOut, const char16_t* p, int32_t n);
    // The rest of pText from nConsumed on into *ppRest, when ppRest is given.
    void MakeRest(IWideString* pText, int32_t nConsumed, IWideString** ppRest);
    // Fixed16ToText and Fixed8ToText: nValue in units of 1/nUnit.
    IWideString** FixedToText(IWideString** ppOut, int32_t nValue, int64_t nUnit, int32_t nDecimals,
                              bool bKeepTrailingZeros);

    TRef<IOrlimStringConstructor> m_pConstructor;  // makes every result string; null when none exists
};

// The 16.16 value of a text "[-]I[.F]" (I with radix detection, F decimal) computed in 64 bits, for
// the fixed-point parsers. *pnStatus 0 or -1. Exposed for the tests.
[[nodiscard]] int64_t ParseFixed16Text(const char16_t* pText, int32_t nLength, int32_t* pnStatus) noexcept;

// Binds the kernel library's number text service to its class row (123).
void RegisterStringNumberClass() noexcept;
