// BoxedValues.h: the boxed value classes (COrlimInt, COrlimInt64, COrlimInt64Key, COrlimPointer,
// COrlimSmartPointer) and the integer comparators with the comparator inverter.
#pragma once
#include <atomic>

#include "core/IEnumerator.h"
#include "kernel/IBoxedValues.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Every class here is registered under its interface id with kind 0 and is small: no thread, no
// lock taken. Values are held in atomics only so that a reader on another thread sees a whole
// value; a value is still meant to be changed by one thread at a time.

// A 32-bit integer (692). Answers 692, IValue and IObject with its principal interface,
// ICloneable (25) and IClassInfo (19).
class COrlimInt final : public TObject<IOrlimInt, ICloneable, TClassInfo<IID_OrlimInt, 0, 322>> {
public:
    COrlimInt() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int64_t GetHash() override;
    int32_t Compare(IObject* pOther) override;
    int32_t SetValue(int32_t nValue) override;
    int32_t GetValue() override;
    int32_t Add(int32_t nDelta) override;
    // ICloneable slot 2: a new COrlimInt with the same value, or null when memory runs out.
    void Clone(IObject** ppOut) override;

private:
    std::atomic<int32_t> m_nValue{0};
};

// A 64-bit integer (1087). Answers 1087, IValue and IObject with its principal interface,
// ICloneable (25) and IClassInfo (19).
class COrlimInt64 final : public TObject<IOrlimInt64, ICloneable, TClassInfo<IID_OrlimInt64, 0, 323>> {
public:
    COrlimInt64() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int64_t GetHash() override;
    int32_t Compare(IObject* pOther) override;
    // Stores nValue; always returns 0.
    int64_t SetValue(int64_t nValue) override;
    int64_t GetValue() override;
    int64_t Add(int64_t nDelta) override;
    void Clone(IObject** ppOut) override;

private:
    std::atomic<int64_t> m_nValue{0};
};

// A 64-bit key with an unsigned second value (1428). Answers 1428, 1087, IValue and IObject with
// its principal interface, ICloneable (25) and IClassInfo (19). It has the lockable lifetime part
// of its kind, though no operation takes the lock.
class COrlimInt64Key final
    : public TLockableObject<IOrlimInt64Key, ICloneable, TClassInfo<IID_OrlimInt64Key, 0, 1154>> {
public:
    COrlimInt64Key() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int64_t GetHash() override;
    int32_t Compare(IObject* pOther) override;
    // Stores the key; returns the previous key.
    int64_t SetValue(int64_t nKey) override;
    int64_t GetValue() override;
    int64_t Add(int64_t nDelta) override;
    uint64_t SetSecond(uint64_t nSecond) override;
    uint64_t GetSecond() override;
    // A new key object with the same key and second value, or null when memory runs out.
    void Clone(IObject** ppOut) override;

private:
    std::atomic<int64_t> m_nKey{0};
    std::atomic<uint64_t> m_nSecond{0};
};

// A raw pointer (690); holds no reference on what it points to. Answers 690, IValue and IObject
// with its principal interface, and IClassInfo (19).
class COrlimPointer final : public TObject<IOrlimPointer, TClassInfo<IID_OrlimPointer, 0, 327>> {
public:
    COrlimPointer() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int64_t GetHash() override;
    int32_t Compare(IObject* pOther) override;
    int32_t SetValue(void* p) override;
    void* GetValue() override;

private:
    std::atomic<void*> m_pValue{nullptr};
};

// A counted reference to an object (1371). Answers 1371, IValue and IObject with its principal
// interface, and IClassInfo (19). The held object lives at least as long as this value object or
// until SetObject replaces it.
class COrlimSmartPointer final : public TObject<IOrlimSmartPointer, TClassInfo<IID_OrlimSmartPointer, 0, 1132>> {
public:
    COrlimSmartPointer() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int64_t GetHash() override;
    int32_t Compare(IObject* pOther) override;
    int32_t SetObject(IObject* pObject) override;
    void GetObject(IObject** ppOut) override;

private:
    TRef<IObject> m_pObject;  // null until SetObject
};

// Orders IOrlimInt values (694); shared (one instance per process through the caching factory).
class COrlimIntComparator final
    : public TObject<IOrlimIntComparator, TClassInfo<IID_OrlimIntComparator, 0, 320>> {
public:
    COrlimIntComparator() noexcept = default;

    // Answers 694, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;
};

// Orders IOrlimInt64 values (1088); shared.
class COrlimInt64Comparator final
    : public TObject<IOrlimInt64Comparator, TClassInfo<IID_OrlimInt64Comparator, 0, 321>> {
public:
    COrlimInt64Comparator() noexcept = default;

    // Answers 1088, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;
};

// Orders key objects by key, then second value (1429); shared.
class COrlimInt64KeyComparator final
    : public TObject<IOrlimInt64KeyComparator, TClassInfo<IID_OrlimInt64KeyComparator, 0, 1155>> {
public:
    COrlimInt64KeyComparator() noexcept = default;

    // Answers 1429, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;
};

// Reverses an inner comparator (1338); a new object per request. Lockable lifetime part of its
// kind, though no operation takes the lock.
class CHasherInverter final : public TLockableObject<IHasherInverter, TClassInfo<IID_HasherInverter, 0, 1103>> {
public:
    CHasherInverter() noexcept = default;

    // Answers 1338, 1327, 688 and 1 with the principal interface; 19.
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;
    int32_t SetInner(IComparator* pInner) override;

private:
    TRef<IComparator> m_pInner;  // null until SetInner
};

// Binds the constructors of the classes above (692, 1087, 1428, 690, 1371, 694, 1088, 1429, 1338).
void RegisterBoxedValueClasses() noexcept;
