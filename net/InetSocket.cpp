// InetSocket.cpp: the IPv4 TCP and UDP socket on the platform's POSIX layer.
#include "net/InetSocket.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "kernel/KernelLog.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"
#include "net/InetSocketSleepWaker.h"
#include "net/IOrlimDeadHostsCache.h"
#include "platform/PosixSocket.h"

namespace {

constexpr Time100ns kCreatedMeterWindow = 200000000;  // 20 s
constexpr int32_t kDefaultConnectWaitMs = 10000;
constexpr int32_t kDatagramReadSize = 65536;

uint8_t FirstOctet(uint32_t nAddress) noexcept { return uint8_t(nAddress & 0xFF); }
uint8_t LastOctet(uint32_t nAddress) noexcept { return uint8_t(nAddress >> 24); }

// True for 224.0.1.0 to 239.255.255.255 (224.0.0.x is link-local and never joined).
bool IsJoinableGroup(uint32_t nGroup) noexcept {
    const uint32_t nHost = (uint32_t(FirstOctet(nGroup)) << 24) | (uint32_t((nGroup >> 8) & 0xFF) << 16) |
                           (uint32_t((nGroup >> 16) & 0xFF) << 8) | LastOctet(nGroup);
    return nHost - 0xE0000100u < 0x0FFFFF00u;
}

std::atomic<int32_t> g_nLiveSockets{0};
std::atomic<int32_t> g_nPendingCloses{0};

// What a socket that could not be opened reports: the lack of descriptors in its own words, since
// it is no fault of the target's; any other failure as a socket error.
int32_t OpenFailure(int32_t nOpen) noexcept { return nOpen == XRES_NODESCRIPTORS ? XRES_NODESCRIPTORS : XRES_SOCKETERROR; }

// Reads away what the peer sent that nobody read (a bounded amount), then closes nFd: unread bytes
// would make the system reset the connection at the close, dropping what it has not sent yet.
// Every descriptor a Close takes passes here exactly once.
void DrainAndClose(int nFd) noexcept {
    char drain[4096];
    int32_t nGot = 0;
    for (int32_t i = 0; i < 64 && CPosixSocket::Recv(nFd, drain, int32_t(sizeof(drain)), &nGot) == XRES_OK && nGot > 0;
         ++i) {
    }
    CPosixSocket::Close(nFd);
    g_nPendingCloses.fetch_sub(1);
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------------

void CInetSocket::BindParts() noexcept {
    BindExtraPart(static_cast<IStatusComment*>(this));
    BindExtraPart(static_cast<ISocketWaiterFactory*>(this));
    BindExtraPart(static_cast<ISharedClassInfo*>(this));
}

int32_t CInetSocket::LiveCount() noexcept { return g_nLiveSockets.load(); }
int32_t CInetSocket::PendingCloseCount() noexcept { return g_nPendingCloses.load(); }

CInetSocket::CInetSocket() noexcept {
    g_nLiveSockets.fetch_add(1);
    BindParts();
    m_InputMeter.SetWindow(kCreatedMeterWindow);
    m_OutputMeter.SetWindow(kCreatedMeterWindow);
}

CInetSocket::CInetSocket(int nFd, uint32_t nPeerAddress, int32_t nPeerPort, CInetSocket* pListener) noexcept
    : m_hSocket(nFd),
      m_bConnected(true),
      m_bCreatedLocally(false),
      m_nRemoteAddress(nPeerAddress),
      m_nRemotePort(nPeerPort),
      m_nConnections(-1),
      m_pListener(pListener) {
    g_nLiveSockets.fetch_add(1);
    BindParts();
}

CInetSocket::~CInetSocket() {
    (void)Cancel();
    (void)Close();
    // No hold outlives its call, and a call holds a reference: nothing is left here, but a
    // descriptor is never lost.
    for (int nFd : m_HeldClosed) DrainAndClose(nFd);
    m_HeldClosed.clear();
    g_nLiveSockets.fetch_sub(1);
}

IObject* CInetSocket::QueryInterface(InterfaceId nId) {
    if (IObject* p = QueryBaseInterface(nId)) return p;
    switch (nId) {
        case IID_StatusComment:
            return static_cast<IStatusComment*>(this);
        case IID_SocketWaiterFactory:
            return static_cast<ISocketWaiterFactory*>(this);
        default:
            return ClassInfoFor(nId);
    }
}

int CInetSocket::GetHandle() noexcept {
    CAutoLock lock(ObjectLock());
    return m_hSocket;
}

CInetSocket::CHandleHold::CHandleHold(CInetSocket* pSocket) noexcept : m_pSocket(pSocket) {
    if (!m_pSocket) return;
    CAutoLock lock(m_pSocket->ObjectLock());
    m_nFd = m_pSocket->m_hSocket;
    ++m_pSocket->m_nHandleHolds;
}

CInetSocket::CHandleHold::~CHandleHold() {
    if (!m_pSocket) return;
    std::vector<int> closed;
    {
        CAutoLock lock(m_pSocket->ObjectLock());
        if (--m_pSocket->m_nHandleHolds == 0) closed.swap(m_pSocket->m_HeldClosed);
    }
    for (int nFd : closed) DrainAndClose(nFd);
}

void CInetSocket::ShutdownSend() noexcept {
    CAutoLock lock(ObjectLock());
    if (m_hSocket >= 0) CPosixSocket::ShutdownSend(m_hSocket);
}

void CInetSocket::RegisterIfCurrent(int nFd) noexcept {
    CAutoLock lock(ObjectLock());
    if (nFd >= 0 && nFd == m_hSocket) RegisterSleepWaker(nFd, this);
}

void CInetSocket::ShutdownReceive() noexcept {
    CAutoLock lock(ObjectLock());
    if (m_hSocket >= 0) CPosixSocket::ShutdownReceive(m_hSocket);
}

int32_t CInetSocket::GetXResult(int32_t nMapped) noexcept {
    if (nMapped == XRES_SOCKETERROR && KernelLogIsActive()) {
        char szLine[64];
        std::snprintf(szLine, sizeof(szLine), "CInetSocket::GetXResult: %d", CPosixSocket::LastSocketError());
        KernelLogRawNarrow(szLine, true);
    }
    return nMapped;
}

void CInetSocket::LearnLocalPort() noexcept {
    if (m_nLocalPort != 0 || m_hSocket < 0) return;
    int32_t nPort = 0;
    if (CPosixSocket::GetLocalAddress(m_hSocket, nullptr, &nPort) == XRES_OK) m_nLocalPort = uint16_t(nPort);
}

// ---- Data ----------------------------------------------------------------------------------------

int32_t CInetSocket::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    if (nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (m_hSocket < 0) return XRES_NOTREADY;
    int32_t nSent = 0;
    if (m_nType == ESockType_Stream) {
        const int32_t nResult = CPosixSocket::Send(m_hSocket, pData, nSize, &nSent);
        if (nResult < 0) return GetXResult(nResult);
    } else {
        // A datagram that cannot be sent is lost like one lost on the way: not reported.
        if (CPosixSocket::SendTo(m_hSocket, pData, nSize, m_nRemoteAddress, m_nRemotePort, &nSent) < 0) nSent = 0;
    }
    LearnLocalPort();
    if (pnWritten) *pnWritten = nSent;
    if (nSent > 0) m_OutputMeter.Add(nSent);
    return XRES_OK;
}

int32_t CInetSocket::SendFile(int nFileFd, int64_t* pnOffset, int64_t nCount, int64_t* pnSent) {
    if (pnSent) *pnSent = 0;
    if (nFileFd < 0 || !pnOffset || *pnOffset < 0 || nCount < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (m_hSocket < 0) return XRES_NOTREADY;
    if (m_nType != ESockType_Stream) return XRES_INVALIDARG;
    if (nCount == 0) return XRES_OK;
    // One call moves at most what the socket takes; the system caps a call near 2 GiB anyway.
    const size_t nAsk = size_t(std::min<int64_t>(nCount, int64_t(1) << 30));
    off_t nOffset = off_t(*pnOffset);
    ssize_t n;
    // sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE, which the process
    // ignores (RegisterNetClasses), and the call fails with EPIPE.
    do {
        n = ::sendfile(m_hSocket, nFileFd, &nOffset, nAsk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // EAGAIN: the socket is full. A file error (EIO, or EINVAL for a descriptor that cannot be
        // mapped) and a connection error both end the answer.
        const int nError = errno;
        if (nError == EAGAIN || nError == EWOULDBLOCK) return XRES_TIMEOUT;
        return nError == EPIPE || nError == ECONNRESET ? XRES_SOCKETERROR : GetXResult(XRES_SOCKETERROR);
    }
    *pnOffset = int64_t(nOffset);
    if (pnSent) *pnSent = int64_t(n);
    if (n > 0) m_OutputMeter.Add(int32_t(std::min<ssize_t>(n, INT32_MAX)));
    return XRES_OK;
}

int32_t CInetSocket::PollWaitMs(bool bImmediate) noexcept {
    if (bImmediate || !m_bBlocking) return 0;
    return m_nTimeoutMs;
}

int32_t CInetSocket::TestReadable(int32_t* pnAvailable, int32_t nWaitMs) {
    if (pnAvailable) *pnAvailable = 0;
    bool bDatagram;
    CHandleHold hold(this);
    const int nFd = hold.Fd();
    {
        CAutoLock lock(ObjectLock());
        if (nFd < 0) return XRES_NOTREADY;
        if (m_bCancelled) return XRES_SOCKETERROR;
        bDatagram = m_nType != ESockType_Stream;
    }
    // The wait runs without the lock; a concurrent Close shuts the descriptor down, which ends the
    // wait, and leaves the number open until the hold goes.
    bool bError = false;
    bool bPeerClosed = false;
    const int32_t nReady = CPosixSocket::WaitReady(nFd, true, nWaitMs, &bError, &bPeerClosed);
    if (nReady < 0) return GetXResult(nReady);
    if (bError) {
        const int32_t nOutcome = CPosixSocket::ConnectOutcome(nFd);
        return GetXResult(nOutcome < 0 ? nOutcome : XRES_SOCKETERROR);
    }
    if (nReady == 0) return XRES_WOULDBLOCK;
    // Readable on a stream whose peer has not closed means data: the count is asked only when the
    // caller wants it (a busy reader saves a system call per wait).
    if (!pnAvailable && !bDatagram && !bPeerClosed) return XRES_DATAREADY;
    int32_t nAvailable = 0;
    const int32_t nResult = CPosixSocket::BytesAvailable(nFd, &nAvailable);
    if (nResult < 0) return GetXResult(nResult);
    if (pnAvailable) *pnAvailable = nAvailable;
    if (nAvailable > 0) return XRES_DATAREADY;
    // Readable with nothing to read: a stream has ended; a datagram socket holds an empty
    // datagram, which Read consumes (taken for the end, it would stay and be reported for ever).
    return bDatagram ? XRES_DATAREADY : XRES_ENDOFSTREAM;
}

int32_t CInetSocket::PollRead(int32_t* pnAvailable, bool bImmediate) {
    int32_t nWaitMs;
    {
        CAutoLock lock(ObjectLock());
        nWaitMs = PollWaitMs(bImmediate);
    }
    return TestReadable(pnAvailable, nWaitMs);
}

int32_t CInetSocket::WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) {
    return TestReadable(pnAvailable, nTimeoutMs < 0 ? 0 : nTimeoutMs);
}

int32_t CInetSocket::Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress, int32_t* pnFromPort) {
    if (pnGot) *pnGot = 0;
    if (!pBuffer || nSize <= 0) return XRES_INVALIDARG;
    bool bDatagram;
    bool bBlocking;
    {
        CAutoLock lock(ObjectLock());
        if (m_hSocket < 0) return XRES_NOTREADY;
        if (m_bCancelled) return XRES_SOCKETERROR;
        bDatagram = m_nType != ESockType_Stream;
        bBlocking = m_bBlocking;
    }
    if (!bDatagram) return ReadStream(pBuffer, nSize, pnGot, bBlocking);
    if (bBlocking) {
        int32_t nAvailable = 0;
        const int32_t nPoll = PollRead(&nAvailable, false);
        if (nPoll == XRES_WOULDBLOCK) return XRES_WOULDBLOCK;
        if (nPoll < 0) return nPoll;
    }
    const int32_t nReadSize = nSize < kDatagramReadSize ? nSize : kDatagramReadSize;

    CAutoLock lock(ObjectLock());
    if (m_hSocket < 0) return XRES_NOTREADY;
    int32_t nGot = 0;
    uint32_t nFrom = 0;
    int32_t nFromPort = 0;
    if (CPosixSocket::RecvFrom(m_hSocket, pBuffer, nReadSize, &nGot, &nFrom, &nFromPort) < 0) {
        // A receive error is not reported: it reads as nothing (non-blocking) or the end.
        return bBlocking ? XRES_ENDOFSTREAM : XRES_WOULDBLOCK;
    }
    if (pnFromAddress) *pnFromAddress = nFrom;
    if (pnFromPort) *pnFromPort = nFromPort;
    if (nGot == 0) {
        // An empty datagram was consumed: nothing to deliver, and not the end of anything.
        return bBlocking ? XRES_OK : XRES_WOULDBLOCK;
    }
    if (pnGot) *pnGot = nGot;
    if (nGot > 0) {
        m_InputMeter.Add(nGot);
        return XRES_OK;
    }
    return XRES_ENDOFSTREAM;
}

int32_t CInetSocket::ReadStream(void* pBuffer, int32_t nSize, int32_t* pnGot, bool bBlocking) {
    // The read is tried first and the wait comes only when nothing is there: the same results as
    // a readability test before each read, one system call instead of three on a busy stream.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        {
            CAutoLock lock(ObjectLock());
            if (m_hSocket < 0) return XRES_NOTREADY;
            if (m_bCancelled) return XRES_SOCKETERROR;
            int32_t nGot = 0;
            const int32_t nResult = CPosixSocket::Recv(m_hSocket, pBuffer, nSize, &nGot);
            if (nResult == XRES_OK) {
                if (nGot == 0) return XRES_ENDOFSTREAM;
                if (pnGot) *pnGot = nGot;
                m_InputMeter.Add(nGot);
                return XRES_OK;
            }
            // EAGAIN maps to XRES_TIMEOUT: nothing has arrived yet.
            if (nResult != XRES_TIMEOUT) return GetXResult(nResult);
            if (!bBlocking || nAttempt > 0) return XRES_WOULDBLOCK;
        }
        int32_t nAvailable = 0;
        const int32_t nPoll = PollRead(&nAvailable, false);
        if (nPoll == XRES_WOULDBLOCK) return XRES_WOULDBLOCK;
        if (nPoll < 0) return nPoll;
    }
    return XRES_WOULDBLOCK;
}

