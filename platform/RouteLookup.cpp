// RouteLookup.cpp: the route query on an rtnetlink socket.
#include "platform/RouteLookup.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/XResult.h"

namespace {

// The longest the kernel gets to answer. It answers a route query before the send returns; the
// bound only keeps a caller from hanging on a kernel that never does.
constexpr int kAnswerTimeoutMs = 1000;

// Sequence numbers of the queries, so an answer is matched to its query even if some stale
// message were waiting on the socket.
std::atomic<uint32_t> g_nSequence{1};

// Closes the descriptor when the query ends, whichever way it ends.
class CNetlinkSocket {
public:
    CNetlinkSocket() noexcept : m_nFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~CNetlinkSocket() {
        if (m_nFd >= 0) ::close(m_nFd);
    }
    CNetlinkSocket(const CNetlinkSocket&) = delete;
    CNetlinkSocket& operator=(const CNetlinkSocket&) = delete;
    int Fd() const noexcept { return m_nFd; }

private:
    int m_nFd;
};

ERouteType RouteTypeOf(unsigned char nType) noexcept {
    switch (nType) {
        case RTN_UNICAST:
            return ERouteType_Unicast;
        // An anycast route is delivered here like a local one; it only may not be a source.
        case RTN_LOCAL:
        case RTN_ANYCAST:
            return ERouteType_Local;
        case RTN_BROADCAST:
            return ERouteType_Broadcast;
        case RTN_MULTICAST:
            return ERouteType_Multicast;
        case RTN_UNREACHABLE:
            return ERouteType_Unreachable;
        default:
            return ERouteType_Other;
    }
}

// Reads the answers on nFd until the one for nSequence: XRES_OK with *peType, or XRES_FAIL.
int32_t ReadAnswer(int nFd, uint32_t nSequence, ERouteType* peType) noexcept {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) return XRES_FAIL;
        pollfd fd{nFd, POLLIN, 0};
        const int nReady = ::poll(&fd, 1, int(nLeft));
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady <= 0) return XRES_FAIL;
        sockaddr_nl from{};
        socklen_t nFromLength = sizeof(from);
        const ssize_t nGot = ::recvfrom(nFd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &nFromLength);
        if (nGot < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return XRES_FAIL;
        }
        // Only the kernel (port 0) answers; a cut message cannot be read safely.
        if (from.nl_pid != 0 || size_t(nGot) > sizeof(buffer)) continue;
        int nLength = int(nGot);
        for (const nlmsghdr* pHeader = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(pHeader, nLength);
             pHeader = NLMSG_NEXT(pHeader, nLength)) {
            if (pHeader->nlmsg_seq != nSequence) continue;
            if (pHeader->nlmsg_type == NLMSG_ERROR) {
                if (pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return XRES_FAIL;
                const int nError = -static_cast<const nlmsgerr*>(NLMSG_DATA(pHeader))->error;
                // No route to the address is an answer: nothing is delivered anywhere.
                if (nError == ENETUNREACH || nError == EHOSTUNREACH) {
                    *peType = ERouteType_Unreachable;
                    return XRES_OK;
                }
                return XRES_FAIL;
            }
            if (pHeader->nlmsg_type == RTM_NEWROUTE) {
                if (pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return XRES_FAIL;
                *peType = RouteTypeOf(static_cast<const rtmsg*>(NLMSG_DATA(pHeader))->rtm_type);
                return XRES_OK;
            }
            if (pHeader->nlmsg_type == NLMSG_DONE) return XRES_FAIL;
        }
    }
}

// One RTM_GETROUTE query for the nBytes-byte address at pAddress of the family.
int32_t Lookup(unsigned char nFamily, const void* pAddress, size_t nBytes, ERouteType* peType) noexcept {
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(16)];
    } request;
    std::memset(&request, 0, sizeof(request));
    const uint32_t nSequence = g_nSequence.fetch_add(1, std::memory_order_relaxed);
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(nBytes);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = nSequence;
    request.route.rtm_family = nFamily;
    // The whole address: the route to this one host, as a connect or a send would take it (no
    // flags: the kernel resolves the route as for an outgoing packet).
    request.route.rtm_dst_len = static_cast<unsigned char>(nBytes * 8);
    rtattr* pDestination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
    pDestination->rta_type = RTA_DST;
    pDestination->rta_len = static_cast<unsigned short>(RTA_LENGTH(nBytes));
    std::memcpy(RTA_DATA(pDestination), pAddress, nBytes);

    CNetlinkSocket socket;
    if (socket.Fd() < 0) return XRES_FAIL;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t nSent = -1;
    do {
        nSent = ::sendto(socket.Fd(), &request, request.header.nlmsg_len, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
    } while (nSent < 0 && errno == EINTR);
    if (nSent != ssize_t(request.header.nlmsg_len)) return XRES_FAIL;
    return ReadAnswer(socket.Fd(), nSequence, peType);
}

}  // namespace

int32_t CRouteLookup::LookupIPv4(uint32_t nAddress, ERouteType* peType) noexcept {
    if (!peType) return XRES_INVALIDARG;
    return Lookup(AF_INET, &nAddress, sizeof(nAddress), peType);
}

int32_t CRouteLookup::LookupIPv6(const uint8_t* pAddress, ERouteType* peType) noexcept {
    if (!pAddress || !peType) return XRES_INVALIDARG;
    return Lookup(AF_INET6, pAddress, 16, peType);
}
