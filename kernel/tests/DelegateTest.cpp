// DelegateTest.cpp: the delegate kinds (invoke, clone, names, holders and captures), the
// asynchronous operation handle (cancel, pending parts, chaining, wakes), the thread-callback
// adapter, the named wait event and the cancelable run with a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IEvent.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

// A plain counted object: holders, arguments and results of the object kind.
class CProbe final : public TObject<IObject> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }
};

TRef<IObject> MakeProbe() {
    return TRef<IObject>(new CProbe);
}

// A waker that counts its wakes.
class CCountingWaker final : public TObject<ISleepWaker> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_SleepWaker) ? Iface<ISleepWaker>() : nullptr;
    }
    int32_t Wake() override {
        ++m_nWakes;
        return XRES_OK;
    }
    std::atomic<int32_t> m_nWakes{0};
};

// A cancelable that records the order in which targets fire.
class CRecordingCancelable final : public TObject<ICancelable> {
public:
    CRecordingCancelable(std::string* pLog, char chTag) : m_pLog(pLog), m_chTag(chTag) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_Cancelable) ? Iface<ICancelable>() : nullptr;
    }
    int32_t Cancel() override {
        m_pLog->push_back(m_chTag);
        return XRES_OK;
    }

private:
    std::string* m_pLog;
    char m_chTag;
};

// An IDelegate that is not of the CDelegate family.
class CForeignDelegate final : public TObject<IDelegate> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Object || nId == IID_Delegate) ? Iface<IDelegate>() : nullptr;
    }
    int32_t Invoke() override { return 7; }
    void Clone(IDelegate** ppOut) override { *ppOut = nullptr; }
};

using Clock = std::chrono::steady_clock;

