// StringComparators.h: the four string comparators (697, 689, 1083, 1082), MakeSmartBank and DoNothing.
#pragma once
#include "core/IComparator.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimStringComparator.h"
#include "core/IOrlimStringNoCaseComparator.h"
#include "core/IOrlimUStringComparator.h"
#include "core/IOrlimUStringNoCaseComparator.h"
#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The comparison rules of the four principal interfaces are stated in IOrlimStringComparator.h.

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
