// ServerApplicationSettings.cpp: the server application's options, settings, program, main log,
// GlobalID, program text and white list.
#include "agent/ServerApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "agent/AgentText.h"
#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLTag.h"
#include "files/IFileSystem.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/NativePath.h"
#include "files/SettingsStoreHealth.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/IWinCommandLine.h"
#include "net/IOrlimDeadHostsCache.h"
#include "platform/FileSystemCalls.h"
#include "system/IProcessPriority.h"
#include "system/SystemControl.h"

namespace {

// Why a file of the main log cannot be opened for writing, in the system's words: the step that
// fails (its folder missing or no folder, nothing to be written in it, the file a folder or
// read-only) and what the system says of it.
std::u16string MainLogOpenProblem(IWideString* pTarget) {
    std::string sPath;
    if (!ToSystemPath(pTarget, sPath)) return u"the path names no file of this system";
    auto words = [](const std::string& sStep, int nError) {
        const std::string sText = sStep + ": " + CFileSystemCalls::ErrorText(nError);
        const CWideStringRef s = FromSystemText(sText.data(), int32_t(sText.size()));
        return std::u16string(s.Chars(), size_t(s.Length()));
    };
    struct stat st {};
    if (sPath.back() == '/' || (::stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        return words("the path names a folder", EISDIR);
    }
    const size_t nSlash = sPath.rfind('/');
    const std::string sFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : sPath.substr(0, nSlash);
    if (::stat(sFolder.c_str(), &st) != 0) return words("its folder " + sFolder + " cannot be reached", errno);
    if (!S_ISDIR(st.st_mode)) return words("its folder " + sFolder + " is no folder", ENOTDIR);
    if (::access(sPath.c_str(), F_OK) == 0) {
        if (::access(sPath.c_str(), W_OK) != 0) return words("the file cannot be written", errno);
    } else if (::access(sFolder.c_str(), W_OK | X_OK) != 0) {
        return words("nothing can be written in its folder " + sFolder, errno);
    }
    return u"the file cannot be opened for writing";
}

CWideStringRef Attribute(IOrlimXMLTag* pTag, const char16_t* szName) {
    CWideStringRef sValue;
    if (pTag) {
        CWideStringRef sName(szName);
        if (IXMLAttributeReader* pReader = pTag->AttributeReader()) pReader->GetAttribute(sValue.Receive(), sName.Get());
    }
    return sValue;
}

// The names of a comma-separated list, without the spaces around them; empty ones left out.
std::vector<std::u16string> SplitHostList(const std::u16string& list) {
    std::vector<std::u16string> names;
    size_t nStart = 0;
    while (nStart <= list.size()) {
        size_t nEnd = list.find(u',', nStart);
        if (nEnd == std::u16string::npos) nEnd = list.size();
        std::u16string name = list.substr(nStart, nEnd - nStart);
        while (!name.empty() && (name.back() == u' ' || name.back() == u'\t')) name.pop_back();
        size_t nLead = 0;
        while (nLead < name.size() && (name[nLead] == u' ' || name[nLead] == u'\t')) ++nLead;
        name.erase(0, nLead);
        if (!name.empty()) names.push_back(std::move(name));
        nStart = nEnd + 1;
    }
    return names;
}

// The levels of elements of the tree pRoot starts (pRoot the first), counted up to nLimit.
int32_t ElementLevels(IOrlimXMLTag* pRoot, int32_t nLimit) {
    if (!pRoot) return 0;
    int32_t nDeepest = 0;
    if (nLimit > 1) {
        TRef<IEnumerator> pChildren;
        pRoot->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext() && nDeepest < nLimit - 1) {
            nDeepest = std::max(nDeepest, ElementLevels(QueryAs<IOrlimXMLTag>(pChildren->Current()), nLimit - 1));
        }
    }
    return 1 + nDeepest;
}

// The node of the store opened for "--programNode" whose program is taken: null when it holds none.
TRef<IXMLSettingsNode> ProgramNodeSource(IXMLSettingsNode* pRoot) {
    if (!pRoot) return nullptr;
    // An agent's settings folder keeps its program in its node "Program" (its root holds the
    // installation record, which is no program); any other store holds the program at its root.
    TRef<IXMLSettingsNode> pSource;
    pRoot->GetChild(pSource.Receive(), CWideStringRef(u"Program").Get(), false);
    if (!pSource) pSource = TRef<IXMLSettingsNode>(pRoot);
    TRef<IOrlimXMLTag> pData;
    pSource->GetDataElement(pData.Receive());
    return pData ? pSource : nullptr;
}

}  // namespace

