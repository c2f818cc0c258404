// TcpPeerLookup.cpp: sock_diag lookups of TCP sockets by their ends.
#include "platform/TcpPeerLookup.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "platform/NetlinkRequest.h"
#include "platform/XResult.h"

namespace {

// The states the far end of a connection that this machine's side has just made (and not yet
// closed) can be in: established, a handshake a listener answered (a request socket, or the older
// form), or closing from its own side only. A socket that has seen our side's close too (TIME_WAIT,
// CLOSE_WAIT, LAST_ACK, CLOSING, CLOSE) belongs to an earlier connection: its peer port is free for
// the system to give to a new connection to anywhere else, so it says nothing about that one.
constexpr uint32_t kStates = (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 12);
bool IsLiveState(uint8_t nState) { return nState < 32 && (kStates & (1u << nState)) != 0; }

// The states of a connecting side whose connection can still have a far end in kStates: a connect
// under way, established, closed on its own side before the far end saw it (FIN_WAIT1, CLOSING),
// or waiting on its own close after the far end's (CLOSE_WAIT, LAST_ACK). FIN_WAIT2 and TIME_WAIT
// come only once the far end has seen this side's close, and a far end in kStates has not.
constexpr uint32_t kConnectingStates = (1u << 1) | (1u << 2) | (1u << 4) | (1u << 8) | (1u << 9) | (1u << 11);

// A sock_diag request for IPv4 TCP sockets in kStates; the caller fills in the ends it looks for.
struct SDiagRequest {
    nlmsghdr header{};
    inet_diag_req_v2 request{};

    explicit SDiagRequest(uint16_t nFlags) {
        header.nlmsg_len = sizeof(*this);
        header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        header.nlmsg_flags = nFlags;
        request.sdiag_family = AF_INET;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = kStates;
    }
};

// Whether a socket with exactly these ends is in one of nStates (as HasSocket).
int32_t FindByEnds(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress, int32_t nPeerPort, uint32_t nStates,
                   bool* pbFound) noexcept {
    if (!pbFound) return XRES_INVALIDARG;
    *pbFound = false;
    SDiagRequest message(NLM_F_REQUEST);  // one socket, looked up by its ends: no dump
    message.request.id.idiag_sport = htons(uint16_t(nLocalPort));
    message.request.id.idiag_dport = htons(uint16_t(nPeerPort));
    message.request.id.idiag_src[0] = nLocalAddress;
    message.request.id.idiag_dst[0] = nPeerAddress;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    CNetlinkRequest request(NETLINK_SOCK_DIAG);
    if (request.Send(&message.header) != XRES_OK) return XRES_FAIL;
    for (const nlmsghdr* pHeader = request.Next(); pHeader; pHeader = request.Next()) {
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
            // A lookup by ends finds sockets in any state (TIME_WAIT ones too): only those in
            // nStates count.
            *pbFound = pEntry->idiag_state < 32 && (nStates & (1u << pEntry->idiag_state)) != 0 &&
                       pEntry->id.idiag_dport == htons(uint16_t(nPeerPort)) &&
                       pEntry->id.idiag_dst[0] == nPeerAddress;
            return XRES_OK;
        }
        if (pHeader->nlmsg_type == NLMSG_DONE) return XRES_OK;
    }
    return XRES_FAIL;
}

}  // namespace

int32_t CTcpPeerLookup::HasSocket(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress, int32_t nPeerPort,
                                  bool* pbFound) noexcept {
    return FindByEnds(nLocalAddress, nLocalPort, nPeerAddress, nPeerPort, kStates, pbFound);
}

int32_t CTcpPeerLookup::CanBeFarEnd(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress, int32_t nPeerPort,
                                    uint32_t nSentAddress, int32_t nSentPort, bool* pbCan) noexcept {
    if (!pbCan) return XRES_INVALIDARG;
    *pbCan = true;
    // At the end the connection was sent to: the connection's own far end (a TCP connection's
    // four ends are its own within the machine).
    if (nLocalAddress == nSentAddress && uint16_t(nLocalPort) == uint16_t(nSentPort)) return XRES_OK;
    // Sent elsewhere: the connection's socket has the sent end as its peer, so a connecting socket
    // with the candidate's ends reversed is another one, on the same local port, whose far end
    // the candidate is.
    bool bOther = false;
    if (FindByEnds(nPeerAddress, nPeerPort, nLocalAddress, nLocalPort, kConnectingStates, &bOther) != XRES_OK) {
        return XRES_FAIL;
    }
    *pbCan = !bOther;
    return XRES_OK;
}

