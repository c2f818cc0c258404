// ForwardPort.h: one forward (CForwardPort) with its listeners (CForwardListener): the settings of
// a "forward" element, the threads that keep its listeners listening and receive direct-UDP
// datagrams, the accept path, the reachability check and its status.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/IEvent.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/IProblemReporter.h"
#include "kernel/ISimpleThread.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "net/IInetSocket.h"
#include "net/ISocketAcceptor.h"

class IXMLLog;
class IOrlimXMLTag;
class IOrlimVPNWaitingBank;
class IOrlimVPNBalancerClient;
class IOrlimVPNClient;
class ISSLCertificate;
class CForwarder;
class CForwardConnection;
class CForwardCheckStore;
class CForwardOwnListeners;
class CForwardLoops;
struct SForwardRoute;

// Listening sockets and forwarded sockets get these send and receive buffers (bytes) and blocking
// off; accepted and outgoing sockets also get no connection time-out.
void PrepareForwardSocket(IObject* pSocket) noexcept;

// One listening endpoint of a forward. The forward builds its listeners in ReadSettings and never
// changes the list afterwards, so the listen thread and the accept path reach them without the
// forward's lock; each listener's state is guarded by its own lock (innermost of all).
class CForwardListener {
public:
    CForwardListener(IEvent* pEvent, bool bUdp, bool bMag) : m_bUdp(bUdp), m_bMag(bMag), m_pEvent(pEvent) {}

    // Hands the previous socket out through ppPrevious (may be null: then released after the lock),
    // takes pSocket (null: none) and the status text; nDelta > 0 counts a success, < 0 a failure.
    // Sets the forward's event.
    void SetState(TRef<ISocketAcceptor>* pPrevious, ISocketAcceptor* pSocket, const std::u16string* pText,
                  int32_t nDelta);
    TRef<ISocketAcceptor> GetSocket();
    // "status: ... (on|off), connected: ..., fails: ..., {comment}, last-action: N sec".
    std::u16string GetComments();
    // The failure text when the listener has held no socket for more than 60 s; empty otherwise.
    std::u16string GetLongFailure();
    // Whether the listener has had an outcome: it holds a socket (true, *pWhy empty), or it holds
    // none and its status says why (true, *pWhy = the status: a failure message, "IO-ERROR"). False
    // while no listen has ended yet.
    bool GetListenOutcome(std::u16string* pWhy);

    const bool m_bUdp;
    const bool m_bMag;
    // Its socket wakes the forwarder's acceptor when a connection waits (set before the socket is).
    std::atomic<bool> m_bWakes{false};

private:
    CCriticalSection m_cs;
    TRef<IEvent> m_pEvent;
    TRef<ISocketAcceptor> m_pSocket;  // guarded by m_cs
    std::u16string m_status;          // guarded by m_cs; empty: none
    bool m_bHasStatus = false;
    CEventCounter m_Connected;
    CEventCounter m_Fails;
    CPeriodTimer m_FailingSince;  // unset while not failing
};

// Made by the forwarder for every "forward" element (ReadSettings), or by a programmable forward
// for a port-forward request (CreatePortForward: a child forward without listeners whose parent is
// the forward that received the request). Owned by the forwarder's list and by every connection
// that uses it. One lock (the object lock) guards the settings read by the status and the peer
// bank; the forwarder's lock, when held, is always taken first.
class CForwardPort final : public TLockableObject<IProblemReporter>, public ISimpleThreadCallback {
public:
    // A direct-UDP forward keeps at most this many peers (each a connection and a socket); a new
    // peer then takes the place of the peer idle longest (the first such drop is logged).
    static constexpr size_t kMaxDirectUDPPeers = 1024;
    // When the process has no descriptor left for an accepted connection, accepting pauses this
    // long (milliseconds) before it is tried again; the listeners stay open.
    static constexpr int32_t kNoDescriptorsPauseMs = 250;

