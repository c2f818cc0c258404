// CriticalSection.cpp: the re-entrant lock over a recursive POSIX mutex.
#include "platform/CriticalSection.h"

#include <unistd.h>

#include <atomic>

CCriticalSection::CCriticalSection() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CCriticalSection::~CCriticalSection() { pthread_mutex_destroy(&m_mutex); }

bool CCriticalSection::IsHeldByCurrentThread() const noexcept {
    // glibc keeps the kernel thread id of the holder of a recursive mutex in __owner (0 when
    // free). Only the holder sets or clears its own id there, so the calling thread sees its id
    // exactly while it holds the lock, whatever other threads do meanwhile.
    static thread_local const pid_t t_nThreadId = gettid();
    const int nOwner = std::atomic_ref<int>(const_cast<int&>(m_mutex.__data.__owner)).load(std::memory_order_relaxed);
    return nOwner == t_nThreadId;
}
