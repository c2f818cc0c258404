// SimpleBankTest.cpp: the simple bank's lookups, removals, marks, snapshots, clones and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimSmartSimpleBank.h"
#include "core/tests/SmartTestItems.h"
#include "kernel/IClassInfo.h"

using namespace smarttest;

namespace {

class SimpleBankTest : public SmartContainerTest {
protected:
    void TearDown() override {
        for (TRef<IObject>& r : m_Items) r = nullptr;
        SmartContainerTest::TearDown();
    }
    // A bank, with the value comparator on the keys unless bAddresses.
    TRef<IOrlimSmartSimpleBank> NewBank(bool bAddresses = false) {
        TRef<IOrlimSmartSimpleBank> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the simple bank class is not bound";
        if (p && !bAddresses) {
            EXPECT_EQ(p->SetComparator(MakeComparator().Get()), XRES_OK);
        }
        return p;
    }
    // Keys are items whose value is their letter; values are items named by an upper-case letter.
    IObject* Item(char ch) {
        TRef<IObject>& r = m_Items[uint8_t(ch)];
        if (!r) r = MakeItem(ch, ch);
        return r.Get();
    }
    // A new key object equal (by value) to Item(ch), but another object.
    static TRef<IObject> KeyLike(char ch) { return MakeItem(ch, ch); }

    static void Put(IOrlimSmartSimpleBank* p, IObject* pKey, IObject* pValue) {
        EXPECT_EQ(p->Writer()->Put(pKey, pValue), XRES_OK);
    }
    static char GetName(IOrlimSmartSimpleBank* p, IObject* pKey) {
        TRef<IObject> pValue;
        p->Reader()->Get(pValue.Receive(), pKey);
        return pValue ? AsItem(pValue.Get())->m_chName : '-';
    }
    static std::string Keys(IOrlimSmartSimpleBank* p) {
        TRef<IEnumerator> pEnum;
        p->GetKeyEnumerator(pEnum.Receive());
        return Letters(pEnum.Get());
    }
    static std::string Values(IOrlimSmartSimpleBank* p) {
        TRef<IEnumerator> pEnum;
        p->GetValueEnumerator(pEnum.Receive());
        return Letters(pEnum.Get());
    }

    TRef<IObject> m_Items[256];
};

TEST_F(SimpleBankTest, PutNeverReplacesAndLookupsFindTheOldest) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    Put(p.Get(), Item('k'), Item('W'));
    Put(p.Get(), KeyLike('k').Get(), Item('Z'));
    EXPECT_EQ(p->Count(), 2);
    EXPECT_EQ(GetName(p.Get(), KeyLike('k').Get()), 'W');
    EXPECT_EQ(Values(p.Get()), "WZ");
    EXPECT_EQ(Keys(p.Get()), "kk");
    TRef<IObject> pStored;
    p->FindKey(pStored.Receive(), KeyLike('k').Get());
    EXPECT_EQ(pStored.Get(), Item('k')) << "the stored key object, not the one asked with";
    EXPECT_EQ(p->Remove(KeyLike('k').Get()), XRES_OK);
    EXPECT_EQ(GetName(p.Get(), Item('k')), 'Z');
    EXPECT_EQ(p->Count(), 1);
}

TEST_F(SimpleBankTest, AbsentAndNullKeys) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    Put(p.Get(), Item('a'), Item('A'));
    struct SCase {
        const char* szWhat;
        std::function<int32_t()> op;
        int32_t nExpected;
    };
    const SCase kCases[] = {
        {"remove absent is -1, not -15", [&] { return p->Remove(Item('b')); }, XRES_FAIL},
        {"remove null", [&] { return p->Remove(nullptr); }, XRES_FAIL},
        {"absent since with null key", [&] { return p->IsAbsentSince(nullptr, 0); }, XRES_FAIL},
        {"absent key is absent", [&] { return p->IsAbsentSince(Item('b'), 0); }, 1},
        // A null key stores nothing and still succeeds.
        {"put null key", [&] { return p->Writer()->Put(nullptr, Item('B')); }, XRES_OK},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.op(), c.nExpected);
        EXPECT_EQ(p->Count(), 1);
    }
    EXPECT_EQ(GetName(p.Get(), nullptr), '-');
    EXPECT_EQ(GetName(p.Get(), Item('b')), '-');
    TRef<IObject> pKey;
    p->FindKey(pKey.Receive(), nullptr);
    EXPECT_FALSE(pKey);
    EXPECT_EQ(p->GetMark(), 1) << "failed removals leave marks working";
}

