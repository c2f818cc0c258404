// ThreadMonitorTest.cpp: counting threads by group, the status text, the "/threadMonitor" page
// called directly and fetched by curl from a server on loopback, and registrations from many
// threads at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IStatusComment.h"
#include "core/StatusComment.h"
#include "http/ThreadMonitor.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/MonitorPagesFixture.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISimpleThreadMonitor.h"

namespace {

// Distinct identities for registrations: the monitor never looks behind the pointers.
int g_Identities[16];
const void* Id(int i) { return &g_Identities[i]; }

std::string Status(IObject* pMonitor) {
    TRef<IWideString> p;
    MakeStatusComment(p.Receive(), pMonitor, nullptr);
    return httpserver::EncodeText(p.Get(), 65001);
}

class ThreadMonitorTest : public HttpTest {
protected:
    // A private monitor: the shared one also counts whatever threads the kernel runs.
    void SetUp() override {
        HttpTest::SetUp();
        m_pMonitor = MakeObject<CSimpleThreadMonitor, ISimpleThreadMonitor>();
        ASSERT_TRUE(m_pMonitor);
    }
    void TearDown() override {
        m_pMonitor.Reset();
        HttpTest::TearDown();
    }
    std::string Page() {
        const SPageAnswer answer = AskProvider(m_pMonitor.Get(), u"/threadMonitor");
        EXPECT_TRUE(answer.bAnswered);
        EXPECT_EQ(u"text/xml", answer.contentType);
        return Utf16ToUtf8(answer.bytes);
    }

    TRef<ISimpleThreadMonitor> m_pMonitor;
};

}  // namespace

TEST_F(ThreadMonitorTest, GroupsNamedThreadsAndOrdersGroupsByBytes) {
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(0), Id(1), "B", false));
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(2), Id(3), "B", false));
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(4), Id(5), nullptr, false));
    const std::string page = Page();
    EXPECT_NE(std::string::npos, page.find("<?xml")) << page;
    EXPECT_NE(std::string::npos, page.find("<threadMonitor nVirtual=\"0\" nReal=\"3\" nGroups=\"2\"")) << page;
    const size_t nB = page.find("<group name=\"B\" count=\"2\"/>");
    const size_t nNoName = page.find("<group name=\"noname\" count=\"1\"/>");
    ASSERT_NE(std::string::npos, nB) << page;
    ASSERT_NE(std::string::npos, nNoName) << page;
    // Byte order: upper-case letters sort before lower-case ones.
    EXPECT_LT(nB, nNoName);
    EXPECT_EQ("virtual: 0, real: 3, groups: 2", Status(m_pMonitor.Get()));

    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(0), Id(1)));
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(2), Id(3)));
    const std::string after = Page();
    EXPECT_EQ(std::string::npos, after.find("name=\"B\"")) << after;
    EXPECT_NE(std::string::npos, after.find("nVirtual=\"0\" nReal=\"1\" nGroups=\"1\"")) << after;
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(4), Id(5)));
}

TEST_F(ThreadMonitorTest, PoolJobsCountAsVirtualWhateverTheirName) {
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(0), Id(1), "x", true));
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(2), Id(3), nullptr, true));
    const std::string page = Page();
    EXPECT_NE(std::string::npos, page.find("nVirtual=\"2\" nReal=\"0\" nGroups=\"1\"")) << page;
    EXPECT_NE(std::string::npos, page.find("<group name=\"virtual\" count=\"2\"/>")) << page;
    EXPECT_EQ(std::string::npos, page.find("name=\"x\"")) << page;
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(0), Id(1)));
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(2), Id(3)));
    EXPECT_EQ("virtual: 0, real: 0, groups: 0", Status(m_pMonitor.Get()));
}

TEST_F(ThreadMonitorTest, IdentityIsThePairInOrder) {
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(0), Id(1), "A", false));
    // The same pair again is counted once; the pair swapped is another thread.
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(0), Id(1), "A", false));
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(1), Id(0), "A", false));
    EXPECT_EQ("virtual: 0, real: 2, groups: 1", Status(m_pMonitor.Get()));
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(0), Id(1)));
    // Unregistering what is not registered (any more) fails and changes nothing.
    EXPECT_EQ(XRES_FAIL, m_pMonitor->UnregisterThread(Id(0), Id(1)));
    EXPECT_EQ(XRES_FAIL, m_pMonitor->UnregisterThread(Id(7), Id(8)));
    EXPECT_EQ("virtual: 0, real: 1, groups: 1", Status(m_pMonitor.Get()));
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(1), Id(0)));
    EXPECT_EQ("virtual: 0, real: 0, groups: 0", Status(m_pMonitor.Get()));
}

