// TcpPeerLookup.cpp: sock_diag lookups of TCP sockets by their ends.
#include "platform/TcpPeerLookup.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/NetlinkRequest.h"
#include "platform/XResult.h"

namespace {

// A send that failed: the process out of descriptors says so, anything else is a failure.
int32_t SendFailure(int32_t nSend) noexcept { return nSend == XRES_NODESCRIPTORS ? nSend : XRES_FAIL; }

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

// A sock_diag request for TCP sockets of a family (IPv4 unless said) in kStates; the caller fills
// in the ends it looks for.
struct SDiagRequest {
    nlmsghdr header{};
    inet_diag_req_v2 request{};

    explicit SDiagRequest(uint16_t nFlags, uint8_t nFamily = AF_INET) {
        header.nlmsg_len = sizeof(*this);
        header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        header.nlmsg_flags = nFlags;
        request.sdiag_family = nFamily;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = kStates;
    }
};

// The IPv4 address of an end the kernel lists: the address of an IPv4 socket, or the v4-mapped
// address (::ffff:a.b.c.d) of a dual-stack IPv6 socket, which the kernel finds for an IPv4 lookup
// too and lists in its own family. False for a plain IPv6 address.
bool EndAddress(const inet_diag_msg* pEntry, const __be32* pnAddress, uint32_t* pnOut) noexcept {
    if (pEntry->idiag_family == AF_INET) {
        *pnOut = pnAddress[0];
        return true;
    }
    if (pEntry->idiag_family == AF_INET6 && pnAddress[0] == 0 && pnAddress[1] == 0 && pnAddress[2] == htonl(0xFFFF)) {
        *pnOut = pnAddress[3];
        return true;
    }
    return false;
}

// Whether an entry's peer is nAddress:nPort (an IPv4 or v4-mapped end).
bool PeerIs(const inet_diag_msg* pEntry, uint32_t nAddress, int32_t nPort) noexcept {
    uint32_t nPeer = 0;
    return pEntry->id.idiag_dport == htons(uint16_t(nPort)) && EndAddress(pEntry, pEntry->id.idiag_dst, &nPeer) &&
           nPeer == nAddress;
}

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
    if (const int32_t nSend = request.Send(&message.header); nSend != XRES_OK) return SendFailure(nSend);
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
            // A dual-stack socket answers in its own family, with v4-mapped addresses.
            *pbFound = pEntry->idiag_state < 32 && (nStates & (1u << pEntry->idiag_state)) != 0 &&
                       PeerIs(pEntry, nPeerAddress, nPeerPort);
            return XRES_OK;
        }
        if (pHeader->nlmsg_type == NLMSG_DONE) return XRES_OK;
    }
    return XRES_FAIL;
}

