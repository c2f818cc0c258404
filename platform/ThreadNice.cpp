// ThreadNice.cpp: setpriority/getpriority on single threads, and the process's base nice value
// with the offsets of the threads that have a priority of their own.
#include "platform/ThreadNice.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "platform/ProcessControl.h"
#include "platform/RuntimeHeapAllocator.h"
#include "platform/XResult.h"

namespace {
// Index 0 to 6 to nice value. The steps are wider at the ends, as the priorities they stand for
// are far from their neighbours (idle and time critical).
constexpr int32_t kNiceByIndex[CThreadNice::kIndexCount] = {19, 10, 5, 0, -5, -10, -20};

// A new thread may appear while the process's value is being given to every thread; the listing
// is repeated until it shows none, at most this often (a process that starts threads without end
// would otherwise hold the change for ever).
constexpr int32_t kMaxSweepPasses = 16;

int32_t Clamp(int64_t nNice) noexcept {
    return int32_t(std::clamp<int64_t>(nNice, CThreadNice::kHighest, CThreadNice::kLowest));
}

// The offsets live on the runtime heap: threads forget theirs as they end, which may be after the
// kernel that serves the program's own allocator has gone.
using OffsetMap = std::map<uint32_t, int32_t, std::less<uint32_t>, SRuntimeHeapAllocator<std::pair<const uint32_t, int32_t>>>;

// The process's priority. One mutex orders every change of the base, every recorded offset and
// every thread's start: a thread that starts while the base changes gives itself the new value
// or is listed (and set) by the change after it gave itself the old one.
struct SProcessPriority {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    bool bBaseKnown = false;  // guarded by mutex
    int32_t nBase = 0;        // guarded by mutex
    OffsetMap offsets;        // guarded by mutex; only threads whose offset is not 0
};

// Never destroyed: threads may end (and forget their offset) while the process exits.
SProcessPriority& Priority() noexcept {
    alignas(SProcessPriority) static unsigned char storage[sizeof(SProcessPriority)];
    static SProcessPriority* const p = new (storage) SProcessPriority();
    return *p;
}

class CPriorityLock {
public:
    CPriorityLock() noexcept { pthread_mutex_lock(&Priority().mutex); }
    ~CPriorityLock() { pthread_mutex_unlock(&Priority().mutex); }
    CPriorityLock(const CPriorityLock&) = delete;
    CPriorityLock& operator=(const CPriorityLock&) = delete;
};

// Under the lock.
int32_t BaseLocked() noexcept {
    SProcessPriority& r = Priority();
    if (!r.bBaseKnown) {
        // What the process was started with: the main thread's value (its id is the process id).
        errno = 0;
        int nNice = getpriority(PRIO_PROCESS, id_t(getpid()));
        if (nNice == -1 && errno != 0) {
            errno = 0;
            nNice = getpriority(PRIO_PROCESS, 0);
            if (nNice == -1 && errno != 0) nNice = 0;
        }
        r.nBase = Clamp(nNice);
        r.bBaseKnown = true;
    }
    return r.nBase;
}

int32_t OffsetLocked(uint32_t nThreadId) noexcept {
    const OffsetMap& offsets = Priority().offsets;
    const auto it = offsets.find(nThreadId);
    return it == offsets.end() ? 0 : it->second;
}

// Under the lock. False when there was no memory for the record (the offset is then applied
// this once but a later change of the base gives the thread the base alone).
bool RecordOffsetLocked(uint32_t nThreadId, int32_t nOffset) noexcept {
    OffsetMap& offsets = Priority().offsets;
    if (nOffset == 0) {
        offsets.erase(nThreadId);
        return true;
    }
    try {
        offsets[nThreadId] = nOffset;
        return true;
    } catch (...) {
        return false;
    }
}

// A thread that recorded its own offset forgets it when it ends, whoever started it.
struct SForgetAtExit {
    uint32_t nThreadId = 0;
    ~SForgetAtExit() {
        if (nThreadId) CThreadNice::ForgetThread(nThreadId);
    }
};
thread_local SForgetAtExit t_ForgetAtExit;

// Read while the program loads, on its main thread, before any thread of its own has changed
// a nice value.
[[maybe_unused]] const int32_t g_nBaseAtLoad = CThreadNice::ProcessNice();
}  // namespace

int32_t CThreadNice::NiceForIndex(int32_t nIndex) noexcept {
    if (uint32_t(nIndex) >= uint32_t(kIndexCount)) return 0;
    return kNiceByIndex[nIndex];
}

