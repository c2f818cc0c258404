// HttpServerSession.cpp: CHttpServerSession: the step, the connection-side states (Init, Idle,
// Finish, WaitForUserClose, Destory), byte accounting and statistics.
#include "http/HttpServerSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <new>

#include "core/IOrlimSmartBank.h"
#include "core/IOrlimToStringConverter.h"
#include "http/ServerLog.h"
#include "http/WebConnection.h"
#include "http/ServerText.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/ISleepWakerHolder.h"
#include "net/InetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISSLConnection2.h"
#include "platform/MonotonicClock.h"

using namespace httpserver;

namespace {

const char16_t* const kStateNames[] = {u"Init",           u"Idle",           u"AnalizeRequestHeader",
                                       u"ReadPost",       u"AnalizeRequestData", u"ExecuteQuery",
                                       u"PrepareResponse", u"WriteResponse",  u"Finish",
                                       u"WaitForUserClose", u"Destory"};

TRef<IWideString> SpanText(int64_t tSpan) {
    TRef<IOrlimToStringConverter> pConverter;
    TRef<IWideString> pText;
    if (CreateInstanceById(pConverter)) pConverter->TimeToText(pText.Receive(), tSpan, u"d ", false, true);
    return pText;
}

void SetAttr(IOrlimXMLTag* pTag, const char16_t* pszName, const std::u16string& value) {
    (void)pTag->AttributeWriter()->SetAttribute(MakeText(pszName).Get(), MakeText(value).Get());
}

std::u16string Decimal(int64_t n) { return Widen(std::to_string(n)); }

}  // namespace

const char16_t* HttpServerSessionStateName(int32_t eState) noexcept {
    return eState >= 0 && eState <= EHttpServerSessionState_Destory ? kStateNames[eState] : u"-";
}

CHttpServerSession::CHttpServerSession(CHttpServerContext* pContext, ISimpleThreadPoll* pPool,
                                       IInetConnection* pConnection) noexcept
    : m_pContext(pContext), m_pConnection(pConnection) {
    m_bLogTraffic = Settings().bLogTraffic;
    m_pSettings.reset();  // taken again by the first request
    if (pPool) pPool->NewJob(m_pJob.Receive());
}

CHttpServerSession::~CHttpServerSession() {
    DropSpill();
    ReleaseBodyCharge();
}

IObject* CHttpServerSession::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

int32_t CHttpServerSession::Start() {
    if (!m_pJob) return XRES_FAIL;
    return m_pJob->Start(this, "HttpServerSession");
}

void CHttpServerSession::CancelRequest() {
    TRef<IHttpServerCallbackParams> pParams;
    {
        CAutoLock lock(ObjectLock());
        pParams = m_pParams;
    }
    if (pParams) (void)pParams->Cancel();
}

int64_t CHttpServerSession::AnsweredRequest() const noexcept {
    const int32_t eState = m_eState.load();
    const int64_t nRequest = m_nRequests.load();
    const bool bAnswering = eState == EHttpServerSessionState_ExecuteQuery || eState == EHttpServerSessionState_PrepareResponse ||
                            eState == EHttpServerSessionState_WriteResponse;
    return bAnswering ? nRequest : -1;
}

void CHttpServerSession::Kill() {
    CancelRequest();
    if (m_pConnection) (void)m_pConnection->Close();
    // A session waiting in Idle would notice the closed connection only at its next step.
    if (m_pJob) (void)m_pJob->Wake();
}

void CHttpServerSession::KeepUntilEnd() {
    CAutoLock lock(ObjectLock());
    if (!m_bFinalCallMade) m_pSelf = TRef<CHttpServerSession>(this);
}

const SHttpServerSettings& CHttpServerSession::Settings() const {
    if (!m_pSettings) {
        m_pSettings = std::make_unique<SHttpServerSettings>(m_pContext ? m_pContext->Snapshot() : SHttpServerSettings());
    }
    return *m_pSettings;
}

int64_t CHttpServerSession::Now() const { return g_pServices ? g_pServices->GetTime() : 0; }
void CHttpServerSession::ResetIdle() { m_tIdleStart = Now(); }
bool CHttpServerSession::IdleFor(int64_t tSpan) const { return Now() - m_tIdleStart > tSpan; }

