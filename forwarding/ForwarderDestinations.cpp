// ForwarderDestinations.cpp: the destinations a peer may not name: the agent's own listeners.
#include "forwarding/ForwarderDestinations.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kernel/ObjectBase.h"
#include "net/ConnectTarget.h"
#include "net/IInetSocket.h"
#include "net/InetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/OrlimRUDPSocket.h"
#include "net/Rudp2Socket.h"
#include "net/SSLClientConnection.h"
#include "platform/ConntrackLookup.h"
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

// ---- Judging a connection once made -------------------------------------------------------------

namespace {

using SFlow = SSocketFlow;

// The source address the kernel gives a datagram to nRemote (network order), found by connecting a
// UDP socket of our own (nothing is sent); 0 when there is no route.
uint32_t SourceAddressFor(uint32_t nRemote, uint16_t nRemotePort) {
    const int nFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nFd < 0) return 0;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = nRemote;
    remote.sin_port = htons(nRemotePort);
    sockaddr_in local{};
    socklen_t nLength = sizeof(local);
    uint32_t nSource = 0;
    if (::connect(nFd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0 &&
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&local), &nLength) == 0 && local.sin_family == AF_INET) {
        nSource = local.sin_addr.s_addr;
    }
    ::close(nFd);
    return nSource;
}

// A UDP flow of a reliable-UDP socket from its local address text and port to a remote.
bool AddUdpFlow(const std::u16string& localText, int32_t nLocalPort, uint32_t nRemote, int32_t nRemotePort,
                std::vector<SFlow>* pFlows) {
    if (nLocalPort <= 0 || nLocalPort > 65535 || nRemotePort <= 0 || nRemotePort > 65535 || nRemote == 0) return false;
    SFlow flow;
    flow.nProtocol = IPPROTO_UDP;
    flow.nLocalPort = uint16_t(nLocalPort);
    flow.nRemote = nRemote;
    flow.nRemotePort = uint16_t(nRemotePort);
    uint32_t nLocal = 0;
    if (!ParseIPv4Text16(localText.c_str(), &nLocal)) nLocal = 0;
    // A socket bound to every address sends from the one its route to the peer picks.
    flow.nLocal = nLocal != 0 ? nLocal : SourceAddressFor(nRemote, flow.nRemotePort);
    if (flow.nLocal == 0) return false;
    pFlows->push_back(flow);
    return true;
}

std::u16string LocalAddressText(IInetSocket* pSocket, int32_t* pnPort) {
    TRef<IWideString> pText;
    *pnPort = 0;
    if (!pSocket->GetAddress(pText.Receive(), pnPort, nullptr) || !pText) return std::u16string();
    return std::u16string(pText->m_pChars, size_t(pText->m_nLength));
}

