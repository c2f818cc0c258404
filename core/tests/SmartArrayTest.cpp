// SmartArrayTest.cpp: the smart array's operations, hash index, snapshots, sort, pool and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/tests/SmartTestItems.h"
#include "kernel/IClassInfo.h"

using namespace smarttest;

namespace {

class SmartArrayTest : public SmartContainerTest {
protected:
    void TearDown() override {
        for (TRef<IObject>& r : m_Items) r = nullptr;
        SmartContainerTest::TearDown();
    }
    TRef<IOrlimSmartArray> NewArray() {
        TRef<IOrlimSmartArray> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the array class is not bound";
        return p;
    }
    // The item named ch among a..e and x (made on first use, kept for the test).
    IObject* Item(char ch) {
        TRef<IObject>& r = m_Items[uint8_t(ch)];
        if (!r) r = MakeItem(ch, ch);
        return r.Get();
    }
    // An array holding the items named by szLetters ('.' for an empty place).
    TRef<IOrlimSmartArray> ArrayOf(const char* szLetters) {
        TRef<IOrlimSmartArray> p = NewArray();
        for (const char* s = szLetters; *s; ++s) EXPECT_EQ(p->Add(*s == '.' ? nullptr : Item(*s)), XRES_OK);
        return p;
    }
    static std::string Contents(IOrlimSmartArray* p) {
        TRef<IEnumerator> pEnum;
        p->GetEnumerator(pEnum.Receive());
        return Letters(pEnum.Get());
    }

