// Epoll.cpp: CEpollWaiter on epoll and eventfd.
#include "platform/Epoll.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/XResult.h"

CEpollWaiter::CEpollWaiter() noexcept {
    m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_nWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_nEpoll >= 0 && m_nWake >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;
        if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nWake, &ev) != 0) {
            ::close(m_nWake);
            m_nWake = -1;
        }
    }
}

CEpollWaiter::~CEpollWaiter() {
    if (m_nWake >= 0) ::close(m_nWake);
    if (m_nEpoll >= 0) ::close(m_nEpoll);
}

int32_t CEpollWaiter::Add(int nFd, uint64_t nContext) noexcept {
    if (!IsOpen() || nFd < 0 || nContext == 0) return XRES_SOCKETERROR;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = nContext;
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nFd, &ev) == 0) return XRES_OK;
    // A descriptor number reused before its old registration went: take it over.
    if (errno == EEXIST && ::epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, nFd, &ev) == 0) return XRES_OK;
    return XRES_SOCKETERROR;
}

int32_t CEpollWaiter::Remove(int nFd) noexcept {
    if (m_nEpoll < 0 || nFd < 0) return XRES_SOCKETERROR;
    return ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, nFd, nullptr) == 0 ? XRES_OK : XRES_SOCKETERROR;
}

int32_t CEpollWaiter::Wait(int32_t nTimeoutMs, uint64_t* pnContext) noexcept {
    if (!IsOpen() || IsStopped()) return 0;
    epoll_event ev{};
    const int n = ::epoll_wait(m_nEpoll, &ev, 1, nTimeoutMs);
    if (n <= 0) return 0;  // time-out, or EINTR, which the caller treats like a wake
    if (ev.data.u64 == 0) {
        ClearWake();
        return 0;
    }
    if (pnContext) *pnContext = ev.data.u64;
    return 1;
}

int32_t CEpollWaiter::WaitMany(int32_t nTimeoutMs, uint64_t* pContexts, int32_t nMax) noexcept {
    constexpr int32_t kMaxBatch = 64;
    if (!IsOpen() || !pContexts || nMax < 1 || IsStopped()) return 0;
    epoll_event events[kMaxBatch];
    const int n = ::epoll_wait(m_nEpoll, events, nMax < kMaxBatch ? nMax : kMaxBatch, nTimeoutMs);
    int32_t nOut = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
            ClearWake();
            continue;
        }
        pContexts[nOut++] = events[i].data.u64;
    }
    return nOut;
}

void CEpollWaiter::Wake() noexcept {
    if (m_nWake < 0) return;
    const uint64_t nOne = 1;
    (void)!::write(m_nWake, &nOne, sizeof(nOne));
}

void CEpollWaiter::ClearWake() noexcept {
    if (m_nWake < 0 || IsStopped()) return;
    uint64_t nValue = 0;
    (void)!::read(m_nWake, &nValue, sizeof(nValue));
    // A Stop between the test above and the read may have had its write taken here: it is made
    // again, so the descriptor stays readable once stopped. (Stop sets the flag before it writes,
    // so a read that took its write sees the flag.)
    if (IsStopped()) Wake();
}

void CEpollWaiter::Stop() noexcept {
    m_bStopped.store(true, std::memory_order_seq_cst);
    Wake();
}
