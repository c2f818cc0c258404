// ConsoleOutputTest.cpp: standard output that nobody reads, the service log a service keeps
// itself, and the log opened without following what is planted at its name.
#include "platform/ConsoleOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads what the descriptor holds now, without waiting.
std::string Drain(int fd) {
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string s;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        s.append(buffer, size_t(n));
    }
    return s;
}

// Points standard output (the test's own console is kept aside) at another descriptor for the
// object's life.
class CStandardOutputOn {
public:
    explicit CStandardOutputOn(int fd) : m_fdSaved(dup(1)) {
        std::fflush(stdout);
        (void)dup2(fd, 1);
        ResetConsoleOutput();
    }
    ~CStandardOutputOn() {
        (void)dup2(m_fdSaved, 1);
        close(m_fdSaved);
        ResetConsoleOutput();
    }

private:
    int m_fdSaved;
};

// A pipe and a socket whose reader reads nothing: writes past what they hold return at once, the
// bytes that did not fit are dropped and counted, and once the reader reads again the next write
// says how many were lost before its own bytes.
TEST(ConsoleOutputTest, UnreadPipeOrSocketDropsWhatItCannotTakeAndSaysSoLater) {
    struct SCase {
        const char* szWhat;
        bool bSocket;
    };
    for (const SCase& c : {SCase{"pipe", false}, SCase{"socket", true}}) {
        SCOPED_TRACE(c.szWhat);
        int fds[2] = {-1, -1};
        ASSERT_EQ(0, c.bSocket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe2(fds, O_CLOEXEC));
        const int fdRead = fds[0];
        const int fdWrite = fds[1];
        const std::string sLine(1000, 'x');
        constexpr int kLines = 4000;  // 4 MB: far more than a pipe or a socket holds
        // Gathered while standard output is the unread end and judged after (a failure is printed
        // on standard output).
        bool bReturned = false, bWritten = false;
        int32_t nAfter = XRES_FAIL, nAgain = XRES_FAIL;
        std::string sTaken, sNext, sLast;
        {
            CStandardOutputOn redirect(fdWrite);
            auto writes = std::async(std::launch::async, [&] {
                for (int i = 0; i < kLines; ++i) {
                    if (WriteConsole(1, (sLine + "\n").data(), int32_t(sLine.size() + 1)) != XRES_OK) return false;
                }
                return true;
            });
            bReturned = writes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            // A writer that waits is let go on, so that the test can end.
            while (!bReturned && writes.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) (void)Drain(fdRead);
            bWritten = writes.get();
            sTaken += Drain(fdRead);
            nAfter = WriteConsole(1, "after\n", 6);
            sNext = Drain(fdRead);
            nAgain = WriteConsole(1, "again\n", 6);
            sLast = Drain(fdRead);
        }
        ASSERT_TRUE(bReturned) << "the writes waited for a reader";
        EXPECT_TRUE(bWritten);
        ASSERT_GT(sTaken.size(), 0u);
        ASSERT_LT(sTaken.size(), size_t(kLines) * 1001u);
        const size_t nDropped = size_t(kLines) * 1001u - sTaken.size();
        EXPECT_EQ(XRES_OK, nAfter);
        const std::string sNote =
            "[console: " + std::to_string(nDropped) + " bytes were dropped: the output was not read in time]\nafter\n";
        // A line cut short is ended before the note.
        EXPECT_TRUE(sNext == sNote || sNext == "\n" + sNote) << sNext;
        EXPECT_EQ(sTaken.back() == '\n', sNext == sNote) << sNext;
        EXPECT_EQ(XRES_OK, nAgain);
        EXPECT_EQ("again\n", sLast);
        close(fds[0]);
        close(fds[1]);
    }
}

