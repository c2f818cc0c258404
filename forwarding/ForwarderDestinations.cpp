// ForwarderDestinations.cpp: the destinations a peer may not name: the agent's own listeners.
#include "forwarding/ForwarderDestinations.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "kernel/ObjectBase.h"
#include "net/ConnectTarget.h"
#include "net/IInetSocket.h"
#include "net/InetSocket.h"
#include "platform/RouteLookup.h"
#include "platform/TcpPeerLookup.h"
#include "platform/XResult.h"

namespace {

// Whether the kernel delivers what is sent to an address here, by the route it picks for it (the
// address is IPv4 in network order, or the 16 bytes at pIPv6 when that is not null): the machine's
// own addresses and loopback, and every address of a "local" route (a range the machine answers
// for as a whole, with no interface carrying it, as anycast and load-balanced service addresses
// are). A broadcast reaches this machine as well as the link, and a multicast datagram loops back
// to the machine's members, so both count too. A lookup that cannot be made tells nothing: the
// caller's other checks stand alone then.
bool IsDeliveredHere(uint32_t nIPv4, const uint8_t* pIPv6) {
    ERouteType eType = ERouteType_Other;
    const int32_t nLookup = pIPv6 ? CRouteLookup::LookupIPv6(pIPv6, &eType) : CRouteLookup::LookupIPv4(nIPv4, &eType);
    return nLookup == XRES_OK &&
           (eType == ERouteType_Local || eType == ERouteType_Broadcast || eType == ERouteType_Multicast);
}

// The interfaces' addresses of one family, as getifaddrs lists them now (addresses come and go:
// they are read at every look).
template <class FVisit>
void ForEachInterfaceAddress(int nFamily, FVisit&& fnVisit) {
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return;
    for (ifaddrs* p = pList; p; p = p->ifa_next) {
        if (p->ifa_addr && p->ifa_addr->sa_family == nFamily && fnVisit(p->ifa_addr)) break;
    }
    freeifaddrs(pList);
}

// The text as bytes when every unit is ASCII (no NUL); false otherwise.
bool AsciiText(const std::u16string& text, std::string* pOut) {
    pOut->clear();
    for (char16_t ch : text) {
        if (ch == 0 || ch > 0x7E) return false;
        pOut->push_back(char(ch));
    }
    return true;
}

}  // namespace

// ---- CForwardOwnListeners -----------------------------------------------------------------------

void CForwardOwnListeners::SetPorts(const std::vector<int32_t>& ports) {
    std::vector<uint16_t> kept;
    for (int32_t nPort : ports) {
        if (nPort > 0 && nPort <= 65535 && std::find(kept.begin(), kept.end(), uint16_t(nPort)) == kept.end()) {
            kept.push_back(uint16_t(nPort));
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.swap(kept);
}

std::vector<int32_t> CForwardOwnListeners::Ports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<int32_t>(m_ports.begin(), m_ports.end());
}

bool CForwardOwnListeners::IsOwnPort(int32_t nPort, bool bTls) const {
    // The sockets put the port into 16 bits as it is: 65536 + 80 is port 80 on the wire.
    const uint16_t nWire = uint16_t(uint32_t(nPort) & 0xFFFFu);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint16_t nOwn : m_ports) {
        if (nOwn == nWire || (bTls && nPort == 0 && nOwn == 443)) return true;
    }
    return false;
}

// ---- Addresses of this machine ------------------------------------------------------------------

bool IsOwnIPv4Address(uint32_t nAddress) {
    const uint32_t nFirst = nAddress & 0xFFu;  // the first octet: the address is in network order
    if (nFirst == 0 || nFirst == 127) return true;
    if (IsDeliveredHere(nAddress, nullptr)) return true;
    bool bOwn = false;
    ForEachInterfaceAddress(AF_INET, [&](const sockaddr* pAddress) {
        bOwn = reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr.s_addr == nAddress;
        return bOwn;
    });
    return bOwn;
}

