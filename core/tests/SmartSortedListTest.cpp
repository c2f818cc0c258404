// SmartSortedListTest.cpp: tests of COrlimSmartSortedList, its snapshots, clones and comparators.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/SmartSortedList.h"
#include "core/tests/BankTestHelpers.h"
#include "kernel/Arith.h"

namespace {

using namespace bank_test_helpers;

// ---- Helpers over the list ----

TRef<IOrlimSmartSortedList> NewList() {
    TRef<IOrlimSmartSortedList> p;
    CreateInstanceById(p, 0);
    return p;
}

COrlimSmartSortedList* Impl(IOrlimSmartSortedList* p) { return static_cast<COrlimSmartSortedList*>(p); }

// A key whose destructor looks at the list from another thread.
using CWatchingKey = TWatchingItem<IOrlimSmartSortedList, &Impl>;

class SmartSortedListTest : public CountedContainerTest {};

// ---- Tests ----

TEST_F(SmartSortedListTest, FactoryAnswersItsInterfaces) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_TRUE(pList);
    IObject* pPrincipal = pList->QueryInterface(IID_OrlimSmartSortedList);
    EXPECT_EQ(pPrincipal, pList->QueryInterface(IID_Cloneable));
    EXPECT_EQ(pPrincipal, pList->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, pList->QueryInterface(IID_SharedClassInfo));
    IClassInfo* pInfo = QueryAs<IClassInfo>(pList.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(103, pInfo->GetImplementationNumber());
    EXPECT_STREQ("OrlimSmartSortedList", pInfo->GetClassName());
    EXPECT_EQ(IID_OrlimSmartSortedList, pInfo->GetCreationId());
}

struct OrderCase {
    const char* szWhat;
    std::vector<int32_t> vAdd;
};

TEST_F(SmartSortedListTest, EnumeratesKeysAndValuesInKeyOrder) {
    std::vector<int32_t> vMany;
    std::mt19937 rng(7);
    for (int32_t i = 0; i < 500; ++i) vMany.push_back(int32_t(rng() % 97));
    std::vector<int32_t> vAscending, vDescending;
    for (int32_t i = 0; i < 200; ++i) {
        vAscending.push_back(i);
        vDescending.push_back(200 - i);
    }
    const OrderCase kCases[] = {
        {"three keys out of order", {3, 1, 2}},
        {"one key", {42}},
        // Sorted input is the worst case for an unbalanced tree; rotations keep it shallow.
        {"ascending run", vAscending},
        {"descending run", vDescending},
        {"random keys with many duplicates", vMany},
    };
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    for (const OrderCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartSortedList> pList = NewList();
        ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
        for (int32_t n : c.vAdd) {
            TRef<IObject> pKey = MakeItem(n, m_Counters);
            TRef<IObject> pValue = MakeItem(n, m_Counters);
            ASSERT_EQ(XRES_OK, pList->Add(pKey.Get(), pValue.Get()));
        }
        std::vector<int32_t> vExpected = c.vAdd;
        std::sort(vExpected.begin(), vExpected.end());
        EXPECT_EQ(vExpected, Keys(pList.Get()));
        EXPECT_EQ(vExpected, Values(pList.Get()));
        EXPECT_EQ(int32_t(vExpected.size()), pList->Count());
        EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());
        TRef<IObject> pFirst, pLast;
        pList->PeekFirst(pFirst.Receive());
        pList->PeekLast(pLast.Receive());
        EXPECT_EQ(vExpected.front(), NumberOf(pFirst.Get()));
        EXPECT_EQ(vExpected.back(), NumberOf(pLast.Get()));
    }
}

