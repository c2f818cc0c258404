// HttpClientSessionPool.h: the HTTP client's connections (CHttpClientSession) and the pool that
// keeps them alive between requests (CHttpClientSessionPool).
#pragma once
#include <map>
#include <string>
#include <vector>

#include "http/IOrlimHTTPCryptoManager.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "net/IInetSocket.h"
#include "net/ISocketStream.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IHttpClientQuery;
class IInetSocket;
class IOrlimHTTPCryptoManager;
class IOrlimXMLTag;
class ISocketStream;
class IWideString;

/// @name Periods of the pool (100-ns units)
/// @{
inline constexpr int64_t kHttpClientDefaultIoTimeout = 600000000;     // 60 s
inline constexpr int64_t kHttpClientDefaultIdleLimit = 900000000;     // 90 s
inline constexpr int64_t kHttpClientMaxSessionAge = 36000000000;      // 1 h
inline constexpr int64_t kHttpClientCollectPeriod = 10000000;         // 1 s
inline constexpr int64_t kHttpClientGiveUpBackdate = 8640000000000;   // 10 days
/// @}

// Opens the connection of a session: host text (a hop list "dest^...^entry" is the connection
// factory's to read), port, time-out in ms (negative: the factory's default), scheme. Returns the
// connected socket in rOut and XRES_OK, or a negative code with rOut null. pRudpPool (may be null)
// runs the sockets of the second reliable-UDP protocol. This is the one place
// where the client meets the transports.
[[nodiscard]] int32_t OpenHttpClientConnection(const std::u16string& host, int32_t nPort, int32_t nTimeoutMs,
                                               const std::u16string& scheme, ISimpleThreadPoll* pRudpPool,
                                               TRef<IInetSocket>& rOut);

// One open connection to one server, filed under the host key of the query that opened it. The
// session lock (object lock) guards the owner, the timers, the meter and the statistics; the
// connection lock guards the socket member. The crypto members belong to the one request
// pipeline that uses the session at a time (the pool hands a session to one taker).
class CHttpClientSession final : public TLockableObject<IObject> {
public:
    explicit CHttpClientSession(const std::u16string& key) noexcept;
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }

    // A new socket stream over the connection (fixed read blocks of 1360 bytes); null without one.
    TRef<ISocketStream> CreateStream();
    // Connects to host:port for the scheme within nTimeoutMs. The connection's result.
    [[nodiscard]] int32_t Connect(const std::u16string& host, int32_t nPort, int32_t nTimeoutMs, const std::u16string& scheme,
                                  ISimpleThreadPoll* pRudpPool);
    // The time-out of the connection's blocking waits. -1 without a connection.
    int32_t SetTimeout(int32_t nMs);
    // -1 without a connection; XRES_SOCKETERROR when it is not connected; else its immediate read
    // poll (XRES_WOULDBLOCK for a live idle connection).
    [[nodiscard]] int32_t CheckConnection();
    // The local port of the connection, -1 when unknown.
    int32_t GetLocalPort();
    // The caller took the connection (the response stream went to a stream target): the session
    // keeps a closed socket and counts as older than an hour, so its release kills it.
    void GiveUpConnection();
    // Closes the connection.
    void Close();
    // Marks the query as the session's user; false when it already has one.
    bool Attach(IHttpClientQuery* pQuery);
    void Detach();
    bool HasOwner();
    // "session", "sessionA" (used) or "sessionI" (idle) with its figures.
    TRef<IOrlimXMLTag> GetStatistics(bool bPlainName);

    const std::u16string& Key() const noexcept { return m_Key; }

    /// @name Used by the pool under its own lock
    /// @{
    void RestartIdle();
    bool IsIdleLonger(int64_t tLimit);
    bool IsOlder(int64_t tLimit);
    void MarkKilled();
    void CountRequest();
    /// @}

    // The key agreement ran on this connection and did not succeed (set while it runs).
    bool m_bCryptoTried = false;
    // The connection served a request before and waited idle in the pool since: its server may
    // have closed it meanwhile. Set by the pool when it hands an idle session out.
    bool m_bReused = false;
    // The session cryptor agreed on this connection, or the manager of per-request keys.
    TRef<IOrlimHTTPCryptoManager> m_pCryptoManager;

