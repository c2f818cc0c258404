// CommandPathsTest.cpp: where command paths land, how execute texts split, display names, package
// words, self-update renames and service command lines.
#include <gtest/gtest.h>

#include <set>

#include "agent/CommandPaths.h"

using namespace commandpaths;

namespace {

constexpr char16_t kExe[] = u"/opt/quenfold/";

struct MapCase {
    const char* szWhat;
    std::u16string sPath;
    std::optional<std::u16string> sExpected;
};

TEST(CommandPathsTest, MapCommandPath) {
    const MapCase kCases[] = {
        {"no path is the executable folder", u"", u"/opt/quenfold/"},
        {"relative name", u"media/a.ts", u"/opt/quenfold/media/a.ts"},
        {"backslashes read as slashes", u"media\\sub\\a.ts", u"/opt/quenfold/media/sub/a.ts"},
        {"bin prefix dropped", u"bin\\logs\\x.log", u"/opt/quenfold/logs/x.log"},
        {"bin alone", u"bin", u"/opt/quenfold/"},
        // The prefix names the base: a slash after it does not make the path absolute.
        {"bin and a slash", u"bin/logs/x.log", u"/opt/quenfold/logs/x.log"},
        {"ads and a slash", u"ads/spot.ts", u"/home/Storage/Ads/spot.ts"},
        // A leading backslash was always relative for these commands: the rewrite to '/' must not
        // make it absolute.
        {"leading backslash stays relative", u"\\x.txt", u"/opt/quenfold/x.txt"},
        {"absolute path unchanged", u"/home/media/a.ts", u"/home/media/a.ts"},
        {"absolute path with backslashes", u"/home\\media\\a.ts", u"/home/media/a.ts"},
        {"single slash is not absolute", u"/", u"/opt/quenfold/"},
        {"ads folder", u"adsspot.ts", u"/home/Storage/Ads/spot.ts"},
        {"ads with the other family's folder", u"adsC:\\Channels\\Ads\\spot.ts", u"/home/Storage/Ads/spot.ts"},
        {"ads with this family's folder", u"ads/home/Storage/Ads/spot.ts", u"/home/Storage/Ads/spot.ts"},
        {"ads folder alone", u"ads", u"/home/Storage/Ads/"},
        {"dots inside names are fine", u"a..b/c.d", u"/opt/quenfold/a..b/c.d"},
        // Refusals: a relative path must stay below its base.
        {"parent segment", u"../../etc/passwd", std::nullopt},
        {"parent segment with backslashes", u"media\\..\\..\\x", std::nullopt},
        {"parent segment after bin", u"bin/../x", std::nullopt},
        {"parent segment at the end", u"media/..", std::nullopt},
        {"parent segment in ads", u"ads../x", std::nullopt},
        {"drive letter", u"C:\\Windows\\x", std::nullopt},
        {"NUL", std::u16string(u"a\0b", 3), std::nullopt},
    };
    for (const MapCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.sExpected, MapCommandPath(c.sPath, kExe));
    }
}

TEST(CommandPathsTest, BothAdsFormsLandInOneFolder) {
    EXPECT_EQ(MapCommandPath(u"adsC:\\Channels\\Ads\\clip.ts", kExe), MapCommandPath(u"ads/home/Storage/Ads/clip.ts", kExe));
}

struct SplitCase {
    const char* szWhat;
    std::u16string sText, sProgram, sParameters;
};