int32_t CServerApplication::ParseOptions(IWinCommandLine* pCommandLine) {
    if (!pCommandLine) return XRES_OK;
    const int32_t nCount = pCommandLine->GetCount();
    for (int32_t i = 1; i < nCount; ++i) {
        CWideStringRef sArgument;
        pCommandLine->GetArgument(sArgument.Receive(), i);
        const std::u16string argument(sArgument.Chars(), size_t(sArgument.Length()));
        const size_t nEq = argument.find(u'=');
        if (nEq == std::u16string::npos) {
            // Read by the settings store itself.
            if (argument == u"--clearsettings") continue;
            SetStartupError(u"Unknown parameter: \"" + argument + u"\"");
            continue;
        }
        const std::u16string name = argument.substr(0, nEq);
        const std::u16string value = argument.substr(nEq + 1);
        if (name.empty() || value.empty()) {
            SetStartupError(u"Bad parameter: \"" + argument + u"\"");
            continue;
        }
        CWideStringRef sValue;
        sValue.Assign(value.data(), int32_t(value.size()));
        if (name == u"--quit") {
            m_bQuit.store(value == u"true");
        } else if (name == u"--httpadmin") {
            SetAdminUrl(sValue);
        } else if (name == u"--httpadmin-hosts") {
            std::vector<std::u16string> hosts = SplitHostList(value);
            CAutoLock lock(ObjectLock());
            m_AdminHosts = std::move(hosts);
        } else if (name == u"--program") {
            CAutoLock lock(ObjectLock());
            m_sProgramUrl = sValue;
        } else if (name == u"--programNode") {
            CAutoLock lock(ObjectLock());
            m_sProgramNodeUrl = sValue;
        } else if (name == u"--main-log") {
            CAutoLock lock(ObjectLock());
            m_sMainLogTarget = sValue;
        } else if (name == u"--priority") {
            ApplyPriority(sValue.Get());
        } else if (name == u"--settings") {
            // Read by the settings store itself.
        } else if (name == u"--sleep") {
            Print(u"Sleep %ls\n", sValue.Chars());
            const int32_t nMs = ParseInt32(value);
            if (nMs > 0 && g_pServices) g_pServices->Sleep(nMs);
        } else if (name == u"--skin") {
            {
                CAutoLock lock(ObjectLock());
                m_sSkin = sValue;
            }
            break;  // the arguments after the skin are its own
        } else {
            CWideStringRef sName;
            sName.Assign(name.data(), int32_t(name.size()));
            if (ParseOption(sName.Get(), sValue.Get()) < 0) SetStartupError(u"Unknown option: \"" + name + u"\"");
        }
    }
    return XRES_OK;
}

void CServerApplication::SetStartupError(const std::u16string& sText) {
    CAutoLock lock(ObjectLock());
    try {
        m_StartupErrors.push_back(sText);
    } catch (const std::bad_alloc&) {
        // Without memory for another error the ones kept still say that the start went wrong.
    }
}

void CServerApplication::ApplyPriority(IWideString* pName) {
    const CWideStringRef sName(pName);
    // The priority component writes its line into the main log; before the main log has an output
    // (it opens once the program is loaded) that line would be lost.
    TRef<IMPLogger> pLog;
    const bool bLogQuiet = !CreateInstanceById(pLog) || pLog->IsQuiet();
    TRef<IProcessPriority> pPriority;
    const bool bHavePriority = CreateInstanceById(pPriority);
    const bool bSet = bHavePriority && pPriority->SetPriorityByName(pName) >= 0;
    Print(bSet ? u"Priority: %ls\n" : u"Warning: Cannot set priority: %ls\n", sName.Chars());
    const int32_t nIndex =
        sName ? PriorityIndexOfName(std::u16string_view(sName.Chars(), size_t(sName.Length()))) : -1;
    if (!bHavePriority || !bLogQuiet || nIndex < 0) return;  // an unknown name writes no line
    try {
        const std::string sLine = PriorityLogLine(nIndex, bSet);
        CAutoLock lock(ObjectLock());
        m_EarlyMainLogLines.emplace_back(sLine.begin(), sLine.end());  // ASCII
    } catch (const std::bad_alloc&) {
    }
}

