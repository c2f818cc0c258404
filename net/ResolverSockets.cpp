// ResolverSockets.cpp: the name resolver's sockets, a UDP socket of c-ares spread over ports that
// carry a few queries each.
#include "net/ResolverSockets.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The longest query c-ares sends over UDP is far shorter (a name of 255 bytes and an OPT record).
constexpr size_t kMaxQueryBytes = 4096;
// Datagrams read (and dropped) at most in one call before the caller is told to come back.
constexpr int kMaxReadsPerCall = 64;

// A digest of a message's one question (its name, letter case ignored, its type and class): true
// when the message holds exactly one question that can be read.
bool DigestQuestion(const unsigned char* p, size_t n, uint64_t* pnDigest) noexcept {
    if (n < 12 || ((p[4] << 8) | p[5]) != 1) return false;
    uint64_t nHash = 14695981039346656037ull;
    auto mix = [&nHash](unsigned char c) {
        nHash ^= c;
        nHash *= 1099511628211ull;
    };
    size_t i = 12;
    size_t nNameBytes = 0;
    for (;;) {
        if (i >= n) return false;
        const size_t nLabel = p[i];
        if (nLabel == 0) break;
        if (nLabel > 63) return false;  // a compressed or unknown label: not the question c-ares sent
        if (i + 1 + nLabel > n) return false;
        nNameBytes += nLabel + 1;
        if (nNameBytes > 255) return false;
        mix(static_cast<unsigned char>(nLabel));
        for (size_t k = 1; k <= nLabel; ++k) {
            unsigned char c = p[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            mix(c);
        }
        i += 1 + nLabel;
    }
    if (i + 5 > n) return false;
    for (size_t k = i; k < i + 5; ++k) mix(p[k]);  // the closing zero, the type and the class
    *pnDigest = nHash;
    return true;
}

}  // namespace

CResolverSockets::~CResolverSockets() {
    for (auto& [nFd, socket] : m_Sockets) CloseSocket(nFd, socket);
    m_Sockets.clear();
}

const ares_socket_functions& CResolverSockets::Functions() noexcept {
    static const ares_socket_functions s_Functions = {&OpenFn, &CloseFn, &ConnectFn, &ReceiveFn, &SendFn};
    return s_Functions;
}

size_t CResolverSockets::OpenPorts() const noexcept {
    size_t nPorts = 0;
    for (const auto& entry : m_Sockets) nPorts += entry.second.ports.size();
    return nPorts;
}

void CResolverSockets::Sweep(Clock::time_point tNow) noexcept {
    const auto tLimit = std::chrono::milliseconds(m_nTryLimitMs);
    for (auto& [nSet, socket] : m_Sockets) {
        if (!socket.bUdp) continue;
        for (auto it = socket.ports.begin(); it != socket.ports.end();) {
            auto next = std::next(it);
            const SPort& port = it->second;
            const bool bRetired = it->first != socket.nCurrent || port.nSent >= kMaxQueriesPerPort;
            if (bRetired && (port.nUnanswered == 0 || tNow - port.tLastSent > tLimit)) ClosePort(nSet, socket, it);
            it = next;
        }
    }
}

ares_socket_t CResolverSockets::OpenFn(int nFamily, int nType, int nProtocol, void* pData) noexcept {
    CResolverSockets* pSelf = static_cast<CResolverSockets*>(pData);
    const bool bUdp = nType == SOCK_DGRAM;
    // A UDP socket is an epoll set of its ports; a TCP one is itself.
    const int nFd = bUdp ? ::epoll_create1(EPOLL_CLOEXEC) : ::socket(nFamily, nType | SOCK_NONBLOCK | SOCK_CLOEXEC, nProtocol);
    if (nFd < 0) return ARES_SOCKET_BAD;
    try {
        SSocket& socket = pSelf->m_Sockets[nFd];
        socket.bUdp = bUdp;
        socket.nFamily = nFamily;
    } catch (...) {
        ::close(nFd);
        errno = ENOMEM;
        return ARES_SOCKET_BAD;
    }
    return nFd;
}

