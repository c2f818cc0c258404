// TextTranslation.h: translated texts from the Internationalizer service.
#pragma once
#include "kernel/StringRef.h"

/// @name Text translation
/// The Internationalizer service (759) is asked for a translation of a narrow key. Without the
/// service the key itself comes back, converted from the system code page. A null result (a
/// service without a translation, or a null key) is reported to the main log as
/// "Internationalizer: Can't translate <key>" ("NULL" for a null key) unless the log is quiet.
/// @{
CWideStringRef TranslateText(const char* szKey) noexcept;
// TranslateText, else the fallback text.
CWideStringRef TranslateTextOrDefault(const char* szKey, const char16_t* szFallback) noexcept;
// TranslateText, else the key converted from the system code page.
CWideStringRef TranslateTextOrKey(const char* szKey) noexcept;
/// @}
