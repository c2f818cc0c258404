// SmartHeapTest.cpp: the smart heap's priority order, removals, re-ordering, snapshots and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/IOrlimSmartHeap.h"
#include "core/tests/SmartTestItems.h"
#include "kernel/IBoxedValues.h"
#include "kernel/IClassInfo.h"

using namespace smarttest;

namespace {

class SmartHeapTest : public SmartContainerTest {
protected:
    TRef<IOrlimSmartHeap> NewHeap(IComparator* pComparator = nullptr) {
        TRef<IOrlimSmartHeap> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the heap class is not bound";
        if (p && pComparator) {
            EXPECT_EQ(p->SetComparator(pComparator), XRES_OK);
        }
        return p;
    }
    // Pops everything, giving the values in pop order.
    static std::vector<int32_t> PopAll(IOrlimSmartHeap* p) {
        std::vector<int32_t> values;
        for (;;) {
            TRef<IObject> pTop;
            p->Pop(pTop.Receive());
            if (!pTop) break;
            values.push_back(ValueOf(pTop.Get()));
        }
        return values;
    }
};

TEST_F(SmartHeapTest, RefusesWorkUntilAComparatorIsSet) {
    TRef<IOrlimSmartHeap> p = NewHeap();
    TRef<IObject> pItem = MakeItem(1);
    EXPECT_EQ(p->Add(pItem.Get()), XRES_NOTREADY);
    EXPECT_EQ(p->Clear(), XRES_NOTREADY);
    EXPECT_EQ(p->RemoveMatching(pItem.Get(), nullptr), XRES_NOTREADY);
    TRef<IOrlimSmartHeap> pOther = NewHeap(MakeComparator().Get());
    TRef<IEnumerator> pEnum;
    pOther->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(p->AddAll(pEnum.Get()), XRES_NOTREADY);
    EXPECT_EQ(p->Count(), 0);
    TRef<IObject> pOut;
    p->Peek(pOut.Receive());
    EXPECT_FALSE(pOut);
    p->Pop(pOut.Receive());
    EXPECT_FALSE(pOut);
    TRef<IEnumerator> pNoEnum;
    p->GetEnumerator(pNoEnum.Receive());
    EXPECT_FALSE(pNoEnum);
    EXPECT_FALSE(p->CloneHeap());
    EXPECT_EQ(pItem->RefCount(), 1) << "a refused add kept no reference";
}

TEST_F(SmartHeapTest, PopsInPriorityOrder) {
    struct SCase {
        const char* szWhat;
        std::vector<int32_t> values;
        bool bReverse;
        std::vector<int32_t> expected;
    };
    const SCase kCases[] = {
        // The ascending comparator puts the item that sorts last, the largest, on top.
        {"ascending comparator", {5, 1, 9, 7}, false, {9, 7, 5, 1}},
        {"opposite comparator", {5, 1, 9, 7}, true, {1, 5, 7, 9}},
        {"one item", {3}, false, {3}},
        {"duplicates", {2, 8, 2, 8, 5}, false, {8, 8, 5, 2, 2}},
        {"empty", {}, false, {}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator(c.bReverse).Get());
        for (int32_t v : c.values) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
        EXPECT_EQ(p->Count(), int32_t(c.values.size()));
        EXPECT_EQ(PopAll(p.Get()), c.expected);
        EXPECT_EQ(p->Count(), 0) << "a pop past the last item leaves the heap empty";
    }
}

TEST_F(SmartHeapTest, KernelIntegerComparatorGivesTheLargestFirst) {
    TRef<IComparator> pComparator;
    {
        TRef<IOrlimIntComparator> pIntComparator;
        ASSERT_TRUE(CreateInstanceById(pIntComparator)) << "the integer comparator is not bound";
        pComparator = QueryRef<IComparator>(pIntComparator.Get());
    }
    TRef<IOrlimSmartHeap> p = NewHeap(pComparator.Get());
    for (int32_t v : {5, 1, 9, 7}) {
        TRef<IOrlimInt> pInt;
        ASSERT_TRUE(CreateInstanceById(pInt));
        (void)pInt->SetValue(v);
        ASSERT_EQ(p->Add(pInt.Get()), XRES_OK);
    }
    std::vector<int32_t> values;
    for (;;) {
        TRef<IObject> pTop;
        p->Pop(pTop.Receive());
        if (!pTop) break;
        values.push_back(QueryAs<IOrlimInt>(pTop.Get())->GetValue());
    }
    EXPECT_EQ(values, (std::vector<int32_t>{9, 7, 5, 1}));
}

TEST_F(SmartHeapTest, EqualItemsKeepTheirPlaces) {
    TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator().Get());
    TRef<IObject> pFirst = MakeItem(4, 'a'), pSecond = MakeItem(4, 'b');
    ASSERT_EQ(p->Add(pFirst.Get()), XRES_OK);
    ASSERT_EQ(p->Add(pSecond.Get()), XRES_OK);
    TRef<IObject> pTop;
    p->Peek(pTop.Receive());
    EXPECT_EQ(pTop.Get(), pFirst.Get());
    EXPECT_EQ(p->Count(), 2) << "a peek takes nothing out";
}

