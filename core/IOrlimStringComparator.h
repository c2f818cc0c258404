// IOrlimStringComparator.h: the string comparator for narrow strings, case significant.
#pragma once
#include "core/IComparator.h"

// The principal interfaces of the four comparators: each is the comparator protocol under the
// class's own id, so a comparator answers its id, IKeyComparator (1327), IComparator (688) and
// IObject (1) with one interface. Compare(a, b) is positive when a sorts before b, negative when
// after, 0 when equal: at the first position where the (folded) characters differ it returns
// folded b minus folded a, and the NUL that ends the shorter text takes part, so a prefix sorts
// first. The walk stops at the first NUL of either text (the length fields are not used). A null
// b gives 0 when a is null too, else -1; a null a (b not) gives 1. An object that is not a string
// of the comparator's width counts as null. Only the sign carries meaning.
// GetHash(a) is equal for strings that compare equal; 0 for null.

// Narrow strings, bytes as signed 8-bit values (0x80 and up sort before ASCII), case significant.
class IOrlimStringComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimStringComparator;
};