int32_t CServerApplication::LoadSettings(IWinCommandLine* pCommandLine) {
    (void)EnsureInstance(m_pFileSystem);
    if (!m_pSettings) (void)CreateInstanceById(m_pSettings);
    Print(u"Reading xml settings...");
    CWideStringRef sLocation;
    TRef<IXMLSettingsNode> pRoot;
    const size_t nNotesBefore = LastStoreLoadNotes().size();
    if (m_pSettings && m_pSettings->OpenFromCommandLine(pCommandLine, false, sLocation.Receive()) >= 0) {
        m_pSettings->GetRoot(pRoot.Receive());
    }
    // What the load met in damaged files (a name left out, a file kept aside) goes to the main
    // log, which has no output yet; so does what the first saves met (below).
    size_t nNotesTaken = nNotesBefore;
    const auto TakeStoreNotes = [&] {
        try {
            const std::vector<std::u16string> notes = LastStoreLoadNotes();
            CAutoLock lock(ObjectLock());
            for (size_t i = std::min(nNotesTaken, notes.size()); i < notes.size(); ++i)
                m_EarlyMainLogLines.push_back(u"CXMLSettingsNode::LoadNode - " + notes[i]);
            nNotesTaken = notes.size();
        } catch (const std::bad_alloc&) {
            // Without memory for the lines the store opens all the same.
        }
    };
    TakeStoreNotes();
    if (!pRoot) {
        // Settings that cannot be opened are a start-up error, named with the folder and why: an
        // agent that stores nothing must not look like one that runs as stored. Without an admin
        // URL the agent ends; with one it serves its pages and says so there.
        CWideStringRef sWhy;
        if (m_pSettings) m_pSettings->GetOpenProblem(sWhy.Receive());
        const std::u16string sProblem =
            std::u16string(sLocation.Chars(), size_t(sLocation.Length())) + u": " +
            (sWhy ? std::u16string(sWhy.Chars(), size_t(sWhy.Length())) : std::u16string(u"it cannot be opened"));
        Print(u"failed\r\n");
        {
            CAutoLock lock(ObjectLock());
            m_sSettingsProblem = sProblem;
        }
        SetStartupError(u"Cannot load settings " + sProblem);
        return XRES_OK;  // the start-up error decides; nothing else of the start needs the store
    }
    Print(u"done\r\n");
    if (!StartsWith(sLocation, u"temp://")) Print(u"XMLSettings: %ls\r\n", sLocation.Chars());

    TRef<IXMLSettingsNode> pCache;
    TRef<IXMLSettingsNode> pLogNode;
    TRef<IXMLSettingsNode> pProgram;
    pRoot->GetChild(pCache.Receive(), CWideStringRef(u"Cache").Get(), true);
    pRoot->GetChild(pLogNode.Receive(), CWideStringRef(u"XMLLog").Get(), true);
    pRoot->GetChild(pProgram.Receive(), CWideStringRef(u"Program").Get(), true);
    {
        CAutoLock lock(ObjectLock());
        m_sSettingsLocation = sLocation;
        m_pRoot = pRoot;
        m_pCacheNode = pCache;
        m_pProgramNode = pProgram;
    }
    LoadProgram(pCommandLine);
    // What the services settings write into the program (the NAT-client forward of
    // "--natBalancer") is part of the program this run applies, not only of the next start's: it
    // is written before the program is read and applied below. Its save's result is not the start's.
    (void)ApplyServicesSettings();
    (void)pRoot->Flush();
    TakeStoreNotes();  // a link or folder the first saves moved aside
    if (TRef<IXMLLog> pLog = XmlLog()) {
        // The node brings the events stored by the runs before; what this run logged until now
        // (the report of a crash of the run before, say) is added again after them, rather than
        // going with the list the node replaces. The start event comes again by itself.
        TRef<IOrlimXMLTag> pSinceStart;
        (void)pLog->GetEvents(pSinceStart.Receive(), false, INT32_MAX);
        (void)pLog->SetSettingsNode(pLogNode.Get());
        TRef<IEnumerator> pEvents;
        if (pSinceStart) pSinceStart->GetChildTagEnumerator(pEvents.Receive());
        while (pEvents && pEvents->MoveNext()) {
            IOrlimXMLTag* pEvent = QueryAs<IOrlimXMLTag>(pEvents->Current());
            CWideStringRef sName;
            if (pEvent) pEvent->GetName(sName.Receive());
            if (!pEvent || (sName && CompareWideStrings(sName.Chars(), sName.Length(), u"Started", 7) == 0)) continue;
            (void)pLog->AddEvent(pEvent);
        }
    }
    ApplyProgramAttributes();
    SetMainLog();
    // What opening the store met (damaged files, a volume without room) is said now that the event
    // log holds the stored events and the main log has its output.
    SayStoreReports();
    DecideGlobalId();
    TakeProgramText();
    ApplyWhiteList();
    return CheckInstallation();
}