int64_t CHttpServerSession::IdleTime() { return Now() - m_tIdleStart; }

std::u16string CHttpServerSession::PeerAddress() {
    CAutoLock lock(ObjectLock());
    return ToText(m_pPeerAddress.Get());
}

void CHttpServerSession::ChangeState(int32_t eState) {
    // A request that ends (answered, refused, or its connection gone) takes its spill files along.
    if (eState == EHttpServerSessionState_Idle || eState == EHttpServerSessionState_Finish ||
        eState == EHttpServerSessionState_Destory) {
        DropSpill();
    }
    m_eState = eState;
}

void CHttpServerSession::CountBytes(int64_t nBytes) {
    if (nBytes <= 0) return;
    {
        CAutoLock lock(ObjectLock());
        m_nBytes += nBytes;
        if (!m_pRate) {
            m_pRate.reset(new (std::nothrow) CRateMeter());
            if (m_pRate) {
                m_pRate->SetWindow(100000000);
                m_pRate->SetAllowShortSpan(true);  // rates also over spans shorter than the window
            }
        }
        if (m_pRate) m_pRate->Add(int32_t(std::min<int64_t>(nBytes, INT32_MAX)));
    }
    if (IHttpByteListener* pListener = static_cast<IHttpByteListener*>(m_pByteListener.Get())) {
        pListener->OnBytes(nBytes);
    }
    if (m_pContext) {
        m_pContext->Notify([nBytes](IHttpServerEvents* pEvents) { pEvents->OnBytes(nBytes); });
    }
}

void CHttpServerSession::RatesLocked(int32_t* pnEvents256, int32_t* pnBits) const {
    if (pnEvents256) *pnEvents256 = 0;
    if (pnBits) *pnBits = 0;
    if (m_pRate) m_pRate->GetRates(pnEvents256, pnBits, nullptr, false);
}

int32_t CHttpServerSession::FirstStep() {
    m_tRuntimeStart = Now();
    m_nRealStart = CMonotonicClock::Counter();
    ResetIdle();
    m_nBytes = 0;
    m_nRequests = 0;
    IInetSocket* pSocket = QueryAs<IInetSocket>(m_pConnection.Get());
    if (pSocket) {
        TRef<IWideString> pAddress;
        int32_t nPort = 0;
        if (pSocket->GetAddress(pAddress.Receive(), &nPort, nullptr)) {
            CAutoLock lock(ObjectLock());
            m_pPeerAddress = std::move(pAddress);
            m_nPeerPort = nPort;
        }
    }
    if (!MakeStream(pSocket)) {
        ChangeState(EHttpServerSessionState_Destory);
        return ESimpleThreadWait_Again;
    }
    m_nHeaderStart = m_pStream->GetPosition();
    m_bTls = QueryAs<ISSLConnection2>(m_pConnection.Get()) != nullptr;
    m_bPlainTcp = !QueryAs<IOrlimRUDPSocket>(m_pConnection.Get()) && !QueryAs<IOrlimRUDPSocket2>(m_pConnection.Get()) &&
                  !QueryAs<ISSLConnection2>(m_pConnection.Get()) && !QueryAs<IFlushable>(m_pConnection.Get());
    (void)pSocket->SetBlocking(false);
    (void)m_pConnection->SetTimeout(0);
    // A larger send buffer lets a step hand over more of a large body before the socket is full
    // and the session has to wait for the next step.
    (void)pSocket->SocketOption(ESocketOption_RaiseSendBuffer, 1 << 20);  // best effort
    m_bHasWaker = false;
    if (m_pJob) {
        // A plain TCP session's steps only read and write a socket that never blocks (and call the
        // handler, which a step that took long moves to the pool for good): the socket waiter
        // thread that sees the request arrive may run them itself.
        if (m_bPlainTcp) m_pJob->SetInlineSteps(true);
        TRef<ISleepWaker> pWaker;
        m_pJob->GetWaker(pWaker.Receive());
        ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(m_pStream.Get());
        m_bHasWaker = pWaker && pHolder && pHolder->SetSleepWaker(pWaker.Get()) >= 0;
    }
    m_bCloseAfterResponse = false;
    return ESimpleThreadWait_Again;
}

