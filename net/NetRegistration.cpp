// NetRegistration.cpp: the net library's class bindings.
#include "net/NetRegistration.h"

#include <csignal>

#include "kernel/ClassRegistry.h"
#include "net/DeadHostsCache.h"
#include "net/IcmpEcho.h"
#include "net/InetSocket.h"
#include "net/InetSocketSleepWaker.h"
#include "net/OrlimRUDPSocket.h"
#include "net/Rudp2Socket.h"
#include "net/SSLCertificate.h"
#include "net/SSLConnection2.h"
#include "net/SocketStream.h"
#include "net/SocketStreamStatic.h"
#include "net/SSLClientConnection.h"

void RegisterNetClasses() noexcept {
    // A write to a peer that has gone must fail, not end the process: sendfile has no
    // MSG_NOSIGNAL, and a server outlives its peers. (Launched programs get the default back.)
    (void)std::signal(SIGPIPE, SIG_IGN);
    BindRegisteredClass(IID_InetSocket, 0, ConstructClass<CInetSocket>);
    BindRegisteredClass(IID_OrlimDeadHostsCache, 0, ConstructClass<COrlimDeadHostsCache>);
    BindRegisteredClass(IID_SocketStream, 0, ConstructClass<CSocketStream>);
    BindRegisteredClass(IID_IcmpEcho, 0, ConstructClass<CIcmpEcho>);
    BindRegisteredClass(IID_InetSocketSleepWakerManager, 0, ConstructClass<CInetSocketSleepWakerManager>);
    BindRegisteredClass(IID_OrlimRUDPSocket, 0, ConstructClass<COrlimRUDPSocket>);
    BindRegisteredClass(IID_OrlimRUDPSocket2, 0, ConstructClass<COrlimRUDPSocket2>);
    BindRegisteredClass(IID_SSLConnection2, 0, ConstructClass<CSSLConnection2>);
    BindRegisteredClass(IID_SSLCertificate, 0, ConstructClass<CSSLCertificate>);
    BindRegisteredClass(IID_SocketStreamStatic, 0, ConstructClass<CSocketStreamStatic>);
    BindRegisteredClass(IID_SSLClientConnection, 0, ConstructClass<CSSLClientConnection>);
}
