// CoreRegistration.h: binds the constructors of the core library's registered classes.
#pragma once

// Binds every registered class of this library (the containers, strings, data objects); called by
// the executable and the test binaries after RegisterKernelClasses. Safe to call more than once.
void RegisterCoreClasses() noexcept;