int32_t CInetSocket::PollWrite(int32_t* pnReady) {
    if (pnReady) *pnReady = 0;
    CHandleHold hold(this);
    const int nFd = hold.Fd();
    if (nFd < 0) return XRES_NOTREADY;
    bool bError = false;
    const int32_t nReady = CPosixSocket::WaitReady(nFd, false, 0, &bError);
    if (nReady < 0) return GetXResult(nReady);
    if (bError) {
        const int32_t nOutcome = CPosixSocket::ConnectOutcome(nFd);
        return GetXResult(nOutcome < 0 ? nOutcome : XRES_SOCKETERROR);
    }
    if (pnReady) *pnReady = nReady;
    return nReady > 0 ? XRES_OK : XRES_TIMEOUT;
}

int32_t CInetSocket::WriteGather(const void* const* ppPieces, const int32_t* pnLengths, int32_t nCount) {
    {
        CAutoLock lock(ObjectLock());
        if (m_nType == ESockType_Stream) return XRES_NOTIMPL;
    }
    if (nCount < 0 || (nCount > 0 && (!ppPieces || !pnLengths))) return XRES_INVALIDARG;
    // The pieces leave as one datagram: a negative length or a total past 2 GiB is refused rather
    // than wrapped into a short copy.
    int64_t nTotal = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        if (pnLengths[i] < 0 || (pnLengths[i] > 0 && !ppPieces[i])) return XRES_INVALIDARG;
        nTotal += pnLengths[i];
        if (nTotal > 0x7FFFFFFF) return XRES_INVALIDARG;
    }
    std::vector<uint8_t> block;
    try {
        block.resize(size_t(nTotal));
    } catch (...) {
        return XRES_FAIL;
    }
    size_t nAt = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        if (pnLengths[i] > 0) std::memcpy(block.data() + nAt, ppPieces[i], size_t(pnLengths[i]));
        nAt += size_t(pnLengths[i]);
    }
    int32_t nWritten = 0;
    return Write(block.data(), int32_t(nTotal), &nWritten);
}

