// ForwardConnection.h: one forwarded connection (CForwardConnection): an incoming connection joined
// to an outgoing one towards its forward's target, stepped as a job of the forwarder's pool.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kernel/IDelegate.h"
#include "kernel/ILock.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "net/IInetSocket.h"
#include "net/ISSLClientConnection.h"
#include "net/ISocketStream.h"

class CForwardPort;
class CForwardOwnListeners;
class CForwardLoops;
struct SForwardChain;
class IOrlimVPNWaitingBank;
class IOrlimVPNBalancerClient;
class ISSLCertificate;
class IOrlimXMLTag;

// The connection's state, shown in its status by ForwardConnectionStateText.
enum ForwardConnectionState : int32_t {
    EForwardState_Created = 0,
    EForwardState_ReadProgramInfo = 1,
    EForwardState_NSWaiting = 2,
    EForwardState_PingBeforeConnect = 3,
    EForwardState_WaitBeforeConnect = 4,
    EForwardState_Connecting = 5,
    EForwardState_ConnectedOK = 6,
    EForwardState_ConnectionFail = 7,
    EForwardState_Closing = 8,
    EForwardState_Transfer = 9,
    EForwardState_Closed = 10,
};
const char16_t* ForwardConnectionStateText(int32_t nState) noexcept;

// Made by its forward's accept (or its direct-UDP receiver), owned by the forwarder's list, run as
// one pool job ("ForwardConnection"). The step runs on one pool thread at a time; Kill may come
// from any thread. The object lock guards the counters, the sockets while Kill takes them and the
// forward while a header replaces it; the state is atomic so the status reads it without the step.
class CForwardConnection final : public TLockableObject<IObject>, public ISimpleThreadCallback {
public:
    // A step moves at most this many bytes per direction.
    static constexpr int32_t kMaxChunk = 262144;
    // Idle limits (100 ns): plain connections and parked tunnels, direct-UDP peers.
    static constexpr Time100ns kIdleLimit = 6600000000;
    static constexpr Time100ns kDirectUDPIdleLimit = 600000000;
    // A NAT-server connection waits this long (100 ns) for a tunnel to be parked.
    static constexpr Time100ns kNatWaitLimit = 300000000;
    // A control header must be complete this long (100 ns) after its first byte, and its first
    // byte must come this long after the connection was accepted.
    static constexpr Time100ns kHeaderLimit = 50000000;
    // A connection whose one side has ended gives the other side this long (100 ns) without
    // progress to take what is still on its way to it.
    static constexpr Time100ns kEndingLimit = 600000000;
    // A connection accepted while a connect of the agent's own to its port is under way waits at
    // most this long (milliseconds, real time) for that connect's hop to be known.
    static constexpr int32_t kChainWaitMs = 200;

    CForwardConnection(IInetSocket* pIncoming, CForwardPort* pForward, ISSLCertificate* pCertificate, bool bSslOut,
                       IOrlimVPNWaitingBank* pBank, IOrlimVPNBalancerClient* pBalancer) noexcept;
    ~CForwardConnection() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Direct UDP: the peer this connection stands for (address in network order); opens the
    // outgoing UDP socket towards the forward's target. XRES_OK or the socket's failure.
    int32_t SetDirectUDPPeer(uint32_t nAddress, int32_t nPort);
    // Direct UDP: one datagram from the peer, sent on to the target. XRES_OK.
    int32_t ForwardDirectUDPDatagram(const void* pData, int32_t nSize);
    void GetDirectUDPPeer(uint32_t* pnAddress, int32_t* pnPort) const noexcept;
    // Direct UDP, after SetDirectUDPPeer: the outgoing socket is known as a hop of the chain after
    // pBefore (the chain whose socket sent the peer's datagrams; null: a chain of its own), so
    // datagrams it sends to one of the agent's forwards are known there.
    void JoinDatagramChain(const std::shared_ptr<const SForwardChain>& pBefore);

