// HostResolver.cpp: name lookups on one c-ares channel (or, for injected resolve functions, on
// threads of their own), bounded in number, with bounded waits.
#include "net/HostResolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "files/IXMLLog.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/PosixSocket.h"

// One lookup: shared by its resolver thread and every caller waiting for it.
// Kept in the C runtime's heap (with its name and list), so that a resolver thread that lets go
// of it last frees nothing of the kernel's.
struct SHostLookupState {
    RuntimeHeapString sHost;
    HostResolveFn pfnResolve = nullptr;
    int32_t nWaiters = 0;   // resolver lock
    bool bStarted = false;  // resolver lock: a thread has taken it (or the channel will)
    bool bEnded = false;    // resolver lock: ended (by its answer, or by Close before it came)
    std::vector<std::function<void()>, SRuntimeHeapAllocator<std::function<void()>>>
        onEnd;              // resolver lock; called once the lookup has ended
    std::mutex lock;        // guards the two below
    std::condition_variable ended;
    bool bDone = false;
    uint32_t nAddress = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// The address a name written as an IPv4 address stands for, as the system's resolver reads it
// ("10.1.2.3", also "127.1" or "0x7f.0.0.1"): true when szHost is one.
bool ParseAddressLiteral(const char* szHost, uint32_t* pnAddress) noexcept {
    if (!*szHost) return false;
    for (const char* p = szHost; *p; ++p) {
        const char c = *p;
        const bool bFits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                           c == 'X' || c == '.';
        if (!bFits) return false;
    }
    in_addr address{};
    if (::inet_aton(szHost, &address) == 0) return false;
    *pnAddress = address.s_addr;
    return true;
}

// The c-ares channel and what its thread keeps beside it. Lives on that thread's stack.
struct SChannel {
    ares_channel pChannel = nullptr;
    int nEpoll = -1;
    uint64_t nGeneration = 0;  // of the configuration it was made with
    size_t nSent = 0;          // names given to c-ares and not yet answered
};

// c-ares opens, watches and closes its sockets through this: they join and leave the epoll set.
void OnSocketState(void* pData, ares_socket_t nSocket, int bReadable, int bWritable) noexcept {
    SChannel* pChannel = static_cast<SChannel*>(pData);
    epoll_event event{};
    event.events = (bReadable ? EPOLLIN : 0u) | (bWritable ? EPOLLOUT : 0u);
    event.data.fd = nSocket;
    if (event.events == 0) {
        (void)::epoll_ctl(pChannel->nEpoll, EPOLL_CTL_DEL, nSocket, nullptr);
        return;
    }
    if (::epoll_ctl(pChannel->nEpoll, EPOLL_CTL_MOD, nSocket, &event) != 0 && errno == ENOENT) {
        (void)::epoll_ctl(pChannel->nEpoll, EPOLL_CTL_ADD, nSocket, &event);
    }
}

// The configuration a channel is made with: the system's, or the tests' server.
struct SChannelConfig {
    RuntimeHeapString sServer;
    int32_t nTimeoutMs = 0;
    int32_t nTries = 0;
};

// c-ares's own default of tries when the system's configuration names none; the system's
// resolver tries twice, and so does the channel then.
constexpr int kAresDefaultTries = 4;
constexpr int kAresDefaultTimeoutMs = 5000;
constexpr int kSystemDefaultTries = 2;

// Makes the channel for pChannel's epoll set; false when c-ares has none (no memory, or no
// configuration it can read).
bool MakeChannel(SChannel* pChannel, const SChannelConfig& config) noexcept {
    ares_options options{};
    int nMask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &OnSocketState;
    options.sock_state_cb_data = pChannel;
    const bool bTest = !config.sServer.empty();
    if (bTest) {
        nMask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS;
        options.timeout = std::max(config.nTimeoutMs, 1);
        options.tries = std::max(config.nTries, 1);
        options.ndomains = 0;
        options.domains = nullptr;
    }
    if (ares_init_options(&pChannel->pChannel, &options, nMask) != ARES_SUCCESS) {
        pChannel->pChannel = nullptr;
        return false;
    }
    if (!bTest) {
        // Options the configuration sets win over those given here: so a channel that reads
        // c-ares's own defaults is made again with the system resolver's tries.
        ares_options saved{};
        int nSavedMask = 0;
        if (ares_save_options(pChannel->pChannel, &saved, &nSavedMask) == ARES_SUCCESS) {
            const bool bDefaults = saved.tries == kAresDefaultTries && saved.timeout == kAresDefaultTimeoutMs;
            ares_destroy_options(&saved);
            if (bDefaults) {
                ares_destroy(pChannel->pChannel);
                options.tries = kSystemDefaultTries;
                if (ares_init_options(&pChannel->pChannel, &options, nMask | ARES_OPT_TRIES) != ARES_SUCCESS) {
                    pChannel->pChannel = nullptr;
                    return false;
                }
            }
        }
        return true;
    }
    if (ares_set_servers_ports_csv(pChannel->pChannel, config.sServer.c_str()) != ARES_SUCCESS) {
        ares_destroy(pChannel->pChannel);
        pChannel->pChannel = nullptr;
        return false;
    }
    return true;
}

// What c-ares carries from a name's query to its answer. In the C runtime's heap.
struct SQuery {
    std::shared_ptr<SHostLookupState> pLookup;
    SChannel* pChannel = nullptr;
    CHostResolver* pResolver = nullptr;
};

}  // namespace

