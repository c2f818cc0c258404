// InetSocketSleepWaker.cpp: the socket waiter over epoll and the sleep-waker manager's threads.
#include "net/InetSocketSleepWaker.h"

#include <algorithm>

#include "core/IWideString.h"
#include "kernel/StringBuilder.h"

namespace {
constexpr int32_t kWaitCycleMs = 2000;
constexpr Time100ns kMeterWindow = 10000000;  // 1 s
}  // namespace

// ---- CInetSocketWaiter ---------------------------------------------------------------------------

CInetSocketWaiter::CInetSocketWaiter() noexcept = default;

CInetSocketWaiter::~CInetSocketWaiter() {
    for (SSlot& slot : m_Slots) {
        if (slot.nHandle != 0) (void)m_Epoll.Remove(int(slot.nHandle));
    }
}

IObject* CInetSocketWaiter::QueryInterface(InterfaceId nId) {
    if (nId == IID_SocketWaiter || nId == IID_Object) return Iface<ISocketWaiter>();
    return nullptr;
}

bool CInetSocketWaiter::Wait(int32_t nTimeoutMs, uint64_t* pnContext) {
    { CAutoLock entry(m_csEntryGate); }  // waits while a RemoveSocket is in progress
    CAutoLock wait(m_csWaitGate);
    uint64_t nSlot = 0;
    if (m_Epoll.Wait(nTimeoutMs, &nSlot) <= 0) return false;
    CAutoLock lock(ObjectLock());
    // A slot freed (or reused) since the event was queued reports nothing: the removal took its
    // descriptor out of the epoll set first, so only a stale position can get here.
    if (nSlot < 1 || nSlot > uint64_t(kSlotCount) || m_Slots[nSlot - 1].nHandle == 0) return false;
    if (pnContext) *pnContext = m_Slots[nSlot - 1].nContext;
    return true;
}

int32_t CInetSocketWaiter::AddSocket(int64_t nHandle, uint64_t nContext) {
    if (nHandle <= 0) return 0;
    CAutoLock lock(ObjectLock());
    for (int32_t i = 0; i < kSlotCount; ++i) {
        if (m_Slots[i].nHandle != 0) continue;
        if (m_Epoll.Add(int(nHandle), uint64_t(i) + 1) < 0) return 0;
        m_Slots[i].nHandle = nHandle;
        m_Slots[i].nContext = nContext;
        return i + 1;
    }
    return 0;
}

void CInetSocketWaiter::RemoveSocket(int32_t nSlot) {
    CAutoLock entry(m_csEntryGate);
    Wake();
    { CAutoLock wait(m_csWaitGate); }  // a running Wait has returned
    CAutoLock lock(ObjectLock());
    if (nSlot < 1 || nSlot > kSlotCount || m_Slots[nSlot - 1].nHandle == 0) return;
    SSlot& slot = m_Slots[nSlot - 1];
    (void)m_Epoll.Remove(int(slot.nHandle));
    slot = SSlot{};
}

void CInetSocketWaiter::Wake() { m_Epoll.Wake(); }

// ---- CInetSocketWaiterFactory --------------------------------------------------------------------

IObject* CInetSocketWaiterFactory::QueryInterface(InterfaceId nId) {
    if (nId == IID_SocketWaiterFactory || nId == IID_Object) return Iface<ISocketWaiterFactory>();
    return nullptr;
}

void CInetSocketWaiterFactory::CreateWaiter(ISocketWaiter** ppOut) {
    if (!ppOut) return;
    *ppOut = MakeObject<CInetSocketWaiter, ISocketWaiter>().Detach();
}

// ---- CSleepWakerEntry ----------------------------------------------------------------------------

CSleepWakerEntry::CSleepWakerEntry(const char16_t* pName, int32_t nCapacity, TRef<ISocketWaiter> pWaiter) noexcept
    : m_pName(pName), m_nCapacity(nCapacity), m_pWaiter(std::move(pWaiter)) {
    m_CyclesMeter.SetWindow(kMeterWindow);
    m_WakesMeter.SetWindow(kMeterWindow);
}

CSleepWakerEntry::~CSleepWakerEntry() = default;

