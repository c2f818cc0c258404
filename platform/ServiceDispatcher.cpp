// ServiceDispatcher.cpp: the service side of the stand-in.
#include "platform/ServiceDispatcher.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "kernel/XResult.h"
#include "platform/ServiceManager.h"

namespace {

// The dispatcher's state, guarded by mx.
struct SDispatcherState {
    std::mutex mx;
    std::condition_variable cv;
    bool bRunning = false;
    bool bMainDone = false;
    std::deque<int32_t> controls;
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
        s.controls.clear();
    }
    std::thread main;
    try {
        main = std::thread([&s, pfnMain, pContext] {
            pfnMain(pContext);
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
        s.cv.wait(lock, [&s] { return s.bMainDone || !s.controls.empty(); });
        if (!s.controls.empty()) {
            const int32_t nControl = s.controls.front();
            s.controls.pop_front();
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
    lock.unlock();
    main.join();
    return XRES_OK;
}

int32_t CServiceDispatcher::RegisterControlHandler(PfnServiceControl pfnHandler, void* pContext) noexcept {
    SDispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mx);
    s.pfnHandler = pfnHandler;
    s.pHandlerContext = pContext;
    return XRES_OK;
}

bool CServiceDispatcher::DeliverControl(int32_t nControl) noexcept {
    SDispatcherState& s = State();
    std::lock_guard<std::mutex> lock(s.mx);
    if (!s.bRunning) return false;
    try {
        s.controls.push_back(nControl);
    } catch (...) {
        return false;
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