TEST(CommandPathsTest, SplitExecuteText) {
    const SplitCase kCases[] = {
        // The blank after the closing quote stays part of the parameters.
        {"quoted program", u"\"/opt/my prog\" -a", u"/opt/my prog", u" -a"},
        {"quoted without parameters", u"\"/bin/true\"", u"/bin/true", u""},
        {"no closing quote: all program", u"\"/bin/true -a", u"\"/bin/true -a", u""},
        {"first blank splits", u"/bin/echo hello world", u"/bin/echo", u"hello world"},
        {"no blank", u"/bin/true", u"/bin/true", u""},
        {"blank at the start: all program", u" /bin/true", u" /bin/true", u""},
        {"empty", u"", u"", u""},
    };
    for (const SplitCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SExecuteParts parts = SplitExecuteText(c.sText);
        EXPECT_EQ(c.sProgram, parts.sProgram);
        EXPECT_EQ(c.sParameters, parts.sParameters);
    }
}

TEST(CommandPathsTest, DisplayNames) {
    EXPECT_EQ(u"OrlimTV Cam1", ServiceDisplayName(u"Cam1"));
    EXPECT_EQ(u"CAM1", ServiceDisplayName(u"CAM1"));
    EXPECT_EQ(u"OrlimTV x", ServiceDisplayName(u"x"));
    EXPECT_EQ(u"", ServiceDisplayName(u""));
}

TEST(CommandPathsTest, LastPathElementAndPlainNames) {
    EXPECT_EQ(u"c", GetLastPathElement(u"a/b/c"));
    EXPECT_EQ(u"c", GetLastPathElement(u"a\\b\\c\\"));
    EXPECT_EQ(u"", GetLastPathElement(u"a//"));
    EXPECT_EQ(u"name", GetLastPathElement(u"name"));
    for (const char16_t* sz : {u"Cam1", u"a.b", u"x y"}) EXPECT_TRUE(IsPlainName(sz));
    for (const char16_t* sz : {u"", u".", u"..", u"a/b", u"a\\b", u"C:x"}) EXPECT_FALSE(IsPlainName(sz));
    EXPECT_FALSE(IsPlainName(std::u16string(u"a\0", 2)));
}

TEST(CommandPathsTest, ClearablePackagesAndUninstallWords) {
    // Kept: no dot after the first character and none of the words.
    for (const char16_t* sz : {u"Cam1", u".hidden", u"MyService"}) EXPECT_FALSE(IsClearablePackage(sz));
    // Deleted: a word and a suffix, a dotted name, a word in any case.
    for (const char16_t* sz : {u"Streamer.old", u"Cam1.bak", u"Recorder2", u"storage-x", u"NatServer"}) {
        EXPECT_TRUE(IsClearablePackage(sz));
    }
    EXPECT_TRUE(UninstallClearsPackage(u"MainStreamer"));
    EXPECT_TRUE(UninstallClearsPackage(u"Transcoder7"));
    EXPECT_FALSE(UninstallClearsPackage(u"Cam1"));
}

struct RenameCase {
    const char* szWhat;
    std::u16string sName, sExpected;
};

TEST(CommandPathsTest, MapInstalledName) {
    const RenameCase kCases[] = {
        {"32-bit build takes the plain name", u"quenfoldWin32.exe", u"quenfold.exe"},
        {"its map too", u"quenfoldWin32.map", u"quenfold.map"},
        {"case ignored", u"QUENFOLDwin32.EXE", u"QUENFOLD.EXE"},
        {"Linux build like the 32-bit one", u"quenfoldLin64.exe", u"quenfold.exe"},
        {"in a sub-folder", u"tools/xLin64.map", u"tools/x.map"},
        {"64-bit transcoder becomes the streamer", u"OrlimTranscoder64.exe", u"OrlimStreamer64.exe"},
        {"other builds stay", u"quenfoldWin64.exe", u"quenfoldWin64.exe"},
        {"other extensions stay", u"quenfoldWin32.dll", u"quenfoldWin32.dll"},
        {"too short", u"Win32.exe", u".exe"},
        {"plain", u"readme.txt", u"readme.txt"},
        {"short", u"a", u"a"},
    };
    for (const RenameCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.sExpected, MapInstalledName(c.sName));
    }
}

struct LineCase {
    const char* szWhat;
    std::u16string sSource, sText;
    bool b64Bit;
    std::set<std::u16string> existing;
    std::optional<std::u16string> sExpected;
};

