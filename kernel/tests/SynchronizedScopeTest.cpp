// SynchronizedScopeTest.cpp: named wait scopes as the executor's statistics page lists them, and
// job handles on the executor's named pools.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/IEnumerator.h"
#include "core/IOrlimXMLTag.h"
#include "kernel/Asynchronizer.h"
#include "kernel/StringRef.h"
#include "kernel/SynchronizedScope.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestText.h"
#include "kernel/tests/TestWaits.h"

namespace {

// The counter part of a meter text ("... counter: 3"); -1 when there is none.
int32_t CounterOf(const std::u16string& sMeter) {
    const size_t nAt = sMeter.find(u"counter: ");
    if (nAt == std::u16string::npos) return -1;
    int32_t n = 0;
    for (size_t i = nAt + 9; i < sMeter.size() && sMeter[i] >= u'0' && sMeter[i] <= u'9'; ++i) n = n * 10 + (sMeter[i] - u'0');
    return n;
}

// One named wait as the executor's page lists it under "synchronizer".
struct SWaitFigures {
    bool bListed = false;
    int32_t nRunning = 0;  // threads inside a wait of the name now
    int32_t nEntered = 0;  // waits of the name entered so far
};

class SynchronizedScopeTest : public KernelTest {
protected:
    void SetUp() override {
        CreateInstanceById(m_pExecutor);
        ASSERT_TRUE(m_pExecutor);
    }
    void TearDown() override { m_pExecutor = nullptr; }

    // The "synchronizer" element of a freshly built statistics page (with the program's own XML
    // element), or null.
    TRef<IOrlimXMLTag> SynchronizerList() {
        IOrlimXMLTag* pTree = nullptr;
        static_cast<CAsynchronizer*>(m_pExecutor.Get())->BuildPage(&pTree);
        TRef<IOrlimXMLTag> pRoot = TRef<IOrlimXMLTag>::Adopt(pTree);
        EXPECT_TRUE(pRoot) << "the statistics page needs the XML element";
        TRef<IOrlimXMLTag> pList;
        if (pRoot) pRoot->FindChildTag(pList.Receive(), CWideStringRef(u"synchronizer").Get());
        EXPECT_TRUE(pList);
        return pList;
    }

    // Calls fn for every named wait on the page, with its name.
    void ForEachWait(const std::function<void(IOrlimXMLTag*, const std::u16string&)>& fn) {
        TRef<IOrlimXMLTag> pList = SynchronizerList();
        if (!pList) return;
        TRef<IEnumerator> pChildren;
        pList->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            IOrlimXMLTag* pWait = QueryAs<IOrlimXMLTag>(pChildren->Current());
            IXMLAttributeReader* pReader = QueryAs<IXMLAttributeReader>(pWait);
            if (!pWait || !pReader) continue;
            TRef<IWideString> pName;
            pReader->GetAttribute(pName.Receive(), CWideStringRef(u"name").Get());
            fn(pWait, Text(pName.Get()));
        }
    }

    SWaitFigures Figures(const std::u16string& sName) {
        SWaitFigures figures;
        ForEachWait([&](IOrlimXMLTag* pWait, const std::u16string& sListed) {
            if (sListed != sName) return;
            IXMLAttributeReader* pReader = QueryAs<IXMLAttributeReader>(pWait);
            TRef<IWideString> pStat;
            pReader->GetAttribute(pStat.Receive(), CWideStringRef(u"stat").Get());
            figures.bListed = true;
            figures.nRunning = pWait->GetAttributeInt(u"running");
            figures.nEntered = CounterOf(Text(pStat.Get()));
        });
        return figures;
    }

    int32_t ListedWaits() {
        int32_t n = 0;
        ForEachWait([&](IOrlimXMLTag*, const std::u16string&) { ++n; });
        return n;
    }

    TRef<IAsynchronizer> m_pExecutor;
};

// ---- CSynchronizedScope -------------------------------------------------------------------------

TEST_F(SynchronizedScopeTest, CountsARunningWaitWhileItLives) {
    EXPECT_FALSE(Figures(u"Scope::Wait").bListed);
    {
        CSynchronizedScope outer("Scope::Wait");
        SWaitFigures figures = Figures(u"Scope::Wait");
        ASSERT_TRUE(figures.bListed);
        EXPECT_EQ(figures.nRunning, 1);
        EXPECT_EQ(figures.nEntered, 1);
        {
            // Scopes of one name nest: each counts one more waiting thread.
            CSynchronizedScope inner("Scope::Wait");
            figures = Figures(u"Scope::Wait");
            EXPECT_EQ(figures.nRunning, 2);
            EXPECT_EQ(figures.nEntered, 2);
        }
        EXPECT_EQ(Figures(u"Scope::Wait").nRunning, 1);
    }
    const SWaitFigures figures = Figures(u"Scope::Wait");
    EXPECT_TRUE(figures.bListed) << "the name stays listed with its history";
    EXPECT_EQ(figures.nRunning, 0);
    EXPECT_EQ(figures.nEntered, 2);
}

TEST_F(SynchronizedScopeTest, ListsAThreadBlockedInsideItsScope) {
    std::atomic<bool> bInside{false};
    std::atomic<bool> bRelease{false};
    std::thread waiter([&] {
        CSynchronizedScope scope("Scope::Blocked");
        bInside = true;
        // The blocking call the scope brackets; bounded so a failing test cannot hang.
        WaitUntil([&] { return bRelease.load(); });
    });
    EXPECT_TRUE(WaitUntil([&] { return bInside.load(); }));
    EXPECT_EQ(Figures(u"Scope::Blocked").nRunning, 1) << "the other thread waits under the name";
    bRelease = true;
    waiter.join();
    EXPECT_EQ(Figures(u"Scope::Blocked").nRunning, 0);
}

