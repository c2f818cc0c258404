// HashBank.cpp: the hash bank, its bucket table and its enumerator.
#include "core/HashBank.h"

#include <algorithm>
#include <new>

#include "core/AvlTree.h"
#include "core/SmartSortedList.h"  // CreateDefaultKeyComparator
#include "kernel/Allocation.h"
#include "kernel/Arith.h"
#include "kernel/ClassRegistry.h"

namespace {

using Avl = TAvlTree<CHashBankNode>;

// Walk order inside one bucket: forward is pre-order (node, left, right), backward (node, right,
// left). Null when the walk leaves the bucket's tree.
CHashBankNode* NextInBucket(CHashBankNode* pNode, bool bForward) noexcept {
    CHashBankNode* pFirst = bForward ? pNode->pLeft : pNode->pRight;
    if (pFirst) return pFirst;
    CHashBankNode* pSecond = bForward ? pNode->pRight : pNode->pLeft;
    if (pSecond) return pSecond;
    CHashBankNode* pChild = pNode;
    for (CHashBankNode* pParent = pNode->pParent; pParent; pChild = pParent, pParent = pParent->pParent) {
        CHashBankNode* pOther = bForward ? pParent->pRight : pParent->pLeft;
        if (pOther && pOther != pChild) return pOther;
    }
    return nullptr;
}

// The bucket array of 2^nBits slots, zero-filled; null when it cannot be allocated.
CHashBankNode** AllocBuckets(int32_t nBits) noexcept {
    if (nBits < 0 || nBits > CHashBankTable::kMaxBits) return nullptr;
    return static_cast<CHashBankNode**>(KernelAllocZeroed(int32_t(1) << nBits, int32_t(sizeof(CHashBankNode*))));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CHashBankTable

CHashBankTable::CHashBankTable(int32_t nBits, int32_t nFlags, IKeyComparator* pHasher) noexcept
    : m_ppBuckets(AllocBuckets(nBits)), m_nBits(nBits), m_nFlags(nFlags), m_pHasher(pHasher) {}

CHashBankTable::~CHashBankTable() {
    // Run by whoever let go of the last reference, after leaving every container lock.
    if (m_ppBuckets) {
        const int32_t nBuckets = int32_t(1) << m_nBits;
        for (int32_t i = 0; i < nBuckets; ++i) {
            Avl::FreeSubtree(m_ppBuckets[i], [this](CHashBankNode* pNode) {
                pNode->pValue.Reset();  // value first, then key
                pNode->pKey.Reset();
                FreeNode(pNode);
            });
        }
        KernelFree(m_ppBuckets);
        m_ppBuckets = nullptr;
    }
    m_pHasher.Reset();
}

IObject* CHashBankTable::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? static_cast<IObject*>(this) : nullptr;
}

CHashBankNode* CHashBankTable::NewNode() noexcept {
    void* pMemory = m_Nodes.Alloc();
    return pMemory ? new (pMemory) CHashBankNode() : nullptr;
}

void CHashBankTable::FreeNode(CHashBankNode* pNode) noexcept {
    pNode->~CHashBankNode();
    m_Nodes.Free(pNode);
}

TRef<CHashBankTable> CHashBankTable::Copy() noexcept {
    CAutoLock lock(ObjectLock());
    TRef<CHashBankTable> pCopy(new (std::nothrow) CHashBankTable(m_nBits, m_nFlags, m_pHasher.Get()));
    if (!pCopy || !pCopy->IsValid() || !m_ppBuckets) return nullptr;
    pCopy->m_nLoad = m_nLoad;
    CHashBankTable* pTarget = pCopy.Get();
    auto fnCopy = [pTarget](const CHashBankNode* pSource) -> CHashBankNode* {
        CHashBankNode* pNode = pTarget->NewNode();
        if (!pNode) return nullptr;
        pNode->pKey = pSource->pKey;
        pNode->pValue = pSource->pValue;
        pNode->nHash = pSource->nHash;
        return pNode;
    };
    bool bFailed = false;
    const int32_t nBuckets = int32_t(1) << m_nBits;
    for (int32_t i = 0; i < nBuckets && !bFailed; ++i) {
        pCopy->m_ppBuckets[i] = Avl::CopySubtree(m_ppBuckets[i], nullptr, fnCopy, bFailed);
    }
    pCopy->m_nCount = m_nCount;
    // A failed copy holds extra references only; the entries live on in this table.
    if (bFailed) return nullptr;
    return pCopy;
}

CHashBankNode* CHashBankTable::Find(IObject* pKey, uint64_t nHash) noexcept {
    if (!m_ppBuckets) return nullptr;
    CHashBankNode* pNode = m_ppBuckets[BucketOf(nHash)];
    while (pNode) {
        if (nHash < pNode->nHash) {
            pNode = pNode->pLeft;
        } else if (nHash > pNode->nHash) {
            pNode = pNode->pRight;
        } else {
            const int32_t nOrder = m_pHasher->Compare(pKey, pNode->pKey.Get());
            if (nOrder == 0) return pNode;
            pNode = nOrder < 0 ? pNode->pLeft : pNode->pRight;
        }
    }
    return nullptr;
}

void CHashBankTable::Link(CHashBankNode** ppBuckets, int32_t nBits, CHashBankNode* pNode) noexcept {
    const uint32_t nBucket = uint32_t(pNode->nHash) & ((uint32_t(1) << nBits) - 1);
    CHashBankNode* pParent = nullptr;
    bool bLeft = false;
    for (CHashBankNode* pAt = ppBuckets[nBucket]; pAt;) {
        pParent = pAt;
        if (pNode->nHash != pAt->nHash) {
            bLeft = pNode->nHash < pAt->nHash;
        } else {
            bLeft = m_pHasher->Compare(pNode->pKey.Get(), pAt->pKey.Get()) < 0;
        }
        pAt = bLeft ? pAt->pLeft : pAt->pRight;
    }
    Avl::LinkLeaf(ppBuckets[nBucket], pNode, pParent, bLeft);
}

bool CHashBankTable::Rebuild(int32_t nBits, bool bRehash) noexcept {
    CHashBankNode** ppNew = AllocBuckets(nBits);
    if (!ppNew) return false;
    const int32_t nOldBuckets = int32_t(1) << m_nBits;
    for (int32_t i = 0; i < nOldBuckets; ++i) {
        // Pre-order: the node, then its left subtree, then its right one. A stack of pending
        // subtrees never grows beyond the tree's height plus one, far below its size here.
        CHashBankNode* rgPending[128];
        int32_t nPending = 0;
        if (m_ppBuckets[i]) rgPending[nPending++] = m_ppBuckets[i];
        while (nPending > 0) {
            CHashBankNode* pNode = rgPending[--nPending];
            if (pNode->pRight) rgPending[nPending++] = pNode->pRight;
            if (pNode->pLeft) rgPending[nPending++] = pNode->pLeft;
            if (bRehash) pNode->nHash = uint64_t(m_pHasher->GetHash(pNode->pKey.Get()));
            Link(ppNew, nBits, pNode);
        }
        m_ppBuckets[i] = nullptr;
    }
    KernelFree(m_ppBuckets);
    m_ppBuckets = ppNew;
    m_nBits = nBits;
    return true;
}

void CHashBankTable::CheckSize() noexcept {
    if (!m_ppBuckets) return;
    int32_t nTarget = std::max<int32_t>(kInitialBits, Log2Ceil64(int64_t(m_nLoad) * m_nCount / 256));
    if (m_nFlags & EHashBankFlags_NoShrink) {
        nTarget = std::max(nTarget, m_nBits);
    } else if (nTarget < m_nBits) {
        // Small tables keep their size; larger ones shrink no further than 4,096 buckets.
        nTarget = m_nBits <= kShrinkFloorBits ? m_nBits : std::max<int32_t>(nTarget, kShrinkFloorBits);
    }
    nTarget = std::min<int32_t>(nTarget, kMaxBits);
    // A shrink needs a target two bits smaller, so a count near a boundary does not make the
    // table flip back and forth.
    if (nTarget > m_nBits || nTarget < m_nBits - 1) {
        CAutoLock lock(ObjectLock());
        (void)Rebuild(nTarget, false);
    }
}

int32_t CHashBankTable::Put(IObject* pKey, IObject* pValue, uint64_t nHash, TRef<IObject>& rpOldKey,
                            TRef<IObject>& rpOldValue) noexcept {
    if (!m_ppBuckets) return XRES_FAIL;
    const uint32_t nBucket = BucketOf(nHash);
    CHashBankNode* pParent = nullptr;
    bool bLeft = false;
    for (CHashBankNode* pAt = m_ppBuckets[nBucket]; pAt;) {
        pParent = pAt;
        if (nHash != pAt->nHash) {
            bLeft = nHash < pAt->nHash;
        } else {
            const int32_t nOrder = m_pHasher->Compare(pKey, pAt->pKey.Get());
            if (nOrder == 0) {
                // The entry takes the new key object and value; the old ones go to the caller.
                rpOldKey = std::move(pAt->pKey);
                rpOldValue = std::move(pAt->pValue);
                pAt->pKey.Assign(pKey);
                pAt->pValue.Assign(pValue);
                return 1;
            }
            bLeft = nOrder < 0;
        }
        pAt = bLeft ? pAt->pLeft : pAt->pRight;
    }
    CHashBankNode* pNode = NewNode();
    if (!pNode) return XRES_FAIL;
    pNode->pKey.Assign(pKey);
    pNode->pValue.Assign(pValue);
    pNode->nHash = nHash;
    Avl::LinkLeaf(m_ppBuckets[nBucket], pNode, pParent, bLeft);
    ++m_nCount;
    CheckSize();
    return XRES_OK;
}

int32_t CHashBankTable::Remove(IObject* pKey, uint64_t nHash, TRef<IObject>& rpOldKey,
                               TRef<IObject>& rpOldValue) noexcept {
    CHashBankNode* pNode = Find(pKey, nHash);
    if (!pNode) return XRES_NOTFOUND;
    rpOldValue = std::move(pNode->pValue);
    rpOldKey = std::move(pNode->pKey);
    Avl::Unlink(m_ppBuckets[BucketOf(pNode->nHash)], pNode);
    FreeNode(pNode);
    --m_nCount;
    CheckSize();
    return XRES_OK;
}

void CHashBankTable::SetHasher(IKeyComparator* pHasher, bool bRehash, TRef<IKeyComparator>& rpOld) noexcept {
    CAutoLock lock(ObjectLock());
    TRef<IKeyComparator> pNew(pHasher);
    rpOld = std::move(m_pHasher);
    m_pHasher = std::move(pNew);
    if (bRehash && m_nCount > 0 && m_ppBuckets) {
        if (!Rebuild(m_nBits, true)) {
            // No memory for a second array: unlink every node into a chain (through pParent),
            // then file each one again into the emptied array under its new hash.
            CHashBankNode* pChain = nullptr;
            const int32_t nBuckets = int32_t(1) << m_nBits;
            for (int32_t i = 0; i < nBuckets; ++i) {
                CHashBankNode* pRoot = m_ppBuckets[i];
                m_ppBuckets[i] = nullptr;
                Avl::FreeSubtree(pRoot, [&pChain](CHashBankNode* pNode) {
                    pNode->pParent = pChain;
                    pChain = pNode;
                });
            }
            while (pChain) {
                CHashBankNode* pNode = pChain;
                pChain = pNode->pParent;
                pNode->nHash = uint64_t(m_pHasher->GetHash(pNode->pKey.Get()));
                Link(m_ppBuckets, m_nBits, pNode);
            }
        }
    }
}

void CHashBankTable::SetFlags(int32_t nFlags) noexcept {
    CAutoLock lock(ObjectLock());
    m_nFlags = nFlags;
}

bool CHashBankTable::CheckInvariants() noexcept {
    CAutoLock lock(ObjectLock());
    if (!m_ppBuckets) return m_nCount == 0;
    int32_t nCount = 0;
    const int32_t nBuckets = int32_t(1) << m_nBits;
    for (int32_t i = 0; i < nBuckets; ++i) {
        // Each node sits in its hash's bucket, ordered by hash first: a left child's hash is not
        // above its parent's, a right child's not below.
        auto fnNode = [this, i](const CHashBankNode* pNode) {
            return pNode->pKey && BucketOf(pNode->nHash) == uint32_t(i) &&
                   !(pNode->pLeft && pNode->pLeft->nHash > pNode->nHash) &&
                   !(pNode->pRight && pNode->pRight->nHash < pNode->nHash);
        };
        if (Avl::CheckSubtree<>(m_ppBuckets[i], nullptr, nCount, fnNode) < 0) return false;
    }
    return nCount == m_nCount;
}

// ---------------------------------------------------------------------------------------------
// CHashBankEnumerator

void CHashBankEnumerator::Destroy() {
    TRef<CHashBankTable> pTable;
    TRef<IOrlimSmartHashBank> pBank;
    TRef<IObject> pItem;
    {
        CAutoLock lock(ObjectLock());
        pTable = std::move(m_pTable);
        pBank = std::move(m_pBank);
        pItem = std::move(m_pCurrentItem);
        m_pCurrent = nullptr;
        m_nBucket = -1;
        m_nMode = 0;
    }
    pItem.Reset();
    pTable.Reset();  // may free the table and its entries: no lock is held here
    // Offer ourselves while our reference still keeps the bank alive. Once the bank has taken us,
    // dropping that reference may destroy the bank and, with it, this spare enumerator: nothing
    // below may touch a member.
    if (pBank && static_cast<COrlimSmartHashBank*>(pBank.Get())->OfferSpareEnumerator(this)) {
        pBank.Reset();
        return;
    }
    TLockableObject<IEnumerator>::Destroy();
}

IObject* CHashBankEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CHashBankEnumerator::Start(CHashBankTable* pTable, COrlimSmartHashBank* pBank, int32_t nMode) noexcept {
    CAutoLock lock(ObjectLock());
    m_pTable.Assign(pTable);
    m_pBank.Assign(pBank);
    m_nMode = nMode;
    m_nBucket = -1;
    m_pCurrent = nullptr;
    m_pCurrentItem.Reset();  // null already for a new or recycled enumerator
}

void CHashBankEnumerator::GetCurrent(IObject** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = m_pCurrentItem.Get();
}

bool CHashBankEnumerator::Move(bool bForward) noexcept {
    CHashBankNode* pNext = m_pCurrent ? NextInBucket(m_pCurrent, bForward) : nullptr;
    if (!pNext && m_pTable && m_pTable->IsValid()) {
        const int32_t nBuckets = int32_t(1) << m_pTable->Bits();
        for (int32_t i = m_nBucket + (bForward ? 1 : -1); i >= 0 && i < nBuckets; i += bForward ? 1 : -1) {
            m_nBucket = i;
            if ((pNext = m_pTable->Bucket(i)) != nullptr) break;
        }
    }
    m_pCurrent = pNext;
    // The table holds every item it yields, so the item we let go of here stays alive.
    if (!pNext) {
        m_pCurrentItem.Reset();
        return false;
    }
    m_pCurrentItem.Assign(m_nMode == 1 ? pNext->pKey.Get() : pNext->pValue.Get());
    return true;
}

bool CHashBankEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    return Move(true);
}

