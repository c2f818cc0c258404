// SmartArrayStorage.cpp: the smart array's item storage, hash index and deferred releases.
#include "core/SmartArrayStorage.h"

#include <cstring>
#include <utility>

#include "kernel/Allocation.h"

namespace {
constexpr int32_t kPointerSize = int32_t(sizeof(IObject*));

// Byte length of nCount pointers, or -1 when it does not fit an int32.
int32_t PointerBytes(int64_t nCount) noexcept {
    const int64_t n = nCount * kPointerSize;
    return (nCount < 0 || n > INT32_MAX) ? -1 : int32_t(n);
}

// Quicksort of [nLo, nHi], ascending by the comparator convention (Compare(a, b) > 0: a first).
// The pivot is the item in the middle; Hoare's crossing scans split the range. The smaller side
// is sorted by recursion and the larger one by the loop, so the depth stays logarithmic; the two
// sides are disjoint, so the order of work does not change the result.
void QuickSort(IObject** ppItems, int32_t nLo, int32_t nHi, IComparator* pComparator) noexcept {
    while (nLo < nHi) {
        IObject* pPivot = ppItems[nLo + (nHi - nLo) / 2];
        int32_t i = nLo;
        int32_t j = nHi;
        while (i <= j) {
            while (i <= j && pComparator->Compare(ppItems[i], pPivot) > 0) ++i;
            if (i > j) break;
            while (j >= i && pComparator->Compare(ppItems[j], pPivot) < 0) --j;
            if (j < i) break;
            std::swap(ppItems[i], ppItems[j]);
            ++i;
            --j;
        }
        // Each side is shorter than the range unless the comparator does not find the pivot
        // equal to itself; stop then rather than loop for ever.
        if (j >= nHi || i <= nLo) return;
        if (j - nLo < nHi - i) {
            if (nLo < j) QuickSort(ppItems, nLo, j, pComparator);
            nLo = i;
        } else {
            if (i < nHi) QuickSort(ppItems, i, nHi, pComparator);
            nHi = j;
        }
    }
}
}  // namespace

// ---- CDeferredRelease ------------------------------------------------------------------------

CDeferredRelease::~CDeferredRelease() {
    ReleaseAll();
    delete m_pBlock;
}

void CDeferredRelease::AdoptBlock(CMemoryBlock* pBlock) noexcept {
    if (!m_pBlock) {
        m_pBlock = pBlock;
    } else {
        delete pBlock;
    }
}

bool CDeferredRelease::Reserve(int32_t nMore) noexcept {
    if (nMore <= 0) return true;
    if (!m_pBlock) {
        m_pBlock = new (std::nothrow) CMemoryBlock(0, EMemoryBlockFlags_PowerOfTwoOnGrow);
        if (!m_pBlock) return false;
    }
    const int32_t nBytes = PointerBytes(int64_t(m_nCount) + nMore);
    if (nBytes < 0) return false;
    if (nBytes <= m_pBlock->m_nLength) return true;
    return m_pBlock->Resize(nBytes);
}

void CDeferredRelease::Add(IObject* pItem) noexcept {
    if (!pItem) return;
    if (!Reserve(1)) {
        // No room can be made: releasing now is better than leaking the reference.
        pItem->Release();
        return;
    }
    reinterpret_cast<IObject**>(m_pBlock->m_pData)[m_nCount++] = pItem;
}

void CDeferredRelease::ReleaseAll() noexcept {
    if (!m_pBlock) return;
    IObject** ppItems = reinterpret_cast<IObject**>(m_pBlock->m_pData);
    // Count down to zero first: a destructor that runs here must find this list empty.
    const int32_t nCount = m_nCount;
    m_nCount = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        IObject* p = ppItems[i];
        ppItems[i] = nullptr;
        p->Release();
    }
}

CMemoryBlock* CDeferredRelease::TakeBlock() noexcept {
    ReleaseAll();
    CMemoryBlock* p = m_pBlock;
    m_pBlock = nullptr;
    return p;
}

// ---- CSmartHashIndex -------------------------------------------------------------------------

CSmartHashIndex::CSmartHashIndex(IComparator* pHasher) noexcept
    : m_pHasher(pHasher), m_Pool(int32_t(sizeof(SNode)), 16) {
    m_ppBuckets = static_cast<SNode**>(KernelAllocZeroed(1 << kMinBits, int32_t(sizeof(SNode*))));
}

CSmartHashIndex::~CSmartHashIndex() {
    KernelFree(m_ppBuckets);
}

IObject* CSmartHashIndex::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

int32_t CSmartHashIndex::BitsFor(int32_t nEntries) noexcept {
    int32_t nBits = kMinBits;
    while (nBits < 30 && (int64_t(1) << nBits) < nEntries) ++nBits;
    return nBits;
}

