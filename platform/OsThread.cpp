// OsThread.cpp: held creation, timed joins and names of POSIX threads.
#include "platform/OsThread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/CrashSignals.h"
#include "platform/Deadline.h"
#include "platform/RuntimeHeapAllocator.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"

namespace {
// How far a held thread may go.
enum EGate : int32_t {
    EGate_Held = 0,       // waiting for Resume
    EGate_Released = 1,   // may run its routine
    EGate_Abandoned = 2,  // its object went away before Resume: end without running the routine
};

// Locks a pthread mutex for a scope and unlocks it on every way out, including the unwinding of a
// cancelled thread (a cancelled condition wait re-acquires the mutex before the thread unwinds).
class CPthreadLock {
public:
    explicit CPthreadLock(pthread_mutex_t& m) noexcept : m_m(m) { pthread_mutex_lock(&m_m); }
    ~CPthreadLock() { pthread_mutex_unlock(&m_m); }
    CPthreadLock(const CPthreadLock&) = delete;
    CPthreadLock& operator=(const CPthreadLock&) = delete;

private:
    pthread_mutex_t& m_m;
};
}  // namespace

// What the thread and its object share. Counted: one reference for the object (while it owns the
// thread) and one for the thread itself, dropped as its last act. The block lives on the runtime
// heap, not the program's allocator: a detached thread may drop the last reference after the
// kernel that served the program's memory is gone.
struct COsThread::SThreadState {
    static SThreadState* New() noexcept {
        void* p = std::malloc(sizeof(SThreadState));
        return p ? new (p) SThreadState : nullptr;
    }
    static void Delete(SThreadState* p) noexcept {
        p->~SThreadState();
        std::free(p);
    }

    std::atomic<int32_t> nRefs{2};
    pthread_t hThread{};
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // on CLOCK_MONOTONIC; signals the id, the gate and the end
    // Guarded by mutex:
    int32_t eGate = EGate_Held;
    bool bIdKnown = false;
    bool bEnded = false;  // set once the routine has returned or the thread unwound
    uint32_t nThreadId = 0;
    // Set before the thread starts, read-only afterwards:
    PfnRoutine pfnRoutine = nullptr;
    void* pContext = nullptr;

    bool Init() noexcept {
        if (pthread_mutex_init(&mutex, nullptr) != 0) return false;
        pthread_condattr_t attr;
        bool bCond = false;
        if (pthread_condattr_init(&attr) == 0) {
            bCond = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&cond, &attr) == 0;
            pthread_condattr_destroy(&attr);
        }
        if (!bCond) pthread_mutex_destroy(&mutex);
        return bCond;
    }
    void AddRef() noexcept { nRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (nRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
        Delete(this);
    }
};