    TRef<IObject> m_Items[256];
};

// Index and reference operations on small arrays: each row starts from szStart, applies one
// operation and checks its result and the contents afterwards.
struct SIndexCase {
    const char* szWhat;
    const char* szStart;
    std::function<int32_t(IOrlimSmartArray*, std::function<IObject*(char)>)> op;
    int32_t nExpected;
    const char* szAfter;
};

TEST_F(SmartArrayTest, IndexOperationsFollowTheirBounds) {
    using Op = std::function<IObject*(char)>;
    const SIndexCase kCases[] = {
        // Insert goes after the item at the index; -1 puts it first.
        {"insert at -1 goes first", "ab", [](IOrlimSmartArray* p, Op i) { return p->Insert(i('x'), -1); }, XRES_OK, "xab"},
        {"insert at 1 goes last", "ab", [](IOrlimSmartArray* p, Op i) { return p->Insert(i('x'), 1); }, XRES_OK, "abx"},
        {"insert at count is refused", "ab", [](IOrlimSmartArray* p, Op i) { return p->Insert(i('x'), 2); }, XRES_BADINDEX, "ab"},
        {"insert below -1 is refused", "ab", [](IOrlimSmartArray* p, Op i) { return p->Insert(i('x'), -2); }, XRES_BADINDEX, "ab"},
        {"insert into an empty array", "", [](IOrlimSmartArray* p, Op i) { return p->Insert(i('x'), -1); }, XRES_OK, "x"},
        {"insert after a", "ab", [](IOrlimSmartArray* p, Op i) { return p->InsertAfter(i('x'), i('a')); }, XRES_OK, "axb"},
        {"insert after null goes first", "ab", [](IOrlimSmartArray* p, Op i) { return p->InsertAfter(i('x'), nullptr); }, XRES_OK, "xab"},
        {"insert after an absent item", "ab", [](IOrlimSmartArray* p, Op i) { return p->InsertAfter(i('x'), i('c')); }, XRES_NOTFOUND, "ab"},
        // The reference is found at its first occurrence.
        {"insert after the first of two", "aba", [](IOrlimSmartArray* p, Op i) { return p->InsertAfter(i('x'), i('a')); }, XRES_OK, "axba"},
        {"remove range in the middle", "abcd", [](IOrlimSmartArray* p, Op) { return p->RemoveRange(1, 2); }, XRES_OK, "ad"},
        {"remove range past the end", "abcd", [](IOrlimSmartArray* p, Op) { return p->RemoveRange(3, 2); }, XRES_BADINDEX, "abcd"},
        {"remove range negative start", "abcd", [](IOrlimSmartArray* p, Op) { return p->RemoveRange(-1, 1); }, XRES_BADINDEX, "abcd"},
        {"remove range negative count", "abcd", [](IOrlimSmartArray* p, Op) { return p->RemoveRange(1, -1); }, XRES_BADINDEX, "abcd"},
        {"remove empty range at the end", "abcd", [](IOrlimSmartArray* p, Op) { return p->RemoveRange(4, 0); }, XRES_OK, "abcd"},
        {"remove range of everything", "abcd", [](IOrlimSmartArray* p, Op) { return p->RemoveRange(0, 4); }, XRES_OK, ""},
        {"remove at first", "abc", [](IOrlimSmartArray* p, Op) { return p->RemoveAt(0); }, XRES_OK, "bc"},
        {"remove at last", "abc", [](IOrlimSmartArray* p, Op) { return p->RemoveAt(2); }, XRES_OK, "ab"},
        {"remove at count", "abc", [](IOrlimSmartArray* p, Op) { return p->RemoveAt(3); }, XRES_BADINDEX, "abc"},
        {"remove at -1", "abc", [](IOrlimSmartArray* p, Op) { return p->RemoveAt(-1); }, XRES_BADINDEX, "abc"},
        {"set count grows with empty places", "a", [](IOrlimSmartArray* p, Op) { return p->SetCount(3); }, XRES_OK, "a.."},
        {"set count shrinks", "abcd", [](IOrlimSmartArray* p, Op) { return p->SetCount(1); }, XRES_OK, "a"},
        {"set count to zero", "abcd", [](IOrlimSmartArray* p, Op) { return p->SetCount(0); }, XRES_OK, ""},
        {"set count negative is refused", "ab", [](IOrlimSmartArray* p, Op) { return p->SetCount(-1); }, XRES_INVALIDARG, "ab"},
        {"set at replaces", "abc", [](IOrlimSmartArray* p, Op i) { return p->SetAt(1, i('x')); }, XRES_OK, "axc"},
        {"set at null empties a place", "abc", [](IOrlimSmartArray* p, Op) { return p->SetAt(1, nullptr); }, XRES_OK, "a.c"},
        {"set at count is refused", "abc", [](IOrlimSmartArray* p, Op i) { return p->SetAt(3, i('x')); }, XRES_BADINDEX, "abc"},
        // RemoveMatching with the address default removes every occurrence, and only those.
        {"remove matching twice held", "xabx", [](IOrlimSmartArray* p, Op i) { return p->RemoveMatching(i('x'), nullptr); }, XRES_OK, "ab"},
        {"remove matching absent", "ab", [](IOrlimSmartArray* p, Op i) { return p->RemoveMatching(i('x'), nullptr); }, XRES_NOTFOUND, "ab"},
        {"remove matching on empty", "", [](IOrlimSmartArray* p, Op i) { return p->RemoveMatching(i('x'), nullptr); }, XRES_NOTFOUND, ""},
        {"remove matching empty places", "a.b.", [](IOrlimSmartArray* p, Op) { return p->RemoveMatching(nullptr, nullptr); }, XRES_OK, "ab"},
        {"clear", "abc", [](IOrlimSmartArray* p, Op) { return p->Clear(); }, XRES_OK, ""},
        {"clear empty", "", [](IOrlimSmartArray* p, Op) { return p->Clear(); }, XRES_OK, ""},
    };
    for (const SIndexCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartArray> p = ArrayOf(c.szStart);
        EXPECT_EQ(c.op(p.Get(), [this](char ch) { return Item(ch); }), c.nExpected);
        EXPECT_EQ(Contents(p.Get()), c.szAfter);
        EXPECT_EQ(p->Count(), int32_t(std::strlen(c.szAfter)));
    }
}

TEST_F(SmartArrayTest, RemoveMatchingUsesTheComparatorWithTheKeyFirst) {
    // A comparator used as a predicate: removes every item whose value is 2.
    TRef<IOrlimSmartArray> p = NewArray();
    TRef<IObject> pKey = MakeItem(2);
    for (int32_t v : {1, 2, 3, 2, 5}) ASSERT_EQ(p->Add(MakeItem(v).Get()), XRES_OK);
    TRef<CValueComparator> pComparator = MakeComparator();
    EXPECT_EQ(p->RemoveMatching(pKey.Get(), pComparator.Get()), XRES_OK);
    ASSERT_EQ(p->Count(), 3);
    EXPECT_EQ(ValueOf(p->At(0).Get()), 1);
    EXPECT_EQ(ValueOf(p->At(1).Get()), 3);
    EXPECT_EQ(ValueOf(p->At(2).Get()), 5);
    EXPECT_EQ(p->IndexOf(pKey.Get(), pComparator.Get()), -1);
    EXPECT_EQ(p->RemoveMatching(pKey.Get(), pComparator.Get()), XRES_NOTFOUND);
}

TEST_F(SmartArrayTest, ReadsAtTheEdgesGiveNull) {
    TRef<IOrlimSmartArray> p = NewArray();
    struct SRead {
        const char* szWhat;
        std::function<void(IObject**)> read;
    };
    const SRead kReads[] = {
        {"GetAt 0 of empty", [&](IObject** pp) { p->GetAt(pp, 0); }},
        {"GetAt -1", [&](IObject** pp) { p->GetAt(pp, -1); }},
        {"PeekFirst", [&](IObject** pp) { p->PeekFirst(pp); }},
        {"PopFirst", [&](IObject** pp) { p->PopFirst(pp); }},
        {"PeekLast", [&](IObject** pp) { p->PeekLast(pp); }},
        {"PopLast", [&](IObject** pp) { p->PopLast(pp); }},
        {"FindByKey without index", [&](IObject** pp) { p->FindByKey(pp, Item('a')); }},
    };
    for (const SRead& r : kReads) {
        SCOPED_TRACE(r.szWhat);
        IObject* pOut = Item('x');
        r.read(&pOut);
        EXPECT_EQ(pOut, nullptr);
    }
    ASSERT_EQ(p->Add(Item('a')), XRES_OK);
    IObject* pOut = Item('x');
    p->GetAt(&pOut, 1);
    EXPECT_EQ(pOut, nullptr);
}

TEST_F(SmartArrayTest, PeeksAddAReferenceAndPopsHandOverTheArrays) {
    TRef<IOrlimSmartArray> p = ArrayOf("abc");
    IObject* a = Item('a');
    IObject* c = Item('c');
    const int32_t nA = a->RefCount(), nC = c->RefCount();
    {
        TRef<IObject> pFirst, pLast;
        p->PeekFirst(pFirst.Receive());
        p->PeekLast(pLast.Receive());
        EXPECT_EQ(pFirst.Get(), a);
        EXPECT_EQ(pLast.Get(), c);
        EXPECT_EQ(a->RefCount(), nA + 1);
    }
    TRef<IObject> pFirst, pLast;
    p->PopFirst(pFirst.Receive());
    p->PopLast(pLast.Receive());
    EXPECT_EQ(pFirst.Get(), a);
    EXPECT_EQ(pLast.Get(), c);
    EXPECT_EQ(a->RefCount(), nA) << "the array's reference went to the caller";
    EXPECT_EQ(c->RefCount(), nC);
    EXPECT_EQ(Contents(p.Get()), "b");
}

TEST_F(SmartArrayTest, SetAtOverItselfChangesNothing) {
    TRef<IOrlimSmartArray> p = ArrayOf("ab");
    const int32_t nBefore = Item('a')->RefCount();
    EXPECT_EQ(p->SetAt(0, Item('a')), XRES_OK);
    EXPECT_EQ(Item('a')->RefCount(), nBefore);
    EXPECT_EQ(Contents(p.Get()), "ab");
}

TEST_F(SmartArrayTest, EveryReferenceIsReleasedOnce) {
    // Items made here are held only by the array: each operation that removes them must destroy
    // them exactly when their place goes (the fixture checks none is left at the end).
    TRef<IOrlimSmartArray> p = NewArray();
    for (int32_t i = 0; i < 20; ++i) ASSERT_EQ(p->Add(MakeItem(i).Get()), XRES_OK);
    const int32_t nLive = g_nLiveItems.load();
    ASSERT_EQ(p->RemoveAt(0), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive - 1);
    ASSERT_EQ(p->RemoveRange(0, 3), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive - 4);
    ASSERT_EQ(p->SetAt(0, MakeItem(99).Get()), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive - 4);
    ASSERT_EQ(p->SetCount(10), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive - 10);
    {
        TRef<IObject> pPopped;
        p->PopLast(pPopped.Receive());
        EXPECT_EQ(g_nLiveItems.load(), nLive - 10);
    }
    EXPECT_EQ(g_nLiveItems.load(), nLive - 11);
    ASSERT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive - 20);
}

