// OsThreadTest.cpp: held creation, joins with time-outs, names, detaching and cancelling threads.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/AutoResetEvent.h"
#include "platform/OsThread.h"
#include "platform/ThreadNice.h"
#include "platform/XResult.h"

namespace {

// What a test routine sees and reports.
struct SProbe {
    std::atomic<bool> bRan{false};
    std::atomic<uint32_t> nThreadId{0};
    CAutoResetEvent go;    // the routine waits for it when bWaitForGo
    CAutoResetEvent done;  // set by the routine as its last act
    bool bWaitForGo = false;
    COsThread* pThread = nullptr;  // set for routines that look at their own object
    int32_t nSelfJoin = 1;
    char szName[16] = {};
    int32_t nNice = -100;  // the thread's nice value as its routine begins
};

int32_t ProbeRoutine(void* pContext) {
    SProbe* p = static_cast<SProbe*>(pContext);
    p->nThreadId = COsThread::CurrentThreadId();
    (void)CThreadNice::Get(p->nThreadId, &p->nNice);
    p->bRan = true;
    if (p->bWaitForGo) (void)p->go.Wait(10000);
    (void)p->done.Set();
    return 0;
}

int32_t NameRoutine(void* pContext) {
    SProbe* p = static_cast<SProbe*>(pContext);
    pthread_getname_np(pthread_self(), p->szName, sizeof(p->szName));
    (void)p->done.Set();
    return 0;
}

int32_t SelfJoinRoutine(void* pContext) {
    SProbe* p = static_cast<SProbe*>(pContext);
    p->nSelfJoin = p->pThread->Join(-1);
    (void)p->done.Set();
    return 0;
}

int32_t SelfDeleteRoutine(void* pContext) {
    SProbe* p = static_cast<SProbe*>(pContext);
    delete p->pThread;  // the object goes away on its own thread
    p->pThread = nullptr;
    p->bRan = true;
    (void)p->done.Set();
    return 0;
}

// True while thread nThreadId of this process exists (ended threads leave /proc/self/task).
bool ThreadExists(uint32_t nThreadId) {
    std::error_code error;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(nThreadId), error);
}

// Polls until thread nThreadId is gone, for at most 5 s.
bool WaitForThreadGone(uint32_t nThreadId) {
    CAutoResetEvent never;
    for (int i = 0; i < 500; ++i) {
        if (!ThreadExists(nThreadId)) return true;
        (void)never.Wait(10);
    }
    return false;
}

TEST(OsThreadTest, CreatedThreadWaitsForResume) {
    SProbe probe;
    COsThread thread;
    ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
    EXPECT_TRUE(thread.HasThread());
    EXPECT_NE(0u, thread.ThreadId());
    // Held: the thread cannot end before Resume.
    EXPECT_EQ(XRES_TIMEOUT, thread.Join(50));
    EXPECT_FALSE(probe.bRan.load());
    ASSERT_EQ(XRES_OK, thread.Resume());
    EXPECT_EQ(XRES_FAIL, thread.Resume());  // only once
    ASSERT_EQ(XRES_OK, thread.Join(10000));
    EXPECT_TRUE(probe.bRan.load());
    EXPECT_NE(COsThread::CurrentThreadId(), probe.nThreadId.load());
    EXPECT_FALSE(thread.HasThread());
    EXPECT_EQ(0u, thread.ThreadId());
}

// What a thread's alternate signal stack is while its routine runs.
struct SSignalStackSeen {
    void* pStack = nullptr;
    size_t nSize = 0;
    bool bEnabled = false;
    std::atomic<int>* pArrived = nullptr;  // both threads wait here, so both stacks exist at once
};

int32_t SeeSignalStack(void* pContext) {
    stack_t current;
    std::memset(&current, 0, sizeof(current));
    auto* pSeen = static_cast<SSignalStackSeen*>(pContext);
    if (sigaltstack(nullptr, &current) == 0) {
        pSeen->pStack = current.ss_sp;
        pSeen->nSize = current.ss_size;
        pSeen->bEnabled = (current.ss_flags & SS_DISABLE) == 0;
    }
    pSeen->pArrived->fetch_add(1);
    for (int i = 0; i < 5000 && pSeen->pArrived->load() < 2; ++i) usleep(1000);
    return 0;
}

