// TextStreams.h: the text writer on one destination stream (CStringToStream, 126), the text reader
// (CStreamToString, 128) and StreamPrintF.
#pragma once
#include <cstdarg>
#include <vector>

#include "core/ISourceStreamUser.h"
#include "core/IStream.h"
#include "core/IStreamToString.h"
#include "core/IStringToStream.h"
#include "core/IStringToStreamTee.h"
#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/IStringNumber.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"

class IOrlimDataBuffer;

// What the text writer and the text tee share: the character, number and formatted writes, each
// turned into text and passed to the class's own WriteText. TBase is the object base (TObject or
// TLockableObject over an ITextWriter); the number text service is taken at construction.
template <class TBase>
class TTextWriterBase : public TBase {
public:
    int32_t WriteChar(char16_t cChar) override { return this->WriteText(&cChar, 1); }
    // -1 when the number text service is missing.
    int32_t WriteInt(int32_t nValue) override {
        if (!m_pNumbers) return XRES_FAIL;
        IWideString* pText = nullptr;
        m_pNumbers->IntToText(&pText, nValue);
        return WriteOwned(pText);
    }
    // -1 when the number text service is missing.
    int32_t WriteUIntRadix(uint32_t nValue, int32_t nRadix) override {
        if (!m_pNumbers) return XRES_FAIL;
        IWideString* pText = nullptr;
        m_pNumbers->UIntToTextRadix(&pText, nValue, nRadix, 0);
        return WriteOwned(pText);
    }
    // XRES_INVALIDARG for a null format; -1 when the formatter gives no text.
    int32_t WriteFormatted(const char16_t* szFormat, va_list args) override {
        if (!szFormat) return XRES_INVALIDARG;
        TRef<IWideString> pText;
        va_list copy;
        va_copy(copy, args);
        FormatWideStringV(pText, szFormat, copy);
        va_end(copy);
        if (!pText) return XRES_FAIL;
        return this->WriteText(pText->m_pChars, pText->m_nLength);
    }

protected:
    TTextWriterBase() noexcept { (void)CreateInstanceById(m_pNumbers); }

    // Writes the text of a number object (one reference adopted; null: -1).
    [[nodiscard]] int32_t WriteOwned(IWideString* pText) noexcept {
        TRef<IWideString> pOwned = TRef<IWideString>::Adopt(pText);
        if (!pOwned) return XRES_FAIL;
        return this->WriteText(pOwned->m_pChars, pOwned->m_nLength);
    }

    TRef<IStringNumber> m_pNumbers;  // number text service, taken at construction
};

// Writes UTF-16 text to one destination stream in a code page (class "StringToStream", a new object
// per request). Answers 126, 130 and 1 with IStringToStream, 202 with IDestStreamUser, 71 with
// IFlushable, 285 with IStreamName and 19/21 with its class information. It takes no lock: one thread at a time.
class CStringToStream final
    : public TTextWriterBase<TObject<IStringToStream, IDestStreamUser, IFlushable, IStreamName,
                                     TClassInfo<IID_StringToStream, 0, 365>>> {
public:
    CStringToStream() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // Null text with a non-zero count: XRES_INVALIDARG.
    int32_t WriteText(const char16_t* pText, int32_t nLength) override;
    // Null string: XRES_INVALIDARG.
    int32_t WriteString(IWideString* pText) override;
    int32_t SetCodePage(int32_t nCodePage) override;

    int32_t SetDestination(IDestStream* pDest) override;

    // Flushes a destination that answers 215: its Flush result; -1 for any other destination or
    // none (the text itself is never held back, so there is nothing of ours to flush).
    int32_t Flush() override;

    // The destination's name when it answers 285, else null.
    void GetName(IWideString** ppOut) override;

private:
    bool m_bDestinationSet = false;   // set by the first SetDestination with a stream
    int32_t m_nCodePage = -1;         // -1 until a destination is set
    TRef<IDestStream> m_pDest;        // null after SetDestination(null): writes go nowhere
    TRef<IOrlimStringConverter> m_pConverter;  // code page conversions, taken at construction
};