// A reader that is late but reads (a busy machine, a reader thread not scheduled for a while)
// loses nothing: the writer waits a moment for room before it drops anything.
TEST(ConsoleOutputTest, ALateReaderThatReadsAgainLosesNothing) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    const std::string sLine(1000, 'y');
    constexpr int kLines = 1000;  // 1 MB: many times what the pipe holds
    std::string sRead;
    bool bWritten = false;
    {
        CStandardOutputOn redirect(fds[1]);
        auto reads = std::async(std::launch::async, [&] {
            std::string s;
            char buffer[65536];
            // Late: the pipe fills and the writer meets it full before the first read.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            while (s.size() < size_t(kLines) * 1001u) {
                const ssize_t n = read(fds[0], buffer, sizeof(buffer));
                if (n <= 0) break;
                s.append(buffer, size_t(n));
                // A slow reader: a pause after each piece.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return s;
        });
        bWritten = true;
        for (int i = 0; i < kLines && bWritten; ++i) {
            bWritten = WriteConsole(1, (sLine + "\n").data(), int32_t(sLine.size() + 1)) == XRES_OK;
        }
        close(fds[1]);
        fds[1] = -1;
        ASSERT_EQ(std::future_status::ready, reads.wait_for(std::chrono::seconds(60)));
        sRead = reads.get();
    }
    close(fds[0]);
    EXPECT_TRUE(bWritten);
    EXPECT_EQ(size_t(kLines) * 1001u, sRead.size());
    EXPECT_EQ(std::string::npos, sRead.find("[console:"));
}

class ServiceLogTest : public ::testing::Test {
protected:
    void SetUp() override { m_Folder = MakeTestTempFolder("service-log-"); ASSERT_FALSE(m_Folder.empty()); }
    void TearDown() override {
        std::error_code error;
        fs::remove_all(m_Folder, error);
    }
    fs::path Path(const char* szName) const { return fs::path(m_Folder) / szName; }

    std::string m_Folder;
};

// Writes to a service log keep its bound themselves: past it the file is kept as ".1" and a new one
// made; a log moved away meanwhile (by its supervisor, an operator) is made anew at its name.
TEST_F(ServiceLogTest, ServiceLogIsStartedAnewPastItsBoundAndMadeAgainWhenMoved) {
    const std::string sLog = Path("svc.log").string();
    const int fd = OpenAppendNoFollow(sLog);
    ASSERT_GE(fd, 0);
    const int fdSavedError = dup(2);
    {
        CStandardOutputOn redirect(fd);
        (void)dup2(fd, 2);
        close(fd);
        ASSERT_EQ(XRES_OK, UseServiceLog(sLog, 1000));
        const std::string sPiece(600, 'a');
        for (int i = 0; i < 3; ++i) ASSERT_EQ(XRES_OK, WriteConsole(1, sPiece.data(), int32_t(sPiece.size())));
        // The bound is looked at before each write: the first two pieces are past it together.
        EXPECT_EQ(1200u, fs::file_size(sLog + ".1"));
        EXPECT_EQ(600u, fs::file_size(sLog));
        ASSERT_EQ(XRES_OK, WriteConsole(2, "e\n", 2));  // standard error follows the new file too
        EXPECT_EQ(602u, fs::file_size(sLog));

        fs::rename(sLog, Path("moved.log"));
        ASSERT_EQ(XRES_OK, WriteConsole(1, "new\n", 4));
        EXPECT_EQ("new\n", ReadFile(sLog));
        EXPECT_EQ(602u, fs::file_size(Path("moved.log")));
    }
    (void)dup2(fdSavedError, 2);
    close(fdSavedError);
}

// Standard output that is not the named file is left alone.
TEST_F(ServiceLogTest, ServiceLogIsRefusedWhenStandardOutputIsAnotherFile) {
    const int fd = OpenAppendNoFollow(Path("other.log").string());
    ASSERT_GE(fd, 0);
    CStandardOutputOn redirect(fd);
    close(fd);
    EXPECT_EQ(XRES_FAIL, UseServiceLog(Path("svc.log").string(), 1000));
    EXPECT_FALSE(fs::exists(Path("svc.log")));
}

