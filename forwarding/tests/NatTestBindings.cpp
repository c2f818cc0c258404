// NatTestBindings.cpp: binds the NAT and routing classes for the tests.
#include "forwarding/OrlimVPNBalancerClient.h"
#include "forwarding/OrlimVPNClient.h"
#include "kernel/ClassRegistry.h"

void BindNatClassesForTests() {
    BindRegisteredClass(IID_OrlimVPNBalancerClient, 0, ConstructClass<COrlimVPNBalancerClient>);
    BindRegisteredClass(IID_OrlimVPNClient, 0, ConstructClass<COrlimVPNClient>);
}