// Polls pDone until it holds, at most kBound.
template <class F>
bool WaitFor(F&& fnDone) {
    const Clock::time_point tEnd = Clock::now() + kBound;
    while (!fnDone()) {
        if (Clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class DelegateTest : public KernelTest {};

// ----- delegate kinds -----

TEST_F(DelegateTest, EachKindInvokesAsItsTableSays) {
    int32_t nCalls = 0;
    TRef<CPlainDelegate> pPlain = MakeDelegate<void()>("Test::Plain", nullptr, [&] { ++nCalls; });
    ASSERT_TRUE(pPlain);
    EXPECT_EQ(XRES_OK, pPlain->Invoke());
    EXPECT_EQ(1, nCalls);

    TRef<CIntResultDelegate> pResult = MakeDelegate<int32_t()>("Test::Result", nullptr, [] { return 42; });
    ASSERT_TRUE(pResult);
    EXPECT_EQ(42, pResult->Invoke());
    EXPECT_EQ(42, pResult->m_nValue);  // the result is the value executors read

    TRef<CIntArgumentDelegate> pArgument =
        MakeDelegate<int32_t(int32_t)>("Test::Argument", nullptr, [](int32_t n) { return n * 2; });
    ASSERT_TRUE(pArgument);
    pArgument->m_nValue = 21;
    EXPECT_EQ(42, pArgument->Invoke());
    EXPECT_EQ(21, pArgument->m_nValue);  // the argument stays
    EXPECT_EQ(42, pArgument->m_nResult);

    TRef<IObject> pIn = MakeProbe();
    TRef<IObject> pOut = MakeProbe();
    IObject* pSeen = nullptr;
    TRef<CObjectFunctionDelegate> pObject =
        MakeDelegate<TRef<IObject>(IObject*)>("Test::Object", nullptr, [&](IObject* pArg) {
            pSeen = pArg;
            return pOut;
        });
    ASSERT_TRUE(pObject);
    pObject->m_pArgument = pIn;
    EXPECT_EQ(XRES_OK, pObject->Invoke());
    EXPECT_EQ(pIn.Get(), pSeen);
    EXPECT_EQ(pOut.Get(), pObject->m_pResult.Get());
}

TEST_F(DelegateTest, ValueSitsAtTheSamePlaceForEveryIntKind) {
    // Executors write a completion's value and read a polled delegate's value through IDelegate only.
    TRef<CIntResultDelegate> pResult = MakeDelegate<int32_t()>(nullptr, nullptr, [] { return -16; });
    TRef<CIntArgumentDelegate> pArgument =
        MakeDelegate<int32_t(int32_t)>(nullptr, nullptr, [](int32_t n) { return n + 1; });
    IDelegate* pAsResult = pResult->AsDelegate();
    IDelegate* pAsArgument = pArgument->AsDelegate();

    (void)pAsResult->Invoke();
    ASSERT_NE(nullptr, CDelegateBase::FromDelegate(pAsResult));
    EXPECT_EQ(-16, CDelegateBase::FromDelegate(pAsResult)->m_nValue);

    CDelegateBase::FromDelegate(pAsArgument)->m_nValue = XRES_CANCELLED;
    EXPECT_EQ(XRES_CANCELLED + 1, pAsArgument->Invoke());
}

TEST_F(DelegateTest, FromDelegateRefusesOtherImplementations) {
    TRef<IDelegate> pForeign(new CForeignDelegate);
    EXPECT_EQ(nullptr, CDelegateBase::FromDelegate(pForeign.Get()));
    EXPECT_EQ(nullptr, CDelegateBase::FromDelegate(nullptr));
}

TEST_F(DelegateTest, CallableMayReachItsOwnDelegate) {
    // A selector clone learns its item index (value) and its chain delegate (holder) this way.
    TRef<IObject> pChain = MakeProbe();
    IObject* pSeenHolder = nullptr;
    TRef<CIntArgumentDelegate> pSelector = MakeDelegate<int32_t(int32_t)>(
        "Test::Selector", nullptr, [&](CIntArgumentDelegate& self, int32_t nIndex) {
            pSeenHolder = self.m_pHolder.Get();
            return nIndex * 10;
        });
    pSelector->m_pHolder = pChain;
    pSelector->m_nValue = 3;
    EXPECT_EQ(30, pSelector->Invoke());
    EXPECT_EQ(pChain.Get(), pSeenHolder);
}

TEST_F(DelegateTest, QueryInterfaceAnswersTheThreeParts) {
    TRef<CPlainDelegate> pDelegate = MakeDelegate<void()>("CInetSocket::Close", nullptr, [] {});
    IDelegate* p = pDelegate->AsDelegate();
    EXPECT_EQ(static_cast<IObject*>(p), p->QueryInterface(IID_Delegate));
    EXPECT_EQ(static_cast<IObject*>(p), p->QueryInterface(IID_Object));

    ICancelable* pCancel = QueryAs<ICancelable>(p);
    ASSERT_NE(nullptr, pCancel);
    int32_t nCalls = 0;
    TRef<CPlainDelegate> pCounting = MakeDelegate<void()>(nullptr, nullptr, [&] { ++nCalls; });
    // A delegate cannot be cancelled, and trying changes nothing.
    EXPECT_EQ(XRES_NOTIMPL, QueryAs<ICancelable>(pCounting->AsDelegate())->Cancel());
    EXPECT_EQ(0, nCalls);
    EXPECT_EQ(XRES_NOTIMPL, pCancel->Cancel());

    IDelegateName* pName = QueryAs<IDelegateName>(p);
    ASSERT_NE(nullptr, pName);
    EXPECT_STREQ("CInetSocket::Close", pName->GetName());
    EXPECT_EQ(nullptr, p->QueryInterface(IID_AsyncOperation));
}

TEST_F(DelegateTest, DelegateWithoutNameHasNullName) {
    TRef<CPlainDelegate> pDelegate = MakeDelegate<void()>(nullptr, nullptr, [] {});
    EXPECT_EQ(nullptr, QueryAs<IDelegateName>(pDelegate->AsDelegate())->GetName());
}

TEST_F(DelegateTest, CloneIsIndependentAndSharesNameHolderAndObjects) {
    TRef<IObject> pHolder = MakeProbe();
    const int32_t nHolderRefs = pHolder->RefCount();
    int32_t nCounter = 0;
    TRef<CIntResultDelegate> pOriginal =
        MakeDelegate<int32_t()>("Test::Counter", pHolder.Get(), [nCounter]() mutable { return ++nCounter; });
    EXPECT_EQ(nHolderRefs + 1, pHolder->RefCount());
    EXPECT_EQ(1, pOriginal->Invoke());

    TRef<IDelegate> pClone;
    pOriginal->Clone(pClone.Receive());
    ASSERT_TRUE(pClone);
    EXPECT_NE(static_cast<IDelegate*>(pOriginal->AsDelegate()), pClone.Get());
    CDelegateBase* pCloneBase = CDelegateBase::FromDelegate(pClone.Get());
    ASSERT_NE(nullptr, pCloneBase);
    EXPECT_EQ(pOriginal->m_szName, pCloneBase->m_szName);
    EXPECT_EQ(pHolder.Get(), pCloneBase->m_pHolder.Get());
    EXPECT_EQ(nHolderRefs + 2, pHolder->RefCount());
    EXPECT_EQ(1, pCloneBase->m_nValue);  // the value is copied

    // The callable (and its captured state) is a copy: invoking the clone leaves the original be.
    EXPECT_EQ(2, pClone->Invoke());
    EXPECT_EQ(3, pClone->Invoke());
    EXPECT_EQ(1, pOriginal->m_nValue);
    EXPECT_EQ(2, pOriginal->Invoke());

    TRef<IObject> pArgument = MakeProbe();
    TRef<CObjectFunctionDelegate> pObject =
        MakeDelegate<TRef<IObject>(IObject*)>(nullptr, nullptr, [](IObject* p) { return TRef<IObject>(p); });
    pObject->m_pArgument = pArgument;
    (void)pObject->Invoke();
    const int32_t nArgumentRefs = pArgument->RefCount();
    TRef<IDelegate> pObjectClone;
    pObject->Clone(pObjectClone.Receive());
    ASSERT_TRUE(pObjectClone);
    // Both the argument and the result member of the clone hold the same object, counted.
    EXPECT_EQ(nArgumentRefs + 2, pArgument->RefCount());
}

TEST_F(DelegateTest, DelegatesReleaseHolderAndCapturesWhenDestroyed) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IObject> pHolder = MakeProbe();
        TRef<IObject> pCaptured = MakeProbe();
        TRef<CIntResultDelegate> pDelegate =
            MakeDelegate<int32_t()>("Test::Leak", pHolder.Get(), [pCaptured] { return pCaptured->RefCount(); });
        TRef<IDelegate> pClone;
        pDelegate->Clone(pClone.Receive());
        (void)pClone->Invoke();
        TRef<CObjectFunctionDelegate> pObject = MakeDelegate<TRef<IObject>(IObject*)>(
            nullptr, pHolder.Get(), [pCaptured](IObject*) { return pCaptured; });
        pObject->m_pArgument = pHolder;
        (void)pObject->Invoke();
        TRef<IDelegate> pObjectClone;
        pObject->Clone(pObjectClone.Receive());
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

// ----- the asynchronous operation handle -----

TEST_F(DelegateTest, CancelOnNewHandleCompletesItWithoutCalls) {
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    ASSERT_TRUE(pHandle);
    EXPECT_FALSE(pHandle->IsDone());
    EXPECT_EQ(XRES_OK, pHandle->Cancel());
    EXPECT_TRUE(pHandle->IsDone());
}

TEST_F(DelegateTest, QueryInterfaceOfHandleAnswersItsParts) {
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    IAsyncOperation* pFirst = pHandle->AsAsyncOperation();
    for (InterfaceId nId : {IID_AsyncOperation, IID_Cancelable, IID_Object}) {
        SCOPED_TRACE(nId);
        EXPECT_EQ(static_cast<IObject*>(pFirst), pHandle->QueryInterface(nId));
    }
    EXPECT_EQ(static_cast<IObject*>(static_cast<ISleepWaker*>(pHandle.Get())), pHandle->QueryInterface(IID_SleepWaker));
    EXPECT_EQ(static_cast<IObject*>(static_cast<ISleepWakerHolder*>(pHandle.Get())),
              pHandle->QueryInterface(IID_SleepWakerHolder));
    EXPECT_EQ(nullptr, pHandle->QueryInterface(IID_Delegate));
    EXPECT_EQ(pHandle.Get(), CAsyncOperation::FromCancelable(QueryAs<ICancelable>(pFirst)));
}

TEST_F(DelegateTest, PendingPartsEachUseUpOneCancel) {
    int32_t nCompletions = 0;
    TRef<CPlainDelegate> pCompletion = MakeDelegate<void()>("Test::Done", nullptr, [&] { ++nCompletions; });
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pCompletion);
    EXPECT_EQ(0, pHandle->AddPending());
    EXPECT_EQ(1, pHandle->AddPending());
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(XRES_OK, pHandle->Cancel());
        EXPECT_FALSE(pHandle->IsDone());
        EXPECT_EQ(0, nCompletions);
    }
    EXPECT_EQ(XRES_OK, pHandle->Cancel());
    EXPECT_TRUE(pHandle->IsDone());
    EXPECT_EQ(1, nCompletions);
    // Calling it again calls the targets again.
    (void)pHandle->Cancel();
    EXPECT_EQ(2, nCompletions);

    pHandle->IncrementPending();
    (void)pHandle->Cancel();
    EXPECT_EQ(2, nCompletions);
}

TEST_F(DelegateTest, CancelFiresCompletionSecondThirdInOrder) {
    std::string sLog;
    TRef<ICancelable> pCompletion(new CRecordingCancelable(&sLog, 'c'));
    TRef<ICancelable> pSecond(new CRecordingCancelable(&sLog, 's'));
    TRef<ICancelable> pThird(new CRecordingCancelable(&sLog, 't'));
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    pHandle->SetThirdTarget(pThird);
    EXPECT_TRUE(pHandle->SetTargets(pCompletion, pSecond, 0));
    (void)pHandle->Cancel();
    EXPECT_EQ("cst", sLog);

    pHandle->ClearTargets();
    (void)pHandle->Cancel();
    EXPECT_EQ("cst", sLog);
}

TEST_F(DelegateTest, SecondTargetConstructorSetsOnlyTheSecond) {
    std::string sLog;
    TRef<ICancelable> pSecond(new CRecordingCancelable(&sLog, 's'));
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithSecond(pSecond);
    (void)pHandle->Cancel();
    EXPECT_EQ("s", sLog);
}

TEST_F(DelegateTest, SetTargetsChainsHandlesAndReopensADoneOne) {
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    TRef<CAsyncOperation> pOther = CAsyncOperation::Make();
    (void)pHandle->Cancel();
    ASSERT_TRUE(pHandle->IsDone());

    EXPECT_TRUE(pHandle->SetTargets(nullptr, pOther, 0));
    EXPECT_FALSE(pHandle->IsDone());
    EXPECT_FALSE(pOther->IsDone());
    (void)pHandle->Cancel();
    EXPECT_TRUE(pHandle->IsDone());
    EXPECT_TRUE(pOther->IsDone());  // completing this handle cancelled the other
}

TEST_F(DelegateTest, SetTargetsBelowTheLevelChangesNothing) {
    std::string sLog;
    TRef<ICancelable> pKept(new CRecordingCancelable(&sLog, 'k'));
    TRef<ICancelable> pRefused(new CRecordingCancelable(&sLog, 'r'));
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pKept);
    (void)pHandle->Cancel();
    EXPECT_FALSE(pHandle->SetTargets(pRefused, nullptr, -1));
    EXPECT_TRUE(pHandle->IsDone());  // still done
    (void)pHandle->Cancel();
    EXPECT_EQ("kk", sLog);
    // Higher levels than the handle's are accepted too.
    EXPECT_TRUE(pHandle->SetTargets(pRefused, nullptr, 1));
    (void)pHandle->Cancel();
    EXPECT_EQ("kkr", sLog);
}

