// StartupHooksTest.cpp: the kernel's start-up hooks do nothing and report success.
#include <gtest/gtest.h>

#include "kernel/StartupHooks.h"

TEST(StartupHooksTest, InitHooks) {
    InitHookEmpty();
    EXPECT_EQ(0, InitHookZero());
}
