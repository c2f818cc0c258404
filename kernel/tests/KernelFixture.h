// KernelFixture.h: a real kernel for the duration of a test.
#pragma once
#include <gtest/gtest.h>

#include "core/CoreRegistration.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/KernelRegistration.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/OrlimServices.h"

// Binds the kernel's and the core library's classes, builds a kernel, publishes it as g_pServices
// and runs Init; Shutdown and unpublishes it at the
// end. Tests that measure the kernel's 4-s and 30-s periods speed its clock up (SpeedUp) instead
// of waiting for real.
class CKernelScope {
public:
    CKernelScope() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        m_pSaved = g_pServices;
        g_pServices = &m_Services;
        m_Services.Init();
    }
    ~CKernelScope() {
        if (!m_bShutDown) (void)m_Services.Shutdown(nullptr, 0);
        g_pServices = m_pSaved;
    }
    CKernelScope(const CKernelScope&) = delete;
    CKernelScope& operator=(const CKernelScope&) = delete;

    COrlimServices& Services() { return m_Services; }
    // Runs the kernel clock nSpeed/256 times real time (25600 is 100 times).
    void SpeedUp(int32_t nSpeed = 25600) { (void)m_Services.GetGlobalTimer()->SetSpeed(nSpeed); }
    // Moves the kernel clock forward by t.
    void Advance(Time100ns t) {
        IGlobalTimer* pTimer = m_Services.GetGlobalTimer();
        pTimer->SetTime(pTimer->GetTime() + t);
    }
    // The kernel's count once every bound shared class has its one cached instance: compare two
    // such counts around a test to find leaked objects, undisturbed by the caching factory taking
    // a shared instance for good the first time the test asks for one, and by the first kernel
    // tick (every 4 s of kernel time, so it may fall inside a slow test): its first run of the
    // delayed-release queue leaves the queue's containers holding one object more from then on.
    int32_t SettledRefCount() {
        if (!m_bSharedWarm) {
            m_bSharedWarm = true;
            for (const SClassRow& row : kClassRows) {
                if (row.nShareMode <= 0 || !FindClassConstructor(row.nId, row.nKind)) continue;
                IClassInfo* pInfo = nullptr;
                m_Services.Create(&pInfo, row.nId, row.nKind);
                if (pInfo) pInfo->Release();
            }
            TRef<IDelayedRelease> pDelayed;
            if (CreateInstanceById(pDelayed)) (void)pDelayed->ProcessDue();  // nothing is due yet
        }
        return m_Services.GetRefCount();
    }
    int32_t Shutdown(Time100ns tLimit = 0) {
        m_bShutDown = true;
        return m_Services.Shutdown(nullptr, tLimit);
    }

private:
    COrlimServices m_Services;
    IOrlimServices* m_pSaved = nullptr;
    bool m_bShutDown = false;
    bool m_bSharedWarm = false;
};

// A fixture with a kernel per test.
class KernelTest : public ::testing::Test {
protected:
    CKernelScope m_Kernel;
};
