// ISocketAcceptor.h: accepting connections on a listening socket (1438).
#pragma once
#include "kernel/IObject.h"

class IInetSocket;

class ISocketAcceptor : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SocketAcceptor;

    // Slot 2: takes one waiting connection into *ppSocket (the old value released). XRES_OK
    // whenever a connection was taken, with a null socket when the dead-hosts guard refused the
    // peer, so callers test the socket; XRES_WOULDBLOCK when none waits; XRES_FAIL otherwise.
    [[nodiscard]] virtual int32_t Accept(IInetSocket** ppSocket) = 0;
};