    CForwardPort(TRef<IOrlimRandom> pRandom, TRef<IXMLLog> pLog) noexcept;
    ~CForwardPort() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Reads the element. 0; -1 when the forward is not usable (it is then dropped). With a
    // check-result store (kept; may be null) a checked forward starts with the result its
    // "checkitem" there holds, and SetCheckResult writes each change back.
    int32_t ReadSettings(IOrlimXMLTag* pElement, CForwardCheckStore* pStore = nullptr);
    // Links a programmable forward to its forwarder (not counted: the forwarder outlives its
    // forwards' use of the link, and Kill drops it).
    void SetForwarder(CForwarder* pForwarder);
    // The ports of the agent's own listeners, which a peer may not name as a destination (set by
    // the forwarder before the forward accepts; a child forward has its parent's). Null: none.
    void SetOwnListeners(std::shared_ptr<CForwardOwnListeners> pOwn);
    std::shared_ptr<CForwardOwnListeners> OwnListeners();
    // The guards against connections that come back to the agent's own forwards (set by the
    // forwarder before the forward accepts; a child forward has its parent's). Null: none.
    void SetLoops(std::shared_ptr<CForwardLoops> pLoops);
    std::shared_ptr<CForwardLoops> Loops();
    // Why the forward's own target goes round through the agent's forwards (FindForwardLoop), as
    // the forwarder found at the last apply; empty when it does not. A forward with such a target
    // refuses every connection (direct-UDP datagrams included) instead of connecting.
    void SetLoop(const std::u16string& why);
    std::u16string GetLoop();
    // Whether the forward's first refusal of a connection that goes round is still to be logged:
    // true once (the refusals after it are not logged, so a loop costs one line).
    bool TakeLoopMessage() noexcept { return !m_bLoopSaid.exchange(true); }
    // Where the forward listens and connects, for FindForwardLoop.
    SForwardRoute Route() const;
    // The acceptor's waker: listeners that can wake it are given it, so the acceptor need not poll
    // them. Set by the forwarder before the forward listens.
    void SetAcceptWaker(ISleepWaker* pWaker);
    // Whether every listener that holds a socket wakes the acceptor when a connection waits.
    bool ListenersWakeAcceptor();
    // Starts the listen thread of a forward that listens, unless it runs or the forward was
    // killed. The forwarder calls it when it takes the forward in, so that a forward begins to
    // listen at its apply, whatever the acceptor is doing.
    void StartListening();
    // At most one new connection, from the first listener that has one. pBank: the waiting bank
    // for a NAT-server forward, else null. Starts the listen thread when it does not run yet.
    TRef<CForwardConnection> AcceptConnection(IOrlimVPNWaitingBank* pBank);
    // A connection this forward accepted found no descriptor left for its target's socket: the
    // forward pauses accepting as when an accept finds none, so that the descriptor its reset
    // gives back does not take the next waiting client in only to reset it too.
    void PauseAcceptingForDescriptors();
    // Stops the threads and closes the listeners; connections run on.
    void Kill();
    // The reachability check (may block for seconds); then SetCheckResult.
    void RunCheck();
    // Takes the check result: a change is logged and, with a check-result store, written as "res"
    // of the forward's "checkitem" and saved. Nothing while the forward listens but is not bound.
    void SetCheckResult(bool bOk);
    // The forward's "checkitem" among the children of pStoreElement (the store's element): the
    // first whose "host" and "port" are the forward's host and port texts, else a new one with
    // both, appended. Null for a null element or when memory ran out.
    TRef<IOrlimXMLTag> FindCheckItem(IOrlimXMLTag* pStoreElement);
    bool GetCheckStatus();
    int32_t GetCheckMode() const noexcept { return m_nCheckMode; }
    bool IsBound();
    static bool IsSameForward(CForwardPort* pA, CForwardPort* pB);
    // Whether two forwards listen alike: ports, addresses, transports and their window values, the
    // TLS settings of either side and the status-only flag. A new program keeps a running forward
    // only when this holds as well as IsSameForward; otherwise its listeners move to the new one.
    static bool HasSameListeners(CForwardPort* pA, CForwardPort* pB);
    // The child forward for a port-forward request read from a control header.
    TRef<CForwardPort> CreatePortForward(const std::u16string& host, const std::u16string& port,
                                         IInetSocket* pIncoming, const std::u16string& mode);
    // Sends one datagram to a direct-UDP peer through the forward's UDP socket.
    int32_t SendDirectUDPReply(uint32_t nAddress, int32_t nPort, const void* pData, int32_t nSize);
    void ForgetDirectUDPPeer(CForwardConnection* pConnection);
    // The element "forward" (one reference) or null.
    TRef<IOrlimXMLTag> GetStatusXml();
    // Why the listeners that do not listen do not: their failure messages, appended to rWhy in
    // listener order. False while the forward has not settled: no listener has failed and some
    // has had no outcome yet (a failure pauses the listen thread before the next listener, so
    // after one the others may wait their turn). A forward without a listen port, and one whose
    // every listener listens, adds nothing.
    bool GetListenFailures(std::vector<std::u16string>& rWhy);
    int32_t GetProblem(IWideString** ppText) override;

