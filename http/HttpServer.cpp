// HttpServer.cpp: CHttpServerContext and CHttpServer: listen list, start and stop, the accept
// pass, session events, statistics, health check and local requests.
#include "http/HttpServer.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "core/IOrlimToStringConverter.h"
#include "core/IStream.h"
#include "http/HttpServerOrigin.h"
#include "http/IOrlimBase64.h"
#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IEvent.h"
#include "kernel/IHttpRequest.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/StopClock.h"
#include "net/IInetSocket.h"
#include "net/ISSLCertificate.h"
#include "net/ISocketWaiter.h"
#include "net/InetSocketSleepWaker.h"
#include "platform/OsThread.h"
#include "platform/RuntimeHeapAllocator.h"

using namespace httpserver;

namespace {

// Watchdog: this many connections without any request, over this long, reopen the listeners.
constexpr int32_t kConnectionsWithoutRequest = 30;
constexpr int64_t kRequestWatchdogPeriod = 1800000000;  // 180 s
constexpr int64_t kMeterWindow = 300000000;             // 30 s
// The acceptor thread's wait for a new connection: when every listener wakes it (TCP listeners in
// the waiter, reliable-UDP ones through their wakers) only a bound for what wakes nobody; the
// pass's own pause (10 ms) when a listener must be polled.
constexpr int32_t kAcceptWaitAloneMs = 1000;
constexpr int32_t kAcceptWaitSharedMs = 10;

std::u16string Decimal(int64_t n) { return Widen(std::to_string(n)); }

// The thread that asks for the machine's canonical name: glibc's getaddrinfo reads nsswitch.conf
// and the hosts file itself, blocking, and one that never ends (a FIFO nobody writes) holds its
// caller for good. So it runs on a system thread of its own, detached, outside the kernel's pools:
// no worker waits on it and no stop waits for it; it may outlive the kernel (its memory is the C
// runtime heap's, and the names it keeps are never destroyed).
std::atomic<bool> g_bRefreshingNames{false};

void* RefreshMachineNamesEntry(void*) noexcept {
    UseRuntimeHeapOnThisThread();
    try {
        RefreshMachineHostNames();
    } catch (...) {
        // Out of memory: what was known stays.
    }
    g_bRefreshingNames.store(false);
    return nullptr;
}

// Asks for the machine's canonical name on a thread of its own (it may take seconds, or never end),
// at most once a minute however often servers start and never while an earlier lookup has not
// ended; the Host rule uses what it last found.
void RefreshMachineNamesSoon() {
    static std::atomic<int64_t> s_nLastMs{INT64_MIN / 2};
    const int64_t nNowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    int64_t nLast = s_nLastMs.load();
    if (nNowMs - nLast < 60000 || !s_nLastMs.compare_exchange_strong(nLast, nNowMs)) return;
    bool bIdle = false;
    if (!g_bRefreshingNames.compare_exchange_strong(bIdle, true)) return;  // the last one still runs
    if (!StartBareThread(&RefreshMachineNamesEntry, nullptr)) {
        g_bRefreshingNames.store(false);  // no thread now: asked again a minute on
    }
}

std::u16string Argument(IInetURL2* pUrl, const char16_t* pszName, bool* pbPresent = nullptr) {
    TRef<IWideString> p;
    pUrl->GetArgument(p.Receive(), MakeText(pszName).Get());
    if (pbPresent) *pbPresent = bool(p);
    return ToText(p.Get());
}

int64_t ArgumentNumber(IInetURL2* pUrl, const char16_t* pszName, int64_t nDefault) {
    bool bPresent = false;
    const int64_t n = ParseDecimal(Argument(pUrl, pszName, &bPresent));
    return bPresent && n >= 0 ? n : nDefault;
}

TRef<IInetURL2> ParseUrl(const std::u16string& text) {
    TRef<IInetURL> pBase;
    if (!CreateInstanceById(pBase)) return nullptr;
    TRef<IInetURL2> pUrl = QueryRef<IInetURL2>(pBase.Get());
    if (!pUrl || pUrl->Parse(MakeText(text).Get()) < 0) return nullptr;
    return pUrl;
}

TRef<IInetURL2> CopyWithScheme(IInetURL2* pUrl, const char16_t* pszScheme) {
    TRef<IInetURL2> pCopy = pUrl->CloneURL();
    if (pCopy) (void)pCopy->SetScheme(MakeText(pszScheme).Get());
    return pCopy;
}

}  // namespace

// ---- CHttpServerContext -------------------------------------------------------------------------

CHttpServerContext::CHttpServerContext() noexcept { (void)CreateInstanceById(m_pDeadHosts); }

IObject* CHttpServerContext::QueryInterface(InterfaceId nId) { return nId == IID_Object ? Iface<IObject>() : nullptr; }

SHttpServerSettings CHttpServerContext::Snapshot() {
    CAutoLock lock(ObjectLock());
    return m_Settings;
}

void CHttpServerContext::SetEvents(IHttpServerEvents* pEvents) {
    std::unique_lock<std::shared_mutex> lock(m_EventsLock);
    m_pEvents = pEvents;
}

// ---- listen list --------------------------------------------------------------------------------