void CServerApplication::LoadProgram(IWinCommandLine* /*pCommandLine*/) {
    CWideStringRef sNodeUrl;
    CWideStringRef sProgramUrl;
    {
        CAutoLock lock(ObjectLock());
        sNodeUrl = m_sProgramNodeUrl;
        sProgramUrl = m_sProgramUrl;
    }
    TRef<IXMLSettingsNode> pProgram = ProgramNode();
    if (!sNodeUrl.IsEmpty() && pProgram) {
        Print(u"Program Node: %ls\r\n", sNodeUrl.Chars());
        TRef<IXMLSettingsManager> pOther;
        TRef<IXMLSettingsNode> pOtherRoot;
        if (CreateInstanceById(pOther) && pOther->Open(sNodeUrl.Get(), true, m_pFileSystem.Get(), false) >= 0) {
            pOther->GetRoot(pOtherRoot.Receive());
        }
        // The store reads a folder that does not exist, or one it cannot read, as an empty node:
        // a node without a program is no program node, and the stored program stays.
        TRef<IXMLSettingsNode> pSource = ProgramNodeSource(pOtherRoot.Get());
        if (!pSource) {
            Print(u"Program Node: (FAILED) %ls\r\n", sNodeUrl.Chars());
        } else {
            (void)pProgram->CopyFrom(pSource.Get());
            (void)pProgram->Flush();
        }
    } else if (!sProgramUrl.IsEmpty()) {
        TRef<ISourceStream> pSource;
        if (m_pFileSystem) m_pFileSystem->OpenRead(pSource.Receive(), sProgramUrl.Get(), 0);
        TRef<IOrlimXMLTag> pTag;
        bool bLoaded = false;
        if (pSource && CreateInstanceById(pTag)) {
            CWideStringRef sError;
            std::u16string sWhere;
            {
                // Taken whole or not at all: a program the parser would take only in part (a
                // start tag not closed drops the element, a forward say) is not taken.
                CXMLStrictParseScope whole;
                bLoaded = pTag->Load(pSource.Get(), sError.Receive()) >= 0;
                // A document the parser gives up on names its fault with a bare text; the scope
                // kept what is wrong and where, as the program page answers it. (A limit of the
                // parser says where itself.)
                if (!bLoaded && !whole.HasRefused() && whole.FailureFault() == EXMLFault::Malformed &&
                    !whole.FailureText().empty()) {
                    sWhere = XMLFaultReason(whole.FailureFault(), whole.FailureText());
                }
            }
            if (!bLoaded) {
                Print(u"ERROR: the program %ls is not taken, the stored program stays: %ls\r\n", sProgramUrl.Chars(),
                      !sWhere.empty() ? sWhere.c_str() : sError ? sError.Chars() : u"it cannot be parsed");
            }
        }
        if (bLoaded && pProgram) {
            // What runs is what the next start finds stored, or the program is not taken.
            std::u16string sWhy;
            if (!StoreStartProgram(pProgram.Get(), pTag.Get(), sWhy)) {
                bLoaded = false;
                Print(u"ERROR: the program %ls is not taken, the stored program stays: %ls\r\n", sProgramUrl.Chars(),
                      sWhy.c_str());
            }
        }
        Print(u"Program: %ls%ls\r\n", bLoaded && pProgram ? u"" : u"(FAILED) ", sProgramUrl.Chars());
    }
}

