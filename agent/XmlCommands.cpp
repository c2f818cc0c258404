// XmlCommands.cpp: CXmlCommands: the command table, its handlers and the shared routines.
#include "agent/XmlCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "agent/CommandText.h"
#include "agent/CommandXml.h"
#include "agent/CommandPaths.h"
#include "agent/ProductNames.h"
#include "core/IEnumerator.h"
#include "core/IInetURL.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLDocumentGate.h"
#include "core/XMLParser.h"
#include "kernel/FallibleAllocation.h"
#include "core/IStringToStream.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "files/IXMLLog.h"
#include "system/SystemControl.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/TempFS.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IHttpClient.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/IWinNTServiceUtils.h"
#include "kernel/Delegate.h"
#include "platform/CriticalSection.h"
#include "platform/ProgramFileMode.h"
#include "system/IAutoRestarter.h"
#include "system/IFileExecuter.h"
#include "system/IShutdown.h"

using agenttext::Text;
using agenttext::Utf8;
using agenttext::Wide;

// Tried in this order.
const CXmlCommands::SCommandRow CXmlCommands::kCommandTable[] = {
    {u"service:start", &CXmlCommands::ServiceStart},
    {u"service:stop", &CXmlCommands::ServiceStop},
    {u"service:restart", &CXmlCommands::ServiceRestart},
    {u"service:install", &CXmlCommands::ServiceInstall},
    {u"service:uninstall", &CXmlCommands::ServiceUninstall},
    {u"restart", &CXmlCommands::Restart},
    {u"hardware:restart", &CXmlCommands::HardwareRestart},
    {u"service:setprogram", &CXmlCommands::ServiceSetProgram},
    {u"sleep", &CXmlCommands::Sleep},
    {u"execute", &CXmlCommands::Execute},
    {u"executeAndWait", &CXmlCommands::ExecuteAndWait},
    {u"run", &CXmlCommands::Run},
    {u"copyfiles", &CXmlCommands::CopyFiles},
    {u"upload", &CXmlCommands::Upload},
    {u"download", &CXmlCommands::StartDownload},
    {u"getfilelist", &CXmlCommands::GetFileList},
    {u"delfile", &CXmlCommands::DelFile},
    {u"synctime", &CXmlCommands::SyncTime},
    {u"gettime", &CXmlCommands::GetTime},
    {u"clear", &CXmlCommands::Clear},
};

namespace {

// A whole decimal number (blanks around it allowed); nullopt for anything else.
std::optional<int64_t> ParseInt64(IWideString* p) {
    const std::string s = Utf8(p);
    size_t nStart = s.find_first_not_of(" \t\r\n");
    if (nStart == std::string::npos) return std::nullopt;
    const size_t nEnd = s.find_last_not_of(" \t\r\n");
    const std::string sNumber = s.substr(nStart, nEnd - nStart + 1);
    char* pEnd = nullptr;
    errno = 0;
    const long long n = std::strtoll(sNumber.c_str(), &pEnd, 10);
    if (errno != 0 || pEnd == sNumber.c_str() || *pEnd != '\0') return std::nullopt;
    return int64_t(n);
}

// Why a program was refused under the strict scope, for the answer.
std::u16string MalformedReason(const CXMLStrictParseScope& whole) {
    return XMLFaultReason(whole.RefusalFault(), whole.RefusalText());
}

CWideStringRef WithSlash(const CWideStringRef& s) {
    if (s.Length() > 0 && s.Chars()[s.Length() - 1] == u'/') return s;
    CWideStringRef r;
    s.ConcatChar(r, u'/');
    return r;
}

}  // namespace

CXmlCommands::CXmlCommands() noexcept = default;
CXmlCommands::~CXmlCommands() {
    // Links inside are removed, never followed; the folder's lock goes after it.
    m_PrivateTemp.Remove();
}

void CXmlCommands::Configure(SCommandComponents components, SCommandFolders folders) {
    m_C = std::move(components);
    EnsureInstance(m_C.pServiceUtils);
    EnsureInstance(m_C.pExecuter);
    EnsureInstance(m_C.pShutdown);
    EnsureInstance(m_C.pRestarter);
    EnsureInstance(m_C.pDateTime);
    EnsureInstance(m_C.pFileSystem);
    EnsureInstance(m_C.pFileOps);
    EnsureInstance(m_C.pHttpClient);
    EnsureInstance(m_C.pUrl);
    m_Folders = std::move(folders);
    m_b64Bit.store(m_Folders.b64Bit);
    if (m_Folders.sExecutableFolder.empty() && m_C.pFileSystem) {
        CWideStringRef s;
        if (IProcessPaths* pPaths = m_C.pFileSystem->ProcessPaths()) pPaths->GetExecutableFolder(s.Receive());
        m_Folders.sExecutableFolder = Text(s.Get());
    }
    if (m_Folders.sTempFolder.empty() && m_C.pFileSystem) {
        CWideStringRef s;
        if (IUserFolders* pUser = m_C.pFileSystem->UserFolders()) pUser->GetTempFolder(s.Receive());
        m_Folders.sTempFolder = Text(s.Get());
    }
    for (std::u16string* p : {&m_Folders.sExecutableFolder, &m_Folders.sCommonDataFolder, &m_Folders.sTempFolder}) {
        if (!p->empty() && p->back() != u'/') p->push_back(u'/');
    }
}

