// BankTestHelpers.h: helpers shared by the tests of the banks and the sorted list: reading their
// enumerators as key numbers, putting and getting through the writer and reader parts, a bounded run
// on another thread, an item that watches its container when it is let go, and a fixture that checks
// that every counted item and container object is released.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/SmartSortedList.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/CountedTestKeys.h"

namespace bank_test_helpers {

using namespace counted_test_keys;

// The numbers of the items an enumerator still has to give, in its order (-1 for a null item).
inline std::vector<int32_t> Drain(IEnumerator* pEnum) {
    std::vector<int32_t> v;
    if (!pEnum) return v;
    while (pEnum->MoveNext()) v.push_back(NumberOf(pEnum->Current()));
    return v;
}

// The key numbers of a snapshot, in enumeration order. A bank hands its keys out with
// GetKeyEnumerator; a sorted list, whose items are its keys, with GetEnumerator.
template <class TContainer>
std::vector<int32_t> Keys(TContainer* pContainer) {
    TRef<IEnumerator> pEnum;
    if constexpr (requires { pContainer->GetKeyEnumerator(pEnum.Receive()); }) {
        pContainer->GetKeyEnumerator(pEnum.Receive());
    } else {
        pContainer->GetEnumerator(pEnum.Receive());
    }
    return Drain(pEnum.Get());
}

// The value numbers of a snapshot, in enumeration order.
template <class TContainer>
std::vector<int32_t> Values(TContainer* pContainer) {
    TRef<IEnumerator> pEnum;
    pContainer->GetValueEnumerator(pEnum.Receive());
    return Drain(pEnum.Get());
}

// Put and Get through the bank's writer and reader parts.
template <class TBank>
int32_t Put(TBank* pBank, IObject* pKey, IObject* pValue) {
    return pBank->Writer()->Put(pKey, pValue);
}

template <class TBank>
TRef<IObject> Get(TBank* pBank, IObject* pKey) {
    TRef<IObject> pOut;
    pBank->Reader()->Get(pOut.Receive(), pKey);
    return pOut;
}

// A thread of RunsOnOtherThread and the flag it raises when fn has returned.
struct SOtherThread {
    struct SDone {
        std::mutex mutex;
        std::condition_variable cv;
        bool bDone = false;
    };
    std::thread thread;
    std::shared_ptr<SDone> pDone;
};

// The threads that did not finish in time: they wait for a lock the test's thread held, and are
// joined by the fixture at the test's end (JoinLateThreads), so that nothing they hold is let go
// into the next test's kernel.
inline std::vector<SOtherThread>& LateThreads() {
    static std::vector<SOtherThread> s_threads;
    return s_threads;
}

// Joins the late threads, each given a bounded time to finish; false when one still did not (it is
// then left running, and the test has failed already).
inline bool JoinLateThreads() {
    bool bAll = true;
    for (SOtherThread& late : LateThreads()) {
        std::unique_lock<std::mutex> lock(late.pDone->mutex);
        if (late.pDone->cv.wait_for(lock, std::chrono::seconds(5), [&] { return late.pDone->bDone; })) {
            lock.unlock();
            late.thread.join();
        } else {
            lock.unlock();
            late.thread.detach();
            bAll = false;
        }
    }
    LateThreads().clear();
    return bAll;
}

// Runs fn on another thread and waits for it, bounded; false when it did not finish in time, which
// is what happens when the calling thread still holds a lock that fn needs. A thread that finished
// is joined before this returns, so fn and what it captured are gone by then; one that did not is
// joined by the fixture at the test's end. fn must own what it touches (capture by value).
template <class F>
bool RunsOnOtherThread(F fn) {
    SOtherThread other;
    other.pDone = std::make_shared<SOtherThread::SDone>();
    other.thread = std::thread([pDone = other.pDone, fn]() mutable {
        fn();
        std::lock_guard<std::mutex> guard(pDone->mutex);
        pDone->bDone = true;
        pDone->cv.notify_all();
    });
    bool bDone;
    {
        std::unique_lock<std::mutex> lock(other.pDone->mutex);
        bDone = other.pDone->cv.wait_for(lock, std::chrono::seconds(5), [&] { return other.pDone->bDone; });
    }
    if (bDone) {
        other.thread.join();
    } else {
        LateThreads().push_back(std::move(other));
    }
    return bDone;
}

// What a watching item saw from the other thread.
struct SSeen {
    int32_t nCount = -1;
    bool bValid = false;
};

// A test item whose destructor looks at its container from another thread: the container must be
// consistent and unlocked whenever it lets an item go. TContainer is the container's interface;
// pfnImpl gives its implementation, whose CheckInvariants tells whether it is consistent. What was
// seen is kept in the static members, one set for each container type.
template <class TContainer, auto pfnImpl>
class TWatchingItem final : public TObject<ITestKey> {
public:
    TWatchingItem(int32_t nNumber, TContainer* pContainer) : m_nNumber(nNumber), m_pContainer(pContainer) {}
    ~TWatchingItem() override {
        auto pSeen = std::make_shared<SSeen>();
        s_bUnlocked = RunsOnOtherThread([pSeen, pContainer = m_pContainer] {
            pSeen->nCount = pContainer->Count();
            pSeen->bValid = pfnImpl(pContainer)->CheckInvariants();
        });
        s_nSeenCount = s_bUnlocked ? pSeen->nCount : -1;
        s_bSeenValid = s_bUnlocked && pSeen->bValid;
        s_bDestroyed = true;
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == kIidTestKey || nId == IID_Object ? Iface<ITestKey>() : nullptr;
    }
    int32_t Number() override { return m_nNumber; }
    const char* Text() override { return "watching"; }

    static inline bool s_bUnlocked = false;
    static inline bool s_bSeenValid = false;
    static inline bool s_bDestroyed = false;
    static inline int32_t s_nSeenCount = -1;

private:
    int32_t m_nNumber;
    TContainer* m_pContainer;  // borrowed: the test keeps the container alive
};

// A kernel test that checks, at its end, that every counted item was released exactly once and that
// no container object is left in the kernel.
class CountedContainerTest : public CoreTest {
protected:
    void SetUp() override {
        // The shared address comparator stays cached once made; make it before the baseline.
        (void)CreateDefaultKeyComparator();
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        EXPECT_TRUE(JoinLateThreads()) << "a watching thread never got its container's lock";
        EXPECT_EQ(m_Counters.Live(), 0) << "every item is released exactly once";
        EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount()) << "no container object left";
    }

    SItemCounters m_Counters;
    int32_t m_nKernelRefsBefore = 0;
};

}  // namespace bank_test_helpers
