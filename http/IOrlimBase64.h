// IOrlimBase64.h: the Base64 coder (742).
#pragma once
#include "kernel/IObject.h"

class IWideString;
class INarrowString;
class IOrlimDataBuffer;

// Base64 with the standard alphabet ('A'-'Z', 'a'-'z', '0'-'9', '+', '/'), '=' padding and no line
// breaks. A new coder per request; its tables are constant, so any number of threads may share
// one.
//
// Encoding gives 4 * ceil(n / 3) characters for n bytes. Decoding is lenient and reports no
// errors: every byte outside the alphabet and '=' (CR, LF, blanks, bytes 0x80-0xFF) is dropped
// first; of the m characters left, each whole group of four gives three bytes ('=' counts as six
// zero bits, wherever it stands), and the result has (m / 4) * 3 bytes, one less when the last
// character is '=' and one less again when the one before it is '=' (never fewer than 0). A short
// last group (m not a multiple of 4) is ignored.
//
// Each slot writes its result into *ppOut with one reference owned by the caller (an old value is
// overwritten, not released). A null input gives a null result, and so does a result that cannot
// be made (no string service, no memory, an encoding longer than 2^31 - 1 characters).
class IOrlimBase64 : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimBase64;

    // Slot 2: the Base64 form of the text's UTF-8 bytes, as a wide string.
    virtual void EncodeText(IWideString** ppOut, IWideString* pText) = 0;
    // Slot 3: the Base64 form of the string's bytes.
    virtual void Encode(INarrowString** ppOut, INarrowString* pString) = 0;
    // Slot 4: the bytes behind a Base64 text, read as UTF-8. The text is first converted to bytes
    // in the ANSI code page, so characters beyond ASCII are dropped like any other stray byte.
    virtual void DecodeText(IWideString** ppOut, IWideString* pText) = 0;
    // Slot 5: the bytes behind a Base64 string.
    virtual void Decode(INarrowString** ppOut, INarrowString* pString) = 0;
    // Slot 6: the Base64 form of the buffer's bytes, as a wide string. A null buffer gives null.
    virtual void EncodeDataBuffer(IWideString** ppOut, IOrlimDataBuffer* pBuffer) = 0;
    // Slot 7: a new data buffer holding the bytes behind the Base64 text, its position at the start.
    // Each UTF-16 unit is taken as one byte, and a unit beyond ASCII is dropped like any other
    // stray byte. A null text gives null.
    virtual void DecodeToDataBuffer(IOrlimDataBuffer** ppOut, IWideString* pText) = 0;
};