bool CServerApplication::StoreStartProgram(IXMLSettingsNode* pProgram, IOrlimXMLTag* pData, std::u16string& rWhy) {
    // The store keeps the program as the "data" element inside the index of its node, one level
    // down, and reads and writes no deeper than the parser goes: a program at the parser's depth
    // would run now but never reach the disk. The program page's packages hold it at that place
    // already, so both ways take the same programs.
    constexpr int32_t kMaxStoredLevels = std::min(kXMLParseMaxDepth, kXMLTreeMaxDepth) - 1;
    const int32_t nLevels = ElementLevels(pData, kMaxStoredLevels + 1);
    if (nLevels > kMaxStoredLevels) {
        rWhy = std::u16string(kXMLErrorTooDeep) + u": its elements nest " + WideDecimal(nLevels) +
               u" levels deep, and the settings store keeps at most " + WideDecimal(kMaxStoredLevels) +
               u" (it holds the program one level down, inside its index)";
        return false;
    }
    TRef<IOrlimXMLTag> pOld;
    pProgram->GetDataElement(pOld.Receive());
    // A program that is not stored is put back: when nothing of it was written, the store never
    // failed (the console says the program is not taken).
    CSettingsSaveTrial trial;
    int32_t nStored;
    bool bNoMemory;
    {
        // The index's text is sized by the program: memory that cannot be had for it refuses the
        // program, not the start.
        kernel_memory::CFallibleAllocation fallible;
        (void)pProgram->SetDataElement(pData);  // always XRES_OK
        nStored = fallible.HasFailed() ? XRES_FAIL : pProgram->Flush();
        bNoMemory = fallible.HasFailed();
    }
    if (nStored >= 0 && !bNoMemory) return true;
    rWhy = bNoMemory ? u"the memory to store it could not be had" : WhyNotStored(pProgram, nStored);
    (void)pProgram->SetDataElement(pOld.Get());  // always XRES_OK
    // Whatever of the new program was written is written over; what still fails stays to be
    // written by a later save of the settings.
    (void)pProgram->Flush();
    return false;
}

void CServerApplication::ApplyProgramAttributes() {
    TRef<IOrlimXMLTag> pData = ProgramData();
    if (!pData) return;
    const CWideStringRef sAdmin = Attribute(pData.Get(), u"httpadmin");
    const CWideStringRef sMainLog = Attribute(pData.Get(), u"main-log");
    {
        CAutoLock lock(ObjectLock());
        if (m_sAdminUrl.IsEmpty() && !sAdmin.IsEmpty()) m_sAdminUrl = sAdmin;
        if (m_sMainLogTarget.IsEmpty() && !sMainLog.IsEmpty()) m_sMainLogTarget = sMainLog;
    }
    // The program's priority is applied after the option's, so it wins.
    const CWideStringRef sPriority = Attribute(pData.Get(), u"priority");
    if (sPriority.Get()) {
        ApplyPriority(sPriority.Get());
    }
}

void CServerApplication::SetMainLog() {
    // The lines of what was done before the main log had an output, written after its opening
    // lines: an operator reading the log sees a priority that could not be set.
    std::vector<std::u16string> earlyLines;
    {
        CAutoLock lock(ObjectLock());
        earlyLines.swap(m_EarlyMainLogLines);
    }
    const CWideStringRef sTarget = MainLogTarget();
    if (sTarget.IsEmpty()) return;
    TRef<IMPLogger> pLogger;
    if (!CreateInstanceById(pLogger)) return;
    // The main log answers 0 even when it cannot open the target; it is quiet then.
    if (pLogger->SetTarget(sTarget.Get(), 0, 0, true, -1, 5) < 0 || pLogger->IsQuiet()) {
        // Said with what it costs (nothing of this run goes to the main log) and why.
        const std::u16string sWhy =
            sTarget.Compare(CWideStringRef(u"stdout").Get()) == 0 ? u"the standard output cannot be written"
                                                                    : MainLogOpenProblem(sTarget.Get());
        Print(u"WARNING: Cannot set MPLog to %ls: the main log is not written: %ls\r\n", sTarget.Chars(), sWhy.c_str());
        return;
    }
    CWideStringRef sApp;
    if (m_pSystemInfoUtils) m_pSystemInfoUtils->GetAppInfoText(sApp.Receive(), true);
    const std::u16string line = u"======================================\r\n" +
                                std::u16string(sApp.Chars(), size_t(sApp.Length())) +
                                u"=============================================";
    CWideStringRef sLine;
    sLine.Assign(line.data(), int32_t(line.size()));
    (void)pLogger->WriteLine(sLine.Get());
    for (const std::u16string& sEarly : earlyLines) {
        CWideStringRef sText;
        sText.Assign(sEarly.data(), int32_t(sEarly.size()));
        (void)pLogger->WriteLine(sText.Get());
    }
}