TEST_F(SmartHeapTest, PopHandsOverTheHeapsReference) {
    TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator().Get());
    TRef<IObject> pItem = MakeItem(1);
    ASSERT_EQ(p->Add(pItem.Get()), XRES_OK);
    EXPECT_EQ(pItem->RefCount(), 2);
    TRef<IObject> pTop;
    p->Pop(pTop.Receive());
    EXPECT_EQ(pTop.Get(), pItem.Get());
    EXPECT_EQ(pItem->RefCount(), 2) << "ours and the popped one";
    EXPECT_EQ(p->Count(), 0);
}

TEST_F(SmartHeapTest, RemoveMatchingKeepsTheOrder) {
    TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator().Get());
    TRef<IObject> pTwice = MakeItem(6);
    for (int32_t v : {3, 10, 1, 8, 2, 9}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
    ASSERT_EQ(p->Add(pTwice.Get()), XRES_OK);
    ASSERT_EQ(p->Add(MakeItem(4).Get()), XRES_OK);
    ASSERT_EQ(p->Add(pTwice.Get()), XRES_OK);
    EXPECT_EQ(p->RemoveMatching(pTwice.Get(), nullptr), XRES_OK) << "the very object, both places";
    EXPECT_EQ(pTwice->RefCount(), 1);
    EXPECT_EQ(p->RemoveMatching(pTwice.Get(), nullptr), XRES_NOTFOUND);
    // A predicate removes by value: every 9 and every 10.
    TRef<IObject> pNine = MakeItem(9);
    EXPECT_EQ(p->RemoveMatching(pNine.Get(), MakeComparator().Get()), XRES_OK);
    EXPECT_EQ(PopAll(p.Get()), (std::vector<int32_t>{10, 8, 4, 3, 2, 1}));
}

TEST_F(SmartHeapTest, RandomRemovalsKeepTheHeapOrder) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> dist(0, 60);
    TRef<CValueComparator> pComparator = MakeComparator();
    for (int32_t nRound = 0; nRound < 20; ++nRound) {
        SCOPED_TRACE(nRound);
        TRef<IOrlimSmartHeap> p = NewHeap(pComparator.Get());
        std::vector<int32_t> expected;
        for (int32_t i = 0; i < 80; ++i) {
            const int32_t v = dist(rng);
            expected.push_back(v);
            ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
        }
        for (int32_t i = 0; i < 5; ++i) {
            const int32_t v = dist(rng);
            TRef<IObject> pKey = MakeItem(v);
            const bool bPresent = std::find(expected.begin(), expected.end(), v) != expected.end();
            EXPECT_EQ(p->RemoveMatching(pKey.Get(), pComparator.Get()), bPresent ? XRES_OK : XRES_NOTFOUND);
            expected.erase(std::remove(expected.begin(), expected.end(), v), expected.end());
        }
        std::sort(expected.rbegin(), expected.rend());
        EXPECT_EQ(PopAll(p.Get()), expected);
    }
}

