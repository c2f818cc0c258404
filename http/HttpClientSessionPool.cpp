// HttpClientSessionPool.cpp: CHttpClientSession and CHttpClientSessionPool.
#include "http/HttpClientSessionPool.h"

#include <algorithm>

#include "core/IOrlimSmartList.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStatusComment.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "core/IInetURL.h"
#include "net/IInetSocket.h"
#include "net/ISSLClientConnection.h"
#include "net/ISocketStreamStatic.h"
#include "net/ISocketStream.h"

using httpserver::MakeText;
using httpserver::ToText;
using httpserver::Widen;

namespace {

// A socket stream reads whole blocks of this size, so one socket read takes a full segment.
constexpr int32_t kSessionReadBlock = 1360;
// The connect time-out used when the caller set none, in ms.
constexpr int32_t kDefaultConnectTimeoutMs = 5400;

void Progress(IHttpClientQuery* pQuery, const char16_t* pszText) {
    if (pQuery) pQuery->SetProgress(MakeText(pszText).Get());
}

void SetAttr(IOrlimXMLTag* pTag, const char16_t* pszName, const std::u16string& value) {
    if (pTag) (void)pTag->AttributeWriter()->SetAttribute(MakeText(pszName).Get(), MakeText(value).Get());
}

TRef<IOrlimXMLTag> NewElement(const char16_t* pszName) {
    TRef<IOrlimXMLTag> p;
    if (CreateInstanceById(p)) (void)p->SetName(MakeText(pszName).Get());
    return p;
}

std::u16string Fixed8Text(int32_t nFixed8) {
    TRef<IOrlimToStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return Widen(std::to_string(nFixed8 / 256));
    TRef<IWideString> pText;
    pConverter->Fixed8ToText(pText.Receive(), nFixed8);
    return ToText(pText.Get());
}

std::u16string DurationText(int64_t tSpan) {
    TRef<IOrlimToStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return Widen(std::to_string(tSpan / 10000000)) + u"s";
    TRef<IWideString> pText;
    pConverter->TimeToText(pText.Receive(), tSpan, u"d ", false, true);
    return ToText(pText.Get());
}

int32_t EventsPerSecond256(CRateMeter& rMeter) {
    int32_t nEvents = 0;
    rMeter.GetRates(&nEvents, nullptr, nullptr, false);
    return nEvents;
}

bool StartsWith(const std::u16string& text, const char16_t* pszPrefix) {
    return text.rfind(pszPrefix, 0) == 0;
}

}  // namespace

int32_t OpenHttpClientConnection(const std::u16string& host, int32_t nPort, int32_t nTimeoutMs,
                                 const std::u16string& scheme, ISimpleThreadPoll* pRudpPool, TRef<IInetSocket>& rOut) {
    rOut.Reset();
    if (host.empty()) return XRES_FAIL;
    if (scheme == u"https") {
        TRef<ISSLClientConnection> pTls;
        if (!CreateInstanceById(pTls)) return XRES_FAIL;
        if (nTimeoutMs > 0) (void)pTls->SetTimeout(nTimeoutMs);
        // The strictest check first; a peer that fails it is tried with less, and the TLS layer
        // logs a connection made below the full check.
        for (const int32_t nMode : {ESSLClientSecurity_ChainAndHost, ESSLClientSecurity_Chain, ESSLClientSecurity_None}) {
            TRef<ISSLClientConnection> pTry = pTls;
            if (nMode != ESSLClientSecurity_ChainAndHost) {
                pTry.Reset();
                if (!CreateInstanceById(pTry)) return XRES_FAIL;
                if (nTimeoutMs > 0) (void)pTry->SetTimeout(nTimeoutMs);
            }
            int32_t nResult = XRES_FAIL;
            if (pTry->Connect(host.c_str(), nPort, &nResult, nMode)) {
                rOut = QueryRef<IInetSocket>(pTry.Get());
                return rOut ? XRES_OK : XRES_FAIL;
            }
        }
        return XRES_FAIL;
    }
    if (nPort <= 0) return XRES_FAIL;
    TRef<ISocketStreamStatic> pFactory;
    if (CreateInstanceById(pFactory)) {
        TRef<IInetSocket> pSocket;
        const int32_t nResult = pFactory->ConnectSocket(pSocket.Receive(), nullptr, host.c_str(), nPort, nTimeoutMs,
                                                        scheme.c_str(), nullptr, pRudpPool);
        if (nResult < 0) {
            if (pSocket) (void)pSocket->Close();
            return nResult;
        }
        rOut = pSocket;
        return rOut ? XRES_OK : XRES_FAIL;
    }
    // Without the connection factory only plain TCP to a plain host is possible: refuse the
    // reliable-UDP schemes and hop lists rather than carry them over the wrong transport.
    if (StartsWith(scheme, u"httpn") || StartsWith(scheme, u"httpu") || StartsWith(scheme, u"xttpn") ||
        StartsWith(scheme, u"xttpu") || StartsWith(scheme, u"xttpx") || scheme == u"udp" ||
        host.find(u'^') != std::u16string::npos || host.find(u'#') != std::u16string::npos) {
        return XRES_FAIL;
    }
    TRef<IInetSocket> pSocket;
    if (!CreateInstanceById(pSocket)) return XRES_FAIL;
    (void)pSocket->SetTimeout(nTimeoutMs > 0 ? nTimeoutMs : kDefaultConnectTimeoutMs);
    const int32_t nResult = pSocket->ConnectHost(host.c_str(), nPort);
    if (nResult < 0) {
        (void)pSocket->Close();
        return nResult;
    }
    rOut = pSocket;
    return XRES_OK;
}