int32_t CHashBankEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    return Move(false) ? XRES_OK : XRES_FAIL;
}

int32_t CHashBankEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    m_pCurrent = nullptr;
    m_nBucket = -1;
    m_pCurrentItem.Reset();
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// COrlimSmartHashBank

COrlimSmartHashBank::COrlimSmartHashBank() noexcept : m_pHasher(CreateDefaultKeyComparator()) {
    if (!m_pHasher) return;
    m_pTable = TRef<CHashBankTable>(
        new (std::nothrow) CHashBankTable(CHashBankTable::kInitialBits, 0, m_pHasher.Get()));
    if (m_pTable && !m_pTable->IsValid()) m_pTable.Reset();
}

COrlimSmartHashBank::COrlimSmartHashBank(CHashBankTable* pTable, IKeyComparator* pHasher) noexcept
    : m_pTable(pTable), m_pHasher(pHasher) {}

COrlimSmartHashBank::~COrlimSmartHashBank() {
    // The spare enumerator holds no reference on us, so releasing it here only frees it.
    m_pSpareEnumerator.Reset();
    m_pHasher.Reset();
    m_pTable.Reset();
}

IObject* COrlimSmartHashBank::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartHashBank:
        case IID_OrlimSmartBank2:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IOrlimSmartHashBank>();
        case IID_BankWriter:
            return Iface<IBankWriter>();
        case IID_BankReader:
            return Iface<IBankReader>();
        default:
            return ClassInfoFor(nId);
    }
}

