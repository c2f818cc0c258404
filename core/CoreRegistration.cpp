// CoreRegistration.cpp: the core library's class bindings.
#include "core/CoreRegistration.h"

void RegisterCoreClasses() noexcept {
    // One call per component family, in the order of their headers.
}
