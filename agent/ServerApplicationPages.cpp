// ServerApplicationPages.cpp: the server application's three base pages: program upload, program
// text and statistics.
#include "agent/ServerApplication.h"

#include "agent/AgentText.h"
#include "agent/PostedFields.h"
#include "kernel/DataBufferHelpers.h"

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLDocumentGate.h"
#include "files/ArchiveInstaller.h"
#include "files/IFileSystem.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/SettingsStoreHealth.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/XmlPageBody.h"
#include "platform/FileSystemCalls.h"

namespace {

std::u16string PathOf(IHttpServerCallbackParams* pParams) {
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    return std::u16string(sPath.Chars(), size_t(sPath.Length()));
}

// An empty body: the admin server answers it with its status and a length of 0.
void SetEmptyBody(ISourceStream** ppBody) {
    TRef<IOrlimDataBuffer> pEmpty;
    if (CreateInstanceById(pEmpty)) *ppBody = QueryRef<ISourceStream>(pEmpty.Get()).Detach();
}

// True when the temporary folder's volume has fewer than nBytes free: a package of that size
// cannot be staged there.
bool TemporaryFolderLacks(int64_t nBytes) {
    // The folder temp:// lives in (it may not even be made on a full disk).
    const int64_t nFree = CFileSystemCalls::GetFreeSpace(CFileSystemCalls::GetTempRoot().c_str(), nullptr);
    return nFree >= 0 && nFree < nBytes;
}

// Reads a posted program package into a store of its own, so that a package that cannot be read
// never reaches the stored program. The store's root, or null with the reason, the status to answer
// (400 for a package refused, 507 when the disk of the temporary folder has no room for it) and in
// rRefusal the bound it passed (NoMemory when memory ran out, Malformed for a document the parser
// could take only in part, None for another reason).
TRef<IXMLSettingsNode> StageProgramPackage(IOrlimDataBuffer* pPackage, TRef<IXMLSettingsManager>& rStore,
                                           std::u16string& rReason, EXMLBoundsRefusal& rRefusal, int32_t& rStatus) {
    rRefusal = EXMLBoundsRefusal::None;
    rStatus = 400;
    SConstByteSpan span{nullptr, 0};
    pPackage->GetConstSpan(&span);
    // A package is a zip image; the store would read anything else as an empty program.
    if (span.nSize < 4 || span.pData[0] != 'P' || span.pData[1] != 'K' || span.pData[2] != 3 || span.pData[3] != 4) {
        rReason = u"it is not a program package";
        return nullptr;
    }
    if (!CreateInstanceById(rStore)) {
        rReason = u"no settings store";
        return nullptr;
    }
    // An image is read whole or not at all: a member that does not parse fails the load, and so
    // does one past the bounds of a settings package (the scope learns which bound), and one the
    // parser would take only in part (a start tag not closed, say, which would drop a forward).
    CXMLDocumentBoundsScope bounds(kXMLSettingsPackageBounds);
    CXMLStrictParseScope whole;
    if (rStore->LoadFromBuffer(pPackage) < 0 || whole.HasRefused()) {
        rRefusal = bounds.Refusal();
        if (whole.HasRefused()) {
            rRefusal = EXMLBoundsRefusal::Malformed;
            rReason = XMLFaultReason(whole.RefusalFault(), whole.RefusalText());
        } else if (!whole.FailureText().empty() && rRefusal == EXMLBoundsRefusal::None) {
            // A member that cannot be parsed at all: what is wrong with it, and where.
            rRefusal = EXMLBoundsRefusal::Malformed;
            rReason = XMLFaultReason(whole.FailureFault(), whole.FailureText());
        } else if (rRefusal != EXMLBoundsRefusal::None && whole.FailureFault() == EXMLFault::Limit &&
                   !whole.FailureText().empty()) {
            // A bound passed while parsing: which, and where.
            rReason = XMLFaultReason(EXMLFault::Limit, whole.FailureText());
        } else if (rRefusal != EXMLBoundsRefusal::None) {
            rReason = bounds.RefusalText();
        } else if (TemporaryFolderLacks(span.nSize)) {
            // The package is staged in a temporary file: on a full disk the failure is the disk's.
            rReason = u"it cannot be staged: not enough free space in the temporary folder for " +
                      WideDecimal(span.nSize) + u" bytes";
            rStatus = 507;
        } else {
            rReason = u"the package cannot be read";
        }
        return nullptr;
    }
    TRef<IXMLSettingsNode> pRoot;
    rStore->GetRoot(pRoot.Receive());
    TRef<IOrlimXMLTag> pData;
    if (pRoot) pRoot->GetDataElement(pData.Receive());
    if (!pData) {
        rReason = u"the package holds no program";
        return nullptr;
    }
    rStatus = 200;
    return pRoot;
}

// A copy of the node's content held in memory (the root of a read-only store of its own, which
// writes nothing), so that the node can be put back as it was. Null when no copy can be made.
TRef<IXMLSettingsNode> CopyOfNode(IXMLSettingsNode* pNode, TRef<IXMLSettingsManager>& rStore) {
    if (!CreateInstanceById(rStore)) return nullptr;
    if (rStore->Open(CWideStringRef(u"temp://ProgramKeptAside/").Get(), true, nullptr, false) < 0) return nullptr;
    TRef<IXMLSettingsNode> pRoot;
    rStore->GetRoot(pRoot.Receive());
    if (!pRoot || pRoot->CopyFrom(pNode) < 0) return nullptr;
    return pRoot;
}

// The program element as the program page serves it: UTF-16 XML with a declaration. Null when it
// cannot be made, memory for its text included (a program from outside may be large).
TRef<IOrlimDataBuffer> MakeProgramText(IOrlimXMLTag* pData) {
    kernel_memory::CFallibleAllocation fallible;
    TRef<IOrlimDataBuffer> pText;
    if (!pData || !CreateInstanceById(pText)) return nullptr;
    IDestStream* pDest = QueryAs<IDestStream>(pText.Get());
    if (!pDest || pData->Save(pDest, 1200, EXMLWriteMode_Normal) < 0 || fallible.HasFailed()) return nullptr;
    return pText;
}

// Makes the text, in UTF-8, the body of the answer.
void SetTextBody(ISourceStream** ppBody, IHttpServerCallbackParams* pParams, const std::u16string& sText) {
    TRef<IOrlimDataBuffer> pText;
    CNarrowStringRef sUtf8;
    Text(sText).ToNarrow(sUtf8, 65001);
    if (sUtf8) {
        MakeDataBuffer(pText.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sUtf8->m_pChars), sUtf8->m_nLength});
    }
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pText && pResponse) {
        (void)pResponse->SetContentType(CWideStringRef(u"text/plain; charset=utf-8").Get());
        if (*ppBody) (*ppBody)->Release();
        *ppBody = QueryRef<ISourceStream>(pText.Get()).Detach();
    }
}

