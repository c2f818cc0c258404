// IOrlimRUDPDatagramOut.h: where a connection of the first reliable-UDP protocol sends its
// datagrams (the socket's sender on a UDP socket, or an in-memory link in tests).
#pragma once
#include <cstdint>

class IOrlimRUDPDatagramOut {
public:
    // Sends one datagram of nLength bytes to nIp:nPort. XRES_OK when it left; XRES_TIMEOUT when the
    // way out cannot take it now (the caller keeps it and retries); another negative code when the
    // way out failed for good; XRES_FAIL for null data or a length of 0 or less.
    [[nodiscard]] virtual int32_t Send(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort) = 0;

protected:
    ~IOrlimRUDPDatagramOut() = default;
};
