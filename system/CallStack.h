// CallStack.h: COrlimCallStack (63, "OrlimCallStack"), the call-stack writer, and the reader of
// the symbol map written beside the executable at build time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/IStringToStream.h"
#include "files/IXMLLog.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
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
// The map is read once, at construction. The outputs are guarded by the object's lock;
// WriteCallStack runs on the crashing thread while the crash handler holds its own lock.
//
// WriteCallStack's context is the fault as the crash handler received it (an SCrashInfo of
// platform/CrashSignals.h), and it must run on the faulting thread: the stack is walked from
// there through the signal frame. Symbols come from the dynamic symbol tables (exported names
// only) and then from the map beside the executable.
class COrlimCallStack final : public TLockableObject<IOrlimCallStack, TClassInfo<IID_OrlimCallStack, 0, 642>> {
public:
    COrlimCallStack() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t WriteCallStack(const void* pContext, IWideString* pProblem) override;
    int32_t SetOutputs(ITextWriter* pOutput, IXMLLog* pXmlLog) override;

    // For tests: reads another map in place of the executable's.
    void LoadMap(std::string sText) { m_Map.Load(std::move(sText)); }
    const CSymbolMap& Map() const noexcept { return m_Map; }

private:
    void WriteTextLine(const std::string& sText);

    TRef<ITextWriter> m_pOutput;
    TRef<IXMLLog> m_pXmlLog;
    std::string m_sAppInfo;
    CSymbolMap m_Map;
};

// Binds COrlimCallStack to the class table.
void RegisterCallStackClass() noexcept;