    // Whether the connection's first step may run on the thread that accepted it, before its job
    // starts: a plain TCP connection to a target named by its IPv4 address, whose connect and
    // transfer never wait (no ping, no random wait, no tunnel, TLS on neither side).
    bool CanStepBeforeJob();
    // That first step, on the accepting thread: starts the connect and, when it is done at once,
    // moves what has arrived (again while bytes move, a few times). Never blocks. StartJob follows
    // as for any connection; when the step left the connection waiting only for its sockets, the
    // job starts idle and its first step comes with the first socket that wakes it.
    void StepBeforeJob();
    // A plain TCP connection to a target named by its IPv4 address, TLS on neither side, no ping,
    // no random wait, no tunnel: none of its steps waits.
    bool IsPlainTcp();
    // Starts the job on pPool and gives both sockets the job's waker.
    int32_t StartJob(ISimpleThreadPoll* pPool);
    // Ends the job (waits for a step that runs). Not from the connection's own step.
    void StopJob();
    // Ends the connection with szReason: logs it (once), resets both sockets (what they hold
    // unsent is dropped) and closes them on the executor.
    void Kill(const std::u16string& reason);
    bool IsAlive() const noexcept { return m_bAlive.load(std::memory_order_acquire); }
    // Alive, in state Transfer and moved at least one byte.
    bool IsTransferring();
    int32_t GetState() const noexcept { return m_nState.load(std::memory_order_acquire); }
    // The element "connection" (alive) or "finished"; adds the bit rate and the transfer rate to
    // the sums. One reference, or null.
    TRef<IOrlimXMLTag> GetStatusXml(int64_t* pnBitRateSum, int64_t* pnFpsSum);
    // Wakes the job when the connection has been idle past its limit (its step then ends it): idle
    // connections sleep until their sockets wake them. Any thread.
    void WakeIfIdle(Time100ns tNow);
    // The connection's forward (a child forward once a header named the target), with a reference.
    TRef<CForwardPort> GetForward();
    int64_t GetTotalBytes();
    // When bytes last moved (or the connection was made), services clock.
    Time100ns GetLastActivity();

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    void SetState(int32_t nState) noexcept { m_nState.store(nState, std::memory_order_release); }
    int32_t Step();
    // 1 while the header is incomplete, 0 to go on, negative to close.
    int32_t ReadProgramInfo();
    int32_t HandleHeader(const struct SForwardHeader& header);
    // XRES_OK once connected; XRES_WOULDBLOCK with *pnWaitMs while a ping, the random wait or a
    // NAT-server tunnel is still to come; negative on failure.
    int32_t Connect(int32_t* pnWaitMs);
    int32_t FinishConnect(int32_t nResult, TRef<IInetSocket> pSocket);
    // Milliseconds since the connect began (its lookup first), -1 before; a failure's words say it.
    int64_t ConnectWaitedMs() const;
    // Starts the connect to host (the forward's target, or that target with its entry host made
    // an address) on the connection factory; XRES_WOULDBLOCK with *pnWaitMs, or a failure.
    int32_t StartConnect(CForwardPort* pForward, const std::u16string& host, int32_t* pnWaitMs);
    // A target a peer named by a host name on a port of the agent's own listeners: the name is
    // resolved once on the executor (phase 7), and the connect goes to that address only, unless
    // it is this machine's. XRES_WOULDBLOCK with *pnWaitMs, or a failure.
    // name: what is looked up (the entry, or an ssl-out target's host text).
    int32_t StartResolve(const std::u16string& name, int32_t* pnWaitMs);
    // nFailure: why the lookup found no address (nAddress 0).
    int32_t ConnectResolved(CForwardPort* pForward, uint32_t nAddress, int32_t nFailure, int32_t* pnWaitMs);
    // "ssl-out": the TCP connect to host's address (looked up on the executor unless it is an
    // address), then the TLS handshake with host as its server text, in steps that hold no thread
    // while the peer is awaited (phase 8). XRES_WOULDBLOCK with *pnWaitMs, or a failure.
    int32_t StartTlsConnect(CForwardPort* pForward, const std::u16string& host, int32_t* pnWaitMs);
    // The TCP connection to an ssl-out target stands: the handshake starts over it.
    int32_t StartTlsHandshake(TRef<IInetSocket> pSocket, int32_t* pnWaitMs);
    int32_t StepTlsHandshake(int32_t* pnWaitMs);
    // The peer named one of the agent's own listeners: logged as a refused destination, the
    // connection killed. XRES_REJECTED.
    // why: empty for a listener found, else what kept its end from being told.
    int32_t RefuseDestination(CForwardPort* pForward, const std::u16string& host, const std::u16string& port,
                              const std::u16string& why = std::u16string());
    // A TCP target named by its address: the connect runs without a thread of its own, the step
    // looking at it until it is done (phase 6).
    int32_t StartDirectConnect(CForwardPort* pForward, uint32_t nAddress, int32_t* pnWaitMs);
    // Before the first connect: joins the chain whose last outgoing socket is this connection's
    // incoming one (a connection of one of the agent's forwards to another of its listeners), or
    // begins one, and refuses what goes round: a plain forward whose own target does, a chain that
    // comes back to a forward it passed, grows past kMaxChainHops or whose client has gone.
    // XRES_OK; XRES_WOULDBLOCK with *pnWaitMs while a connect of the agent's own to this
    // connection's listener is under way and not yet known (its hop may be this one: looked at
    // again, for at most kChainWaitMs); XRES_REJECTED once the connection is killed.
    int32_t JoinChain(CForwardPort* pForward, int32_t* pnWaitMs);
    // A direct connect to nAddress:nPort begins: when that is a listener of one of the agent's
    // forwards, until ClearPendingConnect, a connection accepted on that port whose chain is not
    // known waits for this one's hop to be recorded. (A connect by name is not waited for: a hop
    // it makes that is accepted before it is known begins a chain of its own.)
    void NotePendingConnect(uint32_t nAddress, int32_t nPort);
    void ClearPendingConnect();
    // A peer-named target of a programmable forward that leads back to it through the agent's
    // forwards: refused (XRES_REJECTED, killed); else XRES_OK.
    int32_t JudgeNamedLoop(CForwardPort* pForward, const std::u16string& host, const std::u16string& port);
    // Kills the connection as one whose connect would go round (why), logged once per forward
    // that accepted it: XRES_REJECTED.
    int32_t RefuseLoop(const std::u16string& host, const std::u16string& port, const std::u16string& why);
    // Records the outgoing socket just connected as a hop of the connection's chain; false when
    // the chain's client has gone (the socket is then not to be used).
    bool NoteChainHop(IInetSocket* pSocket);
    // From Finish: the chain forgets this connection's hop; the client's own connection ends its
    // chain's growth.
    void LeaveChain();
    int32_t StepDirectConnect(int32_t nResult, int32_t* pnWaitMs);
    // One side of the transfer: its stream, its socket and how it may be used around the stream.
    struct STransferSide {
        ISocketStream* pStream = nullptr;
        IInetSocket* pSocket = nullptr;
        int32_t* pnBuffered = nullptr;  // bytes the stream holds that were read from the socket
        bool bDirectWrite = false;      // a TCP socket: bytes are written to it straight
        int32_t* pnPending = nullptr;   // bytes the stream holds to write that are not counted yet
        bool* pbOpen = nullptr;         // set when a read of the socket in this step found it open
    };
    // The buffer a chunk of nSize bytes passes through: the stepping thread's, else the
    // connection's own (grown to it); null when out of memory.
    uint8_t* ChunkBuffer(int32_t nSize);
    // *pbEnded: the source's stream has ended (every byte before its end has been read).
    int32_t Transmit(const STransferSide& from, const STransferSide& to, bool* pbMoved, bool* pbBlocked,
                     bool* pbEnded, const char16_t** ppOp);
    // Counts the bytes a destination stream has written since it was last looked at.
    void CountWritten(const STransferSide& to, int32_t nAdded = 0);
    // After one side has ended: the other side's stream sends what it still holds, then the
    // connection closes in order. The step's result.
    int32_t StepEnding();
    // Ends the connection: bReset resets its sockets (a killed connection), otherwise they close
    // in order (an ended one); the log says which.
    void Finish(const std::u16string& reason, bool bReset);
    int32_t TransmitDirectUDPReplies(bool* pbMoved);
    void CountTransfer(int32_t nBytes);
    void SetSleepWakers();
    std::u16string GetPeer(int32_t* pnPort);
    void KillWithCode(const std::u16string& reason, int32_t nCode);
    // One side has ended (its end of stream, or a failure met while writing to it): the step from
    // now on only moves what that side still has to the other side, then closes both.
    enum EEndedSide : int32_t { EEndedSide_None = 0, EEndedSide_In = 1, EEndedSide_Out = 2 };
    int32_t BeginEnd(int32_t nSide, const std::u16string& reason);
    int32_t StepAfterEnd(const STransferSide& in, const STransferSide& out);
    // How long the rest of an ended side may take without moving a byte.
    static constexpr int32_t kEndDrainLimitMs = 30000;

