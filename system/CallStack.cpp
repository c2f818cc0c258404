// CallStack.cpp: the call-stack writer and the symbol map.
#include "system/CallStack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/IOrlimXMLTag.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/StringRef.h"
#include "platform/CrashSignals.h"
#include "platform/ProcessLaunch.h"
#include "platform/StackTrace.h"
#include "system/AutoRestarter.h"
#include "system/Utf8Text.h"

namespace {

constexpr int32_t kMaxFrames = 100;
constexpr uint64_t kMaxSymbolDistance = 0x9FFFFF;
constexpr uint64_t kMaxMapAddress = 0xFFFFFFFFFFFFFBFEull;

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }



std::atomic<int32_t> g_nMapFileReads{0};

// The whole file in one buffer of its size (read in large pieces); empty when it cannot be read.
std::string ReadWholeFile(const std::string& sPath) {
    const int nFd = ::open(sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return {};
    std::string sText;
    struct stat info {};
    if (::fstat(nFd, &info) == 0 && info.st_size > 0) sText.reserve(size_t(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t nGot = ::read(nFd, buffer, sizeof buffer);
        if (nGot < 0 && errno == EINTR) continue;
        if (nGot <= 0) break;
        sText.append(buffer, size_t(nGot));
    }
    ::close(nFd);
    return sText;
}

TRef<IWideString> Name(const char16_t* szName) {
    TRef<IWideString> p;
    MakeWideString(p, szName);
    return p;
}

void SetAttribute(IOrlimXMLTag* pTag, const char16_t* szName, IWideString* pValue) {
    TRef<IWideString> pName = Name(szName);
    TRef<IXMLAttributeWriter> pWriter = QueryRef<IXMLAttributeWriter>(pTag);
    if (pWriter && pName && pValue) (void)pWriter->SetAttribute(pName.Get(), pValue);
}

void SetAttribute(IOrlimXMLTag* pTag, const char16_t* szName, const std::string& sValue) {
    TRef<IWideString> pValue = WideOfUtf8(sValue);
    SetAttribute(pTag, szName, pValue.Get());
}

void SetAttributeInt64(IOrlimXMLTag* pTag, const char16_t* szName, int64_t nValue) {
    TRef<IXMLAttributeWriter> pWriter = QueryRef<IXMLAttributeWriter>(pTag);
    TRef<IWideString> pName = Name(szName);
    if (pWriter && pName) (void)pWriter->SetAttributeInt64(pName.Get(), nValue);
}

TRef<IOrlimXMLTag> NewTag(const char16_t* szName) {
    TRef<IOrlimXMLTag> pTag;
    if (!CreateInstanceById(pTag)) return {};
    TRef<IWideString> pName;
    MakeWideString(pName, szName);
    (void)pTag->SetName(pName.Get());
    return pTag;
}

}  // namespace

// ---- the map ---------------------------------------------------------------------------------

uint64_t CSymbolMap::ParseAddress(const char* pLine, size_t nLength) noexcept {
    size_t i = 0;
    while (i < nLength && IsBlank(pLine[i])) ++i;
    for (int nField = 0; nField < 2; ++nField) {
        while (i < nLength && !IsBlank(pLine[i])) ++i;
        while (i < nLength && IsBlank(pLine[i])) ++i;
    }
    uint64_t nAddress = 0;
    for (; i < nLength && !IsBlank(pLine[i]); ++i) {
        const char c = pLine[i];
        int nDigit = -1;
        if (c >= '0' && c <= '9') nDigit = c - '0';
        if (c >= 'a' && c <= 'f') nDigit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') nDigit = c - 'A' + 10;
        if (nDigit < 0) break;
        nAddress = (nAddress << 4) | uint64_t(nDigit);
    }
    return nAddress;
}

void CSymbolMap::ParseLine(const char* pLine, size_t nLength, std::string& rFunction, std::string& rSource) {
    size_t i = 0;
    while (i < nLength && IsBlank(pLine[i])) ++i;
    while (i < nLength && !IsBlank(pLine[i])) ++i;  // section:offset
    while (i < nLength && IsBlank(pLine[i])) ++i;
    while (i < nLength && pLine[i] == '?') ++i;
    const size_t nNameStart = i;
    while (i < nLength && !IsBlank(pLine[i])) ++i;
    std::string sName(pLine + nNameStart, i - nNameStart);
    // A decorated name "method@class@@type" keeps its function and class part.
    const size_t nFirstAt = sName.find('@');
    const size_t nSecondAt = nFirstAt == std::string::npos ? std::string::npos : sName.find('@', nFirstAt + 1);
    if (nSecondAt != std::string::npos) sName.resize(nSecondAt);
    rFunction = DemangleSymbol(sName);
    while (i < nLength && IsBlank(pLine[i])) ++i;
    while (i < nLength && !IsBlank(pLine[i])) ++i;  // the address
    while (i < nLength && IsBlank(pLine[i])) ++i;
    // The one-letter flag column and its blanks.
    while (i + 1 < nLength && IsBlank(pLine[i + 1])) i += 2;
    rSource.assign(i < nLength ? pLine + i : pLine + nLength, i < nLength ? nLength - i : 0);
}

void CSymbolMap::Load(std::string sText) {
    m_sText = std::move(sText);
    m_Index.clear();
    const char* p = m_sText.data();
    const size_t n = m_sText.size();
    size_t nAt = 0;
    bool bHeader = false;
    while (nAt < n) {
        size_t nEnd = nAt;
        while (nEnd < n && p[nEnd] != '\r' && p[nEnd] != '\n') ++nEnd;
        const size_t nLength = nEnd - nAt;
        if (!bHeader) {
            bHeader = std::string_view(p + nAt, nLength).find("Address") != std::string_view::npos;
        } else if (nLength >= 2 && p[nAt + 1] == '0') {
            const uint64_t nAddress = ParseAddress(p + nAt, nLength);
            if (nAddress >= 1 && nAddress <= kMaxMapAddress && nAt <= size_t(INT32_MAX) && nLength <= size_t(INT32_MAX)) {
                m_Index.push_back(SMapSymbolEntry{nAddress, int32_t(nAt), int32_t(nLength)});
            }
        }
        // Lines end at any run of CR and LF.
        nAt = nEnd;
        while (nAt < n && (p[nAt] == '\r' || p[nAt] == '\n')) ++nAt;
    }
}

bool CSymbolMap::Lookup(uint64_t nAddress, SMapLookup& rOut) const {
    const SMapSymbolEntry* pBest = nullptr;
    uint64_t nBelow = UINT64_MAX;
    uint64_t nAbove = UINT64_MAX;
    for (const SMapSymbolEntry& entry : m_Index) {
        if (entry.nAddress <= nAddress) {
            if (nAddress - entry.nAddress < nBelow) {
                nBelow = nAddress - entry.nAddress;
                pBest = &entry;
            }
        } else if (entry.nAddress - nAddress < nAbove) {
            nAbove = entry.nAddress - nAddress;
        }
    }
    if (!pBest || nBelow > kMaxSymbolDistance || nAbove > kMaxSymbolDistance) return false;
    rOut.nOffset = int64_t(nBelow);
    rOut.nPercent = nBelow + nAbove == 0 ? 0 : int32_t(nBelow * 100 / (nBelow + nAbove));
    ParseLine(m_sText.data() + pBest->nOffset, size_t(pBest->nLength), rOut.sFunction, rOut.sSource);
    return true;
}

// ---- text ------------------------------------------------------------------------------------

std::string FormatCallStackLine(uint64_t nPc, int32_t nPercent, int64_t nOffset, int64_t nLineOffset,
                                const std::string& sFunction, const std::string& sSource) {
    std::string s = std::to_string(nPc);
    if (nPercent >= 0) s += "  " + std::to_string(nPercent) + "%";
    if (nOffset >= 0) s += "  func+" + std::to_string(nOffset) + "b";
    if (nLineOffset >= 0) s += "  line+" + std::to_string(nLineOffset) + "b";
    s += "   \t";
    s += sFunction;
    if (!sSource.empty()) s += "  (" + sSource + ")";
    return s;
}

std::string MapPathOf(const std::string& sExecutable) {
    std::string s = sExecutable;
    const size_t nSlash = s.find_last_of('/');
    const size_t nNameStart = nSlash == std::string::npos ? 0 : nSlash + 1;
    if (s.size() - nNameStart > 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
    return s + ".map";
}

// ---- the object ------------------------------------------------------------------------------

COrlimCallStack::COrlimCallStack() noexcept {
    TRef<IOrlimSystemInfoUtils> pUtils;
    if (CreateInstanceById(pUtils)) {
        TRef<IWideString> pText;
        pUtils->GetAppInfoText(pText.Receive(), false);
        m_sAppInfo = Utf8OfWide(pText.Get());
    }
}

int32_t COrlimCallStack::MapFileReads() noexcept { return g_nMapFileReads.load(); }

void COrlimCallStack::LoadMap(std::string sText) {
    std::lock_guard<std::mutex> lock(m_mxMap);
    m_Map.Load(std::move(sText));
    m_bMapRead.store(true, std::memory_order_release);
}

void COrlimCallStack::EnsureSymbols() noexcept {
    if (m_bMapRead.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_mxMap);
    if (m_bMapRead.load(std::memory_order_relaxed)) return;
    try {
        const std::string sExecutable = CurrentExecutablePath();
        if (!sExecutable.empty()) {
            g_nMapFileReads.fetch_add(1);
            m_Map.Load(ReadWholeFile(MapPathOf(sExecutable)));
        }
    } catch (...) {
        // Without memory for the map the frames show what the symbol tables give.
    }
    // The unwinder and the executable's line tables, which the lookups below load on first use.
    WarmUpStackCapture();
    m_bMapRead.store(true, std::memory_order_release);
}

IObject* COrlimCallStack::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimCallStack || nId == IID_Object) return Iface<IOrlimCallStack>();
    return ClassInfoFor(nId);
}