// Answers the request with nCode and a line of text saying why the program is not applied.
void AnswerNotApplied(ISourceStream** ppBody, IHttpServerCallbackParams* pParams, int32_t nCode,
                      const std::u16string& sReason) {
    SetAnswerStatus(pParams, nCode);
    SetTextBody(ppBody, pParams, u"The program is not applied: " + sReason + u"\n");
}

}  // namespace

// A volume counts as full down to the margin writes leave free.
std::u16string CServerApplication::WhyNotStored(IXMLSettingsNode* pNode, int32_t nResult) {
    CWideStringRef sFolder;
    pNode->GetPath(sFolder.Receive());
    TRef<IFileSystem> pFileSystem;
    if (sFolder && CreateInstanceById(pFileSystem) && WouldFillVolume(pFileSystem.Get(), sFolder.Get(), 0))
        return u"it cannot be stored: not enough free space";
    return u"it cannot be stored (" + WideDecimal(nResult) + u")";
}

int32_t CServerApplication::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    const std::u16string path = PathOf(pParams);
    if (path == m_Paths.sProgram) {
        AnswerProgramUpload(ppBody, pParams);
    } else if (path == m_Paths.sProgramGet) {
        AnswerProgramGet(ppBody, pParams);
    } else if (path == m_Paths.sStatistics) {
        AnswerStatistics(ppBody, pParams);
    } else {
        // Someone reads the other pages: the event log is trimmed only after 150 s without them.
        {
            CAutoLock lock(ObjectLock());
            m_TrimTimer.Restart();
        }
        HandleHttpPage(ppBody, pParams);
    }
    return XRES_OK;
}

int32_t CServerApplication::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    return XRES_OK;
}

