// BoxedValues.cpp: the boxed value classes, the integer comparators and the inverter.
#include "kernel/BoxedValues.h"

#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"

namespace {

// 1 when a sorts before b, 0 when equal, -1 when after: the ascending order of every comparator.
template <class T>
int32_t Ascending(T a, T b) {
    return a < b ? 1 : (a == b ? 0 : -1);
}

int64_t HashOf64(uint64_t n) { return int64_t(HashPointer(reinterpret_cast<const void*>(uintptr_t(n)))); }

// The value of pObject as the comparators read it: a null or foreign object reads as 0. Callers
// are meant to pass only values of the comparator's kind; reading 0 keeps a misuse from crashing.
int32_t IntValueOf(IObject* pObject) {
    IOrlimInt* p = QueryAs<IOrlimInt>(pObject);
    return p ? p->GetValue() : 0;
}
int64_t Int64ValueOf(IObject* pObject) {
    IOrlimInt64* p = QueryAs<IOrlimInt64>(pObject);
    return p ? p->GetValue() : 0;
}
uint64_t SecondValueOf(IObject* pObject) {
    IOrlimInt64Key* p = QueryAs<IOrlimInt64Key>(pObject);
    return p ? p->GetSecond() : 0;
}
int64_t HashOfKey(int64_t nKey, uint64_t nSecond) { return HashOf64(nSecond) ^ HashOf64(uint64_t(nKey)); }

// Hands a new object of class C with one reference to *ppOut (null when memory ran out).
template <class C, class I>
C* NewForClone(IObject** ppOut) {
    C* p = new (std::nothrow) C();
    if (p) {
        IObject* pOut = static_cast<I*>(p);
        pOut->AddRef();
        *ppOut = pOut;
    }
    return p;
}

}  // namespace

// ---- COrlimInt ---------------------------------------------------------------------------------

IObject* COrlimInt::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimInt:
        case IID_Value:
        case IID_Object:
            return Iface<IOrlimInt>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        default:
            return ClassInfoFor(nId);
    }
}

int64_t COrlimInt::GetHash() {
    const int32_t nValue = GetValue();
    return int64_t(HashInts(&nValue, 1));
}

int32_t COrlimInt::Compare(IObject* pOther) {
    IOrlimInt* pInt = QueryAs<IOrlimInt>(pOther);
    if (!pInt) return -1;
    return Ascending(GetValue(), pInt->GetValue());
}

int32_t COrlimInt::SetValue(int32_t nValue) { return m_nValue.exchange(nValue, std::memory_order_relaxed); }
int32_t COrlimInt::GetValue() { return m_nValue.load(std::memory_order_relaxed); }
// The atomic addition wraps around in two's complement; the new value is computed the same way.
int32_t COrlimInt::Add(int32_t nDelta) {
    const int32_t nOld = m_nValue.fetch_add(nDelta, std::memory_order_relaxed);
    return int32_t(uint32_t(nOld) + uint32_t(nDelta));
}

void COrlimInt::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (COrlimInt* p = NewForClone<COrlimInt, IOrlimInt>(ppOut)) (void)p->SetValue(GetValue());
}

// ---- COrlimInt64 -------------------------------------------------------------------------------

IObject* COrlimInt64::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimInt64:
        case IID_Value:
        case IID_Object:
            return Iface<IOrlimInt64>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        default:
            return ClassInfoFor(nId);
    }
}

int64_t COrlimInt64::GetHash() { return HashOf64(uint64_t(GetValue())); }

int32_t COrlimInt64::Compare(IObject* pOther) {
    // A key object answers 1087 as well and then stands for its key.
    IOrlimInt64* pInt = QueryAs<IOrlimInt64>(pOther);
    if (!pInt) return -1;
    return Ascending(GetValue(), pInt->GetValue());
}

