// TcpPeerLookup.h: whether this machine has a TCP socket with given ends (a sock_diag lookup by
// the exact four addresses and ports), so that the far end of a connection made here can be found
// even when a rule of the packet filter led it somewhere else than its address says.
#pragma once
#include <cstdint>

// Where a lookup below says XRES_FAIL, it says XRES_NODESCRIPTORS instead when the process had no
// descriptor left for the netlink socket that asks the kernel.
class CTcpPeerLookup {
public:
    CTcpPeerLookup() = delete;

    // Whether a TCP socket of the calling thread's network namespace has the local end
    // nLocalAddress:nLocalPort and the peer nPeerAddress:nPeerPort (IPv4, addresses in network
    // order; a dual-stack IPv6 socket with v4-mapped ends counts with their IPv4 addresses): an
    // established one, one a listener has not yet accepted, a handshake a listener
    // has answered, or one that has closed its own side only (never one that has seen the peer's
    // close: such a socket, TIME_WAIT above all, outlives its connection, whose port the system
    // may give to a new connection to anywhere). XRES_OK with *pbFound; XRES_INVALIDARG for a null pbFound; XRES_FAIL when the
    // kernel cannot be asked (then *pbFound is false: the caller knows nothing more). One short
    // round trip to the kernel, bounded by a second; no privilege is needed.
    [[nodiscard]] static int32_t HasSocket(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress,
                                           int32_t nPeerPort, bool* pbFound) noexcept;

    // Whether the socket nLocalAddress:nLocalPort with the peer nPeerAddress:nPeerPort (as HasSocket
    // finds) can be the far end of the calling thread's connection from nPeerAddress:nPeerPort that
    // was sent to nSentAddress:nSentPort. The system gives one local port to several connections
    // with different far ends, so a socket whose peer is that port may be another connection's: it
    // is when the other side of its connection (local nPeerAddress:nPeerPort, peer
    // nLocalAddress:nLocalPort) is a socket of its own here, one whose connection is not over. A
    // socket at the very end the connection was sent to is its far end; one that a rule of the
    // packet filter led the connection to has no such other side (the connection's own socket has
    // the end it was sent to as its peer). XRES_OK with *pbCan; XRES_INVALIDARG for a null pbCan;
    // XRES_FAIL when the kernel cannot be asked (then *pbCan is true: the socket is not known to be
    // another connection's). One short round trip to the kernel at most.
    [[nodiscard]] static int32_t CanBeFarEnd(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress,
                                             int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                             bool* pbCan) noexcept;

    // HasSocket, counting only a socket that can be the far end of the connection sent to
    // nSentAddress:nSentPort (CanBeFarEnd). Same results as HasSocket.
    [[nodiscard]] static int32_t HasFarEnd(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress,
                                           int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                           bool* pbFound) noexcept;

    // Whether a TCP socket of the calling thread's network namespace on one of the nPorts local
    // ports at pnLocalPorts, at whatever address of this machine, has the peer
    // nPeerAddress:nPeerPort (states as HasSocket) and can be the far end of the connection from that
    // end sent to nSentAddress:nSentPort (CanBeFarEnd). Same results as HasSocket. One dump of the
    // sockets whose peer port is nPeerPort, bounded by a second; the kernel walks its whole table of
    // connections for it (about a millisecond with the default table of 262,144 slots), so it is
    // for when the listener's address cannot be known otherwise. The first kMostCandidates sockets
    // found are then looked at one by one as CanBeFarEnd says; the rest, however many, by the same
    // rule at once: two more dumps (IPv4 and dual-stack sockets) of the connecting sockets on the
    // local end nPeerAddress:nPeerPort, whose peers are the far ends of other connections. So no
    // number of other connections makes a candidate count unseen, and a call costs at most
    // kMostCandidates short round trips and three dumps. IPv4 ends; a dual-stack socket's
    // v4-mapped address counts as its IPv4 address.
    [[nodiscard]] static int32_t HasSocketAtAnyAddress(const int32_t* pnLocalPorts, int32_t nPorts, uint32_t nPeerAddress,
                                                       int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                                       bool* pbFound) noexcept;

    // What one HasSocketAtAnyAddress call asked the kernel: the sockets found with the peer, the
    // lookups by ends, and the dumps of a table.
    struct SAnyAddressWork {
        int32_t nCandidates = 0;
        int32_t nLookups = 0;
        int32_t nDumps = 0;
    };
    // The same, telling the work in *pWork (may be null).
    [[nodiscard]] static int32_t HasSocketAtAnyAddress(const int32_t* pnLocalPorts, int32_t nPorts, uint32_t nPeerAddress,
                                                       int32_t nPeerPort, uint32_t nSentAddress, int32_t nSentPort,
                                                       bool* pbFound, SAnyAddressWork* pWork) noexcept;

    // How many sockets with the peer HasSocketAtAnyAddress looks at one by one.
    static constexpr int32_t kMostCandidates = 64;
};