// ---- CHttpClientSession -------------------------------------------------------------------------

CHttpClientSession::CHttpClientSession(const std::u16string& key) noexcept : m_Key(key) {
    (void)m_tmAge.Restart();
    (void)m_tmIdle.Restart();
}

CHttpClientSession::~CHttpClientSession() = default;

TRef<ISocketStream> CHttpClientSession::CreateStream() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(m_csConnection);
        pSocket = m_pSocket;
    }
    TRef<ISocketStream> pStream;
    if (!pSocket || !CreateInstanceById(pStream)) return TRef<ISocketStream>();
    (void)pStream->AttachSocket(pSocket.Get());
    (void)pStream->SetFixedBlockSize(kSessionReadBlock);
    return pStream;
}

int32_t CHttpClientSession::Connect(const std::u16string& host, int32_t nPort, int32_t nTimeoutMs,
                                    const std::u16string& scheme, ISimpleThreadPoll* pRudpPool) {
    TRef<IInetSocket> pSocket;
    const int32_t nResult = OpenHttpClientConnection(host, nPort, nTimeoutMs, scheme, pRudpPool, pSocket);
    if (pSocket) (void)pSocket->SetBlocking(true);
    TRef<IInetSocket> pOld;
    {
        CAutoLock lock(m_csConnection);
        pOld = std::move(m_pSocket);
        m_pSocket = pSocket;
    }
    return nResult;
}

int32_t CHttpClientSession::SetTimeout(int32_t nMs) {
    CAutoLock lock(m_csConnection);
    return m_pSocket ? m_pSocket->SetTimeout(nMs) : -1;
}

int32_t CHttpClientSession::CheckConnection() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(m_csConnection);
        pSocket = m_pSocket;
    }
    if (!pSocket) return -1;
    if (!pSocket->IsConnected()) return XRES_SOCKETERROR;
    int32_t nAvailable = 0;
    const int32_t nResult = pSocket->PollRead(&nAvailable, true);
    // An idle kept-alive connection has nothing to read; bytes or an end mean the server closed it
    // or sent something no request asked for, and the next answer would be read out of step.
    if (nResult == XRES_DATAREADY) return nAvailable > 0 ? XRES_BADFORMAT : XRES_ENDOFSTREAM;
    return nResult;
}

int32_t CHttpClientSession::GetLocalPort() {
    CAutoLock lock(m_csConnection);
    int32_t nPort = -1;
    if (!m_pSocket || !m_pSocket->GetAddress(nullptr, &nPort, nullptr)) return -1;
    return nPort;
}

void CHttpClientSession::GiveUpConnection() {
    TRef<IInetSocket> pFresh;
    if (CreateInstanceById(pFresh)) (void)pFresh->Close();
    {
        CAutoLock lock(m_csConnection);
        m_pSocket = pFresh;  // the taker holds the old connection now
    }
    CAutoLock lock(ObjectLock());
    (void)m_tmAge.Restart(kHttpClientGiveUpBackdate);
}

void CHttpClientSession::Close() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(m_csConnection);
        pSocket = m_pSocket;
    }
    if (pSocket) (void)pSocket->Close();
}