    // goodConn of this forward grows by one (a connection moved its first bytes).
    void CountGoodConnection() noexcept { m_nGoodConn.fetch_add(1, std::memory_order_relaxed); }

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    /// @name Settings, fixed after ReadSettings or CreatePortForward
    /// @{
    const std::u16string& Host() const noexcept { return m_host; }
    const std::u16string& Port() const noexcept { return m_port; }
    const std::u16string& Comment() const noexcept { return m_comment; }
    bool HasComment() const noexcept { return m_bHasComment; }
    int32_t Listen() const noexcept { return m_nListen; }
    bool IsProgrammable() const noexcept { return m_bProgrammable; }
    bool IsNatServer() const noexcept { return m_bNatServer; }
    bool IsNatClient() const noexcept { return m_bNatClient; }
    bool IsDirectUDP() const noexcept { return m_bDirectUDP; }
    bool IsPing() const noexcept { return m_bPing; }
    bool IsSslOut() const noexcept { return m_bSslOut; }
    Time100ns Wait() const noexcept { return m_tWait; }
    IOrlimRandom* Random() const noexcept { return m_pRandom.Get(); }
    IXMLLog* Log() const noexcept { return m_pLog.Get(); }
    CForwardPort* Parent() const noexcept { return m_pParent.Get(); }
    // A number no other forward of the process has (chains of connections name forwards by it).
    uint64_t Id() const noexcept { return m_nId; }
    IOrlimVPNBalancerClient* BalancerClient() const noexcept { return m_pBalancer.Get(); }
    /// @}

private:
    // Creates and starts the listen thread when there is none and the forward was not killed;
    // whether a listen thread exists. Under the object lock.
    bool StartListenThreadLocked();
    // Pauses accepting for kNoDescriptorsPauseMs and says the shortage (once for it).
    void PauseAcceptingLocked(std::chrono::steady_clock::time_point tNow);
    int32_t ListenStep();
    int32_t DirectUDPStep();
    // Opens the listener's socket into rSocket; false with the system's error (or the result
    // code) in rWhy when it cannot.
    bool ListenOne(CForwardListener& rListener, TRef<ISocketAcceptor>& rSocket, std::u16string& rWhy);
    TRef<IInetSocket> CreateListenSocket(bool bUdp);
    // Starts the forward's tunnel client when it has none; true once it is ready (a tunnel to a NAT
    // server stands), else false with why in rWhy.
    bool StartNatClient(std::u16string& rWhy);
    TRef<ISleepWaker> GetAcceptWaker();
    // CreatePortForward for a connection pAccepting accepted: the child of this forward, or of a
    // configured forward to the same target; the acceptance is logged under pAccepting.
    TRef<CForwardPort> CreatePortForwardFor(const std::u16string& host, const std::u16string& port,
                                            IInetSocket* pIncoming, const std::u16string& mode,
                                            CForwardPort* pAccepting);