    std::atomic<bool> m_bAlive{true};
    std::atomic<int32_t> m_nState{EForwardState_Created};
    CRateMeter m_RateMeter;          // object lock
    std::vector<uint8_t> m_Buffer;   // the step's only; used only when the thread has no buffer
    // The step's only: bytes of the incoming stream still to be read through it (what came after
    // a control header); a wait that grows while the destination takes nothing; TCP sides.
    int32_t m_nInBuffered = 0;
    int32_t m_nOutBuffered = 0;
    int32_t m_nInPending = 0;     // written to the incoming stream, not yet taken by its socket
    int32_t m_nOutPending = 0;
    bool m_bEnding = false;       // one side has ended: the rest goes out, then the close
    // The reason logged when the connection ends after one side's end (both ways of ending).
    std::u16string m_endReason;
    int32_t m_nBlockedWaitMs = 0;
    // The step's only: the side that ended, when the rest last moved and what the other side's
    // stream still held then.
    int32_t m_nEndedSide = EEndedSide_None;
    std::chrono::steady_clock::time_point m_tEndProgress;
    int32_t m_nEndPending = -1;
    // The step's only: a read of that side in this step found its socket open (data, or none yet).
    bool m_bInOpen = false;
    bool m_bOutOpen = false;
    bool m_bInDirectWrite = false;
    bool m_bOutDirectWrite = false;
    bool m_bDirectUDP = false;
    uint32_t m_nPeerAddress = 0;
    int32_t m_nPeerPort = 0;
    bool m_bSslOut = false;
    TRef<IInetSocket> m_pIncoming;   // object lock for replacement; the step reads it
    TRef<IInetSocket> m_pOutgoing;
    TRef<ISocketStream> m_pInStream;
    TRef<ISocketStream> m_pOutStream;
    TRef<ISSLClientConnection> m_pTlsClient;
    TRef<IOrlimVPNBalancerClient> m_pBalancer;
    TRef<IOrlimVPNWaitingBank> m_pBank;
    std::u16string m_natTarget;      // where this connection parked its tunnel; empty: none
    int64_t m_nTotal = 0;            // object lock
    Time100ns m_tCreated = 0;
    Time100ns m_tLastActivity = 0;   // object lock
    bool m_bSleepWaker = false;
    bool m_bBeforeJob = false;       // StepBeforeJob runs (the accepting thread's only)
    bool m_bStartIdle = false;       // StepBeforeJob left the connection waiting for its sockets
    TRef<ISimpleThreadPollJob> m_pJob;
    TRef<CForwardPort> m_pForward;   // object lock
    // The forward that accepted the connection (a programmable one stays it when a header names
    // the target); fixed.
    const TRef<CForwardPort> m_pEntry;
    // Its chain of connections through the agent's forwards: set by the step before the first
    // connect (read by Finish under the object lock); the ends of its outgoing socket that the
    // chain knows (object lock); whether the connection is its chain's first, a client's.
    std::shared_ptr<const SForwardChain> m_pChain;
    std::shared_ptr<CForwardLoops> m_pChainLoops;  // where the chain's hops are known; with m_pChain
    std::vector<uint64_t> m_chainKeys;
    bool m_bChainRoot = false;
    bool m_bChainJoined = false;  // the step's only
    std::chrono::steady_clock::time_point m_tChainWait{};  // the step's only: when JoinChain began to wait
    std::atomic<int32_t> m_nPendingPort{0};  // the port of the connect under way NotePendingConnect noted
    // Reading the control header.
    std::string m_header;
    Time100ns m_tHeaderStart = TIME_UNSET;
    // A target named by a peer whose entry host is a name on a port of the agent's own listeners
    // (the step's only): that name, resolved before the connect; empty once resolved, or when the
    // target needs no resolving.
    std::u16string m_resolveEntry;
    bool m_bResolveToJudge = false;  // the entry is a routing server's name: judged, not rewritten
    bool m_bJudgeConnected = false;  // a peer named the target: the connection made is judged too
    // The connect, stepped: 0 not begun, 1 pinging, 2 random wait, 3 connecting, 4 waiting for a
    // tunnel, 5 a connect under way on the connection factory, 6 a direct TCP connect under way,
    // 7 the target's name being resolved on the executor, 8 an ssl-out target's TLS handshake.
    int32_t m_nConnectPhase = 0;
    // ssl-out (the step's only): the host text the handshake is given; whether the lookup under
    // way is that text's (not the entry's); whether the TCP socket wakes the job during the
    // handshake (otherwise the step looks again soon, as for a direct connect).
    std::u16string m_tlsHost;
    bool m_bTlsHostLookup = false;
    bool m_bHandshakeWaker = false;
    int32_t m_nPingTries = 0;
    Time100ns m_tDue = 0;
    Time100ns m_tConnectStart = 0;  // when the connect (its lookup first) began: a failure says how long it waited
    TRef<IInetSocket> m_pConnecting;  // object lock: the direct connect's socket until it is done
    int32_t m_nConnectWaitMs = 0;
    // What the connect's completion hands over; shared with the completion, which may come after
    // the connection has gone (then it closes the socket itself: bAbandoned).
    struct SConnectOutcome {
        CCriticalSection cs;
        bool bDone = false;
        bool bAbandoned = false;
        int32_t nResult = XRES_FAIL;  // phase 7: why no address was found
        TRef<IInetSocket> pSocket;
        uint32_t nAddress = 0;     // phase 7: the address resolved (network order), 0 for none
        TRef<ISleepWaker> pWaker;  // the job's
    };
    // A new outcome that wakes this connection's job; null without memory.
    std::shared_ptr<SConnectOutcome> NewConnectOutcome();
    std::shared_ptr<SConnectOutcome> m_pConnectOutcome;  // set and cleared by the step under the object lock
    // The pending connect's handle, under m_pConnectLock, so Kill can cancel it.
    TRef<ILock> m_pConnectLock;
    IAsyncOperation* m_pConnectHandleRaw = nullptr;  // counted; the connect's handle
};
