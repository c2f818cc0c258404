// ForwarderDestinations.h: which destinations a peer may have a programmable forward connect to.
// The agent's own listeners (its admin port and the other HTTP servers it runs) take commands from
// whoever reaches them on this machine; a peer that names one of them in a control header would
// run those commands as the machine itself. Such destinations are refused, in whatever form the
// peer writes them; every other destination, other services of this machine included, is not.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IInetSocket;

// The ports of the agent's own listeners, as the agent tells them (TCP and UDP alike: the admin
// server listens on both with one port). Shared by the forwarder, its forwards and their
// connections; any thread.
class CForwardOwnListeners {
public:
    CForwardOwnListeners() = default;
    CForwardOwnListeners(const CForwardOwnListeners&) = delete;
    CForwardOwnListeners& operator=(const CForwardOwnListeners&) = delete;

    // Replaces the ports (ports outside 1..65535 are left out).
    void SetPorts(const std::vector<int32_t>& ports);
    std::vector<int32_t> Ports() const;
    // Whether a connect to nPort, as the connect of the given kind reads it, reaches one of the
    // ports: a port beyond 65535 is cut to its low 16 bits by the system's sockets, and a TLS
    // connect takes 0 for 443.
    bool IsOwnPort(int32_t nPort, bool bTls) const;

private:
    mutable std::mutex m_mutex;
    std::vector<uint16_t> m_ports;  // m_mutex
};

// What a destination named by a peer is, before the connect.
enum EForwardDestination : int32_t {
    EForwardDestination_Allowed = 0,  // not a listener of this agent: connected as the forward says
    EForwardDestination_Refused = 1,  // a listener of this agent: the connection is closed
    EForwardDestination_Resolve = 2,  // a name on a listener's port: its address decides (below)
};

// Judges a destination host text (as a control header gives it: hops before '^', a "udpn." or
// "udp." prefix, a name, an IPv4 or IPv6 literal with or without brackets) and its port on the
// ports of pOwn. Only the entry host (what the socket connects to) is judged: the hops are relays'
// business. A routed entry ("#" + server) is first asked of the routing server http://server:port,
// which is judged here as an entry host on TCP (a server text that is not a plain host name or
// address, and could so make that URL lead elsewhere, is refused); where the routing server's
// answer leads is judged by the connection factory (net/RoutedTargetJudge.h, which the forwarder
// feeds) and by JudgeConnectedSocket once connected.
// For EForwardDestination_Resolve, *pEntry receives the entry host (the routing server's name for
// a routed entry), which is to be resolved once (without a thread waiting for the resolver) and
// connected to by that address only (ForwardHostWithAddress; a routed entry's text stays as it is).
EForwardDestination JudgeForwardDestination(const std::u16string& host, int32_t nPort, bool bTls,
                                            const CForwardOwnListeners& own, std::u16string* pEntry);

// Whether the entry host of a host text is a routed entry ("#" + routing server).
bool IsRoutedEntryHost(const std::u16string& host);

// Where a connected socket ends, as this machine can tell.
enum EConnectedJudgement : int32_t {
    EConnectedJudgement_Elsewhere = 0,    // not at one of the agent's own listeners
    EConnectedJudgement_OwnListener = 1,  // at one of them
    EConnectedJudgement_Unknown = 2,      // a lookup that answers here failed this time: not known
};

// Judges a connected socket by where each of its flows really lands, whatever led it there (a name,
// a routing answer, a NAT rule of the machine's packet filter): a flow ends at an own listener when
// it was sent to an address of this machine on one of the ports (over UDP the port after one too,
// which the second reliable-UDP protocol's listener holds); when the kernel's connection tracking
// says its answers come from such an address and port (a DNAT, a REDIRECT, with or without a
// rewritten source); or (TCP) when a socket of this machine on one of the ports, at any of its
// addresses, has this flow's local end as its peer (or the end a rewritten source gave it).
// Flows are those of TCP sockets, TLS connections (their TCP socket), connected datagram sockets
// (which first send an empty datagram, so the flow is tracked before any byte of the peer's goes)
// and both reliable-UDP protocols' sockets (each of their UDP channels). Other sockets (a tunnel)
// are not judged here. A means the kernel does not offer this process (see
// ConnectedJudgementLimits) is left out; one that offered itself and fails now makes the judgement
// Unknown, with *pWhy saying which.
EConnectedJudgement JudgeConnectedSocket(IInetSocket* pSocket, const CForwardOwnListeners& own, std::u16string* pWhy);
// One flow of a connected socket: TCP, or a UDP socket's datagrams to one peer port.
struct SSocketFlow {
    int nProtocol = 6;     // IPPROTO_TCP or IPPROTO_UDP
    uint32_t nLocal = 0;   // network order
    uint16_t nLocalPort = 0;
    uint32_t nRemote = 0;  // network order
    uint16_t nRemotePort = 0;
};
// The flows of a connected socket as this machine's sockets hold them (TCP, TLS over TCP,
// connected datagram sockets, each UDP channel of both reliable-UDP protocols; an accepted socket's
// remote ends are its peer's); false for a socket whose ends cannot be read here (a tunnel).
bool ReadSocketFlows(IInetSocket* pSocket, std::vector<SSocketFlow>* pFlows);
// Why a lookup of the judgement (lookup names it: "the kernel's connection tracking") told nothing,
// from its result: "no descriptors left for a new socket to ask ..." when the process had no
// descriptor for it, else "... did not answer".
std::u16string LookupFailureText(int32_t nResult, const std::u16string& lookup);
// What the judgement of connected sockets cannot see in this process, as the log says it at start
// (the kernel's connection tracking or socket lookup cannot be asked, and why); empty when it sees
// everything it is built to see. Asked of the kernel once per process.
std::u16string ConnectedJudgementLimits();

// True for an IPv4 address (network byte order, as in a sockaddr_in) that is this machine:
// 0.0.0.0/8 (the system connects 0.0.0.0 to the machine itself), 127.0.0.0/8, every address the
// kernel's routing delivers here (its route is local, as for an address of a "local" route that no
// interface carries, or broadcast or multicast, which reach this machine too) and every address of
// the machine's interfaces. When the kernel cannot be asked, the other rules decide alone.
bool IsOwnIPv4Address(uint32_t nAddress);
// True for an IPv6 address text (no brackets; a zone after '%' is ignored) that is this machine:
// "::", "::1", an IPv4-mapped or IPv4-compatible address that IsOwnIPv4Address holds for, every
// IPv6 address the kernel's routing delivers here (as IsOwnIPv4Address) and every IPv6 address of
// the machine's interfaces. False for text that is no IPv6 address.
bool IsOwnIPv6Text(const std::u16string& text);

// The host text with its entry host (the part after the last hop separator and the transport
// prefix) replaced by the dotted form of nAddress, so the connect goes to that address and no
// other, whatever the name resolves to later.
std::u16string ForwardHostWithAddress(const std::u16string& host, const std::u16string& entry, uint32_t nAddress);
// Dotted text of an IPv4 address in network byte order.
std::u16string DottedIPv4(uint32_t nAddress);