TEST_F(SmartSortedListTest, EqualKeysKeepTheirOrderAndGoTogether) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
    TRef<IObject> pK1 = MakeItem(5, m_Counters), pK2 = MakeItem(5, m_Counters), pOther = MakeItem(9, m_Counters);
    TRef<IObject> pA = MakeItem(1, m_Counters), pB = MakeItem(2, m_Counters);
    ASSERT_EQ(XRES_OK, pList->Add(pK1.Get(), pA.Get()));
    ASSERT_EQ(XRES_OK, pList->Add(pOther.Get(), nullptr));
    ASSERT_EQ(XRES_OK, pList->Add(pK2.Get(), pB.Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2, -1}), Values(pList.Get())) << "a then b, then the null value";

    TRef<IObject> pProbe = MakeItem(5, m_Counters);
    EXPECT_EQ(XRES_OK, pList->Remove(pProbe.Get(), nullptr));
    EXPECT_EQ(1, pList->Count());
    EXPECT_EQ(XRES_NOTFOUND, pList->Remove(pProbe.Get(), nullptr));
    EXPECT_EQ(1, pA->RefCount()) << "the removed value was released once";
    EXPECT_EQ(1, pK1->RefCount());
}

TEST_F(SmartSortedListTest, NullKeysAreRefused) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    TRef<IObject> pValue = MakeItem(1, m_Counters);
    EXPECT_EQ(XRES_INVALIDARG, pList->Add(nullptr, pValue.Get()));
    EXPECT_EQ(XRES_INVALIDARG, pList->Add(nullptr));
    EXPECT_EQ(XRES_INVALIDARG, pList->Remove(nullptr, nullptr));
    EXPECT_EQ(XRES_INVALIDARG, pList->RemoveKey(nullptr));
    EXPECT_EQ(0, pList->Count());
    EXPECT_EQ(1, pValue->RefCount());
    TRef<IObject> pOut;
    pList->Get(pOut.Receive(), nullptr);
    EXPECT_FALSE(pOut);
    pList->FindKey(pOut.Receive(), nullptr);
    EXPECT_FALSE(pOut);
}

TEST_F(SmartSortedListTest, LookupsReturnCountedReferences) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
    TRef<IObject> pKey = MakeItem(4, m_Counters), pValue = MakeItem(40, m_Counters);
    ASSERT_EQ(XRES_OK, pList->Add(pKey.Get(), pValue.Get()));
    TRef<IObject> pProbe = MakeItem(4, m_Counters), pMissing = MakeItem(5, m_Counters);
    TRef<IObject> pOut;
    pList->Get(pOut.Receive(), pProbe.Get());
    EXPECT_EQ(pValue.Get(), pOut.Get());
    EXPECT_EQ(3, pValue->RefCount()) << "ours, the list's and the lookup's";
    pList->FindKey(pOut.Receive(), pProbe.Get());
    EXPECT_EQ(pKey.Get(), pOut.Get());
    pList->Find(pOut.Receive(), pProbe.Get());
    EXPECT_EQ(pKey.Get(), pOut.Get());
    pList->Get(pOut.Receive(), pMissing.Get());
    EXPECT_FALSE(pOut);
}

TEST_F(SmartSortedListTest, EnumeratorCursorRules) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    TRef<IEnumerator> pEmpty;
    pList->GetEnumerator(pEmpty.Receive());
    ASSERT_TRUE(pEmpty);
    EXPECT_EQ(pEmpty.Get(), pEmpty->QueryInterface(IID_Enumerator2));
    EXPECT_EQ(nullptr, pEmpty->Current());
    EXPECT_FALSE(pEmpty->MoveNext());
    EXPECT_EQ(XRES_FAIL, pEmpty->MovePrev());

    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
    for (int32_t n : {2, 1}) ASSERT_EQ(XRES_OK, pList->Add(MakeItem(n, m_Counters).Get()));
    TRef<IEnumerator> pEnum;
    pList->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(XRES_OK, pEnum->MovePrev()) << "from before the first, MovePrev lands on the last";
    EXPECT_EQ(2, NumberOf(pEnum->Current()));
    EXPECT_EQ(XRES_OK, pEnum->MovePrev());
    EXPECT_EQ(1, NumberOf(pEnum->Current()));
    EXPECT_EQ(XRES_FAIL, pEnum->MovePrev());
    EXPECT_EQ(nullptr, pEnum->Current());
    EXPECT_TRUE(pEnum->MoveNext());
    EXPECT_TRUE(pEnum->MoveNext());
    EXPECT_FALSE(pEnum->MoveNext()) << "past the last item";
    EXPECT_TRUE(pEnum->MoveNext()) << "and then again from the first";
    EXPECT_EQ(1, NumberOf(pEnum->Current()));
    EXPECT_EQ(XRES_OK, pEnum->Reset());
    EXPECT_EQ(nullptr, pEnum->Current());
}

