// IMPLogger.h: the main log (944), where every part writes its console and file lines.
#pragma once
#include "core/IStream.h"
#include "kernel/IObject.h"

class IWideString;

// One shared instance, a cached singleton of the kernel. Callers test IsQuiet before they build a
// line. All slots return 0 unless stated.
class IMPLogger : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MPLogger;
    // Slot 2: raw output bytes, turned into "OUTPUT-DATA: " lines once a code page is set.
    virtual int32_t WriteOutputData(const uint8_t* pData, int32_t nSize) = 0;
    // Slot 3: sets the code page of WriteOutputData.
    virtual int32_t SetOutputCodePage(int32_t nCodePage) = 0;
    // Slot 4: switches the output to "stdout" or a file URL: the file's previous content goes into
    // URL.0.zip, older archives move up one number and those beyond nKeepCount are deleted; with
    // nSizeLimit > 0 the file is kept within that size. XRES_NOTARGET for a null URL, else 0 (also
    // when nothing could be opened: the log is then quiet). The two unused arguments are ignored.
    virtual int32_t SetTarget(IWideString* pUrl, int64_t nUnused1, int64_t nUnused2, bool bTruncate,
                              int64_t nSizeLimit, int32_t nKeepCount) = 0;
    // Slot 5: one line stamped with the log's clock in ms; the gap to the next line is appended to
    // it when that line comes.
    virtual int32_t WriteLine(IWideString* pText) = 0;
    // Slot 6: a line break first when asked, then the text (nLength -1: up to the NUL); nothing when
    // quiet or the text is null.
    [[nodiscard]] virtual int32_t WriteRaw(const char16_t* pText, int32_t nLength, bool bLineBreakFirst) = 0;
    // Slot 7: appends the text to the kept lines.
    virtual int32_t KeepLine(IWideString* pText) = 0;
    // Slot 8: replaces the status text (keeps a reference).
    virtual int32_t SetStatusText(IWideString* pText) = 0;
    // Slot 9: the status text with a new reference.
    virtual IWideString* GetStatusText() = 0;
    // Slot 10: replaces the carry-file URL.
    virtual int32_t SetCarryFile(IWideString* pUrl) = 0;
    // Slot 11: the log's private clock (100-ns units since it was built).
    virtual int64_t GetClockValue() = 0;
    // Slot 12: true when there is no output.
    virtual bool IsQuiet() = 0;
    // Slot 13: a UTF-16LE text writer on the stream becomes the output. 0 when there is an output.
    virtual int32_t SetOutputStream(IDestStream* pStream) = 0;
};