// Every thread gets a signal stack of its own, large enough for the crash report, so that a
// stack overflow on it can be reported; two threads never share one.
TEST(OsThreadTest, EveryThreadRunsWithASignalStackOfItsOwn) {
    std::atomic<int> nArrived{0};
    SSignalStackSeen first, second;
    first.pArrived = second.pArrived = &nArrived;
    COsThread a, b;
    ASSERT_EQ(XRES_OK, a.Create(&SeeSignalStack, &first));
    ASSERT_EQ(XRES_OK, b.Create(&SeeSignalStack, &second));
    ASSERT_EQ(XRES_OK, a.Resume());
    ASSERT_EQ(XRES_OK, b.Resume());
    ASSERT_EQ(XRES_OK, a.Join(10000));
    ASSERT_EQ(XRES_OK, b.Join(10000));
    EXPECT_TRUE(first.bEnabled);
    EXPECT_TRUE(second.bEnabled);
    EXPECT_GE(first.nSize, size_t(256 * 1024));
    EXPECT_NE(first.pStack, second.pStack);
}

TEST(OsThreadTest, ThreadIdIsTheThreadsOwn) {
    SProbe probe;
    COsThread thread;
    ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
    const uint32_t nId = thread.ThreadId();
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, thread.Join(10000));
    EXPECT_EQ(nId, probe.nThreadId.load());
    EXPECT_NE(nId, COsThread::CurrentThreadId());
}

TEST(OsThreadTest, CreateRefusesASecondThreadAndANullRoutine) {
    SProbe probe;
    COsThread thread;
    EXPECT_EQ(XRES_INVALIDARG, thread.Create(nullptr, &probe));
    ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
    EXPECT_EQ(XRES_EXISTS, thread.Create(&ProbeRoutine, &probe));
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, thread.Join(10000));
    // Reaped: the object takes a new thread.
    SProbe second;
    ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &second));
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, thread.Join(-1));
    EXPECT_TRUE(second.bRan.load());
}

TEST(OsThreadTest, JoinWithoutThreadSucceeds) {
    COsThread thread;
    EXPECT_EQ(XRES_OK, thread.Join(0));
    EXPECT_EQ(XRES_OK, thread.Join(-1));
    EXPECT_EQ(XRES_OK, thread.Detach());
    EXPECT_EQ(XRES_OK, thread.Cancel());
    EXPECT_EQ(XRES_FAIL, thread.SetName("x"));
    EXPECT_EQ(XRES_FAIL, thread.SetNiceOffset(10));
    EXPECT_FALSE(thread.IsCurrent());
}

TEST(OsThreadTest, TimedJoinKeepsARunningThread) {
    SProbe probe;
    probe.bWaitForGo = true;
    COsThread thread;
    ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
    ASSERT_EQ(XRES_OK, thread.Resume());
    EXPECT_EQ(XRES_TIMEOUT, thread.Join(0));
    EXPECT_EQ(XRES_TIMEOUT, thread.Join(30));
    EXPECT_TRUE(thread.HasThread());
    ASSERT_EQ(XRES_OK, probe.go.Set());
    EXPECT_EQ(XRES_OK, thread.Join(10000));
    EXPECT_FALSE(thread.HasThread());
}

TEST(OsThreadTest, SeveralThreadsMayJoinTheSameThread) {
    SProbe probe;
    probe.bWaitForGo = true;
    COsThread thread;
    ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
    ASSERT_EQ(XRES_OK, thread.Resume());
    std::atomic<int32_t> nOk{0};
    std::thread joinerA([&] { nOk += thread.Join(10000) == XRES_OK; });
    std::thread joinerB([&] { nOk += thread.Join(10000) == XRES_OK; });
    ASSERT_EQ(XRES_OK, probe.go.Set());
    joinerA.join();
    joinerB.join();
    EXPECT_EQ(2, nOk.load());
    EXPECT_FALSE(thread.HasThread());
}

TEST(OsThreadTest, JoinOnTheThreadItselfFails) {
    SProbe probe;
    COsThread thread;
    probe.pThread = &thread;
    ASSERT_EQ(XRES_OK, thread.Create(&SelfJoinRoutine, &probe));
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, probe.done.Wait(10000));
    EXPECT_EQ(XRES_FAIL, probe.nSelfJoin);
    EXPECT_EQ(XRES_OK, thread.Join(10000));
}