TEST_F(DelegateTest, TargetMayCallBackIntoTheHandle) {
    // Targets run after the handle's lock is released: a completion that re-arms the handle must
    // not deadlock.
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    bool bDoneInside = false;
    TRef<CPlainDelegate> pCompletion = MakeDelegate<void()>(nullptr, nullptr, [&] {
        bDoneInside = pHandle->IsDone();
        EXPECT_TRUE(pHandle->SetTargets(nullptr, nullptr, 0));
    });
    (void)pHandle->SetTargets(pCompletion, nullptr, 0);
    pCompletion = nullptr;  // the handle keeps its own reference
    (void)pHandle->Cancel();
    EXPECT_TRUE(bDoneInside);
    EXPECT_FALSE(pHandle->IsDone());
}

TEST_F(DelegateTest, TargetsAreCalledByTheirInterface) {
    // A delegate is invoked, a handle cancelled, a waker woken.
    int32_t nInvoked = 0;
    TRef<CPlainDelegate> pDelegate = MakeDelegate<void()>(nullptr, nullptr, [&] { ++nInvoked; });
    TRef<CAsyncOperation> pChained = CAsyncOperation::Make();
    TRef<CCountingWaker> pWaker(new CCountingWaker);
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pDelegate);
    (void)pHandle->SetTargets(pDelegate, pChained, 0);
    pHandle->SetThirdTarget(TRef<ISleepWaker>(pWaker.Get()));
    (void)pHandle->Cancel();
    EXPECT_EQ(1, nInvoked);
    EXPECT_TRUE(pChained->IsDone());
    EXPECT_EQ(1, pWaker->m_nWakes.load());
}

