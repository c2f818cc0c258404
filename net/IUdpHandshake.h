// IUdpHandshake.h: the handshake of a reliable-UDP socket's connect, as the shared connect runner
// steps it (UdpHandshake.h).
#pragma once
#include <cstdint>

// What a socket gives the runner: a handshake that can be looked at without blocking.
class IUdpHandshake {
public:
    // One look, never blocking: reads what has come, sends what is due. XRES_WOULDBLOCK to go on,
    // with *pnWaitMs (1 or more) the longest wait before the next look; any other value is the
    // handshake's outcome, and it is over.
    virtual int32_t StepHandshake(int32_t* pnWaitMs) noexcept = 0;
    // Called once after the outcome, with the watched sockets' wakers already taken off: the socket
    // starts its connected work or closes. Returns the connect's result for the completion.
    virtual int32_t EndHandshake(int32_t nOutcome) noexcept = 0;

protected:
    IUdpHandshake() = default;
    ~IUdpHandshake() = default;
};
