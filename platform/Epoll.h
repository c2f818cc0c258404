// Epoll.h: a readability waiter over epoll with an eventfd to wake it.
#pragma once
#include <atomic>
#include <cstdint>

// One epoll instance plus one eventfd registered in it. Descriptors are added edge-triggered: a
// socket whose data nobody reads is reported once, not on every wait, and again when more data
// arrives. Wait reports at most one descriptor per call, by the context value given to Add.
// Add, Remove, Wake and Stop may be called from any thread, also while other threads wait.
class CEpollWaiter {
public:
    CEpollWaiter() noexcept;
    ~CEpollWaiter();
    CEpollWaiter(const CEpollWaiter&) = delete;
    CEpollWaiter& operator=(const CEpollWaiter&) = delete;

    // True when the epoll and eventfd descriptors could be made.
    [[nodiscard]] bool IsOpen() const noexcept { return m_nEpoll >= 0 && m_nWake >= 0; }
    // Watches nFd for readability and end of stream; nContext (not 0) is reported by Wait.
    // XRES_OK or XRES_SOCKETERROR.
    [[nodiscard]] int32_t Add(int nFd, uint64_t nContext) noexcept;
    // Stops watching nFd. XRES_OK or XRES_SOCKETERROR (a descriptor not watched).
    int32_t Remove(int nFd) noexcept;
    // Waits up to nTimeoutMs (-1: no limit). 1 with *pnContext set when a watched descriptor became
    // readable; 0 when the time ran out or the waiter was woken (the wake is consumed).
    [[nodiscard]] int32_t Wait(int32_t nTimeoutMs, uint64_t* pnContext) noexcept;
    // As Wait, but takes up to nMax ready descriptors in one call: their contexts go to
    // pContexts[0..result). 0 when the time ran out or only a wake came (which is consumed, also
    // when it came together with descriptors).
    [[nodiscard]] int32_t WaitMany(int32_t nTimeoutMs, uint64_t* pContexts, int32_t nMax) noexcept;
    // Makes a running or the next Wait return.
    void Wake() noexcept;
    // Consumes a pending wake without waiting (nothing once stopped).
    void ClearWake() noexcept;
    // Makes every Wait under way and every later one return 0 at once, for good: the eventfd stays
    // readable from now on, so each thread blocked in epoll_wait on the set is woken by the
    // kernel (a level-triggered descriptor that stays ready wakes every waiter in turn), however
    // many there are and whenever they come to wait. No wake has to be passed from one to another.
    void Stop() noexcept;
    [[nodiscard]] bool IsStopped() const noexcept { return m_bStopped.load(std::memory_order_seq_cst); }

private:
    int m_nEpoll = -1;
    int m_nWake = -1;  // eventfd; its context in the epoll set is 0
    std::atomic<bool> m_bStopped{false};
};
