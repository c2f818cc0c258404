// IcmpSocket.cpp: the ICMP socket on the POSIX socket calls.
#include "platform/IcmpSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/XResult.h"

CIcmpSocket::~CIcmpSocket() {
    if (m_nFd >= 0) ::close(m_nFd);
}

int32_t CIcmpSocket::Open() noexcept {
    if (m_nFd >= 0) return XRES_OK;
    // The ping socket needs the group in net.ipv4.ping_group_range; the raw one needs privilege.
    m_nFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    m_bRaw = false;
    if (m_nFd < 0) {
        m_nFd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        m_bRaw = m_nFd >= 0;
    }
    return m_nFd >= 0 ? XRES_OK : XRES_NOTAPPLICABLE;
}

int32_t CIcmpSocket::SetTtl(uint8_t nTtl) noexcept {
    const int nValue = nTtl;
    return ::setsockopt(m_nFd, IPPROTO_IP, IP_TTL, &nValue, sizeof(nValue)) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CIcmpSocket::Send(uint32_t nAddress, const uint8_t* pPacket, int32_t nSize) noexcept {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = nAddress;
    const ssize_t n = ::sendto(m_nFd, pPacket, size_t(nSize), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    return n == nSize ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CIcmpSocket::Receive(uint8_t* pBuffer, int32_t nCapacity, int32_t* pnGot, uint32_t* pnFrom,
                             int32_t nTimeoutMs) noexcept {
    if (pnGot) *pnGot = 0;
    pollfd p{};
    p.fd = m_nFd;
    p.events = POLLIN;
    int n;
    do {
        n = ::poll(&p, 1, nTimeoutMs < 0 ? 0 : nTimeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return XRES_SOCKETERROR;
    if (n == 0) return XRES_TIMEOUT;
    sockaddr_in sa{};
    socklen_t nLength = sizeof(sa);
    const ssize_t nGot = ::recvfrom(m_nFd, pBuffer, size_t(nCapacity), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &nLength);
    if (nGot < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? XRES_TIMEOUT : XRES_SOCKETERROR;
    if (pnGot) *pnGot = int32_t(nGot);
    if (pnFrom) *pnFrom = sa.sin_addr.s_addr;
    return XRES_OK;
}

int32_t CIcmpSocket::GetSystemIdentifier() noexcept {
    if (m_bRaw || m_nFd < 0) return -1;
    sockaddr_in sa{};
    socklen_t nLength = sizeof(sa);
    if (::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&sa), &nLength) != 0) return -1;
    return ntohs(sa.sin_port);
}