// Writes text to every destination in the order added (class "StringToStreamTee", a new object per
// request). Answers 127, 130 and 1 with IStringToStreamTee, 71 with IFlushable and 19/21 with its
// class information.
// The object lock guards the list of entries only: every write runs over a snapshot with the lock
// released, so destinations may be added and removed from any thread meanwhile.
class CStringToStreamTee final
    : public TTextWriterBase<
          TLockableObject<IStringToStreamTee, IFlushable, TClassInfo<IID_StringToStreamTee, 0, 366>>> {
public:
    CStringToStreamTee() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // A failing destination does not stop the others; the result is the last failure, else the
    // last destination's result, XRES_OK without destinations.
    int32_t WriteText(const char16_t* pText, int32_t nLength) override;
    // -1 for null.
    int32_t WriteString(IWideString* pText) override;
    // Does nothing: code pages belong to the destinations. Returns 16.
    int32_t SetCodePage(int32_t nCodePage) override;

    int32_t AddDestination(IDestStream* pDest, int32_t nCodePage) override;
    int32_t RemoveDestination(IDestStream* pDest) override;
    int32_t RemoveAllDestinations() override;

    // Flushes every destination's writer in order, over a snapshot with the lock released. The
    // last writer's result; -1 without destinations.
    int32_t Flush() override;

private:
    // The writers of the entries now, in order (empty when the copy could not be made).
    std::vector<TRef<IStringToStream>> SnapshotWriters() noexcept;

    struct SEntry {
        TRef<IDestStream> pDest;          // compared by identity
        TRef<IStringToStream> pWriter;    // this destination's own writer
    };
    std::vector<SEntry> m_Entries;    // guarded by the object lock, in the order added
};

// Reads text from a byte source (class "StreamToString", a new object per request). Answers 128,
// 129 and 1 with IStreamToString, 212 with ISourceStreamUser, 285 with IStreamName and 19/21 with
// its class information. It takes no lock: one thread at a time. A source that cannot step back 8
// bytes is wrapped in a back buffer of 8 bytes, since ReadChar and mark detection step back over
// bytes they looked at.
class CStreamToString final : public TObject<IStreamToString, ISourceStreamUser, IStreamName,
                                             TClassInfo<IID_StreamToString, 0, 367>> {
public:
    CStreamToString() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    char16_t ReadChar() override;
    void ReadText(IWideString** ppOut, int32_t nCount) override;
    // In UTF-16 a block read that ends inside a code unit steps its odd byte back, so the next
    // read starts with it instead of losing it.
    void ReadRange(IWideString** ppOut, int32_t nMin, int32_t nMax) override;
    int32_t SetCodePage(int32_t nCodePage) override;
    int32_t GetCodePage() override;
    int32_t NotImplemented() override;

    // XRES_OK; XRES_NOTREADY for null without a source; -1 when a back buffer cannot be made.
    int32_t SetSource(ISourceStream* pStream) override;

    // The source's name when it answers 285, else null.
    void GetName(IWideString** ppOut) override;

    // The most bytes one block read asks for.
    static constexpr int32_t kBlockBytes = 20480;

private:
    // Runs mark detection once per source; the code page, -1 when none is known yet.
    [[nodiscard]] int32_t Detect() noexcept;
    // Reads up to nBytes into pOut until that many arrived, the source ends or fails; the count.
    [[nodiscard]] int32_t ReadFully(uint8_t* pOut, int32_t nBytes) noexcept;
    // UTF-16 blocks of ReadRange.
    void ReadUtf16(CStringBuilder& builder, int32_t nMax) noexcept;
    // One pass of ReadRange in a byte code page: appends its bytes to rBytes; false when it read
    // nothing.
    [[nodiscard]] bool ReadPassBytes(std::vector<uint8_t>& rBytes, int32_t nMax) noexcept;
    bool IsNonLead(uint8_t nByte) noexcept;

    int32_t m_nCodePage = -1;
    bool m_bSourceSet = false;
    bool m_bDetected = false;
    bool m_bVariableWidth = false;   // 65000 and 65001: a character spans several bytes
    TRef<IBackBufferedSource> m_pSource;
    TRef<IOrlimStringConverter> m_pConverter;
};

// Writes the text that the formatter makes of szFormat and the arguments through pWriter's
// WriteFormatted ("%ls" takes char16_t text). The writer's result; XRES_INVALIDARG for a null writer.
[[nodiscard]] int32_t StreamPrintF(ITextWriter* pWriter, const char16_t* szFormat, ...) noexcept;

// Binds CStringToStream (126/0), CStringToStreamTee (127/0) and CStreamToString (128/0) to the class table.
void RegisterTextStreamClasses() noexcept;
