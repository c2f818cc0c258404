// SmartHash.cpp: the single-thread chained hash map and its live enumerator.
#include "core/SmartHash.h"

#include <cstdint>
#include <new>
#include <utility>

#include "kernel/Allocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IValue.h"

namespace {
// The largest bucket count a growth may reach: the array's bytes must fit a kernel block.
constexpr int32_t kMaxBuckets = 1 << 27;
}  // namespace

// ---- nodes -------------------------------------------------------------------------------------

CSmartHashNode* CSmartHash::NewNode() noexcept {
    void* p = KernelAlloc(int32_t(sizeof(CSmartHashNode)));
    return p ? new (p) CSmartHashNode() : nullptr;
}

void CSmartHash::FreeNode(CSmartHashNode* pNode) noexcept {
    if (!pNode) return;
    pNode->~CSmartHashNode();
    KernelFree(pNode);
}

uint32_t CSmartHash::HashOf(IObject* pKey) noexcept {
    if (!pKey) return 0;
    if (IValue* pValue = QueryAs<IValue>(pKey)) return uint32_t(uint64_t(pValue->GetHash()));
    return uint32_t(reinterpret_cast<uintptr_t>(pKey));
}

// ---- life --------------------------------------------------------------------------------------

CSmartHash::~CSmartHash() {
    // No enumerator is left (each holds a reference). Entries go value first, then key.
    m_pComparator.Reset();
    for (int32_t i = 0; i < m_nSize; ++i) {
        CSmartHashNode* pNode = m_ppBuckets[i];
        m_ppBuckets[i] = nullptr;
        while (pNode) {
            CSmartHashNode* pNext = pNode->pNext;
            pNode->pValue.Reset();
            pNode->pKey.Reset();
            FreeNode(pNode);
            pNode = pNext;
        }
    }
    KernelFree(m_ppBuckets);
    m_ppBuckets = nullptr;
    m_nSize = 0;
    m_nCount = 0;
}

IObject* CSmartHash::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SmartHash:
        case IID_Cloneable:
        case IID_Object:
            return Iface<ISmartHash>();
        default:
            return ClassInfoFor(nId);
    }
}

bool CSmartHash::EnsureTable() noexcept {
    if (m_ppBuckets) return true;
    void* p = KernelAllocZeroed(m_nInitialSize, int32_t(sizeof(CSmartHashNode*)));
    if (!p) return false;
    m_ppBuckets = static_cast<CSmartHashNode**>(p);
    m_nSize = m_nInitialSize;
    return true;
}

int32_t CSmartHash::SetInitialSize(int32_t nSize) {
    if (nSize <= 0 || m_ppBuckets) return XRES_INVALIDARG;
    m_nInitialSize = nSize;
    return XRES_OK;
}

int32_t CSmartHash::SetLoadPercent(int32_t nPercent) {
    if (nPercent <= 0) return XRES_INVALIDARG;
    m_nLoadPercent = nPercent;
    return XRES_OK;
}

void CSmartHash::SetComparator(IComparator* pComparator) {
    // Assign adds the new reference before it drops the old one.
    m_pComparator.Assign(pComparator);
}

// ---- lookup ------------------------------------------------------------------------------------

bool CSmartHash::IsEqual(IObject* pA, IObject* pB) noexcept {
    if (m_pComparator) return m_pComparator->Compare(pA, pB) == 0;
    if (!pA) return !pB;
    if (IValue* pValue = QueryAs<IValue>(pA)) return pValue->Compare(pB) == 0;
    return pA == pB;
}

CSmartHashNode* CSmartHash::FindNode(IObject* pKey, uint32_t nHash, CSmartHashNode** ppPrevious) noexcept {
    CSmartHashNode* pPrevious = nullptr;
    CSmartHashNode* pNode = m_ppBuckets[BucketOf(nHash)];
    while (pNode && pNode->nHash < nHash) {
        pPrevious = pNode;
        pNode = pNode->pNext;
    }
    // Only nodes of equal hash are compared, so a comparator cannot join keys that hash apart.
    while (pNode && pNode->nHash == nHash) {
        if (IsEqual(pKey, pNode->pKey.Get())) {
            if (ppPrevious) *ppPrevious = pPrevious;
            return pNode;
        }
        pPrevious = pNode;
        pNode = pNode->pNext;
    }
    return nullptr;
}

bool CSmartHash::ContainsKey(IObject* pKey) {
    if (!EnsureTable()) return false;
    return FindNode(pKey, HashOf(pKey), nullptr) != nullptr;
}

