// IAsynchronizer.h: the asynchronous executor (1367) and the callback role of its object calls.
#pragma once
#include "kernel/IHttpPageProvider.h"
#include "kernel/IObject.h"

class IDelegate;
class IAsyncOperation;
class ICancelable;
class ISleepWaker;
class IMediaEvent;
class IEventHandler;
class ISimpleThreadPoll;
class IWideString;

// The callback of an object call (AsynchronizeCall, AsynchronizeCallInMain): the executor calls
// slot 2 once with the call's argument. No id of its own: it is only reached through the typed
// pointer given to the executor.
class IAsyncCallback : public IObject {
public:
    // Slot 2: runs the call; pArgument is taken over (the callee releases it; may be null).
    virtual void OnAsyncCall(TRef<IObject> pArgument) = 0;

protected:
    IAsyncCallback() = default;
    ~IAsyncCallback() = default;
};

// The framework's central executor. It runs units of work (a delegate, an object call, a step
// task, a cancel call) on its pool "AsynchronizerPoll" or on the application's main loop
// (ProcessMainQueue), at once or after a delay, keeps further thread pools by name, and serves the
// "/asynchronizer" statistics page (slots 2 and 3 are IHttpPageProvider's, answered as 169).
//
// The kernel builds the one instance at Init and shares it for every CreateInstance(1367); the
// kernel's Shutdown calls Shutdown (slot 19) before it waits for threads.
//
// Arguments given as TRef<...> by value are counted references that the executor consumes (pass
// a copy to keep yours, std::move to hand it over); raw pointer arguments are borrowed. Out
// results carry one reference for the caller. Every slot may be called from any thread; no slot
// reports an error: work that cannot be submitted (after Shutdown, or a main-thread call without
// a main handler) is dropped silently and the out waker is null.
class IAsynchronizer : public IHttpPageProvider {
public:
    static constexpr InterfaceId kIid = IID_Asynchronizer;

    // Slot 2 (HandleHttpRequest): the "/asynchronizer" page as UTF-16 XML ("text/xml"); any other
    //   path (exact comparison) leaves *ppBody null. XRES_OK.
    // Slot 3 (GetHttpPaths): a new array holding the wide string "/asynchronizer". XRES_OK.

