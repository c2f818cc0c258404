// MPLoggerTest.cpp: the main log's line format, raw output lines, shutdown block, carry file and
// the rotation of earlier logs into numbered zip archives.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

#include "core/IWideString.h"
#include "files/MPLogger.h"
#include "files/tests/FilesFixture.h"
#include "kernel/IMPLogger.h"

namespace {

const std::string kBom = "\xEF\xBB\xBF";

class MPLoggerTest : public FilesTest {
protected:
    void TearDown() override {
        // Reading members through the zip file system leaves the archives in its cache.
        if (m_pFileSystem) (void)m_pFileSystem->Cache()->FlushCache();
        FilesTest::TearDown();
    }
    // A log of its own, as one run of the program has: released, it writes its shutdown block.
    static TRef<IMPLogger> NewLog() { return MakeObject<CMPLogger, IMPLogger>(); }
    static void Line(IMPLogger* p, const char* sz) { (void)p->WriteLine(W(sz).Get()); }
    int32_t Target(IMPLogger* p, const std::string& sPath, int32_t nKeep = 5, bool bTruncate = true) {
        return p->SetTarget(W(sPath).Get(), 0, 0, bTruncate, 0, nKeep);
    }
    // One run: a log on the target that writes one line and ends.
    void Run(const std::string& sPath, const char* szLine, int32_t nKeep = 5) {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), sPath, nKeep));
        ASSERT_FALSE(p->IsQuiet());
        Line(p.Get(), szLine);
    }
    // The member main.log of an archive, read through the zip file system.
    std::string Member(const std::string& sArchive, const std::string& sMember = "main.log") {
        return ReadThrough(sArchive + "::" + sMember);
    }
};

TEST_F(MPLoggerTest, IsTheKernelsSharedInstanceAndQuietAtFirst) {
    TRef<IMPLogger> a, b;
    ASSERT_TRUE(CreateInstanceById(a));
    ASSERT_TRUE(CreateInstanceById(b));
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_TRUE(a->IsQuiet());
    CWideStringRef sStatus = CWideStringRef::Adopt(a->GetStatusText());
    EXPECT_EQ("No error occurred", Narrow(sStatus));
    EXPECT_EQ(XRES_NOTARGET, a->SetTarget(nullptr, 0, 0, true, 0, 5));
    EXPECT_EQ(XRES_FAIL, QueryAs<IFlushable>(a.Get())->Flush());  // quiet: nothing to flush
}

TEST_F(MPLoggerTest, LinesCarryTheirTimeAndTheGapToTheNext) {
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        Line(p.Get(), "first");
        Line(p.Get(), "second");
        Line(p.Get(), "third");
        EXPECT_EQ(XRES_OK, p->WriteRaw(u"raw", -1, true));
    }
    const std::string s = ReadFile(P("main.log"));
    ASSERT_EQ(0u, s.find(kBom));
    // The last line stays open: no gap and no line end follow it.
    EXPECT_TRUE(std::regex_match(s.substr(3), std::regex("\\d+ ms first <\\d+ ms>\n\\d+ ms second <\\d+ ms>\n"
                                                         "\\d+ ms third\nraw")))
        << s;
}

TEST_F(MPLoggerTest, KeptLinesFormTheResumeAtShutdown) {
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        Line(p.Get(), "working");
        EXPECT_EQ(XRES_OK, p->KeepLine(W("disk almost full").Get()));
        EXPECT_EQ(XRES_OK, p->KeepLine(W("restart needed").Get()));
    }
    const std::string s = ReadFile(P("main.log"));
    const std::string sResume = "\n\n==================== RESUME ====================\ndisk almost full\nrestart needed\n";
    ASSERT_GE(s.size(), sResume.size());
    EXPECT_EQ(sResume, s.substr(s.size() - sResume.size()));

    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("other.log")));
        Line(p.Get(), "alone");
    }
    EXPECT_EQ(std::string::npos, ReadFile(P("other.log")).find("RESUME"));
}

