// ForwardLoops.cpp: following a forward's target through the agent's own forwards, and the chains
// of connections the agent's forwards make to each other.
#include "forwarding/ForwardLoops.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "core/IOrlimXMLTag.h"
#include "forwarding/ForwardText.h"
#include "forwarding/ForwarderDestinations.h"
#include "net/ConnectTarget.h"
#include "net/IInetSocket.h"

using namespace forwarding;

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

// An address text as the sockets connect to it (a dotted address, "localhost", or the other
// numeric forms the resolver takes); false for a name.
bool NumericAddress(const std::u16string& text, uint32_t* pnAddress) {
    if (ParseIPv4Text16(text.c_str(), pnAddress)) return true;
    std::string narrow;
    for (char16_t ch : text) {
        if (ch == 0 || ch > 0x7E) return false;
        narrow.push_back(char(ch));
    }
    in_addr numeric{};
    if (narrow.empty() || inet_aton(narrow.c_str(), &numeric) == 0) return false;
    *pnAddress = numeric.s_addr;
    return true;
}

// Whether a listener bound to bind takes a connection sent to nAddress, an address of this
// machine: one bound to every address does; one bound to an address, only a connection to it
// (the system connects 0.0.0.0 to loopback). A bind that names a host is not known here.
bool BindTakes(const std::u16string& bind, uint32_t nAddress) {
    if (bind.empty() || bind == u"0.0.0.0") return true;
    uint32_t nBind = 0;
    if (!NumericAddress(bind, &nBind)) return false;
    if ((nAddress & 0xFFu) == 0) nAddress = kLoopback;
    return nBind == 0 || nBind == nAddress;
}

// The first forward of routes whose listener takes a connect of the transport to nAddress (an
// address of this machine) and nPort; routes.size() when none does.
size_t ListenerAt(const std::vector<SForwardRoute>& routes, EConnectTransport eTransport, uint32_t nAddress,
                  int32_t nPort) {
    for (size_t i = 0; i < routes.size(); ++i) {
        const SForwardRoute& r = routes[i];
        // A NAT-client forward listens through its tunnels, not on a port of this machine.
        if (r.bNatClient || nPort <= 0) continue;
        bool bTransport = false;
        switch (eTransport) {
            case EConnectTransport_Tcp: bTransport = true; break;  // every forward has a TCP listener
            case EConnectTransport_Datagram: bTransport = r.bDirectUDP; break;
            case EConnectTransport_RUDP2: bTransport = r.bUDPN && !r.bDirectUDP; break;
            case EConnectTransport_RUDP1: bTransport = !r.bUDPN && !r.bDirectUDP; break;
        }
        if (!bTransport) continue;
        if (r.nListen > 0 && r.nListen == nPort && BindTakes(r.listenBind, nAddress)) return i;
        if (r.nListenMag >= 1 && r.nListenMag == nPort && BindTakes(r.listenBindMag, nAddress)) return i;
    }
    return routes.size();
}

std::u16string PortList(const std::vector<SForwardRoute>& routes, const std::vector<size_t>& path) {
    std::u16string text;
    for (size_t i : path) text += (text.empty() ? u"" : u", ") + Decimal(routes[i].nListen);
    return text;
}

uint64_t EndKey(int nProtocol, uint32_t nAddress, uint16_t nPort) {
    return (nProtocol == IPPROTO_UDP ? (uint64_t(1) << 48) : 0) | (uint64_t(nAddress) << 16) | nPort;
}

}  // namespace

bool ReadForwardRoute(IOrlimXMLTag* pElement, SForwardRoute* pRoute) {
    if (!pElement || !pRoute) return false;
    SForwardRoute route;
    route.nListen = IntOr(pElement, u"listen", -1);
    route.nListenMag = IntOr(pElement, u"listenMag", -1);
    route.listenBind = TextOr(pElement, u"listenBind", u"0.0.0.0");
    route.listenBindMag = TextOr(pElement, u"listenBindMag", u"0.0.0.0");
    bool bHasHost = false, bHasPort = false;
    route.host = GetAttributeText(pElement, u"host", &bHasHost);
    route.port = GetAttributeText(pElement, u"port", &bHasPort);
    route.bDirectUDP = IsTrue(pElement, u"directUDP");
    route.bUDPN = IsTrue(pElement, u"UDPN");
    if (IsTrue(pElement, u"programmable")) {
        route.bProgrammable = true;
        route.host.clear();
        route.port.clear();
        bHasHost = bHasPort = true;
        route.bDirectUDP = false;
    }
    route.bNatClient = IsTrue(pElement, u"nat-client");
    route.bNatServer = IsTrue(pElement, u"nat-server");
    if (!route.bNatClient && !(bHasHost && bHasPort && route.nListen >= 0)) return false;
    *pRoute = std::move(route);
    return true;
}