    const uint64_t m_nId;
    TRef<IOrlimRandom> m_pRandom;
    TRef<IXMLLog> m_pLog;
    TRef<ISSLCertificate> m_pCertificate;
    bool m_bSslOut = false;
    std::u16string m_tlsSettings;  // the certificate attributes as written, each ended by a NUL
    std::u16string m_listenBind = u"0.0.0.0", m_listenBindMag = u"0.0.0.0";
    int32_t m_nListen = -1, m_nListenMag = -1;
    int32_t m_nRudpWindow = 0, m_nRudpWorld = 0;
    std::u16string m_destID;
    bool m_bHasDestID = false;
    TRef<IEvent> m_pEvent;
    TRef<IEvent> m_pKillEvent;  // set by Kill only: the listen thread's pauses wait on it
    std::vector<std::unique_ptr<CForwardListener>> m_Listeners;  // fixed after ReadSettings
    std::atomic<bool> m_bBound{false};
    std::atomic<bool> m_bCheckStatus{true};
    std::atomic<bool> m_bKilled{false};
    std::atomic<bool> m_bOutOfDescriptors{false};  // the last accept or connect found no descriptor left
    std::chrono::steady_clock::time_point m_tAcceptPausedUntil{};  // object lock
    // The shortage message (object lock): said at most once a minute, the recovery once after it.
    bool m_bShortageSaid = false, m_bRecoverySaid = false;
    std::chrono::steady_clock::time_point m_tShortageSaid{};
    int32_t m_nCheckMode = 0;
    TRef<CForwardCheckStore> m_pCheckStore;  // fixed after ReadSettings; may be null
    CIntervalMeter m_ListenMeter;  // guarded by the object lock
    TRef<ISimpleThreadOnThread> m_pListenThread;
    TRef<ISimpleThreadOnThread> m_pUdpThread;
    std::atomic<ISimpleThreadOnThread*> m_pUdpThreadRaw{nullptr};  // tells the two threads apart
    std::map<uint64_t, TRef<CForwardConnection>> m_Peers;     // direct UDP; object lock
    std::vector<TRef<CForwardConnection>> m_NewUdpConnections; // direct UDP; object lock
    bool m_bPeerLimitLogged = false;
    std::vector<uint8_t> m_ReceiveBuffer;  // the direct-UDP thread's only
    TRef<ISleepWaker> m_pAcceptWaker;    // object lock
    std::shared_ptr<CForwardOwnListeners> m_pOwnListeners;  // object lock
    std::shared_ptr<CForwardLoops> m_pLoops;                // object lock
    std::u16string m_loop;                                  // object lock
    std::atomic<bool> m_bLoopSaid{false};
    CForwarder* m_pForwarder = nullptr;  // programmable forwards only; not counted
    TRef<CForwardPort> m_pParent;        // child forwards only
    std::u16string m_host, m_mode, m_port, m_comment;
    bool m_bHasComment = false;
    bool m_bDirectUDP = false, m_bUDPN = false, m_bProgrammable = false, m_bNatClient = false;
    TRef<IOrlimVPNClient> m_pVpnClient;        // the listen thread's, and the accept path's
    TRef<IOrlimVPNBalancerClient> m_pBalancer;
    std::vector<std::u16string> m_balancerUrls;
    int32_t m_nTimeOutMS = -1, m_nAutoUpdateMS = -1, m_nRequestFlags = 7;
    bool m_bNatServer = false, m_bPing = false;
    Time100ns m_tWait = 0;
    bool m_bFastThread = false;
    std::atomic<int32_t> m_nTotalConn{0};
    std::atomic<int32_t> m_nGoodConn{0};
};
