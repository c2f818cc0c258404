// SystemRegistration.cpp: the system library's class bindings.
#include "system/SystemRegistration.h"

#include "system/AutoRestarter.h"
#include "system/CallStack.h"
#include "system/SystemControl.h"
#include "system/SystemDateTime.h"

void RegisterSystemClasses() noexcept {
    RegisterSystemDateTimeClass();
    RegisterAutoRestarterClass();
    RegisterCallStackClass();
    RegisterSystemControlClasses();
}