TEST_F(SmartArrayTest, SnapshotEnumeratorIgnoresLaterChanges) {
    struct SChange {
        const char* szWhat;
        std::function<int32_t(IOrlimSmartArray*)> change;
        const char* szAfter;
    };
    const SChange kChanges[] = {
        {"add", [this](IOrlimSmartArray* p) { return p->Add(Item('x')); }, "abcx"},
        {"clear", [](IOrlimSmartArray* p) { return p->Clear(); }, ""},
        {"remove matching", [this](IOrlimSmartArray* p) { return p->RemoveMatching(Item('b'), nullptr); }, "ac"},
        {"set at", [this](IOrlimSmartArray* p) { return p->SetAt(0, Item('x')); }, "xbc"},
        {"sort", [](IOrlimSmartArray* p) { return p->Sort(QueryAs<IComparator>(p)); }, nullptr},
        {"pop first", [](IOrlimSmartArray* p) {
             TRef<IObject> pOut;
             p->PopFirst(pOut.Receive());
             return pOut ? XRES_OK : XRES_FAIL;
         }, "bc"},
    };
    for (const SChange& c : kChanges) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartArray> p = ArrayOf("abc");
        TRef<IEnumerator> pBefore;
        p->GetEnumerator(pBefore.Receive());
        ASSERT_TRUE(pBefore);
        ASSERT_EQ(c.change(p.Get()), XRES_OK);
        EXPECT_EQ(Letters(pBefore.Get()), "abc") << "the old snapshot saw the change";
        if (c.szAfter) {
            EXPECT_EQ(Contents(p.Get()), c.szAfter);
        }
    }
}

