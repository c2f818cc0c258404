// XMLLogTest.cpp: the XML event log's stamping, trimming, ranking and saving.
#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "files/IXMLLog.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/XMLLog.h"
#include "files/ZipWriter.h"
#include "files/tests/HttpPageFakes.h"
#include "files/tests/FilesFixture.h"
#include "files/tests/SettingsTestDoubles.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISystemDateTime.h"
#include "testing/TestTemp.h"

namespace {
// The Unix time in ms that the stand-in clock reports.
std::atomic<int64_t> g_nNowMs{1700000000000};

// A date-time service whose clock the test sets; bound under 35 for these tests.
class CTestDateTime final : public TObject<ISystemDateTime, TClassInfo<IID_SystemDateTime, 0, 1>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_SystemDateTime || nId == IID_Object) return Iface<ISystemDateTime>();
        return ClassInfoFor(nId);
    }
    int64_t GetUnixTimeMs(const DateTimeRecord*) override { return g_nNowMs.load(); }
    int32_t UnixTimeMsToDateTime(int64_t, DateTimeRecord*) override { return XRES_NOTIMPL; }
    int32_t GetNow(DateTimeRecord*, bool) override { return XRES_NOTIMPL; }
    int32_t SetNow(const DateTimeRecord*, bool) override { return XRES_NOTIMPL; }
    IWideString* FormatTime(IWideString** ppOut, const DateTimeRecord*, IWideString*) override {
        *ppOut = nullptr;
        return nullptr;
    }
    int32_t Is12HourClock(bool* pb) override {
        *pb = false;
        return XRES_OK;
    }
    IWideString* FormatHttpDate(IWideString** ppOut, const DateTimeRecord*, bool) override {
        *ppOut = nullptr;
        return nullptr;
    }
    int32_t ParseHttpDate(const char16_t*, DateTimeRecord*) override { return XRES_NOTIMPL; }
    int32_t ConvertLocalUtc(DateTimeRecord*, bool) override { return XRES_NOTIMPL; }
};

// The files and system classes, then the stand-ins over them, bound before the kernel is built.
struct CLogStandInsBound {
    CLogStandInsBound() {
        RegisterFilesClasses();
        RegisterSystemClasses();
        BindRegisteredClass(IID_SystemDateTime, 0, ConstructClass<CTestDateTime>);
        BindTestMD5();
    }
};

// Ranks an event by its "rank" attribute (missing: -1, never dropped).
class CAttributeRanker final : public IXMLLogRanker {
public:
    int32_t RankEvent(IOrlimXMLTag* pEvent) override {
        CWideStringRef s;
        pEvent->AttributeReader()->GetAttribute(s.Receive(), W("rank").Get());
        return s ? ParseWideInt(s) : -1;
    }
};

constexpr Time100ns kHour = 36000000000LL;
constexpr Time100ns kMs = 10000;

