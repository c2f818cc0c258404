// SmartTestItems.h: counted test items, comparators and a leak-checking fixture for container tests.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/IComparator.h"
#include "core/IEnumerator.h"
#include "core/tests/CoreFixture.h"
#include "kernel/ObjectBase.h"

namespace smarttest {

// Items alive right now, over every test item class.
inline std::atomic<int32_t> g_nLiveItems{0};

// A counted item with an integer value and a name letter. Its destructor counts itself out and
// runs the hook, if one is set, so tests can watch when and how an item is released.
class CTestItem final : public TObject<IObject> {
public:
    explicit CTestItem(int32_t nValue, char chName = '?') noexcept : m_nValue(nValue), m_chName(chName) {
        g_nLiveItems.fetch_add(1);
    }
    ~CTestItem() override {
        if (m_OnDestroy) m_OnDestroy(this);
        g_nLiveItems.fetch_sub(1);
    }
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }

    int32_t m_nValue;
    char m_chName;
    std::function<void(CTestItem*)> m_OnDestroy;  // runs first in the destructor
};

inline TRef<IObject> MakeItem(int32_t nValue, char chName = '?') {
    return TRef<IObject>(new CTestItem(nValue, chName));
}
inline CTestItem* AsItem(IObject* p) { return static_cast<CTestItem*>(p); }
inline int32_t ValueOf(IObject* p) { return AsItem(p)->m_nValue; }
// The value, with INT32_MIN standing for a null object.
inline int32_t ValueOrMin(IObject* p) { return p ? AsItem(p)->m_nValue : INT32_MIN; }

// Orders test items by value (ascending, the comparator convention: 1 when a's value is smaller)
// or, with bReverse, the opposite way; the hash is the value. A null object counts as the smallest
// value, since containers hand empty places to their comparators. Answers 688, 1327 and 1 unless
// bKeyComparator is false, when it answers 688 and 1 only.
class CValueComparator final : public TObject<IKeyComparator> {
public:
    explicit CValueComparator(bool bReverse = false, bool bKeyComparator = true) noexcept
        : m_bReverse(bReverse), m_bKeyComparator(bKeyComparator) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Comparator || nId == IID_Object) return Iface<IKeyComparator>();
        if (nId == IID_KeyComparator && m_bKeyComparator) return Iface<IKeyComparator>();
        return nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        m_nCompares.fetch_add(1, std::memory_order_relaxed);
        const int32_t a = ValueOrMin(pA), b = ValueOrMin(pB);
        const int32_t n = a < b ? 1 : (a == b ? 0 : -1);
        return m_bReverse ? -n : n;
    }
    int64_t GetHash(IObject* pA) override { return ValueOrMin(pA); }

    std::atomic<int32_t> m_nCompares{0};

private:
    bool m_bReverse;
    bool m_bKeyComparator;
};

inline TRef<CValueComparator> MakeComparator(bool bReverse = false, bool bKeyComparator = true) {
    return TRef<CValueComparator>(new CValueComparator(bReverse, bKeyComparator));
}

// The letters of the items an enumerator yields, '.' for an empty place.
inline std::string Letters(IEnumerator* pEnumerator) {
    std::string s;
    if (!pEnumerator) return "<null>";
    while (pEnumerator->MoveNext()) {
        IObject* p = pEnumerator->Current();
        s += p ? AsItem(p)->m_chName : '.';
    }
    return s;
}

// True when fn finishes on another thread within nTimeoutMs. Used from inside a destructor to
// prove that the container that releases the item does not hold its lock meanwhile. When fn does
// not finish in time the thread is left to finish by itself (it holds what it needs).
inline bool RunsOnOtherThread(std::function<void()> fn, int32_t nTimeoutMs = 2000) {
    struct SState {
        std::mutex m;
        std::condition_variable cv;
        bool bDone = false;
    };
    auto pState = std::make_shared<SState>();
    std::thread t([pState, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> g(pState->m);
        pState->bDone = true;
        pState->cv.notify_all();
    });
    bool bDone;
    {
        std::unique_lock<std::mutex> g(pState->m);
        bDone = pState->cv.wait_for(g, std::chrono::milliseconds(nTimeoutMs), [&] { return pState->bDone; });
    }
    if (bDone) {
        t.join();
    } else {
        t.detach();
    }
    return bDone;
}

}  // namespace smarttest

// A kernel per test; at the end every test item must be gone and the kernel's count (one reference
// per live object) back where it started, so a leaked container, enumerator or item fails the test.
class SmartContainerTest : public CoreTest {
protected:
    void SetUp() override {
        // Shared comparators may be kept by a cache once made; make them before counting, so one
        // kept that way does not look like a leak.
        for (InterfaceId nId : {IID_OrlimPointerComparator, IID_OrlimIntComparator, IID_OrlimInt64Comparator}) {
            TRef<IObject> pWarm = TRef<IObject>::Adopt(CreateInstanceRaw(nId, 0));
        }
        m_nItemsBefore = smarttest::g_nLiveItems.load();
        m_nKernelRefsBefore = m_Kernel.Services().GetRefCount();
    }
    void TearDown() override {
        EXPECT_EQ(smarttest::g_nLiveItems.load(), m_nItemsBefore) << "test items leaked or over-released";
        EXPECT_EQ(m_Kernel.Services().GetRefCount(), m_nKernelRefsBefore) << "objects leaked";
    }

    int32_t m_nItemsBefore = 0;
    int32_t m_nKernelRefsBefore = 0;
};