TEST(OsThreadTest, IsCurrentOnlyOnTheThread) {
    struct SCheck {
        COsThread* pThread;
        std::atomic<int32_t> nCurrent{-1};
    } check;
    COsThread thread;
    check.pThread = &thread;
    ASSERT_EQ(XRES_OK, thread.Create(
                           [](void* p) -> int32_t {
                               SCheck* c = static_cast<SCheck*>(p);
                               c->nCurrent = c->pThread->IsCurrent() ? 1 : 0;
                               return 0;
                           },
                           &check));
    EXPECT_FALSE(thread.IsCurrent());
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, thread.Join(10000));
    EXPECT_EQ(1, check.nCurrent.load());
}

struct NameCase {
    const char* szWhat;
    const char* szName;
    const char* szExpected;
};

const NameCase kNameCases[] = {
    {"short name kept", "C2Kernel", "C2Kernel"},
    {"exactly fifteen bytes kept", "abcdefghijklmno", "abcdefghijklmno"},
    {"longer name cut to fifteen bytes", "RUDP reader 0 of many", "RUDP reader 0 o"},
    // A two-byte character across the limit goes whole rather than leave half a character.
    {"UTF-8 character at the limit dropped", "abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
    {"UTF-8 character before the limit kept", "abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
    {"empty name", "", ""},
};

TEST(OsThreadTest, CutNameKeepsAtMostFifteenBytes) {
    for (const NameCase& c : kNameCases) {
        SCOPED_TRACE(c.szWhat);
        char szOut[16];
        memset(szOut, 'X', sizeof(szOut));
        COsThread::CutName(c.szName, szOut);
        EXPECT_STREQ(c.szExpected, szOut);
    }
}

TEST(OsThreadTest, SetNameReachesTheOs) {
    SProbe probe;
    COsThread thread;
    ASSERT_EQ(XRES_OK, thread.Create(&NameRoutine, &probe));
    ASSERT_EQ(XRES_OK, thread.SetName("Quenfold worker thread"));
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, thread.Join(10000));
    EXPECT_STREQ("Quenfold worker", probe.szName);
}

TEST(OsThreadTest, NewThreadsTakeTheProcessPriorityAndAnOffsetOfTheirOwn) {
    // A creator with a nice value of its own: the new thread takes the process's, not the creator's.
    const int32_t nBase = CThreadNice::ProcessNice();
    if (nBase > 16) GTEST_SKIP() << "the process runs at nice " << nBase << ": no room to raise a creator above it";
    int32_t nPlainNice = -100;
    int32_t nOffsetNice = -100;
    uint32_t nOffsetThreadId = 0;
    bool bMayLower = false;  // without privilege a thread cannot go below its creator's value
    std::thread creator([&] {
        if (CThreadNice::SetCurrent(nBase + 1) != XRES_OK) return;
        bMayLower = CThreadNice::SetCurrent(nBase) == XRES_OK && CThreadNice::SetCurrent(nBase + 1) == XRES_OK;
        // The thread gives itself its value as it starts, after Create has returned: it is read
        // where the routine begins.
        SProbe plain;
        COsThread thread;
        if (thread.Create(&ProbeRoutine, &plain) == XRES_OK) {
            (void)thread.Resume();
            (void)thread.Join(10000);
            nPlainNice = plain.nNice;
        }
        // Raising needs no privilege: an offset of +2 from the process's value.
        SProbe offset;
        COsThread second;
        if (second.Create(&ProbeRoutine, &offset) == XRES_OK) {
            nOffsetThreadId = second.ThreadId();
            const bool bSet = second.SetNiceOffset(2) == XRES_OK;
            EXPECT_EQ(2, CThreadNice::ThreadOffset(nOffsetThreadId));
            (void)second.Resume();
            (void)second.Join(10000);
            if (bSet) nOffsetNice = offset.nNice;
        }
    });
    creator.join();
    EXPECT_EQ(bMayLower ? nBase : nBase + 1, nPlainNice);
    EXPECT_EQ(nBase + 2, nOffsetNice);
    // The offset goes with its thread.
    EXPECT_EQ(0, CThreadNice::ThreadOffset(nOffsetThreadId));
}

TEST(OsThreadTest, DetachedThreadRunsToItsEnd) {
    SProbe probe;
    probe.bWaitForGo = true;
    {
        COsThread thread;
        ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
        ASSERT_EQ(XRES_OK, thread.Resume());
        EXPECT_EQ(XRES_OK, thread.Detach());
        EXPECT_FALSE(thread.HasThread());
    }
    ASSERT_EQ(XRES_OK, probe.go.Set());
    EXPECT_EQ(XRES_OK, probe.done.Wait(10000));
}

TEST(OsThreadTest, ObjectDestroyedOnItsOwnThreadDoesNotWaitForItself) {
    SProbe probe;
    probe.pThread = new COsThread;
    ASSERT_EQ(XRES_OK, probe.pThread->Create(&SelfDeleteRoutine, &probe));
    const uint32_t nThreadId = probe.pThread->ThreadId();
    ASSERT_EQ(XRES_OK, probe.pThread->Resume());
    ASSERT_EQ(XRES_OK, probe.done.Wait(10000));
    EXPECT_TRUE(probe.bRan.load());
    // Detached, the thread ends and the system reaps it.
    EXPECT_TRUE(WaitForThreadGone(nThreadId));
}

TEST(OsThreadTest, ThreadNeverResumedEndsWithoutItsRoutine) {
    SProbe probe;
    uint32_t nThreadId = 0;
    {
        COsThread thread;
        ASSERT_EQ(XRES_OK, thread.Create(&ProbeRoutine, &probe));
        nThreadId = thread.ThreadId();
        EXPECT_TRUE(ThreadExists(nThreadId));
    }
    EXPECT_TRUE(WaitForThreadGone(nThreadId));
    EXPECT_FALSE(probe.bRan.load());
}

// A routine that waits in a cancellation point and records, through a destructor, that it was
// unwound rather than returned.
struct SCancelProbe {
    CAutoResetEvent started;
    CAutoResetEvent stop;  // never set by the test: only cancellation ends the routine early
    std::atomic<bool> bUnwound{false};
    std::atomic<bool> bReturned{false};
};

int32_t CancelRoutine(void* pContext) {
    SCancelProbe* p = static_cast<SCancelProbe*>(pContext);
    struct SUnwindMark {
        SCancelProbe* p;
        ~SUnwindMark() { p->bUnwound = true; }
    } mark{p};
    (void)p->started.Set();
    for (int i = 0; i < 1000; ++i) {  // at most 10 s
        if (p->stop.Wait(10) == XRES_OK) break;
    }
    p->bReturned = true;
    return 0;
}

TEST(OsThreadTest, CancelEndsAThreadAtItsNextWait) {
    // On the heap: should the cancellation fail, the routine still runs after the test and the
    // probe is left to it.
    SCancelProbe* pProbe = new SCancelProbe;
    COsThread thread;
    ASSERT_EQ(XRES_OK, thread.Create(&CancelRoutine, pProbe));
    ASSERT_EQ(XRES_OK, thread.Resume());
    ASSERT_EQ(XRES_OK, pProbe->started.Wait(10000));
    EXPECT_EQ(XRES_OK, thread.Cancel());
    EXPECT_FALSE(thread.HasThread());
    CAutoResetEvent never;
    for (int i = 0; i < 500 && !pProbe->bUnwound.load(); ++i) (void)never.Wait(10);
    EXPECT_TRUE(pProbe->bUnwound.load());
    EXPECT_FALSE(pProbe->bReturned.load());
    if (pProbe->bUnwound.load()) delete pProbe;
}

// A bare thread runs its entry on a thread of its own: joinable when asked, reaped by the system
// otherwise.
void* BareEntry(void* pArg) {
    SProbe* pProbe = static_cast<SProbe*>(pArg);
    pProbe->nThreadId.store(COsThread::CurrentThreadId());
    pProbe->bRan.store(true);
    (void)pProbe->done.Set();
    return pArg;
}

TEST(OsThreadTest, BareThreadsRunJoinableOrDetached) {
    SProbe joinable;
    pthread_t thread;
    ASSERT_TRUE(StartBareThread(&BareEntry, &joinable, &thread));
    void* pResult = nullptr;
    ASSERT_EQ(0, pthread_join(thread, &pResult));
    EXPECT_EQ(&joinable, pResult);
    EXPECT_TRUE(joinable.bRan.load());
    EXPECT_NE(COsThread::CurrentThreadId(), joinable.nThreadId.load());

    SProbe detached;
    ASSERT_TRUE(StartBareThread(&BareEntry, &detached));
    ASSERT_EQ(XRES_OK, detached.done.Wait(10000));
    EXPECT_NE(COsThread::CurrentThreadId(), detached.nThreadId.load());
    // Once done is set the entry touches the probe no more; let it return before the probe goes.
    const std::string sTask = "/proc/self/task/" + std::to_string(detached.nThreadId.load());
    for (int i = 0; i < 1000 && std::filesystem::exists(sTask); ++i) (void)detached.go.Wait(10);
    EXPECT_FALSE(std::filesystem::exists(sTask));
}

}  // namespace