bool CHttpServerSession::MakeStream(IInetSocket* pSocket) {
    TRef<ISocketStream> pStream;
    if (!pSocket || !CreateInstanceById(pStream)) return false;
    (void)pStream->AttachSocket(pSocket);
    (void)pStream->SetFixedBlockSize(1360);
    if (IOrlimRUDPSocket* pRudp = QueryAs<IOrlimRUDPSocket>(m_pConnection.Get())) {
        // Writes gather into whole samples, so a small write does not cost a datagram of its own.
        (void)pStream->SetWriteBuffering(pRudp->GetMaxPayload(), false);
    }
    m_pStream = std::move(pStream);
    return true;
}

void CHttpServerSession::ReleaseIdleStream() {
    // The first request of a connection may still be stepped back to its start (the WebSocket
    // check); an upgraded connection reads its requests through the stream over its messages.
    if (!m_pStream || m_nHeaderStart != -1 || m_pWebConnection || m_pPlainStream) return;
    // A stream handler may have kept the stream (a tunnel): it stays the connection's only stream.
    // Called once a poll found nothing to read, neither in the stream nor at the socket.
    if (m_pStream->RefCount() != 1 || m_pStream->GetPendingWriteBytes() > 0) return;
    m_pStream.Reset();
}

int32_t CHttpServerSession::PollIdleConnection() {
    IInetSocket* pSocket = QueryAs<IInetSocket>(m_pConnection.Get());
    if (!pSocket) return XRES_FAIL;
    int32_t nAvailable = 0;
    const int32_t nPoll = pSocket->PollRead(&nAvailable, true);
    return nAvailable > 0 ? XRES_DATAREADY : nPoll;
}

int32_t CHttpServerSession::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode == ESimpleThreadCall_First) return FirstStep();
    if (nCode == ESimpleThreadCall_Last) {
        // The pool and a statistics page may still hold this session: it goes at the next kernel
        // tick, never from inside its own job (which would wait for itself).
        TRef<IDelayedRelease> pDelayed;
        if (CreateInstanceById(pDelayed)) {
            (void)pDelayed->ReleaseAtNextTick(static_cast<IObject*>(this));
            if (m_pJob) (void)pDelayed->ReleaseAtNextTick(m_pJob.Get());
        }
        // The server's reference, or KeepUntilEnd's, may be the last one (the queue keeps none
        // once the kernel is shutting down): the session goes after the call, once the events are
        // let go, as the last thing of its final call.
        const TRef<CHttpServerSession> pKeep(this);
        TRef<CHttpServerSession> pSelf;
        {
            CAutoLock lock(ObjectLock());
            m_bFinalCallMade = true;
            pSelf = std::move(m_pSelf);
        }
        if (m_pContext) {
            m_pContext->Notify([this](IHttpServerEvents* pEvents) { pEvents->OnSessionEnd(this); });
        }
        return ESimpleThreadWait_Again;
    }
    bool bProgress = false;
    // The way back to Idle after an answer (through Init) and the way out through Finish run on in
    // the same call: queued again, each of those steps would wait behind every other job of the
    // pool, and when many connections end together that queue is all of them, with a new client's
    // session behind it.
    for (int32_t nPass = 0; nPass < 3; ++nPass) {
        const int32_t eBefore = m_eState;
        switch (m_eState) {
            case EHttpServerSessionState_Init: bProgress = DoInit(); break;
            case EHttpServerSessionState_Idle: bProgress = DoIdle(); break;
            case EHttpServerSessionState_AnalizeRequestHeader: bProgress = DoAnalizeRequestHeader(); break;
            case EHttpServerSessionState_ReadPost: bProgress = DoReadPost(); break;
            case EHttpServerSessionState_AnalizeRequestData: bProgress = DoAnalizeRequestData(); break;
            case EHttpServerSessionState_ExecuteQuery: bProgress = DoExecuteQuery(); break;
            case EHttpServerSessionState_PrepareResponse: bProgress = DoPrepareResponse(); break;
            case EHttpServerSessionState_WriteResponse: bProgress = DoWriteResponse(); break;
            case EHttpServerSessionState_Finish: bProgress = DoFinish(); break;
            case EHttpServerSessionState_WaitForUserClose: bProgress = DoWaitForUserClose(); break;
            case EHttpServerSessionState_Destory: (void)DoDestory(); return ESimpleThreadWait_Stop;
            default: return ESimpleThreadWait_Stop;
        }
        if (m_eState == eBefore) break;
        ResetIdle();
        if (!bProgress || (m_eState != EHttpServerSessionState_Init && m_eState != EHttpServerSessionState_Idle &&
                           m_eState != EHttpServerSessionState_Finish && m_eState != EHttpServerSessionState_Destory)) {
            break;
        }
    }
    if (bProgress) return ESimpleThreadWait_Again;
    if (!m_bHasWaker) return 0;
    if (m_eState == EHttpServerSessionState_Idle) return IdleSleepMs();
    // A body on its way wakes the job as its bytes arrive; the pool's default 10 ms between
    // polls would cap an upload at one socket buffer per 10 ms; 20 ms only bounds a missed wake.
    if (m_eState == EHttpServerSessionState_ReadPost) return 20;
    if (m_eState == EHttpServerSessionState_WriteResponse) return WriteWaitMs();
    return 0;
}