int32_t COrlimCallStack::SetOutputs(ITextWriter* pOutput, IXMLLog* pXmlLog) {
    {
        CAutoLock lock(ObjectLock());
        m_pOutput = TRef<ITextWriter>(pOutput);
        m_pXmlLog = TRef<IXMLLog>(pXmlLog);
    }
    if (pOutput || pXmlLog) ReportEarlierCrashes();
    return 0;
}

void COrlimCallStack::SaveLog() {
    TRef<IXMLLog> pLog;
    {
        CAutoLock lock(ObjectLock());
        pLog = m_pXmlLog;
    }
    if (pLog) (void)pLog->Save();
}

bool COrlimCallStack::HasOutputs() {
    CAutoLock lock(ObjectLock());
    return m_pOutput || m_pXmlLog;
}

void COrlimCallStack::WriteTextLine(const std::string& sText) {
    TRef<IWideString> pText = WideOfUtf8(sText);
    if (!pText) return;
    TRef<IMPLogger> pLog;
    if (CreateInstanceById(pLog) && !pLog->IsQuiet()) (void)pLog->WriteLine(pText.Get());
    TRef<ITextWriter> pOutput;
    {
        CAutoLock lock(ObjectLock());
        pOutput = m_pOutput;
    }
    if (pOutput) {
        (void)pOutput->WriteString(pText.Get());
        (void)pOutput->WriteChar(u'\n');
    }
}

