// RouteLookup.cpp: the route query on an rtnetlink socket.
#include "platform/RouteLookup.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/NetlinkRequest.h"
#include "platform/XResult.h"

namespace {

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

// One RTM_GETROUTE query for the nBytes-byte address at pAddress of the family.
int32_t Lookup(unsigned char nFamily, const void* pAddress, size_t nBytes, ERouteType* peType) noexcept {
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[RTA_SPACE(16)];
    } request;
    std::memset(&request, 0, sizeof(request));
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(nBytes);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = nFamily;
    // The whole address: the route to this one host, as a connect or a send would take it (no
    // flags: the kernel resolves the route as for an outgoing packet).
    request.route.rtm_dst_len = static_cast<unsigned char>(nBytes * 8);
    rtattr* pDestination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(NLMSG_LENGTH(sizeof(rtmsg))));
    pDestination->rta_type = RTA_DST;
    pDestination->rta_len = static_cast<unsigned short>(RTA_LENGTH(nBytes));
    std::memcpy(RTA_DATA(pDestination), pAddress, nBytes);

    CNetlinkRequest query(NETLINK_ROUTE);
    if (query.Send(&request.header) != XRES_OK) return XRES_FAIL;
    for (const nlmsghdr* pHeader = query.Next(); pHeader; pHeader = query.Next()) {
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
    return XRES_FAIL;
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