int32_t CHttpServerSession::IdleSleepMs() const {
    // After a WebSocket upgrade the requests come in messages that the connection may hold
    // already read: looked at every 2 s as before.
    if (m_pWebConnection) return 2000;
    // Idle waits for bytes, the peer's close or its time-out. The socket wakes the job for the
    // first two, so the job sleeps until the time-out: an idle keep-alive connection costs no
    // step until then. The time-out runs from the last progress, and for a head begun from its
    // first byte.
    int64_t tDeadline = m_tIdleStart + kHttpHeaderTimeout;
    if (m_tHeadStart >= 0) tDeadline = std::min(tDeadline, m_tHeadStart + kHttpHeaderTimeout);
    const int64_t tLeft = tDeadline - Now();
    if (tLeft <= 0) return 1;
    // The time-out is kernel time, the sleep real time: they run alike, unless the kernel clock
    // was set to run faster (or moved on), which the session's own life shows. Until that life is
    // a second long the session looks again after a second at most.
    const int64_t tKernelLived = Now() - m_tRuntimeStart;
    const int64_t tRealLived = (CMonotonicClock::Counter() - m_nRealStart) / 100;  // 100-ns units
    if (tRealLived < 10000000 || tKernelLived <= 0) return int32_t(std::min<int64_t>(tLeft / 10000 + 1, 1000));
    const double fRealPerKernel = std::min(1.0, double(tRealLived) / double(tKernelLived));
    // The step after the deadline sees it passed (IdleFor compares with '>').
    const double fMs = double(tLeft) * fRealPerKernel / 10000.0 + 1.0;
    return fMs >= double(INT32_MAX) ? INT32_MAX : std::max(1, int32_t(fMs));
}

bool CHttpServerSession::DoInit() {
    // The request objects of the answered request go now: an idle keep-alive connection holds
    // none, and Idle makes new ones when the next request's first bytes arrive.
    TRef<IHttpServerCallbackParams> pOld;
    std::unique_ptr<CRateMeter> pOldRate;
    // The settings of the answered request go too; the next request takes them again.
    m_pSettings.reset();
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pParams);
        // The meter restarts with the next request's bytes; an idle connection keeps none.
        pOldRate = std::move(m_pRate);
    }
    m_pBody.Reset();
    m_pBodyStream.Reset();
    m_pPostBuffer.Reset();
    ReleaseBodyCharge();
    m_nPostReceived = 0;
    m_nContentLength = 0;
    m_nBodyRemaining = 0;
    m_nSendPending = 0;
    m_nSendOffset = 0;
    m_nRangeStart = 0;
    m_nMaxBitsPerSecond = 0;
    m_bBodyTooLarge = false;
    m_bKeyAnswer = false;
    m_Framing = SHttpRequestFraming();
    m_tHeadStart = -1;
    m_pAnswerDechunk.reset();
    m_bEndByClose = false;
    ChangeState(EHttpServerSessionState_Idle);
    return true;
}