bool COrlimSmartHashBank::DetachTable(TRef<CHashBankTable>& rpDropped) noexcept {
    if (!m_pTable) return false;
    if (m_pTable->RefCount() < 2) return true;
    TRef<CHashBankTable> pCopy = m_pTable->Copy();
    if (!pCopy) return false;
    rpDropped = std::move(m_pTable);
    m_pTable = std::move(pCopy);
    return true;
}

void COrlimSmartHashBank::Clone(IObject** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pTable) return;
    TRef<IOrlimSmartHashBank> pClone(new (std::nothrow) COrlimSmartHashBank(m_pTable.Get(), m_pHasher.Get()));
    *ppOut = pClone ? static_cast<IObject*>(pClone.Detach()) : nullptr;
}

int32_t COrlimSmartHashBank::Put(IObject* pKey, IObject* pValue) {
    if (!pKey) return XRES_FAIL;
    // Declared before the lock, so whatever the change lets go of is released after it.
    TRef<CHashBankTable> pDropped;
    TRef<IObject> pOldKey;
    TRef<IObject> pOldValue;
    CAutoLock lock(ObjectLock());
    if (!DetachTable(pDropped)) return XRES_FAIL;
    const uint64_t nHash = uint64_t(m_pHasher->GetHash(pKey));
    return m_pTable->Put(pKey, pValue, nHash, pOldKey, pOldValue);
}

