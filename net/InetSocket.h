// InetSocket.h: CInetSocket, the IPv4 TCP and UDP socket ("InetSocket", 149).
#pragma once
#include <vector>

#include "core/IStatusComment.h"
#include "kernel/IClassInfo.h"
#include "kernel/Meters.h"
#include "net/InetSocketBase.h"
#include "net/ISocketWaiter.h"

// Every OS socket is non-blocking; blocking mode is a flag of this object that makes reads and
// read polls wait up to the time-out in poll(). Waits release the object lock, so Close from
// another thread runs during a wait: it shuts the socket down (which wakes the waiting poll) and
// closes the descriptor at once, or, while a call works on it outside the lock (a CHandleHold),
// when the last such call leaves. So a connection's descriptor goes with its end, and no thread
// ever uses a number the system may have given to another socket since.
//
// Answers, besides the base's parts, IStatusComment (316), ISocketWaiterFactory (1441) and its
// class information (19 only: a new socket per creation).
//
// The object lock guards the handle, flags, meters and the listener link. Connect, GetAddress,
// SocketOption, IsConnected and the multicast calls take no lock: one socket is not connected from
// two threads at once.
class CInetSocket final : public CInetSocketBase,
                          public IStatusComment,
                          public ISocketWaiterFactory,
                          public TClassInfo<IID_InetSocket, 0, 799> {
public:
    // A created socket: no handle yet, meters with a 20-s window.
    CInetSocket() noexcept;
    ~CInetSocket() override;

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
    int32_t Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) override;
    int32_t SocketOption(int32_t nSelector, int32_t nValue) override;
    bool GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) override;
    bool JoinMulticastGroup(uint32_t nGroup, uint32_t nSource, uint32_t nInterface) override;
    bool LeaveMulticastGroup(uint32_t nGroup, uint32_t nSource) override;
    int32_t SetBlocking(bool bBlocking) override;
    void GetHostName(INarrowString** ppOut) override;
    int32_t WriteGather(const void* const* ppPieces, const int32_t* pnLengths, int32_t nCount) override;
    /// @}

    // ISocketAcceptor: takes one waiting connection; the dead-hosts guard may refuse it (XRES_OK
    // with a null socket; the refused socket goes to the guard's garbage).
    int32_t Accept(IInetSocket** ppSocket) override;
    // ICancelable: marks the socket cancelled for good, cancels a pending resolution, closes.
    int32_t Cancel() override;
    // IStatusComment: "out: <meter>, input: <meter>".
    void GetStatusComment(IWideString** ppOut) override;
    // ISocketWaiterFactory: "Win32.InetSocket", 63 sockets per waiter, epoll waiters.
    const char16_t* GetPlatformName() override { return u"Win32.InetSocket"; }
    int32_t GetWaiterCapacity() override { return 63; }
    void CreateWaiter(ISocketWaiter** ppOut) override;

    bool SupportsSleepWaker() override { return true; }
    HostResolveFn ResolveHostInt() const override;

    // A hold on the descriptor for work on it outside the object lock (a wait, a system call): a
    // Close meanwhile shuts the socket down at once but leaves the number open until the last
    // hold goes, and the hold's Fd() stays the number it took. Fd() is -1 when the socket had no
    // descriptor. Holds are short: they last one call.
    class CHandleHold {
    public:
        explicit CHandleHold(CInetSocket* pSocket) noexcept;
        ~CHandleHold();
        CHandleHold(const CHandleHold&) = delete;
        CHandleHold& operator=(const CHandleHold&) = delete;
        int Fd() const noexcept { return m_nFd; }

    private:
        CInetSocket* m_pSocket;
        int m_nFd = -1;
    };

    // The OS descriptor, -1 when none (for tests and the platform's own waiters). The number is
    // only safe to use under a CHandleHold.
    int GetHandle() noexcept;
    // Ends sending on a stream (the peer reads the end) while receiving goes on; nothing without
    // a descriptor.
    void ShutdownSend() noexcept;
    // The peer a datagram socket sends to (set by Connect), or a stream socket connects to; 0 and
    // 0 before any.
    void GetRemote(uint32_t* pnAddress, int32_t* pnPort) noexcept;
    // Ends receiving, also for a datagram socket: a thread waiting to read (WaitRead) returns at
    // once, and every later wait finds the end; writes go on. For an owner about to join the
    // thread that reads the socket, before the socket's Close.
    void ShutdownReceive() noexcept;
    // Sends up to nCount bytes of the open file nFileFd from *pnOffset on a connected stream socket,
    // through the kernel (no copy through this process), without waiting: *pnSent receives what
    // went and *pnOffset moves past it. XRES_OK with bytes sent; XRES_OK with none when the file
    // ends before its offset (a file that shrank); XRES_TIMEOUT when the socket is full; a
    // failure (XRES_NOTREADY without a socket, XRES_INVALIDARG for a datagram socket or bad
    // arguments, XRES_SOCKETERROR when the connection or the file fails).
    int32_t SendFile(int nFileFd, int64_t* pnOffset, int64_t nCount, int64_t* pnSent);
    // A TCP connect that holds no thread while it runs: StartStreamConnect opens the socket and
    // starts the connect (XRES_OK when it is done at once, XRES_WOULDBLOCK while it runs, or a
    // failure); FinishStreamConnect looks without waiting (XRES_WOULDBLOCK while it runs, XRES_OK
    // once connected, or the failure). A connected socket is registered for wakes as by Connect.
    int32_t StartStreamConnect(uint32_t nAddress, int32_t nPort);
    int32_t FinishStreamConnect();
    // The next Close resets the connection (SO_LINGER 0: what the system has not sent yet is
    // dropped) instead of closing it in order, after everything written, with a FIN. For a
    // connection that is killed rather than ended.
    void ResetOnClose() noexcept;
    // Socket objects alive in the process, and descriptors closed but not yet released to the
    // system (a Close that waits for a call under way on the descriptor): both 0 once every
    // socket is gone.
    static int32_t LiveCount() noexcept;
    static int32_t PendingCloseCount() noexcept;