bool CHttpServerSession::MakeParams() {
    TRef<IHttpServerCallbackParams> pParams;
    (void)CreateInstanceById(pParams);
    if (!pParams) return false;
    (void)pParams->SetCodePage(Settings().nCodePage);
    TRef<IWideString> pPeer;
    {
        CAutoLock lock(ObjectLock());
        pPeer = m_pPeerAddress;
    }
    if (!pPeer || pPeer->m_nLength == 0) pPeer = MakeText(u"?");
    (void)pParams->SetPeer(pPeer.Get(), m_nPeerPort);
    CAutoLock lock(ObjectLock());
    m_pParams = std::move(pParams);
    return true;
}

bool CHttpServerSession::DoIdle() {
    if (!m_pParams) {
        // Nothing has come yet: the session stays without request objects until the idle
        // time-out. Data, an error or the peer's close make them, and the read below tells which.
        // (After a WebSocket upgrade the requests come in messages, read as they always were.)
        // A connection whose stream was given back is asked directly.
        const int32_t nPoll = m_pWebConnection ? XRES_DATAREADY
                              : m_pStream      ? m_pStream->PollRead(nullptr, true)
                                               : PollIdleConnection();
        if (nPoll == XRES_WOULDBLOCK) {
            // The send buffer of the last answer (as large as one write of it) goes too; the next
            // answer makes a new one. So does the stream, with the read buffer it keeps.
            if (m_SendBuffer.capacity() > 0) std::string().swap(m_SendBuffer);
            ReleaseIdleStream();
            if (!IdleFor(kHttpHeaderTimeout)) return false;
            ChangeState(EHttpServerSessionState_Finish);
            return true;
        }
        // A plain TCP client that closed (or a failed socket) with no byte left to read has sent
        // no request: the session ends without making request objects it would drop at once.
        // When many keep-alive clients leave together, this is what each of their steps costs.
        if (m_bPlainTcp && nPoll < 0) {
            ChangeState(EHttpServerSessionState_Finish);
            return true;
        }
        if ((!m_pStream && !MakeStream(QueryAs<IInetSocket>(m_pConnection.Get()))) || !MakeParams()) {
            ChangeState(EHttpServerSessionState_Finish);
            return true;
        }
    }
    TRef<IHttpRequest> pRequest;
    m_pParams->GetRequest(pRequest.Receive());
    int32_t nTaken = 0;
    const int32_t nResult = pRequest ? pRequest->ReadRaw(m_pStream.Get(), &nTaken) : XRES_FAIL;
    CountBytes(nTaken);
    // The head must be whole within the header time-out counted from its first byte: a client
    // that sends one byte now and then does not hold the session for ever.
    if (nTaken > 0 && m_tHeadStart < 0) m_tHeadStart = Now();
    if (nResult == XRES_OK) {
        m_tHeadStart = -1;
        // A server bound to loopback serves only its own names, before anything else (an upgrade
        // too): a page whose name was made to point at 127.0.0.1 is not the server's origin.
        if (const int32_t nMisdirected = HostRefusal(pRequest.Get())) {
            RefuseRequest(nMisdirected);
            return true;
        }
        // Only the first complete header of a connection may upgrade it to WebSocket.
        if (m_nHeaderStart != -1) {
            int32_t nRefusal = 0;
            const bool bUpgraded = UpgradeToWebSocket(pRequest.Get(), &nRefusal);
            m_nHeaderStart = -1;
            if (nRefusal != 0) {
                RefuseRequest(nRefusal);
                return true;
            }
            // The upgrade request was the handshake: the next request comes in WebSocket messages.
            if (bUpgraded) return true;
        }
        if (m_pWebConnection) {
            TRef<IOrlimSmartBank2> pUpgradeHeaders;
            m_pWebConnection->GetRequest(pUpgradeHeaders.Receive());
            m_pParams->SetUpgradeHeaders(pUpgradeHeaders.Get());
        }
        if (m_bLogTraffic) {
            TRef<IWideString> pTarget;
            pRequest->GetTarget(pTarget.Receive());
            LogLine(u"HTTPSERVER: Request: " + ToText(pTarget.Get()));
        }
        ChangeState(EHttpServerSessionState_AnalizeRequestHeader);
        if (m_pContext) {
            m_pContext->Notify([](IHttpServerEvents* pEvents) { pEvents->OnRequest(); });
        }
        ++m_nRequests;
        return true;
    }
    if (nResult == XRES_BADFORMAT) {
        RefuseRequest(400);  // a request line without its three parts, or a bare CR in the head
        return true;
    }
    if (nResult == XRES_TOOLARGE) {
        // The head passed its limit: inside the request line (no target was read) or after it.
        TRef<IWideString> pTarget;
        if (pRequest) pRequest->GetTarget(pTarget.Receive());
        RefuseRequest(pTarget ? 431 : 414);
        return true;
    }
    if (nResult == XRES_INCOMPLETE && m_tHeadStart >= 0 && Now() - m_tHeadStart > kHttpHeaderTimeout) {
        RefuseRequest(408);
        return true;
    }
    if (nResult == XRES_INCOMPLETE && !IdleFor(kHttpHeaderTimeout)) {
        if (nTaken > 0) ResetIdle();
        (void)m_pParams->RestartClock();
        return nTaken > 0;
    }
    ChangeState(EHttpServerSessionState_Finish);
    return true;
}

