// SelfRestartTest.cpp: a requested restart of a program that runs as a service goes through the
// service-restart process and leaves this process running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/tests/AppTestSupport.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/IWinNTServiceUtils.h"
#include "platform/XResult.h"
#include "system/IAutoRestarter.h"
#include "system/SystemRegistration.h"

namespace {

class SelfRestartTest : public AppKernelTest {
protected:
    SelfRestartTest() { RegisterSystemClasses(); }
};

TEST_F(SelfRestartTest, AsAServiceStartsTheServiceRestartProcessAndReturns) {
    // A stand-in program that records the arguments it was started with.
    const std::string sStub = (m_State / "stub.sh").string();
    {
        std::ofstream out(sStub);
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n";
    }
    ASSERT_EQ(0, ::chmod(sStub.c_str(), 0755));

    TRef<IWinNTServiceUtils> pUtils;
    ASSERT_TRUE(CreateInstanceById(pUtils));
    ASSERT_EQ(XRES_OK, pUtils->SetServiceMode(true));
    TRef<IWinCommandLine> pCommandLine;
    ASSERT_TRUE(CreateInstanceById(pCommandLine));
    const char* rgArgs[] = {sStub.c_str(), "--settings=/tmp/x"};
    ASSERT_EQ(XRES_OK, pCommandLine->SetArgumentsA(2, rgArgs));
    TRef<IAutoRestarter> pRestarter;
    ASSERT_TRUE(CreateInstanceById(pRestarter));
    ASSERT_EQ(0, pRestarter->Enable(pCommandLine.Get(), nullptr, true));

    EXPECT_EQ(0, pRestarter->SelfRestart(false));  // a service returns from it

    const std::string sArgs = sStub + ".args";
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::access(sArgs.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(sArgs);
    std::stringstream text;
    text << in.rdbuf();
    // This test process is no installed service: its own name is empty.
    EXPECT_EQ("--service:name=\n--service:restart\n", text.str());

    EXPECT_EQ(0, pRestarter->Disable());
    EXPECT_EQ(XRES_OK, pUtils->SetServiceMode(false));
}

}  // namespace
