// ForwardLoops.h: connections of this agent's forwards that come back to its own forwards. A forward
// whose target is its own listener, or a ring of forwards that name each other, would connect to
// itself without end (each hop two descriptors, at once, with or without a client's byte); a peer
// of a programmable forward could chain hop after hop through it with headers. Two guards: the
// program's forwards are followed from a target before it is connected to (FindForwardLoop), and
// every connection one of the agent's forwards makes to another of its listeners is known as a
// hop of the chain that began with a client's connection (CForwardChains), so a chain never
// passes a forward twice, never grows past kMaxChainHops and makes no new hop once its client
// has gone.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IInetSocket;
class IOrlimXMLTag;

// A connection may pass at most this many of this agent's forwards in a row (the client's own
// connection counts as the first): a connection that one of them makes to the next is refused
// beyond it. A peer so holds at most this many of the agent's connections (two descriptors
// each) for every connection of its own.
constexpr int32_t kMaxChainHops = 4;

// Where one forward listens and where it connects, as its program element says.
struct SForwardRoute {
    const void* pForward = nullptr;  // the forward it stands for (not owned; null for a program's)
    int32_t nListen = -1, nListenMag = -1;
    std::u16string listenBind = u"0.0.0.0", listenBindMag = u"0.0.0.0";
    bool bDirectUDP = false, bUDPN = false, bProgrammable = false, bNatClient = false, bNatServer = false;
    std::u16string host, port;
};

// Reads a "forward" element as the forwarder does (the same defaults; a programmable forward has
// no host and port and no direct UDP). False when the element is no usable forward.
bool ReadForwardRoute(IOrlimXMLTag* pElement, SForwardRoute* pRoute);

// Follows a connect of routes[nStart] to host and port (a host text as a forward's "host" or a
// header's: hops before '^', a "udpn." or "udp." prefix) through the listeners of routes: a target
// at an address of this machine on a forward's port and transport leads to that forward, a plain
// forward on to its own target (the hops still to go with it), a programmable one to the next hop
// when one is still to go. Empty when the road leaves the agent, or goes where the program does not
// tell (a name, a routed entry, a target a client's header names, a NAT forward's tunnel). Else why
// it goes round: "it leads to the forward's own listener", "it leads back to the forward through
// the forwards on local ports 5007" or "it leads into a loop of the forwards on local ports 5007,
// 5008".
std::u16string FindForwardLoop(const std::vector<SForwardRoute>& routes, size_t nStart, const std::u16string& host,
                               const std::u16string& port);

// Why a program's forwards go round: one text per forward whose own target does ("Forward: the
// forward on local port 5006 to 127.0.0.1:5006: it leads to the forward's own listener"), in
// program order; empty when none does.
std::vector<std::u16string> FindProgramLoops(const std::vector<SForwardRoute>& routes);

// The chain a connection belongs to: the client's connection that began it, and the forwards its
// hops have passed. Shared by the connections of one chain; fixed once made.
struct SForwardChain {
    // Set when the client's connection ends: the chain's later hops make no new one.
    std::shared_ptr<std::atomic<bool>> pClientGone;
    int32_t nHops = 1;                  // connections of the chain up to this one, this one included
    std::vector<uint64_t> forwards;     // the forwards that accepted them (CForwardPort::Id), in order
    std::vector<int32_t> ports;         // their listen ports, for the messages
};

// Why a connection accepted by the forward nForwardId (CForwardPort::Id) may not be the next hop of
// the chain before it: its client has gone, the chain passed that forward already, or it has as
// many hops as kMaxChainHops; empty when it may.
std::u16string WhyChainRefuses(const SForwardChain& before, uint64_t nForwardId);

// The connections this agent's forwards have made, by the local end of their outgoing socket: an
// accepted connection whose peer is one of those ends is the next hop of that connection's chain.
// Shared by the forwarder, its forwards and their connections; any thread. Its mutex is a leaf:
// nothing else is called under it.
class CForwardChains {
public:
    CForwardChains() = default;
    CForwardChains(const CForwardChains&) = delete;
    CForwardChains& operator=(const CForwardChains&) = delete;

    // Records pSocket's local ends (TCP, datagram and both reliable-UDP protocols' channels) as
    // those of a hop of pChain; appends their keys to *pKeys, for Remove. Nothing for a socket
    // whose ends cannot be read here (a tunnel).
    void Add(IInetSocket* pSocket, const std::shared_ptr<const SForwardChain>& pChain, std::vector<uint64_t>* pKeys);
    // Forgets the ends recorded for pChain under the keys (an end the system has given to a newer
    // connection meanwhile stays).
    void Remove(const std::vector<uint64_t>& keys, const SForwardChain* pChain);
    // The chain whose outgoing socket is pIncoming's peer, or null when the peer is none of the
    // agent's own connections; then *pbPending (may be null) says whether a connect of the agent's
    // to pIncoming's local port is under way and not yet recorded (its Add may be still to come).
    std::shared_ptr<const SForwardChain> Find(IInetSocket* pIncoming, bool* pbPending = nullptr);
    // The chain whose outgoing socket has the local end nAddress:nPort (address in network order;
    // UDP or TCP), as a datagram's sender gives it; null when none has.
    std::shared_ptr<const SForwardChain> FindEnd(bool bUdp, uint32_t nAddress, uint16_t nPort);
    // A connect of the agent's to nPort begins (before the system is asked), and ends (connected
    // and Added, or failed): an accepted connection whose chain is not found waits for those.
    void AddPending(int32_t nPort);
    void RemovePending(int32_t nPort);

private:
    std::mutex m_mutex;
    // A recorded end: the chain of the hop, and the end its socket connected to. The system gives
    // one local end to connects to different places at once: a TCP connection is a hop only when
    // it reached the very end the hop connected to.
    struct SEnd {
        uint64_t nPeerKey = 0;
        std::shared_ptr<const SForwardChain> pChain;
    };
    std::map<uint64_t, SEnd> m_ends;        // m_mutex
    std::map<uint16_t, int32_t> m_pending;                            // m_mutex: connects under way by port
};

// The guards' shared state: the routes of the forwarder's forwards (replaced at every apply) and
// the chains. Made by the forwarder; its forwards and their connections hold it.
class CForwardLoops {
public:
    CForwardLoops() = default;
    CForwardLoops(const CForwardLoops&) = delete;
    CForwardLoops& operator=(const CForwardLoops&) = delete;

    void SetRoutes(std::shared_ptr<const std::vector<SForwardRoute>> pRoutes);
    // The routes of the last apply (never null).
    std::shared_ptr<const std::vector<SForwardRoute>> Routes();
    CForwardChains& Chains() noexcept { return m_chains; }

private:
    std::mutex m_mutex;
    std::shared_ptr<const std::vector<SForwardRoute>> m_pRoutes;  // m_mutex
    CForwardChains m_chains;
};
