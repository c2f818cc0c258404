// ForwardingRegistration.cpp: the forwarding library's class bindings.
#include "forwarding/ForwardingRegistration.h"

#include "forwarding/OrlimVPNWaitingBank.h"
#include "kernel/ClassRegistry.h"

void RegisterForwardingClasses() noexcept {
    BindRegisteredClass(IID_OrlimVPNWaitingBank, 0, ConstructClass<COrlimVPNWaitingBank>);
}
