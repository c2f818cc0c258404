// IcmpSocket.h: an ICMP socket for echo requests: a datagram "ping" socket where the system allows
// one, else a raw socket (root or CAP_NET_RAW).
#pragma once
#include <cstdint>

// One socket per echo exchange; not shared between threads.
class CIcmpSocket {
public:
    CIcmpSocket() noexcept = default;
    ~CIcmpSocket();
    CIcmpSocket(const CIcmpSocket&) = delete;
    CIcmpSocket& operator=(const CIcmpSocket&) = delete;

    // Opens the socket. XRES_OK; XRES_NOTAPPLICABLE when the process may open neither kind.
    [[nodiscard]] int32_t Open() noexcept;
    // True for a raw socket, whose reads carry the IP header and every ICMP message of the host.
    [[nodiscard]] bool IsRaw() const noexcept { return m_bRaw; }
    // Sets the time to live of outgoing packets. XRES_OK or XRES_SOCKETERROR.
    [[nodiscard]] int32_t SetTtl(uint8_t nTtl) noexcept;
    // Sends one ICMP message (checksummed by the caller) to nAddress (network order in memory).
    [[nodiscard]] int32_t Send(uint32_t nAddress, const uint8_t* pPacket, int32_t nSize) noexcept;
    // Waits up to nTimeoutMs for one packet: its bytes, length and sender. XRES_OK; XRES_TIMEOUT
    // when none came; XRES_SOCKETERROR.
    [[nodiscard]] int32_t Receive(uint8_t* pBuffer, int32_t nCapacity, int32_t* pnGot, uint32_t* pnFrom,
                                  int32_t nTimeoutMs) noexcept;
    // The identifier the system puts in echo requests of a ping socket (its local port), or -1
    // for a raw socket, whose identifier is the sender's choice.
    [[nodiscard]] int32_t GetSystemIdentifier() noexcept;

private:
    int m_nFd = -1;
    bool m_bRaw = false;
};