int32_t ExpandListenURLs(const std::u16string& list, std::vector<TRef<IInetURL2>>* pOut, std::u16string* pError) {
    pOut->clear();
    std::vector<TRef<IInetURL2>> urls;
    std::u16string rest = list;
    while (!rest.empty()) {
        std::u16string text;
        if (rest[0] == u'[') {
            const size_t nClose = rest.find(u']');
            text = rest.substr(1, nClose == std::u16string::npos ? std::u16string::npos : nClose - 1);
            rest = nClose == std::u16string::npos ? std::u16string() : rest.substr(nClose + 1);
        } else {
            text.swap(rest);
        }
        if (text.empty()) continue;
        TRef<IInetURL2> pUrl = ParseUrl(text);
        if (!pUrl) {
            if (pError) *pError = u"Cannot parse url: " + text;
            return XRES_FAIL;
        }
        TRef<IWideString> pScheme;
        pUrl->GetScheme(pScheme.Receive());
        const std::u16string scheme = ToText(pScheme.Get());
        if (scheme == u"httpo") {
            urls.push_back(CopyWithScheme(pUrl.Get(), u"httpt"));
            (void)pUrl->SetScheme(MakeText(u"httpu").Get());
            urls.push_back(pUrl);
        } else if (scheme == u"httpn") {
            urls.push_back(CopyWithScheme(pUrl.Get(), u"httpt"));
            urls.push_back(pUrl);
        } else if (scheme == u"httpx") {
            urls.push_back(CopyWithScheme(pUrl.Get(), u"httpt"));
            TRef<IInetURL2> pTls = CopyWithScheme(pUrl.Get(), u"https");
            const int32_t nPort = pUrl->GetPort();
            if (pTls) (void)pTls->SetPort(nPort > 0 ? nPort + 1 : 443);
            urls.push_back(pTls);
            (void)pUrl->SetScheme(MakeText(u"httpn").Get());
            urls.push_back(pUrl);
        } else {
            urls.push_back(pUrl);
        }
    }
    for (const TRef<IInetURL2>& p : urls) {
        if (!p) {
            if (pError) *pError = u"Cannot parse url: " + list;
            return XRES_FAIL;
        }
    }
    pOut->swap(urls);
    return XRES_OK;
}

namespace {

// True for an IPv6 address as a URL writes it ("[::1]", "[fe80::1%eth0]") or bare: hex digits,
// ':' and '.' (an IPv4 tail), with at least two ':' (a zone after '%' is not looked into).
bool IsIPv6Text(std::u16string host) {
    if (host.size() >= 2 && host.front() == u'[' && host.back() == u']') host = host.substr(1, host.size() - 2);
    const size_t nZone = host.find(u'%');
    if (nZone != std::u16string::npos) host.resize(nZone);
    size_t nColons = 0;
    for (const char16_t c : host) {
        const bool bHex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (c == u':') {
            ++nColons;
        } else if (!bHex && c != u'.') {
            return false;
        }
    }
    return nColons >= 2;
}

}  // namespace

std::u16string ListenAddressProblem(const std::u16string& list) {
    std::vector<TRef<IInetURL2>> urls;
    if (ExpandListenURLs(list, &urls, nullptr) < 0) return std::u16string();
    for (const TRef<IInetURL2>& pUrl : urls) {
        TRef<IWideString> pScheme, pHost;
        pUrl->GetScheme(pScheme.Receive());
        // The reliable-UDP sockets look a listen host up themselves; TCP ones take addresses only.
        const std::u16string scheme = ToText(pScheme.Get());
        if (scheme == u"httpu" || scheme == u"httpn") continue;
        pUrl->GetHost(pHost.Receive());
        // The acceptor listens on this text as it stands (an empty one on every address).
        const std::u16string host = ToText(pHost.Get());
        if (host.empty() || ParseIPv4Text16(host.c_str(), nullptr)) continue;
        if (IsIPv6Text(host)) {
            return u"Cannot listen on \"" + host +
                   u"\": IPv6 listen addresses are not taken. A listen address must be an IPv4 address (0.0.0.0 "
                   u"for every address, 127.0.0.1 for loopback) or localhost";
        }
        return u"Cannot listen on \"" + host +
               u"\": it is not an IP address. A listen address must be an IPv4 address (0.0.0.0 for every "
               u"address, 127.0.0.1 for loopback) or localhost: host names are not resolved for listening";
    }
    return std::u16string();
}

// ---- CHttpServer --------------------------------------------------------------------------------

CHttpServer::CHttpServer() noexcept {
    m_pContext = TRef<CHttpServerContext>(new (std::nothrow) CHttpServerContext());
    if (m_pContext) m_pContext->SetEvents(this);
    m_tStart = g_pServices ? g_pServices->GetTime() : 0;
    m_mBits.SetWindow(kMeterWindow);
    m_mRequests.SetWindow(kMeterWindow);
    m_mBits.SetAllowShortSpan(true);
    m_mRequests.SetAllowShortSpan(true);
    (void)m_tmRequestWatchdog.Restart();
}

CHttpServer::~CHttpServer() {
    (void)Stop();
    // Sessions in the delayed-release queue may still hold the context: it must not lead them back
    // to this server or to handlers their owner may have freed.
    if (m_pContext) {
        m_pContext->SetEvents(nullptr);
        m_pContext->Update([](SHttpServerSettings& s) {
            s.pMainHandler = nullptr;
            s.pStreamHandler = nullptr;
            s.pMeteredStreamHandler = nullptr;
        });
    }
}

IObject* CHttpServer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpServer:
        case IID_Object:
            return Iface<IHttpServer>();
        default:
            return ClassInfoFor(nId);
    }
}

