// FilesRegistration.h: binds the constructors of the files library's registered classes.
#pragma once

// Binds every registered class of this library (URL manager and parsers, the facade, the native and
// temp drivers and streams, the safe and size-limited writers, the close notifier); called by the
// executable and the test binaries after RegisterCoreClasses. Safe to call more than once.
void RegisterFilesClasses() noexcept;
