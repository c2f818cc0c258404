// CriticalSection.h: a re-entrant lock and its scope guard.
#pragma once
#include <pthread.h>
#include <cstddef>

// A lock that the thread holding it may enter again, as every component lock of the program is.
class CCriticalSection {
public:
    CCriticalSection() noexcept;
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() noexcept { pthread_mutex_lock(&m_mutex); }
    void Leave() noexcept { pthread_mutex_unlock(&m_mutex); }
    // Enters when the lock is free or already held by this thread; false otherwise.
    [[nodiscard]] bool TryEnter() noexcept { return pthread_mutex_trylock(&m_mutex) == 0; }
    // True when the calling thread holds the lock: for the assertions of helpers that need the
    // caller to hold it. Reads the owner the mutex keeps; no lock is taken.
    bool IsHeldByCurrentThread() const noexcept;

private:
    pthread_mutex_t m_mutex;
};

// Holds a critical section for the scope of the guard; cannot be copied or put on the heap.
class CAutoLock {
public:
    explicit CAutoLock(CCriticalSection& cs) noexcept : m_cs(cs) { m_cs.Enter(); }
    ~CAutoLock() { m_cs.Leave(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
    static void* operator new(std::size_t) = delete;

private:
    CCriticalSection& m_cs;
};

// Leaves a held critical section for the scope of the guard and enters it again at the end.
class CAutoUnlock {
public:
    explicit CAutoUnlock(CCriticalSection& cs) noexcept : m_cs(cs) { m_cs.Leave(); }
    ~CAutoUnlock() { m_cs.Enter(); }
    CAutoUnlock(const CAutoUnlock&) = delete;
    CAutoUnlock& operator=(const CAutoUnlock&) = delete;
    static void* operator new(std::size_t) = delete;

private:
    CCriticalSection& m_cs;
};