void COrlimSmartHashBank::Get(IObject** ppValue, IObject* pKey) {
    *ppValue = nullptr;
    if (!pKey) return;
    CAutoLock lock(ObjectLock());
    if (!m_pTable) return;
    // A lookup never changes the table, so a table shared with a clone or an enumerator is read
    // where it is.
    const uint64_t nHash = uint64_t(m_pHasher->GetHash(pKey));
    if (CHashBankNode* pNode = m_pTable->Find(pKey, nHash)) *ppValue = TRef<IObject>(pNode->pValue).Detach();
}

void COrlimSmartHashBank::FindKey(IObject** ppOut, IObject* pKey) {
    *ppOut = nullptr;
    if (!pKey) return;
    CAutoLock lock(ObjectLock());
    if (!m_pTable) return;
    const uint64_t nHash = uint64_t(m_pHasher->GetHash(pKey));
    if (CHashBankNode* pNode = m_pTable->Find(pKey, nHash)) *ppOut = TRef<IObject>(pNode->pKey).Detach();
}

int32_t COrlimSmartHashBank::Remove(IObject* pKey) {
    if (!pKey) return XRES_FAIL;
    TRef<CHashBankTable> pDropped;
    TRef<IObject> pOldKey;
    TRef<IObject> pOldValue;
    CAutoLock lock(ObjectLock());
    // Detached even when the key turns out to be absent.
    if (!DetachTable(pDropped)) return XRES_FAIL;
    const uint64_t nHash = uint64_t(m_pHasher->GetHash(pKey));
    return m_pTable->Remove(pKey, nHash, pOldKey, pOldValue);
}