int32_t CSleepWakerEntry::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    int32_t nCount;
    {
        CAutoLock lock(m_csLock);
        m_CyclesMeter.Add(0);
        nCount = m_nCount;
    }
    if (nCount < 1 || !m_pWaiter) return ESimpleThreadWait_UntilWoken;
    uint64_t nContext = 0;
    if (!m_pWaiter->Wait(kWaitCycleMs, &nContext) || nContext == 0) return ESimpleThreadWait_Again;
    // The waker is taken with a reference under the lock: a RemoveSocket on another thread may
    // drop the entry's reference right after, and the wake below runs outside every lock.
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(m_csLock);
        const size_t nIndex = size_t(nContext - 1);
        if (nIndex < m_Contexts.size()) pWaker = m_Contexts[nIndex];
    }
    if (pWaker) {
        (void)pWaker->Wake();
        CAutoLock lock(m_csLock);
        m_WakesMeter.Add(0);
    }
    return ESimpleThreadWait_Again;
}

// ---- CInetSocketSleepWakerManager ----------------------------------------------------------------

CInetSocketSleepWakerManager::~CInetSocketSleepWakerManager() {
    // Each thread calls its entry until its release has returned, so the threads go first.
    for (auto& pEntry : m_Entries) pEntry->m_pThread.Reset();
    m_Entries.clear();
}

IObject* CInetSocketSleepWakerManager::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_InetSocketSleepWakerManager:
        case IID_Object:
            return Iface<IInetSocketSleepWakerManager>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CInetSocketSleepWakerManager::IndexOfLocked(CSleepWakerEntry* pEntry, int64_t nHandle) noexcept {
    for (size_t i = 0; i < pEntry->m_Sockets.size(); ++i) {
        if (pEntry->m_Sockets[i] == nHandle) return int32_t(i);
    }
    return -1;
}

void CInetSocketSleepWakerManager::WakeEntry(CSleepWakerEntry* pEntry) noexcept {
    if (pEntry->m_pWaiter) pEntry->m_pWaiter->Wake();
    if (pEntry->m_pThread) (void)pEntry->m_pThread->Wake();
}

void CInetSocketSleepWakerManager::AddSocket(int64_t nHandle, ISleepWaker* pContext, ISocketWaiterFactory* pFactory,
                                             bool bEnable) {
    if (nHandle == 0 || !pFactory) return;
    CAutoLock lock(ObjectLock());
    if (m_Sockets.count(nHandle)) return;
    const char16_t* pName = pFactory->GetPlatformName();
    SGroup* pGroup = nullptr;
    for (auto& g : m_Groups) {
        if (g->sName == pName) pGroup = g.get();
    }
    if (!pGroup) {
        m_Groups.push_back(std::make_unique<SGroup>());
        pGroup = m_Groups.back().get();
        pGroup->sName = pName;
    }

    CSleepWakerEntry* pEntry = nullptr;
    if (!pGroup->Available.empty()) {
        pEntry = pGroup->Available.back();
        CAutoLock entry(pEntry->m_csLock);
        if (pEntry->m_nCount + 1 >= pEntry->m_nCapacity) pGroup->Available.pop_back();
    } else {
        TRef<ISocketWaiter> pWaiter;
        pFactory->CreateWaiter(pWaiter.Receive());
        TRef<ISimpleThreadOnThread> pThread;
        if (!pWaiter || !CreateInstanceById(pThread)) return;
        m_Entries.push_back(std::make_unique<CSleepWakerEntry>(pName, std::max(1, pFactory->GetWaiterCapacity()),
                                                               std::move(pWaiter)));
        pEntry = m_Entries.back().get();
        pGroup->All.push_back(pEntry);
        if (pEntry->m_nCapacity > 1) pGroup->Available.push_back(pEntry);
        pGroup->nCapacityTotal += pEntry->m_nCapacity;
        pEntry->m_pThread = std::move(pThread);
        (void)pEntry->m_pThread->Start(pEntry, "InetSocketSleepWaker");
    }
    m_Sockets[nHandle] = SRegistration{pEntry, pGroup};

    CAutoLock entry(pEntry->m_csLock);
    ++pGroup->nSockets;
    size_t nIndex = 0;
    while (nIndex < pEntry->m_Sockets.size() && pEntry->m_Sockets[nIndex] != 0) ++nIndex;
    if (nIndex == pEntry->m_Sockets.size()) {
        pEntry->m_Sockets.push_back(0);
        pEntry->m_Contexts.emplace_back();
        pEntry->m_WaiterSlots.push_back(0);
    }
    pEntry->m_Sockets[nIndex] = nHandle;
    pEntry->m_Contexts[nIndex] = TRef<ISleepWaker>(pContext);
    ++pEntry->m_nCount;
    if (bEnable) {
        const int32_t nSlot = pEntry->m_pWaiter->AddSocket(nHandle, uint64_t(nIndex) + 1);
        if (nSlot > 0) {
            ++pGroup->nEnabled;
            ++pEntry->m_nEnabled;
            pEntry->m_WaiterSlots[nIndex] = nSlot;
        }
        WakeEntry(pEntry);
    }
}

