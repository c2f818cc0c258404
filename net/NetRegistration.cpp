// NetRegistration.cpp: the net library's class bindings.
#include "net/NetRegistration.h"

#include "kernel/ClassRegistry.h"
#include "net/DeadHostsCache.h"
#include "net/InetSocket.h"
#include "net/InetSocketSleepWaker.h"

void RegisterNetClasses() noexcept {
    BindClassConstructor(IID_InetSocket, 0, ConstructClass<CInetSocket>);
    BindClassConstructor(IID_OrlimDeadHostsCache, 0, ConstructClass<COrlimDeadHostsCache>);
    BindClassConstructor(IID_InetSocketSleepWakerManager, 0, ConstructClass<CInetSocketSleepWakerManager>);
}
