// PosixSocket.h: IPv4 TCP and UDP sockets on the POSIX socket calls, errno mapped to XRES_ codes.
#pragma once
#include <cstdint>

// Every socket made here is non-blocking and closed on exec. Addresses are IPv4 values holding
// the octets in network order in memory (the first octet in the lowest byte); ports are host-order
// integers. Each function maps errno to an XRES_ code once (MapSocketError), so the layers above
// never see errno; LastSocketError gives the raw number for their log lines.
//
// Stateless: every function takes the descriptor it works on and may be called from any thread.
class CPosixSocket {
public:
    /// @name Creation and set-up
    /// @{
    // A new non-blocking TCP or UDP socket into *pnFd. XRES_OK; XRES_NODESCRIPTORS (fd -1) when the
    // process or the system has no descriptor (or buffer) left; XRES_SOCKETERROR (fd -1) otherwise.
    [[nodiscard]] static int32_t OpenTcp(int* pnFd) noexcept;
    [[nodiscard]] static int32_t OpenUdp(int* pnFd) noexcept;
    // SO_REUSEADDR, SO_BROADCAST and IP_MULTICAST_LOOP on (best effort callers may ignore).
    [[nodiscard]] static int32_t SetReuseAddress(int nFd) noexcept;
    [[nodiscard]] static int32_t SetBroadcast(int nFd, bool bOn) noexcept;
    [[nodiscard]] static bool GetBroadcast(int nFd) noexcept;
    [[nodiscard]] static int32_t SetMulticastLoop(int nFd, bool bOn) noexcept;
    // IP_MULTICAST_TTL, a one-byte option.
    [[nodiscard]] static int32_t SetMulticastTtl(int nFd, uint8_t nTtl) noexcept;
    // SO_SNDBUF (bSend) or SO_RCVBUF: the size the system reports, -1 on failure. The system
    // reports twice the size set (it keeps room for its own bookkeeping).
    [[nodiscard]] static int32_t GetBufferSize(int nFd, bool bSend) noexcept;
    [[nodiscard]] static int32_t SetBufferSize(int nFd, bool bSend, int32_t nBytes) noexcept;
    // SO_LINGER {on, 0}: closing then resets the connection.
    [[nodiscard]] static int32_t SetLingerReset(int nFd) noexcept;
    /// @}

    /// @name Addresses and connections
    /// @{
    // bind() to (address, port). XRES_OK or the mapped error.
    [[nodiscard]] static int32_t Bind(int nFd, uint32_t nAddress, int32_t nPort) noexcept;
    // Starts connect(): XRES_OK when connected at once, XRES_WOULDBLOCK while it is in progress,
    // else the mapped error.
    [[nodiscard]] static int32_t StartConnect(int nFd, uint32_t nAddress, int32_t nPort) noexcept;
    // The outcome of a finished non-blocking connect (SO_ERROR): XRES_OK or the mapped error.
    [[nodiscard]] static int32_t ConnectOutcome(int nFd) noexcept;
    // listen() with the backlog. XRES_OK or XRES_SOCKETERROR.
    [[nodiscard]] static int32_t Listen(int nFd, int32_t nBacklog) noexcept;
    // accept4() non-blocking: XRES_OK with the new descriptor and the peer; XRES_WOULDBLOCK when
    // none waits; XRES_NODESCRIPTORS when the process or system has no descriptor (or buffer) for
    // it; XRES_FAIL otherwise.
    [[nodiscard]] static int32_t Accept(int nFd, int* pnNewFd, uint32_t* pnAddress, int32_t* pnPort) noexcept;
    // getsockname(): XRES_OK or the mapped error.
    [[nodiscard]] static int32_t GetLocalAddress(int nFd, uint32_t* pnAddress, int32_t* pnPort) noexcept;
    // shutdown() of both directions: wakes a thread blocked in poll() on the descriptor, which a
    // plain close() does not.
    static void ShutdownBoth(int nFd) noexcept;
    // shutdown() of the receiving side only: wakes a thread blocked in poll() for reading (reads
    // find the end from then on) while sending goes on.
    static void ShutdownReceive(int nFd) noexcept;
    // shutdown() of the sending side only: the peer reads the end, receiving goes on.
    static void ShutdownSend(int nFd) noexcept;
    static void Close(int nFd) noexcept;
    /// @}

    /// @name Data
    /// @{
    // send() with MSG_NOSIGNAL (a closed peer must give an error, not SIGPIPE). *pnSent = bytes.
    [[nodiscard]] static int32_t Send(int nFd, const void* pData, int32_t nSize, int32_t* pnSent) noexcept;
    [[nodiscard]] static int32_t SendTo(int nFd, const void* pData, int32_t nSize, uint32_t nAddress, int32_t nPort,
                                        int32_t* pnSent) noexcept;
    // recv(): XRES_OK with *pnGot bytes (0 at an orderly end), or the mapped error.
    [[nodiscard]] static int32_t Recv(int nFd, void* pBuffer, int32_t nSize, int32_t* pnGot) noexcept;
    // recvfrom(): one datagram (possibly empty) and its sender.
    [[nodiscard]] static int32_t RecvFrom(int nFd, void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnAddress,
                                          int32_t* pnPort) noexcept;
    // FIONREAD: bytes waiting (a stream) or the size of the next datagram.
    [[nodiscard]] static int32_t BytesAvailable(int nFd, int32_t* pnBytes) noexcept;
    /// @}

    /// @name Waiting
    /// @{
    // Waits up to nTimeoutMs (0: a test without waiting) for readability (bRead) or writability.
    // 1 when ready, 0 when the time ran out, or the mapped error; *pbError tells that the socket
    // reported an error (for a write wait also a hang-up); *pbPeerClosed (read waits) that the peer
    // shut its side down. Either may be null.
    [[nodiscard]] static int32_t WaitReady(int nFd, bool bRead, int32_t nTimeoutMs, bool* pbError,
                                           bool* pbPeerClosed = nullptr) noexcept;
    /// @}

    /// @name Multicast (IPv4 group memberships)
    /// @{
    [[nodiscard]] static int32_t JoinGroup(int nFd, uint32_t nGroup, uint32_t nSource, uint32_t nInterface) noexcept;
    [[nodiscard]] static int32_t LeaveGroup(int nFd, uint32_t nGroup, uint32_t nSource, uint32_t nInterface) noexcept;
    /// @}

    /// @name Names
    /// @{
    // The first IPv4 address getaddrinfo() gives for szHost, 0 when none.
    [[nodiscard]] static uint32_t ResolveIPv4(const char* szHost) noexcept;
    // The machine's host name into pBuffer (NUL-terminated, cut to fit); empty on failure.
    static void GetHostName(char* pBuffer, int32_t nCapacity) noexcept;
    /// @}

    // The one mapping from an errno value to a result code.
    [[nodiscard]] static int32_t MapSocketError(int nErrno) noexcept;
    // errno of the calling thread's last failed call.
    [[nodiscard]] static int LastSocketError() noexcept;
};