struct SnapshotCase {
    const char* szWhat;
    void (*pfnChange)(IOrlimSmartSortedList* pList, SItemCounters& rCounters);
    std::vector<int32_t> vAfter;
};

TEST_F(SmartSortedListTest, SnapshotsIgnoreLaterChanges) {
    const SnapshotCase kCases[] = {
        {"Add", [](IOrlimSmartSortedList* p, SItemCounters& c) { (void)p->Add(MakeItem(0, c).Get()); }, {0, 1, 2, 3}},
        {"Clear", [](IOrlimSmartSortedList* p, SItemCounters&) { (void)p->Clear(); }, {}},
        {"Remove", [](IOrlimSmartSortedList* p, SItemCounters& c) { (void)p->Remove(MakeItem(2, c).Get(), nullptr); }, {1, 3}},
        {"PopFirst", [](IOrlimSmartSortedList* p, SItemCounters&) { TRef<IObject> x; p->PopFirst(x.Receive()); }, {2, 3}},
        {"PopLast", [](IOrlimSmartSortedList* p, SItemCounters&) { TRef<IObject> x; p->PopLast(x.Receive()); }, {1, 2}},
        {"SetComparator reversed",
         [](IOrlimSmartSortedList* p, SItemCounters&) { (void)p->SetComparator(MakeComparator<CNumberComparator>(true).Get()); },
         {3, 2, 1}},
    };
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    for (const SnapshotCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartSortedList> pList = NewList();
        ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
        for (int32_t n : {3, 1, 2}) ASSERT_EQ(XRES_OK, pList->Add(MakeItem(n, m_Counters).Get(), MakeItem(n, m_Counters).Get()));
        TRef<IEnumerator> pKeys, pValues;
        pList->GetEnumerator(pKeys.Receive());
        pList->GetValueEnumerator(pValues.Receive());
        c.pfnChange(pList.Get(), m_Counters);
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Drain(pKeys.Get()));
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Drain(pValues.Get()));
        EXPECT_EQ(c.vAfter, Keys(pList.Get()));
        EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());
    }
}

