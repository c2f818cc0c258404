// NativePath.h: the bridge between the program's UTF-16 path texts and the system's UTF-8 paths.
#pragma once
#include <string>

#include "kernel/StringRef.h"

// Converts a native path text for the system: UTF-8, every '\' read as '/'. False for a null or
// empty text, for a text that cannot be converted, and for a Windows drive path ("D:", "D:\x"),
// which names nothing on this platform and is refused rather than guessed.
bool ToSystemPath(IWideString* pPath, std::string& rOut) noexcept;
// The same for the characters of a text.
bool ToSystemPath(const char16_t* pText, int32_t nLength, std::string& rOut) noexcept;
// A new string of the UTF-8 text; null when it cannot be made.
CWideStringRef FromSystemText(const char* pText, int32_t nLength) noexcept;
// The folder text with '/' appended when it does not end with one.
CWideStringRef FolderText(const std::string& sFolder) noexcept;