void WriteNetEvent(const std::u16string& text, int32_t nLevel) noexcept {
    if (!g_pServices) return;
    TRef<IXMLLog> pLog;
    if (!CreateInstanceById(pLog)) return;
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, text.data(), int32_t(text.size()));
    if (pText) (void)pLog->AddMessage(pText, nLevel, nullptr, false, nullptr);  // logging is best effort
}

CHostResolver& CHostResolver::Instance() noexcept {
    // Never destroyed (see the class comment).
    static CHostResolver* s_pResolver = new CHostResolver();
    return *s_pResolver;
}

uint32_t CHostResolver::Resolve(const char* szHost, HostResolveFn pfnResolve, int32_t nTimeoutMs) noexcept {
    CHostLookup lookup;
    if (!lookup.Start(szHost, pfnResolve)) return 0;
    return lookup.Wait(Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 1)));
}

int32_t CHostResolver::ThreadCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nThreads;
}

int32_t CHostResolver::BusyCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nBusy;
}

size_t CHostResolver::WaitingCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Waiting.size();
}

size_t CHostResolver::InFlightCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nInFlight;
}

bool CHostResolver::IsChannelRunning() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bChannelRunning;
}

void CHostResolver::UseNameServerForTests(const char* szServer, int32_t nTimeoutMs, int32_t nTries) noexcept {
    try {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_sTestServer = szServer ? szServer : "";
        m_nTestTimeoutMs = nTimeoutMs;
        m_nTestTries = nTries;
        ++m_nConfigGeneration;
    } catch (...) {
        // No memory for the text: the channel keeps what it had.
    }
}

void CHostResolver::Close(int32_t nWaitMs) noexcept {
    Callbacks retired;  // let go after the lock, on this (the caller's) thread, while the kernel stands
    bool bJoin = false;
    pthread_t thread{};
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_bClosed = true;
        // Lookups of injected functions not yet taken by a thread never run.
        for (LookupRef& pLookup : m_Waiting) pLookup->bStarted = true;
        m_Waiting.clear();
        // Every lookup in flight ends now; the lock is let go while each one's callers hear of it.
        while (!m_InFlight.empty()) {
            LookupRef pLookup = m_InFlight.begin()->second;
            if (pLookup->bEnded) {
                m_InFlight.erase(m_InFlight.begin());
                continue;
            }
            EndLocked(guard, std::move(pLookup), 0);
        }
        // The channel's thread cancels what it asked and ends; its count of names in flight
        // falls as it does.
        if (m_bChannelRunning) {
            m_bChannelStop = true;
            const uint64_t nOne = 1;
            (void)!::write(m_nWakeFd, &nOne, sizeof(nOne));
        }
        if (m_bChannelJoinable) {
            bJoin = true;
            thread = m_ChannelThread;
            m_bChannelJoinable = false;
        }
        retired.swap(m_Retired);
    }
    if (!bJoin) return;
    timespec tEnd{};
    (void)clock_gettime(CLOCK_REALTIME, &tEnd);
    const int64_t nEndNs = int64_t(tEnd.tv_nsec) + int64_t(std::max(nWaitMs, 0)) * 1000000;
    tEnd.tv_sec += time_t(nEndNs / 1000000000);
    tEnd.tv_nsec = long(nEndNs % 1000000000);
    if (pthread_timedjoin_np(thread, nullptr, &tEnd) != 0) {
        // Still ending past the wait: it ends by itself, as a thread of its own.
        (void)pthread_detach(thread);
        WriteNetEvent(u"Name lookups: the resolver's thread did not end within " + Decimal(nWaitMs) +
                          u" ms of the stop; the stop goes on without it",
                      2);
    }
}

