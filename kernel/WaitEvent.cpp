// WaitEvent.cpp: the event held by value and its named waits.
#include "kernel/WaitEvent.h"

#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"

CWaitEvent::CWaitEvent() noexcept {
    (void)CreateInstanceById(m_pEvent);
}

CWaitEvent::~CWaitEvent() = default;

IEvent* CWaitEvent::GetEvent() const noexcept {
    return m_pEvent.Get();
}

int32_t CWaitEvent::Set() noexcept {
    return m_pEvent ? m_pEvent->Set() : XRES_FAIL;
}

int32_t CWaitEvent::WaitNamed(const char* szName) noexcept {
    return WaitNamedInt(szName, false);
}

int32_t CWaitEvent::WaitNamedDirect(const char* szName) noexcept {
    return WaitNamedInt(szName, true);
}

int32_t CWaitEvent::WaitNamedInt(const char* szName, bool bDirect) noexcept {
    if (!m_pEvent) return XRES_FAIL;
    TRef<IAsynchronizer> pExecutor;
    (void)CreateInstanceById(pExecutor);  // without an executor the wait is simply not listed
    if (pExecutor) pExecutor->MarkSynchronized(szName, true);
    const int32_t nResult = bDirect ? m_pEvent->WaitEvent(-1) : m_pEvent->Wait(-1);
    if (pExecutor) pExecutor->MarkSynchronized(szName, false);
    return nResult;
}