void CInetSocketSleepWakerManager::EnableWake(int64_t nHandle, bool bEnable) {
    CAutoLock lock(ObjectLock());
    auto it = m_Sockets.find(nHandle);
    if (it == m_Sockets.end()) return;
    CSleepWakerEntry* pEntry = it->second.pEntry;
    SGroup* pGroup = it->second.pGroup;
    CAutoLock entry(pEntry->m_csLock);
    const int32_t nIndex = IndexOfLocked(pEntry, nHandle);
    if (nIndex < 0) return;
    int32_t& rSlot = pEntry->m_WaiterSlots[size_t(nIndex)];
    if (bEnable && rSlot == 0) {
        rSlot = pEntry->m_pWaiter->AddSocket(nHandle, uint64_t(nIndex) + 1);
        if (rSlot > 0) {
            ++pEntry->m_nEnabled;
            ++pGroup->nEnabled;
        }
        WakeEntry(pEntry);
    } else if (!bEnable && rSlot != 0) {
        const int32_t nOld = rSlot;
        rSlot = 0;
        --pEntry->m_nEnabled;
        --pGroup->nEnabled;
        pEntry->m_pWaiter->RemoveSocket(nOld);
        WakeEntry(pEntry);
    }
}

void CInetSocketSleepWakerManager::RemoveSocket(int64_t nHandle) {
    TRef<ISleepWaker> pDropped;  // released after the locks: a waker's release may run far
    CAutoLock lock(ObjectLock());
    auto it = m_Sockets.find(nHandle);
    if (it == m_Sockets.end()) return;
    CSleepWakerEntry* pEntry = it->second.pEntry;
    SGroup* pGroup = it->second.pGroup;
    {
        CAutoLock entry(pEntry->m_csLock);
        const int32_t nIndex = IndexOfLocked(pEntry, nHandle);
        if (nIndex >= 0) {
            const size_t i = size_t(nIndex);
            if (pEntry->m_WaiterSlots[i] != 0) {
                pEntry->m_pWaiter->RemoveSocket(pEntry->m_WaiterSlots[i]);
                --pEntry->m_nEnabled;
                --pGroup->nEnabled;
            }
            pEntry->m_WaiterSlots[i] = 0;
            pEntry->m_Sockets[i] = 0;
            pDropped = std::move(pEntry->m_Contexts[i]);
            --pEntry->m_nCount;
        }
        if (std::find(pGroup->Available.begin(), pGroup->Available.end(), pEntry) == pGroup->Available.end())
            pGroup->Available.push_back(pEntry);
    }
    --pGroup->nSockets;
    m_Sockets.erase(it);
    WakeEntry(pEntry);
}

void CInetSocketSleepWakerManager::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CStringBuilder text;
    CAutoLock lock(ObjectLock());
    int32_t nCapacity = 0;
    int32_t nThreads = 0;
    for (auto& g : m_Groups) {
        nCapacity += g->nCapacityTotal;
        nThreads += int32_t(g->All.size());
    }
    text.AppendFormat(u"sockets: %i/%i, threads: %i", int32_t(m_Sockets.size()), nCapacity, nThreads);
    for (auto& g : m_Groups) {
        text.AppendFormat(u", {type: %ls, objects: %i/%i/%i, threads: %i", g->sName.c_str(), g->nEnabled, g->nSockets,
                          g->nCapacityTotal, int32_t(g->All.size()));
        for (CSleepWakerEntry* pEntry : g->All) {
            CAutoLock entry(pEntry->m_csLock);
            text.Append(u", (");
            pEntry->m_WakesMeter.AppendText(text, true, false, false);
            text.Append(u"/");
            pEntry->m_CyclesMeter.AppendText(text, true, false, false);
            text.Append(u")");
        }
        text.Append(u"}");
    }
    *ppOut = nullptr;
    text.ToString(ppOut);
}