TEST_F(SimpleBankTest, WithoutAComparatorOnlyTheVeryKeyIsFound) {
    TRef<IOrlimSmartSimpleBank> p = NewBank(true);
    Put(p.Get(), Item('a'), Item('A'));
    EXPECT_EQ(GetName(p.Get(), Item('a')), 'A');
    EXPECT_EQ(GetName(p.Get(), KeyLike('a').Get()), '-');
    EXPECT_EQ(p->Remove(KeyLike('a').Get()), XRES_FAIL);
    EXPECT_EQ(p->SetComparator(MakeComparator().Get()), XRES_OK);
    EXPECT_EQ(GetName(p.Get(), KeyLike('a').Get()), 'A');
    EXPECT_EQ(p->SetComparator(nullptr), XRES_OK);
    EXPECT_EQ(GetName(p.Get(), KeyLike('a').Get()), '-');
}

TEST_F(SimpleBankTest, HashIndexGivesEqualKeysInTurn) {
    struct SCase {
        const char* szWhat;
        bool bHashIndex;
        bool bKeyComparator;  // whether the comparator answers IKeyComparator (1327)
        const char* szExpected;
    };
    const SCase kCases[] = {
        {"linear lookups find the oldest", false, true, "WWWW"},
        // Turns: which of the two comes first is the index's business, then they alternate.
        {"hash index takes turns", true, true, "alternating"},
        // Without a hasher there can be no index: lookups stay linear.
        {"index asked without a hasher", true, false, "WWWW"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartSimpleBank> p = NewBank(true);
        EXPECT_EQ(p->SetComparator(MakeComparator(false, c.bKeyComparator).Get()), XRES_OK);
        p->SetHashIndex(c.bHashIndex);
        Put(p.Get(), Item('k'), Item('W'));
        Put(p.Get(), Item('x'), Item('X'));
        Put(p.Get(), KeyLike('k').Get(), Item('Z'));
        std::string s;
        for (int32_t i = 0; i < 4; ++i) s += GetName(p.Get(), KeyLike('k').Get());
        if (std::string(c.szExpected) == "alternating") {
            EXPECT_TRUE(s == "WZWZ" || s == "ZWZW") << s;
        } else {
            EXPECT_EQ(s, c.szExpected);
        }
        EXPECT_EQ(GetName(p.Get(), KeyLike('x').Get()), 'X');
        // Removal is always by the linear scan: the oldest goes.
        EXPECT_EQ(p->Remove(KeyLike('k').Get()), XRES_OK);
        EXPECT_EQ(GetName(p.Get(), KeyLike('k').Get()), 'Z');
        EXPECT_EQ(GetName(p.Get(), KeyLike('k').Get()), 'Z');
    }
}

TEST_F(SimpleBankTest, MarksAndRollback) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    Put(p.Get(), Item('a'), Item('A'));
    Put(p.Get(), Item('b'), Item('B'));
    EXPECT_EQ(p->GetMark(), 2);
    Put(p.Get(), Item('c'), Item('C'));
    Put(p.Get(), Item('d'), Item('D'));
    EXPECT_EQ(p->IsAbsentSince(Item('c'), 2), 0);
    EXPECT_EQ(p->IsAbsentSince(Item('a'), 2), 1);
    EXPECT_EQ(p->IsAbsentSince(Item('a'), -3), 0) << "a negative mark scans from 0";

    struct SCase {
        const char* szWhat;
        int32_t nMark;
        int32_t nExpected;
        const char* szKeysAfter;
    };
    const SCase kCases[] = {
        {"above the count", 5, XRES_FAIL, "abcd"},
        {"negative", -1, XRES_FAIL, "abcd"},
        {"at the count changes nothing", 4, XRES_OK, "abcd"},
        {"back to the mark", 2, XRES_OK, "ab"},
        {"to zero", 0, XRES_OK, ""},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(p->RollbackToMark(c.nMark), c.nExpected);
        EXPECT_EQ(Keys(p.Get()), c.szKeysAfter);
    }
    // Rolled-back entries are reused by later puts, with their new keys.
    Put(p.Get(), Item('e'), Item('E'));
    EXPECT_EQ(GetName(p.Get(), Item('e')), 'E');
    EXPECT_EQ(GetName(p.Get(), Item('c')), '-');
}

TEST_F(SimpleBankTest, RemoveDisablesMarksUntilClear) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    Put(p.Get(), Item('a'), Item('A'));
    Put(p.Get(), Item('b'), Item('B'));
    ASSERT_EQ(p->Remove(Item('a')), XRES_OK);
    EXPECT_EQ(p->GetMark(), XRES_FAIL);
    EXPECT_EQ(p->RollbackToMark(0), XRES_FAIL);
    EXPECT_EQ(p->RollbackToMark(1), XRES_FAIL);
    TRef<IOrlimSmartSimpleBank> pClone;
    {
        TRef<IObject> pObject;
        p->Clone(pObject.Receive());
        pClone = QueryRef<IOrlimSmartSimpleBank>(pObject.Get());
    }
    ASSERT_TRUE(pClone);
    EXPECT_EQ(pClone->GetMark(), XRES_FAIL) << "a clone keeps the removal mark";
    EXPECT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(p->Count(), 0);
    EXPECT_EQ(p->GetMark(), 0);
    EXPECT_EQ(pClone->Count(), 1);
}

