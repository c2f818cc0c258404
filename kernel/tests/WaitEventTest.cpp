// WaitEventTest.cpp: the event held by value wakes a named wait, whichever comes first.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/IEvent.h"
#include "kernel/WaitEvent.h"
#include "kernel/tests/KernelFixture.h"

namespace {

using WaitEventTest = KernelTest;

TEST_F(WaitEventTest, ReturnsWhenSetFromAnotherThread) {
    for (bool bDirect : {false, true}) {
        SCOPED_TRACE(bDirect);
        CWaitEvent event;
        ASSERT_NE(nullptr, event.GetEvent());
        // The event remembers a Set that comes before the wait, so either order must return.
        std::thread setter([&] { (void)event.Set(); });
        const int32_t nResult = bDirect ? event.WaitNamedDirect("Test::Wait") : event.WaitNamed("Test::Wait");
        setter.join();
        EXPECT_EQ(EEventWait_Signalled, nResult);
    }
}

}  // namespace