TEST_F(SmartSortedListTest, ClonesAreIndependent) {
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
    for (int32_t n : {1, 2}) ASSERT_EQ(XRES_OK, pList->Add(MakeItem(n, m_Counters).Get()));

    TRef<IOrlimSmartSortedList> pClone = pList->CloneList();
    ASSERT_TRUE(pClone);
    EXPECT_NE(pClone.Get(), pList.Get());
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Keys(pClone.Get())) << "same entries, same comparator";

    // Lookups on either side read the shared storage and leave both unchanged.
    TRef<IObject> pProbe = MakeItem(2, m_Counters), pOut;
    for (int32_t i = 0; i < 10; ++i) {
        pClone->Get(pOut.Receive(), pProbe.Get());
        pList->FindKey(pOut.Receive(), pProbe.Get());
    }
    ASSERT_EQ(XRES_OK, pClone->Add(MakeItem(3, m_Counters).Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Keys(pList.Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Keys(pClone.Get()));
    ASSERT_EQ(XRES_OK, pList->Remove(pProbe.Get(), nullptr));
    EXPECT_EQ((std::vector<int32_t>{1}), Keys(pList.Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Keys(pClone.Get()));

    // ICloneable gives the same as CloneList.
    ICloneable* pCloneable = QueryAs<ICloneable>(pList.Get());
    ASSERT_NE(nullptr, pCloneable);
    IObject* pRaw = nullptr;
    pCloneable->Clone(&pRaw);
    TRef<IObject> pAsObject = TRef<IObject>::Adopt(pRaw);
    TRef<IOrlimSmartSortedList> pClone2 = QueryRef<IOrlimSmartSortedList>(pAsObject.Get());
    ASSERT_TRUE(pClone2);
    EXPECT_EQ((std::vector<int32_t>{1}), Keys(pClone2.Get()));
}

TEST_F(SmartSortedListTest, KeyRunEnumeratorYieldsTheEqualKeysOnly) {
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(pNumbers.Get()));
    TRef<IObject> pK1 = MakeItem(3, m_Counters), pK2 = MakeItem(3, m_Counters);
    ASSERT_EQ(XRES_OK, pList->Add(MakeItem(1, m_Counters).Get()));
    ASSERT_EQ(XRES_OK, pList->Add(pK1.Get()));
    ASSERT_EQ(XRES_OK, pList->Add(MakeItem(5, m_Counters).Get()));
    ASSERT_EQ(XRES_OK, pList->Add(pK2.Get()));

    TRef<IObject> pProbe = MakeItem(3, m_Counters);
    TRef<IEnumerator> pRun;
    pList->GetEnumeratorAt(pRun.Receive(), pProbe.Get());
    ASSERT_TRUE(pRun);
    for (int32_t nPass = 0; nPass < 2; ++nPass) {
        SCOPED_TRACE(nPass == 0 ? "first pass" : "after Reset");
        EXPECT_EQ(nullptr, pRun->Current());
        ASSERT_TRUE(pRun->MoveNext());
        EXPECT_EQ(pK1.Get(), pRun->Current());
        ASSERT_TRUE(pRun->MoveNext());
        EXPECT_EQ(pK2.Get(), pRun->Current());
        EXPECT_FALSE(pRun->MoveNext());
        EXPECT_EQ(nullptr, pRun->Current()) << "the key after the run is not part of it";
        EXPECT_EQ(XRES_OK, pRun->Reset());
    }
    // Backwards: the run from its last key, then XRES_BADINDEX.
    EXPECT_EQ(XRES_OK, pRun->MovePrev());
    EXPECT_EQ(pK2.Get(), pRun->Current());
    EXPECT_EQ(XRES_OK, pRun->MovePrev());
    EXPECT_EQ(pK1.Get(), pRun->Current());
    EXPECT_EQ(XRES_BADINDEX, pRun->MovePrev());

    TRef<IObject> pAbsent = MakeItem(4, m_Counters);
    pList->GetEnumeratorAt(pRun.Receive(), pAbsent.Get());
    ASSERT_TRUE(pRun);
    EXPECT_FALSE(pRun->MoveNext());
    EXPECT_FALSE(pRun->MoveNext());
}

TEST_F(SmartSortedListTest, SetComparatorResortsKeysWithTheirValues) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>().Get()));
    ASSERT_EQ(XRES_OK, pList->Add(MakeItem(1, m_Counters).Get(), MakeItem(10, m_Counters).Get()));
    ASSERT_EQ(XRES_OK, pList->Add(MakeItem(2, m_Counters).Get(), MakeItem(20, m_Counters).Get()));
    ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>(true).Get()));
    EXPECT_EQ((std::vector<int32_t>{2, 1}), Keys(pList.Get()));
    EXPECT_EQ((std::vector<int32_t>{20, 10}), Values(pList.Get()));
    EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());

    // Null restores the address order: the same entries, in the order of their addresses.
    ASSERT_EQ(XRES_OK, pList->SetComparator(nullptr));
    EXPECT_EQ(2, pList->Count());
    EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());
    TRef<IObject> pFirst, pLast;
    pList->PeekFirst(pFirst.Receive());
    pList->PeekLast(pLast.Receive());
    EXPECT_LT(reinterpret_cast<uintptr_t>(pFirst.Get()), reinterpret_cast<uintptr_t>(pLast.Get()));
}

TEST_F(SmartSortedListTest, StringLikeKeysWithACustomComparator) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    const char* kWords[] = {"pear", "apple", "fig", "banana", "apricot"};
    int32_t n = 0;
    for (const char* sz : kWords) {
        ++n;
        ASSERT_EQ(XRES_OK, pList->Add(MakeItem(n, m_Counters, sz).Get(), MakeItem(n * 10, m_Counters).Get()));
    }

    TRef<IObject> pProbe = MakeItem(0, m_Counters, "fig"), pOut;
    pList->Get(pOut.Receive(), pProbe.Get());
    EXPECT_FALSE(pOut) << "the default comparator compares addresses, not texts";

    TRef<IKeyComparator> pText = MakeComparator<CTextComparator>();
    ASSERT_EQ(XRES_OK, pList->SetComparator(pText.Get()));
    pList->Get(pOut.Receive(), pProbe.Get());
    EXPECT_EQ(30, NumberOf(pOut.Get()));
    TRef<IEnumerator> pEnum;
    pList->GetEnumerator(pEnum.Receive());
    std::vector<std::string> vTexts;
    while (pEnum->MoveNext()) vTexts.push_back(TextOf(pEnum->Current()));
    EXPECT_EQ((std::vector<std::string>{"apple", "apricot", "banana", "fig", "pear"}), vTexts);
}

