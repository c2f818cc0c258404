// IValue.h: IValue (26), the hash and comparison that every value object answers.
#pragma once
#include "kernel/IObject.h"

// Answered by the boxed values (integers, keys, pointers) and by the string objects, so a
// container can hash and order them without knowing their kind. Any thread; a value object is
// changed by one thread at a time.
class IValue : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Value;

    // Slot 2: a 64-bit hash of the value, equal for values that compare equal.
    virtual int64_t GetHash() = 0;
    // Slot 3: 1 when this value sorts before pOther, 0 when they are equal, -1 when it sorts after.
    // Each kind states its order; a null or foreign pOther gives -1. Never fails.
    [[nodiscard]] virtual int32_t Compare(IObject* pOther) = 0;
};
