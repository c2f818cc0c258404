// VirtualConsoleTest.cpp: the virtual console's queue and limits, its "/console" page called directly
// and fetched by curl, and its mirroring into an event log and the main log.
#include <atomic>
#include <thread>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "files/FilesRegistration.h"
#include "files/IXMLLog.h"
#include "files/XMLLog.h"
#include "http/IVirtualConsole.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/MonitorPagesFixture.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"

namespace {

std::string Text(IWideString* p) { return httpserver::EncodeText(p, 65001); }

// One event of the log, reduced to what the console puts in it.
struct SEvent {
    std::string name;
    std::string source;              // "eventsource", or "" when absent
    bool bHasSource = false;
    std::string text;                // the element's own text
    std::vector<std::string> lines;  // the texts of its "l" children
};

// The files classes (event log, main log) besides the http ones.
struct CConsoleClassesBound {
    CConsoleClassesBound() { RegisterFilesClasses(); }
};

// The files classes are bound ahead of the fixture's kernel: a base listed first is built first.
class VirtualConsoleTest : private CConsoleClassesBound, public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pConsole));
        m_pLog = TRef<IXMLLog>(new CXMLLogLocal());
        ASSERT_EQ(XRES_OK, m_pLog->SetEnabled(true));
    }
    void TearDown() override {
        m_pConsole.Reset();
        m_pLog.Reset();
        HttpTest::TearDown();
    }

    int32_t Write(const std::string& bytes) { return m_pConsole->Write(bytes.data(), int32_t(bytes.size())); }
    std::string Content() {
        TRef<IOrlimDataBuffer> p;
        m_pConsole->GetAll(p.Receive());
        return BufferBytes(p.Get());
    }
    void Attach(IWideString* pSource = nullptr, IWideString* pNote = nullptr) {
        ASSERT_EQ(XRES_OK, m_pConsole->SetEventLog(m_pLog.Get(), pSource, pNote));
    }
    std::vector<SEvent> Events() {
        std::vector<SEvent> events;
        TRef<IOrlimXMLTag> pAll;
        (void)m_pLog->GetEvents(pAll.Receive(), false, 1000);
        TRef<IEnumerator> pChildren;
        if (pAll) pAll->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pEvent = QueryAs<IOrlimXMLTag>(pChildren->Current());
            SEvent e;
            TRef<IWideString> p;
            pEvent->GetName(p.Receive());
            e.name = Text(p.Get());
            pEvent->AttributeReader()->GetAttribute(p.Receive(), CWideStringRef(u"eventsource").Get());
            e.bHasSource = bool(p);
            e.source = Text(p.Get());
            static_cast<IOrlimXMLTag*>(pEvent)->GetText(p.Receive());
            e.text = Text(p.Get());
            TRef<IEnumerator> pLines;
            pEvent->GetChildTagEnumerator(pLines.Receive());
            while (pLines && pLines->MoveNext()) {
                TRef<IWideString> pLine;
                QueryAs<IOrlimXMLTag>(pLines->Current())->GetText(pLine.Receive());
                e.lines.push_back(Text(pLine.Get()));
            }
            events.push_back(e);
        }
        return events;
    }

    TRef<IVirtualConsole> m_pConsole;
    TRef<IXMLLog> m_pLog;
};

}  // namespace

TEST_F(VirtualConsoleTest, QueuesEveryWriteAndKeepsOnlyTheLastChunks) {
    EXPECT_EQ(XRES_OK, Write("one\r\n"));
    EXPECT_EQ(XRES_OK, Write("two\r\n"));
    EXPECT_EQ("one\r\ntwo\r\n", Content());
    // The capacity counts writes, whatever their size.
    ASSERT_EQ(XRES_OK, m_pConsole->SetCapacity(3));
    for (const char* psz : {"a\n", "bb\n", "ccc\n", "dddd\n", "eeeee\n"}) EXPECT_EQ(XRES_OK, Write(psz));
    EXPECT_EQ("ccc\ndddd\neeeee\n", Content());
    // The header stays in front of the kept chunks and survives a clear.
    TRef<IOrlimDataBuffer> pHeader = httpserver::MakeBuffer(std::string("== console ==\n"));
    ASSERT_EQ(XRES_OK, m_pConsole->SetHeader(pHeader.Get()));
    EXPECT_EQ("== console ==\nccc\ndddd\neeeee\n", Content());
    EXPECT_EQ(XRES_OK, m_pConsole->Clear());
    EXPECT_EQ("== console ==\n", Content());
    // Bad writes are refused by the queue and leave it as it was.
    EXPECT_EQ(XRES_INVALIDARG, m_pConsole->Write("x", -1));
    EXPECT_EQ(XRES_INVALIDARG, m_pConsole->Write(nullptr, 3));
    EXPECT_EQ("== console ==\n", Content());
}

