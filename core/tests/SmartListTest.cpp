// SmartListTest.cpp: the smart list's changes, snapshots, clones, release order and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/IOrlimSmartList.h"
#include "core/tests/SmartTestItems.h"
#include "kernel/IClassInfo.h"

using namespace smarttest;

namespace {

class SmartListTest : public SmartContainerTest {
protected:
    void TearDown() override {
        for (TRef<IObject>& r : m_Items) r = nullptr;
        SmartContainerTest::TearDown();
    }
    TRef<IOrlimSmartList> NewList() {
        TRef<IOrlimSmartList> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the list class is not bound";
        return p;
    }
    IObject* Item(char ch) {
        TRef<IObject>& r = m_Items[uint8_t(ch)];
        if (!r) r = MakeItem(ch, ch);
        return r.Get();
    }
    TRef<IOrlimSmartList> ListOf(const char* szLetters) {
        TRef<IOrlimSmartList> p = NewList();
        for (const char* s = szLetters; *s; ++s) EXPECT_EQ(p->Add(*s == '.' ? nullptr : Item(*s)), XRES_OK);
        return p;
    }
    static std::string Contents(IOrlimSmartList* p) {
        TRef<IEnumerator> pEnum;
        p->GetEnumerator(pEnum.Receive());
        return Letters(pEnum.Get());
    }

