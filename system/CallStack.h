// CallStack.h: COrlimCallStack (63, "OrlimCallStack"), the call-stack writer, and the reader of
// the symbol map written beside the executable at build time.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/IStringToStream.h"
#include "files/IXMLLog.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "system/AutoRestarterRecord.h"
#include "system/IOrlimCallStack.h"

// One symbol line of the map: its address (relative to the program's load base) and where its
// line lies in the map text.
struct SMapSymbolEntry {
    uint64_t nAddress = 0;
    int32_t nOffset = 0;
    int32_t nLength = 0;
};

// What the map says of an address.
struct SMapLookup {
    int64_t nOffset = 0;   // bytes past the symbol
    int32_t nPercent = 0;  // how far between this symbol and the next
    std::string sFunction;
    std::string sSource;   // the library and object column
};

// The symbol map: a text with a header line holding "Address", then symbol lines whose second
// character is '0' and whose third blank-separated field is the symbol's hexadecimal address.
class CSymbolMap {
public:
    // Indexes the text (kept). Without a header line the index is empty.
    void Load(std::string sText);
    // The symbol that covers the address: the nearest below it, when both it and the next symbol
    // lie within 0x9FFFFF bytes (so the last symbol never matches). False when there is none.
    bool Lookup(uint64_t nAddress, SMapLookup& rOut) const;
    size_t Count() const noexcept { return m_Index.size(); }
    const std::vector<SMapSymbolEntry>& Index() const noexcept { return m_Index; }

    // The address of a symbol line (third field, hexadecimal up to a blank); 0 when there is none.
    static uint64_t ParseAddress(const char* pLine, size_t nLength) noexcept;
    // The function (a leading '?' skipped, cut before the second '@') and the source (the
    // library and object column) of a symbol line.
    static void ParseLine(const char* pLine, size_t nLength, std::string& rFunction, std::string& rSource);

private:
    std::string m_sText;
    std::vector<SMapSymbolEntry> m_Index;
};

// One frame line of the text: the address in decimal, "  p%", "  func+Nb", "  line+Nb" for what is
// known (negative: unknown), the separator "   \t", the function and "  (source)".
std::string FormatCallStackLine(uint64_t nPc, int32_t nPercent, int64_t nOffset, int64_t nLineOffset,
                                const std::string& sFunction, const std::string& sSource);

// The map path of an executable: its folder and file name (less ".exe" when it ends so) + ".map".
std::string MapPathOf(const std::string& sExecutable);

// Answers 63 and 1 with IOrlimCallStack, 19 and 21 with its class information (share mode 2).
// The map is read once, when the first stack is written (a process that never writes one never
// reads its megabyte of map, nor the modules' line tables): a process that starts and serves
// pays nothing for them. The outputs are guarded by the object's lock; WriteCallStack runs on the
// crashing thread while the crash handler holds its own lock.
//
// WriteCallStack's context is a fault (an SCrashInfo of platform/CrashSignals.h) on the calling
// thread: the stack is walked from there. A crash itself is written by the next run of the
// program from the record the crash handler left (WriteRecordedCallStack): the frames are found
// in this process's own mappings of the same files and symbolised here. Symbols come from the
// dynamic symbol tables, the full symbol tables and line tables of the modules, and then from the
// map beside the executable.
//
// Setting outputs lets the process's restarter report what earlier runs recorded.
class COrlimCallStack final : public TLockableObject<IOrlimCallStack, TClassInfo<IID_OrlimCallStack, 0, 642>> {
public:
    COrlimCallStack() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t WriteCallStack(const void* pContext, IWideString* pProblem) override;
    int32_t SetOutputs(ITextWriter* pOutput, IXMLLog* pXmlLog) override;

    // Writes the stack of a crash an earlier run recorded, as WriteCallStack does (lines with the
    // recorded addresses, the "callstack" event saved at once). 0.
    int32_t WriteRecordedCallStack(const SCrashRecord& record, IWideString* pProblem);
    // True when a text output or an XML event log is set.
    bool HasOutputs();
    // Saves the XML event log of the outputs at once (the process is about to end by a crash).
    void SaveLog();

    // For tests: reads another map in place of the executable's (which is then never read).
    void LoadMap(std::string sText);
    const CSymbolMap& Map() const noexcept { return m_Map; }
    // True once the map beside the executable was read (or a test's map given).
    bool MapRead() const noexcept { return m_bMapRead.load(std::memory_order_acquire); }
    // How many times this process read a map beside its executable (for tests: at most one per
    // writer, and none before a stack is written).
    static int32_t MapFileReads() noexcept;

private:
    void WriteTextLine(const std::string& sText);
    // Reads the map beside the executable unless it was read; the symbol lookups' set-up too.
    void EnsureSymbols() noexcept;
    // The frames (innermost first; pLocal: where each lies in this process, 0 when nowhere) with
    // the markers, to the outputs and the event log.
    void WriteFrames(const uint64_t* pFrames, const uint64_t* pLocal, int32_t nFrames, bool bFirstIsFault,
                     IWideString* pProblem);

    TRef<ITextWriter> m_pOutput;
    TRef<IXMLLog> m_pXmlLog;
    std::string m_sAppInfo;
    CSymbolMap m_Map;                    // written once under m_mxMap, read after m_bMapRead
    std::mutex m_mxMap;
    std::atomic<bool> m_bMapRead{false};
};

// Binds COrlimCallStack to the class table.
void RegisterCallStackClass() noexcept;