TEST_F(SimpleBankTest, ClonesAreIndependent) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    p->SetHashIndex(true);
    Put(p.Get(), Item('a'), Item('A'));
    Put(p.Get(), Item('b'), Item('B'));
    TRef<IObject> pObject;
    p->Clone(pObject.Receive());
    TRef<IOrlimSmartSimpleBank> pClone = QueryRef<IOrlimSmartSimpleBank>(pObject.Get());
    ASSERT_TRUE(pClone);
    EXPECT_EQ(Keys(pClone.Get()), "ab");
    EXPECT_EQ(GetName(pClone.Get(), KeyLike('b').Get()), 'B') << "the clone has the same comparator";
    Put(pClone.Get(), Item('c'), Item('C'));
    ASSERT_EQ(pClone->Remove(Item('a')), XRES_OK);
    EXPECT_EQ(Keys(p.Get()), "ab");
    EXPECT_EQ(Keys(pClone.Get()), "bc");
    ASSERT_EQ(p->RollbackToMark(1), XRES_OK);
    EXPECT_EQ(Keys(pClone.Get()), "bc");
}

// Entries are shared with the snapshots of enumerators taken earlier; removing an entry and putting
// a new one (which reuses emptied entries) must not change what such a snapshot yields.
TEST_F(SimpleBankTest, SnapshotsKeepTheirEntriesWhileTheBankChanges) {
    struct SChange {
        const char* szWhat;
        std::function<void(IOrlimSmartSimpleBank*)> change;
        const char* szKeysAfter;
    };
    const SChange kChanges[] = {
        {"remove then put", [this](IOrlimSmartSimpleBank* p) {
             EXPECT_EQ(p->Remove(Item('b')), XRES_OK);
             Put(p, Item('x'), Item('X'));
         }, "acx"},
        {"rollback then put", [this](IOrlimSmartSimpleBank* p) {
             EXPECT_EQ(p->RollbackToMark(1), XRES_OK);
             Put(p, Item('x'), Item('X'));
             Put(p, Item('y'), Item('Y'));
         }, "axy"},
        {"clear then put", [this](IOrlimSmartSimpleBank* p) {
             EXPECT_EQ(p->Clear(), XRES_OK);
             Put(p, Item('x'), Item('X'));
         }, "x"},
    };
    for (const SChange& c : kChanges) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartSimpleBank> p = NewBank();
        Put(p.Get(), Item('a'), Item('A'));
        Put(p.Get(), Item('b'), Item('B'));
        Put(p.Get(), Item('c'), Item('C'));
        TRef<IEnumerator> pKeys, pValues;
        p->GetKeyEnumerator(pKeys.Receive());
        p->GetValueEnumerator(pValues.Receive());
        c.change(p.Get());
        EXPECT_EQ(Letters(pKeys.Get()), "abc");
        EXPECT_EQ(Letters(pValues.Get()), "ABC");
        EXPECT_EQ(Keys(p.Get()), c.szKeysAfter);
    }
}

TEST_F(SimpleBankTest, EnumeratorsFollowTheEntryArray) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    Put(p.Get(), Item('a'), nullptr);
    Put(p.Get(), Item('b'), Item('B'));
    TRef<IEnumerator> pValues;
    p->GetValueEnumerator(pValues.Receive());
    ASSERT_TRUE(pValues);
    EXPECT_EQ(pValues->Current(), nullptr);
    EXPECT_EQ(pValues->MovePrev(), XRES_OK);
    EXPECT_EQ(pValues->Current(), Item('B'));
    EXPECT_EQ(pValues->MovePrev(), XRES_OK);
    EXPECT_EQ(pValues->Current(), nullptr) << "a null value";
    EXPECT_EQ(pValues->MovePrev(), XRES_BADINDEX);
    EXPECT_EQ(pValues->Reset(), XRES_OK);
    EXPECT_EQ(Letters(pValues.Get()), ".B");
    EXPECT_EQ(pValues->QueryInterface(IID_Enumerator2), pValues->QueryInterface(IID_Enumerator));
}

