// PointerComparators.cpp: the address comparator and the comparator of pointer value objects.
#include "kernel/PointerComparators.h"

#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"

namespace {

int32_t AscendingAddress(const void* pA, const void* pB) {
    const uintptr_t a = uintptr_t(pA);
    const uintptr_t b = uintptr_t(pB);
    return a < b ? 1 : (a == b ? 0 : -1);
}

// The address a pointer value object holds; null for anything else (callers pass pointer values
// only; reading null keeps a misuse from crashing).
const void* HeldAddress(IObject* pObject) {
    if (IOrlimPointer* pPointer = QueryAs<IOrlimPointer>(pObject)) return pPointer->GetValue();
    if (IOrlimSmartPointer* pSmart = QueryAs<IOrlimSmartPointer>(pObject)) {
        IObject* pRaw = nullptr;
        pSmart->GetObject(&pRaw);
        // Only the address is wanted: the added reference goes again at once, and the value object
        // keeps the held object alive meanwhile.
        const TRef<IObject> pHeld = TRef<IObject>::Adopt(pRaw);
        return pHeld.Get();
    }
    return nullptr;
}

}  // namespace

IObject* COrlimPointerComparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimPointerComparator:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IOrlimPointerComparator>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimPointerComparator::Compare(IObject* pA, IObject* pB) { return AscendingAddress(pA, pB); }

int64_t COrlimPointerComparator::GetHash(IObject* pA) { return int64_t(HashPointer(pA)); }

IObject* COrlimSmartPointerComparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartPointerComparator:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IOrlimSmartPointerComparator>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimSmartPointerComparator::Compare(IObject* pA, IObject* pB) {
    return AscendingAddress(HeldAddress(pA), HeldAddress(pB));
}

int64_t COrlimSmartPointerComparator::GetHash(IObject* pA) { return int64_t(HashPointer(HeldAddress(pA))); }

void RegisterPointerComparatorClasses() noexcept {
    BindRegisteredClass(IID_OrlimPointerComparator, 0, ConstructClass<COrlimPointerComparator>);
    BindRegisteredClass(IID_OrlimSmartPointerComparator, 0, ConstructClass<COrlimSmartPointerComparator>);
}