IObject* CXmlCommands::QueryInterface(InterfaceId nId) {
    return nId == IID_HttpPageProvider || nId == IID_Object ? Iface<IHttpPageProvider>() : nullptr;
}

int32_t CXmlCommands::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    return XRES_OK;
}

void CXmlCommands::Log(std::u16string_view sText, int32_t nLevel) {
    if (m_C.pLog) (void)m_C.pLog->AddMessage(TRef<IWideString>(Wide(sText)), nLevel, nullptr, false, nullptr);
}

void CXmlCommands::Print(const char16_t* szFormat, ...) {
    if (!m_C.pConsole) return;
    va_list args;
    va_start(args, szFormat);
    (void)m_C.pConsole->WriteFormatted(szFormat, args);
    va_end(args);
}

CWideStringRef CXmlCommands::MapCommandPath(IWideString* pPath) {
    const auto sMapped = commandpaths::MapCommandPath(Text(pPath), m_Folders.sExecutableFolder);
    return sMapped ? Wide(*sMapped) : CWideStringRef();
}

CWideStringRef CXmlCommands::GetPackageFolder(IWideString* pName) {
    std::u16string sFolder = m_Folders.sCommonDataFolder + productnames::kPackagesFolder;
    if (pName) {
        const std::u16string sName = Text(pName);
        if (!commandpaths::IsPlainName(sName)) return nullptr;  // a name must not leave the packages folder
        sFolder += sName + u"/";
    }
    CWideStringRef sResult = Wide(sFolder);
    if (m_C.pFileOps) (void)m_C.pFileOps->CreateFoldersFor(sResult.Get(), true);  // may exist already
    return sResult;
}

std::u16string CXmlCommands::NoCommandElementAnswer(IOrlimXMLTag* pRoot) {
    CWideStringRef sName;
    if (pRoot) pRoot->GetName(sName.Receive());
    std::u16string sRoot = Text(sName.Get());
    if (sRoot.size() > 64) sRoot = sRoot.substr(0, 64) + u"...";  // the sender's text, echoed: bounded
    return u"ERROR No commands: the root element <" + sRoot +
           u"> holds no <command> element; send the commands as children of <commands>, as in "
           u"<commands><command id=\"gettime\"/></commands>";
}

std::u16string CXmlCommands::DocumentTooLargeAnswer() {
    // Said in MiB when the bound is whole MiB, as it is set.
    const int64_t nBound = kXMLCommandDocumentBounds.nMaxBytes;
    const bool bMiB = nBound % (int64_t(1) << 20) == 0;
    const std::string sBound = std::to_string(bMiB ? nBound >> 20 : nBound) + (bMiB ? " MiB" : " bytes");
    return std::u16string(kXMLErrorTooLarge) + u": more than " + std::u16string(sBound.begin(), sBound.end());
}

