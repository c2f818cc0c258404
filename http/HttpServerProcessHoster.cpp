// HttpServerProcessHoster.cpp: CHttpServerProcessHoster: a job on its own thread whose lines become
// the chunks of the answer.
#include "http/HttpServerProcessHoster.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "http/IHttpHeader.h"
#include "http/ServerText.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IOSThread.h"

using namespace httpserver;

namespace {

// Browsers render a streamed page only after some bytes; the filler makes the first chunk large
// enough that every later line shows at once.
std::string PageHead() {
    std::string head =
        "<head><meta http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\"></head><body>\r\n"
        "<span attr1=\"";
    for (int32_t i = 0; i < 4096; ++i) head.push_back(i % 80 == 0 ? ' ' : char('0' + i % 10));
    head += "\"></span>\r\n";
    return head;
}

}  // namespace

CHttpServerProcessHoster::~CHttpServerProcessHoster() {
    {
        CAutoLock lock(ObjectLock());
        m_bRunning = false;
    }
}

IObject* CHttpServerProcessHoster::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpServerProcessHoster:
        case IID_SourceStream:
        case IID_Object:
            return Iface<IHttpServerProcessHoster>();
        default:
            return ClassInfoFor(nId);
    }
}

std::string CHttpServerProcessHoster::Chunk(const std::string& bytes) {
    char size[16];
    std::snprintf(size, sizeof(size), "%X", unsigned(bytes.size()));
    return std::string(size) + "\r\n" + bytes + "\r\n";
}

int32_t CHttpServerProcessHoster::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    if (pnGot) *pnGot = 0;
    if (nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (m_Pending.empty()) return m_bRunning ? XRES_WOULDBLOCK : XRES_ENDOFSTREAM;
    const size_t n = std::min(size_t(nSize), m_Pending.size());
    if (pBuffer) std::memcpy(pBuffer, m_Pending.data(), n);
    m_Pending.erase(0, n);
    if (pnGot) *pnGot = int32_t(n);
    return XRES_OK;
}

int32_t CHttpServerProcessHoster::Start(IHttpServerCallbackParams* pParams, IHttpProcessRoutine* pRoutine,
                                        IObject* pContext) {
    if (!pParams || !pRoutine) return XRES_INVALIDARG;
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) {
        (void)pResponse->SetContentType(MakeText(u"text/html").Get());
        TRef<IHttpHeader> pHeader;
        pResponse->GetHeader(pHeader.Receive());
        HeaderAdd(pHeader.Get(), u"Transfer-Encoding", u"chunked");
        HeaderAdd(pHeader.Get(), u"Connection", u"close");
    }
    TRef<ISimpleThreadOnThread> pThread;
    if (!CreateInstanceById(pThread)) return XRES_NOTREADY;
    {
        CAutoLock lock(ObjectLock());
        if (m_pThread) return XRES_FAIL;  // one job per hoster
        m_pParams.Assign(pParams);
        m_pRoutine = pRoutine;
        m_pContext.Assign(pContext);
        m_bRunning = true;
        m_pThread = pThread;
        m_pSelf = TRef<IObject>(static_cast<IHttpServerProcessHoster*>(this));
    }
    if (TRef<IThreadPriority> pPriority = QueryRef<IThreadPriority>(pThread.Get())) {
        (void)pPriority->SetPriority(3);
    }
    const int32_t nResult = pThread->Start(this, "HttpProcess");
    if (nResult < 0) {
        CAutoLock lock(ObjectLock());
        m_bRunning = false;
        m_pSelf.Reset();
    }
    return nResult;
}

int32_t CHttpServerProcessHoster::WriteLine(IWideString* pText, bool bLineBreak) {
    if (!pText) return XRES_OK;
    std::string bytes = EncodeText(pText, 65001);
    if (bLineBreak) bytes += "<br>\r\n";
    const std::string chunk = Chunk(bytes);  // the empty text gives the last chunk, "0" CR LF CR LF
    CAutoLock lock(ObjectLock());
    if (m_bRunning) m_Pending += chunk;
    return XRES_OK;
}

bool CHttpServerProcessHoster::IsRunning() {
    CAutoLock lock(ObjectLock());
    return m_bRunning;
}

void CHttpServerProcessHoster::Run() {
    IHttpProcessRoutine* pRoutine = nullptr;
    TRef<IHttpServerCallbackParams> pParams;
    TRef<IObject> pContext;
    {
        CAutoLock lock(ObjectLock());
        pRoutine = m_pRoutine;
        pParams = m_pParams;
        pContext = m_pContext;
    }
    (void)WriteLine(MakeText(Widen(PageHead())).Get(), false);
    if (pRoutine) pRoutine->Run(this, pParams.Get(), pContext.Get());
    (void)WriteLine(MakeText(u"</body>").Get(), false);
    (void)WriteLine(MakeText(u"").Get(), false);  // the last chunk: "0" CR LF CR LF
    if (IsRunning()) {
        // The reader gets a second to take the last chunk before the stream reports its end.
        if (g_pServices) g_pServices->Sleep(1000);
        CAutoLock lock(ObjectLock());
        m_bRunning = false;
    }
}

int32_t CHttpServerProcessHoster::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode == ESimpleThreadCall_Next) {
        Run();
        return ESimpleThreadWait_Stop;
    }
    if (nCode == ESimpleThreadCall_Last) {
        // The thread's reference to the hoster goes at the next kernel tick: released here, it
        // could be the last one, and the hoster would then wait for its own thread.
        TRef<IObject> pSelf;
        {
            CAutoLock lock(ObjectLock());
            pSelf = std::move(m_pSelf);
        }
        TRef<IDelayedRelease> pDelayed;
        if (pSelf && CreateInstanceById(pDelayed)) (void)pDelayed->ReleaseAtNextTick(pSelf.Get());
    }
    return ESimpleThreadWait_Again;
}
