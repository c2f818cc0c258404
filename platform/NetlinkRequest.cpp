// NetlinkRequest.cpp: a netlink request and the reading of its answers.
#include "platform/NetlinkRequest.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "platform/XResult.h"

namespace {

// The longest the kernel gets to answer. It answers these queries before the send returns; the
// bound only keeps a caller from hanging on a kernel that never does.
constexpr int kAnswerTimeoutMs = 1000;

// Sequence numbers of the requests, so an answer is matched to its request even if some stale
// message were waiting on the socket.
std::atomic<uint32_t> g_nSequence{1};

}  // namespace

CNetlinkRequest::CNetlinkRequest(int nProtocol) noexcept
    : m_nFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, nProtocol)) {
    if (m_nFd < 0) m_nError = errno;
}

CNetlinkRequest::~CNetlinkRequest() {
    if (m_nFd >= 0) ::close(m_nFd);
}

int32_t CNetlinkRequest::Send(nlmsghdr* pRequest) noexcept {
    if (m_nFd < 0) {
        // A process at its descriptor limit cannot ask: said as the sockets say it.
        const bool bNoDescriptors = m_nError == EMFILE || m_nError == ENFILE || m_nError == ENOBUFS || m_nError == ENOMEM;
        return bNoDescriptors ? XRES_NODESCRIPTORS : XRES_FAIL;
    }
    m_nSequence = g_nSequence.fetch_add(1, std::memory_order_relaxed);
    pRequest->nlmsg_seq = m_nSequence;
    m_pNext = nullptr;
    m_nLeft = 0;
    m_tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t nSent = -1;
    do {
        nSent = ::sendto(m_nFd, pRequest, pRequest->nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
                         sizeof(kernel));
    } while (nSent < 0 && errno == EINTR);
    if (nSent < 0) m_nError = errno;
    return nSent == ssize_t(pRequest->nlmsg_len) ? XRES_OK : XRES_FAIL;
}

bool CNetlinkRequest::Receive() noexcept {
    for (;;) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_tEnd - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) return false;
        pollfd fd{m_nFd, POLLIN, 0};
        const int nReady = ::poll(&fd, 1, int(nLeft));
        if (nReady < 0 && errno == EINTR) continue;
        if (nReady <= 0) return false;
        sockaddr_nl from{};
        socklen_t nFromLength = sizeof(from);
        const ssize_t nGot = ::recvfrom(m_nFd, m_buffer, sizeof(m_buffer), MSG_DONTWAIT | MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&from), &nFromLength);
        if (nGot < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // Only the kernel (port 0) answers; a cut message cannot be read safely.
        if (from.nl_pid != 0 || size_t(nGot) > sizeof(m_buffer)) continue;
        m_pNext = reinterpret_cast<const nlmsghdr*>(m_buffer);
        m_nLeft = int(nGot);
        return true;
    }
}

const nlmsghdr* CNetlinkRequest::Next() noexcept {
    if (m_nFd < 0 || m_nSequence == 0) return nullptr;
    for (;;) {
        // NLMSG_OK, spelt out: the macro compares the header's unsigned length with a signed one.
        while (m_pNext && m_nLeft >= int(sizeof(nlmsghdr)) && m_pNext->nlmsg_len >= sizeof(nlmsghdr) &&
               m_pNext->nlmsg_len <= unsigned(m_nLeft)) {
            const nlmsghdr* pHeader = m_pNext;
            m_pNext = NLMSG_NEXT(m_pNext, m_nLeft);
            if (pHeader->nlmsg_seq == m_nSequence) return pHeader;
        }
        if (!Receive()) return nullptr;
    }
}