TEST_F(SmartArrayTest, EnumeratorCursorRules) {
    TRef<IOrlimSmartArray> pEmpty = NewArray();
    TRef<IEnumerator> pEnum;
    pEmpty->GetEnumerator(pEnum.Receive());
    ASSERT_TRUE(pEnum);
    EXPECT_EQ(pEnum->Current(), nullptr);
    EXPECT_FALSE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->MovePrev(), XRES_BADINDEX);
    EXPECT_EQ(pEnum->Current(), nullptr);

    TRef<IOrlimSmartArray> p = ArrayOf("ab");
    p->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(pEnum->Current(), nullptr) << "a new enumerator stands before the first item";
    EXPECT_TRUE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->Current(), Item('a'));
    EXPECT_TRUE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->Current(), Item('b'));
    EXPECT_FALSE(pEnum->MoveNext()) << "past the last item";
    EXPECT_EQ(pEnum->Current(), nullptr);
    EXPECT_TRUE(pEnum->MoveNext()) << "starts again at the first item";
    EXPECT_EQ(pEnum->Current(), Item('a'));
    EXPECT_EQ(pEnum->MovePrev(), XRES_BADINDEX) << "before the first item";
    EXPECT_EQ(pEnum->MovePrev(), XRES_OK) << "from before the first item to the last";
    EXPECT_EQ(pEnum->Current(), Item('b'));
    EXPECT_TRUE(pEnum->MoveNext() == false);
    EXPECT_EQ(pEnum->Reset(), XRES_OK);
    EXPECT_EQ(pEnum->Current(), nullptr);

    EXPECT_EQ(pEnum->QueryInterface(IID_Enumerator), pEnum->QueryInterface(IID_Enumerator2));
    EXPECT_EQ(pEnum->QueryInterface(IID_Enumerator), pEnum->QueryInterface(IID_Object));
}

TEST_F(SmartArrayTest, ReleasedEnumeratorIsReusedWithANewSnapshot) {
    TRef<IOrlimSmartArray> p = ArrayOf("ab");
    IEnumerator* pFirst = nullptr;
    {
        TRef<IEnumerator> pEnum;
        p->GetEnumerator(pEnum.Receive());
        ASSERT_TRUE(pEnum->MoveNext());
        pFirst = pEnum.Get();
    }
    ASSERT_EQ(p->Add(Item('c')), XRES_OK);
    TRef<IEnumerator> pAgain, pSecond;
    p->GetEnumerator(pAgain.Receive());
    EXPECT_EQ(pAgain.Get(), pFirst) << "the cached enumerator comes back";
    EXPECT_EQ(pAgain->Current(), nullptr) << "reset before the first item";
    EXPECT_EQ(Letters(pAgain.Get()), "abc") << "with the current snapshot";
    p->GetEnumerator(pSecond.Receive());
    EXPECT_NE(pSecond.Get(), pFirst) << "while the first is in use, a new one is made";
}

TEST_F(SmartArrayTest, EnumeratorOutlivesItsArray) {
    TRef<IEnumerator> pEnum;
    {
        TRef<IOrlimSmartArray> p = NewArray();
        ASSERT_EQ(p->Add(MakeItem(1, 'a').Get()), XRES_OK);
        ASSERT_EQ(p->Add(MakeItem(2, 'b').Get()), XRES_OK);
        p->GetEnumerator(pEnum.Receive());
    }
    EXPECT_EQ(Letters(pEnum.Get()), "ab");
}

TEST_F(SmartArrayTest, ClonesAreIndependent) {
    TRef<IOrlimSmartArray> pSource = ArrayOf("ab");
    TRef<IOrlimSmartArray> pClone = pSource->CloneArray();
    ASSERT_TRUE(pClone);
    EXPECT_NE(pClone.Get(), pSource.Get());
    EXPECT_EQ(Contents(pClone.Get()), "ab");
    ASSERT_EQ(pClone->Add(Item('c')), XRES_OK);
    EXPECT_EQ(Contents(pSource.Get()), "ab");
    EXPECT_EQ(Contents(pClone.Get()), "abc");
    ASSERT_EQ(pSource->RemoveAt(0), XRES_OK);
    EXPECT_EQ(Contents(pSource.Get()), "b");
    EXPECT_EQ(Contents(pClone.Get()), "abc");
    // ICloneable reaches the same Clone.
    ICloneable* pCloneable = QueryAs<ICloneable>(pSource.Get());
    ASSERT_NE(pCloneable, nullptr);
    TRef<IObject> pOther;
    pCloneable->Clone(pOther.Receive());
    TRef<IOrlimSmartArray> pOtherArray = QueryRef<IOrlimSmartArray>(pOther.Get());
    ASSERT_TRUE(pOtherArray);
    EXPECT_EQ(Contents(pOtherArray.Get()), "b");
}