void CServerApplication::DecideGlobalId() {
    CWideStringRef sId = Attribute(ProgramData().Get(), u"name");
    if (sId.IsEmpty()) {
        const CWideStringRef sLocation = SettingsLocation();
        const std::u16string id = GlobalIdFromLocation(std::u16string(sLocation.Chars(), size_t(sLocation.Length())));
        sId.Assign(id.data(), int32_t(id.size()));
    }
    {
        CAutoLock lock(ObjectLock());
        m_sGlobalId = sId;
    }
    Print(u"GlobalID: %ls\r\n", sId.Chars());
}

void CServerApplication::TakeProgramText() {
    TRef<IOrlimXMLTag> pData = ProgramData();
    TRef<IOrlimDataBuffer> pText;
    if (pData && CreateInstanceById(pText)) {
        // A program from outside may be large: without the memory for its text the program page
        // has none to serve, and the agent goes on.
        kernel_memory::CFallibleAllocation fallible;
        IDestStream* pDest = QueryAs<IDestStream>(pText.Get());
        if (!pDest || pData->Save(pDest, 1200, EXMLWriteMode_Normal) < 0 || fallible.HasFailed()) pText.Reset();
    }
    CAutoLock lock(ObjectLock());
    m_pProgramText = pText;
}

void CServerApplication::ApplyWhiteList() {
    TRef<IOrlimDeadHostsCache> pCache;
    if (!CreateInstanceById(pCache)) return;
    TRef<IOrlimXMLTag> pData = ProgramData();
    TRef<IOrlimXMLTag> pList;
    if (pData) pData->FindChildTag(pList.Receive(), CWideStringRef(u"whitelist").Get());
    if (!pList) return;
    TRef<IOrlimSmartArray> pNames;
    pList->GetAttributeNames(pNames.Receive());
    const int32_t nCount = pNames ? pNames->Count() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IWideString> pName = QueryRef<IWideString>(pNames->At(i).Get());
        const CWideStringRef sName(pName.Get());
        if (!StartsWith(sName, u"ip")) continue;
        const CWideStringRef sValue = Attribute(pList.Get(), sName.Chars());
        if (!sValue.IsEmpty()) (void)pCache->AddWhite(sValue.Chars());
    }
}

TRef<IOrlimXMLTag> CServerApplication::ProgramData() {
    CAutoLock lock(ObjectLock());
    return ProgramDataLocked();
}

TRef<IOrlimXMLTag> CServerApplication::ProgramDataLocked() {
    AssertObjectLockHeld();
    TRef<IOrlimXMLTag> pData;
    if (m_pProgramNode) m_pProgramNode->GetDataElement(pData.Receive());
    return pData;
}

void CServerApplication::SetAdminUrl(const CWideStringRef& sUrl) {
    CAutoLock lock(ObjectLock());
    m_sAdminUrl = sUrl;
}

CWideStringRef CServerApplication::StartupError() {
    std::u16string text;
    {
        CAutoLock lock(ObjectLock());
        for (const std::u16string& sError : m_StartupErrors) text += (text.empty() ? u"" : u"; ") + sError;
    }
    CWideStringRef s;
    s.Assign(text.data(), int32_t(text.size()));
    return s;
}

std::vector<std::u16string> CServerApplication::StartupErrors() {
    CAutoLock lock(ObjectLock());
    return m_StartupErrors;
}

std::vector<std::u16string> CServerApplication::AdminHosts() {
    CAutoLock lock(ObjectLock());
    return m_AdminHosts;
}

CWideStringRef CServerApplication::AdminUrl() {
    CAutoLock lock(ObjectLock());
    return m_sAdminUrl;
}

CWideStringRef CServerApplication::MainLogTarget() {
    CAutoLock lock(ObjectLock());
    return m_sMainLogTarget;
}

CWideStringRef CServerApplication::GlobalId() {
    CAutoLock lock(ObjectLock());
    return m_sGlobalId;
}

CWideStringRef CServerApplication::Skin() {
    CAutoLock lock(ObjectLock());
    return m_sSkin;
}

CWideStringRef CServerApplication::SettingsLocation() {
    CAutoLock lock(ObjectLock());
    return m_sSettingsLocation;
}

TRef<IXMLSettingsNode> CServerApplication::SettingsRoot() {
    CAutoLock lock(ObjectLock());
    return m_pRoot;
}

TRef<IXMLSettingsNode> CServerApplication::ProgramNode() {
    CAutoLock lock(ObjectLock());
    return m_pProgramNode;
}