void CServerApplication::AnswerProgramUpload(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (RefuseFieldsNotPosted(ppBody, pParams, {u"program"})) return;  // a program comes by POST only
    // The sender tells a deployment that worked (200) from one that did not by the status: 400
    // for a package that is refused, 503 when the memory or a place to read it could not be had,
    // 507 for a program that cannot be staged or stored for want of disk room; the body of a
    // refusal says why, in words.
    SetEmptyBody(ppBody);
    TRef<IOrlimDataBuffer> pPackage;
    pParams->GetData(pPackage.Receive(), CWideStringRef(u"program").Get());
    if (!pPackage || pPackage->GetSize() <= 0) {
        AnswerNotApplied(ppBody, pParams, 400, u"the request holds no program");  // nothing changes
        return;
    }
    const Time100ns tStart = g_pServices ? g_pServices->GetTime() : 0;
    Print(u"Uploaded new program\n");
    LogEvent(u"Uploaded new program", 2);

    // Only a few packages are read (and their programs held) at a time; one that finds no place
    // in time is refused as busy, and the sender may send it again.
    CXMLDocumentTicket ticket(-1);
    if (!ticket.IsAdmitted()) {
        const std::u16string sBusy = u"too many documents at once";
        Print(u"ERROR: the uploaded program is refused: %ls\n", sBusy.c_str());
        LogEvent(u"Uploaded program refused: " + sBusy, 2);
        AnswerNotApplied(ppBody, pParams, 503, sBusy);
        return;
    }
    std::u16string sReason;
    EXMLBoundsRefusal eRefusal = EXMLBoundsRefusal::None;
    int32_t nStageStatus = 400;
    TRef<IXMLSettingsManager> pStaged;
    TRef<IXMLSettingsNode> pStagedRoot = StageProgramPackage(pPackage.Get(), pStaged, sReason, eRefusal, nStageStatus);
    if (!pStagedRoot && nStageStatus == 507) {
        // The disk failed it, not the package: the sender's operator reads why.
        Print(u"ERROR: the uploaded program is not applied: %ls\n", sReason.c_str());
        LogEvent(u"Uploaded program not applied: " + sReason, 2);
        AnswerNotApplied(ppBody, pParams, 507, sReason);
        return;
    }
    if (!pStagedRoot) {
        // The stored and the running program stay as they were. A package refused for want of
        // memory may be taken later (503); one past its bounds never is (400), nor a malformed
        // one, whose answer says where the sender's document goes wrong.
        Print(u"ERROR: the uploaded program is refused: %ls\n", sReason.c_str());
        LogEvent(u"Uploaded program refused: " + sReason, 2);
        AnswerNotApplied(ppBody, pParams, eRefusal == EXMLBoundsRefusal::NoMemory ? 503 : 400, sReason);
        return;
    }
    // The text the program page serves is made before anything changes.
    TRef<IOrlimXMLTag> pNewData;
    pStagedRoot->GetDataElement(pNewData.Receive());
    {
        // A program whose forwards would connect to themselves is refused as a malformed one is:
        // the stored and the running program stay, and the sender learns which forwards and why.
        const std::vector<std::u16string> loops = WhyProgramRefused(pNewData.Get());
        if (!loops.empty()) {
            sReason.clear();
            for (const std::u16string& sLoop : loops) sReason += (sReason.empty() ? u"" : u"; ") + sLoop;
            Print(u"ERROR: the uploaded program is refused: %ls\n", sReason.c_str());
            LogEvent(u"Uploaded program refused: " + sReason, 2);
            AnswerNotApplied(ppBody, pParams, 400, sReason);
            return;
        }
    }
    TRef<IOrlimDataBuffer> pNewText = MakeProgramText(pNewData.Get());
    if (!pNewText) {
        sReason = u"the memory for its text could not be had";
        Print(u"ERROR: the uploaded program is refused: %ls\n", sReason.c_str());
        LogEvent(u"Uploaded program refused: " + sReason, 2);
        AnswerNotApplied(ppBody, pParams, 503, sReason);
        return;
    }

    // One apply at a time: two uploads would otherwise race on the monitors, the forwarder's
    // settings and the program text.
    CAutoLock apply(m_csApply);
    int32_t nStatus = 200;
    {
        CAutoLock lock(ObjectLock());
        // The new program is stored before it runs; one that cannot be stored is not applied, and
        // the stored program is put back as it was, so a restart runs what runs now.
        TRef<IXMLSettingsManager> pOldStore;
        TRef<IXMLSettingsNode> pOld = m_pProgramNode ? CopyOfNode(m_pProgramNode.Get(), pOldStore) : nullptr;
        if (!pOld) {
            nStatus = 500;
            sReason = m_pProgramNode ? u"the stored program cannot be kept aside"
                      : m_sSettingsProblem.empty() ? u"there is no program store"
                                                   : u"the settings cannot be opened: " + m_sSettingsProblem;
        } else {
            // A refused program that wrote nothing leaves the store as it was: not a failing save
            // of the store (the sender, the console and the event log hear why it is refused).
            CSettingsSaveTrial trial;
            int32_t nStored;
            bool bNoMemory;
            {
                // The copies of the program's values and its index's text are sized by the
                // package: memory that cannot be had for them fails this upload only.
                kernel_memory::CFallibleAllocation fallible;
                (void)m_pProgramNode->CopyFrom(pStagedRoot.Get());  // XRES_OK for a node
                nStored = fallible.HasFailed() ? XRES_FAIL : m_pProgramNode->Flush();
                bNoMemory = fallible.HasFailed();
            }
            if (nStored < 0 || bNoMemory) {
                nStatus = bNoMemory ? 503 : 507;
                sReason = bNoMemory ? u"the memory to store it could not be had" : WhyNotStored(m_pProgramNode.Get(), nStored);
                (void)m_pProgramNode->CopyFrom(pOld.Get());
                // Whatever of the new program was written is written over; what still fails stays
                // to be written by a later save of the settings.
                (void)m_pProgramNode->Flush();
            }
        }
    }
    if (nStatus != 200) {
        Print(u"ERROR: the uploaded program is not applied: %ls\n", sReason.c_str());
        LogEvent(u"Uploaded program not applied: " + sReason, 2);
        // The sender's operator reads why.
        AnswerNotApplied(ppBody, pParams, nStatus, sReason);
        return;
    }
    {
        CAutoLock lock(ObjectLock());
        m_pProgramText = pNewText;
    }
    LogEvent(u"New program parsed", -1);
    ApplyWhiteList();
    ApplyProgramNode();
    {
        CAutoLock lock(ObjectLock());
        m_sLastListenError = nullptr;
    }
    OnProgramApplied();
    const int64_t nMs = g_pServices ? (g_pServices->GetTime() - tStart) / 10000 : 0;
    const std::u16string text = u"New program ready in " + WideDecimal(nMs) + u"ms";
    Print(u"%ls\n", text.c_str());
    LogEvent(text, -1);
    // The program is stored and runs, and a forward that cannot listen yet retries until it can:
    // still 200, but the sender learns which do not listen and why (the log has each failure too).
    const std::vector<std::u16string> failures = GetListenFailures();
    if (!failures.empty()) {
        std::u16string sBody = u"The program is applied, but these forwards are not listening yet (each is retried):\n";
        for (const std::u16string& sFailure : failures) sBody += sFailure + u"\n";
        SetTextBody(ppBody, pParams, sBody);
    }
}

