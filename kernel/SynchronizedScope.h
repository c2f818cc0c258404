// SynchronizedScope.h: CSynchronizedScope, which lists a blocking call in the executor's statistics
// while it lasts, and NewNamedPoolJob, a job handle on one of the executor's named thread pools.
#pragma once
#include "core/IWideString.h"
#include "kernel/IObject.h"
#include "kernel/IThreadPool.h"

class IAsynchronizer;

// Brackets a blocking call: while the scope lives, the executor's "/asynchronizer" page counts one
// more thread waiting under the name (IAsynchronizer::MarkSynchronized entering at construction,
// leaving at destruction). A null or empty name counts nothing and does not even ask for the
// executor, so the socket layer may bracket every blocking call with a nameless scope at no cost.
// Without an executor (no kernel) the scope does nothing.
//
// The executor that counted the entry is kept until the destructor, so the leave always goes to
// the executor that counted the entry and the count stays balanced. The name is not copied: it
// must outlive the scope (a static text, as a rule). Not copyable; use it as a local variable.
class CSynchronizedScope {
public:
    explicit CSynchronizedScope(const char* szName) noexcept;
    ~CSynchronizedScope();
    CSynchronizedScope(const CSynchronizedScope&) = delete;
    CSynchronizedScope& operator=(const CSynchronizedScope&) = delete;

private:
    const char* m_szName;                  // the wait's name; null or empty counts nothing
    TRef<IAsynchronizer> m_pExecutor;      // the executor that counted the entry, or null
};

// rOut = a new job handle (one reference) of the executor's thread pool registered under pName,
// the pool being made on this first request for the name (IAsynchronizer::GetThreadPool: a null
// name is the empty name; the new pool gets 1 to nMaxThreads threads, below 1 meaning the
// processor count). rOut is null without an executor or when memory ran out. pName is consumed:
// pass a copy to keep yours.
void NewNamedPoolJob(TRef<ISimpleThreadPollJob>& rOut, TRef<IWideString> pName, int32_t nMaxThreads) noexcept;
