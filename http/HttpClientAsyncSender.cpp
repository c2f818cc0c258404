// HttpClientAsyncSender.cpp: CHttpClientAsyncSender.
#include "http/HttpClientAsyncSender.h"

#include <string>

#include "core/IOrlimXMLTag.h"
#include "http/ServerText.h"
#include "kernel/IDelegate.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"

using httpserver::MakeText;

namespace {
constexpr const char* kSenderThreadName = "Http client async sender";
}  // namespace

int32_t CHttpClientAsyncSender::Add(IHttpClientQuery* pQuery, IDelegate* pCompletion, bool bCompleteWhenDropped) {
    if (!pQuery) return XRES_INVALIDARG;
    TRef<ISimpleThreadOnThread> pToWake;
    bool bStartThread = false;
    int32_t nLimit = -1;
    {
        CAutoLock lock(ObjectLock());
        if (m_Queue.count(pQuery)) return XRES_INVALIDARG;
        if (m_nQueueLimit > 0 && int32_t(m_Queue.size()) >= m_nQueueLimit) return XRES_QUEUEFULL;
        try {
            SItem& rItem = m_Queue[pQuery];
            rItem.pQuery.Assign(pQuery);
            rItem.pCompletion.Assign(pCompletion);
            rItem.bCompleteWhenDropped = bCompleteWhenDropped;
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
        bStartThread = m_Threads.empty();
        nLimit = m_nQueueLimit;
    }
    // Starting a thread creates and starts thread objects: done through SetThreads, which releases
    // what it replaces outside the lock.
    if (bStartThread) (void)SetThreads(1, nLimit);
    {
        CAutoLock lock(ObjectLock());
        const int32_t nThreads = int32_t(m_Threads.size());
        if (nThreads > 0) {
            m_nRoundRobin = (m_nRoundRobin + 1) % nThreads;
            for (int32_t i = 0; i < nThreads; ++i) {
                const int32_t nSlot = (m_nRoundRobin + i) % nThreads;
                if (!m_Busy[size_t(nSlot)] && m_Threads[size_t(nSlot)]) {
                    pToWake = m_Threads[size_t(nSlot)];
                    break;
                }
            }
        }
    }
    // All busy: nothing is woken, and a thread takes the item when it finishes its request.
    if (pToWake) (void)pToWake->Wake();
    return XRES_OK;
}

int32_t CHttpClientAsyncSender::SetThreads(int32_t nThreads, int32_t nQueueLimit) {
    if (nThreads < 0) nThreads = 0;
    std::vector<TRef<ISimpleThreadOnThread>> old;
    std::vector<TRef<ISimpleThreadOnThread>> started;
    {
        CAutoLock lock(ObjectLock());
        m_nQueueLimit = nQueueLimit;
        old = m_Threads;  // the dropped threads stay referenced here until the lock is left
        try {
            m_Threads.resize(size_t(nThreads));
            m_Busy.resize(size_t(nThreads), false);
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
        for (TRef<ISimpleThreadOnThread>& rThread : m_Threads) {
            if (rThread) continue;
            if (!CreateInstanceById(rThread)) continue;
            if (rThread->Start(this, kSenderThreadName) < 0) rThread.Reset();
        }
    }
    // Releasing a dropped thread stops it and waits for its current request to finish.
    old.clear();
    return XRES_OK;
}

int32_t CHttpClientAsyncSender::CancelAll() {
    std::map<IHttpClientQuery*, SItem> dropped;
    {
        CAutoLock lock(ObjectLock());
        // Running items leave the queue too: their threads remove nothing they cannot find.
        dropped.swap(m_Queue);
    }
    for (auto& entry : dropped) CompleteDropped(entry.second);
    return XRES_OK;
}

void CHttpClientAsyncSender::CompleteDropped(SItem& rItem) noexcept {
    // A running item's own thread runs its completion when its request returns.
    if (rItem.bInProgress || !rItem.bCompleteWhenDropped || !rItem.pQuery || !rItem.pCompletion) return;
    rItem.pQuery->SetResult(XRES_CANCELLED);
    rItem.pQuery->SetError(MakeText(u"Cancelled").Get());
    (void)rItem.pCompletion->Invoke();
}

int32_t CHttpClientAsyncSender::Cancel(IHttpClientQuery* pQuery) {
    if (!pQuery) return XRES_OK;
    SItem dropped;
    {
        CAutoLock lock(ObjectLock());
        auto it = m_Queue.find(pQuery);
        if (it == m_Queue.end() || it->second.bInProgress) return XRES_OK;
        dropped = std::move(it->second);
        m_Queue.erase(it);
    }
    CompleteDropped(dropped);
    return XRES_OK;
}

int32_t CHttpClientAsyncSender::GetStatistics(IOrlimXMLTag* pElement) {
    if (!pElement) return XRES_OK;
    int32_t nItems = 0, nThreads = 0, nBusy = 0;
    {
        CAutoLock lock(ObjectLock());
        nItems = int32_t(m_Queue.size());
        nThreads = int32_t(m_Threads.size());
        for (bool bBusy : m_Busy) nBusy += bBusy ? 1 : 0;
    }
    (void)pElement->AttributeWriter()->SetAttributeInt(MakeText(u"asyncItems").Get(), nItems);
    if (nThreads > 0) (void)pElement->AttributeWriter()->SetAttributeInt(MakeText(u"asyncThreads").Get(), nThreads);
    if (nBusy > 0) (void)pElement->AttributeWriter()->SetAttributeInt(MakeText(u"asyncProcessThreads").Get(), nBusy);
    return XRES_OK;
}

void CHttpClientAsyncSender::Stop() {
    (void)CancelAll();
    std::vector<TRef<ISimpleThreadOnThread>> threads;
    {
        CAutoLock lock(ObjectLock());
        threads.swap(m_Threads);
        m_Busy.clear();
    }
    threads.clear();  // stops every thread outside the lock
    // A completion that ran while the threads stopped may have queued a request (an upload's next
    // part) that no thread will take: it is dropped as the others were.
    (void)CancelAll();
}

CHttpClientAsyncSender::SItem* CHttpClientAsyncSender::PickNextLocked() {
    AssertObjectLockHeld();
    struct SHost {
        int32_t nInProgress = 0;
        SItem* pFirstWaiting = nullptr;
    };
    std::vector<std::pair<std::u16string, SHost>> hosts;  // in the order first met
    for (auto& entry : m_Queue) {
        TRef<IWideString> pKey;
        entry.second.pQuery->GetHostKey(pKey.Receive());
        const std::u16string key = httpserver::ToText(pKey.Get());
        SHost* pHost = nullptr;
        for (auto& host : hosts) {
            if (host.first == key) {
                pHost = &host.second;
                break;
            }
        }
        if (!pHost) {
            hosts.emplace_back(key, SHost{});
            pHost = &hosts.back().second;
        }
        if (entry.second.bInProgress) {
            ++pHost->nInProgress;
        } else if (!pHost->pFirstWaiting) {
            pHost->pFirstWaiting = &entry.second;
        }
    }
    const SHost* pChosen = nullptr;
    for (const auto& host : hosts) {
        if (!host.second.pFirstWaiting) continue;
        if (!pChosen || host.second.nInProgress < pChosen->nInProgress) pChosen = &host.second;
    }
    if (!pChosen) return nullptr;
    pChosen->pFirstWaiting->bInProgress = true;
    return pChosen->pFirstWaiting;
}

void CHttpClientAsyncSender::SetThreadBusyLocked(ISimpleThreadOnThread* pThread, bool bBusy) {
    AssertObjectLockHeld();
    for (size_t i = 0; i < m_Threads.size(); ++i) {
        if (m_Threads[i].Get() == pThread) {
            m_Busy[i] = bBusy;
            return;
        }
    }
}

int32_t CHttpClientAsyncSender::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    TRef<IHttpClientQuery> pQuery;
    TRef<IDelegate> pCompletion;
    {
        CAutoLock lock(ObjectLock());
        SItem* pItem = PickNextLocked();
        if (!pItem) {
            SetThreadBusyLocked(pThread, false);
            return ESimpleThreadWait_UntilWoken;
        }
        SetThreadBusyLocked(pThread, true);
        pQuery = pItem->pQuery;
        pCompletion = pItem->pCompletion;
    }
    // A waiting item is cancelled by taking it out of the queue, so a picked item is never one.
    (void)m_pClient->Request(pQuery.Get());  // the outcome is in the query
    if (pCompletion) (void)pCompletion->Invoke();
    SItem done;
    {
        CAutoLock lock(ObjectLock());
        auto it = m_Queue.find(pQuery.Get());
        if (it != m_Queue.end() && it->second.bInProgress) {
            done = std::move(it->second);
            m_Queue.erase(it);
        }
        SetThreadBusyLocked(pThread, false);
    }
    return 0;
}
