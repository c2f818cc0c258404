// InlineStep.cpp: the calling thread's inline-step offer and state.
#include "kernel/InlineStep.h"

namespace {
thread_local CInlineStepOffer* t_pOffer = nullptr;  // the innermost offering scope, or null
thread_local bool t_bInlineStep = false;            // a job's step runs inline on this thread
thread_local bool t_bPoolRequested = false;         // that step asked for a pool worker
}  // namespace

CInlineStepOffer::CInlineStepOffer(bool bOffer) noexcept : m_pOuter(t_pOffer), m_bOffered(bOffer) { t_pOffer = this; }

CInlineStepOffer::~CInlineStepOffer() { t_pOffer = m_pOuter; }

bool TakeInlineStepOffer() noexcept {
    CInlineStepOffer* pOffer = t_pOffer;
    if (!pOffer || !pOffer->m_bOffered || pOffer->m_bTaken) return false;
    pOffer->m_bTaken = true;
    return true;
}

void NoteInlineStepWanted() noexcept {
    if (t_pOffer) t_pOffer->m_bWanted = true;
}

CInlineStepScope::CInlineStepScope() noexcept : m_pHidden(t_pOffer), m_bWasInline(t_bInlineStep) {
    t_pOffer = nullptr;
    t_bInlineStep = true;
    t_bPoolRequested = false;
}

CInlineStepScope::~CInlineStepScope() {
    t_pOffer = m_pHidden;
    t_bInlineStep = m_bWasInline;
}

bool IsInlineStep() noexcept { return t_bInlineStep; }

void RequestPoolForNextStep() noexcept {
    if (t_bInlineStep) t_bPoolRequested = true;
}

bool TakePoolRequest() noexcept {
    const bool bRequested = t_bPoolRequested;
    t_bPoolRequested = false;
    return bRequested;
}

bool IsPoolRequested() noexcept { return t_bPoolRequested; }