    TRef<IObject> m_Items[256];
};

struct SListCase {
    const char* szWhat;
    const char* szStart;
    std::function<int32_t(IOrlimSmartList*, std::function<IObject*(char)>)> op;
    int32_t nExpected;
    const char* szAfter;
};

TEST_F(SmartListTest, ChangesFollowTheirRules) {
    using Op = std::function<IObject*(char)>;
    auto Pop = [](IOrlimSmartList* p, bool bFirst, char chExpected, Op i) {
        TRef<IObject> pOut;
        if (bFirst) {
            p->PopFirst(pOut.Receive());
        } else {
            p->PopLast(pOut.Receive());
        }
        return pOut.Get() == (chExpected ? i(chExpected) : nullptr) ? XRES_OK : XRES_FAIL;
    };
    const SListCase kCases[] = {
        {"add appends", "ab", [](IOrlimSmartList* p, Op i) { return p->Add(i('c')); }, XRES_OK, "abc"},
        {"add null", "a", [](IOrlimSmartList* p, Op) { return p->Add(nullptr); }, XRES_OK, "a."},
        {"pop first", "abc", [&](IOrlimSmartList* p, Op i) { return Pop(p, true, 'a', i); }, XRES_OK, "bc"},
        {"pop last", "abc", [&](IOrlimSmartList* p, Op i) { return Pop(p, false, 'c', i); }, XRES_OK, "ab"},
        {"pop the only item", "a", [&](IOrlimSmartList* p, Op i) { return Pop(p, false, 'a', i); }, XRES_OK, ""},
        {"pop empty gives null", "", [&](IOrlimSmartList* p, Op i) { return Pop(p, true, 0, i); }, XRES_OK, ""},
        // Every occurrence goes, front to back; the others stay in order.
        {"remove matching twice held", "abb", [](IOrlimSmartList* p, Op i) { return p->RemoveMatching(i('b'), nullptr); }, XRES_OK, "a"},
        {"remove matching at both ends", "xabx", [](IOrlimSmartList* p, Op i) { return p->RemoveMatching(i('x'), nullptr); }, XRES_OK, "ab"},
        {"remove matching absent", "a", [](IOrlimSmartList* p, Op i) { return p->RemoveMatching(i('b'), nullptr); }, XRES_NOTFOUND, "a"},
        {"remove matching on empty", "", [](IOrlimSmartList* p, Op i) { return p->RemoveMatching(i('b'), nullptr); }, XRES_NOTFOUND, ""},
        {"insert next to the reference", "ab", [](IOrlimSmartList* p, Op i) { return p->Insert(i('x'), i('a')); }, XRES_OK, "axb"},
        {"insert next to the tail", "ab", [](IOrlimSmartList* p, Op i) { return p->Insert(i('x'), i('b')); }, XRES_OK, "abx"},
        {"insert next to the first of two", "aba", [](IOrlimSmartList* p, Op i) { return p->Insert(i('x'), i('a')); }, XRES_OK, "axba"},
        {"insert with an absent reference", "ab", [](IOrlimSmartList* p, Op i) { return p->Insert(i('x'), i('y')); }, XRES_NOTFOUND, "ab"},
        {"insert into an empty list", "", [](IOrlimSmartList* p, Op i) { return p->Insert(i('x'), i('a')); }, XRES_NOTFOUND, ""},
        {"clear", "abc", [](IOrlimSmartList* p, Op) { return p->Clear(); }, XRES_OK, ""},
        {"clear empty", "", [](IOrlimSmartList* p, Op) { return p->Clear(); }, XRES_OK, ""},
    };
    for (const SListCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartList> p = ListOf(c.szStart);
        EXPECT_EQ(c.op(p.Get(), [this](char ch) { return Item(ch); }), c.nExpected);
        EXPECT_EQ(Contents(p.Get()), c.szAfter);
        EXPECT_EQ(p->Count(), int32_t(std::strlen(c.szAfter)));
    }
}

TEST_F(SmartListTest, AddThreePopBothEnds) {
    TRef<IOrlimSmartList> p = ListOf("abc");
    TRef<IObject> pFirst, pLast, pPeek;
    p->PeekFirst(pPeek.Receive());
    EXPECT_EQ(pPeek.Get(), Item('a'));
    p->PeekLast(pPeek.Receive());
    EXPECT_EQ(pPeek.Get(), Item('c'));
    pPeek = nullptr;
    const int32_t nRefsA = Item('a')->RefCount();
    p->PopFirst(pFirst.Receive());
    p->PopLast(pLast.Receive());
    EXPECT_EQ(pFirst.Get(), Item('a'));
    EXPECT_EQ(pLast.Get(), Item('c'));
    EXPECT_EQ(Item('a')->RefCount(), nRefsA) << "the pop hands the list's reference over";
    EXPECT_EQ(p->Count(), 1);
}

TEST_F(SmartListTest, RemoveMatchingComparesItemThenKey) {
    // Records the first argument of every call: the list passes the item first, the key second.
    class CRecorder final : public TObject<IComparator> {
    public:
        IObject* QueryInterface(InterfaceId nId) override {
            return (nId == IID_Comparator || nId == IID_Object) ? Iface<IComparator>() : nullptr;
        }
        int32_t Compare(IObject* pA, IObject* pB) override {
            m_bKeyFirst |= pA == m_pKey;
            return ValueOf(pA) == ValueOf(pB) ? 0 : 1;
        }
        int64_t GetHash(IObject*) override { return 0; }
        IObject* m_pKey = nullptr;
        bool m_bKeyFirst = false;
    };
    TRef<IOrlimSmartList> p = NewList();
    for (int32_t v : {1, 2, 3, 2}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
    TRef<IObject> pKey = MakeItem(2);
    TRef<CRecorder> pRecorder(new CRecorder());
    pRecorder->m_pKey = pKey.Get();
    EXPECT_EQ(p->RemoveMatching(pKey.Get(), pRecorder.Get()), XRES_OK);
    EXPECT_FALSE(pRecorder->m_bKeyFirst);
    EXPECT_EQ(p->Count(), 2);
}

TEST_F(SmartListTest, SnapshotEnumeratorIgnoresLaterChanges) {
    struct SChange {
        const char* szWhat;
        std::function<int32_t(IOrlimSmartList*)> change;
        const char* szAfter;
    };
    const SChange kChanges[] = {
        {"add", [this](IOrlimSmartList* p) { return p->Add(Item('x')); }, "abcx"},
        {"clear", [](IOrlimSmartList* p) { return p->Clear(); }, ""},
        {"remove matching", [this](IOrlimSmartList* p) { return p->RemoveMatching(Item('b'), nullptr); }, "ac"},
        {"insert", [this](IOrlimSmartList* p) { return p->Insert(Item('x'), Item('b')); }, "abxc"},
        {"pop first", [](IOrlimSmartList* p) {
             TRef<IObject> pOut;
             p->PopFirst(pOut.Receive());
             return pOut ? XRES_OK : XRES_FAIL;
         }, "bc"},
        {"pop last", [](IOrlimSmartList* p) {
             TRef<IObject> pOut;
             p->PopLast(pOut.Receive());
             return pOut ? XRES_OK : XRES_FAIL;
         }, "ab"},
    };
    for (const SChange& c : kChanges) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartList> p = ListOf("abc");
        TRef<IEnumerator> pBefore;
        p->GetEnumerator(pBefore.Receive());
        ASSERT_TRUE(pBefore);
        ASSERT_EQ(c.change(p.Get()), XRES_OK);
        EXPECT_EQ(Letters(pBefore.Get()), "abc") << "the old snapshot saw the change";
        EXPECT_EQ(Contents(p.Get()), c.szAfter) << "a new enumerator sees the new contents";
    }
}

TEST_F(SmartListTest, EnumeratorCursorRules) {
    TRef<IOrlimSmartList> pEmpty = NewList();
    TRef<IEnumerator> pEnum;
    pEmpty->GetEnumerator(pEnum.Receive());
    ASSERT_TRUE(pEnum);
    EXPECT_FALSE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->MovePrev(), XRES_FAIL);
    EXPECT_EQ(pEnum->Current(), nullptr);