TEST_F(VirtualConsoleTest, IsAQueueADestinationAndAPageProvider) {
    EXPECT_EQ(static_cast<IObject*>(m_pConsole.Get()), QueryAs<ILimitQueue>(m_pConsole.Get()));
    IDestStream* pDest = QueryAs<IDestStream>(m_pConsole.Get());
    ASSERT_NE(nullptr, pDest);
    EXPECT_EQ(XRES_OK, pDest->Write("via the stream", 14));
    EXPECT_EQ("via the stream", Content());
    EXPECT_NE(nullptr, QueryAs<IHttpPageProvider>(m_pConsole.Get()));
    IClassInfo* pInfo = QueryAs<IClassInfo>(m_pConsole.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(436, pInfo->GetImplementationNumber());
    EXPECT_STREQ("VirtualConsole", pInfo->GetClassName());
    EXPECT_EQ(nullptr, QueryAs<ISharedClassInfo>(m_pConsole.Get()));
    // Every creation is a console of its own.
    TRef<IVirtualConsole> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_NE(m_pConsole.Get(), pOther.Get());
}

TEST_F(VirtualConsoleTest, PageAnswersExactlyConsoleAsPlainText) {
    EXPECT_EQ(XRES_OK, Write("line 1\n"));
    EXPECT_EQ(XRES_OK, Write("line 2\n"));
    IHttpPageProvider* pProvider = QueryAs<IHttpPageProvider>(m_pConsole.Get());
    const SPageAnswer answer = AskProvider(pProvider, u"/console");
    ASSERT_TRUE(answer.bAnswered);
    EXPECT_EQ(u"text/plain", answer.contentType);
    EXPECT_EQ("line 1\nline 2\n", answer.bytes);
    for (const char16_t* pszPath : {u"/Console", u"/console/", u"/consolex", u"/"}) {
        SCOPED_TRACE(Text(httpserver::MakeText(pszPath).Get()));
        EXPECT_FALSE(AskProvider(pProvider, pszPath).bAnswered);
    }
    // The paths are the console's own array, the same each time.
    TRef<IOrlimSmartArray> pFirst, pSecond;
    ASSERT_EQ(XRES_OK, pProvider->GetHttpPaths(pFirst.Receive()));
    ASSERT_EQ(XRES_OK, pProvider->GetHttpPaths(pSecond.Receive()));
    ASSERT_TRUE(pFirst);
    EXPECT_EQ(pFirst.Get(), pSecond.Get());
    ASSERT_EQ(1, pFirst->Count());
    TRef<IObject> pPath;
    pFirst->GetAt(pPath.Receive(), 0);
    EXPECT_EQ(u"/console", httpserver::ToText(QueryAs<IWideString>(pPath.Get())));
}

TEST_F(VirtualConsoleTest, NothingIsMirroredBeforeALogIsAttached) {
    EXPECT_EQ(XRES_OK, Write("early\n"));
    Attach();
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(XRES_OK, Write("later\n"));
    const std::vector<SEvent> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("console", events[0].name);
    EXPECT_EQ("later\n", events[0].text);
    EXPECT_FALSE(events[0].bHasSource);
    EXPECT_TRUE(events[0].lines.empty());
    // Detaching stops the mirroring; the queue goes on.
    ASSERT_EQ(XRES_OK, m_pConsole->SetEventLog(nullptr, nullptr, nullptr));
    EXPECT_EQ(XRES_OK, Write("after\n"));
    EXPECT_EQ(1u, Events().size());
    EXPECT_EQ("early\nlater\nafter\n", Content());
}

TEST_F(VirtualConsoleTest, WhichChunksBecomeEvents) {
    struct SCase {
        const char* szWhat;
        std::string chunk;
        bool bSkipPrefixed;
        bool bMirrored;
    };
    const SCase kCases[] = {
        {"line breaks alone", "\r\n", false, false},
        {"blanks and tabs alone", " \t \r\n\t", false, false},
        {"empty chunk", "", false, false},
        {"text", "hello", false, true},
        {"text after blanks", "  \tx", false, true},
        // The prefixes are skipped only when asked, and only with their blank.
        {"output prefix, not skipping", "O: out", false, true},
        {"output prefix, skipping", "O: out", true, false},
        {"command prefix, skipping", "C: cmd", true, false},
        {"prefix without blank", "O:out", true, true},
        {"prefix alone, two bytes", "O:", true, true},
        {"other prefix", "X: other", true, true},
    };
    Attach();
    size_t nEvents = 0;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, m_pConsole->SetSkipPrefixedLines(c.bSkipPrefixed));
        const std::string before = Content();
        EXPECT_EQ(XRES_OK, Write(c.chunk));
        // Queued in every case.
        EXPECT_EQ(before + c.chunk, Content());
        if (c.bMirrored) ++nEvents;
        const std::vector<SEvent> events = Events();
        ASSERT_EQ(nEvents, events.size());
        if (c.bMirrored) {
            EXPECT_EQ(c.chunk, events.back().text);
        }
    }
}