TEST_F(SmartArrayTest, HashIndexFollowsEveryChange) {
    struct SRemoval {
        const char* szWhat;
        std::function<void(IOrlimSmartArray*)> remove;  // takes the item of value 7 out
    };
    const SRemoval kRemovals[] = {
        {"remove at", [](IOrlimSmartArray* p) { EXPECT_EQ(p->RemoveAt(p->Count() - 1), XRES_OK); }},
        {"set at over it", [](IOrlimSmartArray* p) { EXPECT_EQ(p->SetAt(p->Count() - 1, MakeItem(8).Get()), XRES_OK); }},
        {"clear", [](IOrlimSmartArray* p) { EXPECT_EQ(p->Clear(), XRES_OK); }},
        {"pop last", [](IOrlimSmartArray* p) {
             TRef<IObject> pOut;
             p->PopLast(pOut.Receive());
             EXPECT_TRUE(pOut);
         }},
        {"remove matching", [](IOrlimSmartArray* p) {
             TRef<IObject> pKey = MakeItem(7);
             EXPECT_EQ(p->RemoveMatching(pKey.Get(), MakeComparator().Get()), XRES_OK);
         }},
        {"set count", [](IOrlimSmartArray* p) { EXPECT_EQ(p->SetCount(p->Count() - 1), XRES_OK); }},
        {"drop the hasher", [](IOrlimSmartArray* p) { EXPECT_EQ(p->SetHasher(nullptr), XRES_OK); }},
    };
    TRef<CValueComparator> pHasher = MakeComparator();
    TRef<IObject> pKey = MakeItem(7);
    for (const SRemoval& r : kRemovals) {
        SCOPED_TRACE(r.szWhat);
        TRef<IOrlimSmartArray> p = NewArray();
        ASSERT_EQ(p->Add(MakeItem(1).Get()), XRES_OK);
        ASSERT_EQ(p->SetHasher(pHasher.Get()), XRES_OK);
        ASSERT_EQ(p->Add(nullptr), XRES_OK);  // empty places are not indexed
        ASSERT_EQ(p->Add(MakeItem(7).Get()), XRES_OK);  // added after SetHasher
        TRef<IObject> pFound;
        p->FindByKey(pFound.Receive(), pKey.Get());
        ASSERT_TRUE(pFound);
        EXPECT_EQ(ValueOf(pFound.Get()), 7);
        pFound = nullptr;
        r.remove(p.Get());
        p->FindByKey(pFound.Receive(), pKey.Get());
        EXPECT_FALSE(pFound);
    }
}

TEST_F(SmartArrayTest, EqualKeysComeBackInTurn) {
    TRef<IOrlimSmartArray> p = NewArray();
    TRef<CValueComparator> pHasher = MakeComparator();
    ASSERT_EQ(p->SetHasher(pHasher.Get()), XRES_OK);
    TRef<IObject> pFirst = MakeItem(5, 'a'), pSecond = MakeItem(5, 'b'), pKey = MakeItem(5);
    ASSERT_EQ(p->Add(pFirst.Get()), XRES_OK);
    ASSERT_EQ(p->Add(pSecond.Get()), XRES_OK);
    std::string s;
    for (int32_t i = 0; i < 4; ++i) {
        TRef<IObject> pFound;
        p->FindByKey(pFound.Receive(), pKey.Get());
        ASSERT_TRUE(pFound);
        s += AsItem(pFound.Get())->m_chName;
    }
    EXPECT_TRUE(s == "abab" || s == "baba") << s;
}