std::u16string FindForwardLoop(const std::vector<SForwardRoute>& routes, size_t nStart, const std::u16string& host,
                               const std::u16string& port) {
    if (nStart >= routes.size()) return std::u16string();
    std::vector<size_t> path;               // the forwards passed after the first
    std::vector<std::u16string> pending;    // hops still to go; the next is last
    std::u16string curHost = host, curPort = port;
    const SForwardRoute* pFrom = &routes[nStart];  // the forward whose connect is followed
    // Every step passes a forward not passed before, or takes a hop (a host text holds at most a
    // few dozen): the bound only guards against what no program can make.
    for (size_t nGuard = 0; nGuard < routes.size() + 256; ++nGuard) {
        SConnectTarget target;
        if (!SplitConnectHost(curHost.c_str(), nullptr, target)) return std::u16string();
        // The hops of this host text are nearer than those still to go from before.
        for (const std::u16string& hop : target.hops) pending.push_back(hop);
        uint32_t nAddress = 0;
        if (target.sEntry.empty() || target.sEntry[0] == u'#' || !NumericAddress(target.sEntry, &nAddress)) {
            return std::u16string();
        }
        const int32_t nPort = TargetPort(curPort);
        // A direct-UDP forward sends its peers' datagrams as they are, whatever the host says.
        const EConnectTransport eTransport =
            pFrom->bDirectUDP ? EConnectTransport_Datagram
                              : TransportForScheme(target.sScheme.empty() ? nullptr : target.sScheme.c_str());
        // The port first: the address is asked of the kernel only for a forward's port.
        const size_t nNext = ListenerAt(routes, eTransport, nAddress, nPort);
        if (nNext >= routes.size() || !IsOwnIPv4Address(nAddress)) return std::u16string();
        if (nNext == nStart) {
            if (path.empty()) return u"it leads to the forward's own listener";
            return u"it leads back to the forward through the forwards on local ports " + PortList(routes, path);
        }
        const auto itSeen = std::find(path.begin(), path.end(), nNext);
        if (itSeen != path.end()) {
            return u"it leads into a loop of the forwards on local ports " +
                   PortList(routes, std::vector<size_t>(itSeen, path.end()));
        }
        path.push_back(nNext);
        const SForwardRoute& next = routes[nNext];
        pFrom = &next;
        // A NAT forward's connections go into tunnels, not to a target of this machine's.
        if (next.bNatServer || next.bNatClient || (!next.host.empty() && next.host.back() == u'^')) return std::u16string();
        if (next.bProgrammable) {
            // Its target is the next header's: a hop still to go, else what the client names.
            if (pending.empty()) return std::u16string();
            const std::u16string hop = pending.back();
            pending.pop_back();
            const size_t nColon = hop.find(u':');
            if (nColon == std::u16string::npos || nColon == 0) return std::u16string();
            curHost = hop.substr(0, nColon);
            curPort = hop.substr(nColon + 1);
            continue;
        }
        curHost = next.host;
        curPort = next.port;
    }
    return std::u16string();
}

std::vector<std::u16string> FindProgramLoops(const std::vector<SForwardRoute>& routes) {
    std::vector<std::u16string> loops;
    for (size_t i = 0; i < routes.size(); ++i) {
        const SForwardRoute& r = routes[i];
        if (r.bProgrammable || r.bNatClient || r.bNatServer) continue;
        const std::u16string why = FindForwardLoop(routes, i, r.host, r.port);
        if (!why.empty()) {
            loops.push_back(u"Forward: the forward on local port " + Decimal(r.nListen) + u" to " + r.host + u":" + r.port +
                            u": " + why);
        }
    }
    return loops;
}

// ---- CForwardChains -----------------------------------------------------------------------------

