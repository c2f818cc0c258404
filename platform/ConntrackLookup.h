// ConntrackLookup.h: where a connection made here really goes, as the kernel's connection tracking
// holds it: the answer direction of the flow, which a NAT rule of the packet filter (a DNAT, a
// REDIRECT, an SNAT or masquerade) rewrote when it applied.
#pragma once
#include <cstdint>
#include <string>

// One direction of a tracked flow (IPv4, addresses in network order, ports in host order).
struct SConntrackTuple {
    uint32_t nSource = 0;
    uint16_t nSourcePort = 0;
    uint32_t nDestination = 0;
    uint16_t nDestinationPort = 0;
};

class CConntrackLookup {
public:
    CConntrackLookup() = delete;

    // The answer direction of the tracked flow whose first packet went from local to remote
    // (nProtocol IPPROTO_TCP or IPPROTO_UDP), in the calling thread's network namespace:
    // - XRES_OK and *pbFound true: *pReply is where answers come from (nSource, nSourcePort) and to;
    //   where no rule translated the flow it is the original direction reversed;
    // - XRES_OK and *pbFound false: the table holds no such flow (no rule tracks it, so none
    //   translated it, or it is not tracked at all);
    // - XRES_INVALIDARG for a null output or another protocol;
    // - XRES_NODESCRIPTORS when the process had no descriptor left for the netlink socket;
    // - XRES_FAIL when the kernel cannot be asked or did not answer (*pbFound false).
    // One round trip to the kernel, bounded by a second. The kernel answers only a caller with the
    // network administration capability.
    [[nodiscard]] static int32_t FindReply(int nProtocol, uint32_t nLocal, int32_t nLocalPort, uint32_t nRemote,
                                           int32_t nRemotePort, bool* pbFound, SConntrackTuple* pReply) noexcept;

    // Whether connection tracking can be asked from this process: true, or false with *pReason
    // saying why not ("no CAP_NET_ADMIN", "the kernel has no connection tracking netlink"...).
    // Asks the kernel about a flow that never exists.
    static bool CanAsk(std::string* pReason);
};