namespace {
using SThreadState = COsThread::SThreadState;

// Drops one reference to a state block at the end of a scope.
class CStateRef {
public:
    explicit CStateRef(SThreadState* p) noexcept : m_p(p) {}
    ~CStateRef() { m_p->Release(); }
    CStateRef(const CStateRef&) = delete;
    CStateRef& operator=(const CStateRef&) = delete;

private:
    SThreadState* m_p;
};

// The thread's last act, on a normal return and on cancellation alike: tell the joiners it has
// ended and drop its reference. Nothing touches the state (or the object) after this.
class CThreadEndGuard {
public:
    explicit CThreadEndGuard(SThreadState* p) noexcept : m_p(p) {}
    ~CThreadEndGuard() {
        // The id may go to another thread once this one is gone: its priority offset goes first.
        if (m_p->bIdKnown) CThreadNice::ForgetThread(m_p->nThreadId);
        {
            CPthreadLock lock(m_p->mutex);
            m_p->bEnded = true;
            pthread_cond_broadcast(&m_p->cond);
        }
        m_p->Release();
    }
    CThreadEndGuard(const CThreadEndGuard&) = delete;
    CThreadEndGuard& operator=(const CThreadEndGuard&) = delete;

private:
    SThreadState* m_p;
};

// The start routine of every thread. Not noexcept: a cancelled thread unwinds through it.
void* ThreadMain(void* pParam) {
    SThreadState* pState = static_cast<SThreadState*>(pParam);
    CThreadEndGuard guard(pState);
    {
        CPthreadLock lock(pState->mutex);
        pState->nThreadId = uint32_t(gettid());
        pState->bIdKnown = true;
        pthread_cond_broadcast(&pState->cond);
    }
    // The thread took its creator's nice value; it gives itself the process's priority (plus an
    // offset of its own, should one be recorded already) before its routine runs. Not before its
    // id is told: the creator may hold locks that a change of the priority under way waits for.
    (void)CThreadNice::ApplyToCurrent();
    bool bRun = false;
    {
        CPthreadLock lock(pState->mutex);
        while (pState->eGate == EGate_Held) pthread_cond_wait(&pState->cond, &pState->mutex);
        bRun = pState->eGate == EGate_Released;
    }
    if (bRun) {
        // Every thread reports its own faults: a stack overflow needs a stack of its own for the
        // crash handler, given here for the routine's whole run and freed before the end is told.
        CThreadSignalStack signalStack;
        (void)pState->pfnRoutine(pState->pContext);
    }
    // The routine has returned: what is left of a detached thread (its end's books, its
    // thread-local destructors) may run after the kernel is gone, and takes nothing of its memory.
    UseRuntimeHeapOnThisThread();
    return nullptr;
}

// Lets go of a thread whose object no longer owns it: detaches it, ends it before its routine when
// it was never resumed, and drops the object's reference.
void LetGo(SThreadState* pState, bool bCancel) noexcept {
    {
        CPthreadLock lock(pState->mutex);
        if (pState->eGate == EGate_Held) {
            pState->eGate = EGate_Abandoned;
            pthread_cond_broadcast(&pState->cond);
        } else if (bCancel && !pState->bEnded) {
            pthread_cancel(pState->hThread);
        }
    }
    pthread_detach(pState->hThread);
    pState->Release();
}
}  // namespace

COsThread::~COsThread() { (void)Detach(); }

int32_t COsThread::Create(PfnRoutine pfnRoutine, void* pContext) noexcept {
    if (!pfnRoutine) return XRES_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pState) return XRES_EXISTS;
    SThreadState* pState = SThreadState::New();
    if (!pState) return XRES_FAIL;
    if (!pState->Init()) {
        SThreadState::Delete(pState);
        return XRES_FAIL;
    }
    pState->pfnRoutine = pfnRoutine;
    pState->pContext = pContext;
    if (pthread_create(&pState->hThread, nullptr, &ThreadMain, pState) != 0) {
        pState->nRefs.store(1);
        pState->Release();
        return XRES_FAIL;
    }
    {
        // The id wait is short and must not be a cancellation point inside this noexcept method.
        int nOldState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &nOldState);
        {
            CPthreadLock stateLock(pState->mutex);
            while (!pState->bIdKnown) pthread_cond_wait(&pState->cond, &pState->mutex);
        }
        pthread_setcancelstate(nOldState, nullptr);
    }
    m_pState = pState;
    return XRES_OK;
}

int32_t COsThread::Resume() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pState) return XRES_FAIL;
    CPthreadLock stateLock(m_pState->mutex);
    if (m_pState->eGate != EGate_Held) return XRES_FAIL;
    m_pState->eGate = EGate_Released;
    pthread_cond_broadcast(&m_pState->cond);
    return XRES_OK;
}

int32_t COsThread::SetName(const char* szName) noexcept {
    if (!szName) return XRES_INVALIDARG;
    char szCut[16];
    CutName(szName, szCut);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pState) return XRES_FAIL;
    CPthreadLock stateLock(m_pState->mutex);
    // A thread that has ended may have given its id to another thread already.
    if (m_pState->bEnded) return XRES_FAIL;
    return pthread_setname_np(m_pState->hThread, szCut) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t COsThread::SetNiceOffset(int32_t nOffset) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pState) return XRES_FAIL;
    // Under the state's mutex the thread cannot pass its end mark, so its id is still its own
    // (and the offset recorded now is forgotten at that mark).
    CPthreadLock stateLock(m_pState->mutex);
    if (m_pState->bEnded) return XRES_FAIL;
    return CThreadNice::SetThreadOffset(m_pState->nThreadId, nOffset);
}