TRef<CSmartHashIndex> CSmartHashIndex::Copy() noexcept {
    TRef<CSmartHashIndex> pCopy(new (std::nothrow) CSmartHashIndex(m_pHasher.Get()));
    if (!pCopy || !pCopy->IsValid()) return nullptr;
    const int32_t nBits = BitsFor(m_nCount);
    if (nBits != pCopy->m_nBits && !pCopy->Rebuild(nBits)) return nullptr;
    const int32_t nBuckets = 1 << m_nBits;
    for (int32_t b = 0; b < nBuckets; ++b) {
        for (const SNode* p = m_ppBuckets[b]; p; p = p->pNext) {
            SNode* pNode = static_cast<SNode*>(pCopy->m_Pool.AllocNode());
            if (!pNode) return nullptr;
            pNode->pItem = p->pItem;
            pNode->nHash = p->nHash;
            SNode** ppBucket = pCopy->BucketOf(p->nHash);
            pNode->pNext = *ppBucket;
            *ppBucket = pNode;
            ++pCopy->m_nCount;
        }
    }
    ReverseChains(pCopy->m_ppBuckets, 1 << pCopy->m_nBits);
    return pCopy;
}

bool CSmartHashIndex::Rebuild(int32_t nBits) noexcept {
    SNode** ppNew = static_cast<SNode**>(KernelAllocZeroed(1 << nBits, int32_t(sizeof(SNode*))));
    if (!ppNew) return false;
    SNode** ppOld = m_ppBuckets;
    const int32_t nOldBuckets = 1 << m_nBits;
    m_ppBuckets = ppNew;
    m_nBits = nBits;
    for (int32_t b = 0; b < nOldBuckets; ++b) {
        SNode* p = ppOld[b];
        while (p) {
            SNode* pNext = p->pNext;
            SNode** ppBucket = BucketOf(p->nHash);
            p->pNext = *ppBucket;
            *ppBucket = p;
            p = pNext;
        }
    }
    ReverseChains(m_ppBuckets, 1 << m_nBits);
    KernelFree(ppOld);
    return true;
}

void CSmartHashIndex::ReverseChains(SNode** ppBuckets, int32_t nBuckets) noexcept {
    for (int32_t b = 0; b < nBuckets; ++b) {
        SNode* pPrev = nullptr;
        SNode* p = ppBuckets[b];
        while (p) {
            SNode* pNext = p->pNext;
            p->pNext = pPrev;
            pPrev = p;
            p = pNext;
        }
        ppBuckets[b] = pPrev;
    }
}

void CSmartHashIndex::AppendToChain(SNode* pNode) noexcept {
    pNode->pNext = nullptr;
    SNode** pp = BucketOf(pNode->nHash);
    while (*pp) pp = &(*pp)->pNext;
    *pp = pNode;
}

void CSmartHashIndex::Unlink(SNode** ppBucket, SNode* pPrev, SNode* pNode) noexcept {
    if (pPrev) {
        pPrev->pNext = pNode->pNext;
    } else {
        *ppBucket = pNode->pNext;
    }
    pNode->pNext = nullptr;
}

bool CSmartHashIndex::Insert(IObject* pItem) noexcept {
    if (!m_ppBuckets) return false;
    const int64_t nHash = m_pHasher->GetHash(pItem);
    if (int64_t(m_nCount) + 1 > (int64_t(1) << m_nBits)) {
        if (!Rebuild(BitsFor(m_nCount + 1))) return false;
    }
    SNode* pNode = static_cast<SNode*>(m_Pool.AllocNode());
    if (!pNode) return false;
    pNode->pItem = pItem;
    pNode->nHash = nHash;
    SNode** ppBucket = BucketOf(nHash);
    pNode->pNext = *ppBucket;
    *ppBucket = pNode;
    ++m_nCount;
    return true;
}

void CSmartHashIndex::Remove(IObject* pItem) noexcept {
    if (!m_ppBuckets || m_nCount == 0) return;
    const int64_t nHash = m_pHasher->GetHash(pItem);
    SNode** ppBucket = BucketOf(nHash);
    SNode* pPrev = nullptr;
    for (SNode* p = *ppBucket; p; pPrev = p, p = p->pNext) {
        if (p->pItem == pItem) {
            Unlink(ppBucket, pPrev, p);
            m_Pool.FreeNode(p);
            --m_nCount;
            return;
        }
    }
    // An item whose hash changed while it was held is not in its bucket any more; its entry must
    // still go, or a later lookup would read the item after its release.
    const int32_t nBuckets = 1 << m_nBits;
    for (int32_t b = 0; b < nBuckets; ++b) {
        pPrev = nullptr;
        for (SNode* p = m_ppBuckets[b]; p; pPrev = p, p = p->pNext) {
            if (p->pItem == pItem) {
                Unlink(&m_ppBuckets[b], pPrev, p);
                m_Pool.FreeNode(p);
                --m_nCount;
                return;
            }
        }
    }
}

