// StringComparators.h: the four string comparators (697, 689, 1083, 1082), MakeSmartBank and DoNothing.
#pragma once
#include "core/IComparator.h"
#include "core/IOrlimSmartBank.h"
#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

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
// Wide strings, units as unsigned 16-bit values, case significant.
class IOrlimUStringComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimUStringComparator;
};
// Narrow strings with 'a'-'z' folded to capitals before comparing; hashed lower-cased in A-Z.
class IOrlimStringNoCaseComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimStringNoCaseComparator;
};
// Wide strings with 'a'-'z' and the Cyrillic small letters U+0430-U+044F folded to capitals
// before comparing (no other letter); hashed after full Unicode lower-casing, which folds at
// least every pair that Compare folds.
class IOrlimUStringNoCaseComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimUStringNoCaseComparator;
};

// One comparator class per (interface, width, folding). Stateless and shared (share mode 1): one
// instance may serve any number of containers and threads without a lock.
template <class IPrincipal, int32_t nImplementation, class TRule>
class TStringComparator : public TObject<IPrincipal, TClassInfo<IPrincipal::kIid, 0, nImplementation>> {
public:
    TStringComparator() noexcept = default;

    // Answers its own id, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IPrincipal::kIid:
            case IID_KeyComparator:
            case IID_Comparator:
            case IID_Object:
                return this->template Iface<IPrincipal>();
            default:
                return this->ClassInfoFor(nId);
        }
    }
    int32_t Compare(IObject* pA, IObject* pB) override { return TRule::Compare(pA, pB); }
    int64_t GetHash(IObject* pA) override { return int64_t(TRule::Hash(pA)); }
};

// The rules, callable without an object (the shared routines of the containers use them too).
struct SNarrowCaseRule {
    static int32_t Compare(IObject* pA, IObject* pB) noexcept;
    static uint64_t Hash(IObject* pA) noexcept;
};
struct SWideCaseRule {
    static int32_t Compare(IObject* pA, IObject* pB) noexcept;
    static uint64_t Hash(IObject* pA) noexcept;
};
struct SNarrowNoCaseRule {
    static int32_t Compare(IObject* pA, IObject* pB) noexcept;
    static uint64_t Hash(IObject* pA) noexcept;
};
struct SWideNoCaseRule {
    static int32_t Compare(IObject* pA, IObject* pB) noexcept;
    static uint64_t Hash(IObject* pA) noexcept;
};

class COrlimStringComparator final : public TStringComparator<IOrlimStringComparator, 316, SNarrowCaseRule> {};
class COrlimUStringComparator final : public TStringComparator<IOrlimUStringComparator, 317, SWideCaseRule> {};
class COrlimStringNoCaseComparator final
    : public TStringComparator<IOrlimStringNoCaseComparator, 318, SNarrowNoCaseRule> {};
class COrlimUStringNoCaseComparator final
    : public TStringComparator<IOrlimUStringNoCaseComparator, 319, SWideNoCaseRule> {};

// A new sorted bank (1326) with one reference in rOut, null when it cannot be created. When
// pComparator is given and answers IKeyComparator it becomes the bank's key comparator; otherwise
// the bank keeps its default. Callers pass 689, 1082, the integer comparator 694 or a key object
// of their own.
void MakeSmartBank(TRef<IOrlimSmartBank>& rOut, IObject* pComparator) noexcept;

// The one empty routine: takes any arguments and does nothing. It stands wherever an operation must
// exist and must not act (a deleting destructor told to keep its memory, Destroy of an object that
// lives inside another one).
template <class... TArgs>
inline void DoNothing(TArgs&&...) noexcept {}

// Binds the four comparators to their class-table rows.
void RegisterStringComparatorClasses() noexcept;