// Whatever is planted at the log's name is moved aside as it is, never written through: the new
// file is a regular one made here, and what a link points to keeps its bytes and mode.
TEST_F(ServiceLogTest, WhatIsPlantedAtTheLogsNameIsMovedAsideNotWrittenThrough) {
    enum EPlant { ELinkToFile, EDanglingLink, ELinkToFolder, EFifo, EFolder };
    struct SCase {
        const char* szWhat;
        EPlant ePlant;
    };
    const SCase cases[] = {{"link to a file", ELinkToFile},
                           {"dangling link", EDanglingLink},
                           {"link to a folder", ELinkToFolder},
                           {"FIFO", EFifo},
                           {"folder", EFolder}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const fs::path log = Path("planted.log");
        const fs::path aside = Path("planted.log.aside");
        const fs::path target = Path("target");
        std::error_code error;
        for (const fs::path& p : {log, aside, target}) fs::remove_all(p, error);
        switch (c.ePlant) {
            case ELinkToFile:
                std::ofstream(target) << "root only";
                fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
                fs::create_symlink(target, log);
                break;
            case EDanglingLink:
                fs::create_symlink(target, log);
                break;
            case ELinkToFolder:
                fs::create_directory(target);
                fs::create_directory_symlink(target, log);
                break;
            case EFifo:
                ASSERT_EQ(0, mkfifo(log.c_str(), 0600));
                break;
            case EFolder:
                fs::create_directory(log);
                break;
        }
        std::string sMovedAsideAs;
        const int fd = OpenAppendNoFollow(log.string(), &sMovedAsideAs);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(aside.string(), sMovedAsideAs);
        ASSERT_EQ(3, write(fd, "ok\n", 3));
        close(fd);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
        EXPECT_EQ("ok\n", ReadFile(log));
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        if (c.ePlant == ELinkToFile) {
            EXPECT_EQ("root only", ReadFile(target));
            EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(target).permissions() & fs::perms::all);
        }
        if (c.ePlant == EDanglingLink) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        }
        if (c.ePlant == ELinkToFolder) {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
    // A regular file is appended to, and a missing one made with the owner's and group's rights.
    const fs::path plain = Path("plain.log");
    std::ofstream(plain) << "before\n";
    int fd = OpenAppendNoFollow(plain.string());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(6, write(fd, "after\n", 6));
    close(fd);
    EXPECT_EQ("before\nafter\n", ReadFile(plain));
    fd = OpenAppendNoFollow(Path("new.log").string());
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(0, stat(Path("new.log").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0007);  // 0640, less the umask
}

// A log past its bound is started anew only while its name still names the open file.
// A second plant of another kind, whose ".aside" name is taken by the first in a way a rename
// cannot replace (a folder onto a link, a link onto a folder that holds files), still goes aside,
// under a name of its own, and the log is written: it never stays unopenable.
TEST_F(ServiceLogTest, ASecondPlantGoesAsideUnderANameOfItsOwnWhenTheFirstHoldsTheAsideName) {
    const fs::path log = Path("twice.log");
    const fs::path aside = Path("twice.log.aside");
    const std::vector<std::function<void()>> plants = {
        [&] { fs::create_symlink(Path("nowhere"), log); },
        [&] {
            fs::create_directory(log);
            std::ofstream(log / "inside") << "kept";
        },
        [&] { fs::create_symlink(Path("nowhere"), log); },
    };
    std::vector<std::string> names;
    for (size_t n = 0; n < plants.size(); ++n) {
        SCOPED_TRACE(n);
        plants[n]();
        std::string sMovedAsideAs;
        const int fd = OpenAppendNoFollow(log.string(), &sMovedAsideAs);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
        EXPECT_EQ(0u, sMovedAsideAs.rfind(aside.string(), 0)) << sMovedAsideAs;
        names.push_back(sMovedAsideAs);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
        fs::remove(log);
    }
    EXPECT_EQ(aside.string(), names[0]);
    EXPECT_NE(aside.string(), names[1]);
    EXPECT_EQ("kept", ReadFile(fs::path(names[1]) / "inside"));
}

TEST_F(ServiceLogTest, RotationLeavesALogAloneThatIsNoLongerAtItsName) {
    const std::string sLog = Path("r.log").string();
    const int fd = OpenAppendNoFollow(sLog);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(20, write(fd, "01234567890123456789", 20));
    EXPECT_EQ(-1, RotateLogPastBound(fd, sLog, 100));  // within the bound
    fs::rename(sLog, Path("elsewhere.log"));
    EXPECT_EQ(-1, RotateLogPastBound(fd, sLog, 10));  // moved: someone else's to handle
    EXPECT_FALSE(fs::exists(sLog + ".1"));
    fs::rename(Path("elsewhere.log"), sLog);
    const int fdNew = RotateLogPastBound(fd, sLog, 10);
    ASSERT_GE(fdNew, 0);
    EXPECT_EQ(20u, fs::file_size(sLog + ".1"));
    EXPECT_EQ(0u, fs::file_size(sLog));
    close(fdNew);
    close(fd);
}

}  // namespace