int CResolverSockets::CloseFn(ares_socket_t nFd, void* pData) noexcept {
    CResolverSockets* pSelf = static_cast<CResolverSockets*>(pData);
    auto it = pSelf->m_Sockets.find(nFd);
    if (it == pSelf->m_Sockets.end()) return ::close(nFd);
    CloseSocket(nFd, it->second);
    pSelf->m_Sockets.erase(it);
    return 0;
}

int CResolverSockets::ConnectFn(ares_socket_t nFd, const sockaddr* pAddress, ares_socklen_t nLength,
                                void* pData) noexcept {
    CResolverSockets* pSelf = static_cast<CResolverSockets*>(pData);
    auto it = pSelf->m_Sockets.find(nFd);
    if (it == pSelf->m_Sockets.end()) {
        errno = EBADF;
        return -1;
    }
    SSocket& socket = it->second;
    if (!socket.bUdp) return ::connect(nFd, pAddress, nLength);
    if (nLength > sizeof(socket.peer)) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(socket.peer, pAddress, nLength);
    socket.nPeerLength = nLength;
    // The first port now, so that a server c-ares cannot reach fails here, as a socket of its own would.
    socket.nCurrent = OpenPort(nFd, socket);
    return socket.nCurrent >= 0 ? 0 : -1;
}

ares_ssize_t CResolverSockets::SendFn(ares_socket_t nFd, const iovec* pVectors, int nVectors, void* pData) noexcept {
    CResolverSockets* pSelf = static_cast<CResolverSockets*>(pData);
    auto found = pSelf->m_Sockets.find(nFd);
    if (found == pSelf->m_Sockets.end()) {
        errno = EBADF;
        return -1;
    }
    SSocket& socket = found->second;
    if (!socket.bUdp) return ::writev(nFd, pVectors, nVectors);
    unsigned char query[kMaxQueryBytes];
    size_t nBytes = 0;
    for (int i = 0; i < nVectors; ++i) {
        if (pVectors[i].iov_len > sizeof(query) - nBytes) {
            errno = EMSGSIZE;
            return -1;
        }
        std::memcpy(query + nBytes, pVectors[i].iov_base, pVectors[i].iov_len);
        nBytes += pVectors[i].iov_len;
    }
    uint64_t nQuestion = 0;
    if (nBytes < 12 || !DigestQuestion(query, nBytes, &nQuestion)) {
        errno = EINVAL;  // not a query c-ares makes
        return -1;
    }
    auto current = socket.ports.find(socket.nCurrent);
    if (current == socket.ports.end() || current->second.nSent >= kMaxQueriesPerPort) {
        // The port has carried its share: the query goes out from a fresh one. The old port stays
        // for its answers, unless they have all come.
        if (current != socket.ports.end() && current->second.nUnanswered == 0) ClosePort(nFd, socket, current);
        socket.nCurrent = OpenPort(nFd, socket);
        if (socket.nCurrent < 0) return -1;
        current = socket.ports.find(socket.nCurrent);
    }
    const ssize_t nSent = ::send(socket.nCurrent, query, nBytes, MSG_NOSIGNAL);
    if (nSent < 0) return -1;
    SPort& port = current->second;
    SSent& sent = port.sent[port.nSent++];
    sent.nId = uint16_t((query[0] << 8) | query[1]);
    sent.nQuestion = nQuestion;
    sent.bAnswered = false;
    ++port.nUnanswered;
    port.tLastSent = Clock::now();
    return nSent;
}