// ---- Connections ---------------------------------------------------------------------------------

void CInetSocket::GetRemote(uint32_t* pnAddress, int32_t* pnPort) noexcept {
    CAutoLock lock(ObjectLock());
    if (pnAddress) *pnAddress = m_nRemoteAddress;
    if (pnPort) *pnPort = m_nRemotePort;
}

int32_t CInetSocket::Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) {
    if (eType == ESockType_ChangeRemote) {
        CAutoLock lock(ObjectLock());
        m_nRemoteAddress = nAddress;
        m_nRemotePort = nPort;
        return XRES_OK;
    }
    const bool bStream = eType == ESockType_Stream;
    if (!bStream && eType != ESockType_Datagram && eType != ESockType_DatagramBind &&
        eType != ESockType_DatagramListen)
        return XRES_INVALIDARG;
    if (bStream && GetHandle() >= 0) (void)Close();

    int nFd;
    std::optional<CHandleHold> hold;  // from the descriptor's opening on: a Close meanwhile leaves it open
    {
        CAutoLock lock(ObjectLock());
        m_nType = bStream ? ESockType_Stream : ESockType_Datagram;
        m_nRemoteAddress = nAddress;
        m_nRemotePort = nPort;
        int32_t nOpen = XRES_OK;
        if (bStream) {
            nOpen = CPosixSocket::OpenTcp(&m_hSocket);
            if (nOpen < 0) m_hSocket = -1;
        } else if (m_hSocket < 0) {
            nOpen = CPosixSocket::OpenUdp(&m_hSocket);
            if (nOpen < 0) {
                m_hSocket = -1;
                return OpenFailure(nOpen);
            }
            // Address reuse only for a port the caller names: with it, a port the system picks may
            // be one another reusable socket still holds, and then one of them gets the other's
            // datagrams.
            if (eType == ESockType_Datagram && nLocalPort != 0) (void)CPosixSocket::SetReuseAddress(m_hSocket);
            if (nLocalPort != 0) {
                // The address given is the bind address too; callers that bind pass a local
                // address here and set the destination afterwards with ESockType_ChangeRemote.
                if (CPosixSocket::Bind(m_hSocket, nAddress, nLocalPort) < 0) return XRES_BINDFAILED;
                m_nLocalPort = nLocalPort;
            } else {
                // The system picks the port now, so that GetAddress can tell it before any send.
                if (CPosixSocket::Bind(m_hSocket, 0, 0) == XRES_OK) LearnLocalPort();
                const bool bBroadcast = nAddress == 0xFFFFFFFFu ||
                                        (LastOctet(nAddress) == 255 && (FirstOctet(nAddress) == 10 ||
                                                                        FirstOctet(nAddress) == 172 ||
                                                                        FirstOctet(nAddress) == 192));
                if (bBroadcast) (void)CPosixSocket::SetBroadcast(m_hSocket, true);
            }
            (void)CPosixSocket::SetMulticastLoop(m_hSocket, true);
            m_bConnected = true;
        }
        if (m_hSocket < 0) return OpenFailure(nOpen);
        if (nAddress == 0 && bStream) return XRES_OK;
        hold.emplace(this);
        nFd = hold->Fd();
        if (!bStream && nAddress != 0) m_bConnected = true;
    }
    if (!bStream) {
        // A datagram socket bound without an address can wake its reader too (a reliable-UDP
        // client binds so and sets its peer afterwards).
        RegisterIfCurrent(nFd);
        return XRES_OK;
    }

    if (nLocalPort != 0 && CPosixSocket::Bind(nFd, 0, nLocalPort) < 0) return XRES_BINDFAILED;
    int32_t nResult = CPosixSocket::StartConnect(nFd, nAddress, nPort);
    if (nResult == XRES_WOULDBLOCK) {
        int32_t nWaitMs;
        {
            CAutoLock lock(ObjectLock());
            nWaitMs = m_nTimeoutMs > 0 ? m_nTimeoutMs : kDefaultConnectWaitMs;
        }
        bool bError = false;
        const int32_t nReady = CPosixSocket::WaitReady(nFd, false, nWaitMs, &bError);
        // Writable is not success here: a refused connect is writable too, and only SO_ERROR
        // tells the two apart.
        if (nReady > 0) {
            nResult = CPosixSocket::ConnectOutcome(nFd);
        } else {
            nResult = nReady == 0 ? XRES_TIMEOUT : nReady;
        }
    }
    if (nResult < 0) return GetXResult(nResult);
    CompleteStreamConnect(nFd);
    return XRES_OK;
}

