// ServiceDispatcherTest.cpp: controls reach the service body's handler, also those sent while the
// process was still starting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/ServiceDispatcher.h"
#include "platform/ServiceManager.h"
#include "platform/XResult.h"

namespace {

// Names this process a service for the length of a test.
class ServiceDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* sz = std::getenv(kServiceNameVariable);
        m_bHadName = sz != nullptr;
        if (sz) m_sOldName = sz;
        ASSERT_EQ(0, ::setenv(kServiceNameVariable, "dispatcher-test", 1));
    }
    void TearDown() override {
        if (m_bHadName) {
            (void)::setenv(kServiceNameVariable, m_sOldName.c_str(), 1);
        } else {
            (void)::unsetenv(kServiceNameVariable);
        }
    }

private:
    bool m_bHadName = false;
    std::string m_sOldName;
};

struct SBody {
    std::atomic<int32_t> nControl{0};
    std::atomic<bool> bStop{false};
    int32_t nRegisterDelayMs = 0;
};

void OnControl(int32_t nControl, void* pContext) {
    auto* p = static_cast<SBody*>(pContext);
    p->nControl = nControl;
    p->bStop = true;
}

// The body installs its handler after a while, then runs until the stop arrives (at most 10 s).
void Body(void* pContext) {
    auto* p = static_cast<SBody*>(pContext);
    std::this_thread::sleep_for(std::chrono::milliseconds(p->nRegisterDelayMs));
    (void)CServiceDispatcher::RegisterControlHandler(&OnControl, p);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!p->bStop && std::chrono::steady_clock::now() < tEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)CServiceDispatcher::RegisterControlHandler(nullptr, nullptr);
}

TEST_F(ServiceDispatcherTest, StopSentBeforeTheDispatcherRunsReachesTheHandler) {
    // The manager may send SIGTERM as soon as the process exists, before the program has come to
    // its dispatcher: the stop is kept, not taken for a console close.
    SBody body;
    ASSERT_TRUE(CServiceDispatcher::DeliverControl(EServiceControl_Stop));
    ASSERT_EQ(XRES_OK, CServiceDispatcher::Run(&Body, &body));
    EXPECT_TRUE(body.bStop.load());
    EXPECT_EQ(EServiceControl_Stop, body.nControl.load());
}

TEST_F(ServiceDispatcherTest, StopSentBeforeTheHandlerIsInstalledWaitsForIt) {
    SBody body;
    body.nRegisterDelayMs = 100;
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)CServiceDispatcher::DeliverControl(EServiceControl_Stop);
    });
    ASSERT_EQ(XRES_OK, CServiceDispatcher::Run(&Body, &body));
    sender.join();
    EXPECT_TRUE(body.bStop.load());
}

TEST_F(ServiceDispatcherTest, ControlsLeftWhenTheBodyEndsDoNotReachTheNextRun) {
    // A body that never installs a handler: its control is dropped at the end of its run.
    ASSERT_TRUE(CServiceDispatcher::DeliverControl(EServiceControl_Shutdown));
    ASSERT_EQ(XRES_OK, CServiceDispatcher::Run([](void*) {}, nullptr));
    SBody body;
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)CServiceDispatcher::DeliverControl(EServiceControl_Stop);
    });
    ASSERT_EQ(XRES_OK, CServiceDispatcher::Run(&Body, &body));
    sender.join();
    EXPECT_EQ(EServiceControl_Stop, body.nControl.load());
}

TEST(ServiceDispatcherConsoleTest, OutsideAServiceNothingIsQueuedAndRunRefuses) {
    if (std::getenv(kServiceNameVariable)) GTEST_SKIP() << "the test runs as a service";
    EXPECT_FALSE(CServiceDispatcher::DeliverControl(EServiceControl_Stop));
    EXPECT_EQ(XRES_FAIL, CServiceDispatcher::Run([](void*) {}, nullptr));
}

}  // namespace
