// MPLoggerTest.cpp: the main log's line format, raw output lines, shutdown block, carry file and
// the rotation of earlier logs into numbered zip archives.
#include <regex>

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

}  // namespace