// The ends (address, port; network order) of the peers of the TCP sockets of nFamily whose local
// end is nLocalAddress:nLocalPort and whose state is in nStates, appended to *pPeers: one dump,
// which the kernel narrows to that local port itself. XRES_OK, or XRES_FAIL when the kernel cannot
// be asked or the answer did not come whole.
int32_t AddPeersOf(uint8_t nFamily, uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nStates,
                   std::vector<std::pair<uint32_t, uint16_t>>* pPeers) noexcept {
    SDiagRequest message(NLM_F_REQUEST | NLM_F_DUMP, nFamily);
    message.request.idiag_states = nStates;
    message.request.id.idiag_sport = htons(uint16_t(nLocalPort));
    CNetlinkRequest request(NETLINK_SOCK_DIAG);
    if (const int32_t nSend = request.Send(&message.header); nSend != XRES_OK) return SendFailure(nSend);
    for (const nlmsghdr* pHeader = request.Next(); pHeader; pHeader = request.Next()) {
        if (pHeader->nlmsg_type == NLMSG_DONE) return XRES_OK;
        if (pHeader->nlmsg_type == NLMSG_ERROR) return XRES_FAIL;
        if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY || pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const inet_diag_msg* pEntry = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
        uint32_t nLocal = 0, nPeer = 0;
        if (pEntry->idiag_state >= 32 || (nStates & (1u << pEntry->idiag_state)) == 0 ||
            pEntry->id.idiag_sport != htons(uint16_t(nLocalPort)) || !EndAddress(pEntry, pEntry->id.idiag_src, &nLocal) ||
            nLocal != nLocalAddress || !EndAddress(pEntry, pEntry->id.idiag_dst, &nPeer)) {
            continue;
        }
        try {
            pPeers->emplace_back(nPeer, pEntry->id.idiag_dport);
        } catch (...) {
            return XRES_FAIL;
        }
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
    if (const int32_t nFind = FindByEnds(nPeerAddress, nPeerPort, nLocalAddress, nLocalPort, kConnectingStates, &bOther);
        nFind != XRES_OK) {
        return nFind;
    }
    *pbCan = !bOther;
    return XRES_OK;
}

int32_t CTcpPeerLookup::HasFarEnd(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress, int32_t nPeerPort,
                                  uint32_t nSentAddress, int32_t nSentPort, bool* pbFound) noexcept {
    if (!pbFound) return XRES_INVALIDARG;
    bool bSocket = false;
    if (const int32_t nHas = HasSocket(nLocalAddress, nLocalPort, nPeerAddress, nPeerPort, &bSocket); nHas != XRES_OK) {
        *pbFound = false;
        return nHas;
    }
    *pbFound = false;
    if (!bSocket) return XRES_OK;
    bool bCan = false;
    if (const int32_t nCan = CanBeFarEnd(nLocalAddress, nLocalPort, nPeerAddress, nPeerPort, nSentAddress, nSentPort, &bCan);
        nCan != XRES_OK) {
        return nCan;
    }
    *pbFound = bCan;
    return XRES_OK;
}

int32_t CTcpPeerLookup::HasSocketAtAnyAddress(const int32_t* pnLocalPorts, int32_t nPorts, uint32_t nPeerAddress,
                                              int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                              bool* pbFound) noexcept {
    return HasSocketAtAnyAddress(pnLocalPorts, nPorts, nPeerAddress, nPeerPort, nSentAddress, nSentPort, pbFound, nullptr);
}

int32_t CTcpPeerLookup::HasSocketAtAnyAddress(const int32_t* pnLocalPorts, int32_t nPorts, uint32_t nPeerAddress,
                                              int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                              bool* pbFound, SAnyAddressWork* pWork) noexcept {
    if (pWork) *pWork = SAnyAddressWork{};
    if (!pbFound || (nPorts > 0 && !pnLocalPorts) || nPorts < 0) return XRES_INVALIDARG;
    *pbFound = false;
    if (nPorts == 0) return XRES_OK;
    // The sockets on those ports with this peer, each judged once the dump is read whole (one
    // request to the kernel at a time).
    struct SEnd {
        uint32_t nAddress;
        uint16_t nPort;
    };
    std::vector<SEnd> candidates;
    {
        SDiagRequest message(NLM_F_REQUEST | NLM_F_DUMP);
        // The kernel passes over sockets with another peer port itself; the rest is matched here.
        message.request.id.idiag_dport = htons(uint16_t(nPeerPort));

        CNetlinkRequest request(NETLINK_SOCK_DIAG);
        if (const int32_t nSend = request.Send(&message.header); nSend != XRES_OK) return SendFailure(nSend);
        if (pWork) ++pWork->nDumps;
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
            uint32_t nLocal = 0;
            if (!IsLiveState(pEntry->idiag_state) || !PeerIs(pEntry, nPeerAddress, nPeerPort) ||
                !EndAddress(pEntry, pEntry->id.idiag_src, &nLocal)) {
                continue;
            }
            for (int32_t i = 0; i < nPorts; ++i) {
                if (pEntry->id.idiag_sport != htons(uint16_t(pnLocalPorts[i]))) continue;
                // A candidate per socket: each takes 6 bytes, and the kernel's table bounds them.
                try {
                    candidates.push_back(SEnd{nLocal, ntohs(pEntry->id.idiag_sport)});
                } catch (...) {
                    return XRES_FAIL;
                }
                break;
            }
        }
        if (!bDone) return XRES_FAIL;
    }
    if (pWork) pWork->nCandidates = int32_t(std::min<size_t>(candidates.size(), INT32_MAX));
    // Up to the bound, each candidate is looked up on its own (one short round trip each).
    const size_t nOneByOne = std::min<size_t>(candidates.size(), size_t(kMostCandidates));
    for (size_t i = 0; i < nOneByOne; ++i) {
        bool bCan = true;
        if (pWork) ++pWork->nLookups;
        if (const int32_t nCan = CanBeFarEnd(candidates[i].nAddress, candidates[i].nPort, nPeerAddress, nPeerPort,
                                             nSentAddress, nSentPort, &bCan);
            nCan != XRES_OK) {
            return nCan;
        }
        if (bCan) {
            *pbFound = true;
            return XRES_OK;
        }
    }
    if (candidates.size() <= nOneByOne) return XRES_OK;
    // Past the bound, the rest at once by the same rule: the peers of the connecting sockets on
    // this connection's local end (two dumps, IPv4 and dual-stack sockets, whatever the number of
    // candidates). A candidate that is one of those peers is another connection's far end; one at
    // the end the connection was sent to, or with no such other side, may be this one's.
    std::vector<std::pair<uint32_t, uint16_t>> others;
    for (const uint8_t nFamily : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        if (pWork) ++pWork->nDumps;
        if (const int32_t nAdd = AddPeersOf(nFamily, nPeerAddress, nPeerPort, kConnectingStates, &others); nAdd != XRES_OK) {
            return nAdd;
        }
    }
    std::sort(others.begin(), others.end());
    for (size_t i = nOneByOne; i < candidates.size(); ++i) {
        const SEnd& end = candidates[i];
        if (end.nAddress == nSentAddress && end.nPort == uint16_t(nSentPort)) {
            *pbFound = true;
            return XRES_OK;
        }
        if (!std::binary_search(others.begin(), others.end(), std::make_pair(end.nAddress, htons(end.nPort)))) {
            *pbFound = true;
            return XRES_OK;
        }
    }
    return XRES_OK;
}