TEST_F(MPLoggerTest, RawOutputBecomesLines) {
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        const uint8_t ignored[] = {'x', '\n'};
        EXPECT_EQ(XRES_OK, p->WriteOutputData(ignored, 2));  // before a code page: ignored
        EXPECT_EQ(XRES_OK, p->SetOutputCodePage(65001));
        const uint8_t bytes[] = {'a', '\r', '\r', '\n', 'b', '\n', 'c'};
        EXPECT_EQ(XRES_OK, p->WriteOutputData(bytes, int32_t(sizeof(bytes))));
        // A UTF-8 character split across two calls is decoded whole.
        const uint8_t part1[] = {'\n', 0xE2, 0x82};
        const uint8_t part2[] = {0xAC, '!'};
        EXPECT_EQ(XRES_OK, p->WriteOutputData(part1, 3));
        EXPECT_EQ(XRES_OK, p->WriteOutputData(part2, 2));
        EXPECT_EQ(XRES_OK, QueryAs<IFlushable>(p.Get())->Flush());
    }
    const std::string s = ReadFile(P("main.log"));
    EXPECT_EQ(std::string::npos, s.find("x")) << s;
    EXPECT_NE(std::string::npos, s.find(" ms OUTPUT-DATA: a <")) << s;
    EXPECT_NE(std::string::npos, s.find(" ms OUTPUT-DATA: b <")) << s;
    // One line per call: "c" waits in the pending text until the next call brings its line end,
    // and the flush writes what is left, the split character decoded whole.
    EXPECT_NE(std::string::npos, s.find(" ms OUTPUT-DATA: c <")) << s;
    EXPECT_NE(std::string::npos, s.find(" ms OUTPUT: \xE2\x82\xAC!")) << s;
}

TEST_F(MPLoggerTest, ThreeRunsLeaveTheLogAndTwoArchives) {
    WriteFile(P("foreign.log"), "not ours");
    WriteFile(P("main.log.old.zip"), "no number");
    Run(P("main.log"), "run one");
    Run(P("main.log"), "run two");
    Run(P("main.log"), "run three");
    EXPECT_NE(std::string::npos, ReadFile(P("main.log")).find("run three"));
    EXPECT_NE(std::string::npos, Member(P("main.log.0.zip")).find("run two"));
    EXPECT_NE(std::string::npos, Member(P("main.log.1.zip")).find("run one"));
    EXPECT_FALSE(std::filesystem::exists(P("main.log.2.zip")));
    EXPECT_EQ("not ours", ReadFile(P("foreign.log")));
    EXPECT_EQ("no number", ReadFile(P("main.log.old.zip")));
}

TEST_F(MPLoggerTest, ArchivesMoveUpAndTheNewLogStartsEmpty) {
    WriteFile(P("main.log"), "previous log");
    WriteFile(P("main.log.0.zip"), "zero");
    WriteFile(P("main.log.1.zip"), "one");
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
    }
    EXPECT_EQ("zero", ReadFile(P("main.log.1.zip")));
    EXPECT_EQ("one", ReadFile(P("main.log.2.zip")));
    EXPECT_EQ("previous log", Member(P("main.log.0.zip")));
    EXPECT_EQ(kBom, ReadFile(P("main.log")));
}