TEST_F(DelegateTest, WakeWithoutWakersDoesNothing) {
    int32_t nInvoked = 0;
    TRef<CPlainDelegate> pDelegate = MakeDelegate<void()>(nullptr, nullptr, [&] { ++nInvoked; });
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pDelegate);
    EXPECT_EQ(XRES_OK, pHandle->Wake());
    EXPECT_EQ(0, nInvoked);
    EXPECT_FALSE(pHandle->IsDone());  // a wake never completes a handle
}

TEST_F(DelegateTest, WakeReachesSleepWakerAndAWakerCompletion) {
    TRef<CCountingWaker> pSleepWaker(new CCountingWaker);
    TRef<CCountingWaker> pInnerWaker(new CCountingWaker);
    // The completion is a chained handle whose own sleep waker must be woken through it.
    TRef<CAsyncOperation> pInner = CAsyncOperation::Make();
    (void)pInner->SetSleepWaker(pInnerWaker.Get());
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pInner);
    EXPECT_EQ(XRES_OK, pHandle->SetSleepWaker(pSleepWaker.Get()));

    TRef<ISleepWaker> pGot;
    pHandle->GetSleepWaker(pGot.Receive());
    EXPECT_EQ(static_cast<ISleepWaker*>(pSleepWaker.Get()), pGot.Get());

    EXPECT_EQ(XRES_OK, QueryAs<ISleepWaker>(pHandle->AsAsyncOperation())->Wake());
    EXPECT_EQ(1, pSleepWaker->m_nWakes.load());
    EXPECT_EQ(1, pInnerWaker->m_nWakes.load());
    EXPECT_FALSE(pInner->IsDone());

    EXPECT_EQ(XRES_OK, pHandle->SetSleepWaker(nullptr));
    (void)pHandle->Wake();
    EXPECT_EQ(1, pSleepWaker->m_nWakes.load());
    EXPECT_EQ(2, pInnerWaker->m_nWakes.load());
}

