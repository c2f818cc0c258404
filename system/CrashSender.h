// CrashSender.h: the crash report's words for a signal that another process sent (kill -SEGV, a
// sigqueue): the signal and its sender, where a fault would name the address it could not access.
#pragma once
#include <cstddef>

#include "platform/CrashSignals.h"

// Writes "Signal <name> (<number>) sent by process <pid> (user <uid>)" into the buffer (not
// terminated) and returns its length; 0 when the crash was no sent signal or the buffer is too
// small. Allocates nothing and calls nothing that is unsafe in a signal handler.
size_t FormatSentSignal(const SCrashInfo& info, char* pBuffer, size_t nSize) noexcept;
