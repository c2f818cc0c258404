// DeleteUnlessInUseTest.cpp: deleting leftovers without touching a file some writer still has open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/FileHandle.h"
#include "platform/FileSystemCalls.h"
#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

class DeleteUnlessInUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sFolder = MakeTestTempFolder("quenfold-inuse-");
        ASSERT_FALSE(m_sFolder.empty());
    }
    void TearDown() override { (void)std::system(("rm -rf '" + m_sFolder + "'").c_str()); }

    std::string Path(const std::string& sName) const { return m_sFolder + "/" + sName; }
    static bool Exists(const std::string& sPath) {
        struct stat st {};
        return ::lstat(sPath.c_str(), &st) == 0;
    }

    std::string m_sFolder;
};

TEST_F(DeleteUnlessInUseTest, FilesGoUnlessAWriterHoldsThem) {
    std::ofstream(Path("plain.tmp")) << "x";
    std::ofstream(Path("written.tmp")) << "x";
    std::ofstream(Path("target.txt")) << "kept";
    ASSERT_EQ(0, ::symlink(Path("target.txt").c_str(), Path("link.tmp").c_str()));
    ASSERT_EQ(0, ::mkdir(Path("folder.tmp").c_str(), 0700));
    // Opening a FIFO for reading would wait for a writer: the delete must not.
    ASSERT_EQ(0, ::mkfifo(Path("fifo.tmp").c_str(), 0600));
    CFileHandle writer;
    ASSERT_EQ(XRES_OK, writer.Open(Path("written.tmp").c_str(), EFileOpen_Write));

    struct SCase {
        const char* szName;
        int32_t nExpected;
        bool bStays;
    } const kCases[] = {
        {"plain.tmp", XRES_OK, false},
        {"written.tmp", XRES_SHARINGVIOLATION, true},
        // The link goes, what it points at stays.
        {"link.tmp", XRES_OK, false},
        {"folder.tmp", XRES_FAIL, true},
        {"fifo.tmp", XRES_OK, false},
        {"missing.tmp", XRES_NOTFOUND, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(c.nExpected, CFileSystemCalls::DeleteFileUnlessInUse(Path(c.szName).c_str()));
        EXPECT_EQ(c.bStays, Exists(Path(c.szName)));
    }
    EXPECT_TRUE(Exists(Path("target.txt")));

    // Once the writer is done, the file goes.
    writer.Close();
    EXPECT_EQ(XRES_OK, CFileSystemCalls::DeleteFileUnlessInUse(Path("written.tmp").c_str()));
    EXPECT_FALSE(Exists(Path("written.tmp")));
}

// A sweep that comes between a writer's opening of its new file and the taking of its lock: the
// whole sweep in that moment (the file is removed), or a sweep that holds the file's lock for a
// while before it removes it. Either way the writer ends with a file of its own under its name,
// and what it writes is what the name then holds.
enum class ESweep { Whole, HoldsTheLockAWhile };
ESweep g_eSweep = ESweep::Whole;
int g_nSwept = 0;
std::thread g_sweeper;

void SweepInTheGap(const char* pszPath) {
    if (g_nSwept++ != 0) return;  // the first opening only
    if (g_eSweep == ESweep::Whole) {
        EXPECT_EQ(XRES_OK, CFileSystemCalls::DeleteFileUnlessInUse(pszPath));
        return;
    }
    const int nFd = ::open(pszPath, O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, nFd);
    ASSERT_EQ(0, ::flock(nFd, LOCK_EX | LOCK_NB));
    const std::string sPath = pszPath;
    g_sweeper = std::thread([nFd, sPath] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(0, ::unlink(sPath.c_str()));
        ::close(nFd);
    });
}

TEST_F(DeleteUnlessInUseTest, AWriterSweptBeforeItsLockWritesUnderItsName) {
    for (const ESweep eSweep : {ESweep::Whole, ESweep::HoldsTheLockAWhile}) {
        SCOPED_TRACE(eSweep == ESweep::Whole ? "the whole sweep" : "a sweep holding the lock a while");
        const std::string sPath = Path("member_new.tmp");
        g_eSweep = eSweep;
        g_nSwept = 0;
        CFileHandle::SetBeforeLockHook(&SweepInTheGap);
        CFileHandle writer;
        const int32_t nOpen = writer.Open(sPath.c_str(), EFileOpen_Write | EFileOpen_Truncate);
        CFileHandle::SetBeforeLockHook(nullptr);
        if (g_sweeper.joinable()) g_sweeper.join();
        ASSERT_EQ(XRES_OK, nOpen);
        EXPECT_EQ(2, g_nSwept);  // opened again after the sweep
        ASSERT_EQ(XRES_OK, writer.Write("whole", 5));
        // The file under the name is the writer's, and in use: a later sweep leaves it.
        EXPECT_EQ(XRES_SHARINGVIOLATION, CFileSystemCalls::DeleteFileUnlessInUse(sPath.c_str()));
        writer.Close();
        std::ifstream in(sPath);
        EXPECT_EQ("whole", std::string(std::istreambuf_iterator<char>(in), {}));
        ASSERT_EQ(0, ::unlink(sPath.c_str()));
    }
    // A writer that keeps others from writing still refuses the next one, new file or not.
    CFileHandle first, second;
    ASSERT_EQ(XRES_OK, first.Open(Path("held.tmp").c_str(), EFileOpen_Write | EFileOpen_ExclusiveWrite));
    EXPECT_EQ(XRES_SHARINGVIOLATION, second.Open(Path("held.tmp").c_str(), EFileOpen_Write));
    EXPECT_TRUE(Exists(Path("held.tmp")));
}

}  // namespace