TEST_F(DelegateTest, HandleReleasesTargetsAndWakerWhenDestroyed) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
        TRef<CPlainDelegate> pDelegate = MakeDelegate<void()>(nullptr, nullptr, [] {});
        TRef<CAsyncOperation> pOther = CAsyncOperation::Make();
        TRef<CCountingWaker> pWaker(new CCountingWaker);
        (void)pHandle->SetTargets(pDelegate, pOther, 0);
        pHandle->SetThirdTarget(TRef<ISleepWaker>(pWaker.Get()));
        (void)pHandle->SetSleepWaker(pWaker.Get());
        (void)pHandle->Cancel();
        (void)pHandle->Wake();
        // Replacing targets releases the old ones.
        (void)pHandle->SetTargets(pOther, pDelegate, 0);
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

TEST_F(DelegateTest, ConcurrentCancelsWithPendingPartsCompleteExactlyOnce) {
    std::atomic<int32_t> nCompletions{0};
    TRef<CPlainDelegate> pCompletion = MakeDelegate<void()>(nullptr, nullptr, [&] { ++nCompletions; });
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(pCompletion);
    constexpr int32_t kThreads = 8;
    for (int32_t i = 0; i < kThreads - 1; ++i) pHandle->IncrementPending();
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < kThreads; ++i) threads.emplace_back([&] { (void)pHandle->Cancel(); });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(pHandle->IsDone());
    EXPECT_EQ(1, nCompletions.load());
}

