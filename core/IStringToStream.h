// IStringToStream.h: text writers: the common writer slots (130), the text writer on one
// destination stream (126) and its destination part (202).
#pragma once
#include <cstdarg>
#include "kernel/IObject.h"

class IWideString;
class IDestStream;

// Writes UTF-16 text, converted to a code page. The writer with one destination starts unusable;
// SetDestination gives it a stream and the code page 65001 (UTF-8) without writing a mark, and a
// later SetCodePage writes the byte-order mark of 1200, 1201 or 65001. A writer takes no lock:
// one thread at a time uses an instance.
class ITextWriter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_TextWriter;

    // Slot 2: writes nLength UTF-16 units of pText (-1: up to the terminating NUL), converted to the
    // code page, with one destination write, whose result is returned. XRES_NOTREADY before a
    // destination or a code page is set; 0 when the destination was set to none.
    [[nodiscard]] virtual int32_t WriteText(const char16_t* pText, int32_t nLength) = 0;
    // Slot 3: WriteText of the string's characters and length.
    virtual int32_t WriteString(IWideString* pText) = 0;
    // Slot 4: selects the code page and writes its byte-order mark (1200 FF FE, 1201 FE FF, 65001
    // EF BB BF) with one destination write, whose result is returned. XRES_NOTREADY before a
    // destination; XRES_NOTIMPL (nothing written) for the UTF-32 code pages.
    [[nodiscard]] virtual int32_t SetCodePage(int32_t nCodePage) = 0;
    // Slot 5: WriteText of one UTF-16 unit.
    virtual int32_t WriteChar(char16_t cChar) = 0;
    // Slot 6: writes the decimal text of nValue.
    virtual int32_t WriteInt(int32_t nValue) = 0;
    // Slot 7: writes nValue in radix nRadix with upper-case digits, no sign and no fill.
    virtual int32_t WriteUIntRadix(uint32_t nValue, int32_t nRadix) = 0;
    // Slot 8: writes the text that the program's formatter makes of szFormat and args.
    virtual int32_t WriteFormatted(const char16_t* szFormat, va_list args) = 0;
};

// Gives a writer the stream it writes to; answered by the single-destination writer.
class IDestStreamUser : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DestStreamUser;

    // Slot 2: replaces the destination (a reference is kept) and sets the code page to 65001
    // without writing a mark. XRES_OK; XRES_INVALIDARG when the first destination ever given is
    // null. After a first destination, null is accepted: later writes then go nowhere and return 0.
    [[nodiscard]] virtual int32_t SetDestination(IDestStream* pDest) = 0;
};

// The text writer on one destination stream: exactly the common writer slots. Its destination part
// is a fixed part of the object, so DestinationUser never gives null on it.
class IStringToStream : public ITextWriter {
public:
    static constexpr InterfaceId kIid = IID_StringToStream;

    IDestStreamUser* DestinationUser() noexcept { return QueryAs<IDestStreamUser>(this); }
};
