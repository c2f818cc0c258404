// KernelLog.h: the kernel's lines to the main log, built only when the log has an output.
#pragma once
#include <cstdint>

// True when a main log exists and has an output; callers build no text otherwise.
bool KernelLogIsActive() noexcept;
// Writes the text as raw output (preceded by a line break when asked); nothing without a log.
void KernelLogRaw(const char16_t* pText, int32_t nLength, bool bLineBreakFirst) noexcept;
// Writes an ASCII/UTF-8 text as raw output, widened to UTF-16 (ASCII only is kept exact).
void KernelLogRawNarrow(const char* szText, bool bLineBreakFirst) noexcept;
// Flushes the main log.
void KernelLogFlush() noexcept;