std::string CXmlCommands::RunCommandDocument(IOrlimDataBuffer* pDocument, IOrlimDataBuffer* pFile, int32_t* pnStatus) {
    if (pnStatus) *pnStatus = 200;
    if (!pDocument) return {};
    // Counted while it runs, so that a stop can let it be answered before the servers stop.
    struct SRunning {
        CXmlCommands* pThis;
        explicit SRunning(CXmlCommands* p) : pThis(p) {
            std::lock_guard<std::mutex> lock(pThis->m_mxStop);
            ++pThis->m_nDocumentsRunning;
        }
        ~SRunning() {
            {
                std::lock_guard<std::mutex> lock(pThis->m_mxStop);
                --pThis->m_nDocumentsRunning;
            }
            pThis->m_cvStop.notify_all();
        }
    } running(this);
    // An answer that runs nothing: on the console, with its status.
    auto Refuse = [&](int32_t nStatus, const std::u16string& sAnswer) {
        if (pnStatus) *pnStatus = nStatus;
        Print(u"ERROR: %ls\n", sAnswer.c_str());
        return Utf8(sAnswer);
    };
    std::vector<STakenCommand> commands;
    {
        // Only a few large documents are read at a time, and their trees held: the place goes
        // with the tree, once the commands are taken out of it (at once for a small tree), so
        // commands that run long keep nobody's document waiting.
        CXMLDocumentTicket ticket(pDocument->GetSize());
        if (!ticket.IsAdmitted()) return Refuse(503, kBusyAnswer);
        TRef<IOrlimXMLTag> pRoot;
        if (!CreateInstanceById(pRoot)) return {};
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pDocument)) (void)pSeek->Seek(0);
        CWideStringRef sError;
        int32_t nLoad;
        // A document that cannot be read whole runs nothing, and is answered as the bad request
        // it is; only the want of memory is the agent's own (503).
        int32_t nStatus = 400;
        std::u16string sFailure;  // what is wrong with a document that cannot be parsed, and where
        bool bTooLarge = false;   // the document is larger than a command document may be
        {
            // The document comes from outside: its size, its elements and attributes, and the
            // memory its tree and the parse take, are bounded; and it is taken whole or not at
            // all, since a command the parser left out would silently not run.
            CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
            CXMLStrictParseScope whole;
            nLoad = pRoot->Load(QueryAs<ISourceStream>(pDocument), sError.Receive());
            if (nLoad < 0) {
                const EXMLBoundsRefusal eRefusal = bounds.Refusal();
                if (eRefusal == EXMLBoundsRefusal::NoMemory) nStatus = 503;
                bTooLarge = eRefusal == EXMLBoundsRefusal::TooManyBytes;
                // A parse error is put in XML's words; a limit of the parser says itself where.
                if (!whole.HasRefused() && whole.FailureFault() == EXMLFault::Malformed) sFailure = whole.FailureText();
            }
        }
        if (nLoad < 0 && bTooLarge) return Refuse(nStatus, DocumentTooLargeAnswer());
        if (nLoad < 0 && !sFailure.empty()) return Refuse(nStatus, std::u16string(kXMLErrorMalformed) + u": " + sFailure);
        if (nLoad < 0) return Refuse(nStatus, sError ? Text(sError.Get()) : u"ERROR Cannot parse the commands");
        int32_t nElements = 0;
        if (!TakeCommands(pRoot.Get(), commands, &nElements)) return Refuse(503, kXMLErrorNoMemory);
        // A document that holds no command at all would run nothing and look answered.
        if (nElements == 0) return Refuse(400, NoCommandElementAnswer(pRoot.Get()));
    }
    // A program that a command would store from the posted file is read whole first: a malformed
    // one refuses the request before any of its commands runs.
    const bool bStoresProgram = pFile && std::any_of(commands.begin(), commands.end(), [](const STakenCommand& c) {
        const std::u16string sId = Text(c.sId.Get());
        return (sId == u"service:setprogram" && c.sName) || (sId == u"service:install" && c.sName && c.sSource);
    });
    if (bStoresProgram) {
        std::u16string sWhy;
        const int32_t nCheck = CheckProgramPackage(pFile, sWhy);
        if (nCheck == 503) return Refuse(503, kBusyAnswer);
        if (nCheck != 200) return Refuse(nCheck, u"ERROR The program of the posted file is refused: " + sWhy);
    }
    std::string sAnswer;
    for (const STakenCommand& taken : commands) {
        if (IsStopping()) {
            // What has not run yet does not run; the sender learns which ran.
            if (!sAnswer.empty() && sAnswer.back() != '\n') sAnswer += "\r\n";
            sAnswer += Utf8(std::u16string(kStoppingAnswer)) + "\r\n";
            if (pnStatus) *pnStatus = 503;
            break;
        }
        int32_t nCommandStatus = 0;
        auto sLine = RunCommand(taken, nullptr, pFile, &nCommandStatus);
        if (nCommandStatus != 0 && pnStatus && *pnStatus == 200) *pnStatus = nCommandStatus;
        if (!sLine || sLine->empty()) continue;
        // Each answer starts on a line of its own: gettime's digits and getfilelist's document
        // do not end theirs. A single command's answer stays exactly as the command gave it.
        if (!sAnswer.empty() && sAnswer.back() != '\n') sAnswer += "\r\n";
        sAnswer += *sLine;
    }
    return sAnswer;
}

bool CXmlCommands::TakeCommands(IOrlimXMLTag* pRoot, std::vector<STakenCommand>& rCommands, int32_t* pnElements) noexcept {
    *pnElements = 0;
    // The list is as long as the document makes it: memory that cannot be had for it refuses the
    // document, not the process.
    kernel_memory::CFallibleAllocation fallible;
    try {
        auto take = [&](IOrlimXMLTag* pTag) {
            ++*pnElements;
            STakenCommand taken;
            taken.sId = agentxml::GetAttr(pTag, u"id");
            if (!taken.sId) return;  // skipped: no answer, no log
            // The strings are the tree's own, shared: taking them copies no text.
            taken.sName = agentxml::GetAttr(pTag, u"name");
            taken.sSource = agentxml::GetAttr(pTag, u"source");
            taken.sText = agentxml::GetText(pTag);
            rCommands.push_back(std::move(taken));
        };
        TRef<IEnumerator> pChildren;
        pRoot->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pChildren->Current());  // borrowed from the snapshot
            if (!pTag) continue;
            CWideStringRef sTagName;
            pTag->GetName(sTagName.Receive());
            if (Text(sTagName.Get()) == u"command") take(pTag);
        }
        // Whatever its root is named, a document's commands are its root's "command" children. A
        // lone command sent as the whole document (<command id="gettime"/>) has none: it is run as
        // if it stood in <commands>.
        if (*pnElements == 0) {
            CWideStringRef sRootName;
            pRoot->GetName(sRootName.Receive());
            if (Text(sRootName.Get()) == u"command") take(pRoot);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return !fallible.HasFailed();
}

int32_t CXmlCommands::CheckProgramPackage(IOrlimDataBuffer* pFile, std::u16string& rWhy) {
    SConstByteSpan span{nullptr, 0};
    pFile->GetConstSpan(&span);
    // Only a package is read; anything else its command refuses itself.
    if (span.nSize < 4 || span.pData[0] != 'P' || span.pData[1] != 'K' || span.pData[2] != 3 || span.pData[3] != 4) {
        return 200;
    }
    CXMLDocumentTicket ticket(-1);
    if (!ticket.IsAdmitted()) return 503;
    TRef<IXMLSettingsManager> pStore;
    if (!CreateInstanceById(pStore)) return 200;
    CXMLDocumentBoundsScope bounds(kXMLSettingsPackageBounds);
    CXMLStrictParseScope whole;
    (void)pStore->LoadFromBuffer(pFile);
    (void)pStore->Close();
    if (whole.HasRefused()) {
        rWhy = MalformedReason(whole);
        return 400;
    }
    // A member that cannot be parsed at all would be stored as missing.
    if (!whole.FailureText().empty()) {
        rWhy = XMLFaultReason(whole.FailureFault(), whole.FailureText());
        return 400;
    }
    // A package past the bounds of a settings package is never stored either (the want of memory
    // is the agent's own: the command says so itself).
    const EXMLBoundsRefusal eRefusal = bounds.Refusal();
    if (eRefusal != EXMLBoundsRefusal::None && eRefusal != EXMLBoundsRefusal::NoMemory) {
        rWhy = bounds.RefusalText();
        return 400;
    }
    return 200;
}

std::optional<std::string> CXmlCommands::DoXmlCommand(IOrlimXMLTag* pCommand, IOrlimDataBuffer* pFile, int32_t* pnStatus) {
    if (pnStatus) *pnStatus = 0;
    if (!pCommand) return std::nullopt;
    STakenCommand taken;
    taken.sId = agentxml::GetAttr(pCommand, u"id");
    if (!taken.sId) return std::nullopt;
    taken.sName = agentxml::GetAttr(pCommand, u"name");
    taken.sSource = agentxml::GetAttr(pCommand, u"source");
    taken.sText = agentxml::GetText(pCommand);
    return RunCommand(taken, pCommand, pFile, pnStatus);
}

std::optional<std::string> CXmlCommands::RunCommand(const STakenCommand& taken, IOrlimXMLTag* pElement,
                                                   IOrlimDataBuffer* pFile, int32_t* pnStatus) {
    if (pnStatus) *pnStatus = 0;
    SCommand cmd;
    const CWideStringRef& sId = taken.sId;
    cmd.sId = Text(sId.Get());
    cmd.sName = taken.sName;
    cmd.sSource = taken.sSource;
    cmd.sText = taken.sText;
    cmd.pFile = pFile;
    // The event holds the command's element: the posted one while it is at hand, else one made
    // of what the command read.
    TRef<IOrlimXMLTag> pCommand(pElement);
    if (!pCommand) {
        pCommand = agentxml::MakeTag(u"command");
        if (pCommand) {
            agentxml::SetAttr(pCommand.Get(), u"id", sId.Get());
            if (cmd.sName) agentxml::SetAttr(pCommand.Get(), u"name", cmd.sName.Get());
            if (cmd.sSource) agentxml::SetAttr(pCommand.Get(), u"source", cmd.sSource.Get());
            if (cmd.sText) (void)pCommand->SetText(cmd.sText.Get());
        }
    }
    cmd.pElement = pCommand.Get();

    Log(u"DoXmlCommand " + cmd.sId, -1);
    const int64_t tStart = Services() ? Services()->GetTime() : 0;
    int32_t nResult = kUnknownCommand;
    for (const SCommandRow& row : kCommandTable) {
        if (cmd.sId == row.szId) {
            nResult = (this->*row.pfnHandler)(cmd);
            break;
        }
    }
    if (pnStatus && nResult < 0) *pnStatus = cmd.nStatus;
    if (cmd.bNoAnswer) return std::nullopt;
    if (cmd.sAnswer) return cmd.sAnswer;

    const std::u16string sWord = nResult == kUnknownCommand ? u"unknown command '" + cmd.sId + u"'"
                                 : nResult >= 0              ? u"ok"
                                                             : u"fail";
    const std::string sWord8 = Utf8(sWord);
    Print(u"Command: %ls %ls   %ls\n  %s\n", sId.Chars(), cmd.sName.Chars(), cmd.sText.Chars(), sWord8.c_str());

    if (TRef<IOrlimXMLTag> pEvent = agentxml::MakeTag(u"event")) {
        const int64_t tElapsedMs = ((Services() ? Services()->GetTime() : 0) - tStart) / 10000;
        agentxml::SetAttrInt64(pEvent.Get(), u"eventlevel", nResult < 0 ? 2 : 1);
        agentxml::SetAttrInt64(pEvent.Get(), u"time", tElapsedMs);
        if (pCommand) (void)pEvent->Add(pCommand.Get());
        agentxml::SetText(pEvent.Get(), cmd.sId + u" " + Text(cmd.sName.Get()) + u" [" + sWord + u"]");
        if (m_C.pLog) (void)m_C.pLog->AddEvent(pEvent.Get());
    }
    std::u16string sLine = cmd.sId;
    if (cmd.HasName()) sLine += u" " + Text(cmd.sName.Get());
    sLine += u" - " + sWord;
    // A failure says why when the command knows: added behind the word, on the same line.
    if (nResult < 0 && !cmd.sFailure.empty()) {
        std::u16string sWhy = cmd.sFailure;
        std::replace_if(sWhy.begin(), sWhy.end(), [](char16_t ch) { return ch == u'\r' || ch == u'\n'; }, u' ');
        sLine += u": " + sWhy;
    }
    sLine += u"\r\n";
    return Utf8(sLine);
}

// ---- services ------------------------------------------------------------------------------

int32_t CXmlCommands::ServiceStart(SCommand& cmd) {
    if (!cmd.HasName()) return kUnknownCommand;
    return m_C.pServiceUtils ? m_C.pServiceUtils->Start(cmd.sName.Get()) : XRES_FAIL;
}

int32_t CXmlCommands::ServiceStop(SCommand& cmd) {
    if (!cmd.HasName()) return kUnknownCommand;
    return m_C.pServiceUtils ? m_C.pServiceUtils->Stop(cmd.sName.Get(), nullptr) : XRES_FAIL;
}

int32_t CXmlCommands::ServiceRestart(SCommand& cmd) {
    if (!cmd.HasName()) return kUnknownCommand;
    if (!m_C.pServiceUtils) return XRES_FAIL;
    (void)m_C.pServiceUtils->Stop(cmd.sName.Get(), nullptr);  // a service that was not running starts all the same
    if (Services()) Services()->Sleep(1000);
    return m_C.pServiceUtils->Start(cmd.sName.Get());
}

int32_t CXmlCommands::ServiceInstall(SCommand& cmd) {
    if (!cmd.HasName()) return kUnknownCommand;
    CWideStringRef sCommandLine = cmd.sText;
    if (cmd.HasSource()) {
        CWideStringRef sPackage = GetPackageFolder(cmd.sName.Get());
        if (!sPackage) return XRES_INVALIDARG;
        IFileSystem* pFileSystem = m_C.pFileSystem.Get();
        const auto sLine = commandpaths::BuildServiceCommandLine(
            m_Folders.sExecutableFolder, Text(cmd.sSource.Get()), Text(cmd.sText.Get()), Text(sPackage.Get()),
            m_b64Bit.load(), [pFileSystem](const std::u16string& sPath) {
                return pFileSystem && pFileSystem->Exists(Wide(sPath).Get());
            });
        if (!sLine) return XRES_INVALIDARG;
        sCommandLine = Wide(*sLine);
        if (cmd.pFile) {
            const int32_t nStore = StoreServiceProgram(sPackage.Get(), cmd.pFile, &cmd.sFailure);
            if (nStore < 0) return nStore;
        }
    }
    if (!sCommandLine) return kUnknownCommand;
    if (!m_C.pServiceUtils) return XRES_FAIL;
    const std::u16string sDisplay = commandpaths::ServiceDisplayName(Text(cmd.sName.Get()));
    return m_C.pServiceUtils->Install(cmd.sName.Get(), Wide(sDisplay).Get(), sCommandLine.Get(), true);
}

int32_t CXmlCommands::ServiceUninstall(SCommand& cmd) {
    if (!cmd.HasName()) return kUnknownCommand;
    if (!m_C.pServiceUtils) return XRES_FAIL;
    const int32_t nResult = m_C.pServiceUtils->Uninstall(cmd.sName.Get());
    if (commandpaths::UninstallClearsPackage(Text(cmd.sName.Get()))) {
        if (CWideStringRef sPackage = GetPackageFolder(cmd.sName.Get())) (void)DeleteFolderTree(sPackage.Get());
    }
    return nResult;
}

int32_t CXmlCommands::ServiceSetProgram(SCommand& cmd) {
    if (!cmd.HasName() || !cmd.pFile) return kUnknownCommand;
    CWideStringRef sPackage = GetPackageFolder(cmd.sName.Get());
    if (!sPackage) return XRES_INVALIDARG;
    return StoreServiceProgram(sPackage.Get(), cmd.pFile, &cmd.sFailure);
}

std::u16string CXmlCommands::PrivateTempFolder() {
    CAutoLock lock(ObjectLock());
    if (!m_sPrivateTemp.empty() && IsPrivateFolder(Utf8(m_sPrivateTemp).c_str())) return m_sPrivateTemp;
    // Gone or changed: a new one is made, the old path is not trusted (nor removed: the next
    // start's sweep takes it once its lock is let go here).
    m_sPrivateTemp.clear();
    m_PrivateTemp.Forget();
    // Named for this process and locked while it lives, so that another agent's start (also one
    // in another PID namespace) never takes it, and the next start takes it after a kill.
    if (m_Folders.sTempFolder.empty() ||
        m_PrivateTemp.Make(Utf8(m_Folders.sTempFolder), commandpaths::kCommandsFolderKind, true) < 0) {
        return {};
    }
    m_sPrivateTemp = agenttext::FromUtf8(m_PrivateTemp.Path()) + u"/";
    return m_sPrivateTemp;
}

int32_t CXmlCommands::StoreServiceProgram(IWideString* pFolder, IOrlimDataBuffer* pFile, std::u16string* pWhy) {
    if (pFile) {
        // A package is a zip image; the store would read anything else as an empty program and
        // the command would claim success.
        SConstByteSpan span{nullptr, 0};
        pFile->GetConstSpan(&span);
        if (span.nSize < 4 || span.pData[0] != 'P' || span.pData[1] != 'K' || span.pData[2] != 3 || span.pData[3] != 4) {
            return XRES_BADFORMAT;
        }
    }
    // A package is read (and its program held and written) by only a few requests at a time;
    // one that finds no place in time fails.
    CXMLDocumentTicket ticket(-1);
    if (!ticket.IsAdmitted()) {
        Log(kBusyAnswer, 2);
        return XRES_TIMEOUT;
    }
    CAutoLock lock(ObjectLock());
    TRef<IXMLSettingsManager> pStore;
    if (!CreateInstanceById(pStore)) return XRES_FAIL;
    // Problems reading the store give an empty tree; a folder that cannot hold it fails.
    if (pStore->Open(pFolder, false, m_C.pFileSystem.Get(), false) < 0) {
        CWideStringRef sProblem;
        pStore->GetOpenProblem(sProblem.Receive());
        if (pWhy && sProblem) *pWhy = u"the settings cannot be opened: " + Text(sProblem.Get());
        return XRES_FAIL;
    }
    TRef<IXMLSettingsNode> pRoot;
    pStore->GetRoot(pRoot.Receive());
    if (!pRoot) return XRES_FAIL;
    TRef<IXMLSettingsNode> pProgram;
    pRoot->GetChild(pProgram.Receive(), Wide(u"Program").Get(), true);
    if (!pProgram) return XRES_FAIL;
    int32_t nResult = XRES_OK;
    if (pFile) {
        // Taken whole or not at all: a program the parser would take only in part is refused.
        // The scopes learn why a load failed, for the answer line.
        CXMLDocumentBoundsScope bounds(kXMLSettingsPackageBounds);
        CXMLStrictParseScope whole;
        nResult = pProgram->LoadFromBuffer(pFile);
        if (whole.HasRefused()) {
            if (nResult >= 0) nResult = XRES_BADFORMAT;
            if (pWhy) *pWhy = MalformedReason(whole);
        } else if (nResult < 0 && pWhy) {
            if (!whole.FailureText().empty()) {
                *pWhy = XMLFaultReason(whole.FailureFault(), whole.FailureText());
            } else if (bounds.Refusal() != EXMLBoundsRefusal::None) {
                *pWhy = bounds.RefusalText();
            }
        }
    }
    if (nResult >= 0) {
        // The program's text is made before any of its files is written (a node that cannot
        // make its index writes nothing): memory that cannot be had for it fails the command.
        kernel_memory::CFallibleAllocation fallible;
        const int32_t nFlush = pRoot->Flush();
        if (nFlush < 0 || fallible.HasFailed()) nResult = nFlush < 0 ? nFlush : XRES_FAIL;
    }
    // A program that was not stored whole (refused, or only part of it taken in) is not written
    // later either: the service keeps the program it has.
    if (nResult < 0) (void)pRoot->SetStorage(nullptr, nullptr);
    (void)pStore->Close();
    return nResult;
}

int32_t CXmlCommands::DeleteFolderTree(IWideString* pFolder) {
    // The file operations remove symbolic links inside the tree and never walk through them.
    return m_C.pFileOps ? m_C.pFileOps->DeleteFolder(pFolder, true) : XRES_FAIL;
}

// ---- agent and machine ---------------------------------------------------------------------

int32_t CXmlCommands::Restart(SCommand&) {
    if (!m_C.pRestarter) return XRES_FAIL;
    // The restart ends this process: it runs a moment later on the executor, so that the answer
    // reaches the operator first.
    TRef<IAsynchronizer> pExecutor;
    TRef<IAutoRestarter> pRestarter = m_C.pRestarter;
    auto pTask = MakeDelegate<void()>("CQuenfold::DoXmlCommand", nullptr,
                                      [pRestarter] { (void)pRestarter->SelfRestart(false); });
    if (!pTask || !CreateInstanceById(pExecutor)) return m_C.pRestarter->SelfRestart(false);
    pExecutor->Asynchronize(nullptr, TRef<IDelegate>(std::move(pTask)), 500, 0);
    return XRES_OK;
}

int32_t CXmlCommands::HardwareRestart(SCommand&) {
    return m_C.pShutdown ? m_C.pShutdown->Reboot(false) : XRES_FAIL;
}

