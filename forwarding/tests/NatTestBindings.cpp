// NatTestBindings.cpp: binds the NAT and routing classes for the tests.
#include "forwarding/OrlimVPNBalancerClient.h"
#include "kernel/ClassRegistry.h"

void BindNatClassesForTests() {
    BindRegisteredClass(IID_OrlimVPNBalancerClient, 0, ConstructClass<COrlimVPNBalancerClient>);
}
