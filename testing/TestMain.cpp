// TestMain.cpp: the entry point of every test binary. Output leaves the process as it is written, so
// that when a test is killed (ctest's time-out, say) its log shows the last line the test reached.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

namespace {

// Pushes out, at each test's start and end and at each failure, whatever was written without a
// closing newline (a progress dot, a prompt), so it is not lost with the process.
class CFlushingListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { Flush(); }
    void OnTestPartResult(const ::testing::TestPartResult&) override { Flush(); }
    void OnTestEnd(const ::testing::TestInfo&) override { Flush(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { Flush(); }

private:
    static void Flush() {
        std::cout.flush();
        std::fflush(stdout);
        std::fflush(stderr);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything is written: stdout goes out line by line even into a file or a pipe (where the
    // C library would otherwise keep up to a buffer's worth), stderr at once. std::cout and
    // std::cerr write through these streams (they stay synchronised with stdio).
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new CFlushingListener);
    return RUN_ALL_TESTS();
}
