// ThreadExitHook.cpp: the thread-exit hook over a thread-specific data key.
#include "platform/ThreadExitHook.h"

#include <pthread.h>

#include "platform/XResult.h"

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned int), "the key fits the member");

CThreadExitHook::CThreadExitHook(Routine pfnOnExit) noexcept {
    pthread_key_t nKey;
    m_bValid = pfnOnExit && pthread_key_create(&nKey, pfnOnExit) == 0;
    if (m_bValid) m_nKey = static_cast<unsigned int>(nKey);
}

CThreadExitHook::~CThreadExitHook() {
    if (m_bValid) (void)pthread_key_delete(static_cast<pthread_key_t>(m_nKey));  // nothing to do if it fails
}

int32_t CThreadExitHook::Arm(void* pValue) noexcept {
    if (!m_bValid) return XRES_FAIL;
    return pthread_setspecific(static_cast<pthread_key_t>(m_nKey), pValue) == 0 ? XRES_OK : XRES_FAIL;
}

void* CThreadExitHook::Value() const noexcept {
    return m_bValid ? pthread_getspecific(static_cast<pthread_key_t>(m_nKey)) : nullptr;
}