int32_t CXmlCommands::Sleep(SCommand& cmd) {
    const auto nMs = ParseInt64(cmd.sText.Get());
    if (!nMs || *nMs <= 0) return kUnknownCommand;
    // A stop of the agent ends the sleep at once.
    std::unique_lock<std::mutex> lock(m_mxStop);
    if (m_cvStop.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(*nMs, kMaxSleepMs)),
                          [this] { return m_bStopping.load(); })) {
        cmd.sFailure = u"the agent is stopping";
        cmd.nStatus = 503;
        return XRES_CANCELLED;
    }
    return XRES_OK;
}

void CXmlCommands::EndWaits() {
    {
        std::lock_guard<std::mutex> lock(m_mxStop);
        m_bStopping.store(true);
    }
    m_cvStop.notify_all();
    EndProgramWaits();
    // The documents that were running end within moments now; their answers go out before the
    // servers stop. One busy with something else (a transfer, say) is not waited for long.
    std::unique_lock<std::mutex> lock(m_mxStop);
    (void)m_cvStop.wait_for(lock, std::chrono::milliseconds(kStopAnswerWaitMs), [this] { return m_nDocumentsRunning == 0; });
}

// ---- programs ------------------------------------------------------------------------------

int32_t CXmlCommands::Execute(SCommand& cmd) {
    if (cmd.sText.IsEmpty()) return kUnknownCommand;
    CWideStringRef sFolder = MapCommandPath(cmd.sSource.Get());
    if (!sFolder) return XRES_INVALIDARG;
    const commandpaths::SExecuteParts parts = commandpaths::SplitExecuteText(Text(cmd.sText.Get()));
    CWideStringRef sParameters = parts.sParameters.empty() ? CWideStringRef() : Wide(parts.sParameters);
    return m_C.pExecuter ? m_C.pExecuter->ShellExecute(Wide(parts.sProgram).Get(), sParameters.Get(), sFolder.Get())
                         : XRES_FAIL;
}

int32_t CXmlCommands::ExecuteAndWait(SCommand& cmd) {
    if (cmd.sText.IsEmpty()) return kUnknownCommand;
    CWideStringRef sFolder = MapCommandPath(cmd.sSource.Get());
    if (!sFolder) return XRES_INVALIDARG;
    int64_t nSeconds = ParseInt64(cmd.sName.Get()).value_or(60);
    if (nSeconds < 1) nSeconds = 60;
    nSeconds = std::min<int64_t>(nSeconds, kMaxWaitSeconds);
    const int32_t nResult = m_C.pExecuter ? m_C.pExecuter->Execute(cmd.sText.Get(), sFolder.Get(), int32_t(nSeconds)) : XRES_FAIL;
    if (nResult == XRES_CANCELLED) {
        cmd.sFailure = u"the agent is stopping; the program goes on";
        cmd.nStatus = 503;
    }
    return nResult;
}

int32_t CXmlCommands::Run(SCommand& cmd) {
    if (!cmd.pFile || cmd.pFile->GetSize() <= 0) return kUnknownCommand;
    const std::u16string sSource = cmd.HasSource() ? Text(cmd.sSource.Get()) : u"file";
    // The program is written into the commands' private folder and nowhere else: a shared
    // temporary folder would let another user place a link at the name beforehand.
    if (!commandpaths::IsPlainName(sSource)) return XRES_INVALIDARG;
    const std::u16string sFolder = PrivateTempFolder();
    if (sFolder.empty()) return kUnknownCommand;
    CWideStringRef sPath = Wide(sFolder + sSource + u".exe");
    SConstByteSpan span{nullptr, 0};
    cmd.pFile->GetConstSpan(&span);
    if (WriteNewOwnerOnlyProgram(Utf8(sPath.Get()).c_str(), span.pData, size_t(span.nSize)) < 0) return kUnknownCommand;
    CWideStringRef sParameters = cmd.sText.IsEmpty() ? CWideStringRef() : cmd.sText;
    return m_C.pExecuter ? m_C.pExecuter->ShellExecute(sPath.Get(), sParameters.Get(), nullptr) : XRES_FAIL;
}

// ---- files ---------------------------------------------------------------------------------

