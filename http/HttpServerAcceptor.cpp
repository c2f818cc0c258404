// HttpServerAcceptor.cpp: CHttpServerAcceptor: listen, accept one, restart, stop.
#include "http/HttpServerAcceptor.h"

#include <algorithm>

#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISSLCertificate.h"
#include "net/ISSLConnection2.h"
#include "net/IConnectionLimits.h"
#include "net/ISocketAcceptor.h"

using namespace httpserver;

CHttpServerAcceptor::CHttpServerAcceptor(IHttpAcceptSink* pSink, IObject* pCertificate) noexcept
    : m_pSink(pSink), m_pCertificate(pCertificate) {
    (void)CreateInstanceById(m_pWakeEvent);
}

CHttpServerAcceptor::~CHttpServerAcceptor() { (void)Stop(); }

IObject* CHttpServerAcceptor::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

namespace {

// A listen URL's argument as a decimal number; 0 when absent or not a number.
uint32_t UnsignedArgument(IInetURL2* pUrl, const char16_t* pszName) {
    TRef<IWideString> pValue;
    pUrl->GetArgument(pValue.Receive(), MakeText(pszName).Get());
    const int64_t n = ParseDecimal(ToText(pValue.Get()));
    return n > 0 && n <= int64_t(UINT32_MAX) ? uint32_t(n) : 0;
}

}  // namespace

int32_t CHttpServerAcceptor::OpenReliableUdpLocked(IInetURL2* pUrl, bool bSecondProtocol) {
    // "rudp-window" (packets) and "rudp-world" apply to the connections the listener accepts.
    const uint32_t nWindow = UnsignedArgument(pUrl, u"rudp-window");
    const uint32_t nWorld = UnsignedArgument(pUrl, u"rudp-world");
    if (bSecondProtocol) {
        TRef<IOrlimRUDPSocket2> pSocket;
        if (!CreateInstanceById(pSocket)) return XRES_NOTREADY;
        RUDPSettings2 settings;
        pSocket->GetSettings(&settings);
        TRef<IWideString> pLossy;
        pUrl->GetArgument(pLossy.Receive(), MakeText(u"lossy").Get());
        // Exactly "true" leaves the flag alone; "TRUE" or any other value sets it.
        if (ToText(pLossy.Get()) != u"true") settings.nFlags |= ERUDPFlag2_Lossy;
        pSocket->SetSettings(&settings);
        (void)pSocket->SetWindow(nWindow, nWorld);  // always 0
        m_pSocket = std::move(pSocket);
        return XRES_OK;
    }
    TRef<IOrlimRUDPSocket> pRudp;
    if (!CreateInstanceById(pRudp)) return XRES_NOTREADY;
    (void)pRudp->SetWindow(int32_t(std::min<uint32_t>(nWindow, INT32_MAX)), int32_t(std::min<uint32_t>(nWorld, INT32_MAX)));
    m_pSocket = QueryRef<IInetSocket>(pRudp.Get());
    return m_pSocket ? XRES_OK : XRES_NOTREADY;
}

int32_t CHttpServerAcceptor::Listen(IInetURL2* pUrl, bool bRetryFailedListen) {
    if (!pUrl) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    m_bActive = false;
    m_pUrl.Assign(pUrl);
    m_pSocket.Reset();
    TRef<IWideString> pScheme, pHost;
    pUrl->GetScheme(pScheme.Receive());
    pUrl->GetHost(pHost.Receive());
    const std::u16string scheme = ToText(pScheme.Get());
    int32_t nResult = XRES_OK;
    if (scheme == u"httpu" || scheme == u"httpn") {
        nResult = OpenReliableUdpLocked(pUrl, scheme == u"httpn");
    } else if (!CreateInstanceById(m_pSocket)) {
        nResult = XRES_NOTREADY;
    }
    // An "https" listener is a TCP listener whose connections start TLS when accepted.
    m_bTls = scheme == u"https";
    if (nResult == XRES_OK) {
        int32_t nPort = pUrl->GetPort();
        if (nPort < 0) nPort = 80;
        std::u16string host = ToText(pHost.Get());
        if (host.empty()) host = u"0.0.0.0";
        // The limits belong to this listener: set them before the first peer can arrive.
        if (IConnectionLimits* pLimits = QueryAs<IConnectionLimits>(m_pSocket.Get())) {
            (void)pLimits->SetConnectionLimits(&m_Limits);
        }
        nResult = m_pSocket->Listen(host.c_str(), nPort, -1);
        (void)m_pSocket->SetBlocking(false);
    }
    if (bRetryFailedListen) {
        m_bActive = true;
        return XRES_OK;
    }
    if (nResult < 0) {
        m_pSocket.Reset();
        return nResult;
    }
    m_bActive = true;
    return XRES_OK;
}