void CHttpServer::ApplyUrlSettings(IInetURL2* pUrl) {
    bool bFirewall = false;
    const std::u16string firewall = Argument(pUrl, u"firewall", &bFirewall);
    const std::u16string encrypted = Argument(pUrl, u"encrypted");
    const int32_t eEncryption = encrypted == u"none"    ? EHttpServerEncryption_None
                                : encrypted == u"force" ? EHttpServerEncryption_Force
                                                        : EHttpServerEncryption_Default;
    bool bQos = false;
    const std::u16string qos = Argument(pUrl, u"qos", &bQos);
    int32_t ePrevious = EHttpServerEncryption_Default;
    m_pContext->Update([&](SHttpServerSettings& s) {
        ePrevious = s.eEncryption;
        if (bFirewall) s.bFirewall = firewall == u"true";
        if (bQos && ParseDecimal(qos) >= 0) s.nMaxBitsPerSecond = int32_t(std::min<int64_t>(ParseDecimal(qos), INT32_MAX));
        s.eEncryption = eEncryption;
    });
    if (ePrevious != eEncryption && ePrevious != EHttpServerEncryption_Default) {
        // The last URL decides for the whole server; say so rather than drop a policy silently.
        LogMessage(u"HttpServer: listen URLs disagree on \"encrypted\"; the last one applies");
    }
}

SDeadHostsLimits CHttpServer::UrlConnectionLimits(IInetURL2* pUrl) {
    // A listener without the firewall keeps no limits for its peers; one with it keeps its own,
    // which never reach the peers of another listener or server in the process.
    SDeadHostsLimits limits;
    if (Argument(pUrl, u"firewall") != u"true") return limits;
    limits.nMaxPerAddress = int32_t(ArgumentNumber(pUrl, u"firewallLimit", 10));
    limits.nMaxPerMinute = int32_t(ArgumentNumber(pUrl, u"firewallLimitPerMin", 30));
    limits.tTcpBan = ArgumentNumber(pUrl, u"firewallBan", 60) * 10000000;
    limits.tUdpBan = ArgumentNumber(pUrl, u"firewallBanUDP", 300) * 10000000;
    return limits;
}

int32_t CHttpServer::Start(IWideString* pListen, IWideString** ppError, int32_t nMinThreads, int32_t nMaxThreads,
                           bool bRetryFailedListen) {
    (void)Stop();
    {
        CAutoLock lock(ObjectLock());
        m_bStopping = false;
    }
    std::u16string error;
    std::vector<TRef<IInetURL2>> urls;
    int32_t nResult = ExpandListenURLs(ToText(pListen), &urls, &error);
    if (nResult >= 0 && urls.empty()) {
        error = u"No addresses to listen";
        nResult = XRES_FAIL;
    }
    if (nResult >= 0) {
        // A host name can never be listened on: the reason, rather than a bare "Cannot listen".
        error = ListenAddressProblem(ToText(pListen));
        if (!error.empty()) nResult = XRES_INVALIDARG;
    }
    if (nResult >= 0 && m_pContext) {
        // The hosts this server listens on decide which Host names it answers.
        std::vector<std::u16string> listenHosts;
        for (const TRef<IInetURL2>& pUrl : urls) {
            TRef<IWideString> pHost;
            pUrl->GetHost(pHost.Receive());
            std::u16string host = HostOfAuthority(ToText(pHost.Get()));
            listenHosts.push_back(host.empty() ? std::u16string(u"0.0.0.0") : std::move(host));
        }
        m_pContext->Update([&](SHttpServerSettings& s) { s.listenHosts = listenHosts; });
        RefreshMachineNamesSoon();
        std::vector<TRef<CHttpServerAcceptor>> acceptors;
        std::u16string ports;
        const TRef<IObject> pCertificate = m_pContext->Snapshot().pCertificate;
        for (const TRef<IInetURL2>& pUrl : urls) {
            TRef<CHttpServerAcceptor> pAcceptor(new (std::nothrow) CHttpServerAcceptor(this, pCertificate.Get()));
            if (!pAcceptor) {
                nResult = XRES_FAIL;
                break;
            }
            ApplyUrlSettings(pUrl.Get());
            pAcceptor->SetConnectionLimits(UrlConnectionLimits(pUrl.Get()));
            nResult = pAcceptor->Listen(pUrl.Get(), bRetryFailedListen);
            TRef<IWideString> pScheme;
            pUrl->GetScheme(pScheme.Receive());
            const std::u16string scheme = ToText(pScheme.Get());
            if (nResult < 0) {
                TRef<IWideString> pText;
                pUrl->ToText(pText.Receive());
                error = u"Cannot listen: " + ToText(pText.Get());
                // The second reliable-UDP protocol holds the next UDP port as well: say so, since
                // that port is the one another program (or a neighbour's admin address) may hold.
                const int32_t nPort = std::max(pUrl->GetPort(), 0);
                if (scheme == u"httpn") {
                    error += u" (UDP ports " + Decimal(nPort) + u" and " + Decimal(nPort + 1) + u")";
                } else if (scheme == u"httpu") {
                    error += u" (UDP port " + Decimal(nPort) + u")";
                }
                break;
            }
            if (!ports.empty()) ports += u", ";
            ports += Decimal(std::max(pUrl->GetPort(), 0)) + (scheme == u"httpu" || scheme == u"httpn" ? u"u" : u"t");
            acceptors.push_back(pAcceptor);
            const int64_t nMtu = ArgumentNumber(pUrl.Get(), u"mtu", 0);
            if (nMtu > 0) m_pContext->Update([&](SHttpServerSettings& s) { s.nMtu = int32_t(std::min<int64_t>(nMtu, 65536)); });
        }
        if (nResult < 0) {
            // The whole address or nothing: an acceptor opened before the failure would take
            // connections into its queue that no thread ever serves, so its clients would hang.
            for (const TRef<CHttpServerAcceptor>& p : acceptors) (void)p->Stop();
        }
        {
            CAutoLock lock(ObjectLock());
            m_Acceptors = acceptors;
            if (nResult >= 0) m_sPorts = ports;
        }
        if (nResult >= 0) {
            TRef<ISimpleThreadPoll> pPool;
            {
                CAutoLock lock(ObjectLock());
                if (!m_pSessionPool) (void)CreateInstanceById(m_pSessionPool);
                pPool = m_pSessionPool;
            }
            const std::string poolName = "HTTP Session: " + Narrow(ports);
            if (pPool) (void)pPool->Configure(nMinThreads, nMaxThreads, poolName.c_str(), false);
            TRef<ISimpleThreadOnThread> pThread;
            m_sAcceptorThreadName = "HTTP Acceptor: " + Narrow(ports);
            if (!CreateInstanceById(pThread) || pThread->Start(this, m_sAcceptorThreadName.c_str()) < 0) {
                error = u"Cannot start the acceptor thread";
                nResult = XRES_FAIL;
                for (const TRef<CHttpServerAcceptor>& p : acceptors) (void)p->Stop();
            }
            CAutoLock lock(ObjectLock());
            m_pAcceptorThread = pThread;
        }
    }
    if (nResult < 0 && error.empty()) error = u"Unknown error";
    if (!error.empty()) {
        if (ppError) *ppError = MakeText(error).Detach();
        else LogMessage(error);
    } else if (ppError) {
        *ppError = nullptr;
    }
    return nResult;
}

