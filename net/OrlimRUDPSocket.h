// OrlimRUDPSocket.h: COrlimRUDPSocket, the socket of the first reliable-UDP protocol
// ("OrlimRUDPSocket", 175): a connecting socket, a listener, or a connection a listener made.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "kernel/IClassInfo.h"
#include "kernel/IEvent.h"
#include "kernel/Meters.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/InetSocketBase.h"
#include "net/OrlimRUDPSample.h"
#include "net/OrlimRUDPSender.h"
#include "net/UdpHandshake.h"

// A reliable, ordered byte stream (or a sequence of samples of up to 1358 bytes) between two nodes
// over UDP, behind IInetSocket. The layers below are the reliability object (which owns the
// channel, which owns the packet layer); the sender is the way out.
//
// Connecting: Connect binds one UDP socket, sends an Invite at once and every second until the
// InviteAck comes, for at most 6 s, reading the answers itself; once the connection stands the
// reader thread ("RUDP reader") and the reliability step start. AsyncConnect runs the same
// handshake as a task of the executor that holds no thread while it waits (UdpHandshake.h).
// Listening: Listen binds one UDP port read by the listener thread ("RUDP listener "); an Invite
// from a new address and port makes a connection (sharing the listener's UDP socket and sender)
// that waits in the accept queue for Accept. The accept queue holds at most the backlog (64 when
// the backlog is 0 or less); Invites from new peers beyond it are dropped unanswered, so a flood of
// Invites from forged sources costs no more than the backlog's connections.
// Closing: Close waits for what was written to be acknowledged (while the peer acknowledges
// something at least every 10 s, up to 2 min), then sends a FIN. After
// the peer's FIN the bytes that had arrived in order are still read; then reads report the end of
// stream, or XRES_SOCKETERROR when samples were known to be missing (a stream cut short is not
// reported as a clean end).
//
// Threads: callers (connect, read, write, accept, close); the reader or listener thread; per
// connection the packet layer's writer thread and the reliability object's step, on a thread of
// its own ("RUDP Sample") for a connecting socket or as a job of the listener's pool ("RUDP
// Socket", 2 to max(processors, 4) threads) for an accepted connection. Locks:
// the socket's object lock guards its members and is released around every wait and around the
// release of a thread; order: listener, connection, reliability object, packet layer, sender.
class COrlimRUDPSocket final : public CInetSocketBase,
                               public IOrlimRUDPSocket,
                               public IStatusComment,
                               public IFlushable,
                               public TClassInfo<IID_OrlimRUDPSocket, 0, 385>,
                               private ISimpleThreadCallback,
                               private IUdpConnector {
public:
    static constexpr int32_t kConnectGiveUpMs = 6000;
    static constexpr int32_t kInviteIntervalMs = 1000;
    static constexpr int32_t kUdpBufferBytes = 262144;
    static constexpr int32_t kDefaultBacklog = 64;
    static constexpr int32_t kCloseLingerMs = 10000;       // without any acknowledgement
    static constexpr int32_t kCloseLingerLimitMs = 120000;  // in all

    COrlimRUDPSocket() noexcept;
    ~COrlimRUDPSocket() override;

    void Destroy() override { CInetSocketBase::Destroy(); }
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
    int32_t Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) override;
    int32_t AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost, int32_t nPort,
                         int32_t nTimeoutMs) override;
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

    // ISocketAcceptor: the oldest new connection. XRES_OK with it; XRES_WOULDBLOCK when none waits
    // or the dead-hosts cache refused it; XRES_FAIL on a socket that is not listening.
    int32_t Accept(IInetSocket** ppSocket) override;
    // ICancelable: wakes readers, cancels a pending resolution and closes. XRES_OK.
    int32_t Cancel() override;
    // ISleepWakerHolder: a listener wakes pWaker whenever a new connection waits for Accept
    // (XRES_OK); a connection cannot wake sleepers (XRES_NOTAPPLICABLE).
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    bool IsReliableUdp() override { return true; }

    /// @name IOrlimRUDPSocket
    /// @{
    int32_t GetMaxPayload() override { return kRudpMaxSampleData; }
    int32_t SetLocalIP(uint32_t nAddress) override;
    int32_t SetWindow(int32_t nWindow, int32_t nWorldMs) override;
    int32_t WriteSample(int32_t nTag, const void* pData, int32_t nSize, bool bReliable) override;
    int32_t PollReadSample(int32_t* pnSize, int32_t* pnGap) override;
    int32_t ReadSample(void* pDest, int32_t* pnSize, int32_t* pnGap) override;
    int32_t GetRemoteEndpoint(uint32_t* pnAddress, int32_t* pnPort) override;
    int32_t SetDeadHostsKey(const char16_t* pKey) override;
    Time100ns GetIdleTime() override;
    /// @}

    // The address and port a connecting socket connects to; 0 and 0 for an accepted connection
    // (GetRemoteEndpoint tells its peer) and before Connect.
    void GetConnectTarget(uint32_t* pnAddress, int32_t* pnPort) noexcept;

    // IStatusComment: loss, input, the reliability statistics and the queues.
    void GetStatusComment(IWideString** ppOut) override;

    // IFlushable: sends what waits. XRES_WOULDBLOCK once the queue is empty; XRES_FAIL when not
    // connected.
    int32_t Flush() override;
    // Hands one received datagram to this connection: 0 data, 1 ignored, 25, 26, 27 (as the packet
    // layer); XRES_SOCKETERROR when the connection has no layers. *pnLost grows by lost packets.
    int32_t DispatchDatagram(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort, int32_t* pnLost);
    // Makes a new object a connection of the listener (shares its UDP socket and sender).
    [[nodiscard]] int32_t InitAccepted(IInetSocket* pUdp, const uint8_t* pInvite88,
                                       std::shared_ptr<COrlimRUDPSender> pSender, ISimpleThreadPoll* pPool);
    // True when only one reference to the object is left.
    bool IsLastReference() noexcept;
    // Connections in the listener's dictionary, and waiting for Accept (tests and statistics).
    int32_t GetConnectionCount();
    int32_t GetAcceptQueueLength();
    // Connections whose peer has sent nothing but Invites yet (half-open).
    int32_t GetHalfOpenCount();

    // Objects alive in the process (tests check that none is left).
    static int32_t LiveCount() noexcept;

    // Ends a handshake under way (or about to start) as a failure at its next look (an
    // asynchronous one looks at once); a connection that stands is left alone. The handle
    // AsyncConnect gives calls it.
    void CancelConnect() noexcept override;

