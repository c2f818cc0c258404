// MPLogger.h: CMPLogger (944, "MPLogger"), the process's main log.
#pragma once
#include <string>
#include <vector>

#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/IMPLogger.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// One shared, pinned instance that the kernel makes at start-up. Every line is stamped with the
// milliseconds since the log was made; the gap to the next line is appended when that line
// arrives, so the last line stays open until another line or the shutdown block. The output is
// standard output or a file; switching to a file first packs the file's previous content into a
// numbered zip archive beside it, and so does a file that grows past kRotateBytes while it is
// written (the log goes on in the file started anew). An archive is written piece by piece from
// the file: the log is never held in memory whole.
//
// The object lock (re-entrant: WriteOutputData and Flush write lines while holding it) guards every
// member and is held by every slot but GetClockValue; SetTarget holds it across all its file work,
// so lines of other threads wait until the switch is done. Any thread may call any slot.
class CMPLogger final : public TLockableObject<IMPLogger, IFlushableDestStream, IFlushable,
                                                TClassInfo<IID_MPLogger, 0, 931>> {
public:
    /// A file target past this size is started anew at the next line, its content archived as
    /// for a new target (as the service log does).
    static constexpr int64_t kRotateBytes = int64_t(8) << 20;

    CMPLogger() noexcept;
    // Writes the kept lines, closes the output and copies the file into the carry file.
    ~CMPLogger() override;

    // 944 and 1 with IMPLogger; 199 and 215 with the byte-output part (its Write is
    // WriteOutputData); 71 IFlushable; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t WriteOutputData(const uint8_t* pData, int32_t nSize) override;
    int32_t SetOutputCodePage(int32_t nCodePage) override;
    int32_t SetTarget(IWideString* pUrl, int64_t nUnused1, int64_t nUnused2, bool bTruncate, int64_t nSizeLimit,
                      int32_t nKeepCount) override;
    int32_t WriteLine(IWideString* pText) override;
    int32_t WriteRaw(const char16_t* pText, int32_t nLength, bool bLineBreakFirst) override;
    int32_t KeepLine(IWideString* pText) override;
    int32_t SetStatusText(IWideString* pText) override;
    IWideString* GetStatusText() override;
    int32_t SetCarryFile(IWideString* pUrl) override;
    int64_t GetClockValue() override;
    bool IsQuiet() override;
    int32_t SetOutputStream(IDestStream* pStream) override;

    // IDestStream slot 2: WriteOutputData.
    int32_t Write(const void* pData, int32_t nSize) override;
    // IFlushable slot 2: writes pending output text as one line and flushes the output. The
    // output's flush result; XRES_FAIL when quiet.
    int32_t Flush() override;

private:
    // The caller holds the lock. Writes one stamped line of sText.
    void WriteLineLocked(const std::u16string& sText) noexcept;
    // The caller holds the lock. Writes one stamped line of UTF-8 text: straight to the stream
    // with one write when the output is UTF-8, else through the text writer.
    void WriteUtf8LineLocked(const std::string& sText) noexcept;
    // The caller holds the lock. Decodes the raw output bytes that form whole characters into
    // m_sPendingOutput and keeps an incomplete character's bytes.
    void DecodeOutputLocked(bool bAll) noexcept;
    // The caller holds the lock. Archives the previous log of sUrl and renumbers and trims the
    // archives beside it.
    void RotateLocked(const CWideStringRef& sUrl, int32_t nKeepCount) noexcept;
    // The caller holds the lock. Packs the file sFull into sFull.0.zip as member sMember, read and
    // compressed in pieces through a temporary file that takes the archive's name once complete.
    // False (and no archive) when the file could not be read or the archive written.
    bool ArchiveLocked(const std::u16string& sFull, const std::u16string& sMember) noexcept;
    // The caller holds the lock. Makes pStream (or, without one, the file target pUrl, opened as
    // the size limit and bTruncate say) the output, behind a UTF-8 text writer. False when nothing
    // could be opened (the log is quiet then).
    bool OpenOutputLocked(IWideString* pUrl, TRef<IDestStream> pStream, bool bTruncate, int64_t nSizeLimit) noexcept;
    // The caller holds the lock. The file target past kRotateBytes: closed, archived and opened
    // again empty.
    void StartAnewLocked() noexcept;
    // Opens sTo (created or truncated) and copies sFrom into it, only its last nLimit bytes after
    // "...\n" when nLimit > 0 and it is longer; the destination, or null when either cannot be
    // opened.
    TRef<IDestStream> CopyInto(IWideString* pFrom, IWideString* pTo, int64_t nLimit) noexcept;
    bool EnsureFileSystem() noexcept;

    std::string m_OutputBytes;        // raw output bytes not yet decoded
    int32_t m_nOutputCodePage = -1;   // -1 until SetOutputCodePage: raw output is ignored
    std::u16string m_sPendingOutput;  // decoded output text not yet ended by a line break
    CWideStringRef m_sCarryFile;      // URL of the carry file, or null
    CWideStringRef m_sStatusText;
    TRef<IStringToStream> m_pOutput;  // the text writer of the current target; null = quiet
    TRef<IDestStream> m_pOutputStream;  // its stream when it writes UTF-8, for whole-line writes
    std::string m_LineBuffer;           // the line being written; reused to spare an allocation
    int64_t m_nLastLineTime = -1;     // clock value (100 ns) at the last line; -1 before the first
    TRef<IGlobalTimer> m_pClock;      // private clock, 0 when the log was made
    CWideStringRef m_sTarget;         // URL of the current file target; "stdout" is never stored
    bool m_bFileOutput = false;       // the output is the file m_sTarget
    int64_t m_nFileBytes = 0;         // bytes in that file (as far as this log wrote them)
    int32_t m_nKeepCount = 0;         // SetTarget's keep count and size limit, for a new start
    int64_t m_nSizeLimit = 0;
    std::vector<CWideStringRef> m_KeptLines;
    TRef<IFileSystem> m_pFileSystem;  // made on first need, kept for the shutdown copy
};

// Binds CMPLogger (944).
void RegisterMPLoggerClass() noexcept;
