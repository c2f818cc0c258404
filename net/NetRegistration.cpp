// NetRegistration.cpp: the net library's class bindings.
#include "net/NetRegistration.h"

#include "kernel/ClassRegistry.h"
#include "net/DeadHostsCache.h"
#include "net/IcmpEcho.h"
#include "net/InetSocket.h"
#include "net/InetSocketSleepWaker.h"
#include "net/SocketStream.h"

void RegisterNetClasses() noexcept {
    BindClassConstructor(IID_InetSocket, 0, ConstructClass<CInetSocket>);
    BindClassConstructor(IID_OrlimDeadHostsCache, 0, ConstructClass<COrlimDeadHostsCache>);
    BindClassConstructor(IID_SocketStream, 0, ConstructClass<CSocketStream>);
    BindClassConstructor(IID_IcmpEcho, 0, ConstructClass<CIcmpEcho>);
    BindClassConstructor(IID_InetSocketSleepWakerManager, 0, ConstructClass<CInetSocketSleepWakerManager>);
}
