// SynchronizedScope.cpp: the named wait scope and the named pool job, both over the executor.
#include "kernel/SynchronizedScope.h"

#include <utility>

#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"

CSynchronizedScope::CSynchronizedScope(const char* szName) noexcept : m_szName(szName) {
    // The executor ignores nameless waits; skip asking for it, as nameless scopes are frequent.
    if (!m_szName || !*m_szName) return;
    if (CreateInstanceById(m_pExecutor)) m_pExecutor->MarkSynchronized(m_szName, true);
}

CSynchronizedScope::~CSynchronizedScope() {
    if (m_pExecutor) m_pExecutor->MarkSynchronized(m_szName, false);
}

void NewNamedPoolJob(TRef<ISimpleThreadPollJob>& rOut, TRef<IWideString> pName, int32_t nMaxThreads) noexcept {
    TRef<ISimpleThreadPollJob> pJob;
    TRef<IAsynchronizer> pExecutor;
    if (CreateInstanceById(pExecutor)) {
        TRef<ISimpleThreadPoll> pPool;
        pExecutor->GetThreadPool(pPool.Receive(), std::move(pName), 1, nMaxThreads);
        if (pPool) pPool->NewJob(pJob.Receive());
    }
    // Without an executor the name is released here, with the parameter.
    rOut = std::move(pJob);
}
