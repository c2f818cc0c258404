// IOrlimStringNoCaseComparator.h: the string comparator for narrow strings, ASCII letters folded.
#pragma once
#include "core/IComparator.h"

// Narrow strings with 'a'-'z' folded to capitals before comparing; hashed lower-cased in A-Z.
// Compare and GetHash follow the rules stated in IOrlimStringComparator.h.
class IOrlimStringNoCaseComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimStringNoCaseComparator;
};
