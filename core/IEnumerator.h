// IEnumerator.h: snapshot enumerators of the containers (706) and cloneable objects (25).
#pragma once
#include "kernel/IObject.h"

// Walks a snapshot: it keeps a reference to the storage the container had when the enumerator was
// made and never sees later changes. Enumerators answer 706, 707 and 1 with this interface and
// carry their own lock, so enumerating never blocks the container.
class IEnumerator : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Enumerator;
    // Slot 2: the item under the cursor, borrowed (no reference added; the snapshot keeps it
    // alive); null before the first item or for an empty place.
    virtual void GetCurrent(IObject** ppOut) = 0;
    // Slot 3: true when the cursor moved onto an item. Moving past the last item puts the cursor
    // back before the first and yields false, so the next call starts again at the first item.
    [[nodiscard]] virtual bool MoveNext() = 0;
    // Slot 4: 0 when the cursor moved back onto an item; a negative code at the beginning. From
    // before the first item it goes to the last item.
    [[nodiscard]] virtual int32_t MovePrev() = 0;
    // Slot 5: puts the cursor before the first item. 0.
    virtual int32_t Reset() = 0;

    // The item under the cursor (borrowed), for loops: while (p->MoveNext()) Use(p->Current());
    IObject* Current() {
        IObject* p = nullptr;
        GetCurrent(&p);
        return p;
    }
};

// An object that can give a copy of itself.
class ICloneable : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Cloneable;
    // Slot 2: a new object of the same class with the same contents (what is shared is the class's
    // own rule), with one reference; null when it cannot be made.
    virtual void Clone(IObject** ppOut) = 0;
};
