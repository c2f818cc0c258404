// MediaElementTypes.h: the display record and rectangle that media elements and their inner
// processors exchange.
#pragma once
#include <cstdint>

class IObject;

// A layout rectangle in pixels.
struct MediaRect {
    int32_t nLeft;
    int32_t nTop;
    int32_t nRight;
    int32_t nBottom;
    bool operator==(const MediaRect&) const = default;
};

// A description of how an element is shown, set from outside. Only nLayoutValue has a meaning to
// the element; it keeps its own copy of the record (and a reference on pObject).
struct ElementDisplayRecord {
    void* pContext = nullptr;
    int32_t rgBlock1[4] = {0, 0, 0, 0};
    int32_t rgBlock2[4] = {0, 0, 0, 0};
    IObject* pObject = nullptr;
    int32_t nLayoutValue = 0;
    int32_t nColor = int32_t(0xff000000);
    int32_t nReserved = 0;
    int32_t rgScale[3] = {0x10000, 0x10000, 0x10000};
    uint8_t nFlag1 = 0;
    uint8_t nFlag2 = 0;
};

// Field by field, the object compared by identity.
bool SameDisplayRecord(const ElementDisplayRecord& a, const ElementDisplayRecord& b) noexcept;