// Matches the keys whose number has the parity of the pattern key's number; usable only as a
// predicate (it orders nothing).
class CParityPredicate final : public TObject<IComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Comparator || nId == IID_Object ? Iface<IComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        return (NumberOf(pA) - NumberOf(pB)) % 2 == 0 ? 0 : (NumberOf(pA) < NumberOf(pB) ? 1 : -1);
    }
    int64_t GetHash(IObject*) override { return 0; }
};

TEST_F(SmartSortedListTest, RemoveWithAnotherComparatorSearchesTheWholeTree) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>().Get()));
    std::vector<TRef<IObject>> vKeys;
    for (int32_t i = 0; i < 200; ++i) {
        vKeys.push_back(MakeItem(i, m_Counters));
        ASSERT_EQ(XRES_OK, pList->Add(vKeys.back().Get()));
    }
    // RemoveKey uses the list's default comparator (addresses), which has nothing to do with the
    // order in force: only that very object goes, wherever it sits in the tree.
    TRef<IObject> pEqualNumber = MakeItem(7, m_Counters);
    EXPECT_EQ(XRES_NOTFOUND, pList->RemoveKey(pEqualNumber.Get()));
    std::vector<size_t> vOrder(vKeys.size());
    for (size_t i = 0; i < vOrder.size(); ++i) vOrder[i] = i;
    std::shuffle(vOrder.begin(), vOrder.end(), std::mt19937(99));
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(XRES_OK, pList->RemoveKey(vKeys[vOrder[i]].Get())) << vOrder[i];
        EXPECT_EQ(1, vKeys[vOrder[i]]->RefCount());
    }
    EXPECT_EQ(100, pList->Count());
    EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());

    // A predicate removes every entry it matches: here every remaining even number.
    int32_t nOdd = 0;
    for (size_t i = 100; i < vOrder.size(); ++i) nOdd += int32_t(vOrder[i] % 2);
    TRef<IObject> pEven = MakeItem(0, m_Counters);
    TRef<IComparator> pParity(static_cast<IComparator*>(new CParityPredicate()));
    EXPECT_EQ(XRES_OK, pList->Remove(pEven.Get(), pParity.Get()));
    EXPECT_EQ(nOdd, pList->Count());
    for (int32_t n : Keys(pList.Get())) EXPECT_EQ(1, n % 2);
    EXPECT_EQ(XRES_NOTFOUND, pList->Remove(pEven.Get(), pParity.Get()));
    EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());
}

TEST_F(SmartSortedListTest, PopsHandTheKeyOverAndReleaseTheValue) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>().Get()));
    TRef<IObject> pValue = MakeItem(100, m_Counters);
    for (int32_t n : {1, 2, 3}) ASSERT_EQ(XRES_OK, pList->Add(MakeItem(n, m_Counters).Get(), pValue.Get()));
    EXPECT_EQ(4, pValue->RefCount());
    TRef<IObject> pFirst, pLast;
    pList->PopFirst(pFirst.Receive());
    pList->PopLast(pLast.Receive());
    EXPECT_EQ(1, NumberOf(pFirst.Get()));
    EXPECT_EQ(3, NumberOf(pLast.Get()));
    EXPECT_EQ(1, pFirst->RefCount()) << "the list's reference went to the caller";
    EXPECT_EQ(2, pValue->RefCount());
    EXPECT_EQ(1, pList->Count());
    pList->PopFirst(pFirst.Receive());
    pList->PopFirst(pFirst.Receive());
    EXPECT_FALSE(pFirst) << "null when empty";
    pList->PeekLast(pLast.Receive());
    EXPECT_FALSE(pLast);
}

