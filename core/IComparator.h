// IComparator.h: the comparator protocol (688) and its key form (1327) by which containers order,
// find and hash their items.
#pragma once
#include "kernel/IObject.h"

// Every comparator object answers IComparator and IKeyComparator with the same interface. Banks ask
// for IKeyComparator when they take a key comparator; arrays, sorts and predicates use IComparator.
// Comparators hold no state worth a lock: one shared instance may serve any number of containers
// and threads.
class IComparator : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Comparator;

    // Slot 2: positive when pA sorts before pB, 0 when they are equal, negative when pA sorts after
    // pB. Containers look only at the sign: the integer comparators return exactly 1 and -1, the
    // string comparators the difference of the first differing characters. Whether null or foreign
    // objects are accepted is each comparator's own rule.
    [[nodiscard]] virtual int32_t Compare(IObject* pA, IObject* pB) = 0;
    // Slot 3: a 64-bit hash of pA, equal for items that compare equal.
    virtual int64_t GetHash(IObject* pA) = 0;
};

class IKeyComparator : public IComparator {
public:
    static constexpr InterfaceId kIid = IID_KeyComparator;
    // The same two slots as IComparator.
};
