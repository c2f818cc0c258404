// MediaElementTypes.cpp: comparison of display records.
#include "media/MediaElementTypes.h"

#include <algorithm>

bool SameDisplayRecord(const ElementDisplayRecord& a, const ElementDisplayRecord& b) noexcept {
    return a.pContext == b.pContext && std::equal(a.rgBlock1, a.rgBlock1 + 4, b.rgBlock1) &&
           std::equal(a.rgBlock2, a.rgBlock2 + 4, b.rgBlock2) && a.pObject == b.pObject &&
           a.nLayoutValue == b.nLayoutValue && a.nColor == b.nColor && a.nReserved == b.nReserved &&
           std::equal(a.rgScale, a.rgScale + 3, b.rgScale) && a.nFlag1 == b.nFlag1 && a.nFlag2 == b.nFlag2;
}
