// IOrlimUStringComparator.h: the string comparator for wide strings, case significant.
#pragma once
#include "core/IComparator.h"

// Wide strings, units as unsigned 16-bit values, case significant.
// Compare and GetHash follow the rules stated in IOrlimStringComparator.h.
class IOrlimUStringComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimUStringComparator;
};
