// KernelRegistration.h: binds the constructors of the kernel library's registered classes.
#pragma once

// Binds every registered class and built-in of this library (boxed values, threads and pools, event
// managers, the executor, the caching factory); called by the executable and the test binaries
// first, before the libraries above bind theirs. Safe to call more than once.
void RegisterKernelClasses() noexcept;