TEST_F(VirtualConsoleTest, LongChunksShowTheirBeginningAndKeepTheWholeTextInALine) {
    Attach(CWideStringRef(u"agent").Get());
    const std::string k199 = DigitText(199);
    const std::string k200 = DigitText(200);
    EXPECT_EQ(XRES_OK, Write(k199));
    EXPECT_EQ(XRES_OK, Write(k200));
    const std::vector<SEvent> events = Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(k199, events[0].text);
    EXPECT_TRUE(events[0].lines.empty());
    EXPECT_EQ(k200.substr(0, 40) + " [...]", events[1].text);
    ASSERT_EQ(1u, events[1].lines.size());
    EXPECT_EQ(k200, events[1].lines[0]);
    for (const SEvent& e : events) EXPECT_EQ("agent", e.source);
}

TEST_F(VirtualConsoleTest, LongChunkIsCutBetweenCharactersNotInsideOne) {
    Attach();
    // 39 ASCII letters, then characters outside the basic plane (two UTF-16 units each): the 40th
    // unit is the first half of a pair, which must not end the shown text on its own.
    std::string chunk(39, 'a');
    while (chunk.size() <= 200) chunk += "\xF0\x9F\x98\x80";
    EXPECT_EQ(XRES_OK, Write(chunk));
    const std::vector<SEvent> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(std::string(39, 'a') + " [...]", events[0].text);
    ASSERT_EQ(1u, events[0].lines.size());
    EXPECT_EQ(chunk, events[0].lines[0]);
}

TEST_F(VirtualConsoleTest, NonAsciiTextIsMirroredAsItsLetters) {
    const std::string kWord = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xC3\xA9t\xC3\xA9";  // привет été
    EXPECT_EQ(XRES_OK, Write(kWord + "\n"));
    // Gathered when the log is attached: read in the system code page, which is UTF-8 here.
    Attach(nullptr, CWideStringRef(u"backlog").Get());
    EXPECT_EQ(XRES_OK, Write(kWord));
    const std::vector<SEvent> events = Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("backlog", events[0].text);
    ASSERT_EQ(1u, events[0].lines.size());
    EXPECT_EQ(kWord, events[0].lines[0]);
    EXPECT_EQ(kWord, events[1].text);
}