bool IsOwnIPv6Text(const std::u16string& rawText) {
    std::u16string text = rawText;
    const size_t nZone = text.find(u'%');
    if (nZone != std::u16string::npos) text.resize(nZone);
    std::string narrow;
    if (text.empty() || text.size() > 63 || !AsciiText(text, &narrow)) return false;
    in6_addr address{};
    if (inet_pton(AF_INET6, narrow.c_str(), &address) != 1) return false;
    static const uint8_t kZeros[12] = {};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // "::", "::1" and the IPv4-compatible and IPv4-mapped forms carry an IPv4 address in their
    // last four bytes ("::" and "::1" as 0.0.0.0 and 0.0.0.1).
    if (std::memcmp(address.s6_addr, kZeros, 12) == 0 || std::memcmp(address.s6_addr, kMapped, 12) == 0) {
        uint32_t nAddress = 0;
        std::memcpy(&nAddress, address.s6_addr + 12, 4);
        return IsOwnIPv4Address(nAddress);
    }
    if (IsDeliveredHere(0, address.s6_addr)) return true;
    bool bOwn = false;
    ForEachInterfaceAddress(AF_INET6, [&](const sockaddr* pAddress) {
        bOwn = std::memcmp(reinterpret_cast<const sockaddr_in6*>(pAddress)->sin6_addr.s6_addr, address.s6_addr, 16) == 0;
        return bOwn;
    });
    return bOwn;
}

// ---- Judging a destination ----------------------------------------------------------------------

namespace {

// Whether a routing server's text makes "http://" + text + ":" + port a URL of that host and
// port: a name or dotted address of letters, digits, '.', '-' and '_', or an IPv6 literal in
// brackets. Anything else ('@', '/', ':', '?'...) could make the URL name another host or port.
bool IsPlainServerText(const std::u16string& text) {
    if (text.empty()) return false;
    if (text.front() == u'[') {
        if (text.size() < 3 || text.back() != u']') return false;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            const char16_t ch = text[i];
            if (!((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'f') || (ch >= u'A' && ch <= u'F') || ch == u':' ||
                  ch == u'.')) {
                return false;
            }
        }
        return true;
    }
    for (char16_t ch : text) {
        if (!((ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z') || ch == u'.' ||
              ch == u'-' || ch == u'_')) {
            return false;
        }
    }
    return true;
}

// Judges an entry host (no hops, no prefix, not routed) on a port already found to be an own
// listener's.
EForwardDestination JudgeEntryHost(const std::u16string& entry, std::u16string* pEntry) {
    if (entry.empty()) return EForwardDestination_Allowed;
    // An IPv6 literal, bracketed or not. The sockets connect over IPv4 only, so no IPv6 address
    // is ever reached; those of this machine are refused all the same, so the attempt is seen.
    std::u16string inner = entry;
    if (inner.size() >= 2 && inner.front() == u'[' && inner.back() == u']') inner = inner.substr(1, inner.size() - 2);
    if (inner.find(u':') != std::u16string::npos) {
        if (IsOwnIPv6Text(inner)) return EForwardDestination_Refused;
        std::string narrow;
        in6_addr address{};
        const std::u16string bare = inner.substr(0, inner.find(u'%'));
        if (AsciiText(bare, &narrow) && inet_pton(AF_INET6, narrow.c_str(), &address) == 1) {
            return EForwardDestination_Allowed;
        }
    }
    // A dotted address (or "localhost"): the sockets connect to it without asking anyone.
    uint32_t nAddress = 0;
    if (ParseIPv4Text16(entry.c_str(), &nAddress)) {
        return IsOwnIPv4Address(nAddress) ? EForwardDestination_Refused : EForwardDestination_Allowed;
    }
    // The other numeric forms the resolver takes ("127.1", "0x7f000001", "2130706433", octal
    // parts) are known at once; they are connected to by address like a name all the same.
    std::string narrow;
    in_addr numeric{};
    if (AsciiText(entry, &narrow) && inet_aton(narrow.c_str(), &numeric) != 0 && IsOwnIPv4Address(numeric.s_addr)) {
        return EForwardDestination_Refused;
    }
    if (pEntry) *pEntry = entry;
    return EForwardDestination_Resolve;
}

}  // namespace

