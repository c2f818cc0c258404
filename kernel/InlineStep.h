// InlineStep.h: how a thread that saw a socket become ready offers to run the woken job's step
// itself, instead of handing it to a pool worker (a futex wake and a context switch per step).
#pragma once
#include <cstdint>

// Made by a socket waiter thread around one wake. While it lives, the first pool job woken on
// this thread that allows inline steps and is idle may be stepped right there (TakeInlineStepOffer
// answers true once). With bOffer false the job is queued on its pool as usual, and the scope
// only learns that a job would have run inline (WasWanted), so that the waiter can add a thread.
// Scopes nest: an inner one hides the outer one until it ends.
class CInlineStepOffer {
public:
    explicit CInlineStepOffer(bool bOffer) noexcept;
    ~CInlineStepOffer();
    CInlineStepOffer(const CInlineStepOffer&) = delete;
    CInlineStepOffer& operator=(const CInlineStepOffer&) = delete;

    // A job's step ran inline during this scope.
    bool WasTaken() const noexcept { return m_bTaken; }
    // A job could have run inline but no offer was made.
    bool WasWanted() const noexcept { return m_bWanted; }

private:
    friend bool TakeInlineStepOffer() noexcept;
    friend void NoteInlineStepWanted() noexcept;
    CInlineStepOffer* m_pOuter;
    bool m_bOffered;
    bool m_bTaken = false;
    bool m_bWanted = false;
};

// For the pool: true once per offering scope of the calling thread (the offer is then used up);
// false without a scope, with a scope that offers nothing, and inside an inline step.
bool TakeInlineStepOffer() noexcept;
// For the pool: an idle job that allows inline steps was woken under a scope that offered none.
void NoteInlineStepWanted() noexcept;

// Marks the calling thread as running a job's step inline for its life: wakes made by the step
// are never stepped inline themselves (no offer is seen), and the step can ask IsInlineStep.
class CInlineStepScope {
public:
    CInlineStepScope() noexcept;
    ~CInlineStepScope();
    CInlineStepScope(const CInlineStepScope&) = delete;
    CInlineStepScope& operator=(const CInlineStepScope&) = delete;

private:
    CInlineStepOffer* m_pHidden;
    bool m_bWasInline;
};

// True while the calling thread runs a pool job's step inline (on the thread that saw its socket
// ready): a step about to do something that may take long (a handler, a blocking read) can return
// "again at once" after RequestPoolForNextStep, and its next step runs on a pool worker.
bool IsInlineStep() noexcept;
// Asks that the job of the inline step that runs now be stepped on a pool worker from its next
// step on (this turn only). Nothing outside an inline step.
void RequestPoolForNextStep() noexcept;
// For the pool: whether the inline step that ran asked for a pool worker; clears the request.
bool TakePoolRequest() noexcept;
// For the pool: whether the inline step that ran asked for a pool worker, leaving the request.
bool IsPoolRequested() noexcept;