// What stands at the archive's temporary name (a leftover, a link put there to another file, a
// folder) is not written through: the archive is made anew beside it, the link's target and the
// folder's files stay as they were.
TEST_F(MPLoggerTest, TheArchivesTemporaryIsNeverWrittenThroughWhatStandsAtItsName) {
    WriteFile(P("victim"), "not the log's");
    std::filesystem::create_directory(P("folder"));
    WriteFile(P("folder/kept"), "kept");
    const std::vector<std::function<void()>> plants = {
        [&] { std::filesystem::create_symlink(P("victim"), P("main.log.0.zip.tmp")); },
        [&] { WriteFile(P("main.log.0.zip.tmp"), "a leftover of a killed run"); },
        [&] { std::filesystem::create_directory_symlink(P("folder"), P("main.log.0.zip.tmp")); },
    };
    for (size_t n = 0; n < plants.size(); ++n) {
        SCOPED_TRACE(n);
        WriteFile(P("main.log"), "previous log " + std::to_string(n));
        plants[n]();
        {
            TRef<IMPLogger> p = NewLog();
            ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        }
        EXPECT_EQ("previous log " + std::to_string(n), Member(P("main.log.0.zip")));
        (void)m_pFileSystem->Cache()->FlushCache();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(P("main.log.0.zip.tmp"))));
        EXPECT_EQ("not the log's", ReadFile(P("victim")));
        EXPECT_EQ("kept", ReadFile(P("folder/kept")));
    }
}

TEST_F(MPLoggerTest, KeepCountDeletesTheHighestArchives) {
    WriteFile(P("main.log"), "previous");
    for (int i = 0; i <= 4; ++i) WriteFile(P("main.log." + std::to_string(i) + ".zip"), "a" + std::to_string(i));
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log"), 2));
    }
    EXPECT_EQ("a0", ReadFile(P("main.log.1.zip")));
    EXPECT_EQ("previous", Member(P("main.log.0.zip")));
    for (int i = 2; i <= 4; ++i) EXPECT_FALSE(std::filesystem::exists(P("main.log." + std::to_string(i) + ".zip")));
}

TEST_F(MPLoggerTest, WithoutPreviousLogGapsCloseDownward) {
    WriteFile(P("main.log.7.zip"), "seven");
    WriteFile(P("main.log.3.zip"), "three");
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
    }
    EXPECT_EQ("seven", ReadFile(P("main.log.1.zip")));
    EXPECT_EQ("three", ReadFile(P("main.log.0.zip")));
    EXPECT_FALSE(std::filesystem::exists(P("main.log.7.zip")));
}

// A folder in the way of a renumbering (not an archive of ours) can never be freed: the passes
// end instead of spinning, and the log still opens.
TEST_F(MPLoggerTest, RenumberingEndsWhenATargetNeverFrees) {
    WriteFile(P("main.log"), "previous");
    WriteFile(P("main.log.0.zip"), "zero");
    std::filesystem::create_directories(P("main.log.1.zip"));
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        EXPECT_FALSE(p->IsQuiet());
        Line(p.Get(), "still logging");
    }
    EXPECT_NE(std::string::npos, ReadFile(P("main.log")).find("still logging"));
}

TEST_F(MPLoggerTest, CarryFileStartsTheNextRunWithItsTail) {
    std::string sCarry(600000, 'c');
    for (size_t i = 0; i < sCarry.size(); i += 1000) sCarry[i] = char('0' + (i / 1000) % 10);
    WriteFile(P("carry.txt"), sCarry);
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, p->SetCarryFile(W(P("carry.txt")).Get()));
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        Line(p.Get(), "new run");
    }
    const std::string s = ReadFile(P("main.log"));
    ASSERT_GT(s.size(), 4u + 524288u + 3u);
    EXPECT_EQ("...\n", s.substr(0, 4));
    EXPECT_EQ(sCarry.substr(sCarry.size() - 524288), s.substr(4, 524288));
    EXPECT_EQ(kBom, s.substr(4 + 524288, 3));
    // At shutdown the whole log went into the carry file for the next run.
    EXPECT_EQ(s, ReadFile(P("carry.txt")));
}

TEST_F(MPLoggerTest, StdoutKeepsTheStoredFileTarget) {
    TRef<IMPLogger> p = NewLog();
    ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
    Line(p.Get(), "to the file");
    ASSERT_EQ(XRES_OK, Target(p.Get(), "stdout"));
    // The file target stays stored: asking for it again changes nothing, output stays on stdout.
    ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
    Line(p.Get(), "to stdout");
    p = nullptr;
    const std::string s = ReadFile(P("main.log"));
    EXPECT_NE(std::string::npos, s.find("to the file"));
    EXPECT_EQ(std::string::npos, s.find("to stdout"));
}