int32_t CHttpServer::Stop() {
    std::vector<TRef<CHttpServerAcceptor>> acceptors;
    TRef<ISimpleThreadOnThread> pThread;
    TRef<ISocketWaiter> pAcceptWaiter;
    {
        CAutoLock lock(ObjectLock());
        // From here on a connection the accept pass still takes is dropped: every session the
        // kill below misses would hold this stop for as long as its peer keeps it.
        m_bStopping = true;
        acceptors = m_Acceptors;
        pThread = std::move(m_pAcceptorThread);
        pAcceptWaiter = m_pAcceptWaiter;
        m_Acceptors.clear();
    }
    for (const TRef<CHttpServerAcceptor>& p : acceptors) (void)p->Stop();
    if (pAcceptWaiter) pAcceptWaiter->Wake();  // ends a wait for connections at once
    // Stops the accept pass and waits for it (each of its waits is short and the waiter was
    // woken), so the sessions killed below are all there will be.
    pThread.Reset();
    stopclock::Mark("HTTP server: acceptor thread ended");
    // The thread has ended: its waiter and the listeners it watched go.
    {
        CAutoLock lock(ObjectLock());
        pAcceptWaiter = std::move(m_pAcceptWaiter);
    }
    pAcceptWaiter.Reset();
    // The reliable-UDP listeners let go of their wakers (and so of the waiter).
    for (const TRef<IObject>& pListener : m_WaitedListeners) {
        if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pListener.Get())) (void)pHolder->SetSleepWaker(nullptr);
    }
    m_bWakersMissing = false;
    m_WaitedListeners.clear();
    m_WaitedHandles.clear();
    acceptors.clear();
    std::vector<TRef<CHttpServerSession>> sessions;
    {
        CAutoLock lock(ObjectLock());
        sessions = m_Sessions;
    }
    // Requests under way are answered first where they can be: their handlers' waits are
    // cancelled, and an answer ready or being written gets kHttpStopAnswerWaitMs to go out before
    // the connections close (a stop of the agent lets its running documents end just before).
    // A request a kept-alive connection sends after this is not waited for.
    std::vector<std::pair<CHttpServerSession*, int64_t>> answering;
    for (const TRef<CHttpServerSession>& p : sessions) {
        p->CancelRequest();
        const int64_t nRequest = p->AnsweredRequest();
        if (nRequest >= 0) answering.emplace_back(p.Get(), nRequest);
    }
    const auto tAnswered = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHttpStopAnswerWaitMs);
    while (std::chrono::steady_clock::now() < tAnswered &&
           std::any_of(answering.begin(), answering.end(), [](const std::pair<CHttpServerSession*, int64_t>& a) {
               return a.first->AnsweredRequest() == a.second;
           })) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const std::pair<CHttpServerSession*, int64_t>& a : answering) {
        if (a.first->AnsweredRequest() != a.second) continue;
        const std::u16string name = m_pContext ? m_pContext->Snapshot().sName : std::u16string();
        LogMessage(u"HttpServer " + name + u": Stop: the answer to " + a.first->PeerAddress() + u" did not go out in time (" +
                   HttpServerSessionStateName(a.first->State()) + u")");
    }
    stopclock::Mark("HTTP server: answers under way sent");
    for (const TRef<CHttpServerSession>& p : sessions) p->Kill();
    sessions.clear();
    // A killed session ends at its next step. One whose step does not come back (a handler that
    // blocks) is waited for kHttpStopWait at most: the stop ends all the same.
    TRef<IEvent> pEvent;
    (void)CreateInstanceById(pEvent);
    // Real time: a kernel clock run faster (or set) must not cut short the wait of sessions that
    // are merely slow to be stepped on a busy machine.
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHttpStopWait / 10000);
    for (;;) {
        {
            CAutoLock lock(ObjectLock());
            if (m_Sessions.empty()) break;
        }
        if (std::chrono::steady_clock::now() > tGiveUp) {
            LeaveUnendedSessions();
            break;
        }
        if (pEvent) pEvent->Sleep(1);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopclock::Mark("HTTP server: sessions ended");
    TRef<ISimpleThreadPoll> pPool;
    {
        CAutoLock lock(ObjectLock());
        pPool = std::move(m_pSessionPool);
    }
    pPool.Reset();
    stopclock::Mark("HTTP server: session pool released");
    return XRES_OK;
}