TEST_F(SmartSortedListTest, AddAllAddsEveryItemAsAKey) {
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    TRef<IOrlimSmartSortedList> pSource = NewList(), pTarget = NewList();
    ASSERT_EQ(XRES_OK, pSource->SetComparator(pNumbers.Get()));
    ASSERT_EQ(XRES_OK, pTarget->SetComparator(pNumbers.Get()));
    for (int32_t n : {5, 3}) ASSERT_EQ(XRES_OK, pSource->Add(MakeItem(n, m_Counters).Get(), MakeItem(n, m_Counters).Get()));
    ASSERT_EQ(XRES_OK, pTarget->Add(MakeItem(4, m_Counters).Get()));
    TRef<IEnumerator> pEnum;
    pSource->GetValueEnumerator(pEnum.Receive());
    EXPECT_EQ(XRES_OK, pTarget->AddAll(pEnum.Get()));
    EXPECT_EQ((std::vector<int32_t>{3, 4, 5}), Keys(pTarget.Get()));
    EXPECT_EQ((std::vector<int32_t>{-1, -1, -1}), Values(pTarget.Get())) << "null values";
    // A list can take all of its own keys: the enumerator reads the old snapshot.
    pTarget->GetEnumerator(pEnum.Receive());
    EXPECT_EQ(XRES_OK, pTarget->AddAll(pEnum.Get()));
    EXPECT_EQ((std::vector<int32_t>{3, 3, 4, 4, 5, 5}), Keys(pTarget.Get()));
}

struct ReleaseCase {
    const char* szWhat;
    int32_t nCountAfter;
    void (*pfnRemove)(IOrlimSmartSortedList* pList, IObject* pWatched);
};

TEST_F(SmartSortedListTest, ItemsAreReleasedOutsideTheLockOnceTheListIsConsistent) {
    const ReleaseCase kCases[] = {
        {"Remove", 3, [](IOrlimSmartSortedList* p, IObject* pW) { EXPECT_EQ(XRES_OK, p->Remove(pW, nullptr)); }},
        {"RemoveKey", 3, [](IOrlimSmartSortedList* p, IObject* pW) { EXPECT_EQ(XRES_OK, p->RemoveKey(pW)); }},
        {"Clear", 0, [](IOrlimSmartSortedList* p, IObject*) { EXPECT_EQ(XRES_OK, p->Clear()); }},
        {"PopFirst (value released)", 3, [](IOrlimSmartSortedList* p, IObject*) { TRef<IObject> x; p->PopFirst(x.Receive()); }},
    };
    for (const ReleaseCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartSortedList> pList = NewList();
        ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>().Get()));
        CWatchingKey::s_bDestroyed = false;
        IObject* pWatched = nullptr;
        {
            // Key 0 sorts first; for the pop its value is the watched object.
            TRef<IObject> pWatchedRef(static_cast<ITestKey*>(new CWatchingKey(0, pList.Get())));
            pWatched = pWatchedRef.Get();
            const bool bAsValue = std::strncmp(c.szWhat, "PopFirst", 8) == 0;
            ASSERT_EQ(XRES_OK, pList->Add(bAsValue ? MakeItem(0, m_Counters).Get() : pWatched,
                                          bAsValue ? pWatched : nullptr));
            for (int32_t n : {1, 2, 3}) ASSERT_EQ(XRES_OK, pList->Add(MakeItem(n, m_Counters).Get()));
        }
        c.pfnRemove(pList.Get(), pWatched);
        ASSERT_TRUE(CWatchingKey::s_bDestroyed);
        EXPECT_TRUE(CWatchingKey::s_bUnlocked) << "released while a lock was held";
        EXPECT_EQ(c.nCountAfter, CWatchingKey::s_nSeenCount);
        EXPECT_TRUE(CWatchingKey::s_bSeenValid);
    }
}