TEST(CommandPathsTest, BuildServiceCommandLine) {
    const std::u16string sPackage = u"/var/lib/q/OrlimZUVadoreVizazoz/Cam1/";
    const LineCase kCases[] = {
        {"Linux build first", u"agent", u"", true, {u"/opt/quenfold/agentLin64.exe", u"/opt/quenfold/agent.exe"},
         u"\"/opt/quenfold/agentLin64.exe\" \"--settings=" + sPackage + u"\""},
        {"64-bit build on a 64-bit machine", u"agent", u"--x", true,
         {u"/opt/quenfold/agentWin64.exe", u"/opt/quenfold/agent.exe"},
         u"\"/opt/quenfold/agentWin64.exe\" --x \"--settings=" + sPackage + u"\""},
        {"64-bit build ignored on a 32-bit machine", u"agent", u"", false,
         {u"/opt/quenfold/agentWin64.exe", u"/opt/quenfold/agent.exe"},
         u"\"/opt/quenfold/agent.exe\" \"--settings=" + sPackage + u"\""},
        {"32-bit build when the plain one is missing", u"agent", u"", true, {u"/opt/quenfold/agentWin32.exe"},
         u"\"/opt/quenfold/agentWin32.exe\" \"--settings=" + sPackage + u"\""},
        {"nothing exists: the plain name", u"agent", u"", true, {},
         u"\"/opt/quenfold/agent.exe\" \"--settings=" + sPackage + u"\""},
        {"streamer alias on 64 bits", u"Streamer", u"", true, {},
         u"\"/opt/quenfold/OrlimStreamer64.exe\" \"--settings=" + sPackage + u"\""},
        {"streamer alias on 32 bits", u"streamer", u"", false, {},
         u"\"/opt/quenfold/OrlimTranscoder.exe\" \"--settings=" + sPackage + u"\""},
        {"a program elsewhere is refused", u"../../bin/sh", u"", true, {}, std::nullopt},
        {"an absolute program is refused", u"/bin/sh", u"", true, {}, std::nullopt},
        {"a quote is refused", u"a\" b", u"", true, {}, std::nullopt},
    };
    for (const LineCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        auto exists = [&c](const std::u16string& s) { return c.existing.count(s) > 0; };
        EXPECT_EQ(c.sExpected, BuildServiceCommandLine(kExe, c.sSource, c.sText, sPackage, c.b64Bit, exists));
    }
}

// A relay reads the target's first answer line; only an upload that answered "ok" installed.
TEST(CommandPathsTest, UploadAnswerLines) {
    struct SCase {
        const char* szWhat;
        std::string sAnswer;
        std::string sLine;
        bool bDone;
    } const kCases[] = {
        {"installed", "upload - ok\r\n", "upload - ok", true},
        {"installed, named", "upload x - ok\r\n", "upload x - ok", true},
        {"refused", "upload - fail\r\n", "upload - fail", false},
        {"named like a success", "upload x - ok - fail\r\n", "upload x - ok - fail", false},
        {"another command", "download - ok\r\n", "download - ok", false},
        {"unknown", "upload - unknown command 'upload'\r\n", "upload - unknown command 'upload'", false},
        {"no blank before the name", "uploadx - ok", "uploadx - ok", false},
        {"only the first line counts", "upload - fail\r\nupload - ok\r\n", "upload - fail", false},
        {"an empty body", "", "", false},
        {"a parser's error text", "ERROR Cannot parse\n", "ERROR Cannot parse", false},
        {"a long line is cut", std::string(1000, 'a'), std::string(kMaxAnswerLine, 'a'), false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.sLine, FirstAnswerLine(c.sAnswer));
        EXPECT_EQ(c.bDone, IsUploadDone(FirstAnswerLine(c.sAnswer)));
    }
}

}  // namespace
