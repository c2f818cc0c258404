// TcpPeerLookup.cpp: sock_diag lookups of TCP sockets by their ends.
#include "platform/TcpPeerLookup.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/XResult.h"

namespace {

constexpr int kAnswerTimeoutMs = 1000;
std::atomic<uint32_t> g_nSequence{1};

class CDiagSocket {
public:
    CDiagSocket() noexcept : m_nFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~CDiagSocket() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    CDiagSocket(const CDiagSocket&) = delete;
    CDiagSocket& operator=(const CDiagSocket&) = delete;
    int Fd() const noexcept { return m_nFd; }

private:
    int m_nFd;
};

// Every state but listening; a handshake a listener answered is a request socket (its own state).
constexpr uint8_t kTcpListen = 10;
constexpr uint32_t kStates = 0x1FFFu & ~(1u << kTcpListen);  // TCP_NEW_SYN_RECV is 12

}  // namespace

int32_t CTcpPeerLookup::HasSocket(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress, int32_t nPeerPort,
                                  bool* pbFound) noexcept {
    if (!pbFound) return XRES_INVALIDARG;
    *pbFound = false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message;
    std::memset(&message, 0, sizeof(message));
    const uint32_t nSequence = g_nSequence.fetch_add(1, std::memory_order_relaxed);
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its ends: no dump
    message.header.nlmsg_seq = nSequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = kStates;
    message.request.id.idiag_sport = htons(uint16_t(nLocalPort));
    message.request.id.idiag_dport = htons(uint16_t(nPeerPort));
    message.request.id.idiag_src[0] = nLocalAddress;
    message.request.id.idiag_dst[0] = nPeerAddress;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    CDiagSocket socket;
    if (socket.Fd() < 0) return XRES_FAIL;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.Fd(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        ssize_t(sizeof(message))) {
        return XRES_FAIL;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) return XRES_FAIL;
        pollfd fd{socket.Fd(), POLLIN, 0};
        const int nReady = ::poll(&fd, 1, int(nLeft));
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady <= 0) return XRES_FAIL;
        sockaddr_nl from{};
        socklen_t nFromLength = sizeof(from);
        const ssize_t nGot = ::recvfrom(socket.Fd(), buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &nFromLength);
        if (nGot < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return XRES_FAIL;
        }
        if (from.nl_pid != 0 || size_t(nGot) > sizeof(buffer)) continue;
        int nLength = int(nGot);
        for (const nlmsghdr* pHeader = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(pHeader, nLength);
             pHeader = NLMSG_NEXT(pHeader, nLength)) {
            if (pHeader->nlmsg_seq != nSequence) continue;
            if (pHeader->nlmsg_type == NLMSG_ERROR) {
                if (pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return XRES_FAIL;
                // No such socket is an answer too.
                return -static_cast<const nlmsgerr*>(NLMSG_DATA(pHeader))->error == ENOENT ? XRES_OK : XRES_FAIL;
            }
            if (pHeader->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return XRES_FAIL;
                // The kernel falls back to a listener on the local end when no connection has
                // these ends: only a socket with exactly this peer counts.
                const inet_diag_msg* pEntry = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
                *pbFound = pEntry->idiag_state != kTcpListen && pEntry->id.idiag_dport == htons(uint16_t(nPeerPort)) &&
                           pEntry->id.idiag_dst[0] == nPeerAddress;
                return XRES_OK;
            }
            if (pHeader->nlmsg_type == NLMSG_DONE) return XRES_OK;
        }
    }
}