bool CHttpClientSession::Attach(IHttpClientQuery* pQuery) {
    CAutoLock lock(ObjectLock());
    if (m_pOwner) return false;
    m_pOwner.Assign(pQuery);
    return true;
}

void CHttpClientSession::Detach() {
    TRef<IHttpClientQuery> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pOwner);
}

bool CHttpClientSession::HasOwner() {
    CAutoLock lock(ObjectLock());
    return bool(m_pOwner);
}

void CHttpClientSession::RestartIdle() {
    CAutoLock lock(ObjectLock());
    (void)m_tmIdle.Restart();
}

bool CHttpClientSession::IsIdleLonger(int64_t tLimit) {
    CAutoLock lock(ObjectLock());
    if (m_tmIdle.m_tStart == TIME_UNSET) return false;
    return m_tmIdle.GetElapsed(false) > tLimit;
}

bool CHttpClientSession::IsOlder(int64_t tLimit) {
    CAutoLock lock(ObjectLock());
    return m_tmAge.GetElapsed(false) > tLimit;
}

void CHttpClientSession::MarkKilled() {
    CAutoLock lock(ObjectLock());
    m_tmIdle.m_tStart = TIME_UNSET;
}

void CHttpClientSession::CountRequest() {
    CAutoLock lock(ObjectLock());
    m_rateRequests.Add(0);
}

TRef<IOrlimXMLTag> CHttpClientSession::GetStatistics(bool bPlainName) {
    TRef<IHttpClientQuery> pOwner;
    int64_t tAge = TIME_UNSET, tIdle = TIME_UNSET;
    int32_t nEvents = 0;
    {
        CAutoLock lock(ObjectLock());
        pOwner = m_pOwner;
        tAge = m_tmAge.GetElapsed(false);
        if (m_tmIdle.m_tStart != TIME_UNSET) tIdle = m_tmIdle.GetElapsed(false);
        nEvents = EventsPerSecond256(m_rateRequests);
    }
    TRef<IOrlimXMLTag> pTag = NewElement(bPlainName ? u"session" : pOwner ? u"sessionA" : u"sessionI");
    if (!pTag) return pTag;
    if (tAge != TIME_UNSET) SetAttr(pTag.Get(), u"runtime", DurationText(tAge));
    if (tIdle != TIME_UNSET) SetAttr(pTag.Get(), u"idle", DurationText(tIdle));
    SetAttr(pTag.Get(), u"qps", Fixed8Text(nEvents));
    SetAttr(pTag.Get(), u"remote", m_Key);
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(m_csConnection);
        pSocket = m_pSocket;
    }
    if (pSocket) {
        TRef<IWideString> pAddress;
        int32_t nPort = 0;
        if (pSocket->GetAddress(pAddress.Receive(), &nPort, nullptr) && pAddress) {
            SetAttr(pTag.Get(), u"my", ToText(pAddress.Get()) + u":" + Widen(std::to_string(nPort)));
        }
        if (IStatusComment* pComment = QueryAs<IStatusComment>(pSocket.Get())) {
            TRef<IWideString> pText;
            pComment->GetStatusComment(pText.Receive());
            if (pText) SetAttr(pTag.Get(), u"socket-comments", ToText(pText.Get()));
        }
    } else {
        SetAttr(pTag.Get(), u"socket", u"NULL");
    }
    if (pOwner) {
        TRef<IWideString> pProgress, pURL;
        int64_t tElapsed = 0;
        pOwner->GetProgress(pProgress.Receive(), &tElapsed);
        SetAttr(pTag.Get(), u"state", ToText(pProgress.Get()) + u" (" + Widen(std::to_string(tElapsed / 10000)) + u")");
        pOwner->GetURLText(pURL.Receive());
        SetAttr(pTag.Get(), u"url", ToText(pURL.Get()));
    }
    return pTag;
}

// ---- CHttpClientSessionPool ---------------------------------------------------------------------

namespace {

bool RemoveFrom(std::vector<TRef<CHttpClientSession>>& rSet, CHttpClientSession* pSession) {
    auto it = std::find(rSet.begin(), rSet.end(), pSession);
    if (it == rSet.end()) return false;
    rSet.erase(it);
    return true;
}

}  // namespace

CHttpClientSessionPool::CHttpClientSessionPool() noexcept {
    m_rateRequests.SetWindow(300000000);  // 30 s
    m_rateRequests.SetAllowShortSpan(true);
}