ares_ssize_t CResolverSockets::ReceiveFn(ares_socket_t nFd, void* pBuffer, size_t nSize, int nFlags, sockaddr* pFrom,
                                         ares_socklen_t* pnFromLength, void* pData) noexcept {
    CResolverSockets* pSelf = static_cast<CResolverSockets*>(pData);
    auto found = pSelf->m_Sockets.find(nFd);
    if (found == pSelf->m_Sockets.end()) {
        errno = EBADF;
        return -1;
    }
    SSocket& socket = found->second;
    if (!socket.bUdp) return ::recvfrom(nFd, pBuffer, nSize, nFlags, pFrom, pnFromLength);
    unsigned char* p = static_cast<unsigned char*>(pBuffer);
    for (int nRead = 0; nRead < kMaxReadsPerCall; ++nRead) {
        epoll_event event{};
        if (::epoll_wait(nFd, &event, 1, 0) <= 0) break;
        const int nPort = event.data.fd;
        auto it = socket.ports.find(nPort);
        if (it == socket.ports.end()) {
            (void)::epoll_ctl(nFd, EPOLL_CTL_DEL, nPort, nullptr);
            continue;
        }
        const socklen_t nFromRoom = pnFromLength ? *pnFromLength : 0;
        const ssize_t nGot = ::recvfrom(nPort, pBuffer, nSize, nFlags, pFrom, pnFromLength);
        if (nGot < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return -1;  // the server refuses, or the port failed: c-ares moves on from the server
        }
        // The answer to a query this port sent, with the same id and question; anything else is
        // dropped, also an answer to a query of another port.
        SPort& port = it->second;
        uint64_t nQuestion = 0;
        int nMatch = -1;
        if (size_t(nGot) >= 12 && size_t(nGot) <= nSize && DigestQuestion(p, size_t(nGot), &nQuestion)) {
            const uint16_t nId = uint16_t((p[0] << 8) | p[1]);
            for (int i = 0; i < port.nSent && nMatch < 0; ++i) {
                const SSent& sent = port.sent[i];
                if (!sent.bAnswered && sent.nId == nId && sent.nQuestion == nQuestion) nMatch = i;
            }
        }
        if (nMatch < 0) {
            if (pnFromLength) *pnFromLength = nFromRoom;
            continue;
        }
        port.sent[nMatch].bAnswered = true;
        --port.nUnanswered;
        const bool bRetired = nPort != socket.nCurrent || port.nSent >= kMaxQueriesPerPort;
        if (bRetired && port.nUnanswered == 0) {
            if (nPort == socket.nCurrent) socket.nCurrent = -1;
            ClosePort(nFd, socket, it);
        }
        return nGot;
    }
    errno = EAGAIN;
    return -1;
}

int CResolverSockets::OpenPort(int nSet, SSocket& socket) noexcept {
    const int nPort = ::socket(socket.nFamily, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nPort < 0) return -1;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = nPort;
    int nError = 0;
    if (::connect(nPort, reinterpret_cast<const sockaddr*>(socket.peer), socket.nPeerLength) != 0 ||
        ::epoll_ctl(nSet, EPOLL_CTL_ADD, nPort, &event) != 0) {
        nError = errno;
    } else {
        try {
            socket.ports.emplace(nPort, SPort{});
            return nPort;
        } catch (...) {
            (void)::epoll_ctl(nSet, EPOLL_CTL_DEL, nPort, nullptr);
            nError = ENOMEM;
        }
    }
    ::close(nPort);
    errno = nError;
    return -1;
}

void CResolverSockets::ClosePort(int nSet, SSocket& socket, Map<int, SPort>::iterator it) noexcept {
    (void)::epoll_ctl(nSet, EPOLL_CTL_DEL, it->first, nullptr);
    ::close(it->first);
    if (socket.nCurrent == it->first) socket.nCurrent = -1;
    socket.ports.erase(it);
}

void CResolverSockets::CloseSocket(int nFd, SSocket& socket) noexcept {
    for (auto& entry : socket.ports) ::close(entry.first);
    socket.ports.clear();
    socket.nCurrent = -1;
    ::close(nFd);
}
