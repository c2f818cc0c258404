// IBoxedValues.h: the boxed values (integers, 64-bit keys, pointers, counted references) and the
// comparators that order them.
#pragma once
#include "core/IComparator.h"
#include "kernel/IValue.h"

// The containers hold objects, not numbers: a number or an address that serves as a key or an
// item is put into one of these small value objects. Every value object answers IValue with its
// principal interface, and its GetHash and Compare are the IValue slots 2 and 3. None of them
// takes a lock: a value is changed by one thread at a time (or before it is shared), and readers on
// other threads see whole 32- or 64-bit values.
//
// Value order (IValue::Compare of the integer kinds): 1 when this value is smaller than the other
// (signed), 0 when equal, -1 when larger; a null other, or one that does not answer the value's own
// id, gives -1. The pointer kinds compare addresses the other way round: 1 when this address is
// the greater one.

// A 32-bit integer (692), 0 at creation. Also answers ICloneable (25).
class IOrlimInt : public IValue {
public:
    static constexpr InterfaceId kIid = IID_OrlimInt;
    // Slot 2 GetHash: the integer hash of the value. Slot 3 Compare: against another IOrlimInt.
    // Slot 4: stores nValue; returns the previous value.
    virtual int32_t SetValue(int32_t nValue) = 0;
    // Slot 5: the value.
    virtual int32_t GetValue() = 0;
    // Slot 6: adds nDelta (wrapping around at 32 bits); returns the new value.
    virtual int32_t Add(int32_t nDelta) = 0;
};

// A 64-bit integer (1087), 0 at creation. Also answers ICloneable (25).
class IOrlimInt64 : public IValue {
public:
    static constexpr InterfaceId kIid = IID_OrlimInt64;
    // Slot 2 GetHash: the pointer hash of the value. Slot 3 Compare: against another IOrlimInt64
    // (a key object answers 1087 too and then stands for its key).
    // Slot 4: stores nValue. A plain 64-bit integer returns 0; a key object returns the previous key.
    virtual int64_t SetValue(int64_t nValue) = 0;
    // Slot 5: the value.
    virtual int64_t GetValue() = 0;
    // Slot 6: adds nDelta (wrapping around at 64 bits); returns the new value.
    virtual int64_t Add(int64_t nDelta) = 0;
};

// A 64-bit key with an unsigned 64-bit second value that breaks ties (1428), both 0 at creation.
// Its slots 2 to 6 are those of IOrlimInt64 acting on the key, so a key object can stand wherever
// an IOrlimInt64 is expected. Also answers 1087 and ICloneable (25).
class IOrlimInt64Key : public IOrlimInt64 {
public:
    static constexpr InterfaceId kIid = IID_OrlimInt64Key;
    // Slot 2 GetHash: the pointer hash of the second value XOR that of the key. Slot 3 Compare:
    // against another key object: keys signed, then second values unsigned.
    // Slot 7: stores nSecond; returns the previous second value.
    virtual uint64_t SetSecond(uint64_t nSecond) = 0;
    // Slot 8: the second value.
    virtual uint64_t GetSecond() = 0;
};

// A raw pointer (690), null at creation. Holds no reference on what it points to.
class IOrlimPointer : public IValue {
public:
    static constexpr InterfaceId kIid = IID_OrlimPointer;
    // Slot 2 GetHash: the pointer hash of the address. Slot 3 Compare: against another
    // IOrlimPointer, addresses unsigned, 1 when this one is greater.
    // Slot 4: stores p. 0.
    virtual int32_t SetValue(void* p) = 0;
    // Slot 5: the stored pointer.
    virtual void* GetValue() = 0;
};

// A counted reference to an object (1371), null at creation; the destructor releases it.
class IOrlimSmartPointer : public IValue {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartPointer;
    // Slot 2 GetHash: the pointer hash of the held object's address (0 when none). Slot 3 Compare:
    // against another IOrlimSmartPointer by the held objects' addresses, 1 when this one's is
    // greater.
    // Slot 4: keeps a reference to pObject (may be null) and releases the old object. 0.
    virtual int32_t SetObject(IObject* pObject) = 0;
    // Slot 5: the held object with a reference added for the caller, or null.
    virtual void GetObject(IObject** ppOut) = 0;
};

// The comparators. Each answers its own id, IKeyComparator (1327), IComparator (688) and IObject
// with one interface; the slots are those of IComparator: Compare (pA, pB) is 1 when pA sorts
// before pB, 0 when equal, -1 when after; GetHash (pA) is equal for objects that compare equal.
// They are stateless (one shared instance serves every container and thread), except the inverter.
// The arguments must be objects of the comparator's value kind; a null or foreign argument reads
// as the value 0 rather than crashing.

// Orders IOrlimInt values ascending (signed); GetHash is the value's own (694).
class IOrlimIntComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimIntComparator;
};

// Orders IOrlimInt64 values (and key objects by their key) ascending (signed); GetHash is the
// value's own (1088).
class IOrlimInt64Comparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimInt64Comparator;
};

// Orders key objects by key (signed), then by second value (unsigned), ascending; GetHash equals
// the key object's own GetHash (1429). A plain IOrlimInt64 reads as a key with second value 0.
class IOrlimInt64KeyComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimInt64KeyComparator;
};

// Reverses an inner comparator (1338): Compare (pA, pB) is the inner Compare (pB, pA); GetHash is
// the inner one's. Without an inner comparator everything compares equal and hashes to 0.
class IHasherInverter : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_HasherInverter;
    // Slot 4: keeps a reference to pInner (may be null) and releases the old one. 0. A plain store:
    // set it before the inverter is shared.
    virtual int32_t SetInner(IComparator* pInner) = 0;
};

// Orders objects by their own addresses, ascending (unsigned); GetHash is the pointer hash of the
// address (691). The default comparator of the containers.
class IOrlimPointerComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimPointerComparator;
};

// Orders pointer value objects by the address they hold, ascending (unsigned): an IOrlimPointer by
// its stored pointer, an IOrlimSmartPointer by its held object's address. GetHash is the pointer
// hash of that address (1337).
class IOrlimSmartPointerComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartPointerComparator;
};