void CHttpServer::LeaveUnendedSessions() {
    // Each keeps itself alive until its final call: it ends on its pool thread whenever its step
    // returns, and its events reach this server only while the server lives.
    std::vector<TRef<CHttpServerSession>> left;
    {
        CAutoLock lock(ObjectLock());
        left.swap(m_Sessions);
    }
    for (const TRef<CHttpServerSession>& p : left) p->KeepUntilEnd();
    const std::u16string name = m_pContext ? m_pContext->Snapshot().sName : std::u16string();
    LogMessage(u"HttpServer " + name + u": Stop: " + Decimal(int64_t(left.size())) +
               u" sessions did not end in time; they end on their own");
}

int32_t CHttpServer::SetOptions(const HttpServerOptions& options) {
    TRef<IObject> pCertificate(options.m_pCertificate);
    m_pContext->Update([&](SHttpServerSettings& s) {
        s.bLogTraffic = options.m_bLogTraffic != 0;
        s.nMaxBitsPerSecond = options.m_nMaxBitsPerSecond;
        s.nWriteBlockSize = options.m_nWriteBlockSize;
        s.pCertificate = pCertificate;
    });
    return XRES_OK;
}

int32_t CHttpServer::GetOptions(HttpServerOptions* pOptions) {
    if (!pOptions) return XRES_INVALIDARG;
    const SHttpServerSettings s = m_pContext->Snapshot();
    pOptions->m_bLogTraffic = s.bLogTraffic ? 1 : 0;
    pOptions->m_nMaxBitsPerSecond = s.nMaxBitsPerSecond;
    pOptions->m_nWriteBlockSize = s.nWriteBlockSize;
    pOptions->m_pCertificate = TRef<IObject>(s.pCertificate).Detach();
    return XRES_OK;
}

int32_t CHttpServer::SetStreamHandler(IHttpStreamHandler* pHandler) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.pStreamHandler = pHandler; });
    return XRES_OK;
}

int32_t CHttpServer::SetMeteredStreamHandler(IHttpMeteredStreamHandler* pHandler) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.pMeteredStreamHandler = pHandler; });
    return XRES_OK;
}

void CHttpServer::SetActionPages(std::vector<std::u16string> pages) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.actionPages = std::move(pages); });
}

void CHttpServer::SetAllowedHosts(const std::vector<std::u16string>& names) {
    std::vector<std::u16string> keys;
    for (const std::u16string& name : names) {
        std::u16string key = HostNameKey(name);
        if (!key.empty()) keys.push_back(std::move(key));
    }
    m_pContext->Update([&](SHttpServerSettings& s) { s.allowedHosts = std::move(keys); });
}

void CHttpServer::SetStatePages(std::vector<std::u16string> pages) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.statePages = std::move(pages); });
}

bool CHttpServer::ChangesState(const std::u16string& path) {
    bool bChanges = false;
    m_pContext->Update([&](SHttpServerSettings& s) {
        bChanges = HttpPageListed(s.actionPages, path) || HttpPageListed(s.statePages, path);
    });
    return bChanges;
}

int32_t CHttpServer::SetMainHandler(IHttpMainHandler* pHandler) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.pMainHandler = pHandler; });
    return XRES_OK;
}

int32_t CHttpServer::SetParseCookies(bool bParse) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.bParseCookies = bParse; });
    return XRES_OK;
}

int32_t CHttpServer::SetCodePage(int32_t nCodePage) {
    m_pContext->Update([&](SHttpServerSettings& s) { s.nCodePage = nCodePage; });
    return XRES_OK;
}

int32_t CHttpServer::SetRequestLogs(IXMLLog* pRequestLog, IXMLLog* pResponseLog) {
    TRef<IXMLLog> pRequest(pRequestLog), pResponse(pResponseLog);
    m_pContext->Update([&](SHttpServerSettings& s) {
        s.pRequestLog = pRequest;
        s.pResponseLog = pResponse;
    });
    return XRES_OK;
}

int32_t CHttpServer::SetName(IWideString* pName) {
    const std::u16string name = ToText(pName);
    m_pContext->Update([&](SHttpServerSettings& s) { s.sName = name; });
    return XRES_OK;
}

int32_t CHttpServer::AddSpilledField(IWideString* pPath, IWideString* pField) {
    if (!pPath) {
        m_pContext->Update([&](SHttpServerSettings& s) { s.spillFields.clear(); });
        return XRES_OK;
    }
    if (!pField || pField->m_nLength == 0) return XRES_INVALIDARG;
    SHttpServerSettings::SSpillField field{ToText(pPath), ToText(pField)};
    m_pContext->Update([&](SHttpServerSettings& s) { s.spillFields.push_back(std::move(field)); });
    return XRES_OK;
}

int32_t CHttpServer::SetSpillOptions(IWideString* pFolder, int64_t nThreshold) {
    const std::string folder = EncodeText(pFolder, 65001);
    m_pContext->Update([&](SHttpServerSettings& s) {
        s.spillFolder = folder;
        s.nSpillThreshold = nThreshold > 0 ? nThreshold : kHttpDefaultSpillThreshold;
    });
    return XRES_OK;
}