int32_t CThreadNice::IndexForNice(int32_t nNice) noexcept {
    for (int32_t i = 0; i < kIndexCount; ++i) {
        if (kNiceByIndex[i] <= nNice) return i;
    }
    return kIndexCount - 1;
}

int32_t CThreadNice::Set(uint32_t nThreadId, int32_t nNice) noexcept {
    // With PRIO_PROCESS and a thread id Linux changes that one thread, not the whole process.
    return setpriority(PRIO_PROCESS, id_t(nThreadId), nNice) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CThreadNice::Get(uint32_t nThreadId, int32_t* pnNice) noexcept {
    if (!pnNice) return XRES_INVALIDARG;
    // -1 is a valid nice value, so only errno tells a failure apart.
    errno = 0;
    const int nNice = getpriority(PRIO_PROCESS, id_t(nThreadId));
    if (nNice == -1 && errno != 0) return XRES_FAIL;
    *pnNice = nNice;
    return XRES_OK;
}

int32_t CThreadNice::SetCurrent(int32_t nNice) noexcept { return Set(uint32_t(gettid()), nNice); }

int32_t CThreadNice::GetCurrent(int32_t* pnNice) noexcept { return Get(uint32_t(gettid()), pnNice); }

int32_t CThreadNice::ProcessNice() noexcept {
    CPriorityLock lock;
    return BaseLocked();
}

int32_t CThreadNice::NiceWithOffset(int32_t nOffset) noexcept {
    CPriorityLock lock;
    return Clamp(int64_t(BaseLocked()) + nOffset);
}

int32_t CThreadNice::SetProcessNice(int32_t nNice) noexcept {
    // Listing the threads reads /proc, which a cancelled caller would leave at any read: it
    // must neither unwind out of this noexcept function nor stay away with the lock.
    int nOldCancelState = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &nOldCancelState);
    const int32_t nResult = SetProcessNiceUncancelled(nNice);
    pthread_setcancelstate(nOldCancelState, nullptr);
    return nResult;
}

int32_t CThreadNice::SetProcessNiceUncancelled(int32_t nNice) noexcept {
    CPriorityLock lock;
    SProcessPriority& r = Priority();
    (void)BaseLocked();
    r.nBase = Clamp(nNice);
    try {
        std::vector<int32_t> done;
        int32_t nResult = XRES_OK;
        for (int32_t nPass = 0; nPass < kMaxSweepPasses; ++nPass) {
            const std::vector<int32_t> ids = ThreadIdsOfThisProcess();
            if (ids.empty()) return XRES_FAIL;
            bool bNew = false;
            for (int32_t nId : ids) {
                if (std::find(done.begin(), done.end(), nId) != done.end()) continue;
                bNew = true;
                done.push_back(nId);
                const int32_t nThreadNice = Clamp(int64_t(r.nBase) + OffsetLocked(uint32_t(nId)));
                // A thread that ended since the listing (or is ending now) is no failure.
                if (Set(uint32_t(nId), nThreadNice) != XRES_OK && errno != ESRCH &&
                    ::access(("/proc/self/task/" + std::to_string(nId)).c_str(), F_OK) == 0)
                    nResult = XRES_FAIL;
            }
            if (!bNew) break;
        }
        return nResult;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CThreadNice::SetThreadOffset(uint32_t nThreadId, int32_t nOffset) noexcept {
    CPriorityLock lock;
    (void)RecordOffsetLocked(nThreadId, nOffset);
    return Set(nThreadId, Clamp(int64_t(BaseLocked()) + nOffset));
}

int32_t CThreadNice::SetCurrentOffset(int32_t nOffset) noexcept {
    const uint32_t nThreadId = uint32_t(gettid());
    if (nOffset != 0) t_ForgetAtExit.nThreadId = nThreadId;
    return SetThreadOffset(nThreadId, nOffset);
}

int32_t CThreadNice::ThreadOffset(uint32_t nThreadId) noexcept {
    CPriorityLock lock;
    return OffsetLocked(nThreadId);
}

int32_t CThreadNice::ApplyToCurrent() noexcept {
    const uint32_t nThreadId = uint32_t(gettid());
    CPriorityLock lock;
    return Set(nThreadId, Clamp(int64_t(BaseLocked()) + OffsetLocked(nThreadId)));
}

void CThreadNice::ForgetThread(uint32_t nThreadId) noexcept {
    CPriorityLock lock;
    Priority().offsets.erase(nThreadId);
}