void CHostResolver::Open() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bClosed = false;
}

bool CHostResolver::IsClosed() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bClosed;
}

bool CHostResolver::WaitUntilIdle(int32_t nTimeoutMs) noexcept {
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    for (;;) {
        Callbacks retired;  // let go after the lock, on this (the caller's) thread
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_nBusy == 0 && m_Waiting.empty() && m_nInFlight == 0) {
                retired.swap(m_Retired);
                return true;
            }
        }
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::shared_ptr<SHostLookupState> CHostResolver::Join(const char* szHost, HostResolveFn pfnResolve,
                                                      std::function<void()> onEnd,
                                                      std::shared_ptr<SHostLookupState>* ppJoined) noexcept {
    if (!szHost || !pfnResolve) return nullptr;
    // The system's own resolve function is served by the channel, without a thread per lookup.
    const bool bChannel = pfnResolve == &CPosixSocket::ResolveIPv4;
    bool bRefused = false;
    std::shared_ptr<SHostLookupState> pLookup;
    Callbacks retired;  // ended lookups' callbacks, let go here, after the lock
    try {
        Key key(szHost, pfnResolve);
        std::lock_guard<std::mutex> guard(m_Lock);
        retired.swap(m_Retired);
        // The process stops: no lookup starts, and none is joined.
        if (m_bClosed) return nullptr;
        auto it = m_InFlight.find(key);
        if (it != m_InFlight.end()) {
            if (onEnd) it->second->onEnd.push_back(std::move(onEnd));
            ++it->second->nWaiters;
            if (ppJoined) *ppJoined = it->second;
            return it->second;
        }
        if (bChannel) {
            if (m_nInFlight >= kMaxInFlight) {
                bRefused = true;
            } else {
                pLookup = std::allocate_shared<SHostLookupState>(SRuntimeHeapAllocator<SHostLookupState>());
                pLookup->sHost = key.first;
                pLookup->pfnResolve = pfnResolve;
                pLookup->nWaiters = 1;
                pLookup->bStarted = true;  // sent in any case: a lookup its waiters left ends by its time-outs
                if (onEnd) pLookup->onEnd.push_back(std::move(onEnd));
                auto it = m_InFlight.emplace(std::move(key), pLookup).first;
                if (!SendLocked(pLookup)) {
                    m_InFlight.erase(it);
                    pLookup.reset();
                    bRefused = true;
                } else if (ppJoined) {
                    *ppJoined = pLookup;
                }
            }
        } else if (m_Waiting.size() >= kMaxWaiting) {
            bRefused = true;
        } else {
            pLookup = std::allocate_shared<SHostLookupState>(SRuntimeHeapAllocator<SHostLookupState>());
            pLookup->sHost = key.first;
            pLookup->pfnResolve = pfnResolve;
            pLookup->nWaiters = 1;
            if (onEnd) pLookup->onEnd.push_back(std::move(onEnd));
            m_Waiting.push_back(pLookup);
            try {
                m_InFlight.emplace(std::move(key), pLookup);
            } catch (...) {
                m_Waiting.pop_back();
                throw;
            }
            // A thread for each lookup that no idle thread will take, up to the bound.
            if (m_Waiting.size() > size_t(m_nIdle) && m_nThreads < kMaxThreads) {
                if (StartSystemThread(&CHostResolver::ThreadEntry)) {
                    ++m_nThreads;
                } else if (m_nThreads == 0) {
                    // No thread at all: the lookup cannot run.
                    m_Waiting.pop_back();
                    m_InFlight.erase(Key(pLookup->sHost, pfnResolve));
                    pLookup.reset();
                    bRefused = true;
                }
            }
            if (pLookup) {
                if (ppJoined) *ppJoined = pLookup;
                m_WorkCame.notify_one();
            }
        }
    } catch (...) {
        return nullptr;  // out of memory: not resolved
    }
    if (bRefused) NoteRefusal(bChannel);
    return pLookup;
}

