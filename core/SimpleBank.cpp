// SimpleBank.cpp: the simple bank, its entries, entry comparator and enumerators.
#include "core/SimpleBank.h"

#include <utility>

#include "core/SmartArrayStorage.h"
#include "kernel/ClassRegistry.h"

// ---- CSimpleBankEntry ------------------------------------------------------------------------

CSimpleBankEntry::~CSimpleBankEntry() {
    m_pValue.Reset();
    m_pKey.Reset();
}

IObject* CSimpleBankEntry::QueryInterface(InterfaceId nId) {
    return nId == IID_Object ? Iface<IObject>() : nullptr;
}

namespace {
CSimpleBankEntry* AsEntry(IObject* p) noexcept { return static_cast<CSimpleBankEntry*>(p); }
}  // namespace

// ---- CSimpleBankEntryComparator --------------------------------------------------------------

IObject* CSimpleBankEntryComparator::QueryInterface(InterfaceId nId) {
    if (nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object) return Iface<IKeyComparator>();
    return nullptr;
}

int32_t CSimpleBankEntryComparator::Compare(IObject* pA, IObject* pB) {
    IObject* pKeyA = pA ? AsEntry(pA)->m_pKey.Get() : nullptr;
    IObject* pKeyB = pB ? AsEntry(pB)->m_pKey.Get() : nullptr;
    TRef<IComparator> pComparator;
    {
        CAutoLock lock(ObjectLock());
        pComparator = m_pComparator;
    }
    return pComparator ? pComparator->Compare(pKeyA, pKeyB) : CompareAddresses(pKeyA, pKeyB);
}

int64_t CSimpleBankEntryComparator::GetHash(IObject* pA) {
    IObject* pKey = pA ? AsEntry(pA)->m_pKey.Get() : nullptr;
    if (!pKey) return 0;
    TRef<IKeyComparator> pHasher;
    {
        CAutoLock lock(ObjectLock());
        pHasher = m_pHasher;
    }
    return pHasher ? pHasher->GetHash(pKey) : 0;
}

void CSimpleBankEntryComparator::SetComparator(IComparator* pComparator) noexcept {
    TRef<IComparator> pOld(pComparator);
    TRef<IKeyComparator> pOldHasher = QueryRef<IKeyComparator>(pComparator);
    {
        CAutoLock lock(ObjectLock());
        std::swap(pOld, m_pComparator);
        std::swap(pOldHasher, m_pHasher);
    }
}

IComparator* CSimpleBankEntryComparator::GetComparator() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pComparator.Get();
}

bool CSimpleBankEntryComparator::HasHasher() noexcept {
    CAutoLock lock(ObjectLock());
    return bool(m_pHasher);
}

// ---- COrlimSmartSimpleBank -------------------------------------------------------------------

COrlimSmartSimpleBank::COrlimSmartSimpleBank() noexcept
    : m_pProbe(new (std::nothrow) CSimpleBankEntry()),
      m_pEntryComparator(new (std::nothrow) CSimpleBankEntryComparator()) {
    (void)CreateInstanceById(m_pEntries);
    (void)CreateInstanceById(m_pFreeEntries);
}

IObject* COrlimSmartSimpleBank::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartSimpleBank:
        case IID_OrlimSmartBank2:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IOrlimSmartSimpleBank>();
        case IID_BankWriter:
            return Iface<IBankWriter>();
        case IID_BankReader:
            return Iface<IBankReader>();
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimSmartSimpleBank::ApplyIndexRule() noexcept {
    if (!m_pEntries || !m_pEntryComparator) return;
    const bool bIndex = m_bHashIndex && m_pEntryComparator->HasHasher();
    // A new index also follows a changed comparator: every entry is hashed again.
    (void)m_pEntries->SetHasher(bIndex ? m_pEntryComparator.Get() : nullptr);
}

TRef<CSimpleBankEntry> COrlimSmartSimpleBank::FindEntry(IObject* pKey) noexcept {
    if (!m_pEntries || !m_pProbe || !m_pEntryComparator) return nullptr;
    // The probe is never in an array: it is this bank's alone, under the bank's lock.
    m_pProbe->m_pKey.Assign(pKey);
    TRef<IObject> pFound;
    if (m_bHashIndex && m_pEntryComparator->HasHasher()) {
        m_pEntries->FindByKey(pFound.Receive(), m_pProbe.Get());
    } else {
        const int32_t nIndex = m_pEntries->IndexOf(m_pProbe.Get(), m_pEntryComparator.Get());
        if (nIndex >= 0) pFound = m_pEntries->At(nIndex);
    }
    m_pProbe->m_pKey = nullptr;
    return TRef<CSimpleBankEntry>(AsEntry(pFound.Get()));
}