// The lookup's reordering is a write: it must not touch a storage that a clone or a snapshot still
// shares. The clone's own turn order stays where it was, whatever the source looks up.
TEST_F(SmartArrayTest, FindByKeyDoesNotReorderSharedStorage) {
    TRef<IOrlimSmartArray> pSource = NewArray();
    TRef<CValueComparator> pHasher = MakeComparator();
    ASSERT_EQ(pSource->SetHasher(pHasher.Get()), XRES_OK);
    TRef<IObject> pKey = MakeItem(5);
    ASSERT_EQ(pSource->Add(MakeItem(5, 'a').Get()), XRES_OK);
    ASSERT_EQ(pSource->Add(MakeItem(5, 'b').Get()), XRES_OK);
    ASSERT_EQ(pSource->Add(MakeItem(6, 'c').Get()), XRES_OK);

    auto Find = [&](IOrlimSmartArray* p) {
        TRef<IObject> pFound;
        p->FindByKey(pFound.Receive(), pKey.Get());
        return pFound ? AsItem(pFound.Get())->m_chName : '-';
    };
    TRef<IOrlimSmartArray> pClone = pSource->CloneArray();
    ASSERT_TRUE(pClone);
    TRef<IEnumerator> pSnapshot;
    pSource->GetEnumerator(pSnapshot.Receive());

    const char chFirst = Find(pSource.Get());
    EXPECT_EQ(Find(pClone.Get()), chFirst) << "the clone's order was changed by the source's lookup";
    const char chSecond = Find(pSource.Get());
    EXPECT_NE(chFirst, chSecond) << "the source still takes turns";
    EXPECT_EQ(Find(pClone.Get()), chSecond);
    EXPECT_EQ(Find(pSource.Get()), chFirst);
    EXPECT_EQ(Letters(pSnapshot.Get()), "abc");
    EXPECT_EQ(Contents(pSource.Get()), "abc");
    EXPECT_EQ(Contents(pClone.Get()), "abc");
}

TEST_F(SmartArrayTest, HashIndexGrowsAndFindsEveryItem) {
    TRef<IOrlimSmartArray> p = NewArray();
    TRef<CValueComparator> pHasher = MakeComparator();
    ASSERT_EQ(p->SetHasher(pHasher.Get()), XRES_OK);
    constexpr int32_t kCount = 2000;
    for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ(p->Add(MakeItem(i * 7).Get()), XRES_OK);
    TRef<IOrlimSmartArray> pClone = p->CloneArray();
    ASSERT_EQ(pClone->Add(MakeItem(-1).Get()), XRES_OK);  // the clone copies storage and index
    for (int32_t i = 0; i < kCount; i += 37) {
        TRef<IObject> pKey = MakeItem(i * 7), pFound, pFoundInClone;
        p->FindByKey(pFound.Receive(), pKey.Get());
        pClone->FindByKey(pFoundInClone.Receive(), pKey.Get());
        ASSERT_TRUE(pFound);
        ASSERT_TRUE(pFoundInClone);
        EXPECT_EQ(ValueOf(pFound.Get()), i * 7);
        EXPECT_EQ(pFound.Get(), pFoundInClone.Get());
    }
    TRef<IObject> pMissing = MakeItem(3), pFound;
    p->FindByKey(pFound.Receive(), pMissing.Get());
    EXPECT_FALSE(pFound);
    // A hasher set on a full array indexes what is there.
    TRef<IOrlimSmartArray> pLate = p->CloneArray();
    ASSERT_EQ(pLate->SetHasher(nullptr), XRES_OK);
    ASSERT_EQ(pLate->SetHasher(pHasher.Get()), XRES_OK);
    TRef<IObject> pKey = MakeItem(70);
    pLate->FindByKey(pFound.Receive(), pKey.Get());
    ASSERT_TRUE(pFound);
    EXPECT_EQ(ValueOf(pFound.Get()), 70);
}

