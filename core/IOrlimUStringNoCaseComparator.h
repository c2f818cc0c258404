// IOrlimUStringNoCaseComparator.h: the string comparator for wide strings, ASCII and Cyrillic letters folded.
#pragma once
#include "core/IComparator.h"

// Wide strings with 'a'-'z' and the Cyrillic small letters U+0430-U+044F folded to capitals
// before comparing (no other letter); hashed after full Unicode lower-casing, which folds at
// least every pair that Compare folds.
// Compare and GetHash follow the rules stated in IOrlimStringComparator.h.
class IOrlimUStringNoCaseComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimUStringNoCaseComparator;
};
