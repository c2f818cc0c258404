// IStreamToString.h: reads UTF-16 text from a byte stream in a code page.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Reads UTF-16 text from a byte stream in a code page, detecting a byte-order mark at the start.
// Answered as 128 and 129. One thread at a time uses a reader.
class IStreamToString : public IObject {
public:
    static constexpr InterfaceId kIid = IID_StreamToString;

    // Slot 2: the next UTF-16 unit; 0 without a source, at the end and on a read error.
    virtual char16_t ReadChar() = 0;
    // Slot 3: ReadRange(ppOut, nCount, nCount).
    virtual void ReadText(IWideString** ppOut, int32_t nCount) = 0;
    // Slot 4: reads at least nMin (when positive) and at most nMax (when positive) characters;
    // *ppOut is the text with one reference, or null when nothing was read, nMax < nMin or there
    // is no source. A negative nMax is no maximum.
    virtual void ReadRange(IWideString** ppOut, int32_t nMin, int32_t nMax) = 0;
    // Slot 5: sets the code page while none is known: XRES_OK; afterwards XRES_OK when it equals
    // the known one, -1 when it differs.
    [[nodiscard]] virtual int32_t SetCodePage(int32_t nCodePage) = 0;
    // Slot 6: the code page; the call that runs mark detection on a source without a mark gives -1.
    [[nodiscard]] virtual int32_t GetCodePage() = 0;
    // Slot 7: XRES_NOTIMPL.
    [[nodiscard]] virtual int32_t NotImplemented() = 0;
};