    TRef<IOrlimSmartList> p = ListOf("ab");
    p->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(pEnum->Current(), nullptr);
    EXPECT_EQ(pEnum->MovePrev(), XRES_OK) << "from before the first item to the tail";
    EXPECT_EQ(pEnum->Current(), Item('b'));
    EXPECT_EQ(pEnum->MovePrev(), XRES_OK);
    EXPECT_EQ(pEnum->Current(), Item('a'));
    EXPECT_EQ(pEnum->MovePrev(), XRES_FAIL) << "leaving the items";
    EXPECT_EQ(pEnum->Current(), nullptr);
    EXPECT_TRUE(pEnum->MoveNext());
    EXPECT_TRUE(pEnum->MoveNext());
    EXPECT_FALSE(pEnum->MoveNext());
    EXPECT_TRUE(pEnum->MoveNext()) << "starts again at the first item";
    EXPECT_EQ(pEnum->Current(), Item('a'));
    EXPECT_EQ(pEnum->Reset(), XRES_OK);
    EXPECT_EQ(pEnum->Current(), nullptr);
    EXPECT_EQ(pEnum->QueryInterface(IID_Enumerator2), pEnum->QueryInterface(IID_Enumerator));
}

TEST_F(SmartListTest, EnumeratorOutlivesItsList) {
    TRef<IEnumerator> pEnum;
    {
        TRef<IOrlimSmartList> p = NewList();
        ASSERT_EQ(p->Add(MakeItem(1, 'a').Get()), XRES_OK);
        ASSERT_EQ(p->Add(MakeItem(2, 'b').Get()), XRES_OK);
        p->GetEnumerator(pEnum.Receive());
        ASSERT_EQ(p->Clear(), XRES_OK);
    }
    EXPECT_EQ(Letters(pEnum.Get()), "ab");
}

TEST_F(SmartListTest, ClonesAreIndependent) {
    TRef<IOrlimSmartList> pSource = ListOf("ab");
    TRef<IOrlimSmartList> pClone;
    pSource->Clone(pClone.Receive());
    ASSERT_TRUE(pClone);
    EXPECT_EQ(Contents(pClone.Get()), "ab");
    ASSERT_EQ(pClone->Add(Item('c')), XRES_OK);
    EXPECT_EQ(pSource->Count(), 2);
    EXPECT_EQ(Contents(pClone.Get()), "abc");
    ASSERT_EQ(pSource->RemoveMatching(Item('a'), nullptr), XRES_OK);
    EXPECT_EQ(Contents(pClone.Get()), "abc");

    // ICloneable (25) is a sub-object of its own that gives the same kind of copy.
    ICloneable* pCloneable = QueryAs<ICloneable>(pSource.Get());
    ASSERT_NE(pCloneable, nullptr);
    TRef<IObject> pOther;
    pCloneable->Clone(pOther.Receive());
    TRef<IOrlimSmartList> pOtherList = QueryRef<IOrlimSmartList>(pOther.Get());
    ASSERT_TRUE(pOtherList);
    EXPECT_EQ(Contents(pOtherList.Get()), "b");
}

TEST_F(SmartListTest, AnswersItsInterfaces) {
    TRef<IOrlimSmartList> p = NewList();
    EXPECT_EQ(p->QueryInterface(IID_Object), p->QueryInterface(IID_OrlimSmartList));
    EXPECT_NE(p->QueryInterface(IID_Cloneable), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 102);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimSmartList");
    EXPECT_EQ(pInfo->GetCreationId(), IID_OrlimSmartList);
}

TEST_F(SmartListTest, AddAllAppendsWhatAnEnumeratorYields) {
    TRef<IOrlimSmartList> pSource = ListOf("a.b");
    TRef<IOrlimSmartList> p = ListOf("x");
    TRef<IEnumerator> pEnum;
    pSource->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(p->AddAll(pEnum.Get()), XRES_OK);
    EXPECT_EQ(Contents(p.Get()), "xa.b");
    p->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(p->AddAll(pEnum.Get()), XRES_OK) << "its own snapshot adds the old items once";
    EXPECT_EQ(Contents(p.Get()), "xa.bxa.b");
}