// A real thread that happens to be named "virtual" joins the pool jobs' group, but leaves the
// total it joined: the real count must not stay up while the virtual one goes negative.
TEST_F(ThreadMonitorTest, RealThreadNamedVirtualLeavesTheRealCount) {
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(0), Id(1), "virtual", false));
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(2), Id(3), nullptr, true));
    EXPECT_EQ("virtual: 1, real: 1, groups: 1", Status(m_pMonitor.Get()));
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(0), Id(1)));
    EXPECT_EQ("virtual: 1, real: 0, groups: 1", Status(m_pMonitor.Get()));
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(2), Id(3)));
    EXPECT_EQ("virtual: 0, real: 0, groups: 0", Status(m_pMonitor.Get()));
}

TEST_F(ThreadMonitorTest, AnswersOnlyItsExactPath) {
    const char16_t* const kOthers[] = {u"/threadMonitor/", u"/threadmonitor", u"/", u"/threadMonitorx", u""};
    for (const char16_t* pszPath : kOthers) {
        SCOPED_TRACE(httpserver::EncodeText(httpserver::MakeText(pszPath).Get(), 65001));
        EXPECT_FALSE(AskProvider(m_pMonitor.Get(), pszPath).bAnswered);
    }
    TRef<IOrlimSmartArray> pPaths;
    ASSERT_EQ(XRES_OK, m_pMonitor->GetHttpPaths(pPaths.Receive()));
    ASSERT_TRUE(pPaths);
    ASSERT_EQ(1, pPaths->Count());
    TRef<IObject> pPath;
    pPaths->GetAt(pPath.Receive(), 0);
    EXPECT_EQ(u"/threadMonitor", httpserver::ToText(QueryAs<IWideString>(pPath.Get())));
}

TEST_F(ThreadMonitorTest, NamesInUtf8AreShownAsTheirLetters) {
    ASSERT_EQ(XRES_OK, m_pMonitor->RegisterThread(Id(0), Id(1), "\xD0\xBF\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA", false));
    const std::string page = Page();
    EXPECT_NE(std::string::npos, page.find("<group name=\"\xD0\xBF\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA\" count=\"1\"/>"))
        << page;
    EXPECT_EQ(XRES_OK, m_pMonitor->UnregisterThread(Id(0), Id(1)));
}

TEST_F(ThreadMonitorTest, RegistrationsFromManyThreadsBalance) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::vector<std::thread> threads;
    std::atomic<int> nFailures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "worker" + std::to_string(t % 3);
            for (int i = 0; i < kRounds; ++i) {
                const void* pFirst = Id(t);
                const void* pSecond = reinterpret_cast<const void*>(uintptr_t(i + 1));
                (void)m_pMonitor->RegisterThread(pFirst, pSecond, name.c_str(), (i & 1) != 0);
                if ((i & 7) == 0) (void)Status(m_pMonitor.Get());
                if (m_pMonitor->UnregisterThread(pFirst, pSecond) != XRES_OK) ++nFailures;
            }
        });
    }
    // The page is read meanwhile, as an admin session would.
    for (int i = 0; i < 20; ++i) EXPECT_NE(std::string::npos, Page().find("<threadMonitor"));
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, nFailures.load());
    EXPECT_EQ("virtual: 0, real: 0, groups: 0", Status(m_pMonitor.Get()));
}

