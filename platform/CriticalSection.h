// CriticalSection.h: a re-entrant lock over a futex, and its scope guards.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// A lock that the thread holding it may enter again, as every component lock of the program is;
// it must leave as often as it entered. An uncontended Enter is one compare-and-swap; a thread
// that finds the lock taken spins briefly (critical sections of the program are short) and then
// sleeps on a futex until the holder leaves. Not fair: a running thread may take the lock ahead
// of one that sleeps.
//
// m_nState: 0 free, 1 held, 2 held and a thread may sleep on it. m_nOwner and m_nDepth belong to
// the holder; another thread only compares m_nOwner with its own tag, which no other thread writes.
class CCriticalSection {
public:
    constexpr CCriticalSection() noexcept = default;
    ~CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    // Enters the lock, waiting while another thread holds it.
    void Enter() noexcept {
        const uintptr_t nMe = CurrentThreadTag();
        if (m_nOwner.load(std::memory_order_relaxed) == nMe) {
            ++m_nDepth;
            return;
        }
        uint32_t nFree = 0;
        if (!m_nState.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            EnterContended();
        }
        m_nOwner.store(nMe, std::memory_order_relaxed);
        m_nDepth = 1;
    }

    // Leaves the lock once; the last Leave of the holder frees it and wakes one sleeper.
    void Leave() noexcept {
        if (--m_nDepth != 0) return;
        m_nOwner.store(0, std::memory_order_relaxed);
        if (m_nState.exchange(0, std::memory_order_release) == 2) WakeOne();
    }

    // Enters when the lock is free or already held by this thread; false otherwise (never waits).
    [[nodiscard]] bool TryEnter() noexcept {
        const uintptr_t nMe = CurrentThreadTag();
        if (m_nOwner.load(std::memory_order_relaxed) == nMe) {
            ++m_nDepth;
            return true;
        }
        uint32_t nFree = 0;
        if (!m_nState.compare_exchange_strong(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            return false;
        }
        m_nOwner.store(nMe, std::memory_order_relaxed);
        m_nDepth = 1;
        return true;
    }

    // True when the calling thread holds the lock; for assertions in code that needs it held.
    [[nodiscard]] bool IsHeldByCurrentThread() const noexcept {
        return m_nOwner.load(std::memory_order_relaxed) == CurrentThreadTag();
    }

    // A value that differs between threads alive at the same time and is never 0.
    static uintptr_t CurrentThreadTag() noexcept {
        static thread_local char s_cTag;  // trivial: its address needs no initialisation guard
        return reinterpret_cast<uintptr_t>(&s_cTag);
    }

private:
    // Spins a little, then sleeps until the lock is free, and takes it (state 2 from then on, as
    // another sleeper may remain).
    void EnterContended() noexcept;
    // Wakes one thread sleeping on the state.
    void WakeOne() noexcept;

    std::atomic<uint32_t> m_nState{0};
    int32_t m_nDepth = 0;                // entries of the holder; only the holder touches it
    std::atomic<uintptr_t> m_nOwner{0};  // the holder's tag, 0 when free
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