bool CSmartHash::ContainsValue(IObject* pValue) {
    if (!EnsureTable()) return false;
    for (int32_t i = 0; i < m_nSize; ++i) {
        for (CSmartHashNode* pNode = m_ppBuckets[i]; pNode; pNode = pNode->pNext) {
            if (IsEqual(pValue, pNode->pValue.Get())) return true;
        }
    }
    return false;
}

void CSmartHash::Get(IObject** ppOut, IObject* pKey) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!EnsureTable()) return;
    if (CSmartHashNode* pNode = FindNode(pKey, HashOf(pKey), nullptr)) *ppOut = pNode->pValue.Get();
}

// ---- changes -----------------------------------------------------------------------------------

void CSmartHash::LinkNode(CSmartHashNode** ppBuckets, int32_t nSize, CSmartHashNode* pNode, bool bAfterEqual) noexcept {
    CSmartHashNode** ppLink = &ppBuckets[pNode->nHash % uint32_t(nSize)];
    while (*ppLink && ((*ppLink)->nHash < pNode->nHash || (bAfterEqual && (*ppLink)->nHash == pNode->nHash))) {
        ppLink = &(*ppLink)->pNext;
    }
    pNode->pNext = *ppLink;
    *ppLink = pNode;
}

void CSmartHash::Put(IObject** ppOut, IObject* pKey, IObject* pValue) {
    if (ppOut) *ppOut = nullptr;
    if (!EnsureTable()) return;
    const uint32_t nHash = HashOf(pKey);
    // The replaced value is released last, once the table is consistent and grown: its destructor
    // may call back into this hash.
    TRef<IObject> pOldValue;
    if (CSmartHashNode* pNode = FindNode(pKey, nHash, nullptr)) {
        TRef<IObject> pNew(pValue);
        pOldValue = std::move(pNode->pValue);
        pNode->pValue = std::move(pNew);
    } else {
        CSmartHashNode* pNew = NewNode();
        if (!pNew) return;
        pNew->pKey.Assign(pKey);
        pNew->pValue.Assign(pValue);
        pNew->nHash = nHash;
        LinkNode(m_ppBuckets, m_nSize, pNew, true);
        ++m_nCount;
    }
    GrowIfNeeded();
    if (ppOut) *ppOut = pValue;
}

void CSmartHash::GrowIfNeeded() noexcept {
    // 64-bit product: a large load percent must not wrap the limit.
    if (int64_t(m_nSize) * m_nLoadPercent / 100 >= m_nCount) return;
    if (m_nSize > kMaxBuckets / 2) return;
    const int32_t nNewSize = m_nSize * 2;
    void* p = KernelAllocZeroed(nNewSize, int32_t(sizeof(CSmartHashNode*)));
    if (!p) return;  // the table stays as it is; the next Put tries again
    CSmartHashNode** ppNew = static_cast<CSmartHashNode**>(p);
    // Old buckets in ascending order, each chain from its head; a moved node goes before the nodes
    // of equal hash already in its new chain.
    for (int32_t i = 0; i < m_nSize; ++i) {
        CSmartHashNode* pNode = m_ppBuckets[i];
        while (pNode) {
            CSmartHashNode* pNext = pNode->pNext;
            LinkNode(ppNew, nNewSize, pNode, false);
            pNode = pNext;
        }
    }
    KernelFree(m_ppBuckets);
    m_ppBuckets = ppNew;
    m_nSize = nNewSize;
    m_nInitialSize = nNewSize;
    for (CSmartHashEnumerator* pEnum = m_pEnumerators; pEnum; pEnum = pEnum->m_pNextEnumerator) pEnum->OnRehash();
}

void CSmartHash::RemoveNode(CSmartHashNode* pNode) noexcept {
    CSmartHashNode** ppLink = &m_ppBuckets[BucketOf(pNode->nHash)];
    while (*ppLink && *ppLink != pNode) ppLink = &(*ppLink)->pNext;
    if (!*ppLink) return;  // not in the table: nothing to do
    *ppLink = pNode->pNext;
    --m_nCount;
    for (CSmartHashEnumerator* pEnum = m_pEnumerators; pEnum; pEnum = pEnum->m_pNextEnumerator) {
        pEnum->OnUnlink(pNode, pNode->pNext);
    }
    TRef<IObject> pValue = std::move(pNode->pValue);
    TRef<IObject> pKey = std::move(pNode->pKey);
    FreeNode(pNode);
    pValue.Reset();
    pKey.Reset();
}

bool CSmartHash::Remove(IObject* pKey) {
    if (!EnsureTable()) return false;
    CSmartHashNode* pNode = FindNode(pKey, HashOf(pKey), nullptr);
    if (!pNode) return false;
    RemoveNode(pNode);
    return true;
}