private:
    ~CHttpClientSession() override;

    const std::u16string m_Key;
    CPeriodTimer m_tmIdle;  // restarted at each release or check; unset once killed
    CPeriodTimer m_tmAge;   // started at creation
    CCriticalSection m_csConnection;
    TRef<IInetSocket> m_pSocket;           // under m_csConnection
    TRef<IHttpClientQuery> m_pOwner;       // the query using the session, or null
    CRateMeter m_rateRequests;             // one event per release or kill
};

// The sessions of one client. With keep-alive on, a released session waits in its host record's
// idle set for the next request with the same host key, and a collector closes those idle longer
// than the idle limit; with keep-alive off, a session lives with its caller only. The pool lock
// (object lock) guards every set and record; it is never held while connecting or closing.
class CHttpClientSessionPool final : public TLockableObject<IObject> {
public:
    CHttpClientSessionPool() noexcept;
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }

    // A live session for the query's host key: an idle one that passes its check (unless
    // bNewConnection), else a new connection. Null when none can be had (the query's result then
    // holds the connect failure).
    TRef<CHttpClientSession> GetSession(IHttpClientQuery* pQuery, bool bNewConnection = false);
    // Hands a session back after a request; kills it when the answer said "Connection: close",
    // when it is older than an hour, or without a query.
    void ReleaseSession(CHttpClientSession* pSession, IHttpClientQuery* pQuery);
    // Closes and forgets a session.
    void KillSession(CHttpClientSession* pSession);
    // Keep-alive on or off; nIdleMs > 0 sets the idle limit. XRES_OK.
    int32_t SetKeepAlive(bool bOn, int32_t nIdleMs);
    bool IsKeepAlive();
    // Connect and I/O time-outs, 100-ns units (a negative connect time-out: the factory's default).
    void SetTimeouts(int64_t tConnect, int64_t tIo);
    // "host:port" of a proxy every connection goes through; null: none. XRES_OK.
    int32_t SetProxy(IWideString* pProxy);
    // Closes and forgets every session. XRES_OK.
    int32_t CloseAll();
    // The "HttpClient" statistics element, with one child per session when bWithSessions.
    TRef<IOrlimXMLTag> GetStatistics(bool bWithSessions);
    // The threads of the second reliable-UDP transport's pool: below 0 nothing, 0 means 32.
    void SetRUDPThreads(int32_t nThreads);
    // The thread count set for the reliable-UDP pool (0 before SetRUDPThreads).
    int32_t GetRUDPThreads();

private:
    ~CHttpClientSessionPool() override = default;

    struct SHostRecord {
        std::vector<TRef<CHttpClientSession>> active;  // used by a query
        std::vector<TRef<CHttpClientSession>> idle;    // waiting, oldest release first
    };

    TRef<CHttpClientSession> TakeIdle(IHttpClientQuery* pQuery);
    TRef<CHttpClientSession> CheckTaken(TRef<CHttpClientSession> pSession);
    TRef<CHttpClientSession> NewSession(IHttpClientQuery* pQuery);
    void Collect();
    // Removes the session from every set; drops an emptied host record. Needs the pool lock.
    void ForgetLocked(CHttpClientSession* pSession, bool bKeepAliveSet);

    CPeriodTimer m_tmCollect;
    int64_t m_tIo = kHttpClientDefaultIoTimeout;
    int64_t m_tConnect = -10000000;  // unset
    int64_t m_tIdleLimit = kHttpClientDefaultIdleLimit;
    std::u16string m_ProxyHost;      // empty: no proxy
    int32_t m_nProxyPort = 80;
    bool m_bKeepAlive = false;
    std::map<std::u16string, SHostRecord> m_Hosts;
    std::vector<TRef<CHttpClientSession>> m_KeepAliveSessions;  // every session opened with keep-alive on
    std::vector<TRef<CHttpClientSession>> m_Sessions;           // opened with keep-alive off, until released
    CRateMeter m_rateRequests;
    int32_t m_nRudpThreads = 0;
    TRef<ISimpleThreadPoll> m_pRudp2Pool;  // "RUDP2ThreadPoll", made by SetRUDPThreads
};
