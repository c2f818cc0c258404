// TcpPeerLookup.h: the TCP sockets of this machine whose peer is a given address and port (a
// sock_diag dump filtered in the kernel), so that the far end of a connection made here can be
// found even when a rule of the packet filter led it somewhere else than its address says.
#pragma once
#include <cstdint>
#include <vector>

class CTcpPeerLookup {
public:
    CTcpPeerLookup() = delete;

    // The local ports of every TCP socket, of IPv4 or IPv6 (an IPv4-mapped peer), in the calling
    // thread's network namespace, that is not listening and whose peer is nAddress (IPv4, network
    // order) and nPort: established ones, ones a listener has not yet accepted, and handshakes
    // under way. XRES_OK with *pPorts (may be empty); XRES_INVALIDARG for a null pPorts; XRES_FAIL
    // when the kernel cannot be asked (then *pPorts is empty: the caller knows nothing more). No
    // privilege is needed; each call waits at most a second for the kernel.
    [[nodiscard]] static int32_t LocalPortsWithPeer(uint32_t nAddress, int32_t nPort, std::vector<int32_t>* pPorts) noexcept;
};