bool COsThread::HasThread() const noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pState != nullptr;
}

bool COsThread::IsCurrent() const noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pState && pthread_equal(m_pState->hThread, pthread_self());
}

uint32_t COsThread::ThreadId() const noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pState ? m_pState->nThreadId : 0;
}

int32_t COsThread::Join(int32_t nMs) {
    SThreadState* pState = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_pState) return XRES_OK;
        if (pthread_equal(m_pState->hThread, pthread_self())) return XRES_FAIL;
        pState = m_pState;
        pState->AddRef();  // keeps the block while we wait without m_mutex
    }
    CStateRef ref(pState);
    {
        const timespec tsDeadline = nMs > 0 ? MonotonicDeadlineAfter(nMs) : timespec{};
        CPthreadLock stateLock(pState->mutex);
        while (!pState->bEnded) {
            if (nMs == 0) return XRES_TIMEOUT;
            const int nError = nMs < 0 ? pthread_cond_wait(&pState->cond, &pState->mutex)
                                       : pthread_cond_timedwait(&pState->cond, &pState->mutex, &tsDeadline);
            if (nError == ETIMEDOUT) {
                if (pState->bEnded) break;
                return XRES_TIMEOUT;
            }
            if (nError != 0) return XRES_FAIL;
        }
    }
    // The thread has passed its end mark; reap it unless another joiner (or Detach) took it first.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pState != pState) return XRES_OK;
    if (pthread_join(pState->hThread, nullptr) != 0) return XRES_FAIL;
    m_pState = nullptr;
    pState->Release();  // the object's reference
    return XRES_OK;
}

COsThread::SThreadState* COsThread::TakeState() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    SThreadState* pState = m_pState;
    m_pState = nullptr;
    return pState;
}

int32_t COsThread::Detach() noexcept {
    if (SThreadState* pState = TakeState()) LetGo(pState, false);
    return XRES_OK;
}

int32_t COsThread::Cancel() noexcept {
    if (SThreadState* pState = TakeState()) LetGo(pState, true);
    return XRES_OK;
}

uint32_t COsThread::CurrentThreadId() noexcept { return uint32_t(gettid()); }

int32_t COsThread::SetCurrentName(const char* szName) noexcept {
    if (!szName) return XRES_INVALIDARG;
    char szCut[16];
    CutName(szName, szCut);
    return pthread_setname_np(pthread_self(), szCut) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t COsThread::GetCurrentName(char* szOut, int32_t nCapacity) noexcept {
    if (!szOut || nCapacity <= 0) return XRES_INVALIDARG;
    // The system wants room for 16 bytes; a smaller buffer gets the name cut to fit.
    char szName[16] = {};
    if (pthread_getname_np(pthread_self(), szName, sizeof(szName)) != 0) {
        szOut[0] = 0;
        return XRES_FAIL;
    }
    szName[15] = 0;
    size_t nCopy = std::min(strlen(szName), size_t(nCapacity - 1));
    // A cut never splits a UTF-8 character: szName[nCopy] is the first byte left out.
    while (nCopy > 0 && (static_cast<unsigned char>(szName[nCopy]) & 0xC0) == 0x80) --nCopy;
    memcpy(szOut, szName, nCopy);
    szOut[nCopy] = 0;
    return XRES_OK;
}

void COsThread::CutName(const char* szName, char* szOut) noexcept {
    size_t n = szName ? strnlen(szName, 16) : 0;
    if (n > 15) {
        n = 15;
        // szName[15] is the first byte left out; when it continues a UTF-8 character, the whole
        // character goes.
        while (n > 0 && (static_cast<unsigned char>(szName[n]) & 0xC0) == 0x80) --n;
    }
    if (n > 0) memcpy(szOut, szName, n);
    szOut[n] = 0;
}

bool StartBareThread(void* (*pfnEntry)(void*), void* pArg, pthread_t* pJoinable) noexcept {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool bStarted =
        pthread_attr_setdetachstate(&attr, pJoinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_create(&thread, &attr, pfnEntry, pArg) == 0;
    (void)pthread_attr_destroy(&attr);
    if (bStarted && pJoinable) *pJoinable = thread;
    return bStarted;
}