EForwardDestination JudgeForwardDestination(const std::u16string& host, int32_t nPort, bool bTls,
                                            const CForwardOwnListeners& own, std::u16string* pEntry) {
    if (pEntry) pEntry->clear();
    SConnectTarget target;
    // Without the memory to take the text apart the destination cannot be judged: refused.
    if (!SplitConnectHost(host.c_str(), nullptr, target)) return EForwardDestination_Refused;
    const std::u16string& entry = target.sEntry;
    if (!entry.empty() && entry[0] == u'#') {
        // A routed entry: its routing server is asked over HTTP (TCP) at this port.
        const std::u16string server = entry.substr(1);
        if (!IsPlainServerText(server)) return EForwardDestination_Refused;
        if (!own.IsOwnPort(nPort, false)) return EForwardDestination_Allowed;
        return JudgeEntryHost(server, pEntry);
    }
    if (!own.IsOwnPort(nPort, bTls)) return EForwardDestination_Allowed;
    return JudgeEntryHost(entry, pEntry);
}

bool IsRoutedEntryHost(const std::u16string& host) {
    SConnectTarget target;
    return SplitConnectHost(host.c_str(), nullptr, target) && !target.sEntry.empty() && target.sEntry[0] == u'#';
}

bool IsConnectedToOwnListener(IInetSocket* pSocket, const CForwardOwnListeners& own) {
    CInetSocket* pTcp = dynamic_cast<CInetSocket*>(pSocket);
    const int nFd = pTcp ? pTcp->GetHandle() : -1;
    if (nFd < 0) return false;
    sockaddr_storage peer{}, local{};
    socklen_t nPeerLength = sizeof(peer), nLocalLength = sizeof(local);
    if (::getpeername(nFd, reinterpret_cast<sockaddr*>(&peer), &nPeerLength) != 0 || peer.ss_family != AF_INET ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&local), &nLocalLength) != 0 || local.ss_family != AF_INET) {
        return false;
    }
    const sockaddr_in& rPeer = reinterpret_cast<const sockaddr_in&>(peer);
    const sockaddr_in& rLocal = reinterpret_cast<const sockaddr_in&>(local);
    if (own.IsOwnPort(ntohs(rPeer.sin_port), false) && IsOwnIPv4Address(rPeer.sin_addr.s_addr)) return true;
    // The far end as this machine's sockets see it: a socket on one of the ports whose peer is this
    // one's local end. It is looked up by its four ends, on each address it may have here: the
    // peer's own, loopback, and every address of the machine's interfaces.
    std::vector<uint32_t> addresses = {rPeer.sin_addr.s_addr, htonl(INADDR_LOOPBACK)};
    ForEachInterfaceAddress(AF_INET, [&](const sockaddr* pAddress) {
        const uint32_t nAddress = reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr.s_addr;
        if (std::find(addresses.begin(), addresses.end(), nAddress) == addresses.end()) addresses.push_back(nAddress);
        return false;
    });
    for (int32_t nPort : own.Ports()) {
        for (uint32_t nAddress : addresses) {
            bool bFound = false;
            if (CTcpPeerLookup::HasSocket(nAddress, nPort, rLocal.sin_addr.s_addr, ntohs(rLocal.sin_port), &bFound) < 0) {
                return false;  // the kernel cannot be asked: the other checks stand alone
            }
            if (bFound) return true;
        }
    }
    return false;
}

uint32_t ResolveForwardHost(const std::u16string& entry) {
    TRef<IInetSocket> pSocket;
    if (entry.empty() || !CreateInstanceById(pSocket)) return 0;
    std::string host;
    try {
        host = Utf8FromUtf16(entry);
    } catch (...) {
        return 0;
    }
    if (host.find('\0') != std::string::npos) return 0;
    const uint32_t nAddress = pSocket->GetIPByHost(host.c_str());
    return nAddress == 0xFFFFFFFFu ? 0 : nAddress;
}

std::u16string DottedIPv4(uint32_t nAddress) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&nAddress);
    const std::string text =
        std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
    return std::u16string(text.begin(), text.end());
}

std::u16string ForwardHostWithAddress(const std::u16string& host, const std::u16string& entry, uint32_t nAddress) {
    // The entry is the end of the host text (SplitConnectHost takes the hops and the transport
    // prefix from its front).
    const size_t nKeep = host.size() >= entry.size() ? host.size() - entry.size() : 0;
    return host.substr(0, nKeep) + DottedIPv4(nAddress);
}