void CHostResolver::Leave(const std::shared_ptr<SHostLookupState>& pLookup) noexcept {
    if (!pLookup) return;
    Callbacks onEnd;    // let go after the lock: they may hold lookups too
    Callbacks retired;  // ended lookups' callbacks, let go here too
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        retired.swap(m_Retired);
        if (--pLookup->nWaiters > 0 || pLookup->bStarted) return;
        // Nobody waits for a lookup that has not started: it goes, and its room with it.
        auto it = std::find(m_Waiting.begin(), m_Waiting.end(), pLookup);
        if (it != m_Waiting.end()) m_Waiting.erase(it);
        auto found = m_InFlight.find(Key(pLookup->sHost, pLookup->pfnResolve));
        if (found != m_InFlight.end() && found->second == pLookup) m_InFlight.erase(found);
        onEnd = std::move(pLookup->onEnd);
        pLookup->onEnd.clear();
    }
}

bool CHostResolver::StartSystemThread(void* (*pfnEntry)(void*), pthread_t* pThread) noexcept {
    // A thread of the system's own, started on a function and this resolver: nothing is taken from
    // the allocator for it, so a thread that retires frees nothing either. (A std::thread keeps its
    // state on the heap and frees it as the thread ends; a retiring thread would then free into
    // the kernel heap at any moment, also while the process's kernel is being replaced or is gone.)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool bStarted =
        pthread_attr_setdetachstate(&attr, pThread ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_create(&thread, &attr, pfnEntry, this) == 0;
    (void)pthread_attr_destroy(&attr);
    if (bStarted && pThread) *pThread = thread;
    return bStarted;  // false: the system has no thread for us now
}

bool CHostResolver::SendLocked(const LookupRef& pLookup) noexcept {
    if (m_nWakeFd < 0) {
        m_nWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_nWakeFd < 0) return false;
    }
    try {
        m_ToSend.push_back(pLookup);
    } catch (...) {
        return false;
    }
    if (!m_bChannelRunning) {
        if (!StartSystemThread(&CHostResolver::ChannelEntry, &m_ChannelThread)) {
            m_ToSend.pop_back();
            return false;
        }
        m_bChannelRunning = true;
        m_bChannelJoinable = true;
    }
    ++m_nInFlight;
    const uint64_t nOne = 1;
    (void)!::write(m_nWakeFd, &nOne, sizeof(nOne));  // full only after 2^64 - 1 wakes unread
    return true;
}

void* CHostResolver::ThreadEntry(void* pResolver) noexcept {
    static_cast<CHostResolver*>(pResolver)->Serve();
    return nullptr;
}

void CHostResolver::Serve() noexcept {
    std::unique_lock<std::mutex> guard(m_Lock);
    for (;;) {
        ++m_nIdle;
        const bool bWork = m_WorkCame.wait_for(guard, std::chrono::milliseconds(kIdleRetireMs),
                                               [this] { return !m_Waiting.empty(); });
        --m_nIdle;
        if (!bWork) {
            --m_nThreads;
            return;
        }
        std::shared_ptr<SHostLookupState> pLookup = std::move(m_Waiting.front());
        m_Waiting.pop_front();
        pLookup->bStarted = true;
        ++m_nBusy;
        guard.unlock();

        const uint32_t nAddress = pLookup->pfnResolve(pLookup->sHost.c_str());

        guard.lock();
        EndLocked(guard, std::move(pLookup), nAddress);
        // Busy until here: nothing of the lookup is touched after this count falls.
        --m_nBusy;
    }
}

