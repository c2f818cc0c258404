// SystemRegistration.cpp: the system library's class bindings.
#include "system/SystemRegistration.h"

#include "system/AutoRestarter.h"
#include "system/CallStack.h"
#include "system/DShowHelper.h"
#include "system/SystemControl.h"
#include "system/LoadMeters.h"
#include "system/OrlimWbem.h"
#include "system/ProcessMeters.h"
#include "system/SystemDateTime.h"
#include "system/SystemInfo.h"
#include "system/SystemInfoUtils.h"
#include "system/SystemMeters.h"

void RegisterSystemClasses() noexcept {
    RegisterSystemDateTimeClass();
    RegisterAutoRestarterClass();
    RegisterCallStackClass();
    RegisterSystemControlClasses();
    RegisterOrlimWbemClass();
    RegisterProcessMeterClasses();
    RegisterSystemMeterClasses();
    RegisterLoadMeterClasses();
    RegisterSystemInfoClass();
    RegisterSystemInfoUtilsClass();
    RegisterDShowHelperClass();
}
