// ForwardingRegistration.h: binds the constructors of the forwarding library's registered classes.
#pragma once

// Binds the waiting bank (1444); called by the executable and the test binaries after
// RegisterSystemClasses. Safe to call more than once.
void RegisterForwardingClasses() noexcept;