TRef<CSimpleBankEntry> COrlimSmartSimpleBank::TakeFreeEntry() noexcept {
    TRef<IObject> pFree;
    if (m_pFreeEntries) m_pFreeEntries->PopLast(pFree.Receive());
    if (pFree) return TRef<CSimpleBankEntry>(AsEntry(pFree.Get()));
    return TRef<CSimpleBankEntry>(new (std::nothrow) CSimpleBankEntry());
}

void COrlimSmartSimpleBank::Recycle(CSimpleBankEntry* pEntry, TRef<IObject>& rKey, TRef<IObject>& rValue) noexcept {
    // An enumerator's snapshot that still holds the entry reads its key and value: such an entry
    // is left as it is and dies with the snapshot. Only the caller's reference means nobody else.
    if (!pEntry->IsHeldAlone()) return;
    rKey = std::move(pEntry->m_pKey);
    rValue = std::move(pEntry->m_pValue);
    if (m_pFreeEntries) (void)m_pFreeEntries->Add(pEntry);
}

void COrlimSmartSimpleBank::Clone(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    COrlimSmartSimpleBank* pNew = new (std::nothrow) COrlimSmartSimpleBank();
    if (!pNew) return;
    TRef<IOrlimSmartSimpleBank> pClone(pNew);
    if (!pNew->m_pEntries || !pNew->m_pEntryComparator) return;
    {
        CAutoLock lock(ObjectLock());
        if (m_pEntryComparator) pNew->m_pEntryComparator->SetComparator(m_pEntryComparator->GetComparator());
        pNew->m_bHashIndex = m_bHashIndex;
        pNew->m_bRemoved = m_bRemoved;
        const int32_t nCount = m_pEntries ? m_pEntries->Count() : 0;
        for (int32_t i = 0; i < nCount; ++i) {
            TRef<IObject> pSource = m_pEntries->At(i);
            TRef<CSimpleBankEntry> pEntry(new (std::nothrow) CSimpleBankEntry());
            if (!pSource || !pEntry) return;
            pEntry->m_pKey = AsEntry(pSource.Get())->m_pKey;
            pEntry->m_pValue = AsEntry(pSource.Get())->m_pValue;
            if (pNew->m_pEntries->Add(pEntry.Get()) < 0) return;
        }
    }
    {
        CAutoLock lock(pNew->ObjectLock());
        pNew->ApplyIndexRule();
    }
    *ppOut = static_cast<IOrlimSmartSimpleBank*>(pClone.Detach());
}

int32_t COrlimSmartSimpleBank::Remove(IObject* pKey) {
    // Released after the lock, in this order: value, key, then our entry reference.
    TRef<CSimpleBankEntry> pEntry;
    TRef<IObject> pOldKey, pOldValue;
    if (!pKey) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (!m_pEntries || !m_pProbe || !m_pEntryComparator) return XRES_FAIL;
    m_pProbe->m_pKey.Assign(pKey);
    const int32_t nIndex = m_pEntries->IndexOf(m_pProbe.Get(), m_pEntryComparator.Get());
    m_pProbe->m_pKey = nullptr;
    if (nIndex < 0) return XRES_FAIL;
    pEntry = TRef<CSimpleBankEntry>(AsEntry(m_pEntries->At(nIndex).Get()));
    if (m_pEntries->RemoveAt(nIndex) < 0) return XRES_FAIL;
    Recycle(pEntry.Get(), pOldKey, pOldValue);
    m_bRemoved = true;
    return XRES_OK;
}

void COrlimSmartSimpleBank::FindKey(IObject** ppOut, IObject* pKey) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pKey) return;
    CAutoLock lock(ObjectLock());
    TRef<CSimpleBankEntry> pEntry = FindEntry(pKey);
    if (pEntry) *ppOut = TRef<IObject>(pEntry->m_pKey).Detach();
}

void COrlimSmartSimpleBank::Get(IObject** ppValue, IObject* pKey) {
    if (!ppValue) return;
    *ppValue = nullptr;
    if (!pKey) return;
    CAutoLock lock(ObjectLock());
    TRef<CSimpleBankEntry> pEntry = FindEntry(pKey);
    if (pEntry) *ppValue = TRef<IObject>(pEntry->m_pValue).Detach();
}

void COrlimSmartSimpleBank::MakeEnumerator(IEnumerator** ppOut, bool bKeys) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IEnumerator> pEntries;
    {
        CAutoLock lock(ObjectLock());
        if (m_pEntries) m_pEntries->GetEnumerator(pEntries.Receive());
    }
    if (!pEntries) return;
    CSimpleBankEnumerator* p = new (std::nothrow) CSimpleBankEnumerator(pEntries.Get(), bKeys);
    if (!p) return;
    IEnumerator* pEnumerator = p;
    pEnumerator->AddRef();
    *ppOut = pEnumerator;
}

void COrlimSmartSimpleBank::GetKeyEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, true); }
void COrlimSmartSimpleBank::GetValueEnumerator(IEnumerator** ppOut) { MakeEnumerator(ppOut, false); }