void CHttpServerSession::RefuseRequest(int32_t nStatus) {
    TRef<IHttpResponse> pResponse;
    if (m_pParams) m_pParams->GetResponse(pResponse.Receive());
    if (!pResponse) {
        ChangeState(EHttpServerSessionState_Finish);
        return;
    }
    (void)pResponse->SetVersion(MakeText(u"HTTP/1.1").Get());
    (void)pResponse->SetCode(nStatus);
    // The status table has no text for this one.
    if (nStatus == 431) (void)pResponse->SetStatusText(MakeText(u"Request Header Fields Too Large").Get());
    if (nStatus == 421) (void)pResponse->SetStatusText(MakeText(u"Misdirected Request").Get());
    if (nStatus == 507) (void)pResponse->SetStatusText(MakeText(u"Insufficient Storage").Get());
    m_pBody.Reset();
    m_pPostBuffer.Reset();
    DropSpill();
    ReleaseBodyCharge();
    m_pChunked.reset();
    m_Framing.bHead = false;
    m_Framing.bPersistent = false;
    m_bCloseAfterResponse = true;
    ChangeState(EHttpServerSessionState_PrepareResponse);
}

void CHttpServerSession::SendContinue() {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    int32_t nWritten = 0;
    // 25 bytes into an idle connection's stream: taken whole (the stream buffers what the socket
    // cannot take at once). A failure shows at the body's first read.
    (void)m_pStream->Write(kContinue, int32_t(sizeof(kContinue) - 1), &nWritten);
    (void)m_pStream->Flush();
    CountBytes(nWritten);
}

bool CHttpServerSession::UpgradeToWebSocket(IHttpRequest* pRequest, int32_t* pnRefusal) {
    *pnRefusal = 0;
    TRef<IWebConnection> pWeb;
    if (!m_pStream || !CreateInstanceById(pWeb) || pWeb->IsUpgradeRequest(pRequest) != XRES_OK) return false;
    // A refused upgrade is answered as any refused request, and the connection closes.
    *pnRefusal = WebSocketUpgradeRefusal(pRequest, m_bTls);
    if (*pnRefusal != 0) return false;
    // The WebSocket connection reads the upgrade request again, from its first byte.
    if (m_pStream->StepBack(m_pStream->GetBackDistance(m_nHeaderStart)) != XRES_OK) return false;
    (void)pWeb->AttachStream(m_pStream.Get());  // XRES_OK; a failed handshake shows as a closed connection
    TRef<ISocketStream> pStream;
    // Sockets, and so the WebSocket connection, answer 1323 with the full socket interface.
    IInetSocket* pWebSocket = static_cast<IInetSocket*>(pWeb->QueryInterface(IID_InetConnection2));
    if (!pWebSocket || !CreateInstanceById(pStream)) {
        // Answered but unusable: the connection ends at the next read of the closed connection.
        (void)pWeb->Close();
    } else {
        (void)pStream->AttachSocket(pWebSocket);
        // Whole blocks per read, as on the connection itself, rather than one byte per read.
        (void)pStream->SetFixedBlockSize(1360);
        (void)pStream->SetWriteBuffering(pWeb->GetPayloadSize(m_pStream->GetWriteBlockSize()), false);
    }
    (void)pRequest->Clear();
    m_pPlainStream = std::move(m_pStream);
    m_pStream = pStream ? pStream : m_pPlainStream;
    m_pWebConnection = std::move(pWeb);
    LogLine(u"HTTPSERVER: WebSocketUpgrade");
    (void)m_pParams->RestartClock();
    return true;
}

