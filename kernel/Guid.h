// Guid.h: GUIDs and their comparison.
#pragma once
#include <cstdint>

// 16 bytes; equality compares them as four 32-bit words.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// 1 when all four 32-bit words are equal, else 0.
int32_t IsEqualGuid(const GUID& a, const GUID& b) noexcept;
inline bool GuidEquals(const GUID& a, const GUID& b) noexcept { return IsEqualGuid(a, b) != 0; }
inline bool GuidNotEquals(const GUID& a, const GUID& b) noexcept { return IsEqualGuid(a, b) == 0; }
