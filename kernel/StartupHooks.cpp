// StartupHooks.cpp: the hooks the kernel calls first when it starts; they do nothing.
#include "kernel/StartupHooks.h"

void InitHookEmpty() noexcept {}

int32_t InitHookZero() noexcept { return 0; }
