// AsyncOperation.h: the asynchronous operation handle (CAsyncOperation, 1393) and its completion
// targets (CAsyncTarget), and cancelable runs of a job on the executor (AsyncRunWithTimeout).
#pragma once
#include "kernel/Delegate.h"
#include "kernel/IDelegate.h"
#include "kernel/IEvent.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ObjectBase.h"

class CAsyncOperation;

// Which method completing a handle calls on a target.
enum class EAsyncTargetCall : int32_t {
    Invoke,  // IDelegate::Invoke: a completion delegate
    Cancel,  // ICancelable::Cancel: another handle (chained), a socket, any cancelable work
    Wake,    // ISleepWaker::Wake: a waker (an event, a thread)
};

// One counted reference to a completion target, with the slot-2 method that completes it. The
// method follows the interface the target is given as: a delegate is invoked, a cancelable (another
// handle) is cancelled, a waker is woken. Copies share the target (reference added).
class CAsyncTarget {
public:
    CAsyncTarget() noexcept = default;
    CAsyncTarget(std::nullptr_t) noexcept {}
    CAsyncTarget(IDelegate* p) noexcept : m_pObject(p), m_eCall(EAsyncTargetCall::Invoke) {}
    CAsyncTarget(ICancelable* p) noexcept : m_pObject(p), m_eCall(EAsyncTargetCall::Cancel) {}
    CAsyncTarget(ISleepWaker* p) noexcept : m_pObject(p), m_eCall(EAsyncTargetCall::Wake) {}
    // A delegate object is invoked (it answers ICancelable too, which would only say XRES_NOTIMPL).
    CAsyncTarget(CDelegateBase* p) noexcept : CAsyncTarget(p ? p->AsDelegate() : nullptr) {}
    // A handle object is cancelled (it answers ISleepWaker too, which would only wake its work).
    CAsyncTarget(CAsyncOperation* p) noexcept;
    template <class I>
    CAsyncTarget(const TRef<I>& r) noexcept : CAsyncTarget(r.Get()) {}

    // Calls the target's slot 2 (see EAsyncTargetCall) and returns its result; XRES_OK when empty.
    int32_t Fire() const;

    // The target as an IObject (borrowed), null when empty.
    IObject* Object() const noexcept { return m_pObject.Get(); }
    EAsyncTargetCall Call() const noexcept { return m_eCall; }
    explicit operator bool() const noexcept { return bool(m_pObject); }

private:
    TRef<IObject> m_pObject;                          // null when empty
    EAsyncTargetCall m_eCall = EAsyncTargetCall::Cancel;  // how m_pObject was given
};

// The handle of an asynchronous call. The caller cancels it (which completes it), wakes the work
// behind it or chains it to other handles; the work may count pending parts that each use up one
// Cancel before the handle completes.
//
// Built directly (new or Make*), never through the class factory. Answers IAsyncOperation (1393),
// ICancelable (12) and IObject (1) with its first interface, ISleepWaker (1359) with its second and
// ISleepWakerHolder (1368) with its third.
//
// The object lock guards the targets, the sleep waker, the done flag and the counts. Targets and
// wakers are always called after the lock is released, so a target may call back into the handle.
// Every method may be called from any thread.
class CAsyncOperation final : public TLockableObject<IAsyncOperation, ISleepWaker, ISleepWakerHolder> {
public:
    // No targets, not done, no pending parts, level 0.
    CAsyncOperation() noexcept = default;
    // The same with the completion target set (the CAsyncOperationWithCompletion constructor).
    explicit CAsyncOperation(const CAsyncTarget& completion) noexcept : m_Completion(completion) {}
    // The twin: the same with the second target set instead.
    struct SSecondTarget {};
    CAsyncOperation(SSecondTarget, const CAsyncTarget& second) noexcept : m_Second(second) {}