// The flows of a connected socket as this machine's sockets hold them. False when the socket is
// of a kind whose ends cannot be read here (a tunnel, a relay's stream): no flow of this machine's
// to judge. bTracked: connection tracking will be asked, so a connected datagram socket first
// sends an empty datagram, which makes its flow tracked before any byte of the peer's goes.
bool ReadFlows(IInetSocket* pSocket, bool bTracked, std::vector<SFlow>* pFlows) {
    if (CSSLClientConnection* pTls = dynamic_cast<CSSLClientConnection*>(pSocket)) {
        TRef<IInetSocket> pTransport = pTls->GetTransport();
        return pTransport && pTransport.Get() != pSocket && ReadFlows(pTransport.Get(), bTracked, pFlows);
    }
    if (IOrlimRUDPSocket2* pRudp2 = QueryAs<IOrlimRUDPSocket2>(pSocket)) {
        COrlimRUDPSocket2* pObject = COrlimRUDPSocket2::From(pRudp2);
        int32_t nLocal0 = 0, nLocal1 = 0, nPort = 0, nRemotePort0 = 0, nRemotePort1 = 0;
        uint32_t nRemote0 = 0, nRemote1 = 0;
        pObject->GetLocalPorts(&nLocal0, &nLocal1);
        pObject->GetConnectTarget(&nRemote0, &nRemotePort0);
        if (nRemote0 != 0) {
            nRemote1 = nRemote0;
            nRemotePort1 = nRemotePort0 + 1;
        } else {  // an accepted connection: its peer's ends
            pRudp2->GetRemoteAddress(&nRemote0, &nRemotePort0);
            pObject->GetChannel1Address(&nRemote1, &nRemotePort1);
        }
        const std::u16string local = LocalAddressText(pSocket, &nPort);
        const bool bFirst = AddUdpFlow(local, nLocal0, nRemote0, nRemotePort0, pFlows);
        const bool bSecond = AddUdpFlow(local, nLocal1, nRemote1, nRemotePort1, pFlows);
        return bFirst || bSecond;
    }
    if (IOrlimRUDPSocket* pRudp1 = QueryAs<IOrlimRUDPSocket>(pSocket)) {
        uint32_t nRemote = 0;
        int32_t nRemotePort = 0, nLocalPort = 0;
        if (COrlimRUDPSocket* pObject = dynamic_cast<COrlimRUDPSocket*>(pSocket)) pObject->GetConnectTarget(&nRemote, &nRemotePort);
        if (nRemote == 0) (void)pRudp1->GetRemoteEndpoint(&nRemote, &nRemotePort);  // an accepted connection
        const std::u16string local = LocalAddressText(pSocket, &nLocalPort);
        return AddUdpFlow(local, nLocalPort, nRemote, nRemotePort, pFlows);
    }
    CInetSocket* pPlain = dynamic_cast<CInetSocket*>(pSocket);
    // Held while the system is asked: a Close meanwhile leaves the number open until then.
    CInetSocket::CHandleHold hold(pPlain);
    const int nFd = hold.Fd();
    if (nFd < 0) return false;
    int nType = 0;
    socklen_t nTypeLength = sizeof(nType);
    sockaddr_storage peer{}, local{};
    socklen_t nPeerLength = sizeof(peer), nLocalLength = sizeof(local);
    if (::getsockopt(nFd, SOL_SOCKET, SO_TYPE, &nType, &nTypeLength) != 0 || (nType != SOCK_STREAM && nType != SOCK_DGRAM)) {
        return false;
    }
    if (nType == SOCK_STREAM) {
        if (::getpeername(nFd, reinterpret_cast<sockaddr*>(&peer), &nPeerLength) != 0 || peer.ss_family != AF_INET) {
            return false;
        }
    } else {
        // A datagram socket is not connected: it sends to the peer its Connect set.
        uint32_t nRemote = 0;
        int32_t nRemotePort = 0;
        pPlain->GetRemote(&nRemote, &nRemotePort);
        if (nRemote == 0 || nRemotePort <= 0 || nRemotePort > 65535) return false;
        sockaddr_in& rPeer = reinterpret_cast<sockaddr_in&>(peer);
        rPeer.sin_family = AF_INET;
        rPeer.sin_addr.s_addr = nRemote;
        rPeer.sin_port = htons(uint16_t(nRemotePort));
        if (bTracked) {
            // Nothing has gone to the peer yet, so no rule has seen the flow: an empty datagram
            // makes it tracked (receivers take it as nothing) before any byte of the peer's goes.
            (void)::sendto(nFd, "", 0, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&rPeer), sizeof(rPeer));
        }
    }
    if (::getsockname(nFd, reinterpret_cast<sockaddr*>(&local), &nLocalLength) != 0 || local.ss_family != AF_INET) {
        return false;
    }
    SFlow flow;
    flow.nProtocol = nType == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    flow.nLocal = reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr;
    flow.nLocalPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    flow.nRemote = reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
    flow.nRemotePort = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (flow.nLocal == 0) flow.nLocal = SourceAddressFor(flow.nRemote, flow.nRemotePort);
    pFlows->push_back(flow);
    return true;
}

}  // namespace