private:
    // An accepted socket: open, connected, registered with the sleep-waker manager.
    CInetSocket(int nFd, uint32_t nPeerAddress, int32_t nPeerPort, CInetSocket* pListener) noexcept;
    void BindParts() noexcept;
    // The readability test of both read polls, waiting up to nWaitMs.
    int32_t TestReadable(int32_t* pnAvailable, int32_t nWaitMs);
    // The wait of PollRead: none when immediate or non-blocking, else the time-out.
    int32_t PollWaitMs(bool bImmediate) noexcept;
    // A socket error as a result code (logged when it has no code of its own).
    static int32_t GetXResult(int32_t nMapped) noexcept;
    void LearnLocalPort() noexcept;
    // A stream connect that completed: connected, local port learnt, registered for wakes.
    void CompleteStreamConnect(int nFd) noexcept;
    // Read on a stream socket.
    int32_t ReadStream(void* pBuffer, int32_t nSize, int32_t* pnGot, bool bBlocking);
    // Registers nFd for wakes when it is still the socket's descriptor (a Close from another
    // thread may have come first, and its unregistration must stand).
    void RegisterIfCurrent(int nFd) noexcept;

    int m_hSocket = -1;
    int32_t m_nHandleHolds = 0;          // CHandleHolds alive on this socket
    std::vector<int> m_HeldClosed;       // descriptors closed while held: the last hold closes them
    int32_t m_nTimeoutMs = 0;
    bool m_bConnected = false;
    bool m_bCancelled = false;
    bool m_bBlocking = false;
    bool m_bCreatedLocally = true;
    bool m_bResetOnClose = false;
    int32_t m_nType = ESockType_Stream;   // 0 or 1 after Connect
    uint32_t m_nRemoteAddress = 0;
    int32_t m_nRemotePort = 0;
    uint16_t m_nLocalPort = 0;
    bool m_bGuarded = false;             // accepted socket admitted by the guard: tell it at close
    uint32_t m_nGuardedPeer = 0;         // the address admitted (its dotted text is the guard's key)
    int32_t m_nConnections = 0;          // listening socket: live accepted sockets; -1 on accepted ones
    TRef<IInetSocket> m_pListener;       // accepted socket: the listening socket that took it
    CRateMeter m_InputMeter;
    CRateMeter m_OutputMeter;
};