bool CHttpServerSession::DoFinish() {
    TRef<IHttpServerCallbackParams> pParams;
    {
        CAutoLock lock(ObjectLock());
        pParams = std::move(m_pParams);
    }
    pParams.Reset();
    m_pPostBuffer.Reset();
    ReleaseBodyCharge();
    m_SendBuffer.clear();
    m_SendBuffer.shrink_to_fit();
    m_nSendPending = 0;
    m_pBody.Reset();
    m_pBodyStream.Reset();
    if (m_pWebConnection) {
        // Frames still queued go out first; then the session goes on with the plain stream, whose
        // socket holds the job's waker.
        (void)m_pStream->Flush();  // best effort: the connection ends
        m_pStream = std::move(m_pPlainStream);
        m_pWebConnection.Reset();
    }
    if (m_bCloseAfterResponse && !m_bEndByClose) {
        // Flush what the answer left in the stream before waiting for the client to close.
        if (m_pStream) (void)m_pStream->Flush();
        // Then the end of the stream: a client that reads to it has the whole answer now and
        // closes, rather than waiting for the server's close after the user-close time-out.
        HalfClose();
        ChangeState(EHttpServerSessionState_WaitForUserClose);
        return false;
    }
    // An answer whose body ends with the close has its client waiting for that close. What the
    // stream still holds for a slow client goes out first, so the close that follows (in order)
    // ends a whole answer; a client that takes nothing for the body time-out is given up.
    if (m_pStream) {
        const int32_t nFlush = m_pStream->Flush();
        const bool bFlushing = nFlush >= 0 || nFlush == XRES_TIMEOUT || nFlush == XRES_WOULDBLOCK;
        if (bFlushing && m_pStream->GetPendingWriteBytes() > 0 && !IdleFor(kHttpBodyTimeout)) return false;
    }
    ChangeState(EHttpServerSessionState_Destory);
    return true;
}

void CHttpServerSession::HalfClose() {
    if (!m_bPlainTcp) return;  // TLS and reliable UDP have no end of stream of their own here
    // Under the socket's lock: a Kill from another thread closes the descriptor either before or
    // after, never while its number is in use here.
    if (CInetSocket* pSocket = dynamic_cast<CInetSocket*>(QueryAs<IInetSocket>(m_pConnection.Get()))) {
        pSocket->ShutdownSend();
    }
}

bool CHttpServerSession::DoWaitForUserClose() {
    if (!m_pConnection || !m_pConnection->IsConnected()) {
        ChangeState(EHttpServerSessionState_Destory);
        return true;
    }
    int32_t nReady = 0;
    const int32_t nWrite = m_pConnection->PollWrite(&nReady);
    if (nWrite < 0 && nWrite != XRES_TIMEOUT && nWrite != XRES_WOULDBLOCK) {
        ChangeState(EHttpServerSessionState_Destory);
        return true;
    }
    int32_t nAvailable = 0;
    const int32_t nRead = m_pConnection->PollRead(&nAvailable, true);
    if (nRead == XRES_DATAREADY || nAvailable > 0) {
        // No further request is read here; what waits is dropped so that the close that follows
        // ends the connection in order rather than resetting it, which could take the answer the
        // client has not read yet with it (a refused request's body, a pipelined request).
        char rgDrop[16384];
        for (int32_t nDropped = 0; nDropped < kHttpDrainBytes;) {
            int32_t nGot = 0;
            IInetSocket* pSocket = QueryAs<IInetSocket>(m_pConnection.Get());
            if (!pSocket || pSocket->Read(rgDrop, int32_t(sizeof(rgDrop)), &nGot, nullptr, nullptr) < 0 || nGot <= 0) break;
            nDropped += nGot;
        }
    }
    if (nRead == XRES_DATAREADY || nAvailable > 0 || (nRead < 0 && nRead != XRES_WOULDBLOCK) ||
        IdleFor(kHttpUserCloseTimeout)) {
        ChangeState(EHttpServerSessionState_Destory);
        return true;
    }
    return false;
}