    // A new handle with one reference held by the result; null when memory ran out.
    static TRef<CAsyncOperation> Make() noexcept;
    static TRef<CAsyncOperation> MakeWithCompletion(const CAsyncTarget& completion) noexcept;
    static TRef<CAsyncOperation> MakeWithSecond(const CAsyncTarget& second) noexcept;

    // The handle behind an ICancelable (or IAsyncOperation) when it is one, else null. Borrowed.
    static CAsyncOperation* FromCancelable(ICancelable* p) noexcept;

    // Slot 1: 1393, 12 and 1 give the first interface, 1359 the second, 1368 the third.
    IObject* QueryInterface(InterfaceId nId) override;

    // IAsyncOperation / ICancelable slot 2: with pending parts, uses one up and does nothing else;
    // otherwise sets the done flag and calls the completion, second and third targets (those
    // present, in that order) on the calling thread after the lock. Calling it again calls the
    // targets again. XRES_OK.
    int32_t Cancel() override;

    // ISleepWaker slot 2: wakes the sleep waker, then the completion target when it is a waker
    // (answers 1359); never completes the handle. XRES_OK.
    int32_t Wake() override;

    // ISleepWakerHolder slot 2: replaces the sleep waker (keeps a reference; null removes it). XRES_OK.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    // ISleepWakerHolder slot 3: the sleep waker with a reference added, or null.
    void GetSleepWaker(ISleepWaker** ppOut) override;

    // The done flag.
    [[nodiscard]] bool IsDone() noexcept;
    // Raises the pending count by 1 and returns the old count.
    int32_t AddPending() noexcept;
    // Raises the pending count by 1.
    void IncrementPending() noexcept { (void)AddPending(); }
    // When nLevel is at least the handle's level (0), replaces the completion and second targets,
    // clears the done flag and returns true; a lower level changes nothing and returns false.
    // (null, other handle, 0) makes completing this handle cancel the other.
    [[nodiscard]] bool SetTargets(const CAsyncTarget& completion, const CAsyncTarget& second, int32_t nLevel);
    // Replaces the third target.
    void SetThirdTarget(const CAsyncTarget& third);
    // Releases all three targets.
    void ClearTargets();

    // The three interfaces share one count; these pick the first so that TRef<CAsyncOperation> works.
    void AddRef() const noexcept { static_cast<const IAsyncOperation*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IAsyncOperation*>(this)->Release(); }
    IAsyncOperation* AsAsyncOperation() noexcept { return this; }

private:
    // Declared so that destruction releases the third, second and completion targets, then the
    // sleep waker.
    TRef<ISleepWaker> m_pSleepWaker;  // the pool job's waker the executor installs; null at construction
    CAsyncTarget m_Completion;
    CAsyncTarget m_Second;
    CAsyncTarget m_Third;
    bool m_bDone = false;
    const int32_t m_nLevel = 0;  // never changed: SetTargets accepts levels of 0 and more
    int32_t m_nPending = 0;      // Cancel calls still to be used up before the handle completes
};

inline CAsyncTarget::CAsyncTarget(CAsyncOperation* p) noexcept
    : CAsyncTarget(p ? static_cast<ICancelable*>(p->AsAsyncOperation()) : nullptr) {}

// Submits pJob to the executor's pool (after nDelayMs ms, priority 3) behind a cancelable handle:
// *ppOut receives the handle's ICancelable (one reference), null when there is no executor or
// memory ran out (then nothing was submitted). Cancelling the handle before the job has started
// keeps the job from running and invokes pCancelled (may be null) once with its value set to
// XRES_CANCELLED; with nTimeoutMs > 0 the executor cancels the handle that many ms from now, with
// the same effect when the job has not started by then. Once the job has started, Cancel no
// longer affects it. Wake on the handle makes a delayed job due at once.
void AsyncRunWithTimeout(ICancelable** ppOut, TRef<IDelegate> pJob, int32_t nTimeoutMs, int32_t nDelayMs,
                         TRef<IDelegate> pCancelled = nullptr) noexcept;
