// Rudp2Socket.h: COrlimRUDPSocket2, the socket of the second reliable-UDP protocol: a client, a
// listener, or a connection a listener accepted.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelegate.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ObjectBase.h"
#include "net/IConnectionLimits.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISocketAcceptor.h"
#include "net/Rudp2Fifo.h"
#include "net/Rudp2PacketSender.h"
#include "net/Rudp2Sample.h"
#include "net/UdpHandshake.h"

/// One connection runs over two UDP sockets, channel 0 (port p) and channel 1 (port p + 1); the
/// reliability work is the sample's (COrlimRUDPSample2). A client binds its own two sockets and
/// reads them on "RUDP reader 0"/"RUDP reader 1" (or as one job of the pool given by
/// SetThreadPool). A listener binds p and p + 1, reads them on "RUDP listener 0"/"RUDP listener 1",
/// routes datagrams to connections by source endpoint and makes a connection for each new
/// connection id; accepted connections send through the listener's sockets and sender and run as
/// jobs of its pool "RUDP Socket".
///
/// The object lock guards every field; waits on sockets and events, the handshake's sleep and the
/// stopping of threads and pools run with it left. m_csBuffers guards m_QueuedDatagrams and
/// m_FreeBuffers, which the listener's readers fill without taking a connection's lock. Lock order:
/// listener, connection, sample, channel, packet object.
class COrlimRUDPSocket2 final
    : public TLockableObject<IOrlimRUDPSocket2, ISocketAcceptor, ISleepWakerHolder, ICancelable, IFlushable,
                             IStatusComment, IConnectionLimits>,
      public TClassInfo<IID_OrlimRUDPSocket2, 0, 980>,
      private ISimpleThreadCallback,
      private IUdpConnector {
public:
    COrlimRUDPSocket2() noexcept;

    void Destroy() override { DeletingDestructor(EDeleteFlags_Free); }
    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IInetSocket
    /// @{
    int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) override;
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress, int32_t* pnFromPort) override;
    int32_t PollRead(int32_t* pnAvailable, bool bImmediate) override;
    int32_t WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) override;
    int32_t PollWrite(int32_t* pnReady) override;
    int32_t Close() override;
    bool IsConnected() override;
    int32_t SetTimeout(int32_t nMs) override;
    int32_t AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost, int32_t nPort,
                         int32_t nTimeoutMs) override;
    int32_t Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) override;
    int32_t ConnectHost(const char16_t* pHost, int32_t nPort) override;
    int32_t Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) override;
    int32_t SocketOption(int32_t nSelector, int32_t nValue) override;
    bool GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) override;
    bool JoinMulticastGroup(uint32_t, uint32_t, uint32_t) override { return false; }
    bool LeaveMulticastGroup(uint32_t, uint32_t) override { return false; }
    int32_t SetBlocking(bool bBlocking) override;
    uint32_t GetIPByHost(const char* szHost) override;
    void GetHostName(INarrowString** ppOut) override;
    int32_t WriteGather(const void* const*, const int32_t*, int32_t) override { return XRES_NOTIMPL; }
    /// @}

    /// @name IOrlimRUDPSocket2
    /// @{
    int32_t GetMaxPayload() override;
    int32_t SetLocalIP(uint32_t nAddress) override;
    int32_t SetWindow(uint32_t nWindow, uint32_t nWorld) override;
    int32_t WriteSample(int32_t nChannel, const uint8_t* pData, int32_t nLength, bool bReliable) override;
    int32_t PollReadSample(int32_t* pnSize, int32_t* pnExtra) override;
    int32_t ReadSample(uint8_t* pBuffer, int32_t* pnSize, int32_t* pnExtra) override;
    void GetRemoteAddress(uint32_t* pnAddress, int32_t* pnPort) override;
    void SetDeadHostsKey(const char16_t* pKey) override;
    Time100ns GetIdleTime() override;
    void GetSettings(RUDPSettings2* pOut) override;
    void SetSettings(const RUDPSettings2* pIn) override;
    void GetWorldTimes(Time100ns* pOut) override;
    int32_t InterruptWait() override;
    void SetThreadPool(ISimpleThreadPoll* pPool) override;
    void GetStatusText(IWideString** ppOut) override;
    /// @}

    int32_t Accept(IInetSocket** ppSocket) override;
    /// The limits this listener's peers meet (IConnectionLimits).
    int32_t SetConnectionLimits(const SDeadHostsLimits* pLimits) override;
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    void GetSleepWaker(ISleepWaker** ppOut) override;
    int32_t Cancel() override;  // CancelAction
    int32_t Flush() override;
    void GetStatusComment(IWideString** ppOut) override;
    /// Writes the statistics text to the main log. 0.
    int32_t Ping();

    /// @name The class's own operations
    /// @{
    /// Handles one datagram as a connection (or, on a listener, routes it).
    int32_t DispatchDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                             uint32_t nPort, bool bFromHoldBack) noexcept;
    /// Makes this new object a connection accepted on the listener's sockets and sender.
    int32_t AttachConnection(IInetSocket* pSocket0, IInetSocket* pSocket1, const RUDPControl2& invite,
                             COrlimRUDPPacketSender2* pSender, ISimpleThreadPoll* pPool) noexcept;
    uint64_t GetConnectionId() noexcept;
    void SetConnectionId(uint64_t nId) noexcept;
    /// Hands a datagram to an accepted connection without its lock (copied into a pooled buffer).
    int32_t QueueDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress, uint32_t nPort) noexcept;
    void GetChannel1Address(uint32_t* pnAddress, int32_t* pnPort) noexcept;
    /// The address and channel-0 port a connecting socket connects to (its second channel goes to
    /// the port after); 0 and 0 for an accepted connection, before Connect and once closed.
    void GetConnectTarget(uint32_t* pnAddress, int32_t* pnPort) noexcept;
    /// Negotiation: the smaller packet size (0 -> 1372) and gop, flags or-ed; the rest the target's.
    static void MergeSettings(RUDPSettings2* pTarget, const RUDPSettings2& own) noexcept;
    /// Removes connections that are no longer connected (at most once a second unless bForce).
    void CheckAliveSockets(bool bForce) noexcept;
    /// The most connections a listener holds that Accept has not taken yet, half-open ones
    /// included (the backlog of a TCP listener): each costs a sample and buffers, and invites are
    /// trivially forged. Room for a few hundred clients that connect at once: a half-open entry
    /// that gives way to a newer one before its client answered makes that client invite again,
    /// and with 64 a burst of 200 clients kept evicting each other.
    static constexpr int32_t kMaxUnaccepted = 256;
    /// A connection is half-open from its first invite until its client answers the
    /// acknowledgements of both invites (with any datagram but an invite): a forged invite's
    /// source never does. Until then it runs on the listener's readers and costs no thread or
    /// pool job of its own, is not offered to Accept, and goes silently after this long (a
    /// client's handshake gives up after 10 s, and one that still invites then starts anew).
    static constexpr Time100ns kHalfOpenLifetime = 100000000;  // 10 s
    /// Close waits for everything written to be acknowledged. A slow peer is waited for: the
    /// wait gives up only once no fragment has been acknowledged and no report of the peer has
    /// come for kCloseLingerMs (the peer is gone), or no fragment for kCloseLingerLimitMs while
    /// the peer still reports (it lives but takes nothing), or when the connection is given up.
    static constexpr int32_t kCloseLingerMs = 10000;
    static constexpr int32_t kCloseLingerLimitMs = 120000;
    /// Connections made from invites that Accept has not taken yet, and all made so far (listener).
    int32_t GetUnacceptedCount() noexcept;
    int64_t GetConnectionsMade() noexcept;
    /// Connections waiting in the accept queue, and connections known by address (listener).
    int32_t GetAcceptQueueLength() noexcept;
    int32_t GetConnectionCount() noexcept;
    /// Bytes of rejected datagrams so far.
    int64_t GetTrashCount() noexcept;
    /// Local ports of the two channels.
    void GetLocalPorts(int32_t* pnPort0, int32_t* pnPort1) noexcept;
    /// @}

    /// Ends a client handshake that is under way (or about to start) as a failed one, at its next
    /// look (an asynchronous one looks at once); a connection that stands is left as it is. The
    /// handle AsyncConnect gives calls it, so cancelling a connect that has started ends it too.
    void CancelConnect() noexcept override;

    /// A new random connection id from the operating system's random source.
    static uint64_t MakeRUDPConnectionId() noexcept;
    /// The object behind a socket interface of this class.
    static COrlimRUDPSocket2* From(IOrlimRUDPSocket2* p) noexcept { return static_cast<COrlimRUDPSocket2*>(p); }