// Each test gets a private log (the shared one lives as long as its kernel), its own kernel with
// the stand-in clock and a scratch folder, and a leak check.
class XMLLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_nNowMs = 1700000000000;
        const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
        const std::filesystem::path base = (pszState && *pszState) ? std::filesystem::path(pszState)
                                                                   : std::filesystem::path(TestTempFolder());
        m_Dir = base / ("xmllog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                        "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        TRef<IWideString> pWide;
        MakeEmptyWideString(pWide);
        // The first thread object starts the kernel's own thread, whose parts stay.
        TRef<ISimpleThreadOnThread> pThread;
        ASSERT_TRUE(CreateInstanceById(pThread));
        pThread = nullptr;
        m_nKernelRefs = m_Kernel.SettledRefCount();
        m_pLog = TRef<IXMLLog>(new CXMLLogLocal());
        ASSERT_EQ(XRES_OK, m_pLog->SetEnabled(true));
    }
    void TearDown() override {
        m_pLog = nullptr;
        EXPECT_EQ(m_nKernelRefs, m_Kernel.SettledRefCount()) << "objects leaked";
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    std::string P(const std::string& sName) const { return (m_Dir / sName).string(); }
    static std::string ReadFile(const std::string& sPath) {
        std::ifstream in(sPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Adds an event named sName with optional attribute rank.
    void Add(const std::string& sName, int32_t nRank = -1) {
        TRef<IOrlimXMLTag> p;
        ASSERT_TRUE(CreateInstanceById(p));
        (void)p->SetName(W(sName).Get());
        if (nRank >= 0) (void)p->AttributeWriter()->SetAttributeInt(W("rank").Get(), nRank);
        ASSERT_EQ(XRES_OK, m_pLog->AddEvent(p.Get()));
    }
    // The events as "name@time" in order (GetEvents without removing).
    std::vector<std::string> Events(int32_t nMax = 1000000, bool bRemove = false) {
        TRef<IOrlimXMLTag> pLog;
        EXPECT_EQ(XRES_OK, m_pLog->GetEvents(pLog.Receive(), bRemove, nMax));
        std::vector<std::string> out;
        TRef<IEnumerator> pItems;
        if (pLog) pLog->GetChildTagEnumerator(pItems.Receive());
        while (pItems && pItems->MoveNext()) {
            IOrlimXMLTag* pItem = QueryAs<IOrlimXMLTag>(pItems->Current());
            CWideStringRef sName;
            pItem->GetName(sName.Receive());
            out.push_back(Narrow(sName) + "@" + std::to_string(pItem->GetAttributeInt64(u"eventtime")));
        }
        return out;
    }
    size_t Count() { return Events().size(); }

    CLogStandInsBound m_Bound;
    CKernelScope m_Kernel;
    std::filesystem::path m_Dir;
    int32_t m_nKernelRefs = 0;
    TRef<IXMLLog> m_pLog;
};

TEST_F(XMLLogTest, TimesAreUniqueWithinAMillisecondAndAfterSmallClockSteps) {
    const int64_t t = g_nNowMs;
    Add("a");
    Add("b");
    Add("c");
    g_nNowMs = t - 50;  // a small step back: the order is kept
    Add("d");
    g_nNowMs = t - 200;  // a large one: the clock's own reading
    Add("e");
    EXPECT_EQ((std::vector<std::string>{"a@" + std::to_string(t), "b@" + std::to_string(t + 1),
                                        "c@" + std::to_string(t + 2), "d@" + std::to_string(t + 3),
                                        "e@" + std::to_string(t - 200)}),
              Events());
}

TEST_F(XMLLogTest, DisabledLogDropsEventsAndForgetsWhatItHeld) {
    Add("a");
    ASSERT_EQ(XRES_OK, m_pLog->SetEnabled(false));
    Add("b");
    EXPECT_TRUE(Events().empty());
}

TEST_F(XMLLogTest, WithoutMaximumAgeNothingIsTrimmed) {
    ASSERT_EQ(XRES_OK, m_pLog->SetLimits(TIME_UNSET, 10));
    for (int i = 0; i < 1100; ++i) Add("e");
    EXPECT_EQ(1100u, Count());
}

TEST_F(XMLLogTest, CountExcessIsTrimmedOnlyPastOneThousand) {
    ASSERT_EQ(XRES_OK, m_pLog->SetLimits(48 * kHour, 10));
    for (int i = 0; i < 1010; ++i) Add("e");
    EXPECT_EQ(1010u, Count());  // 1000 beyond the maximum: kept
    Add("e");                   // trimming runs before the add: still 1000 beyond
    EXPECT_EQ(1011u, Count());
    Add("e");  // now 1001 beyond before this add: all of them go at once
    EXPECT_EQ(11u, Count());
}

// An event as the command handler logs it: level, time, the command element and a summary text.
TRef<IOrlimXMLTag> CommandEvent(int32_t i, int32_t nTextChars, int32_t nAttributes = 3) {
    TRef<IOrlimXMLTag> pEvent, pCommand, pArgument;
    TRef<IOrlimXMLText> pSummary;
    EXPECT_TRUE(CreateInstanceById(pEvent) && CreateInstanceById(pCommand) && CreateInstanceById(pArgument) &&
                CreateInstanceById(pSummary));
    (void)pEvent->SetName(W("event").Get());
    (void)pEvent->AttributeWriter()->SetAttributeInt(W("eventlevel").Get(), 1);
    (void)pCommand->SetName(W("command").Get());
    (void)pCommand->AttributeWriter()->SetAttribute(W("id").Get(), W("executeAndWait").Get());
    for (int32_t k = 1; k < nAttributes; ++k) {
        (void)pCommand->AttributeWriter()->SetAttribute(W("a" + std::to_string(k)).Get(), W(std::to_string(i)).Get());
    }
    (void)pArgument->SetName(W("p").Get());
    (void)pArgument->SetText(W(std::string(size_t(nTextChars), 'x')).Get());
    (void)pCommand->Add(pArgument.Get());
    (void)pEvent->Add(pCommand.Get());
    (void)pSummary->SetText(W("executeAndWait " + std::to_string(i) + " [ok]").Get());
    (void)pEvent->Add(pSummary.Get());
    return pEvent;
}

// A flood of commands cannot make the log hold more than its byte budget, with or without an age
// limit: the oldest events go, the newest stay. (Counted alone, 100000 events of this size would
// hold well over a hundred megabytes.)
TEST_F(XMLLogTest, EventBytesStayWithinTheBudget) {
    for (const bool bAgeLimit : {false, true}) {
        SCOPED_TRACE(bAgeLimit ? "48 hours and 100000 events" : "no limits");
        m_pLog = TRef<IXMLLog>(new CXMLLogLocal());
        auto* pLog = static_cast<CXMLLogLocal*>(m_pLog.Get());
        ASSERT_EQ(XRES_OK, m_pLog->SetEnabled(true));
        if (bAgeLimit) {
            ASSERT_EQ(XRES_OK, m_pLog->SetLimits(48 * kHour, 100000));
        }
        int64_t nMost = 0;
        constexpr int32_t kEvents = 40000;
        for (int32_t i = 0; i < kEvents; ++i) {
            ASSERT_EQ(XRES_OK, m_pLog->AddEvent(CommandEvent(i, 1000).Get()));
            nMost = std::max(nMost, pLog->GetBytes());
        }
        EXPECT_LE(nMost, kXMLLogMaxBytes);
        const std::vector<std::string> events = Events();
        EXPECT_LT(events.size(), size_t(kEvents));
        EXPECT_GT(pLog->GetBytes(), kXMLLogMaxBytes / 2);
        // The newest is there; the log forgets what it handed out and its bytes with it.
        TRef<IOrlimXMLTag> pAll;
        ASSERT_EQ(XRES_OK, m_pLog->GetEvents(pAll.Receive(), true, 1000000));
        EXPECT_EQ(0, pLog->GetBytes());
        ASSERT_GT(pAll->Count(), 0);
        TRef<IObject> pLast;
        pAll->PeekLast(pLast.Receive());
        CWideStringRef sText;
        QueryAs<IOrlimXMLTag>(pLast.Get())->GetText(sText.Receive());
        EXPECT_EQ("executeAndWait " + std::to_string(kEvents - 1) + " [ok]", Narrow(sText));
    }
}

// An event larger than one event may be is kept as a copy cut short: its own attributes and
// summary text whole, the command as far as it fits, marked "cut"; the caller's element stays as
// it was.
TEST_F(XMLLogTest, OversizedCommandIsLoggedCutShort) {
    auto* pLog = static_cast<CXMLLogLocal*>(m_pLog.Get());
    struct SCase {
        const char* szWhat;
        int32_t nTextChars;
        int32_t nAttributes;
    };
    const SCase kCases[] = {
        {"a long argument text", 4 << 20, 3},
        {"many attributes", 10, 100000},
        {"just fits", 1000, 3},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pAll;
        ASSERT_EQ(XRES_OK, m_pLog->GetEvents(pAll.Receive(), true, 1000000));
        TRef<IOrlimXMLTag> pEvent = CommandEvent(7, c.nTextChars, c.nAttributes);
        ASSERT_EQ(XRES_OK, m_pLog->AddEvent(pEvent.Get()));
        EXPECT_LE(pLog->GetBytes(), kXMLLogMaxEventBytes);
        ASSERT_EQ(XRES_OK, m_pLog->GetEvents(pAll.Receive(), false, 10));
        ASSERT_EQ(1, pAll->Count());
        TRef<IObject> pFirst;
        pAll->PeekFirst(pFirst.Receive());
        IOrlimXMLTag* pKept = QueryAs<IOrlimXMLTag>(pFirst.Get());
        ASSERT_NE(nullptr, pKept);
        const bool bCut = c.nTextChars + c.nAttributes * 20 > kXMLLogMaxEventBytes / 2;
        EXPECT_EQ(bCut ? 1 : -1, pKept->GetAttributeInt(u"cut"));
        EXPECT_EQ(bCut, pKept != pEvent.Get());
        EXPECT_EQ(1, pKept->GetAttributeInt(u"eventlevel"));
        EXPECT_GT(pKept->GetAttributeInt64(u"eventtime"), 0);
        CWideStringRef sText;
        pKept->GetText(sText.Receive());
        EXPECT_EQ("executeAndWait 7 [ok]", Narrow(sText));
        TRef<IOrlimXMLTag> pCommand;
        pKept->FindChildTag(pCommand.Receive(), W("command").Get());
        ASSERT_TRUE(pCommand);
        CWideStringRef sId;
        pCommand->AttributeReader()->GetAttribute(sId.Receive(), W("id").Get());
        EXPECT_EQ("executeAndWait", Narrow(sId));
        // The caller's element keeps all it had.
        TRef<IOrlimXMLTag> pOriginal;
        pEvent->FindChildTag(pOriginal.Receive(), W("command").Get());
        TRef<IOrlimSmartArray> pNames;
        pOriginal->GetAttributeNames(pNames.Receive());
        EXPECT_EQ(c.nAttributes, pNames->Count());
    }
}

TEST_F(XMLLogTest, OverdueEventsGoOnceTheOldestIsAMinutePastItsAge) {
    ASSERT_EQ(XRES_OK, m_pLog->SetLimits(1000 * kMs, 100000));
    Add("old1");
    Add("old2");
    g_nNowMs += 1000 + 59000;  // 59 s past the age
    Add("new");
    EXPECT_EQ(3u, Count());
    g_nNowMs += 1002;  // now more than 60 s past it: every due event goes ("new" is due too)
    Add("newer");
    const std::vector<std::string> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0u, events[0].rfind("newer@", 0));
}

TEST_F(XMLLogTest, GetEventsGivesTheOldestAndRemovesThem) {
    for (int i = 0; i < 12000; ++i) Add("e");
    EXPECT_EQ(9000u, Events(9000, true).size());
    EXPECT_EQ(3000u, Events(9000, true).size());
    EXPECT_EQ(0u, Count());
}

TEST_F(XMLLogTest, TrimByRankDropsWholeRanksLowestFirst) {
    CAttributeRanker ranker;
    for (int i = 0; i < 5; ++i) Add("keep");  // unranked: never dropped
    ASSERT_EQ(XRES_OK, m_pLog->TrimByRank(&ranker, 0));
    EXPECT_EQ(5u, Count());
    Add("r1", 1);
    Add("r2", 2);
    Add("r1", 1);
    Add("r3", 3);
    ASSERT_EQ(XRES_OK, m_pLog->TrimByRank(&ranker, 7));
    std::vector<std::string> names;
    for (const std::string& s : Events()) names.push_back(s.substr(0, s.find('@')));
    EXPECT_EQ((std::vector<std::string>{"keep", "keep", "keep", "keep", "keep", "r2", "r3"}), names);
}

TEST_F(XMLLogTest, PagePrefixNamesBothPages) {
    for (auto [szPrefix, szLog, szClear] : {std::tuple{"abc", "/abc-log", "/abc-clearlog"}, std::tuple{"", "/log", "/clearlog"}}) {
        SCOPED_TRACE(szPrefix);
        ASSERT_EQ(XRES_OK, m_pLog->SetPagePrefix(W(szPrefix).Get()));
        TRef<IOrlimSmartArray> pPaths;
        ASSERT_EQ(XRES_OK, m_pLog->GetHttpPaths(pPaths.Receive()));
        ASSERT_TRUE(pPaths);
        ASSERT_EQ(2, pPaths->Count());
        TRef<IObject> p0, p1;
        pPaths->GetAt(p0.Receive(), 0);
        pPaths->GetAt(p1.Receive(), 1);
        EXPECT_EQ(szClear, Narrow(QueryAs<IWideString>(p0.Get())));
        EXPECT_EQ(szLog, Narrow(QueryAs<IWideString>(p1.Get())));
    }
}

TEST_F(XMLLogTest, EventsAreSavedIntoSettingsAndReloaded) {
    const std::string sStore = P("settings");
    {
        TRef<IXMLSettingsManager> pManager;
        ASSERT_TRUE(CreateInstanceById(pManager));
        ASSERT_EQ(XRES_OK, pManager->Open(W(sStore).Get(), false, nullptr, false));
        TRef<IXMLSettingsNode> pRoot, pNode;
        pManager->GetRoot(pRoot.Receive());
        pRoot->GetChild(pNode.Receive(), W("XMLLog").Get(), true);
        ASSERT_EQ(XRES_OK, m_pLog->SetSettingsNode(pNode.Get()));
        Add("one");
        Add("two");
        ASSERT_EQ(XRES_OK, m_pLog->Save());
        ASSERT_EQ(XRES_OK, m_pLog->SetSettingsNode(nullptr));
    }
    TRef<IXMLLog> pLog(new CXMLLogLocal());
    ASSERT_EQ(XRES_OK, pLog->SetEnabled(true));
    ASSERT_EQ(XRES_OK, pLog->LogStarted(nullptr, 2));
    TRef<IXMLSettingsManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    ASSERT_EQ(XRES_OK, pManager->Open(W(sStore).Get(), false, nullptr, false));
    TRef<IXMLSettingsNode> pRoot, pNode;
    pManager->GetRoot(pRoot.Receive());
    pRoot->GetChild(pNode.Receive(), W("XMLLog").Get(), false);
    ASSERT_TRUE(pNode);
    g_nNowMs += 5000;
    ASSERT_EQ(XRES_OK, pLog->SetSettingsNode(pNode.Get()));
    m_pLog = pLog;
    const std::vector<std::string> events = Events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("one@1700000000000", events[0]);
    EXPECT_EQ("two@1700000000001", events[1]);
    EXPECT_EQ("Started@1700000005000", events[2]);  // the start event again, with a fresh time
    ASSERT_EQ(XRES_OK, pLog->SetSettingsNode(nullptr));
}

// An event read back from the store is the event that was saved: text after a child element
// (as a failed command's event holds) keeps its white space, so the store's file written again
// after a restart is the file of the run before, byte for byte.
TEST_F(XMLLogTest, EventsReadBackAsTheyWereSaved) {
    const std::string sStore = P("settings");
    const auto Run = [&](bool bAdd) {
        TRef<IXMLLog> pLog(new CXMLLogLocal());
        ASSERT_EQ(XRES_OK, pLog->SetEnabled(true));
        TRef<IXMLSettingsManager> pManager;
        ASSERT_TRUE(CreateInstanceById(pManager));
        ASSERT_EQ(XRES_OK, pManager->Open(W(sStore).Get(), false, nullptr, false));
        TRef<IXMLSettingsNode> pRoot, pNode;
        pManager->GetRoot(pRoot.Receive());
        pRoot->GetChild(pNode.Receive(), W("XMLLog").Get(), true);
        ASSERT_EQ(XRES_OK, pLog->SetSettingsNode(pNode.Get()));
        if (bAdd) {
            for (const char* pszTail : {" [unknown command 'sleep']\t", "\n  two  lines \r\n\t", " ", "x  y"}) {
                TRef<IOrlimXMLTag> pEvent, pChild, pText;
                ASSERT_TRUE(CreateInstanceById(pEvent));
                ASSERT_TRUE(CreateInstanceById(pChild));
                (void)pEvent->SetName(W("event").Get());
                (void)pEvent->AttributeWriter()->SetAttribute(W("what").Get(), W("a  b\tc").Get());
                (void)pChild->SetName(W("command").Get());
                (void)pChild->AttributeWriter()->SetAttribute(W("name").Get(), W("sleep").Get());
                (void)pEvent->SetText(W("before ").Get());
                ASSERT_GE(pEvent->Add(pChild.Get()), 0);
                TRef<IOrlimXMLText> pAfter;
                ASSERT_TRUE(CreateInstanceById(pAfter));
                (void)pAfter->SetText(W(pszTail).Get());
                ASSERT_GE(pEvent->Add(pAfter.Get()), 0);
                ASSERT_EQ(XRES_OK, pLog->AddEvent(pEvent.Get()));
            }
        }
        ASSERT_EQ(XRES_OK, pLog->Save());
        ASSERT_EQ(XRES_OK, pLog->SetSettingsNode(nullptr));
    };
    Run(true);
    const std::string sFirst = ReadFile(P("settings/XMLLog/index.xml"));
    ASSERT_FALSE(sFirst.empty());
    Run(false);
    EXPECT_EQ(sFirst, ReadFile(P("settings/XMLLog/index.xml")));
    Run(false);
    EXPECT_EQ(sFirst, ReadFile(P("settings/XMLLog/index.xml")));
}

TEST_F(XMLLogTest, EmptyLogDeletesItsFileAndClearsTheNode) {
    const std::string sFile = P("events.xml");
    ASSERT_EQ(XRES_OK, m_pLog->SetFile(W(sFile).Get()));
    Add("one");
    ASSERT_EQ(XRES_OK, m_pLog->Save());
    EXPECT_TRUE(std::filesystem::exists(sFile));
    (void)Events(10, true);
    ASSERT_EQ(XRES_OK, m_pLog->Save());
    EXPECT_FALSE(std::filesystem::exists(sFile));

    TRef<IXMLSettingsManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    ASSERT_EQ(XRES_OK, pManager->Open(W("temp://LogNode/").Get(), false, nullptr, false));
    TRef<IXMLSettingsNode> pRoot;
    pManager->GetRoot(pRoot.Receive());
    ASSERT_EQ(XRES_OK, pRoot->SetString(W("x"), W("1")));
    ASSERT_EQ(XRES_OK, m_pLog->SetSettingsNode(pRoot.Get()));
    ASSERT_EQ(XRES_OK, m_pLog->Save());
    TRef<IOrlimXMLTag> pData;
    pRoot->GetDataElement(pData.Receive());
    EXPECT_FALSE(pData);
    ASSERT_EQ(XRES_OK, m_pLog->SetSettingsNode(nullptr));
}

// Events that could not reach the file must not count as saved.
TEST_F(XMLLogTest, UnwritableFileLeavesTheLogDirty) {
    const std::string sFile = P("events.xml");
    std::filesystem::create_directories(sFile + "/blocker");
    ASSERT_EQ(XRES_OK, m_pLog->SetFile(W(sFile).Get()));
    Add("one");
    ASSERT_EQ(XRES_OK, m_pLog->Save());
    std::filesystem::remove_all(sFile);
    ASSERT_EQ(XRES_OK, m_pLog->SaveIfDirty());
    EXPECT_NE(std::string::npos, ReadFile(sFile).find(std::string("o\0n\0e\0", 6)));
}

TEST_F(XMLLogTest, SavingThreadSavesAChange) {
    const std::string sFile = P("events.xml");
    ASSERT_EQ(XRES_OK, m_pLog->SetFile(W(sFile).Get()));
    ASSERT_EQ(XRES_OK, m_pLog->SetSaveMode(EXMLLogSaveMode_Thread));
    Add("one");
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(sFile) && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(std::filesystem::exists(sFile));
}

TEST_F(XMLLogTest, MessagesCarryLevelSourceAndStoreMark) {
    TRef<IOrlimXMLTag> pEvent;
    ASSERT_EQ(XRES_OK, m_pLog->AddMessage(W("hello"), 3, W("src").Get(), true, pEvent.Receive()));
    ASSERT_TRUE(pEvent);
    EXPECT_EQ(3, pEvent->GetAttributeInt(u"eventlevel"));
    CWideStringRef sSource, sLog, sText;
    pEvent->AttributeReader()->GetAttribute(sSource.Receive(), W("eventsource").Get());
    pEvent->AttributeReader()->GetAttribute(sLog.Receive(), W("log").Get());
    pEvent->GetText(sText.Receive());
    EXPECT_EQ("src", Narrow(sSource));
    EXPECT_EQ("store", Narrow(sLog));
    EXPECT_EQ("hello", Narrow(sText));
    EXPECT_EQ(1u, Count());
}

// Calls the log's page provider for sPath, with a "name" data field when pName is given.
struct SPageResult {
    bool bBody = false;
    int32_t nEvents = -1;  // children of the body's root element
    std::string sContentType;
};

SPageResult GetPage(IXMLLog* pLog, const std::string& sPath, IOrlimDataBuffer* pName = nullptr) {
    TRef<CFakeParams> pParams(new CFakeParams(W(sPath).Get(), W("name").Get(), pName));
    TRef<ISourceStream> pBody;
    EXPECT_EQ(XRES_OK, pLog->HandleHttpRequest(pBody.Receive(), pParams.Get()));
    SPageResult result;
    result.sContentType = pParams->m_pResponse->m_sContentType ? Narrow(pParams->m_pResponse->m_sContentType) : "";
    if (!pBody) return result;
    result.bBody = true;
    TRef<IOrlimXMLTag> pRoot;
    if (CreateInstanceById(pRoot) && pRoot->Load(pBody.Get(), nullptr) >= 0) result.nEvents = pRoot->Count();
    return result;
}

TEST_F(XMLLogTest, PagesServeTheOldestEventsAndTheClearLogPageForgetsThem) {
    for (int i = 0; i < 12000; ++i) Add("e");
    SPageResult log = GetPage(m_pLog.Get(), "/log");
    EXPECT_EQ(9000, log.nEvents);
    EXPECT_EQ("text/xml", log.sContentType);
    EXPECT_EQ(12000u, Count());
    EXPECT_EQ(9000, GetPage(m_pLog.Get(), "/clearlog").nEvents);
    EXPECT_EQ(3000, GetPage(m_pLog.Get(), "/clearlog").nEvents);
    EXPECT_EQ(0u, Count());
    EXPECT_FALSE(GetPage(m_pLog.Get(), "/other").bBody);
    EXPECT_FALSE(GetPage(m_pLog.Get(), "/LOG").bBody);  // paths compare case-sensitively
}

// A zip archive in memory with the members in order.
class CStringZipSink final : public CZipByteSink {
public:
    bool Write(const void* pData, size_t nSize) override {
        m_sBytes.append(static_cast<const char*>(pData), nSize);
        return true;
    }
    std::string m_sBytes;
};

TRef<IOrlimDataBuffer> ZipOf(const std::vector<std::pair<std::string, std::string>>& members) {
    CStringZipSink sink;
    CZipWriter writer(&sink);
    for (const auto& [sName, sContent] : members)
        EXPECT_EQ(0, writer.AddMember(sName, sContent.data(), sContent.size(), false, 0));
    EXPECT_EQ(0, writer.Finish(""));
    TRef<IOrlimDataBuffer> p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sink.m_sBytes.data()),
                                               int32_t(sink.m_sBytes.size())});
    return p;
}