int32_t COrlimSmartSimpleBank::SetComparator(IKeyComparator* pComparator) {
    CAutoLock lock(ObjectLock());
    if (!m_pEntryComparator) return XRES_FAIL;
    m_pEntryComparator->SetComparator(pComparator);
    ApplyIndexRule();
    return XRES_OK;
}

void COrlimSmartSimpleBank::SetHashIndex(bool bHashIndex) {
    CAutoLock lock(ObjectLock());
    m_bHashIndex = bHashIndex;
    ApplyIndexRule();
}

int32_t COrlimSmartSimpleBank::GetMark() {
    CAutoLock lock(ObjectLock());
    if (m_bRemoved) return XRES_FAIL;
    return m_pEntries ? m_pEntries->Count() : 0;
}

int32_t COrlimSmartSimpleBank::RollbackToMark(int32_t nMark) {
    // Both lists are released after the lock: the entries first (the free list holds the
    // recycled ones), then the keys and values.
    CDeferredRelease keysAndValues;
    CDeferredRelease entries;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = m_pEntries ? m_pEntries->Count() : 0;
    if (m_bRemoved || nMark < 0 || nMark > nCount) return XRES_FAIL;
    if (nMark == nCount) return XRES_OK;
    if (!entries.Reserve(nCount - nMark) || !keysAndValues.Reserve(2 * (nCount - nMark))) return XRES_FAIL;
    for (int32_t i = nMark; i < nCount; ++i) entries.Add(m_pEntries->At(i).Detach());
    if (m_pEntries->RemoveRange(nMark, nCount - nMark) < 0) return XRES_FAIL;
    for (int32_t i = 0; i < entries.GetCount(); ++i) {
        TRef<IObject> pKey, pValue;
        Recycle(AsEntry(entries.At(i)), pKey, pValue);
        keysAndValues.Add(pValue.Detach());
        keysAndValues.Add(pKey.Detach());
    }
    return XRES_OK;
}

int32_t COrlimSmartSimpleBank::IsAbsentSince(IObject* pKey, int32_t nMark) {
    if (!pKey) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (!FindEntry(pKey)) return 1;
    const int32_t nLow = nMark > 0 ? nMark : 0;
    m_pProbe->m_pKey.Assign(pKey);
    int32_t nResult = 1;
    for (int32_t i = m_pEntries->Count() - 1; i >= nLow; --i) {
        TRef<IObject> pEntry = m_pEntries->At(i);
        if (pEntry && m_pEntryComparator->Compare(pEntry.Get(), m_pProbe.Get()) == 0) {
            nResult = 0;
            break;
        }
    }
    m_pProbe->m_pKey = nullptr;
    return nResult;
}

int32_t COrlimSmartSimpleBank::Count() {
    // The count facet asks the entry array directly, without the bank's lock.
    return m_pEntries ? m_pEntries->Count() : 0;
}

int32_t COrlimSmartSimpleBank::Clear() {
    TRef<IOrlimSmartArray> pOldEntries;  // keeps the entries until the lock is left
    CAutoLock lock(ObjectLock());
    m_bRemoved = false;
    if (!m_pEntries) return XRES_OK;
    pOldEntries = m_pEntries->CloneArray();
    return m_pEntries->Clear();
}

int32_t COrlimSmartSimpleBank::Put(IObject* pKey, IObject* pValue) {
    if (!pKey) return XRES_OK;
    CAutoLock lock(ObjectLock());
    if (!m_pEntries) return XRES_FAIL;
    TRef<CSimpleBankEntry> pEntry = TakeFreeEntry();
    if (!pEntry) return XRES_FAIL;
    pEntry->m_pKey.Assign(pKey);
    pEntry->m_pValue.Assign(pValue);
    if (m_pEntries->Add(pEntry.Get()) < 0) {
        // Not stored: the entry is ours alone and takes the references with it. The caller holds
        // key and value, so nothing dies here.
        return XRES_FAIL;
    }
    return XRES_OK;
}

// ---- CSimpleBankEnumerator -------------------------------------------------------------------

IObject* CSimpleBankEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CSimpleBankEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    IObject* pEntry = m_pEntries->Current();
    *ppOut = pEntry ? (m_bKeys ? AsEntry(pEntry)->m_pKey.Get() : AsEntry(pEntry)->m_pValue.Get()) : nullptr;
}

bool CSimpleBankEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    return m_pEntries->MoveNext();
}

int32_t CSimpleBankEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    return m_pEntries->MovePrev();
}

int32_t CSimpleBankEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    return m_pEntries->Reset();
}

// ---- registration ----------------------------------------------------------------------------

void RegisterSimpleBankClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartSimpleBank, 0, ConstructClass<COrlimSmartSimpleBank>);
}
