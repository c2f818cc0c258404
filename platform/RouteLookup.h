// RouteLookup.h: what the kernel's routing makes of a destination address (rtnetlink route query).
#pragma once
#include <cstdint>

// The kind of route the kernel picks for a packet sent to an address from this machine, as
// "ip route get" reports it.
enum ERouteType : int32_t {
    ERouteType_Unicast = 0,      // leaves the machine, on a link or through a gateway
    ERouteType_Local = 1,        // delivered to this machine: its addresses, loopback, "local" routes
    ERouteType_Broadcast = 2,    // a broadcast address: delivered to this machine as well as the link
    ERouteType_Multicast = 3,    // a multicast group: looped back to this machine's members as well
    ERouteType_Unreachable = 4,  // no route: a send or connect fails
    ERouteType_Other = 5,        // any other route type (blackhole, prohibit, NAT, throw...)
};

// Asks the kernel which route a packet to an address would take (an RTM_GETROUTE request on a
// netlink socket of its own for every query), in the network namespace of the calling thread.
// The answer follows whatever routes decide delivery: the machine's interface addresses, loopback,
// and "local" routes that make a whole range this machine's (as anycast or load-balanced service
// addresses are). No privilege is needed. Every method may be called from any thread; a query takes
// one short round trip to the kernel and waits at most a second for it.
class CRouteLookup {
public:
    CRouteLookup() = delete;

    // The route type for the IPv4 address nAddress (network byte order, as in a sockaddr_in).
    // XRES_OK with *peType set (ERouteType_Unreachable when the kernel has no route); XRES_INVALIDARG
    // for a null peType; XRES_FAIL when the kernel cannot be asked or gave no usable answer, and
    // then *peType is left as it was: the caller knows nothing more than before.
    [[nodiscard]] static int32_t LookupIPv4(uint32_t nAddress, ERouteType* peType) noexcept;
    // As LookupIPv4, for the 16 bytes of an IPv6 address at pAddress (network byte order).
    // XRES_INVALIDARG also for a null pAddress.
    [[nodiscard]] static int32_t LookupIPv6(const uint8_t* pAddress, ERouteType* peType) noexcept;
};
