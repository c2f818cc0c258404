// AppRegistration.h: the class bindings of the process shell, and of the whole program.
#pragma once

// Binds the command line (749), the service runner (36, kind 0) and the service utilities (70).
void RegisterAppClasses() noexcept;
// Binds every library of the executable, in floor order.
void RegisterProgramClasses();