// ----- the thread-callback adapter -----

TEST_F(DelegateTest, ThreadCallbackRunsAFreshCloneWithTheCode) {
    std::atomic<int32_t> nInvocations{0};
    TRef<CIntFunctionDelegate> pDelegate = MakeDelegate<int32_t(int32_t)>(
        "Test::Step", nullptr, [&](CIntFunctionDelegate& self, int32_t nCode) {
            ++nInvocations;
            EXPECT_EQ(-1, self.m_nResult);  // set before each invocation
            return nCode == ESimpleThreadCall_First ? 250 : nCode * 100;
        });
    CDelegateThreadCallback callback(pDelegate->AsDelegate());
    EXPECT_EQ(250, callback.CallSimpleThread(nullptr, ESimpleThreadCall_First));
    EXPECT_EQ(-300, callback.CallSimpleThread(nullptr, ESimpleThreadCall_Last));
    EXPECT_EQ(2, nInvocations.load());
    // The held delegate itself was never touched.
    EXPECT_EQ(0, pDelegate->m_nValue);
    EXPECT_EQ(0, pDelegate->m_nResult);

    // Several threads at once each work on their own clone.
    std::vector<std::thread> threads;
    std::atomic<int32_t> nWrong{0};
    for (int32_t i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int32_t j = 0; j < 200; ++j) {
                const int32_t nCode = i * 1000 + j;
                if (callback.CallSimpleThread(nullptr, nCode) != nCode * 100) ++nWrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, nWrong.load());

    CDelegateThreadCallback empty(nullptr);
    EXPECT_EQ(ESimpleThreadWait_Again, empty.CallSimpleThread(nullptr, ESimpleThreadCall_Next));
}

// ----- cancelable runs on the executor -----

class AsyncRunTest : public DelegateTest {
protected:
    void SetUp() override {
        TRef<IAsynchronizer> pExecutor;
        if (!CreateInstanceById(pExecutor)) GTEST_SKIP() << "no asynchronous executor in this build";
    }
};

TEST_F(AsyncRunTest, JobRunsAndALaterCancelReportsNothing) {
    std::atomic<int32_t> nRuns{0};
    std::atomic<int32_t> nCancelled{0};
    TRef<CPlainDelegate> pJob = MakeDelegate<void()>("Test::Job", nullptr, [&] { ++nRuns; });
    TRef<CIntArgumentDelegate> pOnCancel =
        MakeDelegate<int32_t(int32_t)>("Test::Cancelled", nullptr, [&](int32_t) { return ++nCancelled; });
    TRef<ICancelable> pHandle;
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob->AsDelegate()), 0, 0,
                        TRef<IDelegate>(pOnCancel->AsDelegate()));
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WaitFor([&] { return nRuns.load() == 1; }));
    EXPECT_EQ(XRES_OK, pHandle->Cancel());
    EXPECT_EQ(0, nCancelled.load());
}

