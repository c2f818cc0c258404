// TcpPeerLookup.h: whether this machine has a TCP socket with given ends (a sock_diag lookup by
// the exact four addresses and ports), so that the far end of a connection made here can be found
// even when a rule of the packet filter led it somewhere else than its address says.
#pragma once
#include <cstdint>

class CTcpPeerLookup {
public:
    CTcpPeerLookup() = delete;

    // Whether a TCP socket of the calling thread's network namespace has the local end
    // nLocalAddress:nLocalPort and the peer nPeerAddress:nPeerPort (IPv4, addresses in network
    // order): an established one, one a listener has not yet accepted, a handshake a listener
    // has answered, or one that has closed its own side only (never one that has seen the peer's
    // close: such a socket, TIME_WAIT above all, outlives its connection, whose port the system
    // may give to a new connection to anywhere). XRES_OK with *pbFound; XRES_INVALIDARG for a null pbFound; XRES_FAIL when the
    // kernel cannot be asked (then *pbFound is false: the caller knows nothing more). One short
    // round trip to the kernel, bounded by a second; no privilege is needed.
    [[nodiscard]] static int32_t HasSocket(uint32_t nLocalAddress, int32_t nLocalPort, uint32_t nPeerAddress,
                                           int32_t nPeerPort, bool* pbFound) noexcept;

    // Whether a TCP socket of the calling thread's network namespace on one of the nPorts local
    // ports at pnLocalPorts, at whatever address of this machine, has the peer
    // nPeerAddress:nPeerPort (states as HasSocket). Same results as HasSocket. One dump of the
    // sockets whose peer port is nPeerPort, bounded by a second; the kernel walks its whole table of
    // connections for it (about a millisecond with the default table of 262,144 slots), so it is
    // for when the listener's address cannot be known otherwise.
    [[nodiscard]] static int32_t HasSocketAtAnyAddress(const int32_t* pnLocalPorts, int32_t nPorts, uint32_t nPeerAddress,
                                                       int32_t nPeerPort, bool* pbFound) noexcept;
};