void CServerApplication::AnswerProgramGet(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    TRef<IOrlimDataBuffer> pText;
    {
        CAutoLock lock(ObjectLock());
        pText = m_pProgramText;
    }
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetContentType(CWideStringRef(u"text/xml").Get());
    if (!pText) return;
    // Every answer reads the text from its start through a buffer of its own. A large program's
    // copy may not fit in memory: then this answer is 503 (any page may ask for it), never the
    // end of the agent.
    TRef<IOrlimDataBuffer> pCopy;
    SConstByteSpan span{};
    pText->GetConstSpan(&span);
    {
        kernel_memory::CFallibleAllocation fallible;
        MakeDataBuffer(pCopy.Receive(), span);
        if (fallible.HasFailed()) pCopy = nullptr;
    }
    if (!pCopy) {
        SetAnswerStatus(pParams, 503);
        SetEmptyBody(ppBody);
        return;
    }
    *ppBody = QueryRef<ISourceStream>(pCopy.Get()).Detach();
}

void CServerApplication::AnswerStatistics(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    TRef<IOrlimXMLTag> pStatistics;
    GetStatisticsXml(pStatistics.Receive());
    if (!pStatistics) return;
    CWideStringRef sName;
    pStatistics->GetName(sName.Receive());
    if (sName.IsEmpty()) (void)pStatistics->SetName(CWideStringRef(u"statistics").Get());
    AnswerXmlPage(pStatistics.Get(), 1200, pParams, ppBody);
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetNoCache();
}
