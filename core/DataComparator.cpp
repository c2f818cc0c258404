// DataComparator.cpp: the comparator of data buffers and its comparison routine.
#include "core/DataComparator.h"

#include <cstring>

#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"
#include "kernel/MemoryBlock.h"

namespace {

// Bytes compared per round: each round copies one chunk of each buffer under that buffer's lock.
// Small enough for the stack, large enough that a lock round-trip is cheap beside the copy.
constexpr int32_t kCompareChunk = 4096;
// Rounds restarted because a buffer shrank under the comparison before the sizes read last decide.
constexpr int32_t kMaxAttempts = 8;

int32_t BySize(int32_t nA, int32_t nB) { return nA == nB ? 0 : (nA < nB ? 1 : -1); }

}  // namespace

int32_t CompareDataBuffers(IOrlimDataBuffer* pA, IOrlimDataBuffer* pB) noexcept {
    if (!pA || !pB) return pA ? -1 : (pB ? 1 : 0);
    if (pA == pB) return 0;
    uint8_t rgA[kCompareChunk];
    uint8_t rgB[kCompareChunk];
    int32_t nSizeA = 0;
    int32_t nSizeB = 0;
    for (int32_t nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
        nSizeA = pA->GetSize();
        nSizeB = pB->GetSize();
        if (nSizeA != nSizeB) return BySize(nSizeA, nSizeB);
        bool bShrank = false;
        for (int32_t nOffset = 0; nOffset < nSizeA;) {
            const int32_t n = nSizeA - nOffset < kCompareChunk ? nSizeA - nOffset : kCompareChunk;
            // A failed ReadAt means the buffer is now shorter than the size read above.
            if (pA->ReadAt(rgA, n, nOffset) < 0 || pB->ReadAt(rgB, n, nOffset) < 0) {
                bShrank = true;
                break;
            }
            if (std::memcmp(rgA, rgB, size_t(n)) != 0) {
                for (int32_t i = 0; i < n; ++i) {
                    if (rgA[i] != rgB[i]) return rgA[i] < rgB[i] ? -1 : 1;
                }
            }
            nOffset += n;
        }
        if (!bShrank) return 0;
    }
    // The buffers kept changing size under the comparison: their latest sizes decide.
    return BySize(pA->GetSize(), pB->GetSize());
}

uint64_t HashDataBuffer(IOrlimDataBuffer* pBuffer) noexcept {
    if (!pBuffer) return 0;
    CMemoryBlock copy;
    for (int32_t nAttempt = 0; nAttempt < kMaxAttempts; ++nAttempt) {
        const int32_t nSize = pBuffer->GetSize();
        if (!copy.Resize(nSize)) return 0;
        if (pBuffer->ReadAt(copy.m_pData, nSize, 0) >= 0) {
            return HashBytes(reinterpret_cast<const char*>(copy.m_pData), nSize);
        }
    }
    return 0;
}

IObject* COrlimDataComparator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimDataComparator:
        case IID_KeyComparator:
        case IID_Comparator:
        case IID_Object:
            return Iface<IOrlimDataComparator>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimDataComparator::Compare(IObject* pA, IObject* pB) {
    return CompareDataBuffers(QueryAs<IOrlimDataBuffer>(pA), QueryAs<IOrlimDataBuffer>(pB));
}

int64_t COrlimDataComparator::GetHash(IObject* pA) { return int64_t(HashDataBuffer(QueryAs<IOrlimDataBuffer>(pA))); }

void RegisterDataComparatorClasses() noexcept {
    BindRegisteredClass(IID_OrlimDataComparator, 0, ConstructClass<COrlimDataComparator>);
}
