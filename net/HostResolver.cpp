// HostResolver.cpp: name lookups on threads of their own, bounded in number, with bounded waits.
#include "net/HostResolver.h"

#include <algorithm>
#include <new>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

#include "files/IXMLLog.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

// One lookup: shared by its resolver thread and every caller waiting for it.
// Kept in the C runtime's heap (with its name and list), so that a resolver thread that lets go
// of it last frees nothing of the kernel's.
struct SHostLookupState {
    RuntimeHeapString sHost;
    HostResolveFn pfnResolve = nullptr;
    int32_t nWaiters = 0;   // resolver lock
    bool bStarted = false;  // resolver lock: a thread has taken it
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

bool CHostResolver::WaitUntilIdle(int32_t nTimeoutMs) noexcept {
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    for (;;) {
        Callbacks retired;  // let go after the lock, on this (the caller's) thread
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_nBusy == 0 && m_Waiting.empty()) {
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
    bool bRefused = false;
    std::shared_ptr<SHostLookupState> pLookup;
    Callbacks retired;  // ended lookups' callbacks, let go here, after the lock
    try {
        Key key(szHost, pfnResolve);
        std::lock_guard<std::mutex> guard(m_Lock);
        retired.swap(m_Retired);
        auto it = m_InFlight.find(key);
        if (it != m_InFlight.end()) {
            if (onEnd) it->second->onEnd.push_back(std::move(onEnd));
            ++it->second->nWaiters;
            if (ppJoined) *ppJoined = it->second;
            return it->second;
        }
        if (m_Waiting.size() >= kMaxWaiting) {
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
                if (!StartThreadLocked() && m_nThreads == 0) {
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
    if (bRefused) NoteRefusal();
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

bool CHostResolver::StartThreadLocked() noexcept {
    // A thread of the system's own, started on a function and this resolver: nothing is taken from
    // the allocator for it, so a thread that retires frees nothing either. (A std::thread keeps its
    // state on the heap and frees it as the thread ends; a retiring thread would then free into
    // the kernel heap at any moment, also while the process's kernel is being replaced or is gone.)
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool bStarted = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                          pthread_create(&thread, &attr, &CHostResolver::ThreadEntry, this) == 0;
    (void)pthread_attr_destroy(&attr);
    if (!bStarted) return false;  // the system has no thread for us now; the running ones take the work
    ++m_nThreads;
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
        // Later lookups of the name start afresh (a found address is kept by the callers' cache);
        // so nobody joins this one any more, and its list of listeners is complete.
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
        // Busy until here: nothing of the lookup is touched after this count falls.
        --m_nBusy;
    }
}

void CHostResolver::NoteRefusal() noexcept {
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
        WriteNetEvent(u"Name lookups: " + Decimal(nCount) + u" refused for lack of room (" + Decimal(kMaxThreads) +
                   u" names resolved at once and " + Decimal(int64_t(kMaxWaiting)) +
                   u" waiting): they failed at once; further refusals are counted here every " +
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
