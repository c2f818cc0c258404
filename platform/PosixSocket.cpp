// PosixSocket.cpp: the POSIX socket calls behind CPosixSocket.
#include "platform/PosixSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>

#include "platform/XResult.h"

namespace {

sockaddr_in MakeAddress(uint32_t nAddress, int32_t nPort) noexcept {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(nPort));
    sa.sin_addr.s_addr = nAddress;  // already in network order in memory
    return sa;
}

int32_t OpenSocket(int nType, int* pnFd) noexcept {
    if (!pnFd) return XRES_INVALIDARG;
    *pnFd = ::socket(AF_INET, nType | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (*pnFd >= 0) return XRES_OK;
    // The process's (or the system's) lack of descriptors is not the target's fault.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return XRES_NODESCRIPTORS;
    return XRES_SOCKETERROR;
}

int32_t SetIntOption(int nFd, int nLevel, int nName, int nValue) noexcept {
    return ::setsockopt(nFd, nLevel, nName, &nValue, sizeof(nValue)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

}  // namespace

int32_t CPosixSocket::MapSocketError(int nErrno) noexcept {
    switch (nErrno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case ETIMEDOUT:
            return XRES_TIMEOUT;
        case EMSGSIZE:
            return XRES_TOOLARGE;
        case ECONNABORTED:
            return XRES_ENDOFSTREAM;
        default:
            return XRES_SOCKETERROR;
    }
}

int CPosixSocket::LastSocketError() noexcept { return errno; }

// Stream sockets send without Nagle's delay: writers here hand over whole pieces (a header, then a
// body in large blocks), and holding back the small last piece of an answer until the peer
// acknowledges the previous one meets the peer's delayed acknowledgement: a 40 ms stall per answer.
int32_t CPosixSocket::OpenTcp(int* pnFd) noexcept {
    const int32_t nResult = OpenSocket(SOCK_STREAM, pnFd);
    if (nResult == XRES_OK) (void)SetIntOption(*pnFd, IPPROTO_TCP, TCP_NODELAY, 1);
    return nResult;
}
int32_t CPosixSocket::OpenUdp(int* pnFd) noexcept { return OpenSocket(SOCK_DGRAM, pnFd); }

int32_t CPosixSocket::SetReuseAddress(int nFd) noexcept { return SetIntOption(nFd, SOL_SOCKET, SO_REUSEADDR, 1); }

int32_t CPosixSocket::SetBroadcast(int nFd, bool bOn) noexcept {
    return SetIntOption(nFd, SOL_SOCKET, SO_BROADCAST, bOn ? 1 : 0);
}

bool CPosixSocket::GetBroadcast(int nFd) noexcept {
    int nValue = 0;
    socklen_t nLength = sizeof(nValue);
    return ::getsockopt(nFd, SOL_SOCKET, SO_BROADCAST, &nValue, &nLength) == 0 && nValue != 0;
}

int32_t CPosixSocket::SetMulticastLoop(int nFd, bool bOn) noexcept {
    const unsigned char nValue = bOn ? 1 : 0;
    return ::setsockopt(nFd, IPPROTO_IP, IP_MULTICAST_LOOP, &nValue, sizeof(nValue)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CPosixSocket::SetMulticastTtl(int nFd, uint8_t nTtl) noexcept {
    const unsigned char nValue = nTtl;
    return ::setsockopt(nFd, IPPROTO_IP, IP_MULTICAST_TTL, &nValue, sizeof(nValue)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CPosixSocket::GetBufferSize(int nFd, bool bSend) noexcept {
    int nValue = 0;
    socklen_t nLength = sizeof(nValue);
    if (::getsockopt(nFd, SOL_SOCKET, bSend ? SO_SNDBUF : SO_RCVBUF, &nValue, &nLength) != 0) return -1;
    return nValue;
}

int32_t CPosixSocket::SetBufferSize(int nFd, bool bSend, int32_t nBytes) noexcept {
    return SetIntOption(nFd, SOL_SOCKET, bSend ? SO_SNDBUF : SO_RCVBUF, nBytes);
}

int32_t CPosixSocket::SetLingerReset(int nFd) noexcept {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    return ::setsockopt(nFd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CPosixSocket::Bind(int nFd, uint32_t nAddress, int32_t nPort) noexcept {
    const sockaddr_in sa = MakeAddress(nAddress, nPort);
    if (::bind(nFd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return XRES_OK;
    return MapSocketError(errno);
}

int32_t CPosixSocket::StartConnect(int nFd, uint32_t nAddress, int32_t nPort) noexcept {
    const sockaddr_in sa = MakeAddress(nAddress, nPort);
    if (::connect(nFd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0) return XRES_OK;
    if (errno == EINPROGRESS || errno == EAGAIN) return XRES_WOULDBLOCK;
    return MapSocketError(errno);
}

int32_t CPosixSocket::ConnectOutcome(int nFd) noexcept {
    int nError = 0;
    socklen_t nLength = sizeof(nError);
    if (::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) return MapSocketError(errno);
    if (nError == 0) return XRES_OK;
    errno = nError;  // so that LastSocketError names the reason for the log
    return MapSocketError(nError);
}

int32_t CPosixSocket::Listen(int nFd, int32_t nBacklog) noexcept {
    return ::listen(nFd, nBacklog) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CPosixSocket::Accept(int nFd, int* pnNewFd, uint32_t* pnAddress, int32_t* pnPort) noexcept {
    sockaddr_in sa{};
    socklen_t nLength = sizeof(sa);
    const int nNew = ::accept4(nFd, reinterpret_cast<sockaddr*>(&sa), &nLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nNew < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return XRES_WOULDBLOCK;
        // The listener itself is fine: the connection waits in its queue until a descriptor frees.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return XRES_NODESCRIPTORS;
        return XRES_FAIL;
    }
    (void)SetIntOption(nNew, IPPROTO_TCP, TCP_NODELAY, 1);  // as for the sockets opened here
    if (pnNewFd) *pnNewFd = nNew;
    if (pnAddress) *pnAddress = sa.sin_addr.s_addr;
    if (pnPort) *pnPort = ntohs(sa.sin_port);
    return XRES_OK;
}

int32_t CPosixSocket::GetLocalAddress(int nFd, uint32_t* pnAddress, int32_t* pnPort) noexcept {
    sockaddr_in sa{};
    socklen_t nLength = sizeof(sa);
    if (::getsockname(nFd, reinterpret_cast<sockaddr*>(&sa), &nLength) != 0) return MapSocketError(errno);
    if (pnAddress) *pnAddress = sa.sin_addr.s_addr;
    if (pnPort) *pnPort = ntohs(sa.sin_port);
    return XRES_OK;
}

void CPosixSocket::ShutdownBoth(int nFd) noexcept { (void)::shutdown(nFd, SHUT_RDWR); }

void CPosixSocket::ShutdownReceive(int nFd) noexcept { (void)::shutdown(nFd, SHUT_RD); }

void CPosixSocket::ShutdownSend(int nFd) noexcept { (void)::shutdown(nFd, SHUT_WR); }

void CPosixSocket::Close(int nFd) noexcept {
    if (nFd >= 0) (void)::close(nFd);
}

int32_t CPosixSocket::Send(int nFd, const void* pData, int32_t nSize, int32_t* pnSent) noexcept {
    const ssize_t n = ::send(nFd, pData, size_t(nSize), MSG_NOSIGNAL);
    if (n < 0) {
        if (pnSent) *pnSent = 0;
        return MapSocketError(errno);
    }
    if (pnSent) *pnSent = int32_t(n);
    return XRES_OK;
}

int32_t CPosixSocket::SendTo(int nFd, const void* pData, int32_t nSize, uint32_t nAddress, int32_t nPort,
                             int32_t* pnSent) noexcept {
    const sockaddr_in sa = MakeAddress(nAddress, nPort);
    const ssize_t n = ::sendto(nFd, pData, size_t(nSize), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    if (n < 0) {
        if (pnSent) *pnSent = 0;
        return MapSocketError(errno);
    }
    if (pnSent) *pnSent = int32_t(n);
    return XRES_OK;
}

int32_t CPosixSocket::Recv(int nFd, void* pBuffer, int32_t nSize, int32_t* pnGot) noexcept {
    const ssize_t n = ::recv(nFd, pBuffer, size_t(nSize), 0);
    if (n < 0) {
        if (pnGot) *pnGot = 0;
        return MapSocketError(errno);
    }
    if (pnGot) *pnGot = int32_t(n);
    return XRES_OK;
}

int32_t CPosixSocket::RecvFrom(int nFd, void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnAddress,
                               int32_t* pnPort) noexcept {
    sockaddr_in sa{};
    socklen_t nLength = sizeof(sa);
    const ssize_t n = ::recvfrom(nFd, pBuffer, size_t(nSize), 0, reinterpret_cast<sockaddr*>(&sa), &nLength);
    if (n < 0) {
        if (pnGot) *pnGot = 0;
        return MapSocketError(errno);
    }
    if (pnGot) *pnGot = int32_t(n);
    if (pnAddress) *pnAddress = sa.sin_addr.s_addr;
    if (pnPort) *pnPort = ntohs(sa.sin_port);
    return XRES_OK;
}

int32_t CPosixSocket::BytesAvailable(int nFd, int32_t* pnBytes) noexcept {
    int nBytes = 0;
    if (::ioctl(nFd, FIONREAD, &nBytes) != 0) {
        if (pnBytes) *pnBytes = 0;
        return MapSocketError(errno);
    }
    if (pnBytes) *pnBytes = nBytes;
    return XRES_OK;
}

int32_t CPosixSocket::WaitReady(int nFd, bool bRead, int32_t nTimeoutMs, bool* pbError, bool* pbPeerClosed) noexcept {
    if (pbError) *pbError = false;
    if (pbPeerClosed) *pbPeerClosed = false;
    pollfd p{};
    p.fd = nFd;
    p.events = short(bRead ? (POLLIN | POLLRDHUP) : POLLOUT);
    int n;
    do {
        n = ::poll(&p, 1, nTimeoutMs < 0 ? 0 : nTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return MapSocketError(errno);
    if (n == 0) return 0;
    if (p.revents & POLLNVAL) return XRES_SOCKETERROR;
    if (pbError) *pbError = (p.revents & (bRead ? POLLERR : (POLLERR | POLLHUP))) != 0;
    if (pbPeerClosed) *pbPeerClosed = (p.revents & (POLLRDHUP | POLLHUP)) != 0;
    return 1;
}

int32_t CPosixSocket::JoinGroup(int nFd, uint32_t nGroup, uint32_t nSource, uint32_t nInterface) noexcept {
    if (nSource != 0) {
        ip_mreq_source m{};
        m.imr_multiaddr.s_addr = nGroup;
        m.imr_interface.s_addr = nInterface;
        m.imr_sourceaddr.s_addr = nSource;
        return ::setsockopt(nFd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof(m)) == 0 ? XRES_OK : XRES_SOCKETERROR;
    }
    ip_mreq m{};
    m.imr_multiaddr.s_addr = nGroup;
    m.imr_interface.s_addr = nInterface;
    return ::setsockopt(nFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CPosixSocket::LeaveGroup(int nFd, uint32_t nGroup, uint32_t nSource, uint32_t nInterface) noexcept {
    if (nSource != 0) {
        ip_mreq_source m{};
        m.imr_multiaddr.s_addr = nGroup;
        m.imr_interface.s_addr = nInterface;
        m.imr_sourceaddr.s_addr = nSource;
        return ::setsockopt(nFd, IPPROTO_IP, IP_DROP_SOURCE_MEMBERSHIP, &m, sizeof(m)) == 0 ? XRES_OK : XRES_SOCKETERROR;
    }
    ip_mreq m{};
    m.imr_multiaddr.s_addr = nGroup;
    m.imr_interface.s_addr = nInterface;
    return ::setsockopt(nFd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

// The agent never runs this body: its lookups name this function, and the name resolver serves it on
// its own channel, which reads the system's files safely (glibc's getaddrinfo opens nsswitch.conf and
// the hosts file itself, and blocks for good on a FIFO). Tests compare the channel with it.
uint32_t CPosixSocket::ResolveIPv4(const char* szHost) noexcept {
    if (!szHost || !*szHost) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* pList = nullptr;
    if (::getaddrinfo(szHost, nullptr, &hints, &pList) != 0 || !pList) return 0;
    uint32_t nAddress = 0;
    for (addrinfo* p = pList; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr) {
            nAddress = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(pList);
    return nAddress;
}

void CPosixSocket::GetHostName(char* pBuffer, int32_t nCapacity) noexcept {
    if (!pBuffer || nCapacity <= 0) return;
    std::memset(pBuffer, 0, size_t(nCapacity));
    if (::gethostname(pBuffer, size_t(nCapacity - 1)) != 0) pBuffer[0] = 0;
    pBuffer[nCapacity - 1] = 0;
}