int32_t COrlimCallStack::WriteCallStack(const void* pContext, IWideString* pProblem) {
    const auto* pFault = static_cast<const SCrashInfo*>(pContext);
    uint64_t rgFrames[kMaxFrames];
    const int32_t nFrames = CaptureStack(pFault ? pFault->nPc : 0, 0, rgFrames, kMaxFrames);
    WriteFrames(rgFrames, rgFrames, nFrames, pFault && pFault->nPc != 0, pProblem);
    return 0;
}

int32_t COrlimCallStack::WriteRecordedCallStack(const SCrashRecord& record, IWideString* pProblem) {
    try {
        std::vector<uint64_t> frames = record.frames;
        if (frames.size() > size_t(kMaxFrames)) frames.resize(size_t(kMaxFrames));
        // This process's mappings: the same files lie elsewhere here.
        std::ifstream in("/proc/self/maps");
        std::ostringstream text;
        text << in.rdbuf();
        const std::vector<SMappedRange> own = ParseMappings(text.str());
        std::vector<uint64_t> local;
        for (uint64_t nPc : frames) local.push_back(TranslateAddress(nPc, record.mappings, own));
        WriteFrames(frames.data(), local.data(), int32_t(frames.size()), record.bFirstIsFault, pProblem);
    } catch (...) {
        // Out of memory: the record goes unreported.
    }
    return 0;
}

