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
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/XmlPageBody.h"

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

void SetStatus(IHttpServerCallbackParams* pParams, int32_t nCode) {
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetCode(nCode);
}

// Reads a posted program package into a store of its own, so that a package that cannot be read
// never reaches the stored program. The store's root, or null with the reason.
TRef<IXMLSettingsNode> StageProgramPackage(IOrlimDataBuffer* pPackage, TRef<IXMLSettingsManager>& rStore,
                                           std::u16string& rReason) {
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
    // An image is read whole or not at all: a member that does not parse fails the load.
    if (rStore->LoadFromBuffer(pPackage) < 0) {
        rReason = u"the package cannot be read";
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
    return pRoot;
}

}  // namespace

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
    // The sender tells a deployment that worked (200) from one that did not (400) by the status;
    // the body stays empty either way.
    SetEmptyBody(ppBody);
    TRef<IOrlimDataBuffer> pPackage;
    pParams->GetData(pPackage.Receive(), CWideStringRef(u"program").Get());
    if (!pPackage || pPackage->GetSize() <= 0) {
        SetStatus(pParams, 400);  // nothing to apply; nothing changes
        return;
    }
    const Time100ns tStart = g_pServices ? g_pServices->GetTime() : 0;
    Print(u"Uploaded new program\n");
    LogEvent(u"Uploaded new program", 2);

    std::u16string sReason;
    TRef<IXMLSettingsManager> pStaged;
    TRef<IXMLSettingsNode> pStagedRoot = StageProgramPackage(pPackage.Get(), pStaged, sReason);
    if (!pStagedRoot) {
        // The stored and the running program stay as they were.
        Print(u"ERROR: the uploaded program is refused: %ls\n", sReason.c_str());
        LogEvent(u"Uploaded program refused: " + sReason, 2);
        SetStatus(pParams, 400);
        return;
    }

    // One apply at a time: two uploads would otherwise race on the monitors, the forwarder's
    // settings and the program text.
    CAutoLock apply(m_csApply);
    {
        CAutoLock lock(ObjectLock());
        if (!m_pProgramNode) {
            SetStatus(pParams, 500);
            return;
        }
        (void)m_pProgramNode->CopyFrom(pStagedRoot.Get());  // XRES_OK for a node
        (void)m_pProgramNode->Flush();
    }
    TakeProgramText();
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
    // Every answer reads the text from its start through a buffer of its own.
    TRef<IOrlimDataBuffer> pCopy;
    SConstByteSpan span{};
    pText->GetConstSpan(&span);
    MakeDataBuffer(pCopy.Receive(), span);
    if (pCopy) *ppBody = QueryRef<ISourceStream>(pCopy.Get()).Detach();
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