int32_t CSmartHash::Clear() {
    if (!m_ppBuckets) return XRES_OK;
    // Detach every chain first and release afterwards: a destructor run by a release sees an empty,
    // consistent hash (and may even fill it again).
    CSmartHashNode* pDetached = nullptr;
    for (int32_t i = m_nSize - 1; i >= 0; --i) {
        CSmartHashNode* pNode = m_ppBuckets[i];
        m_ppBuckets[i] = nullptr;
        if (!pNode) continue;
        CSmartHashNode* pLast = pNode;
        while (pLast->pNext) pLast = pLast->pNext;
        pLast->pNext = pDetached;
        pDetached = pNode;
    }
    m_nCount = 0;
    for (CSmartHashEnumerator* pEnum = m_pEnumerators; pEnum; pEnum = pEnum->m_pNextEnumerator) pEnum->OnClear();
    while (pDetached) {
        CSmartHashNode* pNext = pDetached->pNext;
        TRef<IObject> pValue = std::move(pDetached->pValue);
        TRef<IObject> pKey = std::move(pDetached->pKey);
        FreeNode(pDetached);
        pValue.Reset();
        pKey.Reset();
        pDetached = pNext;
    }
    return XRES_OK;
}

// ---- clone and enumerators ---------------------------------------------------------------------

bool CSmartHash::CopyChainsInto(CSmartHash* pTarget) noexcept {
    for (int32_t i = 0; i < m_nSize; ++i) {
        CSmartHashNode** ppTail = &pTarget->m_ppBuckets[i];
        for (CSmartHashNode* pNode = m_ppBuckets[i]; pNode; pNode = pNode->pNext) {
            CSmartHashNode* pCopy = NewNode();
            if (!pCopy) return false;
            pCopy->pKey = pNode->pKey;
            pCopy->pValue = pNode->pValue;
            pCopy->nHash = pNode->nHash;
            *ppTail = pCopy;
            ppTail = &pCopy->pNext;
            ++pTarget->m_nCount;
        }
    }
    return true;
}

void CSmartHash::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISmartHash> pCloneRef = MakeObject<CSmartHash, ISmartHash>();
    if (!pCloneRef) return;
    CSmartHash* pClone = static_cast<CSmartHash*>(pCloneRef.Get());
    pClone->m_nInitialSize = m_ppBuckets ? m_nSize : m_nInitialSize;
    pClone->m_nLoadPercent = m_nLoadPercent;
    pClone->m_pComparator = m_pComparator;
    if (m_ppBuckets) {
        if (!pClone->EnsureTable()) return;
        // A partial copy is freed with the clone (its count matches the nodes it holds).
        if (!CopyChainsInto(pClone)) return;
    }
    *ppOut = static_cast<ICloneable*>(pCloneRef.Detach());
}

void CSmartHash::MakeEnumerator(ISmartHashEnumerator** ppOut, bool bKeys) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    CSmartHashEnumerator* p = new (std::nothrow) CSmartHashEnumerator(this, bKeys);
    if (!p) return;
    ISmartHashEnumerator* pOut = p;
    pOut->AddRef();
    *ppOut = pOut;
}

void CSmartHash::GetEnumerator(ISmartHashEnumerator** ppOut) { MakeEnumerator(ppOut, true); }
void CSmartHash::GetKeyEnumerator(ISmartHashEnumerator** ppOut) { MakeEnumerator(ppOut, true); }
void CSmartHash::GetValueEnumerator(ISmartHashEnumerator** ppOut) { MakeEnumerator(ppOut, false); }

void CSmartHash::AttachEnumerator(CSmartHashEnumerator* pEnumerator) noexcept {
    pEnumerator->m_pPrevEnumerator = nullptr;
    pEnumerator->m_pNextEnumerator = m_pEnumerators;
    if (m_pEnumerators) m_pEnumerators->m_pPrevEnumerator = pEnumerator;
    m_pEnumerators = pEnumerator;
}

void CSmartHash::DetachEnumerator(CSmartHashEnumerator* pEnumerator) noexcept {
    if (pEnumerator->m_pPrevEnumerator) {
        pEnumerator->m_pPrevEnumerator->m_pNextEnumerator = pEnumerator->m_pNextEnumerator;
    } else {
        m_pEnumerators = pEnumerator->m_pNextEnumerator;
    }
    if (pEnumerator->m_pNextEnumerator) {
        pEnumerator->m_pNextEnumerator->m_pPrevEnumerator = pEnumerator->m_pPrevEnumerator;
    }
    pEnumerator->m_pNextEnumerator = nullptr;
    pEnumerator->m_pPrevEnumerator = nullptr;
}

