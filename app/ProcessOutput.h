// ProcessOutput.h: the running program's path and its standard output, as the service commands
// need them.
#pragma once
#include <string>

#include "core/IStream.h"
#include "kernel/IObject.h"

class IWideString;

// The running executable's full path (folder and file name) as the file-system facade reports it;
// read from the system when no facade is bound. Null only when neither can tell.
void GetProgramPath(TRef<IWideString>& rOut) noexcept;

// The process's standard output from the file-system facade; without a facade, a stream of our own
// on the same output. Null when no stream can be made.
void GetStandardOutput(TRef<IDestStream>& rOut) noexcept;

// The UTF-8 form of a wide text (length -1: up to the NUL); "" for null.
std::string WideToUtf8(const char16_t* pText, int32_t nLength);
// The wide string object of a UTF-8 text; null without the string classes.
void Utf8ToWide(TRef<IWideString>& rOut, const std::string& sText) noexcept;
