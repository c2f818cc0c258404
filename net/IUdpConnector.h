// IUdpConnector.h: what the shared asynchronous connect of the reliable-UDP sockets asks of a
// socket besides its handshake (UdpHandshake.h).
#pragma once
#include <cstdint>

#include "kernel/IDelegate.h"
#include "net/IUdpHandshake.h"

// What the shared asynchronous connect asks of a socket besides its handshake.
class IUdpConnector : public IUdpHandshake {
public:
    // Sets the connect up and starts its handshake as a task (RunUdpHandshake) that completes
    // pCompletion. XRES_OK when the task runs; else the failure, and pCompletion has not been
    // invoked.
    virtual int32_t StartHandshake(uint32_t nAddress, int32_t nPort, IDelegate* pCompletion) noexcept = 0;
    // Ends a handshake under way (or about to start) as a failure at its next look, which the
    // socket asks for at once; a connection that stands is left alone.
    virtual void CancelConnect() noexcept = 0;

protected:
    ~IUdpConnector() = default;
};