TRef<CHttpClientSession> CHttpClientSessionPool::GetSession(IHttpClientQuery* pQuery, bool bNewConnection) {
    if (!pQuery) return TRef<CHttpClientSession>();
    Collect();
    TRef<CHttpClientSession> pSession;
    if (!bNewConnection) pSession = CheckTaken(TakeIdle(pQuery));
    if (pSession) return pSession;
    pSession = NewSession(pQuery);
    if (pSession || bNewConnection) return pSession;
    // Another request may have released a session while this one was connecting.
    return CheckTaken(TakeIdle(pQuery));
}

TRef<CHttpClientSession> CHttpClientSessionPool::TakeIdle(IHttpClientQuery* pQuery) {
    TRef<IWideString> pKey;
    pQuery->GetHostKey(pKey.Receive());
    const std::u16string key = ToText(pKey.Get());
    CAutoLock lock(ObjectLock());
    if (!m_bKeepAlive) return TRef<CHttpClientSession>();
    auto it = m_Hosts.find(key);
    if (it == m_Hosts.end() || it->second.idle.empty()) return TRef<CHttpClientSession>();
    TRef<CHttpClientSession> pSession = it->second.idle.front();
    it->second.idle.erase(it->second.idle.begin());
    (void)pSession->Attach(pQuery);  // every idle session was detached when it was put there
    pSession->m_bReused = true;
    it->second.active.push_back(pSession);
    return pSession;
}

TRef<CHttpClientSession> CHttpClientSessionPool::CheckTaken(TRef<CHttpClientSession> pSession) {
    if (!pSession) return pSession;
    const int32_t nResult = pSession->CheckConnection();
    if (nResult >= 0 || nResult == XRES_WOULDBLOCK) {
        pSession->RestartIdle();
        return pSession;
    }
    KillSession(pSession.Get());
    return TRef<CHttpClientSession>();
}

TRef<CHttpClientSession> CHttpClientSessionPool::NewSession(IHttpClientQuery* pQuery) {
    TRef<IWideString> pKey;
    pQuery->GetHostKey(pKey.Receive());
    const std::u16string key = ToText(pKey.Get());
    TRef<CHttpClientSession> pSession;
    std::u16string proxyHost;
    int32_t nProxyPort = 0, nTimeoutMs = -1000, nIoMs = 0;
    TRef<ISimpleThreadPoll> pRudpPool;
    bool bKeepAlive = false;
    Progress(pQuery, u"Create new session");
    {
        CAutoLock lock(ObjectLock());
        pSession = TRef<CHttpClientSession>(new (std::nothrow) CHttpClientSession(key));
        if (!pSession) return pSession;
        (void)pSession->Attach(pQuery);
        bKeepAlive = m_bKeepAlive;
        try {
            if (bKeepAlive) {
                m_KeepAliveSessions.push_back(pSession);
                m_Hosts[key].active.push_back(pSession);
            } else {
                m_Sessions.push_back(pSession);
            }
        } catch (const std::bad_alloc&) {
            ForgetLocked(pSession.Get(), true);
            return TRef<CHttpClientSession>();
        }
        proxyHost = m_ProxyHost;
        pRudpPool = m_pRudp2Pool;
        nProxyPort = m_nProxyPort;
        const int64_t nConnectMs = m_tConnect / 10000;
        nTimeoutMs = int32_t(nConnectMs >= 1 ? std::min<int64_t>(nConnectMs + 400, INT32_MAX) : nConnectMs);
        nIoMs = int32_t(std::min<int64_t>(m_tIo / 10000, INT32_MAX));
    }
    httpserver::LogLine(u"HTTP-Client: NewSession: " + key);

    TRef<IInetURL2> pURL;
    pQuery->GetURL(pURL.Receive());
    TRef<IWideString> pHost, pScheme;
    int32_t nPort = 0;
    if (pURL) {
        pURL->GetHost(pHost.Receive());
        pURL->GetScheme(pScheme.Receive());
        nPort = pURL->GetPort();
    }
    std::u16string host = ToText(pHost.Get());
    if (!proxyHost.empty()) {
        host += u":" + Widen(std::to_string(nPort)) + u"^" + proxyHost;
        nPort = nProxyPort;
    }
    Progress(pQuery, u"Connecting");
    const int32_t nResult = pSession->Connect(host, nPort, nTimeoutMs, ToText(pScheme.Get()), pRudpPool.Get());
    if (nResult < 0) {
        Progress(pQuery, u"Not connected");
        pQuery->SetResult(nResult);
        KillSession(pSession.Get());
        return TRef<CHttpClientSession>();
    }
    Progress(pQuery, u"Connected");
    (void)pSession->SetTimeout(nIoMs);
    pSession->RestartIdle();
    return pSession;
}

