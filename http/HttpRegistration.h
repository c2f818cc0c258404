// HttpRegistration.h: binds the constructors of the http library's registered classes.
#pragma once

// Binds every registered class of this library (the hashers, the Base64 coder, the header list,
// the request and the response); called by the executable and the test binaries after
// RegisterCoreClasses. Safe to call more than once.
void RegisterHttpClasses() noexcept;
