// FileSystemCallsTest.cpp: the bounded read of a regular file, which never goes through a link
// and never waits on a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileSystemCalls.h"
#include "testing/TestTemp.h"

namespace {

namespace fs = std::filesystem;

TEST(FileSystemCallsTest, ReadRegularFileReadsOnlyAFileWithinItsBound) {
    const CTestTempFolder folder("quenfold-fscalls-");
    ASSERT_FALSE(folder.Path().empty());
    const fs::path root = folder.Path();
    std::ofstream(root / "file") << "12345678";
    std::ofstream(root / "secret") << "not through a link";
    fs::create_symlink(root / "secret", root / "link");
    fs::create_directory(root / "folder");
    ASSERT_EQ(0, ::mkfifo((root / "fifo").c_str(), 0600));  // nobody writes it: an open that waited would hang

    struct SCase {
        const char* szName;
        size_t nMax;
        EFileRead eExpected;
        const char* szText;
    };
    const SCase cases[] = {
        {"file", 8, EFileRead::Read, "12345678"},  // exactly the bound
        {"file", 7, EFileRead::Unreadable, ""},    // one byte past it
        {"missing", 100, EFileRead::Missing, ""},
        {"link", 100, EFileRead::NotAFile, ""},
        {"folder", 100, EFileRead::NotAFile, ""},
        {"fifo", 100, EFileRead::NotAFile, ""},
    };
    const int fdDir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fdDir, 0);
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szName) + " within " + std::to_string(c.nMax));
        std::string sText = "left over";
        EXPECT_EQ(c.eExpected, CFileSystemCalls::ReadRegularFileAt(fdDir, c.szName, c.nMax, sText));
        EXPECT_EQ(c.szText, sText);
        // The same by path.
        sText = "left over";
        EXPECT_EQ(c.eExpected, CFileSystemCalls::ReadRegularFileAt(AT_FDCWD, (root / c.szName).c_str(), c.nMax, sText));
        EXPECT_EQ(c.szText, sText);
    }
    ::close(fdDir);
}

}  // namespace