void CHttpClientSessionPool::ReleaseSession(CHttpClientSession* pSession, IHttpClientQuery* pQuery) {
    if (pSession) {
        TRef<CHttpClientSession> pKeep(pSession);
        bool bKill = !pQuery;
        if (pQuery) {
            TRef<IHttpResponse> pResponse;
            pQuery->GetResponse(pResponse.Receive());
            TRef<IHttpHeader> pHeader;
            if (pResponse) pResponse->GetHeader(pHeader.Receive());
            std::u16string connection;
            (void)httpserver::HeaderValue(pHeader.Get(), u"Connection", &connection);
            bKill = connection == u"close" || pSession->IsOlder(kHttpClientMaxSessionAge);
        }
        pSession->CountRequest();
        pSession->Detach();
        {
            CAutoLock lock(ObjectLock());
            m_rateRequests.Add(0);
            auto it = m_Hosts.find(pSession->Key());
            if (it != m_Hosts.end() && RemoveFrom(it->second.active, pSession)) {
                try {
                    it->second.idle.push_back(pKeep);
                } catch (const std::bad_alloc&) {
                    bKill = true;  // no room to keep it idle: it is closed below
                }
            }
            (void)RemoveFrom(m_Sessions, pSession);
        }
        if (bKill) {
            KillSession(pSession);
        } else {
            pSession->RestartIdle();
        }
    }
    Collect();
}

void CHttpClientSessionPool::ForgetLocked(CHttpClientSession* pSession, bool bKeepAliveSet) {
    AssertObjectLockHeld();
    if (bKeepAliveSet) (void)RemoveFrom(m_KeepAliveSessions, pSession);
    auto it = m_Hosts.find(pSession->Key());
    if (it != m_Hosts.end()) {
        (void)RemoveFrom(it->second.active, pSession);
        (void)RemoveFrom(it->second.idle, pSession);
        if (it->second.active.empty() && it->second.idle.empty()) m_Hosts.erase(it);
    }
    (void)RemoveFrom(m_Sessions, pSession);
}

void CHttpClientSessionPool::KillSession(CHttpClientSession* pSession) {
    if (!pSession) return;
    TRef<CHttpClientSession> pKeep(pSession);  // the sets may hold the last reference
    pSession->CountRequest();
    pSession->MarkKilled();
    pSession->Close();
    httpserver::LogLine(u"HTTP-Client: KillSession: " + pSession->Key());
    pSession->Detach();
    CAutoLock lock(ObjectLock());
    m_rateRequests.Add(0);
    ForgetLocked(pSession, true);
}

void CHttpClientSessionPool::Collect() {
    std::vector<TRef<CHttpClientSession>> collected;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bKeepAlive || !m_tmCollect.IsElapsed(kHttpClientCollectPeriod, true)) return;
        for (const TRef<CHttpClientSession>& pSession : m_KeepAliveSessions) {
            if (!pSession->HasOwner() && pSession->IsIdleLonger(m_tIdleLimit)) collected.push_back(pSession);
        }
        for (const TRef<CHttpClientSession>& pSession : collected) ForgetLocked(pSession.Get(), true);
    }
    for (const TRef<CHttpClientSession>& pSession : collected) pSession->Close();
}

int32_t CHttpClientSessionPool::SetKeepAlive(bool bOn, int32_t nIdleMs) {
    CAutoLock lock(ObjectLock());
    if (nIdleMs > 0) m_tIdleLimit = int64_t(nIdleMs) * 10000;
    if (bOn == m_bKeepAlive) return XRES_OK;
    m_bKeepAlive = bOn;
    // Switching off forgets the kept sessions without closing them: the requests using them finish,
    // and their releases find no pool set and leave them to their holders.
    if (!bOn) m_KeepAliveSessions.clear();
    return XRES_OK;
}

bool CHttpClientSessionPool::IsKeepAlive() {
    CAutoLock lock(ObjectLock());
    return m_bKeepAlive;
}

void CHttpClientSessionPool::SetTimeouts(int64_t tConnect, int64_t tIo) {
    CAutoLock lock(ObjectLock());
    m_tConnect = tConnect;
    m_tIo = tIo;
}

