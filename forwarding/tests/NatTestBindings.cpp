// NatTestBindings.cpp: binds the NAT and routing classes for the tests, as the program does.
#include "forwarding/ForwardingRegistration.h"

void BindNatClassesForTests() { RegisterForwardingClasses(); }