void CInetSocket::CompleteStreamConnect(int nFd) noexcept {
    CAutoLock lock(ObjectLock());
    if (nFd != m_hSocket) return;  // closed meanwhile: a closed socket is not connected
    m_bConnected = true;
    LearnLocalPort();  // once here, so that writes need not ask
    RegisterSleepWaker(nFd, this);
}

int32_t CInetSocket::StartStreamConnect(uint32_t nAddress, int32_t nPort) {
    if (nAddress == 0 || nPort <= 0 || nPort > 65535) return XRES_INVALIDARG;
    if (GetHandle() >= 0) (void)Close();
    int nFd;
    std::optional<CHandleHold> hold;
    {
        CAutoLock lock(ObjectLock());
        if (m_bCancelled) return XRES_CANCELLED;
        m_nType = ESockType_Stream;
        m_nRemoteAddress = nAddress;
        m_nRemotePort = nPort;
        if (const int32_t nOpen = CPosixSocket::OpenTcp(&m_hSocket); nOpen < 0) {
            m_hSocket = -1;
            return OpenFailure(nOpen);
        }
        hold.emplace(this);
        nFd = hold->Fd();
    }
    const int32_t nResult = CPosixSocket::StartConnect(nFd, nAddress, nPort);
    if (nResult == XRES_WOULDBLOCK) return XRES_WOULDBLOCK;
    if (nResult < 0) return GetXResult(nResult);
    CompleteStreamConnect(nFd);
    return XRES_OK;
}