int32_t CHttpClientSessionPool::SetProxy(IWideString* pProxy) {
    CAutoLock lock(ObjectLock());
    m_ProxyHost.clear();
    m_nProxyPort = 80;
    if (!pProxy) return XRES_OK;
    const std::u16string text = ToText(pProxy);
    const size_t nColon = text.rfind(u':');
    if (nColon != std::u16string::npos && nColon > 0) {
        m_ProxyHost = text.substr(0, nColon);
        m_nProxyPort = int32_t(std::max<int64_t>(0, httpserver::ParseDecimal(text.substr(nColon + 1))));
    } else {
        m_ProxyHost = text;
    }
    return XRES_OK;
}

int32_t CHttpClientSessionPool::CloseAll() {
    std::map<std::u16string, SHostRecord> hosts;
    std::vector<TRef<CHttpClientSession>> keepAlive, sessions;
    {
        CAutoLock lock(ObjectLock());
        hosts.swap(m_Hosts);
        keepAlive.swap(m_KeepAliveSessions);
        sessions.swap(m_Sessions);
    }
    for (const TRef<CHttpClientSession>& p : keepAlive) p->Close();
    for (const TRef<CHttpClientSession>& p : sessions) p->Close();
    for (auto& entry : hosts) {
        for (const TRef<CHttpClientSession>& p : entry.second.active) p->Close();
        for (const TRef<CHttpClientSession>& p : entry.second.idle) p->Close();
    }
    return XRES_OK;
}

TRef<IOrlimXMLTag> CHttpClientSessionPool::GetStatistics(bool bWithSessions) {
    std::vector<TRef<CHttpClientSession>> keepAlive, sessions;
    int32_t nActive = 0, nIdle = 0, nHosts = 0, nEvents = 0;
    {
        CAutoLock lock(ObjectLock());
        keepAlive = m_KeepAliveSessions;
        sessions = m_Sessions;
        nHosts = int32_t(m_Hosts.size());
        for (const auto& entry : m_Hosts) nIdle += int32_t(entry.second.idle.size());
        nEvents = EventsPerSecond256(m_rateRequests);
    }
    for (const TRef<CHttpClientSession>& p : sessions) nActive += p->HasOwner() ? 1 : 0;
    nActive += nIdle;
    TRef<IOrlimXMLTag> pTag = NewElement(u"HttpClient");
    if (!pTag) return pTag;
    (void)pTag->AttributeWriter()->SetAttributeInt(MakeText(u"sessions").Get(), int32_t(keepAlive.size() + sessions.size()));
    (void)pTag->AttributeWriter()->SetAttributeInt(MakeText(u"active").Get(), nActive);
    (void)pTag->AttributeWriter()->SetAttributeInt(MakeText(u"ka-index").Get(), nHosts);
    (void)pTag->AttributeWriter()->SetAttributeInt(MakeText(u"ka").Get(), int32_t(keepAlive.size()));
    (void)pTag->AttributeWriter()->SetAttributeInt(MakeText(u"ka-active").Get(), nIdle);
    SetAttr(pTag.Get(), u"qps", Fixed8Text(nEvents));
    if (bWithSessions) {
        for (const TRef<CHttpClientSession>& p : keepAlive) {
            TRef<IOrlimXMLTag> pChild = p->GetStatistics(false);
            if (pChild) (void)static_cast<IOrlimSmartList*>(pTag.Get())->Add(pChild.Get());
        }
        for (const TRef<CHttpClientSession>& p : sessions) {
            TRef<IOrlimXMLTag> pChild = p->GetStatistics(true);
            if (pChild) (void)static_cast<IOrlimSmartList*>(pTag.Get())->Add(pChild.Get());
        }
    }
    return pTag;
}

void CHttpClientSessionPool::SetRUDPThreads(int32_t nThreads) {
    if (nThreads < 0) return;
    TRef<ISimpleThreadPoll> pPool;
    const int32_t nMax = nThreads == 0 ? 32 : nThreads;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pRudp2Pool) (void)CreateInstanceById(m_pRudp2Pool);
        m_nRudpThreads = nMax;
        pPool = m_pRudp2Pool;
    }
    if (pPool) (void)pPool->Configure(1, nMax, "RUDP2ThreadPoll", false);  // always 0
}

int32_t CHttpClientSessionPool::GetRUDPThreads() {
    CAutoLock lock(ObjectLock());
    return m_nRudpThreads;
}
