// IStringNumber.h: the number text service (123): numbers, fixed point, durations and IPv4 to and from wide strings.
#pragma once
#include "kernel/IObject.h"
#include "kernel/Types.h"

class IWideString;

// A 16.16 fixed-point value: nValue is in units of 1/65,536.
struct SFixed16 {
    int32_t nValue = 0;
};

// A 24.8 fixed-point value: nValue is in units of 1/256.
struct SFixed8 {
    int32_t nValue = 0;
};

// Parse status of the number text service: 0 parsed, -1 not a number, out of range or a null
// text; XRES_NOTIMPL (-2) from the slots that are not implemented.
enum : int32_t {
    EParseStatus_Ok = 0,
    EParseStatus_Error = -1,
};

// One shared instance serves the whole program; it keeps no state beyond its string constructor,
// so every slot may be called from any thread at once.
//
// String results go into ppOut with one reference owned by the caller (an old value of *ppOut is
// overwritten, not released); the slot returns ppOut. Text arguments are borrowed wide string
// objects; status, value and rest pointers may be null. Parsers skip leading blanks, detect the
// radix ("0x"/"0X" hexadecimal, "0" then a digit 0-7 octal, else decimal), and stop without error
// at a blank, a tab or a line feed; any other character that is not a digit gives status -1, as do
// no digits, overflow and a value outside the slot's range, and then the value is 0.
class IStringNumber : public IObject {
public:
    static constexpr InterfaceId kIid = IID_StringNumber;

    // Slot 2: the 16.16 value in decimal with at most nDecimals fraction digits (negative: up to
    // 29), rounded half up on the magnitude; trailing zeros dropped unless bKeepTrailingZeros.
    virtual IWideString** Fixed16ToText(IWideString** ppOut, const SFixed16& value, int32_t nDecimals,
                                        bool bKeepTrailingZeros) = 0;
    // Slot 3: the same for a 24.8 value.
    virtual IWideString** Fixed8ToText(IWideString** ppOut, const SFixed8& value, int32_t nDecimals,
                                       bool bKeepTrailingZeros) = 0;
    // Slot 4: decimal.
    virtual IWideString** IntToText(IWideString** ppOut, int32_t nValue) = 0;
    // Slot 5: decimal.
    virtual IWideString** UIntToText(IWideString** ppOut, uint32_t nValue) = 0;
    // Slot 6: decimal.
    virtual IWideString** Int64ToText(IWideString** ppOut, int64_t nValue) = 0;
    // Slot 7: decimal.
    virtual IWideString** UInt64ToText(IWideString** ppOut, uint64_t nValue) = 0;
    // Slot 8: digits of nBase (2 to 16, upper-case letters) zero-padded on the left to nWidth;
    // a width above 127 is cut to 127. A base below 2 gives the empty string.
    virtual IWideString** UIntToTextRadix(IWideString** ppOut, uint32_t nValue, int32_t nBase, int32_t nWidth) = 0;
    // Slot 9: slot 8 for 64 bits.
    virtual IWideString** UInt64ToTextRadix(IWideString** ppOut, uint64_t nValue, int32_t nBase,
                                            int32_t nWidth) = 0;
    // Slot 10: "[-][h:]mm[:ss][:hh]" of a span in 100-ns units: hours only when above 0 (no
    // padding), minutes always, seconds with bWithSeconds, hundredths with bWithHundredths.
    virtual IWideString** FormatDuration(IWideString** ppOut, Time100ns tSpan, bool bWithSeconds,
                                         bool bWithHundredths) = 0;
    // Slot 11: ParseInt without the rest; returns the value.
    virtual int32_t TextToInt(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 12: a signed 32-bit number ("-" allowed); the status. *ppRest receives the text from the
    // first unparsed character to the end (empty when all was parsed; null for a null text).
    virtual int32_t ParseInt(IWideString* pText, int32_t* pnValue, IWideString** ppRest) = 0;
    // Slot 13: ParseUInt without the rest; returns the value.
    virtual uint32_t TextToUInt(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 14: an unsigned 32-bit number; the status; rest as slot 12.
    virtual int32_t ParseUInt(IWideString* pText, uint32_t* pnValue, IWideString** ppRest) = 0;
    // Slot 15: ParseInt64 without the rest; returns the value.
    virtual int64_t TextToInt64(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 16: a signed 64-bit number ("-" allowed); the status; rest as slot 12.
    virtual int32_t ParseInt64(IWideString* pText, int64_t* pnValue, IWideString** ppRest) = 0;
    // Slot 17: ParseUInt64 without the rest; returns the value.
    virtual uint64_t TextToUInt64(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 18: an unsigned 64-bit number; the status; rest as slot 12.
    virtual int32_t ParseUInt64(IWideString* pText, uint64_t* pnValue, IWideString** ppRest) = 0;
    // Slot 19: not implemented: sets *pnStatus to XRES_NOTIMPL and returns 0.
    [[nodiscard]] virtual int32_t ReservedParse19(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 20: not implemented: XRES_NOTIMPL.
    [[nodiscard]] virtual int32_t Reserved20() = 0;
    // Slot 21: a 16.16 value from "[-]I[.F]"; status -1 and 0 when the text is not a number or the
    // value does not fit 16.16.
    virtual SFixed16 TextToFixed16(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 22: a 24.8 value from the same texts (the 16.16 value / 256, truncated towards zero);
    // status -1 and 0 when the value does not fit 24.8.
    virtual SFixed8 TextToFixed8(IWideString* pText, int32_t* pnStatus) = 0;
    // Slot 23: an unsigned 64-bit number in nBase (0: detected as above); the status as the parsers.
    virtual uint64_t ParseIntegerRadix(IWideString* pText, int32_t nBase, int32_t* pnStatus) = 0;
    // Slot 24: "a.b.c.d" with the lowest byte first (0x0100007F gives 127.0.0.1).
    virtual IWideString** IPv4ToText(IWideString** ppOut, uint32_t nAddress) = 0;
    // Slot 25: not implemented: sets *ppOut to null and returns ppOut.
    virtual IWideString** ReservedFormat25(IWideString** ppOut) = 0;
    // Slot 26: not implemented: XRES_NOTIMPL.
    [[nodiscard]] virtual int32_t Reserved26() = 0;

protected:
    IStringNumber() = default;
    ~IStringNumber() = default;
};