bool ReadSocketFlows(IInetSocket* pSocket, std::vector<SSocketFlow>* pFlows) {
    return pSocket && pFlows && ReadFlows(pSocket, false, pFlows);
}

namespace {

// What the kernel can be asked here, found once per process.
struct SJudgeMeans {
    bool bTracking = false;  // connection tracking answers
    std::string trackingWhy;
    bool bSockets = false;  // the socket lookup answers
};

const SJudgeMeans& JudgeMeans() {
    static const SJudgeMeans s_means = [] {
        SJudgeMeans means;
        means.bTracking = CConntrackLookup::CanAsk(&means.trackingWhy);
        bool bFound = false;
        means.bSockets = CTcpPeerLookup::HasSocket(0, 0, 0, 0, &bFound) == XRES_OK;
        return means;
    }();
    return s_means;
}

// Whether a port, as a flow of the protocol reaches it, is an own listener's: over UDP the second
// reliable-UDP protocol's listener holds the port after a listener's too.
bool IsOwnFlowPort(const CForwardOwnListeners& own, int nProtocol, uint16_t nPort) {
    return own.IsOwnPort(nPort, false) || (nProtocol == IPPROTO_UDP && nPort > 1 && own.IsOwnPort(nPort - 1, false));
}

}  // namespace

std::u16string LookupFailureText(int32_t nResult, const std::u16string& lookup) {
    // Near the descriptor limit the lookup's own socket could not be had: that, not the kernel,
    // is why nothing is known.
    if (nResult == XRES_NODESCRIPTORS) return u"no descriptors left for a new socket to ask " + lookup;
    return lookup + u" did not answer";
}