TEST_F(SmartHeapTest, NewComparatorReordersTheItems) {
    TRef<CValueComparator> pAscending = MakeComparator();
    TRef<IOrlimSmartHeap> p = NewHeap();
    EXPECT_EQ(p->SetComparator(pAscending.Get()), XRES_OK) << "the first comparator is only stored";
    EXPECT_EQ(p->SetComparator(pAscending.Get()), XRES_OK) << "the same again is only stored";
    for (int32_t v : {5, 1, 9, 7}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
    EXPECT_EQ(p->SetComparator(MakeComparator(true).Get()), XRES_OK);
    EXPECT_EQ(p->Count(), 4);
    TRef<IObject> pTop;
    p->Peek(pTop.Receive());
    EXPECT_EQ(ValueOf(pTop.Get()), 1);
    EXPECT_EQ(PopAll(p.Get()), (std::vector<int32_t>{1, 5, 7, 9}));

    // A null comparator replacing one re-adds nothing: every Add is refused.
    for (int32_t v : {2, 3}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
    EXPECT_EQ(p->SetComparator(nullptr), XRES_NOTREADY);
    EXPECT_EQ(p->Count(), 0);
}

TEST_F(SmartHeapTest, EnumeratorIsASnapshotInHeapLayout) {
    TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator().Get());
    for (int32_t v : {1, 2, 3}) ASSERT_EQ(p->Add(MakeItem(v, char('0' + v)).Get()), XRES_OK);
    TRef<IEnumerator> pEnum;
    p->GetEnumerator(pEnum.Receive());
    ASSERT_TRUE(pEnum);
    // 1, then 2 sifts above it, then 3 goes under 2 and sifts to the top: [3, 1, 2].
    const std::string sLayout = "312";
    ASSERT_EQ(p->Add(MakeItem(9, '9').Get()), XRES_OK);
    TRef<IObject> pTop;
    p->Pop(pTop.Receive());
    p->Pop(pTop.Receive());
    EXPECT_EQ(Letters(pEnum.Get()), sLayout);
    EXPECT_EQ(p->Count(), 2);
}

TEST_F(SmartHeapTest, ClonesAreIndependent) {
    TRef<CValueComparator> pComparator = MakeComparator();
    TRef<IOrlimSmartHeap> p = NewHeap(pComparator.Get());
    for (int32_t v : {4, 8, 6}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
    TRef<IOrlimSmartHeap> pClone = p->CloneHeap();
    ASSERT_TRUE(pClone);
    ASSERT_EQ(pClone->Add(MakeItem(10).Get()), XRES_OK);
    EXPECT_EQ(PopAll(pClone.Get()), (std::vector<int32_t>{10, 8, 6, 4}));
    EXPECT_EQ(p->Count(), 3);
    ASSERT_EQ(p->Add(MakeItem(1).Get()), XRES_OK);
    EXPECT_EQ(PopAll(p.Get()), (std::vector<int32_t>{8, 6, 4, 1}));
    EXPECT_EQ(pClone->Count(), 0);
}

TEST_F(SmartHeapTest, ClassInformation) {
    TRef<IOrlimSmartHeap> p = NewHeap();
    EXPECT_EQ(p->QueryInterface(IID_Cloneable), p->QueryInterface(IID_OrlimSmartHeap));
    EXPECT_EQ(p->QueryInterface(IID_Object), p->QueryInterface(IID_OrlimSmartHeap));
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 104);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimSmartHeap");
    EXPECT_EQ(pInfo->GetCreationId(), IID_OrlimSmartHeap);
    EXPECT_EQ(p->QueryInterface(IID_SharedClassInfo), nullptr) << "every request makes a new heap";
}

TEST_F(SmartHeapTest, ReleasesItemsOutsideItsLock) {
    struct SRemoval {
        const char* szWhat;
        std::function<void(IOrlimSmartHeap*, IObject*)> remove;
    };
    const SRemoval kRemovals[] = {
        {"remove matching", [](IOrlimSmartHeap* p, IObject* pItem) { EXPECT_EQ(p->RemoveMatching(pItem, nullptr), XRES_OK); }},
        {"clear", [](IOrlimSmartHeap* p, IObject*) { EXPECT_EQ(p->Clear(), XRES_OK); }},
        {"null comparator", [](IOrlimSmartHeap* p, IObject*) { EXPECT_EQ(p->SetComparator(nullptr), XRES_NOTREADY); }},
    };
    for (const SRemoval& r : kRemovals) {
        SCOPED_TRACE(r.szWhat);
        TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator().Get());
        for (int32_t v : {1, 5, 3}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
        bool bRan = false, bOtherThread = false;
        IObject* pRaw = nullptr;
        {
            auto* pItem = new CTestItem(2);
            pItem->m_OnDestroy = [&](CTestItem*) {
                bRan = true;
                bOtherThread = RunsOnOtherThread([pHeap = p] { (void)pHeap->Count(); });
            };
            TRef<IObject> pHold(pItem);
            ASSERT_EQ(p->Add(pItem), XRES_OK);
            pRaw = pItem;
        }
        r.remove(p.Get(), pRaw);
        EXPECT_TRUE(bRan);
        EXPECT_TRUE(bOtherThread) << "released under the heap's lock";
    }
}

// Producers add, consumers pop; afterwards every item was popped exactly once or is still in the
// heap, and what remains pops in order.
TEST_F(SmartHeapTest, ConcurrentAddsAndPopsLoseNothing) {
    TRef<IOrlimSmartHeap> p = NewHeap(MakeComparator().Get());
    constexpr int32_t kThreads = 4;
    constexpr int32_t kPerThread = 300;
    std::atomic<int32_t> nPopped{0};
    std::atomic<bool> bBroken{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < kPerThread; ++i) {
                if (p->Add(MakeItem(t * kPerThread + i).Get()) != XRES_OK) bBroken = true;
                if (i % 2 == 1) {
                    TRef<IObject> pTop;
                    p->Pop(pTop.Receive());
                    if (pTop) ++nPopped;
                }
                if (i % 25 == 0) {
                    TRef<IEnumerator> pEnum;
                    p->GetEnumerator(pEnum.Receive());
                    int32_t n = 0;
                    while (pEnum && pEnum->MoveNext()) ++n;
                    TRef<IOrlimSmartHeap> pClone = p->CloneHeap();
                    if (!pClone) bBroken = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bBroken);
    EXPECT_EQ(p->Count() + nPopped.load(), kThreads * kPerThread);
    std::vector<int32_t> rest = PopAll(p.Get());
    EXPECT_TRUE(std::is_sorted(rest.rbegin(), rest.rend()));
    EXPECT_EQ(std::adjacent_find(rest.begin(), rest.end()), rest.end());
}

}  // namespace