TEST_F(SmartSortedListTest, RandomOperationsMatchAMultimap) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>().Get()));
    std::multimap<int32_t, int32_t> model;  // key -> value number, equal keys in insertion order
    std::mt19937 rng(1234);
    int32_t nNextValue = 0;
    for (int32_t nStep = 0; nStep < 4000; ++nStep) {
        const int32_t nKey = int32_t(rng() % 64);
        TRef<IObject> pKey = MakeItem(nKey, m_Counters);
        switch (rng() % 5) {
            case 0:
            case 1: {
                const int32_t nValue = nNextValue++;
                ASSERT_EQ(XRES_OK, pList->Add(pKey.Get(), MakeItem(nValue, m_Counters).Get()));
                model.emplace(nKey, nValue);
                break;
            }
            case 2: {
                const bool bHad = model.count(nKey) > 0;
                ASSERT_EQ(bHad ? XRES_OK : XRES_NOTFOUND, pList->Remove(pKey.Get(), nullptr));
                model.erase(nKey);
                break;
            }
            case 3: {
                TRef<IObject> pOut;
                pList->PopFirst(pOut.Receive());
                if (model.empty()) {
                    ASSERT_FALSE(pOut);
                } else {
                    ASSERT_EQ(model.begin()->first, NumberOf(pOut.Get()));
                    model.erase(model.begin());
                }
                break;
            }
            default: {
                TRef<IObject> pOut;
                pList->PopLast(pOut.Receive());
                if (model.empty()) {
                    ASSERT_FALSE(pOut);
                } else {
                    auto it = std::prev(model.end());
                    ASSERT_EQ(it->first, NumberOf(pOut.Get()));
                    model.erase(it);
                }
                break;
            }
        }
        if (nStep % 250 == 0) {
            ASSERT_TRUE(Impl(pList.Get())->CheckInvariants());
        }
    }
    ASSERT_TRUE(Impl(pList.Get())->CheckInvariants());
    std::vector<int32_t> vKeys, vValues;
    for (const auto& [k, v] : model) {
        vKeys.push_back(k);
        vValues.push_back(v);
    }
    EXPECT_EQ(vKeys, Keys(pList.Get()));
    EXPECT_EQ(vValues, Values(pList.Get())) << "equal keys keep the order they were added in";
}

TEST_F(SmartSortedListTest, ConcurrentWritersReadersAndEnumerators) {
    TRef<IOrlimSmartSortedList> pList = NewList();
    ASSERT_EQ(XRES_OK, pList->SetComparator(MakeComparator<CNumberComparator>().Get()));
    constexpr int32_t kThreads = 4;
    constexpr int32_t kPerThread = 400;
    std::atomic<int32_t> nBadSnapshots{0};
    std::vector<std::thread> vThreads;
    for (int32_t t = 0; t < kThreads; ++t) {
        vThreads.emplace_back([&, t] {
            for (int32_t i = 0; i < kPerThread; ++i) {
                const int32_t nKey = t * kPerThread + i;
                TRef<IObject> pKey = MakeItem(nKey, m_Counters);
                (void)pList->Add(pKey.Get(), MakeItem(nKey, m_Counters).Get());
                TRef<IObject> pOut;
                pList->Get(pOut.Receive(), pKey.Get());
                if (NumberOf(pOut.Get()) != nKey) ++nBadSnapshots;
                if (i % 2 == 1) (void)pList->Remove(pKey.Get(), nullptr);  // every odd key goes again
                if (i % 50 == 0) {
                    // A snapshot is always sorted, whatever the other threads do meanwhile.
                    std::vector<int32_t> v = Keys(pList.Get());
                    if (!std::is_sorted(v.begin(), v.end())) ++nBadSnapshots;
                    TRef<IOrlimSmartSortedList> pClone = pList->CloneList();
                    if (pClone) (void)pClone->Add(MakeItem(-1, m_Counters).Get());
                }
            }
        });
    }
    for (std::thread& th : vThreads) th.join();
    EXPECT_EQ(0, nBadSnapshots.load());
    EXPECT_EQ(kThreads * kPerThread / 2, pList->Count());
    EXPECT_TRUE(Impl(pList.Get())->CheckInvariants());
    for (int32_t n : Keys(pList.Get())) EXPECT_EQ(0, n % 2) << n;
}

}  // namespace