void CHttpServer::SetSpillRate(int64_t nBytesPerSecond, int64_t tWindow) {
    m_pContext->Update([&](SHttpServerSettings& s) {
        s.nSpillMinimumRate = nBytesPerSecond;
        s.tSpillRateWindow = tWindow;
    });
}

std::u16string CHttpServer::PortsText() {
    CAutoLock lock(ObjectLock());
    return m_sPorts;
}

int32_t CHttpServer::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    std::vector<TRef<CHttpServerAcceptor>> acceptors;
    {
        CAutoLock lock(ObjectLock());
        acceptors = m_Acceptors;
    }
    bool bAccepted = false;
    std::vector<std::u16string> errors;
    for (const TRef<CHttpServerAcceptor>& p : acceptors) {
        std::u16string message;
        bAccepted = p->AcceptOne(&message) || bAccepted;
        if (!message.empty()) errors.push_back(message);
    }
    {
        CAutoLock lock(ObjectLock());
        m_AcceptorErrors.swap(errors);
    }
    if (bAccepted) {
        m_bListenerSeenReady = false;
        return ESimpleThreadWait_Again;
    }
    // Readable but nothing to accept (the peer reset the connection before it was taken): a plain
    // pause, so that a listener which stays readable cannot make this thread spin.
    if (m_bListenerSeenReady) {
        m_bListenerSeenReady = false;
        return 0;
    }
    return WaitForConnection(acceptors);
}

namespace {
// Wakes the acceptor thread's waiter: a reliable-UDP listener holds one and wakes it whenever a
// connection starts waiting for Accept.
class CAcceptWaker final : public TObject<ISleepWaker> {
public:
    explicit CAcceptWaker(ISocketWaiter* pWaiter) noexcept : m_pWaiter(pWaiter) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SleepWaker || nId == IID_Object ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        if (m_pWaiter) m_pWaiter->Wake();
        return 0;
    }

private:
    TRef<ISocketWaiter> m_pWaiter;
};
}  // namespace

int32_t CHttpServer::WaitForConnection(const std::vector<TRef<CHttpServerAcceptor>>& acceptors) {
    // Every TCP listener is watched in one waiter (made by the listeners' own waiter factory), so
    // a new connection on any of them is accepted as soon as it arrives. The reliable-UDP
    // listeners take their connections on threads of their own; each is given a waker of that
    // waiter, which it wakes when a connection waits for Accept. A listener that takes no waker
    // signals nothing a waiter could see; with one of them the wait is no longer than the pass's
    // 10-ms pause.
    std::vector<TRef<IObject>> listeners;
    std::vector<int64_t> handles;  // 0: a listener that wakes the waiter itself
    ISocketWaiterFactory* pFactory = nullptr;
    bool bAllWaitable = true;
    for (const TRef<CHttpServerAcceptor>& p : acceptors) {
        TRef<IObject> pSocket = p->Socket();
        const int64_t nHandle = InetSocketHandleOf(pSocket.Get());
        ISocketWaiterFactory* pSocketFactory = QueryAs<ISocketWaiterFactory>(pSocket.Get());
        if (nHandle == 0 || !pSocketFactory) {
            if (!pSocket || !QueryAs<ISleepWakerHolder>(pSocket.Get())) {
                bAllWaitable = false;
                continue;
            }
            listeners.push_back(std::move(pSocket));
            handles.push_back(0);
            continue;
        }
        if (!pFactory) pFactory = pSocketFactory;  // kept alive by the listener list
        listeners.push_back(std::move(pSocket));
        handles.push_back(nHandle);
    }
    if (!pFactory) return 0;
    // The waiter is made again whenever the listeners changed (a restart opens a new socket). The
    // old sockets are held meanwhile, so a new socket cannot be taken for an old one by address.
    if (!m_pAcceptWaiter || listeners != m_WaitedListeners || handles != m_WaitedHandles) {
        TRef<ISocketWaiter> pWaiter;
        pFactory->CreateWaiter(pWaiter.Receive());
        if (!pWaiter) return 0;
        m_bWakersMissing = false;
        for (size_t i = 0; i < handles.size(); ++i) {
            if (handles[i] != 0) {
                (void)AddInetSocketToWaiter(pWaiter.Get(), listeners[i].Get(), uint64_t(i) + 1);
                continue;
            }
            TRef<ISleepWaker> pWaker(new (std::nothrow) CAcceptWaker(pWaiter.Get()));
            ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(listeners[i].Get());
            if (!pWaker || !pHolder || pHolder->SetSleepWaker(pWaker.Get()) < 0) m_bWakersMissing = true;
        }
        TRef<ISocketWaiter> pOld;
        {
            CAutoLock lock(ObjectLock());
            pOld = std::move(m_pAcceptWaiter);
            m_pAcceptWaiter = pWaiter;
        }
        m_WaitedListeners.swap(listeners);
        m_WaitedHandles.swap(handles);
    }
    TRef<ISocketWaiter> pWaiter;
    {
        // Stop marks the server stopping and takes the waiter to wake in one lock scope. A pass
        // that takes the waiter before that scope is woken through it (a wake before the wait
        // ends the wait at once); one after it sees the mark and does not wait. Without the look,
        // a waiter made while Stop took the old one (none yet, on the first pass) would be woken
        // only by the closing of its listeners.
        CAutoLock lock(ObjectLock());
        if (m_bStopping) return 0;
        pWaiter = m_pAcceptWaiter;
    }
    if (!pWaiter) return 0;
    // Stop wakes the waiter, which ends the wait at once; the bound only limits how long a pass
    // may stand when nothing else ends it (a listener closed for a restart).
    const int32_t nWaitMs = bAllWaitable && !m_bWakersMissing ? kAcceptWaitAloneMs : kAcceptWaitSharedMs;
    uint64_t nContext = 0;
    if (pWaiter->Wait(nWaitMs, &nContext)) m_bListenerSeenReady = true;
    return ESimpleThreadWait_Again;
}

