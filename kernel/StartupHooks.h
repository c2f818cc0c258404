// StartupHooks.h: the hooks the kernel calls first when it starts.
#pragma once
#include <cstdint>

/// @name Start-up hooks
/// Called first by the kernel's initialisation; they do nothing.
/// @{
void InitHookEmpty() noexcept;
int32_t InitHookZero() noexcept;
/// @}
