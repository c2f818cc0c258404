// ProgramFileModeTest.cpp: which files become executable, and that links and folders stay as they are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ProgramFileMode.h"
#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

class ProgramFileModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sFolder = MakeTestTempFolder("quenfold-filemode-");
        ASSERT_FALSE(m_sFolder.empty());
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

TEST_F(ProgramFileModeTest, PrivateFoldersAreNewAndOwnerOnly) {
    std::string sFirst, sSecond;
    ASSERT_EQ(XRES_OK, MakePrivateFolder(m_sFolder.c_str(), "run-", sFirst));
    ASSERT_EQ(XRES_OK, MakePrivateFolder((m_sFolder + "/").c_str(), "run-", sSecond));
    EXPECT_NE(sFirst, sSecond);
    EXPECT_EQ(0u, sFirst.find(m_sFolder + "/run-")) << sFirst;
    EXPECT_EQ(mode_t(0700), ModeOf(sFirst));
    EXPECT_TRUE(IsPrivateFolder(sFirst.c_str()));
    EXPECT_EQ(XRES_FAIL, MakePrivateFolder((m_sFolder + "/missing").c_str(), "run-", sFirst));
    // What others may enter, a link to a private folder and a file are not private folders.
    ASSERT_EQ(0, ::chmod(sSecond.c_str(), 0755));
    EXPECT_FALSE(IsPrivateFolder(sSecond.c_str()));
    const std::string sLink = m_sFolder + "/link";
    ASSERT_EQ(0, ::symlink(sFirst.c_str(), sLink.c_str()));
    EXPECT_FALSE(IsPrivateFolder(sLink.c_str()));
    EXPECT_FALSE(IsPrivateFolder(Write("file", "x", 0700).c_str()));
    EXPECT_FALSE(IsPrivateFolder(nullptr));
}

TEST_F(ProgramFileModeTest, NewProgramsNeverGoThroughALink) {
    const std::string sVictim = Write("victim", "precious", 0644);
    struct SCase {
        const char* szWhat;
        std::function<void(const std::string&)> fnPlace;  // what stands at the name beforehand
    } const kCases[] = {
        {"nothing", [](const std::string&) {}},
        {"a link to another file", [&](const std::string& sPath) { ASSERT_EQ(0, ::symlink(sVictim.c_str(), sPath.c_str())); }},
        {"a dangling link", [&](const std::string& sPath) { ASSERT_EQ(0, ::symlink((m_sFolder + "/gone").c_str(), sPath.c_str())); }},
        {"an older program", [&](const std::string& sPath) { std::ofstream(sPath) << "old program, longer than the new"; }},
    };
    int n = 0;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sPath = m_sFolder + "/job" + std::to_string(n++) + ".exe";
        c.fnPlace(sPath);
        EXPECT_EQ(XRES_OK, WriteNewOwnerOnlyProgram(sPath.c_str(), "#!/bin/sh\n", 10));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(sPath.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(mode_t(0700), st.st_mode & 07777);
        std::ifstream in(sPath, std::ios::binary);
        EXPECT_EQ("#!/bin/sh\n", std::string(std::istreambuf_iterator<char>(in), {}));
        EXPECT_FALSE(::access((m_sFolder + "/gone").c_str(), F_OK) == 0);
    }
    std::ifstream in(sVictim, std::ios::binary);
    EXPECT_EQ("precious", std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(mode_t(0644), ModeOf(sVictim));
    // A folder in the way stays, and nothing is written.
    ASSERT_EQ(0, ::mkdir((m_sFolder + "/dir.exe").c_str(), 0755));
    EXPECT_EQ(XRES_FAIL, WriteNewOwnerOnlyProgram((m_sFolder + "/dir.exe").c_str(), "x", 1));
    EXPECT_EQ(XRES_FAIL, WriteNewOwnerOnlyProgram((m_sFolder + "/missing/x.exe").c_str(), "x", 1));
}

}  // namespace
