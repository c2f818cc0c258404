// QuenfoldPages.cpp: the node agent's own pages besides the three base pages: one table row per
// path, each naming the handler that answers it.
#include "agent/Quenfold.h"

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IEnumerator.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IWinNTServiceUtils.h"
#include "kernel/XmlPageBody.h"
#include "system/GraphTypes.h"
#include "system/IDShowHelper.h"

// Paths are compared exactly. A handler leaves *ppBody null when it has no answer, and the admin
// service then asks the providers after this one.
const CQuenfold::SPage CQuenfold::kPages[] = {
    {u"/hardware/", &CQuenfold::AnswerCommandPage},
    {u"/hardware/command", &CQuenfold::AnswerCommandPage},
    {u"/hardware/getfile", &CQuenfold::AnswerCommandPage},
    {u"/backup", &CQuenfold::AnswerBackupPage},
    {u"/software", &CQuenfold::AnswerSoftwarePage},
    {u"/dshow/captures", &CQuenfold::AnswerCapturesPage},
    {nullptr, nullptr},  // the end of the table
};
const size_t CQuenfold::kPageCount = sizeof(kPages) / sizeof(kPages[0]) - 1;

void CQuenfold::HandleHttpPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    const std::u16string_view path(sPath.Chars(), size_t(sPath.Length()));
    for (size_t i = 0; i < kPageCount; ++i) {
        if (path == kPages[i].szPath) {
            // Called through a copy: the undefined-behaviour checker misreads a member-function
            // call made straight from the table as an index past its end.
            const auto pfnHandle = kPages[i].pfnHandle;
            (this->*pfnHandle)(ppBody, pParams);
            return;
        }
    }
}

void CQuenfold::AnswerCommandPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (m_pCommands) (void)m_pCommands->HandleHttpRequest(ppBody, pParams);
}

void CQuenfold::AnswerSoftwarePage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    TRef<IOrlimXMLTag> pStatistics;
    if (!m_pServiceUtils || m_pServiceUtils->GetProcessStatistics(pStatistics.Receive()) < 0 || !pStatistics) return;
    AnswerXmlPage(pStatistics.Get(), 65001, pParams, ppBody);
}

void CQuenfold::AnswerCapturesPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    TRef<IOrlimXMLTag> pCaptures;
    if (!CreateInstanceById(pCaptures) || pCaptures->SetName(CWideStringRef(u"dshowcaptures").Get()) < 0) return;
    TRef<IEnumerator> pNames;
    if (m_pDShow) m_pDShow->EnumerateDeviceNames(pNames.Receive(), CLSID_VideoInputDeviceCategory);
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());  // borrowed: the enumerator keeps it
        TRef<IOrlimXMLTag> pCapturer;
        if (!pName || !CreateInstanceById(pCapturer)) continue;
        (void)pCapturer->SetName(CWideStringRef(u"capturer").Get());
        if (pCapturer->AttributeWriter()) (void)pCapturer->AttributeWriter()->SetAttribute(CWideStringRef(u"name").Get(), pName);
        (void)pCaptures->Add(pCapturer.Get());
    }
    AnswerXmlPage(pCaptures.Get(), 65001, pParams, ppBody);
}

int32_t CQuenfold::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_FAIL;
    for (const char16_t* szPath : {u"/software", u"/dshow/captures"}) (void)pPaths->Add(CWideStringRef(szPath).Get());
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}
