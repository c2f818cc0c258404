// UdpHandshake.h: the asynchronous connect of the reliable-UDP sockets, whose handshake holds no
// thread while it waits for the peer: it steps as a task of the executor, woken by its own timer
// and, through the shared sleep-waker manager, by every datagram that reaches its UDP sockets.
#pragma once
#include <cstdint>

#include "kernel/IDelegate.h"
#include "kernel/ObjectBase.h"
#include "net/IInetSocket.h"
#include "net/IUdpConnector.h"
#include "net/IUdpHandshake.h"

class ISleepWaker;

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

// Steps pHandshake on the calling thread until it has an outcome, sleeping between looks at most
// nLookMs, then calls its EndHandshake and returns that result (a blocking Connect's handshake).
int32_t RunUdpHandshakeHere(IUdpHandshake* pHandshake, int32_t nLookMs) noexcept;

// Invokes pCompletion (may be null) once with nResult as its value.
void CompleteUdpConnect(IDelegate* pCompletion, int32_t nResult) noexcept;
