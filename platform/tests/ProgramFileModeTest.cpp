// ProgramFileModeTest.cpp: which files become executable, and that links and folders stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ProgramFileMode.h"
#include "platform/XResult.h"

namespace {

class ProgramFileModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char szTemplate[] = "/tmp/quenfold-filemode-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(szTemplate));
        m_sFolder = szTemplate;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + m_sFolder + "'").c_str()); }

    std::string Write(const std::string& sName, const std::string& sContent, mode_t nMode) {
        const std::string sPath = m_sFolder + "/" + sName;
        std::ofstream(sPath, std::ios::binary) << sContent;
        ::chmod(sPath.c_str(), nMode);
        return sPath;
    }
    static mode_t ModeOf(const std::string& sPath) {
        struct stat st {};
        ::lstat(sPath.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string m_sFolder;
};

struct MarkCase {
    const char* szWhat;
    std::string sContent;
    mode_t nMode, nExpectedMode;
    int32_t nExpected;
};

TEST_F(ProgramFileModeTest, MarksElfAndScriptsOnly) {
    const MarkCase kCases[] = {
        {"ELF header", std::string("\x7F" "ELF\x02\x01\x01", 7), 0644, 0755, XRES_OK},
        {"script", "#!/bin/sh\necho hi\n", 0600, 0700, XRES_OK},
        // Execute bits follow the read bits: nobody who cannot read the program gets to run it.
        {"group-readable script", "#!/bin/sh\n", 0640, 0750, XRES_OK},
        {"text", "hello", 0644, 0644, EProgramFileMode_NotAProgram},
        {"empty", "", 0644, 0644, EProgramFileMode_NotAProgram},
        {"one byte of a script header", "#", 0644, 0644, EProgramFileMode_NotAProgram},
        {"zip archive", "PK\x03\x04", 0644, 0644, EProgramFileMode_NotAProgram},
    };
    int n = 0;
    for (const MarkCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sPath = Write("f" + std::to_string(n++), c.sContent, c.nMode);
        EXPECT_EQ(c.nExpected, MarkExecutableIfProgram(sPath.c_str()));
        EXPECT_EQ(c.nExpectedMode, ModeOf(sPath));
    }
}

TEST_F(ProgramFileModeTest, NeverFollowsLinksOrTouchesFolders) {
    const std::string sTarget = Write("target", "#!/bin/sh\n", 0644);
    const std::string sLink = m_sFolder + "/link";
    ASSERT_EQ(0, ::symlink(sTarget.c_str(), sLink.c_str()));
    EXPECT_EQ(XRES_FAIL, MarkExecutableIfProgram(sLink.c_str()));
    EXPECT_EQ(mode_t(0644), ModeOf(sTarget));
    EXPECT_EQ(XRES_FAIL, MarkExecutableIfProgram(m_sFolder.c_str()));
    EXPECT_EQ(XRES_NOTFOUND, MarkExecutableIfProgram((m_sFolder + "/missing").c_str()));
    EXPECT_EQ(XRES_FAIL, MarkExecutableIfProgram(nullptr));
}

TEST_F(ProgramFileModeTest, OwnerOnlyExecutable) {
    const std::string sPath = Write("run.exe", "#!/bin/sh\n", 0666);
    EXPECT_EQ(XRES_OK, MakeOwnerOnlyExecutable(sPath.c_str()));
    EXPECT_EQ(mode_t(0700), ModeOf(sPath));
    EXPECT_EQ(XRES_NOTFOUND, MakeOwnerOnlyExecutable((m_sFolder + "/missing").c_str()));
}

}  // namespace