TEST_F(SimpleBankTest, AnswersTheBankInterfaces) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    IObject* pPrincipal = p->QueryInterface(IID_OrlimSmartSimpleBank);
    EXPECT_EQ(p->QueryInterface(IID_OrlimSmartBank2), pPrincipal);
    EXPECT_EQ(p->QueryInterface(IID_Cloneable), pPrincipal);
    EXPECT_EQ(p->QueryInterface(IID_Object), pPrincipal);
    EXPECT_EQ(p->QueryInterface(IID_OrlimSmartBank), nullptr);
    EXPECT_NE(p->Writer(), nullptr);
    EXPECT_NE(p->Reader(), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 106);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimSmartSimpleBank");
    EXPECT_EQ(pInfo->GetCreationId(), IID_OrlimSmartSimpleBank);
}

TEST_F(SimpleBankTest, EveryReferenceIsReleasedOnce) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    p->SetHashIndex(true);
    for (int32_t i = 0; i < 10; ++i) Put(p.Get(), MakeItem(i).Get(), MakeItem(100 + i).Get());
    const int32_t nLive = g_nLiveItems.load();
    TRef<IObject> pKey = MakeItem(3);
    ASSERT_EQ(p->Remove(pKey.Get()), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive + 1 - 2) << "the removed key and value";
    ASSERT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive + 1 - 20);
    for (int32_t i = 0; i < 4; ++i) Put(p.Get(), MakeItem(i).Get(), MakeItem(100 + i).Get());
    ASSERT_EQ(p->RollbackToMark(0), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive + 1 - 20);
}

TEST_F(SimpleBankTest, ReleasesKeysAndValuesOutsideItsLock) {
    struct SRemoval {
        const char* szWhat;
        std::function<void(IOrlimSmartSimpleBank*, IObject*)> remove;
    };
    const SRemoval kRemovals[] = {
        {"remove", [](IOrlimSmartSimpleBank* p, IObject* pKey) { EXPECT_EQ(p->Remove(pKey), XRES_OK); }},
        {"rollback", [](IOrlimSmartSimpleBank* p, IObject*) { EXPECT_EQ(p->RollbackToMark(0), XRES_OK); }},
        {"clear", [](IOrlimSmartSimpleBank* p, IObject*) { EXPECT_EQ(p->Clear(), XRES_OK); }},
    };
    for (const SRemoval& r : kRemovals) {
        SCOPED_TRACE(r.szWhat);
        TRef<IOrlimSmartSimpleBank> p = NewBank();
        bool bRan = false, bOtherThread = false;
        TRef<IObject> pKey = MakeItem(1);
        {
            auto* pValue = new CTestItem(2);
            pValue->m_OnDestroy = [&](CTestItem*) {
                bRan = true;
                bOtherThread = RunsOnOtherThread([pBank = p] { (void)pBank->GetMark(); });
            };
            TRef<IObject> pHold(pValue);
            Put(p.Get(), pKey.Get(), pValue);
        }
        r.remove(p.Get(), pKey.Get());
        EXPECT_TRUE(bRan);
        EXPECT_TRUE(bOtherThread) << "released under the bank's lock";
    }
}

// Threads put, look up and remove their own keys while others enumerate; afterwards the bank holds
// exactly the entries not removed.
TEST_F(SimpleBankTest, ConcurrentUseKeepsTheBankConsistent) {
    TRef<IOrlimSmartSimpleBank> p = NewBank();
    p->SetHashIndex(true);
    constexpr int32_t kThreads = 4;
    constexpr int32_t kRounds = 300;
    std::atomic<bool> bBroken{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < kRounds; ++i) {
                const int32_t nKey = t * 100000 + i;
                TRef<IObject> pKey = MakeItem(nKey), pValue = MakeItem(-nKey);
                if (p->Writer()->Put(pKey.Get(), pValue.Get()) != XRES_OK) bBroken = true;
                TRef<IObject> pLookup = MakeItem(nKey), pFound;
                p->Reader()->Get(pFound.Receive(), pLookup.Get());
                if (!pFound || ValueOf(pFound.Get()) != -nKey) bBroken = true;
                if (i % 2 == 0 && p->Remove(pLookup.Get()) != XRES_OK) bBroken = true;
                if (i % 10 == 0) {
                    TRef<IEnumerator> pKeys;
                    p->GetKeyEnumerator(pKeys.Receive());
                    while (pKeys->MoveNext()) {
                        if (!pKeys->Current()) bBroken = true;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bBroken);
    EXPECT_EQ(p->Count(), kThreads * kRounds / 2);
    TRef<IEnumerator> pKeys;
    p->GetKeyEnumerator(pKeys.Receive());
    while (pKeys->MoveNext()) EXPECT_EQ(ValueOf(pKeys->Current()) % 2, 1);
}

}  // namespace
