// UdpHandshake.h: the asynchronous connect of the reliable-UDP sockets, whose handshake holds no
// thread while it waits for the peer: it steps as a task of the executor, woken by its own timer
// and, through the shared sleep-waker manager, by every datagram that reaches its UDP sockets.
#pragma once
#include <cstdint>

#include "kernel/IDelegate.h"
#include "kernel/ObjectBase.h"
#include "net/IInetSocket.h"

class ISleepWaker;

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

// What the shared asynchronous connect asks of a socket besides its handshake.
class IUdpConnector : public IUdpHandshake {
public:
    // Resolves a host name for the connect (a blocking call); 0 when it does not resolve.
    virtual uint32_t ResolveConnectHost(const char* szHost) noexcept = 0;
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

// The AsyncConnect of the reliable-UDP sockets. A literal address (or a name the connection
// factory resolved in the last two minutes) starts the handshake on the calling thread; a name
// is resolved first by a job of the executor, which starts the handshake and ends (a job that has
// not started when nTimeoutMs > 0 runs out, or that is cancelled first, completes with
// XRES_TIMEOUT or XRES_CANCELLED). pCompletion is invoked once with the result as its value: 0 when
// the connection stands. *ppHandle (one reference): its Cancel ends the connect wherever it is.
// pOwner (the socket) is held until the connect has ended. XRES_OK with a handle; XRES_FAIL when
// nothing was started (pCompletion not invoked).
int32_t RunUdpConnect(IObject* pOwner, IUdpConnector* pConnector, ICancelable** ppHandle, IDelegate* pCompletion,
                      const char16_t* pHost, int32_t nPort, int32_t nTimeoutMs) noexcept;

// Steps pHandshake as a task of the executor's pool until it has an outcome, then calls its
// EndHandshake and invokes pCompletion once with the result as its value. pOwner (the socket) is
// held until then. While the task runs, the watched UDP sockets wake it through their sleep
// wakers, so a datagram is handled at once; between looks the task holds no thread.
// *ppWaker (one reference): wakes the task, which looks at once; the socket wakes it when the
// connect is cancelled or the socket closed. XRES_OK; XRES_FAIL when the executor took nothing
// (then neither EndHandshake nor the completion has been called).
int32_t RunUdpHandshake(IObject* pOwner, IUdpHandshake* pHandshake, IInetSocket* const* ppWatched, int32_t nWatched,
                        IDelegate* pCompletion, ISleepWaker** ppWaker) noexcept;

// Invokes pCompletion (may be null) once with nResult as its value.
void CompleteUdpConnect(IDelegate* pCompletion, int32_t nResult) noexcept;
