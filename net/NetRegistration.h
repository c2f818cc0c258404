// NetRegistration.h: binds the constructors of the net library's registered classes.
#pragma once

// Binds every registered class of this library (sockets, the sleep-waker manager, the dead-hosts
// guard, the socket stream, ICMP echo); called by the executable and the test binaries after
// RegisterCoreClasses. Safe to call more than once.
void RegisterNetClasses() noexcept;