void CHostResolver::EndLocked(std::unique_lock<std::mutex>& guard, LookupRef pLookup, uint32_t nAddress) noexcept {
    // Later lookups of the name start afresh (a found address is kept by the callers' cache);
    // so nobody joins this one any more, and its list of listeners is complete.
    if (pLookup->bEnded) return;
    pLookup->bEnded = true;
    auto found = m_InFlight.find(Key(pLookup->sHost, pLookup->pfnResolve));
    if (found != m_InFlight.end() && found->second == pLookup) m_InFlight.erase(found);
    Callbacks onEnd = std::move(pLookup->onEnd);
    pLookup->onEnd.clear();
    guard.unlock();
    {
        std::lock_guard<std::mutex> ended(pLookup->lock);
        pLookup->bDone = true;
        pLookup->nAddress = nAddress;
    }
    pLookup->ended.notify_all();
    for (std::function<void()>& f : onEnd) f();
    pLookup.reset();  // the runtime heap's
    guard.lock();
    // The callbacks are the callers' memory: the next caller lets go of them. Without room
    // to keep them they are kept for good rather than freed here.
    try {
        m_Retired.reserve(m_Retired.size() + onEnd.size());
        for (std::function<void()>& f : onEnd) m_Retired.push_back(std::move(f));
    } catch (...) {
        // A list moved into the runtime heap and never destroyed (the move takes no memory).
        if (void* p = std::malloc(sizeof(Callbacks))) new (p) Callbacks(std::move(onEnd));
    }
    onEnd.clear();  // the moved-from callbacks hold nothing; the list is the runtime heap's
}

void* CHostResolver::ChannelEntry(void* pResolver) noexcept {
    static_cast<CHostResolver*>(pResolver)->ServeChannel();
    return nullptr;
}

void CHostResolver::OnAddresses(void* pArg, int nStatus, int, ares_addrinfo* pResult) noexcept {
    SQuery* pQuery = static_cast<SQuery*>(pArg);
    uint32_t nAddress = 0;
    if (nStatus == ARES_SUCCESS && pResult) {
        // The first IPv4 address, in the order the resolver sorted them.
        for (const ares_addrinfo_node* p = pResult->nodes; p; p = p->ai_next) {
            if (p->ai_family == AF_INET && p->ai_addr) {
                nAddress = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
                break;
            }
        }
    }
    if (pResult) ares_freeaddrinfo(pResult);
    CHostResolver* pResolver = pQuery->pResolver;
    --pQuery->pChannel->nSent;
    LookupRef pLookup = std::move(pQuery->pLookup);
    pQuery->~SQuery();
    std::free(pQuery);
    std::unique_lock<std::mutex> guard(pResolver->m_Lock);
    pResolver->EndLocked(guard, std::move(pLookup), nAddress);
    --pResolver->m_nInFlight;
}

