// DeleteUnlessInUseTest.cpp: deleting leftovers without touching a file some writer still has open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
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

}  // namespace