// ---- the enumerator ----------------------------------------------------------------------------

CSmartHashEnumerator::CSmartHashEnumerator(CSmartHash* pHash, bool bKeys) noexcept
    : m_pHashRef(static_cast<ISmartHash*>(pHash)), m_pHash(pHash), m_bKeys(bKeys) {
    m_pHash->AttachEnumerator(this);
}

CSmartHashEnumerator::~CSmartHashEnumerator() {
    m_pHash->DetachEnumerator(this);
    // The hash may die here, after this enumerator has left its list.
    m_pHashRef.Reset();
}

IObject* CSmartHashEnumerator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SmartHashEnumerator:
        case IID_SmartHashEnumerator2:
        case IID_Object:
            return Iface<ISmartHashEnumerator>();
        case IID_Enumerator:
            return Iface<IEnumerator>();
        default:
            return nullptr;
    }
}

bool CSmartHashEnumerator::MoveToNextBucket() noexcept {
    const int32_t nSize = m_pHash->BucketCount();
    m_pCurrent = nullptr;
    m_bResume = false;
    m_pResume = nullptr;
    while (++m_nIndex < nSize) {
        if (CSmartHashNode* pHead = m_pHash->BucketHead(m_nIndex)) {
            m_pCurrent = pHead;
            return true;
        }
    }
    m_nIndex = nSize;
    return false;
}

bool CSmartHashEnumerator::MoveNext() {
    if (m_nIndex >= m_pHash->BucketCount()) {
        // At the end (or a hash without buckets): no restart.
        m_nIndex = m_pHash->BucketCount();
        m_pCurrent = nullptr;
        m_bResume = false;
        return false;
    }
    if (m_nIndex < 0) return MoveToNextBucket();
    if (m_bResume) {
        m_bResume = false;
        if (m_pResume) {
            m_pCurrent = m_pResume;
            m_pResume = nullptr;
            return true;
        }
        return MoveToNextBucket();
    }
    if (m_pCurrent && m_pCurrent->pNext) {
        m_pCurrent = m_pCurrent->pNext;
        return true;
    }
    return MoveToNextBucket();
}

void CSmartHashEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = m_pCurrent ? (m_bKeys ? m_pCurrent->pKey.Get() : m_pCurrent->pValue.Get()) : nullptr;
}

void CSmartHashEnumerator::GetCurrentKey(IObject** ppOut) {
    if (ppOut) *ppOut = m_pCurrent ? m_pCurrent->pKey.Get() : nullptr;
}

void CSmartHashEnumerator::GetCurrentValue(IObject** ppOut) {
    if (ppOut) *ppOut = m_pCurrent ? m_pCurrent->pValue.Get() : nullptr;
}

int32_t CSmartHashEnumerator::RemoveCurrent() {
    if (!m_pCurrent) return XRES_NOTREADY;
    // The hash tells every enumerator, this one included, through OnUnlink: the current node goes
    // and the walk will go on with its successor.
    m_pHash->RemoveNode(m_pCurrent);
    return XRES_OK;
}

int32_t CSmartHashEnumerator::MovePrev() { return XRES_NOTIMPL; }

int32_t CSmartHashEnumerator::Reset() {
    m_nIndex = -1;
    m_pCurrent = nullptr;
    m_pResume = nullptr;
    m_bResume = false;
    return XRES_OK;
}

void CSmartHashEnumerator::OnUnlink(CSmartHashNode* pNode, CSmartHashNode* pNext) noexcept {
    if (m_pCurrent == pNode) {
        m_pCurrent = nullptr;
        m_bResume = true;
        m_pResume = pNext;
    } else if (m_bResume && m_pResume == pNode) {
        m_pResume = pNext;
    }
}

void CSmartHashEnumerator::OnRehash() noexcept {
    // Node pointers stay valid; only the chains changed. Go on from the same node in its new bucket.
    if (m_pCurrent) {
        m_nIndex = m_pHash->BucketOf(m_pCurrent->nHash);
    } else if (m_bResume && m_pResume) {
        m_nIndex = m_pHash->BucketOf(m_pResume->nHash);
    }
}

void CSmartHashEnumerator::OnClear() noexcept {
    if (m_pCurrent || m_bResume) {
        m_pCurrent = nullptr;
        m_bResume = true;
        m_pResume = nullptr;
    }
}

void RegisterSmartHashClasses() noexcept {
    BindRegisteredClass(IID_SmartHash, 0, ConstructClass<CSmartHash>);
}