bool CHttpServerAcceptor::AcceptOne(std::u16string* pRestartMessage) {
    TRef<IInetSocket> pSocket;
    bool bActive = false;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
        bActive = m_bActive;
    }
    if (!pSocket) {
        // A retrying acceptor without a socket (its transport could not be opened) tries again.
        if (bActive) {
            Restart(u"no socket", pRestartMessage);
            PauseUnlessStopped(1000);
        }
        return false;
    }
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pSocket.Get());
    TRef<IInetSocket> pConnection;
    const int32_t nResult = pAcceptor ? pAcceptor->Accept(pConnection.Receive()) : XRES_NOTIMPL;
    if (nResult == XRES_NODESCRIPTORS && bActive) {
        // The listener is sound; the process is out of descriptors. Closing and reopening it would
        // need one more and lose it for good: it stays open, the connection waits in its queue,
        // and the condition is reported on every pass while it lasts.
        std::u16string message = u"HTTP Server Acceptor " + UrlText() + u" cannot accept: no descriptors left";
        bool bFirst = false;
        {
            CAutoLock lock(ObjectLock());
            bFirst = !m_bOutOfDescriptors;
            m_bOutOfDescriptors = true;
        }
        if (bFirst) {
            LogLine(message);
            LogMessage(message);
        }
        if (pRestartMessage) *pRestartMessage = std::move(message);
        PauseUnlessStopped(kNoDescriptorsWaitMs);
        return false;
    }
    {
        CAutoLock lock(ObjectLock());
        m_bOutOfDescriptors = false;
    }
    if (nResult < 0) {
        if (bActive && nResult != XRES_WOULDBLOCK) {
            Restart(u"Accept xres=" + Widen(std::to_string(nResult)), pRestartMessage);
            PauseUnlessStopped(1000);
        }
        return false;
    }
    // The dead-hosts guard refused the peer: the connection was taken and is gone already.
    if (!pConnection) return true;
    (void)pConnection->SetBlocking(false);
    bool bTls = false;
    {
        CAutoLock lock(ObjectLock());
        bTls = m_bTls;
    }
    if (bTls) {
        pConnection = StartTls(pConnection.Get());
        if (!pConnection) return true;  // dropped; the peer's socket is closed
    }
    if (m_pSink) m_pSink->OnAccept(pConnection.Get());
    return true;
}

TRef<IInetSocket> CHttpServerAcceptor::StartTls(IInetSocket* pRaw) {
    TRef<ISSLCertificate> pCertificate;
    {
        CAutoLock lock(ObjectLock());
        pCertificate = QueryRef<ISSLCertificate>(m_pCertificate.Get());
    }
    TRef<ISSLConnection2> pTls;
    if (!CreateInstanceById(pTls)) {
        (void)pRaw->Close();
        return nullptr;
    }
    if (pCertificate) (void)QueryAs<ISSLCertificateUser>(pTls.Get())->SetCertificate(pCertificate.Get());
    if (pTls->AcceptSocket(pRaw) < 0) {
        // The connection closed itself (and its socket). The message names the configured
        // certificate; a listener on the default files refuses silently.
        if (pCertificate) {
            TRef<IWideString> pText;
            pCertificate->GetCertificate(pText.Receive());
            LogMessage(u"SSL-ERROR accept: " + ToText(pText.Get()));
        }
        return nullptr;
    }
    // The TLS connection answers the socket interface too: the session reads and writes it as
    // it would the raw socket, and its address slots are the raw socket's.
    return QueryRef<IInetSocket>(pTls.Get());
}

void CHttpServerAcceptor::Restart(const std::u16string& reason, std::u16string* pMessage) {
    TRef<IInetURL2> pUrl;
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pUrl = m_pUrl;
        pSocket = m_pSocket;
    }
    if (!pUrl) return;
    TRef<IWideString> pText;
    pUrl->ToText(pText.Receive());
    std::u16string message = u"Restarting HTTP Server Acceptor " + ToText(pText.Get());
    if (!reason.empty()) message += u", because " + reason;
    LogLine(message);
    LogMessage(message);
    if (pMessage) *pMessage = message;
    if (pSocket) (void)pSocket->Close();
    PauseUnlessStopped(100);
    {
        // Stop during the wait wins: a stopped acceptor stays closed.
        CAutoLock lock(ObjectLock());
        if (!m_bActive) return;
    }
    (void)Listen(pUrl.Get(), true);  // with retry: always XRES_OK
    bool bOk = false;
    {
        CAutoLock lock(ObjectLock());
        bOk = m_bActive && m_pSocket;
    }
    LogMessage(std::u16string(u"Restarting ") + (bOk ? u"Ok" : u"Fail"));
}

void CHttpServerAcceptor::PauseUnlessStopped(int32_t nMs) {
    if (!m_pWakeEvent || !IsActive()) return;
    (void)m_pWakeEvent->Wait(nMs);
    // Stop's one Set ends one wait; an acceptor that is stopped passes it on, so that the next
    // pause of the same pass (Restart's, then the pass's own) ends at once too.
    if (!IsActive()) (void)m_pWakeEvent->Set();
}

int32_t CHttpServerAcceptor::Stop() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        m_bActive = false;
        pSocket = std::move(m_pSocket);
        m_pUrl.Reset();
    }
    if (pSocket) (void)pSocket->Close();
    if (m_pWakeEvent) (void)m_pWakeEvent->Set();
    return XRES_OK;
}

void CHttpServerAcceptor::CloseListener() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        if (m_bActive) pSocket = m_pSocket;
    }
    if (pSocket) (void)pSocket->Close();
}

std::u16string CHttpServerAcceptor::UrlText() {
    TRef<IInetURL2> pUrl;
    {
        CAutoLock lock(ObjectLock());
        pUrl = m_pUrl;
    }
    TRef<IWideString> pText;
    if (pUrl) pUrl->ToText(pText.Receive());
    return ToText(pText.Get());
}

TRef<IObject> CHttpServerAcceptor::Certificate() {
    CAutoLock lock(ObjectLock());
    return m_pCertificate;
}

TRef<IObject> CHttpServerAcceptor::Socket() {
    CAutoLock lock(ObjectLock());
    return TRef<IObject>(m_pSocket.Get());
}

void CHttpServerAcceptor::SetConnectionLimits(const SDeadHostsLimits& limits) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        m_Limits = limits;
        pSocket = m_pSocket;
    }
    if (IConnectionLimits* pLimits = QueryAs<IConnectionLimits>(pSocket.Get())) {
        (void)pLimits->SetConnectionLimits(&limits);
    }
}

bool CHttpServerAcceptor::IsActive() {
    CAutoLock lock(ObjectLock());
    return m_bActive;
}