TEST_F(VirtualConsoleTest, BacklogIsSentOnceAsLines) {
    struct SCase {
        const char* szWhat;
        std::vector<std::string> writes;
        std::vector<std::string> lines;
    };
    const SCase kCases[] = {
        {"nothing written", {}, {}},
        {"one line per chunk", {"first\r\n", "second\n"}, {"first", "second"}},
        // A run of CR and LF is one separator, wherever the chunks were cut.
        {"runs of line breaks", {"a\r\n\r\n", "\nb", "c\rd"}, {"a", "bc", "d"}},
        {"leading line break", {"\r\nx"}, {"", "x"}},
        {"no line break at all", {"tail"}, {"tail"}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IVirtualConsole> pConsole;
        ASSERT_TRUE(CreateInstanceById(pConsole));
        TRef<IXMLLog> pLog(new CXMLLogLocal());
        ASSERT_EQ(XRES_OK, pLog->SetEnabled(true));
        for (const std::string& w : c.writes) ASSERT_EQ(XRES_OK, pConsole->Write(w.data(), int32_t(w.size())));
        ASSERT_EQ(XRES_OK, pConsole->SetEventLog(pLog.Get(), CWideStringRef(u"src").Get(), CWideStringRef(u"attached").Get()));
        std::swap(m_pLog, pLog);
        const std::vector<SEvent> events = Events();
        std::swap(m_pLog, pLog);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ("console", events[0].name);
        EXPECT_EQ("attached", events[0].text);
        EXPECT_EQ("src", events[0].source);
        EXPECT_EQ(c.lines, events[0].lines);
    }
    // Without a note nothing is sent at attach time.
    EXPECT_EQ(XRES_OK, Write("kept\n"));
    Attach();
    EXPECT_TRUE(Events().empty());
}

TEST_F(VirtualConsoleTest, WritesFromManyThreadsAreAllQueuedAndMirrored) {
    constexpr int kThreads = 6;
    constexpr int kWrites = 40;
    ASSERT_EQ(XRES_OK, m_pConsole->SetCapacity(kThreads * kWrites));
    Attach();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                const std::string s = "t" + std::to_string(t) + "-" + std::to_string(i) + "\n";
                (void)m_pConsole->Write(s.data(), int32_t(s.size()));
                if (i == kWrites / 2) (void)m_pConsole->SetSkipPrefixedLines(false);
            }
        });
    }
    // The page is read meanwhile.
    for (int i = 0; i < 20; ++i) (void)Content();
    for (std::thread& th : threads) th.join();
    const std::string content = Content();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWrites; ++i)
            EXPECT_NE(std::string::npos, content.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"));
    EXPECT_EQ(size_t(kThreads * kWrites), Events().size());
}

// The main log gets a line per mirrored chunk. Its output is a shared object that keeps the stream
// it is given, so this runs on a kernel without the leak check.
TEST(VirtualConsoleMainLogTest, MirroredChunksBecomeMainLogLines) {
    CConsoleClassesBound files;
    CHttpClassesBound http;
    CKernelScope kernel;
    TRef<IVirtualConsole> pConsole;
    ASSERT_TRUE(CreateInstanceById(pConsole));
    TRef<IXMLLog> pLog(new CXMLLogLocal());
    ASSERT_EQ(XRES_OK, pLog->SetEnabled(true));
    ASSERT_EQ(XRES_OK, pConsole->SetEventLog(pLog.Get(), nullptr, nullptr));
    TRef<IMPLogger> pMain;
    ASSERT_TRUE(CreateInstanceById(pMain));
    TRef<IOrlimDataBuffer> pCapture;
    ASSERT_TRUE(CreateInstanceById(pCapture));
    ASSERT_EQ(XRES_OK, pMain->SetOutputStream(QueryAs<IDestStream>(pCapture.Get())));
    ASSERT_FALSE(pMain->IsQuiet());
    ASSERT_EQ(XRES_OK, pConsole->Write("status ok", 9));
    ASSERT_EQ(XRES_OK, pConsole->Write("\r\n", 2));  // not mirrored: no line either
    const std::string lines = Utf16ToUtf8(BufferBytes(pCapture.Get()));
    EXPECT_NE(std::string::npos, lines.find("VirtualConsole: status ok")) << lines;
    EXPECT_EQ(lines.find("VirtualConsole:"), lines.rfind("VirtualConsole:")) << lines;
}

