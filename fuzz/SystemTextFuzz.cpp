// SystemTextFuzz.cpp: libFuzzer target for the texts peers send about themselves: the system-text
// parser ("deviceinfo"), the platform names and device-UID forms, and the query parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "system/OrlimWbem.h"
#include "system/PlatformNames.h"

namespace {
void Check(bool bCondition) {
    if (!bCondition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 16)) return 0;
    // Two bytes per UTF-16 unit, low byte first; an odd last byte is one more unit.
    std::u16string s;
    for (size_t i = 0; i < nSize; i += 2) s.push_back(char16_t(pData[i] | (i + 1 < nSize ? pData[i + 1] << 8 : 0)));

    // Every item's key is a run of key characters and its value a part of the text, trimmed.
    for (const auto& item : ParseSystemItems(s)) {
        Check(!item.first.empty());
        Check(item.first.size() <= s.size() + 24 && item.second.size() <= s.size() + 24);
        Check(item.second.empty() || (item.second.back() != u'.' && item.second.back() != u' '));
    }
    const int32_t nName = PlatformFromNameText(s);
    Check(nName == -1 || PlatformDisplayNameText(nName) != nullptr);
    const int32_t nUid = PlatformFromDeviceUidText(s);
    Check(nUid == -1 || PlatformDisplayNameText(nUid) != nullptr);

    std::vector<std::u16string> properties;
    std::u16string sClass;
    if (ParseWqlSelect(s, properties, sClass)) {
        Check(!properties.empty() && !sClass.empty());
        for (const std::u16string& p : properties) Check(!p.empty());
    }
    return 0;
}
