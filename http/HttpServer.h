// HttpServer.h: CHttpServer (165), one listening service: listen-list expansion, acceptors, the
// acceptor thread, sessions on a pool of their own, counters, statistics and health.
#pragma once
#include <string>
#include <vector>

#include "core/IInetURL.h"
#include "http/HttpServerAcceptor.h"
#include "http/HttpServerContext.h"
#include "http/HttpServerSession.h"
#include "http/IHttpServer.h"
#include "kernel/IClassInfo.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "kernel/PeriodTimer.h"
#include "net/ISocketWaiter.h"

// Expands a listen list ("url" or "[url][url]...") into one URL per transport: "httpo" gives
// "httpt" and "httpu"; "httpn" gives "httpt" and "httpn"; "httpx" gives "httpt", "https" on the next
// port (443 without a port) and "httpn"; any other scheme stays. XRES_OK; -1 with *pError =
// "Cannot parse url: " + the text of the first URL that does not parse (and no URL in *pOut).
int32_t ExpandListenURLs(const std::u16string& list, std::vector<TRef<IInetURL2>>* pOut, std::u16string* pError);

// TCP listeners resolve no names: the host of a listen URL that listens on TCP ("http", "https",
// "httpt", and the TCP part of "httpo", "httpn" and "httpx") must be empty (every address), an
// IPv4 address in dotted form or "localhost". For a listen list whose URLs all keep to that, or
// that does not parse (ExpandListenURLs says why), "". Otherwise the reason, naming the first host
// that is not an address: "Cannot listen on \"<host>\": it is not an IP address. ...".
std::u16string ListenAddressProblem(const std::u16string& list);