int32_t CTcpPeerLookup::HasFarEnd(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress, int32_t nPeerPort,
                                  uint32_t nSentAddress, int32_t nSentPort, bool* pbFound) noexcept {
    if (!pbFound) return XRES_INVALIDARG;
    bool bSocket = false;
    if (HasSocket(nLocalAddress, nLocalPort, nPeerAddress, nPeerPort, &bSocket) != XRES_OK) {
        *pbFound = false;
        return XRES_FAIL;
    }
    *pbFound = false;
    if (!bSocket) return XRES_OK;
    bool bCan = false;
    if (CanBeFarEnd(nLocalAddress, nLocalPort, nPeerAddress, nPeerPort, nSentAddress, nSentPort, &bCan) != XRES_OK) {
        return XRES_FAIL;
    }
    *pbFound = bCan;
    return XRES_OK;
}

int32_t CTcpPeerLookup::HasSocketAtAnyAddress(const int32_t* pnLocalPorts, int32_t nPorts, uint32_t nPeerAddress,
                                              int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                              bool* pbFound) noexcept {
    if (!pbFound || (nPorts > 0 && !pnLocalPorts) || nPorts < 0) return XRES_INVALIDARG;
    *pbFound = false;
    if (nPorts == 0) return XRES_OK;
    // The sockets on those ports with this peer, each judged once the dump is read whole (one
    // request to the kernel at a time).
    struct SEnd {
        uint32_t nAddress;
        uint16_t nPort;
    };
    SEnd candidates[kMostCandidates];
    int32_t nCandidates = 0;
    bool bMore = false;  // past kMostCandidates
    {
        SDiagRequest message(NLM_F_REQUEST | NLM_F_DUMP);
        // The kernel passes over sockets with another peer port itself; the rest is matched here.
        message.request.id.idiag_dport = htons(uint16_t(nPeerPort));

        CNetlinkRequest request(NETLINK_SOCK_DIAG);
        if (request.Send(&message.header) != XRES_OK) return XRES_FAIL;
        bool bDone = false;
        for (const nlmsghdr* pHeader = request.Next(); pHeader; pHeader = request.Next()) {
            if (pHeader->nlmsg_type == NLMSG_DONE) {
                bDone = true;
                break;
            }
            if (pHeader->nlmsg_type == NLMSG_ERROR) return XRES_FAIL;
            if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY || pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const inet_diag_msg* pEntry = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
            if (!IsLiveState(pEntry->idiag_state) || pEntry->id.idiag_dport != htons(uint16_t(nPeerPort)) ||
                pEntry->id.idiag_dst[0] != nPeerAddress) {
                continue;
            }
            for (int32_t i = 0; i < nPorts; ++i) {
                if (pEntry->id.idiag_sport != htons(uint16_t(pnLocalPorts[i]))) continue;
                if (nCandidates < kMostCandidates) {
                    candidates[nCandidates++] = SEnd{pEntry->id.idiag_src[0], ntohs(pEntry->id.idiag_sport)};
                } else {
                    bMore = true;
                }
                break;
            }
        }
        if (!bDone) return XRES_FAIL;
    }
    for (int32_t i = 0; i < nCandidates; ++i) {
        bool bCan = true;
        if (CanBeFarEnd(candidates[i].nAddress, candidates[i].nPort, nPeerAddress, nPeerPort, nSentAddress, nSentPort,
                        &bCan) != XRES_OK) {
            return XRES_FAIL;
        }
        if (bCan) {
            *pbFound = true;
            return XRES_OK;
        }
    }
    // Sockets past the bound are not looked at: any of them may be the far end.
    *pbFound = bMore;
    return XRES_OK;
}