IObject* CSmartHashIndex::Find(IObject* pKey, bool bReorder, bool* pbWouldReorder) noexcept {
    if (pbWouldReorder) *pbWouldReorder = false;
    if (!m_ppBuckets || m_nCount == 0) return nullptr;
    const int64_t nHash = m_pHasher->GetHash(pKey);
    SNode** ppBucket = BucketOf(nHash);
    SNode* pPrev = nullptr;
    for (SNode* p = *ppBucket; p; pPrev = p, p = p->pNext) {
        if (p->nHash != nHash || m_pHasher->Compare(p->pItem, pKey) != 0) continue;
        if (p->pNext) {
            if (bReorder) {
                Unlink(ppBucket, pPrev, p);
                AppendToChain(p);
            } else if (pbWouldReorder) {
                *pbWouldReorder = true;
            }
        }
        return p->pItem;
    }
    return nullptr;
}

void CSmartHashIndex::Clear() noexcept {
    if (!m_ppBuckets) return;
    const int32_t nBuckets = 1 << m_nBits;
    for (int32_t b = 0; b < nBuckets; ++b) {
        SNode* p = m_ppBuckets[b];
        while (p) {
            SNode* pNext = p->pNext;
            m_Pool.FreeNode(p);
            p = pNext;
        }
        m_ppBuckets[b] = nullptr;
    }
    m_nCount = 0;
}

// ---- CSmartArrayStorage ----------------------------------------------------------------------

CSmartArrayStorage::CSmartArrayStorage() noexcept
    : m_Items(0, EMemoryBlockFlags_KeepUpTo10MB | EMemoryBlockFlags_PowerOfTwo) {}

CSmartArrayStorage::~CSmartArrayStorage() {
    // The index reads nothing any more; drop it before the items so no entry outlives its item.
    m_pIndex.Reset();
    IObject** ppItems = Items();
    const int32_t nCount = Count();
    for (int32_t i = 0; i < nCount; ++i) {
        if (IObject* p = ppItems[i]) {
            ppItems[i] = nullptr;
            p->Release();
        }
    }
    delete m_pSpare;
}

IObject* CSmartArrayStorage::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

TRef<CSmartArrayStorage> CSmartArrayStorage::Clone() noexcept {
    TRef<CSmartArrayStorage> pCopy(new (std::nothrow) CSmartArrayStorage());
    if (!pCopy || !pCopy->m_Items.m_pBase) return nullptr;
    const int32_t nCount = Count();
    if (!pCopy->m_Items.Resize(nCount * kPointerSize)) return nullptr;
    IObject** ppSrc = Items();
    IObject** ppDst = pCopy->Items();
    for (int32_t i = 0; i < nCount; ++i) {
        ppDst[i] = ppSrc[i];
        if (ppDst[i]) ppDst[i]->AddRef();
    }
    if (m_pIndex) {
        pCopy->m_pIndex = m_pIndex->Copy();
        if (!pCopy->m_pIndex) return nullptr;  // the copy releases the references it took
    }
    return pCopy;
}

bool CSmartArrayStorage::InsertAt(int32_t nPos, IObject* pItem) noexcept {
    if (PointerBytes(int64_t(Count()) + 1) < 0) return false;
    if (!m_Items.Insert(nPos * kPointerSize, kPointerSize, &pItem)) return false;
    if (pItem && m_pIndex && !m_pIndex->Insert(pItem)) {
        m_Items.Erase(nPos * kPointerSize, kPointerSize);
        return false;
    }
    if (pItem) pItem->AddRef();
    return true;
}

bool CSmartArrayStorage::AppendEmpty(int32_t nCount) noexcept {
    const int32_t nOld = m_Items.m_nLength;
    const int32_t nBytes = PointerBytes(int64_t(Count()) + nCount);
    if (nBytes < 0 || !m_Items.Resize(nBytes)) return false;
    std::memset(m_Items.m_pData + nOld, 0, size_t(nBytes - nOld));
    return true;
}

bool CSmartArrayStorage::Replace(int32_t nIndex, IObject* pItem, CDeferredRelease& rRemoved) noexcept {
    IObject* pOld = Items()[nIndex];
    if (pOld == pItem) return true;
    if (pOld && !rRemoved.Reserve(1)) return false;
    if (pItem && m_pIndex && !m_pIndex->Insert(pItem)) return false;
    if (pItem) pItem->AddRef();
    Items()[nIndex] = pItem;
    if (pOld) {
        if (m_pIndex) m_pIndex->Remove(pOld);
        rRemoved.Add(pOld);
    }
    return true;
}

