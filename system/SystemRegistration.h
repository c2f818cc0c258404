// SystemRegistration.h: binds the constructors of the system library's registered classes.
#pragma once

// Binds every registered class of this library (the date-time service); called by the executable
// and the test binaries after RegisterCoreClasses. Safe to call more than once.
void RegisterSystemClasses() noexcept;