int64_t COrlimInt64::SetValue(int64_t nValue) {
    m_nValue.store(nValue, std::memory_order_relaxed);
    return 0;
}
int64_t COrlimInt64::GetValue() { return m_nValue.load(std::memory_order_relaxed); }
int64_t COrlimInt64::Add(int64_t nDelta) {
    const int64_t nOld = m_nValue.fetch_add(nDelta, std::memory_order_relaxed);
    return int64_t(uint64_t(nOld) + uint64_t(nDelta));
}

void COrlimInt64::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (COrlimInt64* p = NewForClone<COrlimInt64, IOrlimInt64>(ppOut)) (void)p->SetValue(GetValue());
}

// ---- COrlimInt64Key ----------------------------------------------------------------------------

IObject* COrlimInt64Key::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimInt64Key:
        case IID_OrlimInt64:
        case IID_Value:
        case IID_Object:
            return Iface<IOrlimInt64Key>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        default:
            return ClassInfoFor(nId);
    }
}

int64_t COrlimInt64Key::GetHash() { return HashOfKey(GetValue(), GetSecond()); }

int32_t COrlimInt64Key::Compare(IObject* pOther) {
    // Only another key object compares; a plain 64-bit integer is foreign here.
    IOrlimInt64Key* pKey = QueryAs<IOrlimInt64Key>(pOther);
    if (!pKey) return -1;
    const int32_t nByKey = Ascending(GetValue(), pKey->GetValue());
    if (nByKey != 0) return nByKey;
    return Ascending(GetSecond(), pKey->GetSecond());
}

int64_t COrlimInt64Key::SetValue(int64_t nKey) { return m_nKey.exchange(nKey, std::memory_order_relaxed); }
int64_t COrlimInt64Key::GetValue() { return m_nKey.load(std::memory_order_relaxed); }
int64_t COrlimInt64Key::Add(int64_t nDelta) {
    const int64_t nOld = m_nKey.fetch_add(nDelta, std::memory_order_relaxed);
    return int64_t(uint64_t(nOld) + uint64_t(nDelta));
}
uint64_t COrlimInt64Key::SetSecond(uint64_t nSecond) { return m_nSecond.exchange(nSecond, std::memory_order_relaxed); }
uint64_t COrlimInt64Key::GetSecond() { return m_nSecond.load(std::memory_order_relaxed); }

void COrlimInt64Key::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (COrlimInt64Key* p = NewForClone<COrlimInt64Key, IOrlimInt64Key>(ppOut)) {
        (void)p->SetValue(GetValue());
        (void)p->SetSecond(GetSecond());
    }
}

// ---- COrlimPointer -----------------------------------------------------------------------------

IObject* COrlimPointer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimPointer:
        case IID_Value:
        case IID_Object:
            return Iface<IOrlimPointer>();
        default:
            return ClassInfoFor(nId);
    }
}

int64_t COrlimPointer::GetHash() { return int64_t(HashPointer(GetValue())); }

int32_t COrlimPointer::Compare(IObject* pOther) {
    IOrlimPointer* pPointer = QueryAs<IOrlimPointer>(pOther);
    if (!pPointer) return -1;
    // The reverse of the integers: 1 when this address is the greater one.
    return -Ascending(uintptr_t(GetValue()), uintptr_t(pPointer->GetValue()));
}

int32_t COrlimPointer::SetValue(void* p) {
    m_pValue.store(p, std::memory_order_relaxed);
    return XRES_OK;
}
void* COrlimPointer::GetValue() { return m_pValue.load(std::memory_order_relaxed); }

// ---- COrlimSmartPointer ------------------------------------------------------------------------

IObject* COrlimSmartPointer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartPointer:
        case IID_Value:
        case IID_Object:
            return Iface<IOrlimSmartPointer>();
        default:
            return ClassInfoFor(nId);
    }
}

int64_t COrlimSmartPointer::GetHash() {
    IObject* p = m_pObject.Get();
    return p ? int64_t(HashPointer(p)) : 0;
}