void COrlimSmartHashBank::MakeEnumerator(IEnumerator** ppOut, int32_t nMode) noexcept {
    *ppOut = nullptr;
    TRef<IEnumerator> pEnum;
    CAutoLock lock(ObjectLock());
    if (!m_pTable) return;
    if (m_nSpareEnumerators > 0) {
        pEnum = std::move(m_pSpareEnumerator);
        m_nSpareEnumerators = 0;
    } else {
        pEnum = TRef<IEnumerator>(new (std::nothrow) CHashBankEnumerator());
        if (!pEnum) return;
    }
    static_cast<CHashBankEnumerator*>(pEnum.Get())->Start(m_pTable.Get(), this, nMode);
    *ppOut = pEnum.Detach();
}

void COrlimSmartHashBank::GetKeyEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, 1); }

void COrlimSmartHashBank::GetValueEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, 0); }

bool COrlimSmartHashBank::OfferSpareEnumerator(CHashBankEnumerator* pEnum) noexcept {
    CAutoLock lock(ObjectLock());
    if (m_nSpareEnumerators > 0) return false;
    m_pSpareEnumerator.Assign(pEnum);  // the count goes from 0 back to 1: the bank's reference
    m_nSpareEnumerators = 1;
    return true;
}

int32_t COrlimSmartHashBank::SetComparator(IKeyComparator* pComparator) {
    // The argument may stand for any object: only its own answer to IKeyComparator counts.
    return SetHasher(QueryAs<IKeyComparator>(pComparator));
}