    // Slot 4: repeats pPolled (int-result delegate) every nPollMs ms (10 when nPollMs <= 0) while it
    // returns XRES_WOULDBLOCK (again at once when it returns 1), on a pool job; pCompletion's value
    // is then set to the polled result, to XRES_TIMEOUT when nTimeoutMs (> 0) ran out at a poll, or
    // to XRES_CANCELLED when the handle was cancelled, and pCompletion is invoked once. szName
    // (not copied: a static text) names the poll for the statistics. *ppOut: the handle (Cancel
    // ends the call, Wake polls at once); null when either delegate is missing.
    virtual void AsynchronizePoll(IAsyncOperation** ppOut, TRef<IDelegate> pCompletion, const char* szName,
                                  TRef<IDelegate> pPolled, int32_t nPollMs, int32_t nTimeoutMs,
                                  int32_t nPriority) = 0;
    // Slot 5: steps pStepTask (int-result delegate) as one pool job until its value is -3 or the
    // handle is done; its other values are step results (a wait in ms, -1 at once, -2 until woken).
    // With nTimeoutMs > 0 the handle is cancelled after that time. szName is not used. *ppOut: the
    // handle; null without a step task.
    virtual void AsynchronizeWithHandle(IAsyncOperation** ppOut, const char* szName, TRef<IDelegate> pStepTask,
                                        int32_t nTimeoutMs, int32_t nPriority) = 0;
    // Slot 6: counts a named blocking wait in (bEntering) or out, for the page's "synchronizer"
    // list. A null or empty name does nothing; the name is copied.
    virtual void MarkSynchronized(const char* szName, bool bEntering) = 0;
    // Slot 7: runs the item of a type-1386 event once on the calling thread (events of other types
    // are ignored). Used by main handlers of the application's own. Always 1.
    virtual int32_t ExecuteItem(TRef<IMediaEvent> pEvent) = 0;
    // Slot 8: empties and drops the main-thread queue and sends main-thread items to pHandler (on
    // the main event manager's thread) instead; null leaves no main handler. XRES_OK.
    virtual int32_t SetMainHandler(TRef<IEventHandler> pHandler) = 0;
    // Slot 9: runs the first item of the main-thread queue on the calling thread. 0 after running
    // one; 1 when the queue is empty; -1 when there is no main-thread queue.
    [[nodiscard]] virtual int32_t ProcessMainQueue() = 0;
    // Slot 10: replaces the main-thread queue by a new empty one whose arrivals wake pWaker (the
    // application's wait event); null leaves neither a queue nor a main handler. XRES_OK.
    virtual int32_t SetMainWaker(TRef<ISleepWaker> pWaker) = 0;
    // Slot 11: drops every item waiting in the main-thread queue; the queue stays. XRES_OK.
    virtual int32_t StopMainQueue() = 0;
    // Slot 12: calls pCallback's OnAsyncCall with pArgument from ProcessMainQueue, after nDelayMs
    // ms when not 0. *ppOut: the delayed event's waker (Wake makes it due at once) when nDelayMs is
    // not 0, the executor's idle waker (whose Wake does nothing) otherwise; null when dropped.
    virtual void AsynchronizeCallInMain(ISleepWaker** ppOut, TRef<IObject> pArgument,
                                        TRef<IAsyncCallback> pCallback, int32_t nDelayMs) = 0;
    // Slot 13: invokes pDelegate once from ProcessMainQueue, after nDelayMs ms when not 0. *ppOut as
    // for slot 12.
    virtual void AsynchronizeInMain(ISleepWaker** ppOut, TRef<IDelegate> pDelegate, int32_t nDelayMs) = 0;
    // Slot 14: calls pCallback's OnAsyncCall with pArgument on a pool worker, after nDelayMs ms when
    // not 0, as a job of priority nPriority. *ppOut as for slot 12.
    virtual void AsynchronizeCall(ISleepWaker** ppOut, TRef<IObject> pArgument, TRef<IAsyncCallback> pCallback,
                                  int32_t nDelayMs, int32_t nPriority) = 0;
    // Slot 15: invokes pDelegate once on a pool worker, after nDelayMs ms when not 0. *ppOut as for
    // slot 12.
    virtual void Asynchronize(ISleepWaker** ppOut, TRef<IDelegate> pDelegate, int32_t nDelayMs,
                              int32_t nPriority) = 0;
    // Slot 16: runs items 0 to nCount-1 of pSelector on the pool, at most nThreads at once (negative:
    // the processor count; 0: all), each on a clone whose value is the item index and whose holder
    // is the run's chain delegate; a clone reports its item's end by setting the chain delegate's
    // value to its result and invoking it once. pCompletion (int-argument delegate; may be null) is
    // then invoked once with 0 or the last negative item result; at once with 0 for nCount <= 0 or
    // a null selector.
    virtual void AsynchronizeSelectorMulti(TRef<IDelegate> pSelector, int32_t nCount, TRef<IDelegate> pCompletion,
                                           int32_t nThreads, int32_t nPriority) = 0;
    // Slot 17: cancels pTarget (its Cancel) on a pool worker nMs ms from now. *ppOut: the waker
    // whose Wake cancels at once; null (and nothing is cancelled) when nMs <= 0 or after Shutdown.
    virtual void SetTimeout(ISleepWaker** ppOut, TRef<ICancelable> pTarget, int32_t nMs) = 0;
    // Slot 18: the pool named pName (null counts as ""), made on first request with nMinThreads (at
    // least 1) to nMaxThreads threads (below 1: the processor count, 4 when unknown). Never null
    // unless memory ran out.
    virtual void GetThreadPool(ISimpleThreadPoll** ppOut, TRef<IWideString> pName, int32_t nMinThreads,
                               int32_t nMaxThreads) = 0;
    // Slot 19: empties the main-thread queue, stops every pool (jobs get their final call) and
    // releases both event managers (ending their threads). Every later submission is dropped.
    virtual void Shutdown() = 0;

protected:
    IAsynchronizer() = default;
    ~IAsynchronizer() = default;
};
