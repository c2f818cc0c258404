// SmartBank.cpp: the bank over a sorted list.
#include "core/SmartBank.h"

#include <new>

#include "kernel/ClassRegistry.h"

namespace {

IClassInfo* ConstructSmartBank2() {
    COrlimSmartBank* p = new (std::nothrow) COrlimSmartBank(IID_OrlimSmartBank2);
    if (!p) return nullptr;
    IClassInfo* pInfo = static_cast<IClassInfo*>(p);
    pInfo->AddRef();
    return pInfo;
}

}  // namespace

COrlimSmartBank::COrlimSmartBank(InterfaceId nCreationId) noexcept
    : m_nCreationId(nCreationId == IID_OrlimSmartBank2 ? IID_OrlimSmartBank2 : IID_OrlimSmartBank),
      m_pList(new (std::nothrow) COrlimSmartSortedList()) {
    m_pListRef = TRef<IOrlimSmartSortedList>(m_pList);
}

COrlimSmartBank::COrlimSmartBank(TRef<IOrlimSmartSortedList>&& pList) noexcept
    : m_nCreationId(IID_OrlimSmartBank),
      m_pListRef(std::move(pList)),
      // Our own class made it (CloneSorted), so the downcast names the object it really is.
      m_pList(static_cast<COrlimSmartSortedList*>(m_pListRef.Get())) {}

COrlimSmartBank::~COrlimSmartBank() = default;

IObject* COrlimSmartBank::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimSmartBank:
        case IID_OrlimSmartBank2:
        case IID_Cloneable:
        case IID_Object:
            return Iface<IOrlimSmartBank>();
        case IID_BankWriter:
            return Iface<IBankWriter>();
        case IID_BankReader:
            return Iface<IBankReader>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

void COrlimSmartBank::Clone(IObject** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimSmartSortedList> pList;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pList) return;
        pList = m_pList->CloneSorted();
    }
    if (!pList) return;
    TRef<IOrlimSmartBank> pClone(new (std::nothrow) COrlimSmartBank(std::move(pList)));
    *ppOut = pClone ? static_cast<IObject*>(pClone.Detach()) : nullptr;
}

int32_t COrlimSmartBank::Remove(IObject* pKey) {
    if (!pKey) return XRES_INVALIDARG;
    CSortedListGraveyard grave;  // outlives the lock below
    CAutoLock lock(ObjectLock());
    if (!m_pList) return XRES_NOTFOUND;
    return m_pList->RemoveInto(pKey, nullptr, grave);
}

void COrlimSmartBank::FindKey(IObject** ppOut, IObject* pKey) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pList) m_pList->FindKey(ppOut, pKey);
}

void COrlimSmartBank::GetKeyEnumerator(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pList) m_pList->GetEnumerator(ppOut);
}

void COrlimSmartBank::GetValueEnumerator(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pList) m_pList->GetValueEnumerator(ppOut);
}

int32_t COrlimSmartBank::SetComparator(IKeyComparator* pComparator) {
    CSortedListGraveyard grave;
    CAutoLock lock(ObjectLock());
    if (!m_pList) return XRES_FAIL;
    return m_pList->SetComparatorInto(pComparator, grave);
}

int32_t COrlimSmartBank::Count() {
    CAutoLock lock(ObjectLock());
    return m_pList ? m_pList->Count() : 0;
}

int32_t COrlimSmartBank::Clear() {
    CSortedListGraveyard grave;
    CAutoLock lock(ObjectLock());
    return m_pList ? m_pList->ClearInto(grave) : XRES_OK;
}

int32_t COrlimSmartBank::Put(IObject* pKey, IObject* pValue) {
    if (!pKey) return XRES_INVALIDARG;
    CSortedListGraveyard grave;
    CAutoLock lock(ObjectLock());
    if (!m_pList) return XRES_FAIL;
    (void)m_pList->RemoveInto(pKey, nullptr, grave);  // XRES_NOTFOUND for a new key is fine
    return m_pList->Add(pKey, pValue);
}

void COrlimSmartBank::Get(IObject** ppValue, IObject* pKey) {
    *ppValue = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pList) m_pList->Get(ppValue, pKey);
}

int32_t COrlimSmartBank::GetImplementationNumber() { return m_nCreationId == IID_OrlimSmartBank2 ? 1090 : 105; }

const char* COrlimSmartBank::GetClassName() { return kClassRows[FindClassRow(m_nCreationId, 0)].szClassName; }

InterfaceId COrlimSmartBank::GetCreationId() { return m_nCreationId; }

bool COrlimSmartBank::CheckInvariants() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pList && m_pList->CheckInvariants();
}

void RegisterSmartBankClasses() noexcept {
    BindRegisteredClass(IID_OrlimSmartBank, 0, ConstructClass<COrlimSmartBank>);
    BindRegisteredClass(IID_OrlimSmartBank2, 0, ConstructSmartBank2);
}