TEST_F(AsyncRunTest, CancelBeforeTheJobStartsStopsItAndReportsCancelled) {
    std::atomic<int32_t> nRuns{0};
    std::atomic<int32_t> nReported{0};
    std::atomic<int32_t> nCalls{0};
    TRef<CPlainDelegate> pJob = MakeDelegate<void()>("Test::Job", nullptr, [&] { ++nRuns; });
    TRef<CIntArgumentDelegate> pOnCancel = MakeDelegate<int32_t(int32_t)>("Test::Cancelled", nullptr, [&](int32_t n) {
        nReported = n;
        ++nCalls;
        return 0;
    });
    TRef<ICancelable> pHandle;
    // A delay keeps the job pending while it is cancelled.
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob->AsDelegate()), 0, 200,
                        TRef<IDelegate>(pOnCancel->AsDelegate()));
    ASSERT_TRUE(pHandle);
    EXPECT_EQ(XRES_OK, pHandle->Cancel());
    EXPECT_EQ(1, nCalls.load());
    EXPECT_EQ(XRES_CANCELLED, nReported.load());
    (void)pHandle->Cancel();
    EXPECT_EQ(1, nCalls.load());  // reported once
    // Waking the handle makes the delayed job due now; it must still not run. Once the executor
    // has let go of it, only this test holds the job.
    (void)QueryAs<ISleepWaker>(pHandle.Get())->Wake();
    pHandle = nullptr;
    ASSERT_TRUE(WaitFor([&] { return pJob->AsDelegate()->RefCount() == 1; }));
    EXPECT_EQ(0, nRuns.load());
}

// A job waiting out a long delay, with a long time-out, is cancelled: the job and the cancellation
// delegate (and what they hold of the caller) are let go of at once, not when the delay or the
// time-out would have passed (never, once the executor has stopped).
TEST_F(AsyncRunTest, ACancelledDelayedJobLetsGoOfItsJobAtOnce) {
    std::atomic<int32_t> nRuns{0};
    TRef<CPlainDelegate> pJob = MakeDelegate<void()>("Test::Job", nullptr, [&] { ++nRuns; });
    TRef<CIntArgumentDelegate> pOnCancel =
        MakeDelegate<int32_t(int32_t)>("Test::Cancelled", nullptr, [](int32_t) { return 0; });
    TRef<ICancelable> pHandle;
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob->AsDelegate()), 600000, 600000,
                        TRef<IDelegate>(pOnCancel->AsDelegate()));
    ASSERT_TRUE(pHandle);
    EXPECT_GT(pJob->AsDelegate()->RefCount(), 1);
    EXPECT_EQ(XRES_OK, pHandle->Cancel());
    pHandle = nullptr;
    EXPECT_EQ(1, pJob->AsDelegate()->RefCount());
    EXPECT_EQ(1, pOnCancel->AsDelegate()->RefCount());
    EXPECT_EQ(0, nRuns.load());
}

TEST_F(AsyncRunTest, TimeOutCancelsAJobThatHasNotStarted) {
    std::atomic<int32_t> nRuns{0};
    std::atomic<int32_t> nReported{0};
    TRef<CPlainDelegate> pJob = MakeDelegate<void()>("Test::Job", nullptr, [&] { ++nRuns; });
    TRef<CIntArgumentDelegate> pOnCancel = MakeDelegate<int32_t(int32_t)>("Test::Cancelled", nullptr, [&](int32_t n) {
        nReported = n;
        return 0;
    });
    TRef<ICancelable> pHandle;
    AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob->AsDelegate()), 50, 2000,
                        TRef<IDelegate>(pOnCancel->AsDelegate()));
    ASSERT_TRUE(pHandle);
    ASSERT_TRUE(WaitFor([&] { return nReported.load() == XRES_CANCELLED; }));
    EXPECT_EQ(0, nRuns.load());
}

}  // namespace
