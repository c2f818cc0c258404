// HttpClientAsyncSender.h: CHttpClientAsyncSender, the HTTP client's queue of requests run on
// threads of its own ("Http client async sender").
#pragma once
#include <map>
#include <vector>

#include "kernel/IDelegate.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"

class IDelegate;
class IHttpClient;
class IHttpClientQuery;
class IOrlimXMLTag;

// Queues queries with their completions; each worker thread picks the waiting item whose host has
// the fewest requests in progress, runs the owning client's blocking Request outside the lock and
// then invokes the completion. The queue keeps no arrival order. The object lock guards the queue,
// the threads, their busy flags and the round-robin index; requests, completions and the release
// of dropped threads run outside it. Made by the client, which outlives it (plain pointer) and
// stops it (Stop) before it goes. Any method may be called from any thread, but SetThreads and
// Stop not from a completion (a thread is never released by itself).
class CHttpClientAsyncSender final : public TLockableObject<IObject>, public ISimpleThreadCallback {
public:
    explicit CHttpClientAsyncSender(IHttpClient* pClient) noexcept : m_pClient(pClient) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }

    // Queues the query (the completion may be null; references kept). The first Add starts one
    // thread. With bCompleteWhenDropped, a cancel that drops the item while it waits still runs
    // the completion, with the query's result XRES_CANCELLED. XRES_OK; XRES_INVALIDARG for a null
    // query or one already queued or running; XRES_QUEUEFULL when the limit (above 0) is reached,
    // running items included.
    [[nodiscard]] int32_t Add(IHttpClientQuery* pQuery, IDelegate* pCompletion, bool bCompleteWhenDropped = false);
    // nThreads worker threads (0: none until the next Add) and the queue limit. XRES_OK.
    int32_t SetThreads(int32_t nThreads, int32_t nQueueLimit);
    // Drops every waiting item; their completions never run, except those queued to complete
    // when dropped, which run on the calling thread. Running items complete. XRES_OK.
    int32_t CancelAll();
    // Drops the query's item when it is still waiting (completing it as CancelAll does). XRES_OK.
    int32_t Cancel(IHttpClientQuery* pQuery);
    // Adds "asyncItems", "asyncThreads" (when above 0) and "asyncProcessThreads" (when above 0).
    int32_t GetStatistics(IOrlimXMLTag* pElement);
    // CancelAll, then stops and releases every thread (a running request finishes first).
    void Stop();

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    ~CHttpClientAsyncSender() override = default;

    struct SItem {
        bool bInProgress = false;
        bool bCompleteWhenDropped = false;
        TRef<IHttpClientQuery> pQuery;
        TRef<IDelegate> pCompletion;
    };
    // Runs the completion of a dropped item that waited and asks for it. No lock held.
    static void CompleteDropped(SItem& rItem) noexcept;
    // The waiting item whose host has the fewest running items, marked in progress; null when none
    // waits. Needs the object lock.
    SItem* PickNextLocked();
    // Sets the busy flag of pThread's slot. Needs the object lock.
    void SetThreadBusyLocked(ISimpleThreadOnThread* pThread, bool bBusy);

    IHttpClient* const m_pClient;  // not counted: the client owns this sender
    std::map<IHttpClientQuery*, SItem> m_Queue;  // keyed by the query's identity; holds its reference
    int32_t m_nQueueLimit = -1;
    std::vector<TRef<ISimpleThreadOnThread>> m_Threads;
    std::vector<bool> m_Busy;  // one per thread slot
    int32_t m_nRoundRobin = 0;
};