TEST_F(SmartListTest, EveryReferenceIsReleasedOnce) {
    TRef<IOrlimSmartList> p = NewList();
    for (int32_t i = 0; i < 10; ++i) ASSERT_EQ(p->Add(MakeItem(i % 2).Get()), XRES_OK);
    const int32_t nLive = g_nLiveItems.load();
    TRef<IObject> pKey = MakeItem(1);
    ASSERT_EQ(p->RemoveMatching(pKey.Get(), MakeComparator().Get()), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive + 1 - 5);
    {
        TRef<IEnumerator> pSnapshot;
        p->GetEnumerator(pSnapshot.Receive());
        ASSERT_EQ(p->Clear(), XRES_OK);
        EXPECT_EQ(g_nLiveItems.load(), nLive + 1 - 5) << "the snapshot keeps the items";
    }
    EXPECT_EQ(g_nLiveItems.load(), nLive + 1 - 10) << "the snapshot's end releases them";
}

TEST_F(SmartListTest, ReleasesItemsOutsideItsLockOnceConsistent) {
    struct SRemoval {
        const char* szWhat;
        std::function<void(IOrlimSmartList*, IObject*)> remove;
    };
    const SRemoval kRemovals[] = {
        {"remove matching", [](IOrlimSmartList* p, IObject* pItem) { EXPECT_EQ(p->RemoveMatching(pItem, nullptr), XRES_OK); }},
        {"clear", [](IOrlimSmartList* p, IObject*) { EXPECT_EQ(p->Clear(), XRES_OK); }},
    };
    for (const SRemoval& r : kRemovals) {
        SCOPED_TRACE(r.szWhat);
        TRef<IOrlimSmartList> p = ListOf("a");
        bool bRan = false, bOtherThread = false;
        int32_t nCountSeen = -1;
        IObject* pRaw = nullptr;
        {
            auto* pItem = new CTestItem(2);
            pItem->m_OnDestroy = [&](CTestItem*) {
                bRan = true;
                nCountSeen = p->Count();
                bOtherThread = RunsOnOtherThread([pList = p] { (void)pList->Count(); });
            };
            TRef<IObject> pHold(pItem);
            ASSERT_EQ(p->Add(pItem), XRES_OK);
            pRaw = pItem;
        }
        const int32_t nExpected = r.szWhat[0] == 'c' ? 0 : 1;
        r.remove(p.Get(), pRaw);
        EXPECT_TRUE(bRan);
        EXPECT_EQ(nCountSeen, nExpected) << "released before the list was consistent";
        EXPECT_TRUE(bOtherThread) << "released under the list's lock";
    }
}

// Threads add, take back their own items, enumerate and clone concurrently; the list ends with
// exactly the items that were added and not removed.
TEST_F(SmartListTest, ConcurrentUseKeepsTheListConsistent) {
    TRef<IOrlimSmartList> p = NewList();
    constexpr int32_t kThreads = 4;
    constexpr int32_t kRounds = 400;
    std::atomic<bool> bBroken{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < kRounds; ++i) {
                TRef<IObject> pItem = MakeItem(t * 100000 + i);
                (void)p->Add(pItem.Get());
                if (i % 2 == 0 && p->RemoveMatching(pItem.Get(), nullptr) != XRES_OK) bBroken = true;
                if (i % 5 == 0) {
                    TRef<IEnumerator> pEnum;
                    p->GetEnumerator(pEnum.Receive());
                    int32_t nForward = 0, nBackward = 0;
                    while (pEnum->MoveNext()) ++nForward;
                    while (pEnum->MovePrev() == XRES_OK) ++nBackward;
                    if (nForward != nBackward) bBroken = true;
                }
                if (i % 13 == 0) {
                    TRef<IOrlimSmartList> pClone;
                    p->Clone(pClone.Receive());
                    if (!pClone || pClone->Add(pItem.Get()) != XRES_OK) bBroken = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bBroken);
    ASSERT_EQ(p->Count(), kThreads * kRounds / 2);
    std::vector<int32_t> values;
    TRef<IEnumerator> pEnum;
    p->GetEnumerator(pEnum.Receive());
    while (pEnum->MoveNext()) values.push_back(ValueOf(pEnum->Current()));
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
    for (int32_t v : values) EXPECT_EQ(v % 2, 1);
}

}  // namespace