TEST(ThreadMonitorClassTest, OneSharedInstanceWithItsClassInformation) {
    CHttpClassesBound bound;
    CKernelScope kernel;
    TRef<ISimpleThreadMonitor> pFirst, pSecond;
    ASSERT_TRUE(CreateInstanceById(pFirst));
    ASSERT_TRUE(CreateInstanceById(pSecond));
    EXPECT_EQ(pFirst.Get(), pSecond.Get());
    ISharedClassInfo* pInfo = QueryAs<ISharedClassInfo>(pFirst.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(1101, pInfo->GetImplementationNumber());
    EXPECT_STREQ("SimpleThreadMonitor", pInfo->GetClassName());
    EXPECT_EQ(InterfaceId(1336), pInfo->GetCreationId());
    EXPECT_EQ(2, pInfo->GetShareMode());
    EXPECT_NE(nullptr, QueryAs<IHttpPageProvider>(pFirst.Get()));
    EXPECT_NE(nullptr, QueryAs<IStatusComment>(pFirst.Get()));
}

// ---- the page over the server ----------------------------------------------------------------

namespace {

// A thread's client that sleeps until it is told to stop, and tells when its first call came.
class CIdleClient final : public ISimpleThreadCallback {
public:
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        if (nCode == ESimpleThreadCall_Last) return ESimpleThreadWait_Stop;
        {
            std::lock_guard<std::mutex> lock(m_mx);
            m_bCalled = true;
        }
        m_cv.notify_all();
        return m_bStop.load() ? ESimpleThreadWait_Stop : ESimpleThreadWait_UntilWoken;
    }
    // True once the thread has made its first call (10 s at most).
    bool WaitFirstCall() {
        std::unique_lock<std::mutex> lock(m_mx);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_bCalled; });
    }
    std::atomic<bool> m_bStop{false};

private:
    std::mutex m_mx;
    std::condition_variable m_cv;
    bool m_bCalled = false;
};

class ThreadMonitorServerTest : public MonitorPagesServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pMonitor));  // the process's shared monitor
        m_Providers.m_Providers.push_back(m_pMonitor.Get());
        MonitorPagesServerTest::SetUp();
    }
    void TearDown() override {
        MonitorPagesServerTest::TearDown();
        m_pMonitor.Reset();
    }
    // The page fetched by curl, as UTF-8 text, with curl's "type=... code=..." line at its end.
    std::string FetchMonitor(const std::string& path = "/threadMonitor") {
        const SCommandResult r = Fetch(path);
        EXPECT_EQ(0, r.nStatus) << r.output;
        const size_t nTail = r.output.rfind("\ntype=");
        if (nTail == std::string::npos) return r.output;
        return Utf16ToUtf8(r.output.substr(0, nTail)) + r.output.substr(nTail);
    }
    int32_t GroupCount(const std::string& page, const std::string& name) {
        const std::string key = "<group name=\"" + name + "\" count=\"";
        const size_t n = page.find(key);
        return n == std::string::npos ? 0 : std::atoi(page.c_str() + n + key.size());
    }

    TRef<ISimpleThreadMonitor> m_pMonitor;
};

}  // namespace

TEST_F(ThreadMonitorServerTest, CurlSeesAThreadWhileItRuns) {
    CIdleClient client;
    TRef<ISimpleThreadOnThread> pThread;
    ASSERT_TRUE(CreateInstanceById(pThread));
    ASSERT_EQ(XRES_OK, pThread->Start(&client, "qf-monitor-test"));
    // The thread registers from its own routine, before its first call. That call may well have
    // ended before this line: waiting for a next step would then wait for one that never comes.
    ASSERT_TRUE(client.WaitFirstCall());

    const std::string page = FetchMonitor();
    EXPECT_NE(std::string::npos, page.find("\ntype=text/xml code=200")) << page;
    EXPECT_NE(std::string::npos, page.find("<?xml")) << page;
    EXPECT_EQ(1, GroupCount(page, "qf-monitor-test")) << page;
    // The server's own acceptor thread is a real thread of its own group, and the session that
    // answers this very request runs as a pool job.
    EXPECT_EQ(1, GroupCount(page, "HTTP Acceptor: " + std::to_string(m_nPort) + "t")) << page;
    EXPECT_LE(1, GroupCount(page, "virtual")) << page;

    client.m_bStop = true;
    (void)pThread->Wake();
    pThread.Reset();  // waits for the OS thread to end
    const std::string after = FetchMonitor();
    EXPECT_EQ(0, GroupCount(after, "qf-monitor-test")) << after;
    EXPECT_EQ(1, GroupCount(after, "HTTP Acceptor: " + std::to_string(m_nPort) + "t")) << after;
}

TEST_F(ThreadMonitorServerTest, OtherSpellingsAreNotFound) {
    for (const char* pszPath : {"/threadmonitor", "/threadMonitor/", "/threadMonitor.xml"}) {
        SCOPED_TRACE(pszPath);
        const SCommandResult r = Fetch(pszPath);
        EXPECT_NE(std::string::npos, r.output.find("code=404")) << r.output;
    }
}