void CHttpServer::OnAccept(IInetSocket* pConnection) {
    // Peers of a server without the firewall are exempt from the encryption policy through the
    // server's own setting (the session checks it); the shared white list stays for the entries
    // an administrator made, so one listener's peers never pass another listener's policy.
    const SHttpServerSettings settings = m_pContext->Snapshot();
    TRef<ISimpleThreadPoll> pPool;
    bool bStopping = false;
    {
        CAutoLock lock(ObjectLock());
        ++m_nTotalSessions;
        ++m_nConnectionsSinceRequest;
        pPool = m_pSessionPool;
        bStopping = m_bStopping;
    }
    if (!settings.HasHandler() || !pPool || bStopping) {
        (void)pConnection->Close();  // the connection is dropped
        return;
    }
    TRef<CHttpServerSession> pSession(new (std::nothrow) CHttpServerSession(m_pContext.Get(), pPool.Get(), pConnection));
    if (!pSession) return;
    {
        CAutoLock lock(ObjectLock());
        if (m_bStopping) {
            // Stop began meanwhile: its kill may have passed.
            (void)pConnection->Close();
            return;
        }
        m_Sessions.push_back(pSession);
    }
    if (pSession->Start() < 0) {
        pSession->Kill();
        CAutoLock lock(ObjectLock());
        m_Sessions.erase(std::remove(m_Sessions.begin(), m_Sessions.end(), pSession), m_Sessions.end());
    }
}

void CHttpServer::OnRequestLocked() {
    AssertObjectLockHeld();
    (void)m_tmRequestWatchdog.Restart();
    ++m_nTotalRequests;
    m_nConnectionsSinceRequest = 0;
    m_mRequests.Add(0);
}

void CHttpServer::OnRequest() {
    CAutoLock lock(ObjectLock());
    OnRequestLocked();
}

void CHttpServer::OnBytes(int64_t nBytes) {
    CAutoLock lock(ObjectLock());
    m_nTotalBytes += nBytes;
    m_mBits.Add(int32_t(std::min<int64_t>(nBytes, INT32_MAX)));
}

void CHttpServer::OnSessionEnd(CHttpServerSession* pSession) {
    std::vector<TRef<CHttpServerAcceptor>> toClose;
    TRef<CHttpServerSession> pGone;
    TRef<ISocketWaiter> pAcceptWaiter;
    {
        CAutoLock lock(ObjectLock());
        if (m_nConnectionsSinceRequest > kConnectionsWithoutRequest &&
            m_tmRequestWatchdog.IsElapsed(kRequestWatchdogPeriod, false)) {
            OnRequestLocked();
            for (const TRef<CHttpServerAcceptor>& p : m_Acceptors) {
                if (p->IsActive()) toClose.push_back(p);
            }
            pAcceptWaiter = m_pAcceptWaiter;
        }
        // Removed last: once the list is empty, Stop may return and the server may go, so nothing
        // below touches a member.
        auto it = std::find(m_Sessions.begin(), m_Sessions.end(), pSession);
        if (it != m_Sessions.end()) {
            pGone = std::move(*it);
            m_Sessions.erase(it);
        }
    }
    for (const TRef<CHttpServerAcceptor>& p : toClose) p->CloseListener();
    // A closed listener leaves the waiter without a word: the next pass restarts it now.
    if (pAcceptWaiter) pAcceptWaiter->Wake();
}

