// Guid.cpp: GUID comparison.
#include "kernel/Guid.h"

#include <cstring>

int32_t IsEqualGuid(const GUID& a, const GUID& b) noexcept {
    static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");
    uint32_t wa[4], wb[4];
    std::memcpy(wa, &a, 16);
    std::memcpy(wb, &b, 16);
    return (wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3]) ? 1 : 0;
}