TEST_F(SmartArrayTest, SortOrdersAscendingByTheComparator) {
    // The array's own comparator (688) orders by address.
    TRef<IOrlimSmartArray> p = NewArray();
    std::vector<TRef<IObject>> items;
    for (int32_t i = 0; i < 50; ++i) items.push_back(MakeItem(i));
    std::mt19937 rng(7);
    std::shuffle(items.begin(), items.end(), rng);
    for (auto& r : items) ASSERT_EQ(p->Add(r.Get()), XRES_OK);
    IComparator* pAddresses = QueryAs<IComparator>(p.Get());
    ASSERT_NE(pAddresses, nullptr);
    ASSERT_EQ(p->Sort(pAddresses), XRES_OK);
    for (int32_t i = 1; i < p->Count(); ++i) {
        EXPECT_LT(reinterpret_cast<uintptr_t>(p->At(i - 1).Get()), reinterpret_cast<uintptr_t>(p->At(i).Get()));
    }

    struct SSortCase {
        const char* szWhat;
        std::vector<int32_t> values;
        bool bReverse;
    };
    const SSortCase kCases[] = {
        {"one item is untouched", {4}, false},
        {"two items", {2, 1}, false},
        {"duplicates", {3, 1, 3, 2, 1, 3}, false},
        {"already sorted", {1, 2, 3, 4, 5, 6, 7}, false},
        {"reversed input", {9, 8, 7, 6, 5, 4, 3, 2, 1}, false},
        {"all equal", {5, 5, 5, 5, 5}, false},
        {"descending comparator", {4, 9, 1, 7}, true},
    };
    for (const SSortCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartArray> pValues = NewArray();
        for (int32_t v : c.values) ASSERT_EQ(pValues->Add(MakeItem(v).Get()), XRES_OK);
        ASSERT_EQ(pValues->Sort(MakeComparator(c.bReverse).Get()), XRES_OK);
        std::vector<int32_t> expected = c.values;
        std::sort(expected.begin(), expected.end());
        if (c.bReverse) std::reverse(expected.begin(), expected.end());
        std::vector<int32_t> got;
        for (int32_t i = 0; i < pValues->Count(); ++i) got.push_back(ValueOf(pValues->At(i).Get()));
        EXPECT_EQ(got, expected);
    }

    // A large random array.
    TRef<IOrlimSmartArray> pBig = NewArray();
    std::uniform_int_distribution<int32_t> dist(0, 500);
    for (int32_t i = 0; i < 3000; ++i) ASSERT_EQ(pBig->Add(MakeItem(dist(rng)).Get()), XRES_OK);
    ASSERT_EQ(pBig->Sort(MakeComparator().Get()), XRES_OK);
    for (int32_t i = 1; i < pBig->Count(); ++i) ASSERT_LE(ValueOf(pBig->At(i - 1).Get()), ValueOf(pBig->At(i).Get()));
    EXPECT_EQ(p->Sort(nullptr), XRES_INVALIDARG);
}

TEST_F(SmartArrayTest, AddressComparatorAndClassInformation) {
    TRef<IOrlimSmartArray> p = NewArray();
    IComparator* pComparator = QueryAs<IComparator>(p.Get());
    ASSERT_NE(pComparator, nullptr);
    IObject* pLow = Item('a');
    IObject* pHigh = Item('b');
    if (reinterpret_cast<uintptr_t>(pLow) > reinterpret_cast<uintptr_t>(pHigh)) std::swap(pLow, pHigh);
    EXPECT_EQ(pComparator->Compare(pLow, pLow), 0);
    EXPECT_EQ(pComparator->Compare(pLow, pHigh), 1);
    EXPECT_EQ(pComparator->Compare(pHigh, pLow), -1);

    EXPECT_EQ(p->QueryInterface(IID_Cloneable), p->QueryInterface(IID_OrlimSmartArray));
    EXPECT_EQ(p->QueryInterface(IID_Object), p->QueryInterface(IID_OrlimSmartArray));
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 100);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimSmartArray");
    EXPECT_EQ(pInfo->GetCreationId(), IID_OrlimSmartArray);
    EXPECT_EQ(p->QueryInterface(IID_SharedClassInfo), nullptr);
}

TEST_F(SmartArrayTest, AddAllAppendsWhatAnEnumeratorYields) {
    TRef<IOrlimSmartArray> pSource = ArrayOf("a.b");
    TRef<IOrlimSmartArray> p = ArrayOf("x");
    TRef<IEnumerator> pEnum;
    pSource->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(p->AddAll(pEnum.Get()), XRES_OK);
    EXPECT_EQ(Contents(p.Get()), "xa.b");
    // Its own snapshot: adds the old items once.
    p->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(p->AddAll(pEnum.Get()), XRES_OK);
    EXPECT_EQ(Contents(p.Get()), "xa.bxa.b");
    EXPECT_EQ(p->AddAll(nullptr), XRES_INVALIDARG);
}

TEST_F(SmartArrayTest, ReleasedArrayGoesBackToItsOwnerPool) {
    TRef<IOrlimSmartArray> pPool = NewArray();
    IOrlimSmartArray* pRaw = nullptr;
    {
        TRef<IOrlimSmartArray> p = ArrayOf("ab");
        p->SetOwnerPool(pPool.Get());
        pRaw = p.Get();
    }
    ASSERT_EQ(pPool->Count(), 1);
    TRef<IObject> pLast;
    pPool->PeekLast(pLast.Receive());
    EXPECT_EQ(pLast.Get(), static_cast<IObject*>(pRaw));
    TRef<IOrlimSmartArray> pBack;
    {
        TRef<IObject> pPopped;
        pPool->PopLast(pPopped.Receive());
        pBack = QueryRef<IOrlimSmartArray>(pPopped.Get());
    }
    ASSERT_TRUE(pBack);
    EXPECT_EQ(pBack->Count(), 0) << "a pooled array comes back empty";
    ASSERT_EQ(pBack->Add(Item('c')), XRES_OK);
    // Break the cycle between the array and its pool so both can go.
    pBack->SetOwnerPool(nullptr);
}

