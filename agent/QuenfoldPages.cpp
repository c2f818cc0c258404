// QuenfoldPages.cpp: the node agent's own pages besides the three base pages: one table row per
// path, each naming the handler that answers it.
#include "agent/Quenfold.h"

#include "kernel/IHttpRequest.h"
#include "kernel/IHttpServerCallbackParams.h"

// Paths are compared exactly. A handler leaves *ppBody null when it has no answer, and the admin
// service then asks the providers after this one.
const CQuenfold::SPage CQuenfold::kPages[] = {
    {u"/hardware/", &CQuenfold::AnswerCommandPage},
    {u"/hardware/command", &CQuenfold::AnswerCommandPage},
    {u"/hardware/getfile", &CQuenfold::AnswerCommandPage},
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
            (this->*kPages[i].pfnHandle)(ppBody, pParams);
            return;
        }
    }
}

void CQuenfold::AnswerCommandPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (m_pCommands) (void)m_pCommands->HandleHttpRequest(ppBody, pParams);
}
