// TcpPeerLookup.cpp: sock_diag dumps of TCP sockets by their peer.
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
constexpr uint32_t kStates = 0x1FFFu & ~(1u << 10);  // TCP_LISTEN is 10, TCP_NEW_SYN_RECV 12

// One dump of one family, filtered on the peer; the local ports found are appended.
int32_t Dump(unsigned char nFamily, uint32_t nAddress, int32_t nPort, std::vector<int32_t>* pPorts) noexcept {
    // The request, its filter attribute, one condition on the destination (the peer) whose
    // failure jumps past the end, and the condition's address.
    constexpr size_t kOpLength = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + sizeof(uint32_t);
    constexpr size_t kLength = NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + kOpLength;
    alignas(nlmsghdr) char message[NLMSG_ALIGN(kLength)];
    std::memset(message, 0, sizeof(message));
    const uint32_t nSequence = g_nSequence.fetch_add(1, std::memory_order_relaxed);
    nlmsghdr header{};
    header.nlmsg_len = uint32_t(kLength);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = nSequence;
    std::memcpy(message, &header, sizeof(header));
    inet_diag_req_v2 request{};
    request.sdiag_family = nFamily;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = kStates;
    char* p = message + NLMSG_LENGTH(0);
    std::memcpy(p, &request, sizeof(request));
    p += sizeof(request);
    nlattr attribute{};
    attribute.nla_len = static_cast<unsigned short>(NLA_HDRLEN + kOpLength);
    attribute.nla_type = INET_DIAG_REQ_BYTECODE;
    std::memcpy(p, &attribute, sizeof(attribute));
    p += NLA_HDRLEN;
    inet_diag_bc_op op{};
    op.code = INET_DIAG_BC_D_COND;
    op.yes = static_cast<unsigned char>(kOpLength);
    op.no = static_cast<unsigned short>(kOpLength + 4);
    std::memcpy(p, &op, sizeof(op));
    p += sizeof(op);
    inet_diag_hostcond cond{};
    cond.family = AF_INET;  // matches IPv4-mapped peers of IPv6 sockets as well
    cond.prefix_len = 32;
    cond.port = nPort;
    std::memcpy(p, &cond, sizeof(cond));
    p += sizeof(cond);
    std::memcpy(p, &nAddress, sizeof(nAddress));

    CDiagSocket socket;
    if (socket.Fd() < 0) return XRES_FAIL;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.Fd(), message, kLength, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        ssize_t(kLength)) {
        return XRES_FAIL;
    }
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    alignas(nlmsghdr) static thread_local char buffer[32768];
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
        if (from.nl_pid != 0 || size_t(nGot) > sizeof(buffer)) return XRES_FAIL;
        int nLength = int(nGot);
        for (const nlmsghdr* pHeader = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(pHeader, nLength);
             pHeader = NLMSG_NEXT(pHeader, nLength)) {
            if (pHeader->nlmsg_seq != nSequence) continue;
            if (pHeader->nlmsg_type == NLMSG_DONE) return XRES_OK;
            if (pHeader->nlmsg_type == NLMSG_ERROR) return XRES_FAIL;
            if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY || pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const inet_diag_msg* pEntry = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
            try {
                pPorts->push_back(int32_t(ntohs(pEntry->id.idiag_sport)));
            } catch (...) {
                return XRES_FAIL;
            }
        }
    }
}

}  // namespace

int32_t CTcpPeerLookup::LocalPortsWithPeer(uint32_t nAddress, int32_t nPort, std::vector<int32_t>* pPorts) noexcept {
    if (!pPorts) return XRES_INVALIDARG;
    pPorts->clear();
    if (Dump(AF_INET, nAddress, nPort, pPorts) < 0 || Dump(AF_INET6, nAddress, nPort, pPorts) < 0) {
        pPorts->clear();
        return XRES_FAIL;
    }
    return XRES_OK;
}