namespace {

EConnectedJudgement JudgeFlow(const SFlow& flow, const CForwardOwnListeners& own, std::u16string* pWhy) {
    // Where it was sent: an own listener at an address of this machine.
    if (IsOwnFlowPort(own, flow.nProtocol, flow.nRemotePort) && IsOwnIPv4Address(flow.nRemote)) {
        return EConnectedJudgement_OwnListener;
    }
    const SJudgeMeans& means = JudgeMeans();
    SConntrackTuple reply;
    bool bTranslated = false;
    if (means.bTracking) {
        // Where it really went: the kernel's tracking holds the answers' source, which a NAT rule
        // rewrote when it led the flow elsewhere (no entry, or the original reversed: no rule did).
        bool bFound = false;
        const int32_t nFind = CConntrackLookup::FindReply(flow.nProtocol, flow.nLocal, flow.nLocalPort, flow.nRemote,
                                                          flow.nRemotePort, &bFound, &reply);
        if (nFind != XRES_OK) {
            if (pWhy) *pWhy = LookupFailureText(nFind, u"the kernel's connection tracking");
            return EConnectedJudgement_Unknown;
        }
        bTranslated = bFound && (reply.nSource != flow.nRemote || reply.nSourcePort != flow.nRemotePort ||
                                 reply.nDestination != flow.nLocal || reply.nDestinationPort != flow.nLocalPort);
        if (bTranslated && IsOwnFlowPort(own, flow.nProtocol, reply.nSourcePort) && IsOwnIPv4Address(reply.nSource)) {
            return EConnectedJudgement_OwnListener;
        }
        // Tracked and left as it was sent: it ends at the address and port it was sent to, which
        // are not a listener's (above). A socket of a listener's whose peer has this flow's local
        // port is another connection's: the system gives a local port to connections to different
        // places at once, and keeps a closed connection's socket for a while (TIME_WAIT).
        if (bFound && !bTranslated) return EConnectedJudgement_Elsewhere;
    }
    if (flow.nProtocol != IPPROTO_TCP || !means.bSockets || bTranslated) return EConnectedJudgement_Elsewhere;
    // The far end as this machine's sockets see it: a socket on one of the ports whose peer is this
    // connection's local end (one of a live connection: see CTcpPeerLookup), and that is not the far
    // end of another connection from the same local port (the system gives a local port to
    // connections to different places at once: an admin client's connection from this very port
    // has the listener's socket for it, with this peer; CTcpPeerLookup::CanBeFarEnd). Where connection
    // tracking answers but holds no entry for the flow (no NAT rule led it anywhere),
    // that socket is at the address the connection was sent to (looked up there, and at loopback
    // and the interfaces' addresses, by its four ends, which is cheap); where it cannot be asked,
    // a rule may have led the flow to any address of the machine, a "local" route's whole range
    // included, so every socket with this peer is looked at.
    const std::vector<int32_t> ports = own.Ports();
    bool bFound = false;
    if (!means.bTracking) {
        const int32_t nLookup = CTcpPeerLookup::HasSocketAtAnyAddress(
            ports.data(), int32_t(ports.size()), flow.nLocal, flow.nLocalPort, flow.nRemote, flow.nRemotePort, &bFound);
        if (nLookup != XRES_OK) {
            if (pWhy) *pWhy = LookupFailureText(nLookup, u"the kernel's socket lookup");
            return EConnectedJudgement_Unknown;
        }
        return bFound ? EConnectedJudgement_OwnListener : EConnectedJudgement_Elsewhere;
    }
    std::vector<uint32_t> addresses = {flow.nRemote, htonl(INADDR_LOOPBACK)};
    ForEachInterfaceAddress(AF_INET, [&](const sockaddr* pAddress) {
        const uint32_t nAddress = reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr.s_addr;
        if (std::find(addresses.begin(), addresses.end(), nAddress) == addresses.end()) addresses.push_back(nAddress);
        return false;
    });
    for (int32_t nPort : ports) {
        for (uint32_t nAddress : addresses) {
            const int32_t nLookup = CTcpPeerLookup::HasFarEnd(nAddress, nPort, flow.nLocal, flow.nLocalPort, flow.nRemote,
                                                              flow.nRemotePort, &bFound);
            if (nLookup != XRES_OK) {
                if (pWhy) *pWhy = LookupFailureText(nLookup, u"the kernel's socket lookup");
                return EConnectedJudgement_Unknown;
            }
            if (bFound) return EConnectedJudgement_OwnListener;
        }
    }
    return EConnectedJudgement_Elsewhere;
}

}  // namespace

EConnectedJudgement JudgeConnectedSocket(IInetSocket* pSocket, const CForwardOwnListeners& own, std::u16string* pWhy) {
    if (pWhy) pWhy->clear();
    std::vector<SFlow> flows;
    if (!pSocket || !ReadFlows(pSocket, JudgeMeans().bTracking, &flows)) return EConnectedJudgement_Elsewhere;
    for (const SFlow& flow : flows) {
        const EConnectedJudgement eJudgement = JudgeFlow(flow, own, pWhy);
        if (eJudgement != EConnectedJudgement_Elsewhere) return eJudgement;
    }
    return EConnectedJudgement_Elsewhere;
}

std::u16string ConnectedJudgementLimits() {
    const SJudgeMeans& means = JudgeMeans();
    std::u16string text;
    if (!means.bTracking) {
        const std::string why = means.trackingWhy;
        text = u"Forward: The kernel's connection tracking cannot be asked (" + std::u16string(why.begin(), why.end()) +
               u"): a connection that a NAT rule of this machine leads to one of the agent's listeners is found only "
               u"over TCP where the rule leaves its source as it is, and not over UDP";
    }
    if (!means.bSockets) {
        if (!text.empty()) text += u"; ";
        text += u"Forward: The kernel's socket lookup (sock_diag) cannot be asked: a TCP connection is judged by the "
                u"address it was sent to" + std::u16string(means.bTracking ? u" and where connection tracking says it went" : u"");
    }
    return text;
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