TEST_F(SynchronizedScopeTest, NamelessScopesCountNothing) {
    struct SCase {
        const char* szWhat;
        const char* szName;
    };
    // The socket layer brackets its blocking calls with nameless scopes: they must list nothing.
    const SCase kCases[] = {{"null name", nullptr}, {"empty name", ""}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        {
            CSynchronizedScope scope(c.szName);
            EXPECT_EQ(ListedWaits(), 0);
        }
        EXPECT_EQ(ListedWaits(), 0);
    }
}

TEST_F(SynchronizedScopeTest, WithoutAnExecutorNothingIsCounted) {
    IOrlimServices* pKernel = g_pServices;
    {
        // The scope begins where no executor can be had; the executor is back before it ends, and
        // the end must not count a leave that had no entry.
        g_pServices = nullptr;
        CSynchronizedScope scope("Scope::NoExecutor");
        g_pServices = pKernel;
    }
    EXPECT_FALSE(Figures(u"Scope::NoExecutor").bListed);
    EXPECT_EQ(ListedWaits(), 0);
}

// ---- NewNamedPoolJob ----------------------------------------------------------------------------

// Counts the steps of a job and sleeps until woken between them.
class CCountingJob final : public ISimpleThreadCallback {
public:
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        if (nCode == ESimpleThreadCall_Last) ++m_nLast;
        else ++m_nSteps;
        return ESimpleThreadWait_UntilWoken;
    }
    std::atomic<int32_t> m_nSteps{0};
    std::atomic<int32_t> m_nLast{0};
};

std::u16string StatusOf(ISimpleThreadPoll* pPool) {
    TRef<IWideString> pStatus;
    pPool->GetStatus(pStatus.Receive());
    return Text(pStatus.Get());
}

bool HasJobs(ISimpleThreadPoll* pPool, int32_t nJobs) {
    return StatusOf(pPool).find(u"jobs: " + std::u16string(1, char16_t(u'0' + nJobs)) + u",") == 0;
}

TEST_F(SynchronizedScopeTest, NewNamedPoolJobRunsOnThePoolOfItsName) {
    struct SCase {
        const char* szWhat;
        const char16_t* szName;    // the name given to NewNamedPoolJob (null: no name)
        const char16_t* szPool;    // the name the pool is found under
        bool bPoolMadeBefore;
    };
    const SCase kCases[] = {
        {"a pool made before", u"Scope::Readers", u"Scope::Readers", true},
        // GetThreadPool makes the pool of a name on its first request, so a new name gives a job of
        // the new pool, not null.
        {"a new name", u"Scope::Fresh", u"Scope::Fresh", false},
        {"no name is the empty name", nullptr, u"", false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISimpleThreadPoll> pPool;
        if (c.bPoolMadeBefore) m_pExecutor->GetThreadPool(pPool.Receive(), CWideStringRef(c.szPool), 1, 2);

        TRef<ISimpleThreadPollJob> pJob;
        NewNamedPoolJob(pJob, c.szName ? CWideStringRef(c.szName) : CWideStringRef(), 2);
        ASSERT_TRUE(pJob);
        if (!c.bPoolMadeBefore) m_pExecutor->GetThreadPool(pPool.Receive(), CWideStringRef(c.szPool), 1, 2);
        ASSERT_TRUE(pPool);
        EXPECT_TRUE(HasJobs(pPool.Get(), 0)) << "a handle has no job before its Start";

        CCountingJob job;
        ASSERT_EQ(pJob->Start(&job, nullptr), 0);
        EXPECT_TRUE(WaitUntil([&] { return job.m_nSteps.load() >= 1; })) << "the pool steps the job";
        const std::u16string sStatus = StatusOf(pPool.Get());
        EXPECT_TRUE(HasJobs(pPool.Get(), 1)) << std::string(sStatus.begin(), sStatus.end());

        // Releasing the handle ends the job on that pool.
        pJob = nullptr;
        EXPECT_EQ(job.m_nLast.load(), 1);
        EXPECT_TRUE(HasJobs(pPool.Get(), 0));
    }
}

TEST_F(SynchronizedScopeTest, NewNamedPoolJobReleasesTheName) {
    TRef<ISimpleThreadPoll> pPool;
    m_pExecutor->GetThreadPool(pPool.Receive(), CWideStringRef(u"Scope::Kept"), 1, 2);
    ASSERT_TRUE(pPool);
    CWideStringRef sName(u"Scope::Kept");
    ASSERT_TRUE(sName);
    const int32_t nBefore = m_Kernel.SettledRefCount();
    for (int32_t i = 0; i < 3; ++i) {
        TRef<ISimpleThreadPollJob> pJob;
        NewNamedPoolJob(pJob, sName, 2);  // a copy: the function releases that reference
        EXPECT_TRUE(pJob);
        EXPECT_EQ(sName.Get()->RefCount(), 1) << "only the test's own reference is left";
    }
    EXPECT_EQ(m_Kernel.SettledRefCount(), nBefore) << "nothing was left behind";
}

TEST_F(SynchronizedScopeTest, NewNamedPoolJobWithoutAnExecutorGivesNull) {
    CWideStringRef sName(u"Scope::NoExecutor");
    ASSERT_TRUE(sName);
    IOrlimServices* pKernel = g_pServices;
    g_pServices = nullptr;
    TRef<ISimpleThreadPollJob> pJob;
    NewNamedPoolJob(pJob, sName, 2);
    g_pServices = pKernel;
    EXPECT_FALSE(pJob);
    EXPECT_EQ(sName.Get()->RefCount(), 1) << "the name is released without an executor too";
}

}  // namespace