int32_t CInetSocket::FinishStreamConnect() {
    CHandleHold hold(this);
    const int nFd = hold.Fd();
    {
        CAutoLock lock(ObjectLock());
        if (m_bConnected) return XRES_OK;
        if (nFd < 0 || m_hSocket != nFd || m_nType != ESockType_Stream) return XRES_NOTREADY;
        if (m_bCancelled) return XRES_CANCELLED;
    }
    bool bError = false;
    const int32_t nReady = CPosixSocket::WaitReady(nFd, false, 0, &bError);
    if (nReady == 0) return XRES_WOULDBLOCK;
    if (nReady < 0) return GetXResult(nReady);
    // Writable is not success here: a refused connect is writable too.
    const int32_t nResult = CPosixSocket::ConnectOutcome(nFd);
    if (nResult < 0) return GetXResult(nResult);
    CompleteStreamConnect(nFd);
    return XRES_OK;
}

int32_t CInetSocket::Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) {
    if (!pAddress || nPort < 0 || nPort > 65535) return XRES_INVALIDARG;
    if (GetHandle() >= 0) (void)Close();
    int nFd;
    {
        CAutoLock lock(ObjectLock());
        if (const int32_t nOpen = CPosixSocket::OpenTcp(&m_hSocket); nOpen < 0) {
            m_hSocket = -1;
            return OpenFailure(nOpen);
        }
        m_nType = ESockType_Stream;
        uint32_t nAddress = 0;
        if (!ParseIPv4Text16(pAddress, &nAddress)) return XRES_SOCKETERROR;
        // Address reuse, so that a restarted listener can take its port while connections it accepted
        // before still stand; two listeners on one port are still refused.
        (void)CPosixSocket::SetReuseAddress(m_hSocket);
        const int32_t nBind = CPosixSocket::Bind(m_hSocket, nAddress, nPort);
        if (nBind < 0) return GetXResult(nBind);
        if (CPosixSocket::Listen(m_hSocket, nBacklog == -1 ? 0x7FFFFFFF : nBacklog) < 0) return XRES_SOCKETERROR;
        nFd = m_hSocket;
    }
    // A waiting connection makes the listener readable: its sleep waker wakes an acceptor.
    RegisterIfCurrent(nFd);
    return XRES_OK;
}

