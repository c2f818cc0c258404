// DelayedReleaseQueue.cpp: the delayed-release queue: holds, due times and the run from the tick.
#include "kernel/DelayedReleaseQueue.h"

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartSortedList.h"
#include "kernel/BoxedValues.h"
#include "kernel/KernelBuiltins.h"

CDelayedReleaseQueue::CDelayedReleaseQueue() noexcept {
    CreateInstanceById(m_pHeld);
    CreateInstanceById(m_pDue);
    CreateInstanceById(m_pRelease);
    // The comparator and the keys are classes of this library, built directly.
    TRef<IKeyComparator> pByDue = MakeObject<COrlimInt64KeyComparator, IKeyComparator>();
    if (m_pDue && pByDue && m_pDue->SetComparator(pByDue.Get()) < 0) pByDue = nullptr;
    if (!m_pHeld || !m_pDue || !m_pRelease || !pByDue) {
        // Without all of its containers the queue would keep objects for ever; it keeps none.
        m_pHeld = nullptr;
        m_pDue = nullptr;
        m_pRelease = nullptr;
    }
}

CDelayedReleaseQueue::~CDelayedReleaseQueue() = default;

IObject* CDelayedReleaseQueue::QueryInterface(InterfaceId nId) {
    if (nId == IID_DelayedRelease || nId == IID_Object) return Iface<IDelayedRelease>();
    return nullptr;
}

int32_t CDelayedReleaseQueue::KeepAlive(IObject* pObject, int32_t nMs) {
    if (!pObject || !m_pDue) return 1;
    TRef<IOrlimInt64Key> pKey = MakeObject<COrlimInt64Key, IOrlimInt64Key>();
    if (!pKey) return 1;  // no memory: the object stays with its caller
    CAutoLock lock(ObjectLock());
    if (!m_bEnabled.load(std::memory_order_relaxed)) return 1;
    const Time100ns tNow = Services() ? Services()->GetTime() : 0;
    (void)pKey->SetValue(tNow + Time100ns(nMs) * kTimeUnitsPerMs);
    (void)pKey->SetSecond(m_nNextEntry++);
    IBankWriter* pWriter = m_pDue->Writer();
    if (!pWriter) return 1;
    (void)m_pHeld->Add(pObject, nullptr);
    // The key is unique, so Put replaces nothing and releases nothing under our lock.
    (void)pWriter->Put(pKey.Get(), pObject);
    return 1;
}

int32_t CDelayedReleaseQueue::Hold(IObject* pObject) {
    if (!pObject || !m_pHeld) return 1;
    CAutoLock lock(ObjectLock());
    if (!m_bEnabled.load(std::memory_order_relaxed)) return 1;
    return m_pHeld->Add(pObject, nullptr);
}

int32_t CDelayedReleaseQueue::ReleaseAtNextTick(IObject* pObject) {
    // No lock of our own: the array locks itself, and the flag is atomic.
    if (pObject && m_pRelease && m_bEnabled.load(std::memory_order_relaxed)) (void)m_pRelease->Add(pObject);
    if (IOrlimServices* pServices = Services()) pServices->RequestDelayedReleaseRun();
    return 1;
}

int32_t CDelayedReleaseQueue::ProcessDue() {
    if (!m_pDue) return 0;
    TRef<IEnumerator> pToRelease;
    {
        CAutoLock lock(ObjectLock());
        const Time100ns tNow = Services() ? Services()->GetTime() : 0;
        TRef<IEnumerator> pKeys;
        m_pDue->GetKeyEnumerator(pKeys.Receive());
        IBankReader* pReader = m_pDue->Reader();
        // The key enumerator walks a snapshot in ascending due order, so the bank may change
        // under it. A key equal to now is not due yet.
        while (pKeys && pReader && pKeys->MoveNext()) {
            IObject* pKey = pKeys->Current();
            IOrlimInt64* pDueTime = QueryAs<IOrlimInt64>(pKey);
            if (!pDueTime || pDueTime->GetValue() >= tNow) break;
            TRef<IObject> pObject;
            pReader->Get(pObject.Receive(), pKey);
            // Into the release list first: the bank's reference may be the object's last.
            if (pObject) (void)m_pRelease->Add(pObject.Get());
            (void)m_pDue->Remove(pKey);
        }
        m_pRelease->GetEnumerator(pToRelease.Receive());
    }
    if (!pToRelease) return 0;
    // Outside the lock: the snapshot keeps every object alive until it goes, and the objects that
    // lose their last reference then are destroyed here, where their destructors may call us.
    while (pToRelease->MoveNext()) {
        IObject* pObject = pToRelease->Current();
        if (!pObject) continue;
        (void)m_pHeld->Remove(pObject, nullptr);
        (void)m_pRelease->RemoveMatching(pObject, nullptr);
    }
    pToRelease.Reset();
    return 0;
}

int32_t CDelayedReleaseQueue::Enable(bool bEnable) {
    {
        CAutoLock lock(ObjectLock());
        m_bEnabled.store(bEnable, std::memory_order_relaxed);
    }
    if (!bEnable && m_pHeld) {
        // Cleared outside our lock: the last references of the objects may go here. Nothing new
        // comes in meanwhile, since the queue is disabled.
        (void)m_pHeld->Clear();
        (void)m_pRelease->Clear();
    }
    return 0;
}

IObject* CDelayedReleaseQueue::CreateBuiltin() noexcept {
    CDelayedReleaseQueue* p = new (std::nothrow) CDelayedReleaseQueue();
    if (!p) return nullptr;
    IObject* pResult = static_cast<IDelayedRelease*>(p);
    pResult->AddRef();
    return pResult;
}

void RegisterDelayedReleaseQueue() noexcept {
    BindKernelBuiltin(EKernelBuiltin_DelayedRelease, &CDelayedReleaseQueue::CreateBuiltin);
}
