// CriticalSection.cpp: the re-entrant lock over a recursive POSIX mutex.
#include "platform/CriticalSection.h"

CCriticalSection::CCriticalSection() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }
