// AgentText.h: the small text and number rules of the node agent: the node name from a settings
// location, option numbers and the backup thinning rule.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/StringRef.h"

class IOrlimXMLTag;

// True when the text begins with szPrefix (case-sensitive); a null text begins with nothing but "".
[[nodiscard]] bool StartsWith(const CWideStringRef& sText, const char16_t* szPrefix) noexcept;

// The node name a settings location gives: from the end, every trailing '/', '\' and ':' is
// skipped, then the characters back to the previous '/', '\' or ':' (or the start) are taken.
// "temp://Settings/" gives "Settings"; "D:\agents\node7\" gives "node7".
[[nodiscard]] std::u16string GlobalIdFromLocation(const std::u16string& location);

// The decimal number at the start of the text (leading blanks and a sign allowed), cut to the
// 32-bit range; 0 when there is none.
[[nodiscard]] int32_t ParseInt32(const std::u16string& text) noexcept;

// The decimal text of the number.
[[nodiscard]] std::u16string WideDecimal(int64_t n);

// The day number of a Unix time in milliseconds (86400000 ms a day).
[[nodiscard]] int64_t DayOfUnixMs(int64_t nUnixMs) noexcept;

// Whether a backup file of day nDay is deleted when today is nToday: files of the last 15 days stay;
// of older days only those whose day number is a multiple of m stay, m = 2 to the power of
// floor(log2(today - day - 14)), at most 32.
[[nodiscard]] bool IsBackupThinnedOut(int64_t nToday, int64_t nDay) noexcept;

// The "Backup/" folder beside the settings folder sLocation (a folder URL ending in '/' or '\');
// empty for an empty location.
[[nodiscard]] std::u16string BackupFolderBeside(const std::u16string& location);

// A counted text holding the characters.
[[nodiscard]] CWideStringRef Text(const std::u16string& s);

// The characters of a counted text.
[[nodiscard]] std::u16string Chars(const CWideStringRef& s);

// The attribute's text; null when the tag or the attribute is missing.
[[nodiscard]] CWideStringRef AttributeOf(IOrlimXMLTag* pTag, const char16_t* szName);