bool CHttpServerSession::DoDestory() {
    Kill();
    // The job's waker goes with the job; an idle connection's socket holds it without a stream.
    IObject* pWakerOwner = m_pStream ? static_cast<IObject*>(m_pStream.Get()) : QueryAs<IInetSocket>(m_pConnection.Get());
    if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pWakerOwner)) (void)pHolder->SetSleepWaker(nullptr);
    ChangeState(EHttpServerSessionState_Destory + 1);
    return true;
}

void CHttpServerSession::InstallCryptor(TRef<IOrlimHTTPCryptoManager> pManager, bool bHeader, int32_t nMode) {
    {
        CAutoLock lock(ObjectLock());
        std::swap(bHeader ? m_pHeaderCryptor : m_pBodyCryptor, pManager);
        if (bHeader) m_nHeaderCryptoMode = nMode;
    }
    pManager.Reset();  // the replaced manager goes outside the lock
}

void CHttpServerSession::GetStatistics(IOrlimXMLTag** ppOut, bool bDetail) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pTag;
    if (!CreateInstanceById(pTag)) return;
    (void)pTag->SetName(MakeText(u"session").Get());
    CAutoLock lock(ObjectLock());
    const std::u16string peer = ToText(m_pPeerAddress.Get());
    if (!peer.empty()) SetAttr(pTag.Get(), u"address", peer + u":" + Decimal(m_nPeerPort));
    const int64_t tNow = Now();
    const int64_t tAge = m_tRuntimeStart ? tNow - m_tRuntimeStart : 0;
    if (TRef<IWideString> p = SpanText(tAge)) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"runtime").Get(), p.Get());
    if (TRef<IWideString> p = SpanText(tNow - m_tIdleStart)) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"idle").Get(), p.Get());
    SetAttr(pTag.Get(), u"bytes", Decimal(m_nBytes));
    SetAttr(pTag.Get(), u"requests", Decimal(m_nRequests));
    int32_t nEvents256 = 0, nBits = 0;
    RatesLocked(&nEvents256, &nBits);
    SetAttr(pTag.Get(), u"kbps", Decimal(nBits / 1024));
    SetAttr(pTag.Get(), u"bandwidth64", Decimal(nBits));
    TRef<IOrlimToStringConverter> pConverter;
    if (CreateInstanceById(pConverter)) {
        TRef<IWideString> pFps;
        pConverter->Fixed8ToText(pFps.Receive(), nEvents256);
        if (pFps) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"fps").Get(), pFps.Get());
    }
    if (m_nMaxBitsPerSecond > 0) SetAttr(pTag.Get(), u"kqos", Decimal(m_nMaxBitsPerSecond / 1024));
    if (m_nRangeStart > 0) SetAttr(pTag.Get(), u"startBin", Decimal(m_nRangeStart));
    const int64_t nSeconds = tAge / 10000000;
    if (nSeconds >= 1) {
        const int64_t v = m_nBytes / nSeconds * 80 / 1024;
        const int64_t w = m_nRequests * 10 / nSeconds;
        SetAttr(pTag.Get(), u"avgkbps", Decimal(v / 10) + u"." + Decimal(v % 10));
        SetAttr(pTag.Get(), u"avgreqps", Decimal(w / 10) + u"." + Decimal(w % 10));
    }
    SetAttr(pTag.Get(), u"state", HttpServerSessionStateName(m_eState));
    // The cryptors' own locks nest inside this one; they call nothing back.
    if (m_pBodyCryptor) {
        TRef<IWideString> pName;
        m_pBodyCryptor->GetAlgorithmName(pName.Receive());
        if (pName) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"crypto").Get(), pName.Get());
    }
    if (m_pHeaderCryptor) {
        TRef<IWideString> pName;
        m_pHeaderCryptor->GetAlgorithmName(pName.Receive());
        if (pName) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"cryptoHeader").Get(), pName.Get());
    }
    SetAttr(pTag.Get(), u"document", m_sDocument);
    if (m_pParamsText && !m_pParamsText->empty()) SetAttr(pTag.Get(), u"params", *m_pParamsText);
    *ppOut = pTag.Detach();
}