private:
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Caller holds the object lock.
    bool HasReadyLocked() noexcept;
    int32_t DispatchLocked(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort, int32_t* pnLost);
    void CreateLayersLocked(uint32_t nPeerIp, uint16_t nPeerPort, bool bStartStep = true);
    // One datagram of a connecting or connected socket; with bNoWait nothing is waited for.
    int32_t ReadDatagram(bool bNoWait) noexcept;
    // The connect's set-up: binds, makes the sender and the layers (whose step waits) and the
    // invite. XRES_OK once the handshake may be stepped; else Connect's failure.
    int32_t BeginConnect(uint32_t nAddress, int32_t nPort, uint16_t nLocalPort) noexcept;
    // IUdpConnector: one look at the handshake and its end (Connect's result), the name
    // resolution of an asynchronous connect, and BeginConnect followed by the handshake as a task
    // of the executor.
    int32_t StepHandshake(int32_t* pnWaitMs) noexcept override;
    int32_t EndHandshake(int32_t nOutcome) noexcept override;
    int32_t StartHandshake(uint32_t nAddress, int32_t nPort, IDelegate* pCompletion) noexcept override;
    // Listener only.
    int32_t ListenerStep();
    int32_t DispatchNewSource(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort);
    void HousekeepingLocked(std::vector<TRef<IInetSocket>>& rDropped);
    void SetWake() noexcept;
    static uint64_t KeyOf(uint32_t nIp, uint16_t nPort) noexcept { return uint64_t(nPort) << 32 | nIp; }
    static Time100ns Now() noexcept;

    TRef<IInetSocket> m_pUdp;                       // created at construction; a listener's for accepted ones
    std::shared_ptr<COrlimRUDPSender> m_pSender;
    std::unique_ptr<COrlimRUDPSample> m_pSample;    // the reliability object; null before connect and after close
    TRef<IOrlimDeadHostsCache> m_pDeadHosts;
    TRef<IEvent> m_pWake;                           // set when data is ready and at close
    TRef<ISleepWaker> m_pAcceptWaker;               // a listener's: woken for every new connection
    TRef<ISimpleThreadOnThread> m_pThread;          // reader or listener thread
    TRef<ISimpleThreadPoll> m_pPool;                // listener and its connections: "RUDP Socket"
    bool m_bAccepted = false;
    bool m_bListening = false;
    bool m_bConnected = false;
    bool m_bFinReceived = false;
    bool m_bPeerClosed = false;
    bool m_bClosing = false;
    bool m_bClosed = false;                         // Close ran: the UDP socket is gone for good
    bool m_bHandshaking = false;                    // from BeginConnect to EndHandshake
    bool m_bConnectCancelled = false;               // CancelConnect came before a connection stood
    Time100ns m_tHandshakeStart = 0;
    Time100ns m_tLastInvite = TIME_UNSET;
    uint8_t m_aInvite[kRudpControlSize] = {};
    TRef<ISleepWaker> m_pHandshakeWaker;            // wakes an asynchronous handshake's task while it runs
    bool m_bBlocking = false;
    int32_t m_nTimeoutMs = 0;
    int32_t m_nWindow = 0;
    int32_t m_nWorld = 0;
    uint32_t m_nLocalIp = 0;
    uint16_t m_nLocalPort = 0;
    uint32_t m_nPeerIp = 0;
    uint16_t m_nPeerPort = 0;
    std::u16string m_sPeerText;                     // accepted connection: dotted peer address
    std::u16string m_sDeadHostsKey;
    Time100ns m_tLastDatagram = 0;
    Time100ns m_tLastStatistics = 0;
    CRateMeter m_InputMeter;
    std::vector<uint8_t> m_Leftover;                // user data that Read took but did not return yet
    size_t m_nLeftoverOffset = 0;
    std::vector<uint8_t> m_ReceiveBuffer;
    // Listener.
    int32_t m_nBacklog = kDefaultBacklog;
    std::map<uint64_t, TRef<IInetSocket>> m_Connections;  // key: peer port << 32 | peer IPv4
    std::deque<TRef<IInetSocket>> m_AcceptQueue;
    // Connections whose peer has sent nothing but Invites yet, with the time of the first: a
    // bounded number, each for a bounded time (OrlimRUDPListener.cpp).
    std::map<uint64_t, Time100ns> m_HalfOpen;
    Time100ns m_tLastHousekeeping = 0;
};
