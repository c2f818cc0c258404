// FakeServices.h: a stand-in kernel for tests of building blocks that need only memory and a clock.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/Allocation.h"
#include "kernel/IOrlimServices.h"

// Serves memory from the runtime heap and time from a clock the test sets (or the steady clock),
// creates nothing, and counts its references like the real kernel. Install it with CFakeServicesScope.
class CFakeServices final : public IOrlimServices {
public:
    CFakeServices() { CObjectBinder::Bind(this, &m_nRefs); }

    void Destroy() override {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_OrlimServices || nId == IID_OrlimServices2) ? this : nullptr;
    }
    int32_t GetAvailablePhysicalMemory() override { return 0x7FFFFFFF; }
    int32_t GetAvailableMemory() override { return 0x7FFFFFFF; }
    int32_t GetCommittedMemory() override { return 0; }
    void AddSystemObjectBytes(int32_t) override {}
    void SubtractSystemObjectBytes(int32_t) override {}
    void* Alloc(int32_t nSize) override {
        ++m_nAllocs;
        return RuntimeHeapAlloc(nSize);
    }
    int32_t Free(void* p) override {
        if (p) ++m_nFrees;
        RuntimeHeapFree(p);
        return 0;
    }
    void* Realloc(void* p, int32_t nSize, bool bKeep) override;
    int32_t DisableFree() override { return 0; }
    void GetMemoryStatistics(char16_t* pBuffer, int32_t nCapacity, bool) override {
        if (pBuffer && nCapacity > 0) pBuffer[0] = 0;
    }
    int32_t SetOutOfMemoryHandler(IOutOfMemoryHandler*) override { return 0; }
    void* GetStartupData() override { return nullptr; }
    void CreateInstanceByName(IClassInfo** ppOut, InterfaceId, const char*, int32_t) override {
        if (ppOut) *ppOut = nullptr;
    }
    void DumpMemoryStatistics(IWideString** ppOut) override {
        if (ppOut) *ppOut = nullptr;
    }
    void LogReleaseStatistics(IWideString*) override {}
    void ReportOutOfMemory(bool, int32_t) override {}
    // The test's clock when one was set with SetTime, else the steady clock since construction.
    Time100ns GetTime() override {
        const Time100ns t = m_tFixed.load();
        if (t != TIME_UNSET) return t;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_tStart).count() / 100;
    }
    // Sleeps for real unless the clock is fixed; then advances the fixed clock instead.
    void Sleep(int32_t nMs) override {
        m_nSleptMs += nMs;
        if (m_tFixed.load() != TIME_UNSET) {
            m_tFixed += Time100ns(nMs) * kTimeUnitsPerMs;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
        }
    }
    void AddTickListener(ITickListener*) override {}
    void RemoveTickListener(ITickListener*) override {}
    IObject* CreateInstance(InterfaceId) override { return nullptr; }
    void RequestDelayedReleaseRun() override {}
    void DeletingDestructor(int32_t) override {}

    // Freezes the clock at t (TIME_UNSET returns to the steady clock).
    void SetTime(Time100ns t) { m_tFixed = t; }
    void Advance(Time100ns t) { m_tFixed += t; }

    std::atomic<int64_t> m_nAllocs{0};
    std::atomic<int64_t> m_nFrees{0};
    std::atomic<int64_t> m_nSleptMs{0};

private:
    int32_t m_nRefs = 0;
    std::atomic<Time100ns> m_tFixed{TIME_UNSET};
    std::chrono::steady_clock::time_point m_tStart = std::chrono::steady_clock::now();
};

inline void* CFakeServices::Realloc(void* p, int32_t nSize, bool) {
    IOrlimServices* pSaved = g_pServices;
    g_pServices = nullptr;  // KernelRealloc without a kernel: runtime heap
    void* pNew = KernelRealloc(p, nSize);
    g_pServices = pSaved;
    return pNew;
}

// Installs a fake kernel as g_pServices for the scope; the previous value comes back afterwards.
class CFakeServicesScope {
public:
    CFakeServicesScope() : m_pSaved(g_pServices) { g_pServices = &m_Services; }
    ~CFakeServicesScope() { g_pServices = m_pSaved; }
    CFakeServices& Services() { return m_Services; }

private:
    CFakeServices m_Services;
    IOrlimServices* m_pSaved;
};