int32_t CXmlCommands::GetFileList(SCommand& cmd) {
    CWideStringRef sPath = MapCommandPath(cmd.sSource.Get());
    if (!sPath) return XRES_INVALIDARG;
    TRef<IOrlimXMLTag> pList = agentxml::MakeTag(u"list");
    if (!pList) return XRES_FAIL;
    TRef<IDirectoryEnumerator> pEntries;
    if (IFileSystemList* pLister = m_C.pFileSystem ? m_C.pFileSystem->Lister() : nullptr) {
        pLister->List(pEntries.Receive(), sPath.Get(), nullptr);
    }
    while (pEntries && pEntries->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pEntries->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder() || (pEntry->GetFlags() & EDirectoryEntryFlag_Hidden)) continue;
        CWideStringRef sEntry;
        pEntry->GetName(sEntry.Receive());
        const std::u16string sFull = Text(sEntry.Get());
        const size_t nCut = std::min(sFull.size(), size_t(sPath.Length()));
        TRef<IOrlimXMLTag> pFile = agentxml::MakeTag(u"file");
        if (!pFile) continue;
        agentxml::SetAttr(pFile.Get(), u"name", std::u16string_view(sFull).substr(nCut));
        agentxml::SetAttrInt64(pFile.Get(), u"size", pEntry->GetSize());
        (void)pList->Add(pFile.Get());
    }
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return XRES_FAIL;
    if (pList->Save(QueryAs<IDestStream>(pBuffer.Get()), 65001, EXMLWriteMode_Normal) < 0) return XRES_FAIL;
    SConstByteSpan span{nullptr, 0};
    pBuffer->GetConstSpan(&span);
    std::string_view sDocument(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    // The document sits inside a plain-text answer, possibly after other answers: a byte-order
    // mark there would be a stray character, not a mark.
    if (sDocument.starts_with("\xEF\xBB\xBF")) sDocument.remove_prefix(3);
    cmd.sAnswer = std::string(sDocument);
    return XRES_OK;
}

int32_t CXmlCommands::DelFile(SCommand& cmd) {
    CWideStringRef sPath = MapCommandPath(cmd.sSource.Get());
    if (!sPath || !m_C.pFileSystem) return XRES_INVALIDARG;
    IFileSystemLinks* pManager = m_C.pFileSystem->Manager();
    const std::u16string sText = Text(sPath.Get());
    if (sText.find(u'*', 1) == std::u16string::npos) return pManager->Delete(sPath.Get());

    int32_t nResult = 1;
    const size_t nSplit = sText.find_last_of(u'/') + 1;  // mapped paths always hold one
    CWideStringRef sFolder = Wide(std::u16string_view(sText).substr(0, nSplit));
    CWideStringRef sPattern = Wide(std::u16string_view(sText).substr(nSplit));
    TRef<IDirectoryEnumerator> pEntries;
    if (IFileSystemList* pLister = m_C.pFileSystem->Lister()) pLister->List(pEntries.Receive(), sFolder.Get(), sPattern.Get());
    while (pEntries && pEntries->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pEntries->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder()) continue;
        CWideStringRef sEntry;
        pEntry->GetName(sEntry.Receive());
        nResult = pManager->Delete(sEntry.Get());
        Log(u"Del file " + Text(sEntry.Get()), -1);
    }
    return nResult;
}

int32_t CXmlCommands::Clear(SCommand& cmd) {
    if (Text(cmd.sName.Get()) != u"all") return XRES_OK;
    CWideStringRef sPackages = GetPackageFolder(nullptr);
    TRef<IDirectoryEnumerator> pEntries;
    if (IFileSystemList* pLister = m_C.pFileSystem ? m_C.pFileSystem->Lister() : nullptr) {
        pLister->List(pEntries.Receive(), sPackages.Get(), nullptr);
    }
    while (pEntries && pEntries->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pEntries->GetCurrent(pEntry.Receive());
        if (!pEntry || !pEntry->IsFolder()) continue;
        CWideStringRef sEntry;
        pEntry->GetName(sEntry.Receive());
        const std::u16string sElement = commandpaths::GetLastPathElement(Text(sEntry.Get()));
        if (sElement == u"." || sElement == u".." || !commandpaths::IsClearablePackage(sElement)) continue;
        if (pEntry->GetFlags() & EDirectoryEntryFlag_Link) {
            (void)m_C.pFileSystem->Manager()->Delete(sEntry.Get());  // the link goes, never what it points at
        } else {
            (void)DeleteFolderTree(WithSlash(sEntry).Get());
        }
    }
    return XRES_OK;
}

// ---- time ----------------------------------------------------------------------------------

int32_t CXmlCommands::SyncTime(SCommand& cmd) {
    const auto t = ParseInt64(cmd.sName.Get());
    if (!t || *t < 1 || !m_C.pDateTime) {
        cmd.bNoAnswer = true;
        return XRES_INVALIDARG;
    }
    const int64_t tNow = m_C.pDateTime->GetUnixTimeMs(nullptr);
    DateTimeRecord record;
    (void)m_C.pDateTime->UnixTimeMsToDateTime(*t, &record);
    const int32_t nResult = m_C.pDateTime->SetNow(&record, false);
    if (nResult < 0) return nResult;  // the clock was not set: the answer says so
    const int64_t d = *t < tNow ? tNow - *t : *t - tNow;
    CWideStringRef sText;
    FormatWideString(sText, u"Adjust system time %ls%lldms", *t < tNow ? u"-" : u"+", (long long)d);
    Log(Text(sText.Get()), d < 1000 ? 1 : 3);
    return XRES_OK;
}

int32_t CXmlCommands::GetTime(SCommand& cmd) {
    cmd.sAnswer = std::to_string(m_C.pDateTime ? m_C.pDateTime->GetUnixTimeMs(nullptr) : 0);
    return XRES_OK;
}