// Items are released only once the array is consistent and has left its lock: an item's destructor
// sees an array that no longer holds it, and another thread can use the array meanwhile.
TEST_F(SmartArrayTest, ReleasesItemsOutsideItsLockOnceConsistent) {
    struct SRemoval {
        const char* szWhat;
        std::function<void(IOrlimSmartArray*)> remove;
    };
    const SRemoval kRemovals[] = {
        {"remove at", [](IOrlimSmartArray* p) { EXPECT_EQ(p->RemoveAt(1), XRES_OK); }},
        {"remove range", [](IOrlimSmartArray* p) { EXPECT_EQ(p->RemoveRange(1, 1), XRES_OK); }},
        {"set at", [](IOrlimSmartArray* p) { EXPECT_EQ(p->SetAt(1, nullptr), XRES_OK); }},
        {"set count", [](IOrlimSmartArray* p) { EXPECT_EQ(p->SetCount(1), XRES_OK); }},
        {"clear", [](IOrlimSmartArray* p) { EXPECT_EQ(p->Clear(), XRES_OK); }},
        {"remove matching", [](IOrlimSmartArray* p) {
             TRef<IObject> pKey = MakeItem(2);
             EXPECT_EQ(p->RemoveMatching(pKey.Get(), MakeComparator().Get()), XRES_OK);
         }},
    };
    for (const SRemoval& r : kRemovals) {
        SCOPED_TRACE(r.szWhat);
        TRef<IOrlimSmartArray> p = NewArray();
        ASSERT_EQ(p->SetHasher(MakeComparator().Get()), XRES_OK);
        ASSERT_EQ(p->Add(MakeItem(1).Get()), XRES_OK);
        bool bRan = false, bOtherThread = false;
        int32_t nIndexSeen = -2;
        {
            auto* pItem = new CTestItem(2);
            pItem->m_OnDestroy = [&](CTestItem* pSelf) {
                bRan = true;
                nIndexSeen = p->IndexOf(pSelf, nullptr);
                bOtherThread = RunsOnOtherThread([pArray = p] { (void)pArray->Count(); });
            };
            TRef<IObject> pHold(pItem);
            ASSERT_EQ(p->Add(pItem), XRES_OK);
        }
        r.remove(p.Get());
        EXPECT_TRUE(bRan);
        EXPECT_EQ(nIndexSeen, -1) << "the item was released while the array still held it";
        EXPECT_TRUE(bOtherThread) << "the item was released under the array's lock";
    }
}

// Several threads add, remove, enumerate, clone and look up on one array; afterwards the array holds
// exactly the items that were added and not removed, and every reference is accounted for.
TEST_F(SmartArrayTest, ConcurrentUseKeepsTheArrayConsistent) {
    TRef<IOrlimSmartArray> p = NewArray();
    TRef<CValueComparator> pHasher = MakeComparator();
    ASSERT_EQ(p->SetHasher(pHasher.Get()), XRES_OK);
    constexpr int32_t kThreads = 4;
    constexpr int32_t kRounds = 400;
    std::atomic<bool> bSnapshotBroken{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < kRounds; ++i) {
                const int32_t nValue = t * 100000 + i;
                TRef<IObject> pItem = MakeItem(nValue);
                (void)p->Add(pItem.Get());
                if (i % 3 == 0) (void)p->RemoveMatching(pItem.Get(), nullptr);  // takes back its own
                if (i % 7 == 0) {
                    TRef<IEnumerator> pEnum;
                    p->GetEnumerator(pEnum.Receive());
                    int32_t nFirst = 0, nSecond = 0;
                    while (pEnum->MoveNext()) ++nFirst;
                    while (pEnum->MoveNext()) ++nSecond;
                    if (nFirst != nSecond) bSnapshotBroken = true;
                }
                if (i % 11 == 0) {
                    TRef<IOrlimSmartArray> pClone = p->CloneArray();
                    if (pClone) (void)pClone->Add(pItem.Get());
                }
                TRef<IObject> pFound;
                p->FindByKey(pFound.Receive(), pItem.Get());
                if (i % 3 != 0 && (!pFound || ValueOf(pFound.Get()) != nValue)) bSnapshotBroken = true;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bSnapshotBroken);
    const int32_t nExpected = kThreads * (kRounds - (kRounds + 2) / 3);
    ASSERT_EQ(p->Count(), nExpected);
    std::vector<int32_t> values;
    for (int32_t i = 0; i < p->Count(); ++i) values.push_back(ValueOf(p->At(i).Get()));
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "an item went in twice";
    for (int32_t v : values) EXPECT_NE(v % 100000 % 3, 0);
    EXPECT_EQ(g_nLiveItems.load() - m_nItemsBefore, nExpected);
}

}  // namespace