// Registered as "HttpServer" under 165, kind 0: a new server per creation. Answers 165 and 1 with
// IHttpServer and 19 with its class information. The object lock guards the acceptor list, the
// session list, the counters and meters; the context has a lock of its own for the settings, and
// the server never holds its own lock while it takes the context's. Stop must not run on a
// session's pool thread: it cancels the requests under way and gives their answers
// kHttpStopAnswerWaitMs to go out, closes the connections, and waits for every session to end,
// kHttpStopWait at most; sessions whose step has not come back by then are left to end on their
// own (they no longer count as the server's and reach it only while it lives).
class CHttpServer final : public TLockableObject<IHttpServer, TClassInfo<IID_HttpServer, 0, 396>>,
                          public IHttpServerEvents,
                          public IHttpAcceptSink,
                          public ISimpleThreadCallback {
public:
    CHttpServer() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Start(IWideString* pListen, IWideString** ppError, int32_t nMinThreads, int32_t nMaxThreads,
                  bool bRetryFailedListen) override;
    int32_t Stop() override;
    int32_t SetOptions(const HttpServerOptions& options) override;
    int32_t GetOptions(HttpServerOptions* pOptions) override;
    int32_t SetStreamHandler(IHttpStreamHandler* pHandler) override;
    int32_t SetMeteredStreamHandler(IHttpMeteredStreamHandler* pHandler) override;
    int32_t SetMainHandler(IHttpMainHandler* pHandler) override;
    int32_t SetParseCookies(bool bParse) override;
    int32_t SetCodePage(int32_t nCodePage) override;
    int32_t SetRequestLogs(IXMLLog* pRequestLog, IXMLLog* pResponseLog) override;
    int32_t SetName(IWideString* pName) override;
    void GetStatistics(IOrlimXMLTag** ppOut, bool bWithSessions, bool bDetail) override;
    void LocalRequest(IOrlimDataBuffer** ppOut, IWideString* pPath) override;
    int32_t CheckHealth(IWideString** ppText) override;
    int32_t AddSpilledField(IWideString* pPath, IWideString* pField) override;
    int32_t SetSpillOptions(IWideString* pFolder, int64_t nThreshold) override;

    // IHttpServerEvents, from session threads.
    void OnSessionEnd(CHttpServerSession* pSession) override;
    void OnRequest() override;
    void OnBytes(int64_t nBytes) override;
    // IHttpAcceptSink, from the acceptor thread.
    void OnAccept(IInetSocket* pConnection) override;
    // The acceptor thread's step: one accept pass.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Replaces the pages that take request bodies and change state (SHttpServerSettings::actionPages)
    // for the requests that begin from now on.
    void SetActionPages(std::vector<std::u16string> pages);
    // Replaces the pages that change state without taking large bodies (SHttpServerSettings::
    // statePages) for the requests that begin from now on.
    void SetStatePages(std::vector<std::u16string> pages);
    // Replaces the least rate of a spilled body (kHttpSpillMinimumRate bytes per second over windows
    // of kHttpSpillRateWindow, in 100-ns units) for the requests that begin from now on; tests
    // shorten the window. A window of 0 or less lets every rate pass.
    void SetSpillRate(int64_t nBytesPerSecond, int64_t tWindow);
    // Replaces the names the server answers as its own beside the machine's names, loopback
    // names and addresses (SHttpServerSettings::allowedHosts; each taken as HostNameKey gives it,
    // empty ones left out), for the requests that begin from now on.
    void SetAllowedHosts(const std::vector<std::u16string>& names);
    // True when a request to the path may change the node's state whatever its method (an action
    // page or a state page): such a request meets the origin rule in every method.
    bool ChangesState(const std::u16string& path);
    // The ports text of the last Start ("8080t, 8081u").
    std::u16string PortsText();

private:
    ~CHttpServer() override;

    void ApplyUrlSettings(IInetURL2* pUrl);
    // The dead-hosts limits of one listen URL ("firewall" and its numbers); all off without it.
    static SDeadHostsLimits UrlConnectionLimits(IInetURL2* pUrl);
    // Acceptor thread. Waits for a connection on any TCP listener after a pass that took none;
    // the step's result.
    int32_t WaitForConnection(const std::vector<TRef<CHttpServerAcceptor>>& acceptors);
    void OnRequestLocked();
    // Stop's end for the sessions still in the list after its wait: they are let go of here and
    // keep themselves alive until their own final call; logged.
    void LeaveUnendedSessions();

    TRef<CHttpServerContext> m_pContext;
    std::string m_sAcceptorThreadName;
    TRef<ISimpleThreadOnThread> m_pAcceptorThread;
    std::vector<std::u16string> m_AcceptorErrors;  // restart messages of the latest accept pass
    bool m_bListenerSeenReady = false;              // acceptor thread only: the last wait saw a connection
    // The waiter over every TCP listener (L: the thread reads it, Stop wakes it), and the listeners
    // and descriptors it watches (acceptor thread only, and Stop once the thread has ended).
    TRef<ISocketWaiter> m_pAcceptWaiter;
    std::vector<TRef<IObject>> m_WaitedListeners;
    std::vector<int64_t> m_WaitedHandles;
    bool m_bWakersMissing = false;  // acceptor thread only: a listener of the waiter took no waker
    std::vector<TRef<CHttpServerAcceptor>> m_Acceptors;
    std::vector<TRef<CHttpServerSession>> m_Sessions;
    bool m_bStopping = false;                       // (L) from Stop until the next Start: no session is added
    TRef<ISimpleThreadPoll> m_pSessionPool;
    CPeriodTimer m_tmRequestWatchdog;               // restarted by every request
    int32_t m_nConnectionsSinceRequest = 0;
    std::u16string m_sPorts;
    int64_t m_nTotalSessions = 0;
    int64_t m_nTotalRequests = 0;
    int64_t m_nTotalBytes = 0;
    int64_t m_tStart = 0;
    CRateMeter m_mBits;                             // bytes moved by every session, 30-s window
    CRateMeter m_mRequests;                         // requests, 30-s window
};