// Wired as the program wires it, the console output (and with it the main log) is teed back into
// the console: the main log's line then arrives while the console is mirroring. It is queued, but
// mirroring it again would never end.
TEST(VirtualConsoleMainLogTest, TheMainLogLineComingBackIsNotMirroredAgain) {
    CConsoleClassesBound files;
    CHttpClassesBound http;
    CKernelScope kernel;
    TRef<IVirtualConsole> pConsole;
    ASSERT_TRUE(CreateInstanceById(pConsole));
    TRef<IXMLLog> pLog(new CXMLLogLocal());
    ASSERT_EQ(XRES_OK, pLog->SetEnabled(true));
    TRef<IMPLogger> pMain;
    ASSERT_TRUE(CreateInstanceById(pMain));
    // Before the log is attached: the main log's byte-order mark is not a line of the program.
    ASSERT_EQ(XRES_OK, pMain->SetOutputStream(QueryAs<IDestStream>(pConsole.Get())));
    ASSERT_EQ(XRES_OK, pConsole->SetEventLog(pLog.Get(), nullptr, nullptr));

    for (int i = 0; i < 50; ++i) ASSERT_EQ(XRES_OK, pConsole->Write("from the program", 16));

    TRef<IOrlimXMLTag> pEvents;
    (void)pLog->GetEvents(pEvents.Receive(), false, 1000);
    ASSERT_TRUE(pEvents);
    TRef<IEnumerator> pChildren;
    pEvents->GetChildTagEnumerator(pChildren.Receive());
    int nEvents = 0;
    while (pChildren && pChildren->MoveNext()) {
        TRef<IWideString> pText;
        QueryAs<IOrlimXMLTag>(pChildren->Current())->GetText(pText.Receive());
        EXPECT_EQ("from the program", Text(pText.Get()));
        ++nEvents;
    }
    EXPECT_EQ(50, nEvents);
    TRef<IOrlimDataBuffer> pAll;
    pConsole->GetAll(pAll.Receive());
    EXPECT_NE(std::string::npos, Utf16ToUtf8(BufferBytes(pAll.Get())).find("VirtualConsole: from the program"));
    (void)pConsole->SetEventLog(nullptr, nullptr, nullptr);
}

// ---- the page over the server ----------------------------------------------------------------

namespace {

class VirtualConsoleServerTest : public MonitorPagesServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pConsole));
        m_Providers.m_Providers.push_back(QueryAs<IHttpPageProvider>(m_pConsole.Get()));
        MonitorPagesServerTest::SetUp();
    }
    void TearDown() override {
        MonitorPagesServerTest::TearDown();
        m_pConsole.Reset();
    }
    TRef<IVirtualConsole> m_pConsole;
};

}  // namespace

TEST_F(VirtualConsoleServerTest, CurlReadsWhatWasWrittenWithinTheLimit) {
    ASSERT_EQ(XRES_OK, m_pConsole->SetCapacity(3));
    TRef<IOrlimDataBuffer> pHeader = httpserver::MakeBuffer(std::string("Quenfold console\r\n"));
    ASSERT_EQ(XRES_OK, m_pConsole->SetHeader(pHeader.Get()));
    for (int i = 1; i <= 5; ++i) {
        const std::string s = "line " + std::to_string(i) + "\r\n";
        ASSERT_EQ(XRES_OK, m_pConsole->Write(s.data(), int32_t(s.size())));
    }
    const SCommandResult r = Fetch("/console");
    EXPECT_EQ(0, r.nStatus) << r.output;
    EXPECT_EQ("Quenfold console\r\nline 3\r\nline 4\r\nline 5\r\n\ntype=text/plain code=200", r.output);

    const SCommandResult wrongCase = Fetch("/Console");
    EXPECT_NE(std::string::npos, wrongCase.output.find("code=404")) << wrongCase.output;
}

TEST_F(VirtualConsoleServerTest, CurlReadsALargeConsoleWhole) {
    // Chunks of 64 KiB each, the page far larger than one write of the session.
    const std::string chunk = DigitText(65536);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(XRES_OK, m_pConsole->Write(chunk.data(), int32_t(chunk.size())));
    const SCommandResult r = Curl("-o /dev/null -w '%{size_download} %{http_code}' " + Url("/console"));
    EXPECT_EQ(std::to_string(8 * 65536) + " 200", r.output);
}
