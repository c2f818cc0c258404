// PointerComparators.h: the address comparator (COrlimPointerComparator, 691) and the comparator of
// pointer value objects (COrlimSmartPointerComparator, 1337).
#pragma once
#include "kernel/IBoxedValues.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Orders objects by their own addresses (691): the containers' default comparator. Stateless and
// shared (one instance per process through the caching factory); any thread.
class COrlimPointerComparator final
    : public TObject<IOrlimPointerComparator, TClassInfo<IID_OrlimPointerComparator, 0, 372>> {
public:
    COrlimPointerComparator() noexcept = default;

    // Answers 691, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    // 1 when pA's address is below pB's (unsigned), 0 when the same object pointer, -1 when above.
    int32_t Compare(IObject* pA, IObject* pB) override;
    // The pointer hash of pA's address.
    int64_t GetHash(IObject* pA) override;
};

// Orders pointer value objects by the address they hold (1337): an IOrlimPointer by its stored
// pointer, an IOrlimSmartPointer by its held object; anything else reads as the null address.
// Stateless and shared; any thread.
class COrlimSmartPointerComparator final
    : public TObject<IOrlimSmartPointerComparator, TClassInfo<IID_OrlimSmartPointerComparator, 0, 1102>> {
public:
    COrlimSmartPointerComparator() noexcept = default;

    // Answers 1337, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    // 1 when the address held by pA is below the one held by pB (unsigned), 0 when equal, -1 above.
    int32_t Compare(IObject* pA, IObject* pB) override;
    // The pointer hash of the address held by pA.
    int64_t GetHash(IObject* pA) override;
};

// Binds the constructors of 691 and 1337.
void RegisterPointerComparatorClasses() noexcept;
