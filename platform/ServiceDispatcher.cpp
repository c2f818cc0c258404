// ServiceDispatcher.cpp: the service side of the stand-in.
#include "platform/ServiceDispatcher.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/CrashSignals.h"
#include "platform/XResult.h"
#include "platform/ServiceManager.h"

namespace {

// Controls queued at most; a manager sends one or two, so more are dropped as repeats.
constexpr int32_t kMaxQueuedControls = 16;

// The dispatcher's state, guarded by mx. Nothing here allocates: controls arrive on the console
// signal threads, which outlive the kernel whose allocator would serve them.
struct SDispatcherState {
    std::mutex mx;
    std::condition_variable cv;
    bool bRunning = false;
    bool bMainDone = false;
    int32_t rgControls[kMaxQueuedControls] = {};
    int32_t nFirst = 0;  // index of the oldest queued control
    int32_t nCount = 0;  // controls queued
    PfnServiceControl pfnHandler = nullptr;
    void* pHandlerContext = nullptr;
};

SDispatcherState& State() {
    static SDispatcherState s;
    return s;
}

const char* ServiceName() noexcept {
    const char* sz = std::getenv(kServiceNameVariable);
    return sz && *sz ? sz : nullptr;
}

}  // namespace

bool CServiceDispatcher::StartedAsService() noexcept { return ServiceName() != nullptr; }

int32_t CServiceDispatcher::Run(PfnServiceMain pfnMain, void* pContext) noexcept {
    if (!StartedAsService() || !pfnMain) return XRES_FAIL;
    SDispatcherState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mx);
        if (s.bRunning) return XRES_FAIL;
        s.bRunning = true;
        s.bMainDone = false;
        // Controls that came while the process was still starting stay queued: a stop sent right
        // after the start must not be lost.
    }
    std::thread main;
    try {
        main = std::thread([&s, pfnMain, pContext] {
            {
                // The service's main runs the whole application: its faults are reported like
                // those of every other thread, a stack overflow included.
                CThreadSignalStack signalStack;
                pfnMain(pContext);
            }
            std::lock_guard<std::mutex> lock(s.mx);
            s.bMainDone = true;
            s.cv.notify_all();
        });
    } catch (...) {
        std::lock_guard<std::mutex> lock(s.mx);
        s.bRunning = false;
        return XRES_FAIL;
    }
    std::unique_lock<std::mutex> lock(s.mx);
    for (;;) {
        // A control waits for the body to install its handler; once the body has returned no
        // handler is coming and the rest are dropped.
        s.cv.wait(lock, [&s] { return s.bMainDone || (s.nCount > 0 && s.pfnHandler); });
        if (s.nCount > 0 && s.pfnHandler) {
            const int32_t nControl = s.rgControls[s.nFirst];
            s.nFirst = (s.nFirst + 1) % kMaxQueuedControls;
            --s.nCount;
            PfnServiceControl pfn = s.pfnHandler;
            void* pHandlerContext = s.pHandlerContext;
            // The handler runs without the lock: it may report a status or deliver more.
            lock.unlock();
            if (pfn) pfn(nControl, pHandlerContext);
            lock.lock();
            continue;
        }
        if (s.bMainDone) break;
    }
    s.bRunning = false;
    s.pfnHandler = nullptr;
    s.pHandlerContext = nullptr;
    s.nFirst = 0;
    s.nCount = 0;
    lock.unlock();
    main.join();
    return XRES_OK;
}

int32_t CServiceDispatcher::RegisterControlHandler(PfnServiceControl pfnHandler, void* pContext) noexcept {
    SDispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mx);
    s.pfnHandler = pfnHandler;
    s.pHandlerContext = pContext;
    s.cv.notify_all();
    return XRES_OK;
}

bool CServiceDispatcher::DeliverControl(int32_t nControl) noexcept {
    SDispatcherState& s = State();
    // In a process started as a service a control may come before the dispatcher runs (the
    // manager stops a service as soon as it has started it): it is kept for Run.
    if (!StartedAsService()) return false;
    std::lock_guard<std::mutex> lock(s.mx);
    if (s.nCount < kMaxQueuedControls) {
        s.rgControls[(s.nFirst + s.nCount) % kMaxQueuedControls] = nControl;
        ++s.nCount;
    }
    s.cv.notify_all();
    return true;
}

int32_t CServiceDispatcher::SetStatus(int32_t nState) noexcept {
    const char* szName = ServiceName();
    if (!szName) return XRES_FAIL;
    try {
        SProcessIdentity self;
        (void)ReadProcessIdentity(CurrentProcessId(), self);
        CServiceStore store;
        return store.UpdateRun(szName, [&](SServiceRun& r) {
            r.process = self;
            r.nState = nState;
        });
    } catch (...) {
        return XRES_FAIL;
    }
}
