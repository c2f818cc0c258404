// ServerApplicationPages.cpp: the server application's three base pages: program upload, program
// text and statistics.
#include "agent/ServerApplication.h"

#include "agent/AgentText.h"
#include "kernel/DataBufferHelpers.h"

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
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

}  // namespace

int32_t CServerApplication::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    const std::u16string path = PathOf(pParams);
    if (path == m_Paths.sProgram) {
        AnswerProgramUpload(pParams);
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

void CServerApplication::AnswerProgramUpload(IHttpServerCallbackParams* pParams) {
    TRef<IOrlimDataBuffer> pPackage;
    pParams->GetData(pPackage.Receive(), CWideStringRef(u"program").Get());
    if (!pPackage || pPackage->GetSize() <= 0) return;  // an empty answer; nothing changes
    const Time100ns tStart = g_pServices ? g_pServices->GetTime() : 0;
    Print(u"Uploaded new program\n");
    LogEvent(u"Uploaded new program", 2);

    // One apply at a time: two uploads would otherwise race on the monitors, the forwarder's
    // settings and the program text.
    CAutoLock apply(m_csApply);
    int32_t nImport = XRES_FAIL;
    {
        CAutoLock lock(ObjectLock());
        if (m_pProgramNode) {
            nImport = m_pProgramNode->LoadFromBuffer(pPackage.Get());
            if (nImport >= 0) (void)m_pProgramNode->Flush();
        }
    }
    if (nImport < 0) {
        Print(u"ERROR: %ls\n", u"the uploaded program package cannot be read");
        LogEvent(u"Warning: the uploaded program package cannot be read", 2);
        return;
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