int32_t COrlimSmartPointer::Compare(IObject* pOther) {
    IOrlimSmartPointer* pPointer = QueryAs<IOrlimSmartPointer>(pOther);
    if (!pPointer) return -1;
    IObject* pRaw = nullptr;
    pPointer->GetObject(&pRaw);
    // Only the address is wanted: the reference GetObject added goes again at once.
    const TRef<IObject> pTheirs = TRef<IObject>::Adopt(pRaw);
    return -Ascending(uintptr_t(m_pObject.Get()), uintptr_t(pTheirs.Get()));
}

int32_t COrlimSmartPointer::SetObject(IObject* pObject) {
    m_pObject.Assign(pObject);  // adds the new reference before it drops the old one
    return XRES_OK;
}

void COrlimSmartPointer::GetObject(IObject** ppOut) {
    if (!ppOut) return;
    TRef<IObject> p = m_pObject;
    *ppOut = p.Detach();
}

// ---- integer comparators -----------------------------------------------------------------------

IObject* COrlimIntComparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimIntComparator:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IOrlimIntComparator>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimIntComparator::Compare(IObject* pA, IObject* pB) { return Ascending(IntValueOf(pA), IntValueOf(pB)); }

int64_t COrlimIntComparator::GetHash(IObject* pA) {
    IValue* pValue = QueryAs<IValue>(pA);
    return pValue ? pValue->GetHash() : 0;
}

IObject* COrlimInt64Comparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimInt64Comparator:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IOrlimInt64Comparator>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimInt64Comparator::Compare(IObject* pA, IObject* pB) {
    return Ascending(Int64ValueOf(pA), Int64ValueOf(pB));
}

int64_t COrlimInt64Comparator::GetHash(IObject* pA) {
    IValue* pValue = QueryAs<IValue>(pA);
    return pValue ? pValue->GetHash() : 0;
}

IObject* COrlimInt64KeyComparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimInt64KeyComparator:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IOrlimInt64KeyComparator>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimInt64KeyComparator::Compare(IObject* pA, IObject* pB) {
    const int32_t nByKey = Ascending(Int64ValueOf(pA), Int64ValueOf(pB));
    if (nByKey != 0) return nByKey;
    return Ascending(SecondValueOf(pA), SecondValueOf(pB));
}

int64_t COrlimInt64KeyComparator::GetHash(IObject* pA) { return HashOfKey(Int64ValueOf(pA), SecondValueOf(pA)); }

// ---- CHasherInverter ---------------------------------------------------------------------------

IObject* CHasherInverter::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HasherInverter:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IHasherInverter>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CHasherInverter::Compare(IObject* pA, IObject* pB) {
    IComparator* pInner = m_pInner.Get();
    return pInner ? pInner->Compare(pB, pA) : 0;
}

int64_t CHasherInverter::GetHash(IObject* pA) {
    IComparator* pInner = m_pInner.Get();
    return pInner ? pInner->GetHash(pA) : 0;
}

int32_t CHasherInverter::SetInner(IComparator* pInner) {
    m_pInner.Assign(pInner);
    return XRES_OK;
}

// ---- registration ------------------------------------------------------------------------------

void RegisterBoxedValueClasses() noexcept {
    BindRegisteredClass(IID_OrlimInt, 0, ConstructClass<COrlimInt>);
    BindRegisteredClass(IID_OrlimInt64, 0, ConstructClass<COrlimInt64>);
    BindRegisteredClass(IID_OrlimInt64Key, 0, ConstructClass<COrlimInt64Key>);
    BindRegisteredClass(IID_OrlimPointer, 0, ConstructClass<COrlimPointer>);
    BindRegisteredClass(IID_OrlimSmartPointer, 0, ConstructClass<COrlimSmartPointer>);
    BindRegisteredClass(IID_OrlimIntComparator, 0, ConstructClass<COrlimIntComparator>);
    BindRegisteredClass(IID_OrlimInt64Comparator, 0, ConstructClass<COrlimInt64Comparator>);
    BindRegisteredClass(IID_OrlimInt64KeyComparator, 0, ConstructClass<COrlimInt64KeyComparator>);
    BindRegisteredClass(IID_HasherInverter, 0, ConstructClass<CHasherInverter>);
}