void COrlimCallStack::WriteFrames(const uint64_t* pFrames, const uint64_t* pLocal, int32_t nFrames, bool bFirstIsFault,
                                  IWideString* pProblem) {
    try {
        const std::string sProblem = Utf8OfWide(pProblem);
        WriteTextLine("----------------------- Callstack ----------------------");
        if (pProblem) WriteTextLine(sProblem);

        TRef<IXMLLog> pXmlLog;
        {
            CAutoLock lock(ObjectLock());
            pXmlLog = m_pXmlLog;
        }
        EnsureSymbols();
        TRef<IOrlimXMLTag> pEvent, pStack;
        const uint64_t nBase = MainProgramLoadBase();
        for (int32_t i = 0; i < nFrames; ++i) {
            const uint64_t nPc = pFrames[i];
            // Where the code lies in this process (the same place for a live stack).
            const uint64_t nHere = pLocal[i];
            std::string sFunction, sSource;
            int64_t nOffset = -1;
            int32_t nPercent = -1;
            // Every frame but a fault's first is a return address: the call before it may be the
            // last instruction of its function (a call that never returns), so the function is
            // looked up one byte back.
            const uint64_t nBack = (i == 0 && bFirstIsFault) ? 0 : 1;
            SAddressSymbol symbol;
            const bool bKnown = nHere != 0 && DescribeAddress(nHere - nBack, symbol);
            if (bKnown && !symbol.sFunction.empty()) {
                sFunction = symbol.sFunction;
                nOffset = symbol.nOffset + int64_t(nBack);
                nPercent = symbol.nPercent;
            }
            // The line tables of the module, when it carries debug information.
            int64_t nLineOffset = -1;
            int32_t nLineNumber = 0;
            SSourceLine line;
            if (nHere != 0 && DescribeSourceLine(nHere - nBack, line)) {
                const size_t nSlash = line.sFile.find_last_of("/\\");
                sSource = (nSlash == std::string::npos ? line.sFile : line.sFile.substr(nSlash + 1)) + " line " +
                          std::to_string(line.nLine);
                nLineNumber = line.nLine;
                if (nHere >= line.nLineAddress) nLineOffset = int64_t(nHere - line.nLineAddress);
            }
            // The full symbol table names the functions the dynamic symbols leave out.
            if (sFunction.empty() && !line.sFunction.empty()) {
                sFunction = line.sFunction;
                nOffset = line.nFunctionOffset + int64_t(nBack);
                nPercent = line.nFunctionPercent;
            }
            if (nHere != 0 && sFunction.empty() && sSource.empty() && (!bKnown || symbol.bMainProgram)) {
                SMapLookup found;
                if (m_Map.Lookup(nHere - nBack - nBase, found)) {
                    nOffset = found.nOffset + int64_t(nBack);
                    nPercent = found.nPercent;
                    sFunction = found.sFunction;
                    sSource = found.sSource;
                }
            }
            WriteTextLine(FormatCallStackLine(nPc, nPercent, nOffset, nLineOffset, sFunction, sSource));
            if (!pXmlLog) continue;
            if (!pEvent) {
                pEvent = NewTag(u"callstack");
                if (!pEvent) continue;
                SetAttributeInt64(pEvent.Get(), u"eventlevel", 2);
                if (!sFunction.empty()) SetAttribute(pEvent.Get(), u"func", sFunction);
                if (pProblem) SetAttribute(pEvent.Get(), u"problem", pProblem);
                if (!m_sAppInfo.empty()) {
                    if (TRef<IOrlimXMLTag> pAppInfo = NewTag(u"appinfo")) {
                        (void)pAppInfo->SetText(WideOfUtf8(m_sAppInfo).Get());
                        (void)pEvent->Add(pAppInfo.Get());
                    }
                }
                pStack = NewTag(u"stack");
                if (pStack) (void)pEvent->Add(pStack.Get());
            }
            if (pStack && !sFunction.empty()) {
                if (TRef<IOrlimXMLTag> pLine = NewTag(u"l")) {
                    std::string sText = " " + sFunction;
                    if (nLineNumber > 0) sText += " line " + std::to_string(nLineNumber);
                    (void)pLine->SetText(WideOfUtf8(sText + " ").Get());
                    (void)pStack->Add(pLine.Get());
                }
            }
            if (TRef<IOrlimXMLTag> pFrame = NewTag(u"l")) {
                SetAttributeInt64(pFrame.Get(), u"addr", int64_t(nPc));
                if (nPercent >= 0) SetAttribute(pFrame.Get(), u"p", std::to_string(nPercent) + "%");
                if (nOffset > 0) SetAttributeInt64(pFrame.Get(), u"offsFunc", nOffset);
                if (nLineOffset > 0) SetAttributeInt64(pFrame.Get(), u"offsLine", nLineOffset);
                if (!sSource.empty()) SetAttribute(pFrame.Get(), u"source", sSource);
                if (!sFunction.empty()) SetAttribute(pFrame.Get(), u"func", sFunction);
                (void)pEvent->Add(pFrame.Get());
            }
        }
        if (pXmlLog && pEvent) {
            (void)pXmlLog->AddEvent(pEvent.Get());
            (void)pXmlLog->Save();
        }
        WriteTextLine("--------------------------------------------------------\n");
    } catch (...) {
        // Out of memory on the way: what was written stays.
    }
}

void RegisterCallStackClass() noexcept { BindRegisteredClass(IID_OrlimCallStack, 0, ConstructClass<COrlimCallStack>); }