void CHttpServer::GetStatistics(IOrlimXMLTag** ppOut, bool bWithSessions, bool bDetail) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pTag;
    if (!CreateInstanceById(pTag)) return;
    (void)pTag->SetName(MakeText(u"httpserver").Get());
    auto set = [&](const char16_t* pszName, const std::u16string& value) {
        (void)pTag->AttributeWriter()->SetAttribute(MakeText(pszName).Get(), MakeText(value).Get());
    };
    const SHttpServerSettings settings = m_pContext->Snapshot();
    std::vector<TRef<CHttpServerAcceptor>> acceptors;
    std::vector<TRef<CHttpServerSession>> sessions;
    TRef<IOrlimToStringConverter> pConverter;
    (void)CreateInstanceById(pConverter);
    {
        CAutoLock lock(ObjectLock());
        if (!settings.sName.empty()) set(u"name", settings.sName);
        if (!m_sPorts.empty()) set(u"port", m_sPorts);
        const int64_t tRun = (g_pServices ? g_pServices->GetTime() : 0) - m_tStart;
        TRef<IWideString> pText;
        if (pConverter) pConverter->TimeToText(pText.Receive(), tRun, u"d ", false, true);
        if (pText) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"runtime").Get(), pText.Get());
        set(u"sessions", Decimal(int64_t(m_Sessions.size())));
        int32_t nBits = 0, nEvents256 = 0;
        m_mBits.GetRates(nullptr, &nBits, nullptr, false);
        m_mRequests.GetRates(&nEvents256, nullptr, nullptr, false);
        set(u"kbps", Decimal(nBits / 1000));
        set(u"bandwidth64", Decimal(nBits));
        TRef<IWideString> pReqps;
        if (pConverter) pConverter->Fixed8ToText(pReqps.Receive(), nEvents256);
        if (pReqps) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"reqps").Get(), pReqps.Get());
        set(u"totalSessions", Decimal(m_nTotalSessions));
        set(u"totalRequests", Decimal(m_nTotalRequests));
        set(u"totalBytes", Decimal(m_nTotalBytes));
        set(u"avgKbps", Decimal(m_nTotalBytes / 128 / std::max<int64_t>(1, tRun / 10000000)));
        if (m_pSessionPool) {
            TRef<IWideString> pStatus;
            m_pSessionPool->GetStatus(pStatus.Receive());
            if (pStatus) (void)pTag->AttributeWriter()->SetAttribute(MakeText(u"threadPoll").Get(), pStatus.Get());
        }
        acceptors = m_Acceptors;
        if (bWithSessions) sessions = m_Sessions;
    }
    for (const TRef<CHttpServerAcceptor>& p : acceptors) {
        TRef<IOrlimXMLTag> pChild;
        if (!CreateInstanceById(pChild)) continue;
        (void)pChild->SetName(MakeText(u"acceptor").Get());
        (void)pChild->AttributeWriter()->SetAttribute(MakeText(u"url").Get(), MakeText(p->UrlText()).Get());
        const TRef<IObject> pCertificateObject = p->Certificate();
        if (ISSLCertificate* pCertificate = QueryAs<ISSLCertificate>(pCertificateObject.Get())) {
            TRef<IWideString> pName;
            pCertificate->GetName(pName.Receive());
            if (pName) (void)pChild->AttributeWriter()->SetAttribute(MakeText(u"ssl-certificate-name").Get(), pName.Get());
        }
        (void)static_cast<IOrlimSmartList*>(pTag.Get())->Add(pChild.Get());
    }
    for (const TRef<CHttpServerSession>& p : sessions) {
        TRef<IOrlimXMLTag> pChild;
        p->GetStatistics(pChild.Receive(), bDetail);
        if (pChild) (void)static_cast<IOrlimSmartList*>(pTag.Get())->Add(pChild.Get());
    }
    *ppOut = pTag.Detach();
}

int32_t CHttpServer::CheckHealth(IWideString** ppText) {
    std::vector<TRef<CHttpServerSession>> sessions;
    std::vector<std::u16string> errors;
    {
        CAutoLock lock(ObjectLock());
        sessions = m_Sessions;
        errors = m_AcceptorErrors;
    }
    const std::u16string name = m_pContext->Snapshot().sName;
    std::u16string text;
    int32_t nResult = XRES_OK;
    for (const TRef<CHttpServerSession>& p : sessions) {
        if (p->IdleTime() > kHttpHungTimeout) {
            text = u"HttpServer " + name + u": Session hung (ip=" + p->PeerAddress() + u")";
            nResult = XRES_FAIL;
            break;
        }
    }
    if (nResult == XRES_OK && !errors.empty()) {
        for (const std::u16string& e : errors) text += (text.empty() ? u"" : u", ") + e;
        nResult = -72;
    }
    if (ppText) *ppText = text.empty() ? nullptr : MakeText(text).Detach();
    return nResult;
}

void CHttpServer::LocalRequest(IOrlimDataBuffer** ppOut, IWideString* pPath) {
    if (!ppOut) return;
    *ppOut = nullptr;
    const SHttpServerSettings settings = m_pContext->Snapshot();
    if (!pPath || !settings.pMainHandler) return;
    TRef<IHttpServerCallbackParams> pParams;
    TRef<IOrlimBase64> pBase64;
    if (!CreateInstanceById(pParams) || !CreateInstanceById(pBase64)) return;
    // A fixed local credential: two non-printable characters as the user and an empty password.
    TRef<INarrowString> pCredential, pEncoded;
    MakeNarrowStringFromChars(pCredential, "\x01\x02:", 3);
    pBase64->Encode(pEncoded.Receive(), pCredential.Get());
    const std::string head = "GET " + Narrow(ToText(pPath)) + " HTTP/1.1\r\nAuthorization: Basic " +
                             ToBytes(pEncoded.Get()) + "\r\n\r\n";
    TRef<IOrlimDataBuffer> pHead = MakeBuffer(head);
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    if (!pHead || !pRequest || pRequest->ReadFrom(QueryAs<ISourceStream>(pHead.Get())) < 0) return;
    (void)pParams->SetCodePage(settings.nCodePage);
    (void)ParseQueryIntoParams(pParams.Get(), ToText(pPath), false, settings.nCodePage);  // a bad query gives none
    TRef<IObject> pBody;
    settings.pMainHandler->HandleRequest(pBody.Receive(), pParams.Get());
    if (IOrlimDataBuffer* pBuffer = QueryAs<IOrlimDataBuffer>(pBody.Get())) {
        *ppOut = TRef<IOrlimDataBuffer>(pBuffer).Detach();
        return;
    }
    ISourceStream* pSource = QueryAs<ISourceStream>(pBody.Get());
    if (!pSource) return;
    std::string bytes;
    char chunk[16384];
    for (;;) {
        int32_t nGot = 0;
        const int32_t nRead = pSource->Read(chunk, int32_t(sizeof(chunk)), &nGot);
        if (nRead < 0 || nGot <= 0) break;
        bytes.append(chunk, size_t(nGot));
    }
    *ppOut = MakeBuffer(bytes).Detach();
}