private:
    ~COrlimRUDPSocket2() override;

    // One held or queued datagram.
    struct SHeldDatagram {
        int32_t nChannel = 0;
        uint32_t nAddress = 0;
        uint32_t nPort = 0;
        std::vector<uint8_t> bytes;
    };
    // A connection id's record on a listener: the invite heard on each channel and the connection.
    struct SEndpointSlot {
        bool bFilled = false;
        RUDPControl2 invite;
        uint32_t nAddress = 0;
        uint32_t nPort = 0;
    };
    struct SConnectionEntry {
        SEndpointSlot slots[2];
        TRef<IOrlimRUDPSocket2> pConnection;
        std::vector<uint64_t> extraKeys;  // further addresses that joined this id
        bool bAccepted = false;           // Accept has handed it out (or the dead-hosts cache refused it)
        bool bAnswered = false;           // its client answered: no longer half-open
        Time100ns tMade = 0;              // kernel clock when the first invite made it
    };
    // A half-open connection in the order they were made; an item whose entry has a newer time is
    // stale (the id came again after its first connection went).
    struct SHalfOpen {
        uint64_t nId = 0;
        Time100ns tMade = 0;
    };

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    // One read of one channel's socket; with bNoWait (or a pool's job) nothing is waited for.
    int32_t ReadChannel(int32_t nChannel, bool bNoWait = false) noexcept;
    // The client connect's set-up: binds, makes the sender and the sample (whose threads wait) and
    // prepares the invite. XRES_OK once the handshake may be stepped; else Connect's failure.
    int32_t BeginConnect(uint32_t nAddress, int32_t nPort, uint16_t nLocalPort) noexcept;
    // IUdpConnector: one look at the client handshake and its end (Connect's result), the name
    // resolution of an asynchronous connect, and BeginConnect followed by the handshake as a task
    // of the executor.
    int32_t StepHandshake(int32_t* pnWaitMs) noexcept override;
    int32_t EndHandshake(int32_t nOutcome) noexcept override;
    int32_t StartHandshake(uint32_t nAddress, int32_t nPort, IDelegate* pCompletion) noexcept override;
    // Starts the client's readers: two threads, or a job of the pool given by SetThreadPool.
    void StartReadersLocked() noexcept;
    int32_t DispatchAsListener(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                               uint32_t nPort) noexcept;
    void SetPeerAddresses(const SEndpointSlot& slot0, const SEndpointSlot& slot1) noexcept;
    // Forgets a connection of this listener; with bClose it is closed too.
    void RemoveConnection(uint64_t nId, bool bClose = true) noexcept;
    // Caller holds the object lock. Makes room for one more unaccepted connection, removing the
    // oldest half-open ones when the limit is reached; false when the room cannot be made.
    bool MakeRoomForConnectionLocked() noexcept;
    // Caller holds the object lock. The oldest entry still half-open (items that moved on are
    // dropped); m_ConnectionsById.end() when none is.
    std::unordered_map<uint64_t, SConnectionEntry>::iterator OldestHalfOpenLocked() noexcept;
    // Caller holds the object lock. Removes the half-open connections older than their lifetime.
    void ExpireHalfOpenLocked() noexcept;
    // Caller holds the (listener's) object lock. A datagram from an endpoint of a half-open
    // connection, handled on the reader's thread; a datagram that answers both acknowledgements
    // starts the connection and offers it to Accept.
    void DispatchHalfOpenLocked(const TRef<IOrlimRUDPSocket2>& pConnection, int32_t nChannel, const uint8_t* pData,
                                int32_t nLength, uint32_t nAddress, uint32_t nPort) noexcept;
    // A connection a listener made, once its client has answered: its service step, writer and
    // (without flag 2) its pool job start. Nothing when it runs already or was closed.
    void StartServing() noexcept;
    // True once StartServing ran (a connection a listener made); read without the lock.
    bool IsServing() const noexcept { return m_bServing.load(std::memory_order_acquire); }
    bool IsConnectedLocked() noexcept;
    // The peer sent its FIN after a connection: what came before it may still be read.
    bool IsPeerEndedLocked() noexcept;
    // The same, taking the lock.
    bool IsPeerEnded() noexcept;
    // What a read answers once everything before the peer's FIN was read: XRES_ENDOFSTREAM, or
    // XRES_SOCKETERROR when messages were still missing.
    int32_t EndOfStreamLocked() noexcept;
    // Waits a bounded time for the peer to acknowledge everything written (Close's first part).
    void LingerUntilAcknowledged() noexcept;
    int32_t WaitReadInt(int32_t* pnAvailable, int32_t nMs) noexcept;
    void DrainHeldDatagrams() noexcept;
    void WakeWaiters() noexcept;
    void AppendStatistics(CStringBuilder& text) noexcept;
    void ReleaseUdpSockets() noexcept;
    // A source endpoint as heard on one channel: the channel is part of the key, since a port a
    // client used for one channel may later be another client's port for the other channel.
    static uint64_t EndpointKey(int32_t nChannel, uint32_t nAddress, uint32_t nPort) noexcept {
        return (uint64_t(nChannel & 1) << 48) | (uint64_t(nAddress) << 16) | (nPort & 0xFFFF);
    }
    // True when the datagram is an invite whose connection id differs from pConnection's: the
    // endpoint now belongs to a new client (the old one's socket is gone and its port reused).
    static bool IsInviteOfAnotherId(const uint8_t* pData, int32_t nLength, IOrlimRUDPSocket2* pConnection) noexcept;
    // Caller holds the object lock. The endpoint nKey no longer leads to pConnection: when it is
    // one of the connection's two endpoints the connection ends silently (its client has left),
    // when it is a further address only that address goes.
    void ReleaseStaleEndpointLocked(uint64_t nKey, IOrlimRUDPSocket2* pConnection) noexcept;
    // A connection whose peer has left for good: it ends as after a FIN, sending none itself.
    void ForgetPeer() noexcept;
    // An accepted connection whose listener has closed: it sent and received through the
    // listener's sockets, so it can carry nothing more. It is given up at once (not connected,
    // reads and writes fail) instead of looking connected until its silence limit.
    void LoseListener() noexcept;
    bool IsListener() const noexcept { return m_bListener; }

    TRef<IInetSocket> m_pUdpSocket[2];
    bool m_bSharedSockets = false;
    uint32_t m_nBindPort[2] = {0, 0};
    uint32_t m_nLocalPort[2] = {0, 0};
    uint32_t m_nLocalIP = 0;
    uint32_t m_nRemoteIP = 0;
    uint32_t m_nRemotePort = 0;
    uint64_t m_nConnectionId = 0;
    RUDPConnectionParams2 m_Params;
    TRef<COrlimRUDPPacketSender2> m_pPacketSender;
    std::shared_ptr<COrlimRUDPSample2> m_pSample;
    bool m_bEndOfStream = false;
    bool m_bFinReceived = false;
    bool m_bClosed = false;
    bool m_bConnected = false;
    bool m_bAckReceived[2] = {false, false};
    bool m_bWakeRequest = false;
    bool m_bBlocking = true;
    bool m_bListener = false;
    bool m_bConnectCancelled = false;  // CancelConnect came before a connection stood
    bool m_bCutLogged = false;         // a stream cut short by the peer's FIN was logged
    std::atomic<int64_t> m_nBytesWritten{0};  // bytes Write took (the stream view)
    std::atomic<int64_t> m_nBytesRead{0};     // bytes Read gave out
    // The client handshake: under way from BeginConnect to EndHandshake.
    bool m_bHandshaking = false;
    Time100ns m_tHandshakeStart = 0;
    Time100ns m_tHandshakeLimit = 0;
    Time100ns m_tInviteRetry = 0;
    Time100ns m_tLastInvite = TIME_UNSET;
    uint16_t m_nHandshakeLocalPort = 0;
    uint8_t m_Invite[kRudp2ControlSize] = {};
    TRef<ISleepWaker> m_pHandshakeWaker;  // wakes an asynchronous handshake's task while it runs
    int32_t m_nTimeoutMs = 0;
    CPeriodTimer m_ReceiveTimer;
    CPeriodTimer m_AliveCheckTimer;
    CRateMeter m_InMeter[2];
    CRateMeter m_TrashMeter;
    std::vector<uint8_t> m_RecvBuffer[2];
    std::vector<uint8_t> m_ReadAhead;
    CCriticalSection m_csBuffers;
    std::vector<std::vector<uint8_t>> m_FreeBuffers;  // m_csBuffers
    TRudp2Fifo<SHeldDatagram> m_QueuedDatagrams;      // m_csBuffers
    TRef<ISimpleThreadPoll> m_pJobPoolForQueue;       // m_csBuffers: m_pJobPool as QueueDatagram sees it
    TRudp2Fifo<SHeldDatagram> m_HeldDatagrams;
    int64_t m_nHeldBytes = 0;
    // Listener records.
    std::unordered_map<uint64_t, TRef<IOrlimRUDPSocket2>> m_ConnectionsByAddress;
    std::unordered_map<uint64_t, SConnectionEntry> m_ConnectionsById;
    TRudp2Fifo<TRef<IOrlimRUDPSocket2>> m_AcceptQueue;
    // Connections made from invites and not yet taken by Accept, and the ids of those with one
    // channel heard, oldest first (ids that have moved on are skipped when met).
    bool m_bOwnLimits = false;  // m_Limits apply instead of the dead-hosts cache's own
    SDeadHostsLimits m_Limits;
    int32_t m_nUnaccepted = 0;
    int64_t m_nConnectionsMade = 0;
    TRudp2Fifo<SHalfOpen> m_HalfOpenIds;
    std::atomic<bool> m_bServing{false};  // see IsServing
    std::u16string m_PeerIPText;
    uint32_t m_nPeerPort = 0;
    TRef<ISimpleThreadOnThread> m_pThread[2];
    TRef<ISimpleThreadPoll> m_pListenerPool;
    TRef<ISimpleThreadPoll> m_pJobPool;
    TRef<ISimpleThreadPoll> m_pExternalPool;
    std::u16string m_DeadHostsKey;
    TRef<IEvent> m_pWaitEvent;
    TRef<ISleepWaker> m_pSleepWaker;
    // The reader callbacks of the two threads: each knows its channel.
    class CReader final : public ISimpleThreadCallback {
    public:
        COrlimRUDPSocket2* m_pOwner = nullptr;
        int32_t m_nChannel = 0;
        int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    };
    CReader m_Reader[2];
};