TEST_F(XMLLogTest, DemoRequestIsAnsweredThroughTheClearLogPage) {
    TRef<IOrlimDataBuffer> pAnswer;
    std::thread waiter([&] { (void)m_pLog->RunDemoRequest(pAnswer.Receive(), W("demo").Get()); });
    // The sample event shows that the waiter is registered.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count() == 0 && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1u, Count());
    // A clear-log request whose archive lacks a member answers nothing.
    SPageResult none = GetPage(m_pLog.Get(), "/clearlog", ZipOf({{"value", "x"}}).Get());
    EXPECT_TRUE(none.bBody);
    EXPECT_EQ(1u, Count());
    SPageResult answered =
        GetPage(m_pLog.Get(), "/clearlog", ZipOf({{"name", std::string("d\0e\0m\0o\0", 8)}, {"value", "answer"}}).Get());
    EXPECT_TRUE(answered.bBody);
    EXPECT_EQ("", answered.sContentType);
    waiter.join();
    ASSERT_TRUE(pAnswer);
    SConstByteSpan span{nullptr, 0};
    pAnswer->GetConstSpan(&span);
    EXPECT_EQ("answer", std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize)));
}
}  // namespace

// A name no XML can hold (a request parameter's, say) would keep every later save of the whole
// log from being written: the parts it names are left out of the event kept, which says it was
// cut, and the log goes on saving.
TEST_F(XMLLogTest, NamesNoXMLHoldsAreLeftOutAndTheLogKeepsSaving) {
    const std::string sFile = P("events.xml");
    ASSERT_EQ(XRES_OK, m_pLog->SetFile(W(sFile).Get()));
    auto Element = [](const std::u16string& sName) {
        TRef<IOrlimXMLTag> p;
        EXPECT_TRUE(CreateInstanceById(p));
        (void)p->SetName(CWideStringRef(sName.c_str()).Get());
        return p;
    };
    TRef<IOrlimXMLTag> pRequest = Element(u"HttpServerRequest");
    TRef<IOrlimXMLTag> pParams = Element(u"params");
    (void)pParams->AttributeWriter()->SetAttribute(CWideStringRef(u"ok").Get(), CWideStringRef(u"1").Get());
    (void)pParams->AttributeWriter()->SetAttribute(CWideStringRef(u"a\x01" u"b").Get(), CWideStringRef(u"2").Get());
    (void)pParams->AttributeWriter()->SetAttribute(CWideStringRef(u"z\xFFFE").Get(), CWideStringRef(u"3").Get());
    ASSERT_EQ(XRES_OK, pRequest->Add(pParams.Get()));
    ASSERT_EQ(XRES_OK, pRequest->Add(Element(u"x\x02").Get()));
    ASSERT_EQ(XRES_OK, pRequest->Add(Element(u"kept").Get()));
    ASSERT_EQ(XRES_OK, m_pLog->AddEvent(pRequest.Get()));
    ASSERT_EQ(XRES_OK, m_pLog->AddEvent(Element(u"bad\x1F").Get()));
    Add("fine");
    ASSERT_EQ(XRES_OK, m_pLog->Save());

    TRef<IOrlimXMLTag> pAll;
    ASSERT_EQ(XRES_OK, m_pLog->GetEvents(pAll.Receive(), false, 10));
    std::vector<IOrlimXMLTag*> events;
    TRef<IEnumerator> pItems;
    pAll->GetChildTagEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) events.push_back(QueryAs<IOrlimXMLTag>(pItems->Current()));
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(1, events[0]->GetAttributeInt(u"cut"));
    TRef<IOrlimXMLTag> pKeptParams;
    events[0]->FindChildTag(pKeptParams.Receive(), W("params").Get());
    ASSERT_TRUE(pKeptParams);
    TRef<IOrlimSmartArray> pNames;
    pKeptParams->GetAttributeNames(pNames.Receive());
    ASSERT_TRUE(pNames);
    EXPECT_EQ(1, pNames->Count());
    EXPECT_EQ(1, pKeptParams->GetAttributeInt(u"ok"));
    EXPECT_EQ(2, events[0]->Count());  // params and kept; x\x02 left out
    CWideStringRef sSecond;
    events[1]->GetName(sSecond.Receive());
    EXPECT_EQ("event", Narrow(sSecond));
    EXPECT_EQ(1, events[1]->GetAttributeInt(u"cut"));
    CWideStringRef sThird;
    events[2]->GetName(sThird.Receive());
    EXPECT_EQ("fine", Narrow(sThird));
    EXPECT_EQ(-1, events[2]->GetAttributeInt(u"cut"));
    // The caller's element keeps all it had.
    TRef<IOrlimSmartArray> pOriginalNames;
    pParams->GetAttributeNames(pOriginalNames.Receive());
    EXPECT_EQ(3, pOriginalNames->Count());

    // The file holds all three, and a later event is saved too.
    auto FileText = [&] {
        const std::string sBytes = ReadFile(sFile);
        std::u16string s;
        for (size_t i = 2; i + 1 < sBytes.size(); i += 2) s += char16_t(uint8_t(sBytes[i]) | uint8_t(sBytes[i + 1]) << 8);
        return s;
    };
    std::u16string sText = FileText();
    EXPECT_NE(std::u16string::npos, sText.find(u"<params ok=\"1\"/>"));
    EXPECT_NE(std::u16string::npos, sText.find(u"<kept/>"));
    EXPECT_NE(std::u16string::npos, sText.find(u"<event cut=\"1\""));
    EXPECT_NE(std::u16string::npos, sText.find(u"<fine "));
    Add("later");
    ASSERT_EQ(XRES_OK, m_pLog->Save());
    EXPECT_NE(std::u16string::npos, FileText().find(u"<later "));
}