TEST_F(MPLoggerTest, OutputStreamWritesUtf16) {
    TRef<IMPLogger> p = NewLog();
    TRef<IDestStream> pFile;
    m_pFileSystem->Writer()->OpenWrite(pFile.Receive(), W(P("u16.log")).Get(), 2);
    ASSERT_TRUE(pFile);
    EXPECT_EQ(XRES_OK, p->SetOutputStream(pFile.Get()));
    EXPECT_EQ(XRES_OK, p->WriteRaw(u"A", 1, false));
    p = nullptr;
    pFile = nullptr;
    EXPECT_EQ(std::string("\xFF\xFE" "A\0", 4), ReadFile(P("u16.log")));
}

TEST_F(MPLoggerTest, LinesFromManyThreadsStayWhole) {
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) Line(p.Get(), ("thread" + std::to_string(t) + "-line").c_str());
            });
        for (std::thread& th : threads) th.join();
    }
    std::istringstream in(ReadFile(P("main.log")).substr(3));
    std::string sLine;
    int32_t nLines = 0;
    while (std::getline(in, sLine)) {
        ++nLines;
        EXPECT_TRUE(std::regex_match(sLine, std::regex("\\d+ ms thread\\d-line( <\\d+ ms>)?"))) << sLine;
    }
    EXPECT_EQ(800, nLines);
}

// What Python's zipfile makes of an archive: "ok" and its member names when every member's CRC
// checks, else its complaint; each member is extracted into sFolder.
std::string PythonZipCheck(const std::string& sArchive, const std::string& sFolder) {
    const std::string sCommand =
        "python3 -c 'import sys,zipfile\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "bad=z.testzip()\n"
        "z.extractall(sys.argv[2])\n"
        "print(\"bad \"+bad if bad else \"ok \"+\",\".join(z.namelist()))' '" +
        sArchive + "' '" + sFolder + "' 2>&1";
    std::string sOut;
    FILE* pPipe = ::popen(sCommand.c_str(), "r");
    if (!pPipe) return "(python3 did not start)";
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pPipe)) > 0) sOut.append(buffer, n);
    (void)::pclose(pPipe);
    while (!sOut.empty() && sOut.back() == '\n') sOut.pop_back();
    return sOut;
}

// The numbers of the lines "<ms> ms line <n> ..." of a log's text (its byte-order mark first),
// in order; a line of another form gives -1.
std::vector<int64_t> LineNumbers(const std::string& sText) {
    std::vector<int64_t> numbers;
    std::istringstream in(sText.substr(0, 3) == kBom ? sText.substr(3) : sText);
    const std::regex form("\\d+ ms line (\\d+) x+( <\\d+ ms>)?");
    std::smatch match;
    for (std::string sLine; std::getline(in, sLine);) {
        numbers.push_back(std::regex_match(sLine, match, form) ? std::atoll(match[1].str().c_str()) : -1);
    }
    return numbers;
}