void CHostResolver::ServeChannel() noexcept {
    static pthread_once_t s_Once = PTHREAD_ONCE_INIT;
    (void)pthread_once(&s_Once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
    SChannel channel;
    channel.nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::unique_lock<std::mutex> guard(m_Lock);
    if (channel.nEpoll >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_nWakeFd;
        if (::epoll_ctl(channel.nEpoll, EPOLL_CTL_ADD, m_nWakeFd, &event) != 0) {
            ::close(channel.nEpoll);
            channel.nEpoll = -1;
        }
    }
    std::vector<LookupRef, SRuntimeHeapAllocator<LookupRef>> batch;
    Clock::time_point tLastBusy = Clock::now();
    bool bMade = false;
    for (;;) {
        if (m_bChannelStop) {
            // The process stops (Close has ended every lookup for its callers): the names not yet
            // sent go, and those asked are cancelled as the channel goes (each answered on this
            // thread, its count falling).
            while (!m_ToSend.empty()) {
                LookupRef pLookup = std::move(m_ToSend.front());
                m_ToSend.pop_front();
                EndLocked(guard, std::move(pLookup), 0);
                --m_nInFlight;
            }
            guard.unlock();
            if (channel.pChannel) ares_destroy(channel.pChannel);
            if (channel.nEpoll >= 0) ::close(channel.nEpoll);
            guard.lock();
            m_bChannelStop = false;
            m_bChannelRunning = false;
            return;
        }
        // A channel of the configuration wanted, made again (by the tests) once nothing is in it;
        // one that could not be made is tried again when names come.
        const bool bRemake = !bMade || (!channel.pChannel && !m_ToSend.empty()) ||
                             (channel.nGeneration != m_nConfigGeneration && channel.nSent == 0);
        if (channel.nEpoll >= 0 && bRemake) {
            SChannelConfig config;
            try {
                config.sServer = m_sTestServer;
            } catch (...) {
                config.sServer.clear();
            }
            config.nTimeoutMs = m_nTestTimeoutMs;
            config.nTries = m_nTestTries;
            const uint64_t nGeneration = m_nConfigGeneration;
            guard.unlock();
            if (channel.pChannel) ares_destroy(channel.pChannel);
            channel.pChannel = nullptr;
            (void)MakeChannel(&channel, config);
            channel.nGeneration = nGeneration;
            bMade = true;
            guard.lock();
        }
        // The names to send: all of them, unless the channel waits to be made again.
        const bool bCurrent = channel.nGeneration == m_nConfigGeneration || !channel.pChannel;
        try {
            while (bCurrent && !m_ToSend.empty()) {
                batch.push_back(std::move(m_ToSend.front()));
                m_ToSend.pop_front();
            }
        } catch (...) {
            // No room for more now: the rest next round.
        }
        const Clock::time_point tNow = Clock::now();
        if (m_nInFlight > 0) tLastBusy = tNow;
        if (m_nInFlight == 0 && tNow - tLastBusy >= std::chrono::milliseconds(kIdleRetireMs)) {
            // Idle: the thread ends, and a new name starts another (with a fresh channel). Nobody
            // joins it: it lets go of itself.
            m_bChannelRunning = false;
            m_bChannelJoinable = false;
            (void)pthread_detach(pthread_self());
            guard.unlock();
            if (channel.pChannel) ares_destroy(channel.pChannel);
            if (channel.nEpoll >= 0) ::close(channel.nEpoll);
            return;
        }
        guard.unlock();

        for (LookupRef& pLookup : batch) {
            uint32_t nLiteral = 0;
            const bool bLiteral = ParseAddressLiteral(pLookup->sHost.c_str(), &nLiteral);
            SQuery* pQuery = nullptr;
            if (!bLiteral && !pLookup->sHost.empty() && channel.pChannel) {
                if (void* p = std::malloc(sizeof(SQuery))) pQuery = new (p) SQuery{pLookup, &channel, this};
            }
            if (!pQuery) {
                // An address written out, an empty name, or no channel (or memory) to ask with.
                guard.lock();
                EndLocked(guard, std::move(pLookup), bLiteral ? nLiteral : 0);
                --m_nInFlight;
                guard.unlock();
                continue;
            }
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_INET;
            ++channel.nSent;
            // The answer may come at once (the hosts file), on this thread.
            ares_getaddrinfo(channel.pChannel, pQuery->pLookup->sHost.c_str(), nullptr, &hints, &CHostResolver::OnAddresses,
                             pQuery);
        }
        batch.clear();

        // Sockets ready, the next query's time-out, a new name, or a second's look at the idle time.
        int nWaitMs = 1000;
        if (channel.pChannel) {
            timeval longest{1, 0};
            timeval next{};
            if (const timeval* p = ares_timeout(channel.pChannel, &longest, &next)) {
                nWaitMs = int(p->tv_sec * 1000 + (p->tv_usec + 999) / 1000);
            }
        }
        epoll_event events[64];
        const int nEvents = channel.nEpoll >= 0 ? ::epoll_wait(channel.nEpoll, events, 64, nWaitMs) : 0;
        if (channel.nEpoll < 0) ::usleep(useconds_t(nWaitMs) * 1000);  // no epoll: names fail, but in time
        for (int i = 0; i < nEvents; ++i) {
            const int nFd = events[i].data.fd;
            if (nFd == m_nWakeFd) {
                uint64_t nCount = 0;
                (void)!::read(m_nWakeFd, &nCount, sizeof(nCount));
                continue;
            }
            if (!channel.pChannel) continue;
            const uint32_t nReady = events[i].events;
            const bool bRead = (nReady & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
            const bool bWrite = (nReady & EPOLLOUT) != 0;
            ares_process_fd(channel.pChannel, bRead ? nFd : ARES_SOCKET_BAD, bWrite ? nFd : ARES_SOCKET_BAD);
        }
        if (channel.pChannel) ares_process_fd(channel.pChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        guard.lock();
    }
}

void CHostResolver::NoteRefusal(bool bChannel) noexcept {
    m_nRefused.fetch_add(1, std::memory_order_relaxed);
    int64_t nCount = 0;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_nRefusedUnreported;
        const Clock::time_point tNow = Clock::now();
        if (m_bReported && tNow - m_tLastReport < std::chrono::milliseconds(kRefusalLogMs)) return;
        m_bReported = true;
        m_tLastReport = tNow;
        nCount = m_nRefusedUnreported;
        m_nRefusedUnreported = 0;
    }
    try {
        const std::u16string room = bChannel ? Decimal(int64_t(kMaxInFlight)) + u" names in flight"
                                             : Decimal(kMaxThreads) + u" names resolved at once and " +
                                                   Decimal(int64_t(kMaxWaiting)) + u" waiting";
        WriteNetEvent(u"Name lookups: " + Decimal(nCount) + u" refused for lack of room (" + room +
                          u"): they failed at once; further refusals are counted here every " +
                          Decimal(kRefusalLogMs / 1000) + u" s",
                      2);
    } catch (...) {
        // Out of memory for the text: the count is lost, not the agent.
    }
}

bool CHostLookup::Start(const char* szHost, HostResolveFn pfnResolve, std::function<void()> onEnd) noexcept {
    Release();
    m_bCancelled.store(false);
    // The state is stored by the resolver, under its lock, before the lookup can end: the onEnd
    // may run on a resolver thread before Join has returned here, and whoever it wakes reads
    // this object's result.
    const bool bJoined = bool(CHostResolver::Instance().Join(szHost, pfnResolve, std::move(onEnd), &m_pState));
    m_bRefused = !bJoined && szHost && pfnResolve;
    return bJoined;
}

uint32_t CHostLookup::Wait(std::chrono::steady_clock::time_point tDeadline) noexcept {
    if (!m_pState) return 0;
    std::unique_lock<std::mutex> guard(m_pState->lock);
    (void)m_pState->ended.wait_until(guard, tDeadline, [this] { return m_pState->bDone || m_bCancelled.load(); });
    return m_pState->bDone && !m_bCancelled.load() ? m_pState->nAddress : 0;
}

void CHostLookup::Cancel() noexcept {
    m_bCancelled.store(true);
    if (!m_pState) return;
    // Under the lookup's lock, so a waiter between its test and its sleep cannot miss the wake.
    { std::lock_guard<std::mutex> guard(m_pState->lock); }
    m_pState->ended.notify_all();
}

bool CHostLookup::IsDone() noexcept {
    if (!m_pState) return false;
    std::lock_guard<std::mutex> guard(m_pState->lock);
    return m_pState->bDone;
}

uint32_t CHostLookup::Result() noexcept {
    if (!m_pState || m_bCancelled.load()) return 0;
    std::lock_guard<std::mutex> guard(m_pState->lock);
    return m_pState->bDone ? m_pState->nAddress : 0;
}

void CHostLookup::Release() noexcept {
    if (!m_pState) return;
    CHostResolver::Instance().Leave(m_pState);
    m_pState.reset();
}
