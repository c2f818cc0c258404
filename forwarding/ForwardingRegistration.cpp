// ForwardingRegistration.cpp: the forwarding library's class bindings.
#include "forwarding/ForwardingRegistration.h"

#include "forwarding/OrlimRoutingClient.h"
#include "forwarding/OrlimRoutingClientMulti.h"
#include "forwarding/OrlimRoutingTable.h"
#include "forwarding/OrlimVPNBalancerClient.h"
#include "forwarding/OrlimVPNClient.h"
#include "forwarding/OrlimVPNTable.h"
#include "forwarding/OrlimVPNWaitingBank.h"
#include "kernel/ClassRegistry.h"

void RegisterForwardingClasses() noexcept {
    BindRegisteredClass(IID_OrlimVPNWaitingBank, 0, ConstructClass<COrlimVPNWaitingBank>);
    BindRegisteredClass(IID_OrlimVPNBalancerClient, 0, ConstructClass<COrlimVPNBalancerClient>);
    BindRegisteredClass(IID_OrlimVPNClient, 0, ConstructClass<COrlimVPNClient>);
    BindRegisteredClass(IID_OrlimRoutingClient, 0, ConstructClass<COrlimRoutingClient>);
    BindRegisteredClass(IID_OrlimRoutingClientMulti, 0, ConstructClass<COrlimRoutingClientMulti>);
    BindRegisteredClass(IID_OrlimRoutingTable, 0, ConstructClass<COrlimRoutingTable>);
    BindRegisteredClass(IID_OrlimVPNTable, 0, ConstructClass<COrlimVPNTable>);
}