std::u16string WhyChainRefuses(const SForwardChain& before, uint64_t nForwardId) {
    std::u16string ports;
    for (int32_t nPort : before.ports) ports += (ports.empty() ? u"" : u", ") + Decimal(nPort);
    if (before.pClientGone && before.pClientGone->load()) {
        return u"the client whose connection went through this agent's forwards on local ports " + ports + u" has gone";
    }
    if (std::find(before.forwards.begin(), before.forwards.end(), nForwardId) != before.forwards.end()) {
        return u"the connection came back to the forward through this agent's forwards on local ports " + ports;
    }
    if (before.nHops >= kMaxChainHops) {
        return u"the connection has gone through this agent's forwards on local ports " + ports + u" already (at most " +
               Decimal(kMaxChainHops) + u" in a row)";
    }
    return std::u16string();
}

void CForwardChains::Add(IInetSocket* pSocket, const std::shared_ptr<const SForwardChain>& pChain,
                         std::vector<uint64_t>* pKeys) {
    std::vector<SSocketFlow> flows;
    if (!pChain || !pKeys || !ReadSocketFlows(pSocket, &flows)) return;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const SSocketFlow& flow : flows) {
            const uint64_t nKey = EndKey(flow.nProtocol, flow.nLocal, flow.nLocalPort);
            pKeys->push_back(nKey);
            m_ends[nKey] = SEnd{EndKey(flow.nProtocol, flow.nRemote, flow.nRemotePort), pChain};
        }
    } catch (...) {
        // Without memory the hop is not known: the chain may run one hop longer.
    }
}

void CForwardChains::Remove(const std::vector<uint64_t>& keys, const SForwardChain* pChain) {
    std::shared_ptr<const SForwardChain> pLast;  // the last reference goes after the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint64_t nKey : keys) {
        const auto it = m_ends.find(nKey);
        if (it == m_ends.end() || it->second.pChain.get() != pChain) continue;
        pLast = std::move(it->second.pChain);
        m_ends.erase(it);
    }
}

std::shared_ptr<const SForwardChain> CForwardChains::Find(IInetSocket* pIncoming, bool* pbPending) {
    if (pbPending) *pbPending = false;
    std::vector<SSocketFlow> flows;
    if (!ReadSocketFlows(pIncoming, &flows)) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SSocketFlow& flow : flows) {
        // The peer of an accepted socket is the local end of the socket that connected to it.
        const auto it = m_ends.find(EndKey(flow.nProtocol, flow.nRemote, flow.nRemotePort));
        // A TCP peer is the hop only when this socket's own end is where that hop connected: the
        // same local end may be another connect's of the agent's, to a target elsewhere.
        if (it != m_ends.end() &&
            (flow.nProtocol != IPPROTO_TCP || it->second.nPeerKey == EndKey(flow.nProtocol, flow.nLocal, flow.nLocalPort))) {
            return it->second.pChain;
        }
        if (pbPending && m_pending.count(flow.nLocalPort) != 0) *pbPending = true;
    }
    return nullptr;
}

std::shared_ptr<const SForwardChain> CForwardChains::FindEnd(bool bUdp, uint32_t nAddress, uint16_t nPort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_ends.find(EndKey(bUdp ? IPPROTO_UDP : IPPROTO_TCP, nAddress, nPort));
    return it != m_ends.end() ? it->second.pChain : nullptr;
}

void CForwardChains::AddPending(int32_t nPort) {
    if (nPort <= 0 || nPort > 65535) return;
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pending[uint16_t(nPort)];
    } catch (...) {
        // Without memory an accepted hop may not wait for its predecessor: one hop more at most.
    }
}

void CForwardChains::RemovePending(int32_t nPort) {
    if (nPort <= 0 || nPort > 65535) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_pending.find(uint16_t(nPort));
    if (it != m_pending.end() && --it->second <= 0) m_pending.erase(it);
}

// ---- CForwardLoops ------------------------------------------------------------------------------

void CForwardLoops::SetRoutes(std::shared_ptr<const std::vector<SForwardRoute>> pRoutes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pRoutes.swap(pRoutes);
}

std::shared_ptr<const std::vector<SForwardRoute>> CForwardLoops::Routes() {
    static const std::shared_ptr<const std::vector<SForwardRoute>> s_pNone = std::make_shared<std::vector<SForwardRoute>>();
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pRoutes ? m_pRoutes : s_pNone;
}