void CSmartArrayStorage::CollectRange(int32_t nStart, int32_t nCount, CDeferredRelease& rRemoved) noexcept {
    IObject** ppItems = Items();
    for (int32_t i = nStart; i < nStart + nCount; ++i) {
        IObject* p = ppItems[i];
        if (!p) continue;
        if (m_pIndex) m_pIndex->Remove(p);
        rRemoved.Add(p);
    }
}

bool CSmartArrayStorage::RemoveRange(int32_t nStart, int32_t nCount, CDeferredRelease& rRemoved) noexcept {
    if (nCount <= 0) return true;
    if (!rRemoved.Reserve(nCount)) return false;
    if (nStart == 0 && nCount == Count() && m_pIndex) {
        // Everything goes: empty the index at once instead of entry by entry.
        m_pIndex->Clear();
    }
    CollectRange(nStart, nCount, rRemoved);
    m_Items.Erase(nStart * kPointerSize, nCount * kPointerSize);
    return true;
}

int32_t CSmartArrayStorage::RemoveMatching(IObject* pKey, IComparator* pComparator,
                                           CDeferredRelease& rRemoved) noexcept {
    IObject** ppItems = Items();
    const int32_t nCount = Count();
    auto Matches = [&](IObject* pItem) {
        return (pComparator ? pComparator->Compare(pKey, pItem) : CompareAddresses(pKey, pItem)) == 0;
    };
    int32_t nFirst = 0;
    while (nFirst < nCount && !Matches(ppItems[nFirst])) ++nFirst;
    if (nFirst == nCount) return 0;
    // Room for the worst case before anything moves, so a failure leaves the items untouched.
    if (!rRemoved.Reserve(nCount - nFirst)) return -1;

    int32_t nRemoved = 1;
    IObject* pFirst = ppItems[nFirst];
    if (pFirst) {
        if (m_pIndex) m_pIndex->Remove(pFirst);
        rRemoved.Add(pFirst);
    }
    int32_t nWrite = nFirst;
    for (int32_t i = nFirst + 1; i < nCount; ++i) {
        IObject* p = ppItems[i];
        if (Matches(p)) {
            ++nRemoved;
            if (p) {
                if (m_pIndex) m_pIndex->Remove(p);
                rRemoved.Add(p);
            }
        } else {
            ppItems[nWrite++] = p;
        }
    }
    m_Items.Erase(nWrite * kPointerSize, (nCount - nWrite) * kPointerSize);
    return nRemoved;
}

IObject* CSmartArrayStorage::TakeAt(int32_t nIndex) noexcept {
    IObject* p = Items()[nIndex];
    if (p && m_pIndex) m_pIndex->Remove(p);
    m_Items.Erase(nIndex * kPointerSize, kPointerSize);
    return p;
}

void CSmartArrayStorage::Sort(IComparator* pComparator) noexcept {
    const int32_t nCount = Count();
    if (nCount >= 2) QuickSort(Items(), 0, nCount - 1, pComparator);
}

bool CSmartArrayStorage::SetHasher(IComparator* pHasher) noexcept {
    if (!pHasher) {
        m_pIndex.Reset();
        return true;
    }
    TRef<CSmartHashIndex> pIndex(new (std::nothrow) CSmartHashIndex(pHasher));
    if (!pIndex || !pIndex->IsValid()) return false;
    IObject** ppItems = Items();
    const int32_t nCount = Count();
    for (int32_t i = 0; i < nCount; ++i) {
        if (ppItems[i] && !pIndex->Insert(ppItems[i])) return false;
    }
    m_pIndex = std::move(pIndex);
    return true;
}

IObject* CSmartArrayStorage::FindByKey(IObject* pKey, bool bReorder, bool* pbWouldReorder) noexcept {
    if (pbWouldReorder) *pbWouldReorder = false;
    return m_pIndex ? m_pIndex->Find(pKey, bReorder, pbWouldReorder) : nullptr;
}

CMemoryBlock* CSmartArrayStorage::TakeSpare() noexcept {
    CMemoryBlock* p = m_pSpare;
    m_pSpare = nullptr;
    if (!p) p = new (std::nothrow) CMemoryBlock(0, EMemoryBlockFlags_PowerOfTwoOnGrow);
    return p;
}

void CSmartArrayStorage::KeepSpare(CMemoryBlock* pBlock) noexcept {
    if (!m_pSpare) {
        m_pSpare = pBlock;
    } else {
        delete pBlock;
    }
}
