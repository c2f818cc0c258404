// DataComparator.h: COrlimDataComparator (1274), the shared comparator of data buffers, and the
// comparison routine it runs.
#pragma once
#include "core/IOrlimDataBuffer.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Compares two data buffers by size, then by their bytes as unsigned values: 1 when pA sorts
// first, 0 when equal, -1 after; a null buffer sorts before any buffer and two nulls are equal.
// Each buffer is read in chunks through ReadAt, which takes that buffer's lock for the copy only:
// no two locks are ever held at once, so comparisons in opposite directions on two threads cannot
// block each other. A buffer that shrinks during the comparison makes it start again (a few
// times; then the sizes read last decide).
[[nodiscard]] int32_t CompareDataBuffers(IOrlimDataBuffer* pA, IOrlimDataBuffer* pB) noexcept;

// The one-at-a-time hash (HashBytes) of a buffer's bytes, copied under its lock; 0 for null or
// when memory ran out.
uint64_t HashDataBuffer(IOrlimDataBuffer* pBuffer) noexcept;

// The comparator of data buffers. Stateless and shared (one instance through the caching factory);
// any thread. Objects that are not data buffers count as null.
class COrlimDataComparator final
    : public TObject<IOrlimDataComparator, TClassInfo<IID_OrlimDataComparator, 0, 1046>> {
public:
    COrlimDataComparator() noexcept = default;

    // Answers 1274, 1327, 688 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    // CompareDataBuffers of the two objects' data-buffer interfaces.
    int32_t Compare(IObject* pA, IObject* pB) override;
    // HashDataBuffer of pA's data-buffer interface.
    int64_t GetHash(IObject* pA) override;
};

// Binds the constructor of 1274.
void RegisterDataComparatorClasses() noexcept;