int32_t COrlimSmartHashBank::SetHasher(IKeyComparator* pComparator) {
    TRef<IKeyComparator> pHasher(pComparator);
    if (!pHasher) pHasher = CreateDefaultKeyComparator();
    if (!pHasher) return XRES_FAIL;
    TRef<CHashBankTable> pDropped;
    TRef<IKeyComparator> pOldBankHasher;
    TRef<IKeyComparator> pOldTableHasher;
    CAutoLock lock(ObjectLock());
    if (!DetachTable(pDropped)) return XRES_FAIL;
    const bool bChanged = pHasher.Get() != m_pHasher.Get();
    pOldBankHasher = std::move(m_pHasher);
    m_pHasher = pHasher;
    // Entries filed under the old comparator's hashes would be out of reach of every lookup made
    // with the new one, so they are filed again under the new hashes.
    m_pTable->SetHasher(m_pHasher.Get(), bChanged, pOldTableHasher);
    return XRES_OK;
}

int32_t COrlimSmartHashBank::SetFlags(int32_t nFlags) {
    TRef<CHashBankTable> pDropped;
    CAutoLock lock(ObjectLock());
    if (!DetachTable(pDropped)) return XRES_FAIL;
    m_pTable->SetFlags(nFlags);
    return XRES_OK;
}

int32_t COrlimSmartHashBank::Count() {
    CAutoLock lock(ObjectLock());
    return m_pTable ? m_pTable->Count() : 0;
}

int32_t COrlimSmartHashBank::Clear() {
    TRef<CHashBankTable> pDropped;
    CAutoLock lock(ObjectLock());
    if (!m_pTable || m_pTable->Count() == 0) return XRES_OK;
    const int32_t nBits = m_pTable->Bits();
    const int32_t nFlags = m_pTable->Flags();
    const bool bShared = m_pTable->RefCount() >= 2;
    // Either way the bank moves to a new empty table and lets go of the old one after the lock:
    // when the table was shared the others keep it, and when it was ours alone its destructor
    // releases the entries then, not under our lock.
    // Without the no-shrink flag an emptied table keeps up to 4,096 buckets. A table of our own
    // follows the size check, whose hysteresis keeps 8,192 buckets too; a shared one does not.
    int32_t nNewBits = nBits;
    if (!(nFlags & EHashBankFlags_NoShrink) && nBits > CHashBankTable::kShrinkFloorBits &&
        (bShared || nBits > CHashBankTable::kShrinkFloorBits + 1)) {
        nNewBits = CHashBankTable::kShrinkFloorBits;
    }
    TRef<CHashBankTable> pEmpty(new (std::nothrow) CHashBankTable(nNewBits, nFlags, m_pHasher.Get()));
    if (!pEmpty || !pEmpty->IsValid()) return XRES_FAIL;
    pDropped = std::move(m_pTable);
    m_pTable = std::move(pEmpty);
    return XRES_OK;
}

int32_t COrlimSmartHashBank::TableBits() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pTable ? m_pTable->Bits() : 0;
}

bool COrlimSmartHashBank::CheckInvariants() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pTable && m_pTable->CheckInvariants();
}

// ---------------------------------------------------------------------------------------------

void CreateSmartHashBank(IOrlimSmartHashBank** ppOut, IKeyComparator* pComparator, int32_t nFlags) noexcept {
    *ppOut = nullptr;
    TRef<IOrlimSmartHashBank> pBank;
    if (!CreateInstanceById(pBank, 0)) return;
    if (pComparator) (void)pBank->SetHasher(pComparator);
    if (nFlags != 0) (void)pBank->SetFlags(nFlags);
    *ppOut = pBank.Detach();
}

void RegisterHashBankClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartHashBank, 0, ConstructClass<COrlimSmartHashBank>);
}
