// ClassRegistry.h: binding the constructors of the class table's rows.
#pragma once
#include <new>
#include "kernel/ClassTable.h"
#include "kernel/IClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

/// @name The class table indexed by interface id, built at compile time
/// Creation looks up (id, kind) on every request, so the table's linear searches are replaced by
/// two arrays indexed by id: the class row of kind 0 and the registration row. The kinds of one id
/// stand in consecutive class rows in kind order (checked below), so kind k is k rows further on.
/// @{
namespace classindex {
constexpr InterfaceId MaxId() {
    InterfaceId nMax = 0;
    for (const SClassRow& row : kClassRows) nMax = row.nId > nMax ? row.nId : nMax;
    for (const SRegistrationRow& row : kRegistrationRows) nMax = row.nId > nMax ? row.nId : nMax;
    return nMax;
}
inline constexpr InterfaceId kMaxId = MaxId();

struct SIndex {
    int16_t rgFirstClassRow[kMaxId + 1];    // class row of (id, 0), or -1
    int16_t rgRegistrationRow[kMaxId + 1];  // row of the factory table, or -1
};

constexpr SIndex Build() {
    SIndex index{};
    for (InterfaceId n = 0; n <= kMaxId; ++n) index.rgFirstClassRow[n] = index.rgRegistrationRow[n] = -1;
    for (int32_t i = 0; i < kClassRowCount; ++i) {
        if (kClassRows[i].nKind == 0) index.rgFirstClassRow[kClassRows[i].nId] = int16_t(i);
    }
    for (int32_t i = 0; i < kRegistrationRowCount; ++i) index.rgRegistrationRow[kRegistrationRows[i].nId] = int16_t(i);
    return index;
}
inline constexpr SIndex kIndex = Build();
}  // namespace classindex

// The class row of (nId, nKind), or -1 when the table has none (unknown id, kind out of range).
constexpr int32_t IndexedClassRow(InterfaceId nId, Kind nKind) noexcept {
    if (nId > classindex::kMaxId || nKind < 0) return -1;
    const int32_t nFirst = classindex::kIndex.rgFirstClassRow[nId];
    if (nFirst < 0 || nKind >= kClassRowCount - nFirst) return -1;  // no overflow for huge kinds
    const SClassRow& row = kClassRows[nFirst + nKind];
    return row.nId == nId && row.nKind == nKind ? nFirst + nKind : -1;
}

// The kind count the factory table gives nId, or 0 when nId has no row.
constexpr int32_t IndexedKindCount(InterfaceId nId) noexcept {
    if (nId > classindex::kMaxId) return 0;
    const int32_t nRow = classindex::kIndex.rgRegistrationRow[nId];
    return nRow < 0 ? 0 : kRegistrationRows[nRow].nKindCount;
}

// True when (nId, nKind) is a registered class that is never shared (share mode 0, or no shared
// class information at all): the caching factory has nothing to look up for it.
constexpr bool IsUnsharedClass(InterfaceId nId, Kind nKind) noexcept {
    const int32_t nRow = IndexedClassRow(nId, nKind);
    return nRow >= 0 && kClassRows[nRow].nShareMode <= 0;
}

namespace classindex {
// The index agrees with the table: every class row is found where it stands and every registered
// kind has a class row, so the kinds of an id are consecutive and in order.
constexpr bool Agrees() {
    for (int32_t i = 0; i < kClassRowCount; ++i) {
        if (IndexedClassRow(kClassRows[i].nId, kClassRows[i].nKind) != i) return false;
        if (FindClassRow(kClassRows[i].nId, kClassRows[i].nKind) != i) return false;
    }
    for (const SRegistrationRow& row : kRegistrationRows) {
        for (Kind k = 0; k < row.nKindCount; ++k) {
            if (IndexedClassRow(row.nId, k) < 0) return false;
        }
        if (IndexedKindCount(row.nId) != row.nKindCount) return false;
    }
    return true;
}
static_assert(Agrees(), "the class rows of one id must be consecutive and in kind order");
}  // namespace classindex
/// @}

// Builds a new object of one registered class and returns its IClassInfo with one reference, or
// null when it cannot be built.
using PfnCreateClass = IClassInfo* (*)();

// Binds the constructor of the registered class (nId, nKind). Each library binds its own rows in a
// registration function that the executable and the test binaries call (RegisterKernelClasses,
// RegisterCoreClasses, ...). A row without a bound constructor creates nothing. Returns false when
// (nId, nKind) is not in the class table.
[[nodiscard]] bool BindClassConstructor(InterfaceId nId, Kind nKind, PfnCreateClass pfnCreate) noexcept;
// BindClassConstructor for the registration functions: the rows a library binds are fixed when it
// is built, so a row missing from the class table is a fault of the build. It is written to stderr
// ("class (<id>, <kind>) is not in the class table"), so that no class goes missing silently, and
// debug builds stop there.
void BindRegisteredClass(InterfaceId nId, Kind nKind, PfnCreateClass pfnCreate) noexcept;
// The bound constructor of (nId, nKind), or null.
PfnCreateClass FindClassConstructor(InterfaceId nId, Kind nKind) noexcept;

// The constructor of class C for BindClassConstructor: new C, its IClassInfo with one reference.
// Built by MakeObject, the one construction template (the kernel's built-ins use it too).
template <class C>
IClassInfo* ConstructClass() {
    return MakeObject<C, IClassInfo>().Detach();
}

// The one creation path behind CreateInstance and CreateInstanceById of any kind: pFactory builds
// (nId, nKind), the result is asked for nId with a reference added for the caller, and the
// factory's IClassInfo reference is released. Null when nothing is built or the object does not
// answer nId.
IObject* CreateFromClassFactory(IClassFactory* pFactory, InterfaceId nId, Kind nKind) noexcept;