// A log that passes its bound while it runs is started anew at the next line: the full one goes
// into the archive ".0.zip" (earlier archives move up), whole and ending with its last line's gap,
// and the lines go on in the new file, none lost and none twice.
TEST_F(MPLoggerTest, ALogPastItsBoundStartsAnewWhileRunning) {
    constexpr int64_t kLineText = 200;
    const int64_t nLines = (CMPLogger::kRotateBytes * 5 / 2) / kLineText;  // two and a half files
    TRef<IMPLogger> p = NewLog();
    ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
    const std::string sPad(kLineText - 30, 'x');
    for (int64_t i = 0; i < nLines; ++i) Line(p.Get(), ("line " + std::to_string(i) + " " + sPad).c_str());
    // Running still: two archives, and the current file is below the bound.
    ASSERT_TRUE(std::filesystem::exists(P("main.log.0.zip")));
    ASSERT_TRUE(std::filesystem::exists(P("main.log.1.zip")));
    EXPECT_FALSE(std::filesystem::exists(P("main.log.2.zip")));
    EXPECT_FALSE(std::filesystem::exists(P("main.log.0.zip.tmp")));
    const std::string sCurrent = ReadFile(P("main.log"));
    EXPECT_LT(int64_t(sCurrent.size()), CMPLogger::kRotateBytes);
    std::vector<int64_t> all;
    for (const char* szArchive : {"main.log.1.zip", "main.log.0.zip"}) {
        SCOPED_TRACE(szArchive);
        const std::string sOut = P(std::string("out-") + szArchive);
        ASSERT_EQ("ok main.log", PythonZipCheck(P(szArchive), sOut));
        const std::string sMember = ReadFile(sOut + "/main.log");
        EXPECT_EQ(sMember, Member(P(szArchive)));  // the project's own reader reads the same
        EXPECT_EQ(0u, sMember.find(kBom));
        EXPECT_GT(int64_t(sMember.size()), CMPLogger::kRotateBytes);
        EXPECT_LT(int64_t(sMember.size()), CMPLogger::kRotateBytes + 2 * kLineText);
        EXPECT_EQ(" ms>\n", sMember.substr(sMember.size() - 5));
        const std::vector<int64_t> numbers = LineNumbers(sMember);
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    ASSERT_EQ(0u, sCurrent.find(kBom));
    const std::vector<int64_t> numbers = LineNumbers(sCurrent);
    all.insert(all.end(), numbers.begin(), numbers.end());
    ASSERT_EQ(size_t(nLines), all.size());
    for (int64_t i = 0; i < nLines; ++i) ASSERT_EQ(i, all[size_t(i)]) << "line " << i;
}

// The peak resident memory of this process in kB, after the peak was set back to what is resident
// now; -1 when the system does not let it be set back.
int64_t PeakResidentKb() {
    std::ifstream in("/proc/self/status");
    for (std::string sLine; std::getline(in, sLine);) {
        if (sLine.rfind("VmHWM:", 0) == 0) return std::atoll(sLine.c_str() + 6);
    }
    return -1;
}
bool ResetPeakResident() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

// A previous log far larger than the memory an archive step should take (a forwarding loop once
// left hundreds of MB) is packed piece by piece: the process's peak memory grows by a small part of
// its size, and the archive holds it whole.
TEST_F(MPLoggerTest, ALargePreviousLogIsArchivedInPieces) {
    constexpr int64_t kLogBytes = int64_t(96) << 20;
    {
        std::ofstream out(P("main.log"), std::ios::binary);
        std::string sLine;
        for (int64_t i = 0, nWritten = 0; nWritten < kLogBytes; ++i) {
            sLine = std::to_string(i * 7) + " ms forwarded connection " + std::to_string(i) + " closed <1 ms>\n";
            out << sLine;
            nWritten += int64_t(sLine.size());
        }
    }
    const int64_t nSize = int64_t(std::filesystem::file_size(P("main.log")));
    if (!ResetPeakResident()) GTEST_SKIP() << "the peak memory of a process cannot be set back here";
    const int64_t nBefore = PeakResidentKb();
    {
        TRef<IMPLogger> p = NewLog();
        ASSERT_EQ(XRES_OK, Target(p.Get(), P("main.log")));
    }
    const int64_t nGrowthKb = PeakResidentKb() - nBefore;
    EXPECT_LT(nGrowthKb, 16 * 1024) << "the archive step took " << nGrowthKb << " kB for a log of " << nSize << " bytes";
    ASSERT_EQ("ok main.log", PythonZipCheck(P("main.log.0.zip"), P("out")));
    EXPECT_EQ(uintmax_t(nSize), std::filesystem::file_size(P("out/main.log")));
    EXPECT_EQ(kBom, ReadFile(P("main.log")));
}

}  // namespace