int32_t CInetSocket::Accept(IInetSocket** ppSocket) {
    CHandleHold hold(this);
    const int nListener = hold.Fd();
    if (nListener < 0) return XRES_FAIL;
    int nFd = -1;
    uint32_t nPeer = 0;
    int32_t nPeerPort = 0;
    const int32_t nResult = CPosixSocket::Accept(nListener, &nFd, &nPeer, &nPeerPort);
    if (nResult < 0) return nResult;

    CInetSocket* pNew = new (std::nothrow) CInetSocket(nFd, nPeer, nPeerPort, this);
    if (!pNew) {
        CPosixSocket::Close(nFd);
        return XRES_FAIL;
    }
    TRef<IInetSocket> pSocket(static_cast<IInetSocket*>(pNew));
    pNew->RegisterSleepWaker(nFd, pNew);
    {
        CAutoLock lock(ObjectLock());
        ++m_nConnections;
    }
    if (ppSocket) {
        if (*ppSocket) (*ppSocket)->Release();
        *ppSocket = nullptr;
    }

    TRef<IOrlimDeadHostsCache> pGuard;
    if (CreateInstanceById(pGuard)) {
        char16_t szPeer[32];
        FormatIPv4(szPeer, 32, nPeer);
        const int32_t nVerdict = AdmitPeer(pGuard.Get(), szPeer);
        if (nVerdict == XRES_OK) {
            CAutoLock lock(pNew->ObjectLock());
            pNew->m_bGuarded = true;
            pNew->m_nGuardedPeer = nPeer;
        } else if (nVerdict == XRES_REJECTED) {
            (void)pGuard->AddGarbage(szPeer, static_cast<IInetSocket*>(pNew));
            return XRES_OK;
        }
    }
    if (ppSocket) *ppSocket = pSocket.Detach();
    return XRES_OK;
}

void CInetSocket::ResetOnClose() noexcept {
    CAutoLock lock(ObjectLock());
    m_bResetOnClose = true;
}

int32_t CInetSocket::Close() {
    TRef<IInetSocket> pListener;
    bool bGuarded;
    uint32_t nGuardedPeer;
    int nFd = -1;
    bool bReset;
    bool bHeld = false;
    {
        CAutoLock lock(ObjectLock());
        // Under the lock that registrations take: no registration of this descriptor outlives it.
        UnregisterSleepWaker();
        pListener = std::move(m_pListener);
        bGuarded = m_bGuarded;
        nGuardedPeer = m_nGuardedPeer;
        m_bGuarded = false;
        m_bConnected = false;
        nFd = m_hSocket;
        m_hSocket = -1;
        bReset = m_bResetOnClose;
        if (nFd >= 0) {
            g_nPendingCloses.fetch_add(1);
            // In order: the system sends everything written, then the FIN, also after the close (a
            // slow reader gets the whole answer). A killed connection is reset instead. Either way
            // the shutdown wakes a thread waiting on the socket.
            if (bReset) (void)CPosixSocket::SetLingerReset(nFd);
            CPosixSocket::ShutdownBoth(nFd);
            if (m_nHandleHolds > 0) {
                // A call works on the number outside the lock: it is closed when the last one
                // leaves, so none meets a number the system gave to another socket.
                try {
                    m_HeldClosed.push_back(nFd);
                    bHeld = true;
                } catch (...) {
                    // No memory to wait with it: it is left open (shut down) rather than closed
                    // under a call that may still use the number.
                    g_nPendingCloses.fetch_sub(1);
                    bHeld = true;
                }
            }
        }
    }
    if (pListener) {
        auto* pListening = static_cast<CInetSocket*>(pListener.Get());
        CAutoLock lock(pListening->ObjectLock());
        --pListening->m_nConnections;
    }
    if (bGuarded) {
        // The same text the guard admitted at the accept.
        char16_t szPeer[32];
        FormatIPv4(szPeer, 32, nGuardedPeer);
        TRef<IOrlimDeadHostsCache> pGuard;
        if (CreateInstanceById(pGuard)) (void)pGuard->OnDisconnect(szPeer);
    }
    if (nFd >= 0 && !bHeld) DrainAndClose(nFd);
    pListener.Reset();
    CancelPendingResolve();
    return XRES_OK;
}

