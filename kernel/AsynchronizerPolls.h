// AsynchronizerPolls.h: the step of a polled call and the run state of a parallel selector.
#pragma once
#include "kernel/AsyncOperation.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IDelegate.h"
#include "kernel/ObjectBase.h"

class IOrlimSmartArray;

// One poll step of AsynchronizePoll, the callable of its step task (an int-result delegate stepped
// by one pool job, so steps never overlap). Copies share the delegates and the handle.
struct SAsyncPollStep {
    TRef<IDelegate> pCompletion;    // int-argument delegate, invoked once with the call's result
    TRef<IDelegate> pPolled;        // int-result delegate asked at every step
    TRef<CAsyncOperation> pHandle;  // cancelled: the call ends with XRES_CANCELLED
    IOrlimServices* pServices;      // the clock; the executor (the step task's holder) keeps it alive
    Time100ns tDeadline;            // kernel clock; -1: none
    int32_t nIntervalMs;            // the wait after XRES_WOULDBLOCK

    // The step: the wait before the next one (nIntervalMs), -1 to poll again at once, or -3 once
    // the completion has been invoked.
    int32_t operator()();
};

// Sets an int-argument delegate's value to nValue and invokes it.
void InvokeWithValue(IDelegate* pDelegate, int32_t nValue) noexcept;

// The state of one AsynchronizeSelectorMulti run, shared by the chain delegates. The object lock
// guards every member; it is left around each submission and around the completion, so chain
// steps may run on several workers at once.
//
// The master chain delegate (m_pChain) and the state hold each other until the last item has
// reported; then m_pChain is cleared and the state lives as long as the clones' chain delegates.
class CAsyncSelectorRun final : public TLockableObject<IObject> {
public:
    CAsyncSelectorRun(IAsynchronizer* pExecutor, int32_t nCount, TRef<IDelegate> pCompletion,
                      int32_t nPriority) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    // Makes the master chain delegate and one clone of pSelector per item (value = item index,
    // holder = a chain delegate of its own), item 0 last in the list. False when out of memory.
    bool Prepare(IDelegate* pSelector) noexcept;
    // Submits the first nChains items.
    void Start(int32_t nChains) noexcept;
    // The chain step: item result nResult came in; starts the next item or, after the last one,
    // invokes the completion with the last negative result (or 0).
    void OnItemDone(int32_t nResult) noexcept;

    // Ends a run that could not be prepared: drops the chain delegate and the clones and invokes
    // the completion with nResult.
    void Abandon(int32_t nResult) noexcept;

private:
    // Takes the next clone (the list's last) under the lock; null when none is left.
    TRef<IDelegate> TakeNextLocked() noexcept;

    TRef<IAsynchronizer> m_pExecutor;
    TRef<IDelegate> m_pChain;          // the master chain delegate; cleared when the run ends
    int32_t m_nCount;
    TRef<IOrlimSmartArray> m_pClones;  // selector clones not yet started
    int32_t m_nRemaining;              // items that have not reported yet
    int32_t m_nLastError = 0;          // the last negative item result, in the order of reporting
    TRef<IDelegate> m_pCompletion;     // int-argument delegate; may be null
    int32_t m_nPriority;
};
