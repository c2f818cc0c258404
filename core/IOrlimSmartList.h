// IOrlimSmartList.h: the linked list of objects (699), whose facet row every XML node carries too.
#pragma once
#include "core/ISmartFacets.h"

// The principal interface is followed by the facets count, add, remove-matching, clear, insert,
// first and last, in this order. Changes go to a private copy of the items while an enumerator or a
// clone still shares them, so a snapshot never sees a later change. The list answers its own id,
// ICloneable (25) and IObject (1) with this interface.
class IOrlimSmartList : public IObject,
                        public ISmartCount,
                        public ISmartAdd,
                        public ISmartRemoveMatching,
                        public ISmartClear,
                        public ISmartInsert,
                        public ISmartFirst,
                        public ISmartLast {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartList;

    // Slot 2: a new list of the same class holding the same items in the same order, each with a
    // reference added; later changes to either leave the other unchanged. Null when memory runs
    // out. This is also ICloneable's Clone.
    virtual void Clone(IOrlimSmartList** ppOut) = 0;
};