bool CInetSocket::IsConnected() {
    {
        CHandleHold hold(this);
        const int nFd = hold.Fd();
        {
            CAutoLock lock(ObjectLock());
            if (m_nType != ESockType_Stream) return true;
            if (!m_bConnected) return false;
        }
        if (nFd >= 0) {
            bool bError = false;
            if (CPosixSocket::WaitReady(nFd, false, 0, &bError) >= 0 && !bError) return true;
        }
    }
    (void)Close();
    return false;
}

int32_t CInetSocket::SetTimeout(int32_t nMs) {
    CAutoLock lock(ObjectLock());
    m_nTimeoutMs = nMs < 0 ? 0 : nMs;
    return XRES_OK;
}

int32_t CInetSocket::SetBlocking(bool bBlocking) {
    CAutoLock lock(ObjectLock());
    m_bBlocking = bBlocking;
    return XRES_OK;
}

int32_t CInetSocket::Cancel() {
    {
        CAutoLock lock(ObjectLock());
        m_bCancelled = true;
    }
    (void)CInetSocketBase::Cancel();
    return Close();
}

// ---- Options and addresses -----------------------------------------------------------------------

int32_t CInetSocket::SocketOption(int32_t nSelector, int32_t nValue) {
    CHandleHold hold(this);
    const int nFd = hold.Fd();
    if (nFd < 0) return -1;
    switch (nSelector) {
        case ESocketOption_GetSendBuffer:
            return CPosixSocket::GetBufferSize(nFd, true);
        case ESocketOption_GetReceiveBuffer:
            return CPosixSocket::GetBufferSize(nFd, false);
        case ESocketOption_SetSendBuffer:
            return CPosixSocket::SetBufferSize(nFd, true, nValue) == XRES_OK ? nValue : -1;
        case ESocketOption_SetReceiveBuffer:
            return CPosixSocket::SetBufferSize(nFd, false, nValue) == XRES_OK ? nValue : -1;
        case ESocketOption_SetMulticastTTL:
            return CPosixSocket::SetMulticastTtl(nFd, uint8_t(nValue & 0xFF)) == XRES_OK ? nValue : -1;
        case ESocketOption_RaiseSendBuffer:
        case ESocketOption_RaiseReceiveBuffer: {
            const bool bSend = nSelector == ESocketOption_RaiseSendBuffer;
            const int32_t nNow = CPosixSocket::GetBufferSize(nFd, bSend);
            if (nNow < 0 || nValue <= nNow) return -1;
            return CPosixSocket::SetBufferSize(nFd, bSend, nValue) == XRES_OK ? nValue : -1;
        }
        default:
            return -1;
    }
}

bool CInetSocket::GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) {
    uint32_t nAddress = 0;
    int32_t nPort = 0;
    {
        CAutoLock lock(ObjectLock());
        if (pnKind) *pnKind = m_nType;
        if (!ppText && !pnPort) return true;
        if (!m_bCreatedLocally && m_nRemotePort != 0) {
            nAddress = m_nRemoteAddress;
            nPort = m_nRemotePort;
        } else if (m_hSocket < 0 || CPosixSocket::GetLocalAddress(m_hSocket, &nAddress, &nPort) < 0) {
            if (!ppText && pnPort && m_nLocalPort != 0) {
                *pnPort = m_nLocalPort;
                return true;
            }
            return false;
        }
    }
    if (pnPort) *pnPort = nPort;
    if (ppText) {
        char16_t szText[32];
        FormatIPv4(szText, 32, nAddress);
        TRef<IWideString> pText;
        MakeWideString(pText, szText);
        *ppText = pText.Detach();
    }
    return true;
}

