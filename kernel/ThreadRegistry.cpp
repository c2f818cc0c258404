// ThreadRegistry.cpp: registration of thread objects and the shutdown wait.
#include "kernel/ThreadRegistry.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kernel/GlobalTimer.h"
#include "kernel/Win32Event.h"

CThreadRegistry::CThreadRegistry() noexcept {
    // Made directly rather than through the kernel: the registry exists while the kernel is still
    // being built, and tests run it under stand-in kernels that create nothing.
    m_pWaitEvent = TRef<IEvent>(new (std::nothrow) CWin32Event());
}

IObject* CThreadRegistry::QueryInterface(InterfaceId nId) {
    if (nId == IID_ThreadRegistry || nId == IID_Object) return Iface<IThreadRegistry>();
    return nullptr;
}

int32_t CThreadRegistry::Register(IOSThread* pThread) {
    if (!pThread) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    try {
        m_Threads.push_back(pThread);
        try {
            m_Names.push_back(nullptr);
        } catch (...) {
            m_Threads.pop_back();  // keep the arrays parallel
            throw;
        }
    } catch (...) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CThreadRegistry::SetName(IOSThread* pThread, const char* szName) {
    CAutoLock lock(ObjectLock());
    const auto it = std::find(m_Threads.begin(), m_Threads.end(), pThread);
    if (it == m_Threads.end()) return XRES_FAIL;
    m_Names[size_t(it - m_Threads.begin())] = szName;
    return XRES_OK;
}

int32_t CThreadRegistry::Unregister(IOSThread* pThread) {
    CAutoLock lock(ObjectLock());
    const auto it = std::find(m_Threads.begin(), m_Threads.end(), pThread);
    if (it == m_Threads.end()) return XRES_FAIL;
    const ptrdiff_t nIndex = it - m_Threads.begin();
    m_Threads.erase(it);
    m_Names.erase(m_Names.begin() + nIndex);
    return XRES_OK;
}

size_t CThreadRegistry::Count() noexcept {
    CAutoLock lock(ObjectLock());
    return m_Threads.size();
}

int32_t CThreadRegistry::WaitUntilEmpty(void* /*pContext*/, Time100ns tTimeout) {
    // The kernel clock, so a sped-up kernel timer shortens the wait too. Without a kernel the
    // registry's own monotonic clock stands in.
    CWin32Clock clockStandIn;
    auto now = [&clockStandIn]() -> Time100ns {
        IOrlimServices* pServices = g_pServices;
        return pServices ? pServices->GetTime() : clockStandIn.GetTime();
    };
    const Time100ns tStart = now();
    for (;;) {
        if (Count() == 0) return XRES_OK;
        if (m_pWaitEvent) {
            (void)m_pWaitEvent->Wait(kPollMs);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        const Time100ns tElapsed = now() - tStart;
        if ((tTimeout != 0 && tElapsed > tTimeout) || tElapsed > kMaxWait) break;
    }
    return Count() == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CThreadRegistry::Sync() {
    CAutoLock lock(ObjectLock());
    return XRES_OK;
}