bool CInetSocket::JoinMulticastGroup(uint32_t nGroup, uint32_t nSource, uint32_t nInterface) {
    if (!IsJoinableGroup(nGroup)) return true;
    // The values in the lines are the addresses as they are stored (network order), in decimal.
    char szLine[160];
    const bool bLog = KernelLogIsActive();
    if (bLog) {
        if (nSource != 0) {
            std::snprintf(szLine, sizeof(szLine), "CInetSocket::JoinMulticastGroup: sourceaddr: %u@%u %u", nGroup,
                          nInterface, nSource);
        } else {
            std::snprintf(szLine, sizeof(szLine), "CInetSocket::JoinMulticastGroup: normal mode: %u@%u", nGroup,
                          nInterface);
        }
        KernelLogRawNarrow(szLine, true);
    }
    CHandleHold hold(this);
    const int nFd = hold.Fd();
    if (nFd < 0) return false;
    if (CPosixSocket::JoinGroup(nFd, nGroup, nSource, nInterface) == XRES_OK) return true;
    const int nError = CPosixSocket::LastSocketError();
    if (bLog) {
        if (nSource != 0) {
            std::snprintf(szLine, sizeof(szLine), "setsockopt(IP_ADD_SOURCE_MEMBERSHIP) error: ");
        } else {
            std::snprintf(szLine, sizeof(szLine), "setsockopt(IP_ADD_MEMBERSHIP) error: %d", nError);
        }
        KernelLogRawNarrow(szLine, true);
    }
    return false;
}

bool CInetSocket::LeaveMulticastGroup(uint32_t nGroup, uint32_t nSource) {
    if (!IsJoinableGroup(nGroup)) return true;
    CHandleHold hold(this);
    const int nFd = hold.Fd();
    if (nFd < 0) return false;
    return CPosixSocket::LeaveGroup(nFd, nGroup, nSource, 0) == XRES_OK;
}

void CInetSocket::GetHostName(INarrowString** ppOut) {
    if (!ppOut) return;
    char szName[256];
    CPosixSocket::GetHostName(szName, sizeof(szName));
    TRef<INarrowString> pName;
    MakeNarrowString(pName, szName);
    *ppOut = pName.Detach();
}

HostResolveFn CInetSocket::ResolveHostInt() const { return DefaultHostResolver(); }

namespace {
std::atomic<HostResolveFn> g_pfnHostResolver{&CPosixSocket::ResolveIPv4};
}  // namespace

HostResolveFn DefaultHostResolver() noexcept { return g_pfnHostResolver.load(std::memory_order_acquire); }

HostResolveFn ReplaceDefaultHostResolver(HostResolveFn pfnResolve) noexcept {
    return g_pfnHostResolver.exchange(pfnResolve ? pfnResolve : &CPosixSocket::ResolveIPv4, std::memory_order_acq_rel);
}

void CInetSocket::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        text.Append(u"out: ");
        m_OutputMeter.AppendText(text, true, true, false);
        text.Append(u", input: ");
        m_InputMeter.AppendText(text, true, true, false);
        if (!m_bCreatedLocally) text.AppendFormat(u", connections: %i", m_nConnections);
    }
    *ppOut = nullptr;
    text.ToString(ppOut);
}

void CInetSocket::CreateWaiter(ISocketWaiter** ppOut) {
    if (!ppOut) return;
    *ppOut = MakeObject<CInetSocketWaiter, ISocketWaiter>().Detach();
}

// ---- Address texts -------------------------------------------------------------------------------

void FormatIPv4(char16_t* pBuffer, int32_t nCapacity, uint32_t nAddress) noexcept {
    if (!pBuffer || nCapacity <= 0) return;
    char szText[16];
    std::snprintf(szText, sizeof(szText), "%u.%u.%u.%u", nAddress & 0xFF, (nAddress >> 8) & 0xFF,
                  (nAddress >> 16) & 0xFF, (nAddress >> 24) & 0xFF);
    int32_t i = 0;
    for (; szText[i] && i < nCapacity - 1; ++i) pBuffer[i] = char16_t(szText[i]);
    pBuffer[i] = 0;
}

bool ParseIPv4Text(const char* szText, uint32_t* pnAddress) noexcept {
    if (!szText) return false;
    if (std::strcmp(szText, "localhost") == 0) {
        if (pnAddress) *pnAddress = 0x0100007Fu;
        return true;
    }
    uint32_t nOctets[4];
    const char* p = szText;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return false;
        uint32_t n = 0;
        int nDigits = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + uint32_t(*p - '0');
            if (++nDigits > 3 || n > 255) return false;
            ++p;
        }
        nOctets[i] = n;
        if (i < 3) {
            if (*p != '.') return false;
            ++p;
        }
    }
    if (*p != 0) return false;
    if (pnAddress) *pnAddress = nOctets[0] | (nOctets[1] << 8) | (nOctets[2] << 16) | (nOctets[3] << 24);
    return true;
}

bool ParseIPv4Text16(const char16_t* szText, uint32_t* pnAddress) noexcept {
    if (!szText) return false;
    char szNarrow[64];
    int32_t i = 0;
    for (; szText[i]; ++i) {
        if (i >= 63 || szText[i] > 0x7F) return false;
        szNarrow[i] = char(szText[i]);
    }
    szNarrow[i] = 0;
    return ParseIPv4Text(szNarrow, pnAddress);
}
