// HashBankTest.cpp: tests of COrlimSmartHashBank: results, sizing, collisions, snapshots, clones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/HashBank.h"
#include "core/SmartSortedList.h"
#include "core/tests/BankTestHelpers.h"
#include "kernel/Arith.h"

namespace {

using namespace bank_test_helpers;

// Orders test keys by number like CNumberComparator, but every key hashes to the same value, so
// all entries share one bucket and every lookup goes through Compare.
class CConstantHashComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object ? Iface<IKeyComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        const int32_t a = NumberOf(pA), b = NumberOf(pB);
        return a < b ? 1 : (a == b ? 0 : -1);
    }
    int64_t GetHash(IObject*) override { return 42; }
};

// Has the comparator slots but does not answer IKeyComparator when asked.
class CNotAKeyComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Comparator || nId == IID_Object ? Iface<IKeyComparator>() : nullptr;
    }
    int32_t Compare(IObject*, IObject*) override { return 0; }
    int64_t GetHash(IObject*) override { return 0; }
};

// ---- Helpers over the bank ----

TRef<IOrlimSmartHashBank> NewBank(IKeyComparator* pComparator = nullptr, int32_t nFlags = 0) {
    TRef<IOrlimSmartHashBank> p;
    CreateSmartHashBank(p.Receive(), pComparator, nFlags);
    return p;
}

COrlimSmartHashBank* Impl(IOrlimSmartHashBank* p) { return static_cast<COrlimSmartHashBank*>(p); }

std::vector<int32_t> Sorted(std::vector<int32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A value whose destructor looks at the bank from another thread.
using CWatchingValue = TWatchingItem<IOrlimSmartHashBank, &Impl>;

class HashBankTest : public CountedContainerTest {
protected:
    // Puts nCount new keys numbered from nFirst, each with a value of the same number.
    void Fill(IOrlimSmartHashBank* pBank, int32_t nFirst, int32_t nCount, std::vector<TRef<IObject>>* pKeys = nullptr) {
        for (int32_t i = nFirst; i < nFirst + nCount; ++i) {
            TRef<IObject> pKey = MakeItem(i, m_Counters);
            ASSERT_EQ(XRES_OK, Put(pBank, pKey.Get(), MakeItem(i, m_Counters).Get()));
            if (pKeys) pKeys->push_back(pKey);
        }
    }
};

// ---- Tests ----

TEST_F(HashBankTest, AnswersItsInterfacesOnly) {
    TRef<IOrlimSmartHashBank> pBank = NewBank();
    ASSERT_TRUE(pBank);
    IObject* pPrincipal = pBank->QueryInterface(IID_OrlimSmartHashBank);
    EXPECT_EQ(pPrincipal, pBank->QueryInterface(IID_OrlimSmartBank2));
    EXPECT_EQ(pPrincipal, pBank->QueryInterface(IID_Cloneable));
    EXPECT_EQ(pPrincipal, pBank->QueryInterface(IID_Object));
    EXPECT_NE(nullptr, pBank->QueryInterface(IID_BankWriter));
    EXPECT_NE(nullptr, pBank->QueryInterface(IID_BankReader));
    EXPECT_EQ(nullptr, pBank->QueryInterface(IID_OrlimSmartBank));
    EXPECT_EQ(nullptr, pBank->QueryInterface(IID_SharedClassInfo));
    IClassInfo* pInfo = QueryAs<IClassInfo>(pBank.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(1093, pInfo->GetImplementationNumber());
    EXPECT_STREQ("OrlimSmartHashBank", pInfo->GetClassName());
    EXPECT_EQ(IID_OrlimSmartHashBank, pInfo->GetCreationId());
    EXPECT_EQ(CHashBankTable::kInitialBits, Impl(pBank.Get())->TableBits());
}

TEST_F(HashBankTest, PutReplacesKeyAndValueOfAnEqualEntry) {
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    TRef<IOrlimSmartHashBank> pBank = NewBank(pNumbers.Get());
    TRef<IObject> pK = MakeItem(7, m_Counters), pK2 = MakeItem(7, m_Counters);
    TRef<IObject> pV = MakeItem(70, m_Counters), pW = MakeItem(71, m_Counters);
    EXPECT_EQ(XRES_OK, Put(pBank.Get(), pK.Get(), pV.Get()));
    EXPECT_EQ(1, Put(pBank.Get(), pK2.Get(), pW.Get()));
    EXPECT_EQ(1, pBank->Count());
    TRef<IObject> pFound;
    pBank->FindKey(pFound.Receive(), pK.Get());
    EXPECT_EQ(pK2.Get(), pFound.Get());
    EXPECT_EQ(pW.Get(), Get(pBank.Get(), pK.Get()).Get());
    pFound = nullptr;
    EXPECT_EQ(1, pK->RefCount()) << "the replaced key was released";
    EXPECT_EQ(1, pV->RefCount()) << "the replaced value was released";
    // A null value is stored as null.
    EXPECT_EQ(1, Put(pBank.Get(), pK.Get(), nullptr));
    EXPECT_FALSE(Get(pBank.Get(), pK.Get()));
    EXPECT_EQ(1, pBank->Count());
}

struct ResultCase {
    const char* szWhat;
    int32_t (*pfn)(IOrlimSmartHashBank* pBank, IObject* pStored, IObject* pAbsent);
    int32_t nExpected;
};

TEST_F(HashBankTest, ResultCodes) {
    const ResultCase kCases[] = {
        {"Put with a null key", [](IOrlimSmartHashBank* p, IObject*, IObject* pAbsent) { return Put(p, nullptr, pAbsent); }, XRES_FAIL},
        {"Remove of null", [](IOrlimSmartHashBank* p, IObject*, IObject*) { return p->Remove(nullptr); }, XRES_FAIL},
        {"Remove of an absent key", [](IOrlimSmartHashBank* p, IObject*, IObject* pAbsent) { return p->Remove(pAbsent); }, XRES_NOTFOUND},
        {"Remove of a stored key", [](IOrlimSmartHashBank* p, IObject* pStored, IObject*) { return p->Remove(pStored); }, XRES_OK},
        {"Put of a new key", [](IOrlimSmartHashBank* p, IObject*, IObject* pAbsent) { return Put(p, pAbsent, nullptr); }, XRES_OK},
        {"Put of a stored key", [](IOrlimSmartHashBank* p, IObject* pStored, IObject*) { return Put(p, pStored, nullptr); }, 1},
        {"SetFlags", [](IOrlimSmartHashBank* p, IObject*, IObject*) { return p->SetFlags(EHashBankFlags_NoShrink); }, XRES_OK},
        {"SetHasher(null)", [](IOrlimSmartHashBank* p, IObject*, IObject*) { return p->SetHasher(nullptr); }, XRES_OK},
        {"Clear", [](IOrlimSmartHashBank* p, IObject*, IObject*) { return p->Clear(); }, XRES_OK},
    };
    for (const ResultCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartHashBank> pBank = NewBank();
        TRef<IObject> pStored = MakeItem(1, m_Counters), pAbsent = MakeItem(2, m_Counters);
        ASSERT_EQ(XRES_OK, Put(pBank.Get(), pStored.Get(), MakeItem(10, m_Counters).Get()));
        EXPECT_EQ(c.nExpected, c.pfn(pBank.Get(), pStored.Get(), pAbsent.Get()));
        EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
    }
    TRef<IOrlimSmartHashBank> pBank = NewBank();
    EXPECT_FALSE(Get(pBank.Get(), nullptr));
    TRef<IObject> pOut;
    pBank->FindKey(pOut.Receive(), nullptr);
    EXPECT_FALSE(pOut);
}

struct GrowthCase {
    const char* szWhat;
    int32_t nPut;       // distinct keys put
    int32_t nBitsFull;  // bits once they are in
    int32_t nRemoveTo;  // entries left after removals
    int32_t nBitsAfter; // bits then
    int32_t nFlags;
};

TEST_F(HashBankTest, TableGrowsAndShrinksWithTheCount) {
    const GrowthCase kCases[] = {
        {"32 keys fit the first table", 32, 5, 0, 5, 0},
        {"the 33rd key grows the table to 6 bits", 33, 6, 32, 6, 0},
        {"the 65th key grows it to 7 bits", 65, 7, 64, 7, 0},
        // Small tables never shrink.
        {"removals leave a 6-bit table alone", 40, 6, 0, 6, 0},
        // A 14-bit table shrinks to 12 bits once the count is down to 4,096.
        {"14 bits at 4,097 entries stay", 8193, 14, 4097, 14, 0},
        {"14 bits shrink to 12 at 4,096 entries", 8193, 14, 4096, 12, 0},
        // Shrinking needs a target two bits smaller: 13 bits never go to 12.
        {"13 bits never shrink", 4097, 13, 0, 13, 0},
        {"no-shrink keeps 14 bits", 8193, 14, 0, 14, EHashBankFlags_NoShrink},
    };
    for (const GrowthCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartHashBank> pBank = NewBank(nullptr, c.nFlags);
        std::vector<TRef<IObject>> vKeys;
        Fill(pBank.Get(), 0, c.nPut, &vKeys);
        EXPECT_EQ(c.nPut, pBank->Count());
        EXPECT_EQ(c.nBitsFull, Impl(pBank.Get())->TableBits());
        for (int32_t i = c.nPut - 1; i >= c.nRemoveTo; --i) ASSERT_EQ(XRES_OK, pBank->Remove(vKeys[size_t(i)].Get()));
        EXPECT_EQ(c.nRemoveTo, pBank->Count());
        EXPECT_EQ(c.nBitsAfter, Impl(pBank.Get())->TableBits());
        EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
        for (int32_t i = 0; i < c.nRemoveTo; ++i) ASSERT_EQ(i, NumberOf(Get(pBank.Get(), vKeys[size_t(i)].Get()).Get()));
    }
}

struct ClearCase {
    const char* szWhat;
    int32_t nPut;
    int32_t nFlags;
    bool bShared;
    int32_t nBitsAfter;
};

TEST_F(HashBankTest, ClearSizesTheEmptyTable) {
    const ClearCase kCases[] = {
        {"own 7-bit table keeps its size", 65, 0, false, 7},
        {"shared 7-bit table keeps the bucket count", 65, 0, true, 7},
        {"own 14-bit table goes to 12 bits", 8193, 0, false, 12},
        {"own 13-bit table keeps 13 bits", 4097, 0, false, 13},
        // A shared table is replaced without the size check's hysteresis.
        {"shared 13-bit table goes to 12 bits", 4097, 0, true, 12},
        {"no-shrink keeps 14 bits", 8193, EHashBankFlags_NoShrink, false, 14},
        {"no-shrink keeps 14 bits when shared", 8193, EHashBankFlags_NoShrink, true, 14},
    };
    for (const ClearCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartHashBank> pBank = NewBank(nullptr, c.nFlags);
        Fill(pBank.Get(), 0, c.nPut);
        TRef<IEnumerator> pSharer;
        if (c.bShared) pBank->GetKeyEnumerator(pSharer.Receive());
        EXPECT_EQ(XRES_OK, pBank->Clear());
        EXPECT_EQ(0, pBank->Count());
        EXPECT_EQ(c.nBitsAfter, Impl(pBank.Get())->TableBits());
        EXPECT_EQ(XRES_OK, pBank->Clear()) << "clearing an empty bank";
        if (pSharer) {
            EXPECT_EQ(size_t(c.nPut), Drain(pSharer.Get()).size()) << "the enumerator keeps the old entries";
        }
        // The bank works on after a clear.
        Fill(pBank.Get(), 0, 3);
        EXPECT_EQ(3, pBank->Count());
    }
}

TEST_F(HashBankTest, CollidingHashesStayReachable) {
    TRef<IKeyComparator> pConstant = MakeComparator<CConstantHashComparator>();
    TRef<IOrlimSmartHashBank> pBank = NewBank(pConstant.Get());
    std::vector<TRef<IObject>> vKeys;
    std::vector<int32_t> vNumbers(300);
    for (int32_t i = 0; i < 300; ++i) vNumbers[size_t(i)] = (i * 37) % 300;  // not in order
    for (int32_t n : vNumbers) {
        vKeys.push_back(MakeItem(n, m_Counters));
        ASSERT_EQ(XRES_OK, Put(pBank.Get(), vKeys.back().Get(), MakeItem(n, m_Counters).Get()));
    }
    EXPECT_EQ(300, pBank->Count());
    EXPECT_EQ(9, Impl(pBank.Get())->TableBits()) << "the table still grows by count";
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
    for (int32_t n = 0; n < 300; ++n) {
        TRef<IObject> pProbe = MakeItem(n, m_Counters);
        ASSERT_EQ(n, NumberOf(Get(pBank.Get(), pProbe.Get()).Get())) << n;
    }
    for (int32_t n = 0; n < 300; n += 2) {
        TRef<IObject> pProbe = MakeItem(n, m_Counters);
        ASSERT_EQ(XRES_OK, pBank->Remove(pProbe.Get())) << n;
    }
    EXPECT_EQ(150, pBank->Count());
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
    std::vector<int32_t> vLeft = Sorted(Keys(pBank.Get()));
    ASSERT_EQ(150u, vLeft.size());
    for (size_t i = 0; i < vLeft.size(); ++i) EXPECT_EQ(int32_t(2 * i + 1), vLeft[i]);
}

TEST_F(HashBankTest, EnumeratorsIgnoreLaterChanges) {
    struct Change {
        const char* szWhat;
        void (*pfn)(IOrlimSmartHashBank* pBank, SItemCounters& rCounters);
    };
    const Change kChanges[] = {
        {"Put of new keys", [](IOrlimSmartHashBank* p, SItemCounters& c) {
             for (int32_t i = 10; i < 100; ++i) (void)Put(p, MakeItem(i, c).Get(), MakeItem(i, c).Get());
         }},
        {"Put replacing", [](IOrlimSmartHashBank* p, SItemCounters& c) { (void)Put(p, MakeItem(1, c).Get(), MakeItem(5, c).Get()); }},
        {"Remove", [](IOrlimSmartHashBank* p, SItemCounters& c) { (void)p->Remove(MakeItem(2, c).Get()); }},
        {"Clear", [](IOrlimSmartHashBank* p, SItemCounters&) { (void)p->Clear(); }},
        {"SetHasher", [](IOrlimSmartHashBank* p, SItemCounters&) { (void)p->SetHasher(MakeComparator<CConstantHashComparator>().Get()); }},
    };
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartHashBank> pBank = NewBank(MakeComparator<CNumberComparator>().Get());
        Fill(pBank.Get(), 1, 3);
        TRef<IEnumerator> pKeys, pValues;
        pBank->GetKeyEnumerator(pKeys.Receive());
        pBank->GetValueEnumerator(pValues.Receive());
        c.pfn(pBank.Get(), m_Counters);
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Sorted(Drain(pKeys.Get())));
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Sorted(Drain(pValues.Get())));
        EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
    }
}

TEST_F(HashBankTest, EnumeratorCursorRules) {
    TRef<IOrlimSmartHashBank> pBank = NewBank(MakeComparator<CNumberComparator>().Get());
    TRef<IEnumerator> pEnum;
    pBank->GetKeyEnumerator(pEnum.Receive());
    ASSERT_TRUE(pEnum);
    EXPECT_EQ(pEnum.Get(), pEnum->QueryInterface(IID_Enumerator2));
    EXPECT_FALSE(pEnum->MoveNext()) << "empty";
    EXPECT_EQ(nullptr, pEnum->Current());

    Fill(pBank.Get(), 0, 100);
    pBank->GetKeyEnumerator(pEnum.Receive());
    EXPECT_EQ(XRES_FAIL, pEnum->MovePrev()) << "a fresh enumerator cannot move back";
    EXPECT_EQ(nullptr, pEnum->Current());
    std::vector<int32_t> vForward = Drain(pEnum.Get());
    EXPECT_EQ(100u, vForward.size());
    EXPECT_EQ(nullptr, pEnum->Current()) << "null after a failed move";
    EXPECT_FALSE(pEnum->MoveNext()) << "past the end it keeps failing";
    EXPECT_EQ(XRES_OK, pEnum->Reset());
    EXPECT_EQ(vForward, Drain(pEnum.Get())) << "after Reset the same walk again";

    // Every bucket is walked in pre-order: a node's subtree follows it, so backwards from a node
    // the walk stays inside the items.
    pEnum->Reset();
    ASSERT_TRUE(pEnum->MoveNext());
    ASSERT_TRUE(pEnum->MoveNext());
    EXPECT_EQ(XRES_OK, pEnum->MovePrev());
    EXPECT_NE(nullptr, pEnum->Current());
}

TEST_F(HashBankTest, EnumeratorsAreRecycledAndOutliveTheBank) {
    TRef<IOrlimSmartHashBank> pBank = NewBank();
    Fill(pBank.Get(), 0, 5);
    IEnumerator* pFirstAddress = nullptr;
    {
        TRef<IEnumerator> pEnum;
        pBank->GetKeyEnumerator(pEnum.Receive());
        pFirstAddress = pEnum.Get();
        EXPECT_EQ(5u, Drain(pEnum.Get()).size());
    }
    TRef<IEnumerator> pA, pB;
    pBank->GetValueEnumerator(pA.Receive());
    EXPECT_EQ(pFirstAddress, pA.Get()) << "the released enumerator was kept and handed out again";
    EXPECT_EQ(5u, Drain(pA.Get()).size()) << "in its new mode, from the start";
    pBank->GetKeyEnumerator(pB.Receive());
    EXPECT_NE(pA.Get(), pB.Get());
    pA = nullptr;  // kept as the spare
    pB = nullptr;  // a spare is kept already: freed

    // An enumerator keeps its bank alive and still walks after the bank's last outside reference.
    TRef<IEnumerator> pLate;
    pBank->GetKeyEnumerator(pLate.Receive());
    pBank = nullptr;
    EXPECT_EQ(5u, Drain(pLate.Get()).size());
    pLate = nullptr;  // the bank goes with it; the fixture checks that nothing is left
}

TEST_F(HashBankTest, ClonesAreIndependentAndLookupsDoNotDisturbThem) {
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    TRef<IOrlimSmartHashBank> pBank = NewBank(pNumbers.Get());
    Fill(pBank.Get(), 0, 50);
    std::vector<int32_t> vBefore = Keys(pBank.Get());
    IObject* pRaw = nullptr;
    pBank->Clone(&pRaw);
    TRef<IObject> pCloneObject = TRef<IObject>::Adopt(pRaw);
    TRef<IOrlimSmartHashBank> pClone = QueryRef<IOrlimSmartHashBank>(pCloneObject.Get());
    ASSERT_TRUE(pClone);
    // Lookups on both sides leave the shared table as it was, walk order included.
    for (int32_t i = 0; i < 50; ++i) {
        TRef<IObject> pProbe = MakeItem(i, m_Counters);
        ASSERT_EQ(i, NumberOf(Get(pClone.Get(), pProbe.Get()).Get()));
        ASSERT_EQ(i, NumberOf(Get(pBank.Get(), pProbe.Get()).Get()));
    }
    EXPECT_EQ(vBefore, Keys(pBank.Get()));
    EXPECT_EQ(vBefore, Keys(pClone.Get()));

    ASSERT_EQ(XRES_OK, Put(pClone.Get(), MakeItem(100, m_Counters).Get(), nullptr));
    TRef<IObject> pFive = MakeItem(5, m_Counters);
    ASSERT_EQ(1, Put(pClone.Get(), pFive.Get(), MakeItem(55, m_Counters).Get()));
    EXPECT_EQ(50, pBank->Count());
    EXPECT_EQ(5, NumberOf(Get(pBank.Get(), pFive.Get()).Get()));
    EXPECT_EQ(51, pClone->Count());
    ASSERT_EQ(XRES_OK, pBank->Remove(pFive.Get()));
    EXPECT_EQ(55, NumberOf(Get(pClone.Get(), pFive.Get()).Get()));
    EXPECT_EQ(49, pBank->Count());
    std::vector<int32_t> vCloneValues = Sorted(Values(pClone.Get()));
    EXPECT_TRUE(std::binary_search(vCloneValues.begin(), vCloneValues.end(), 55));
    EXPECT_FALSE(std::binary_search(vCloneValues.begin(), vCloneValues.end(), 5));
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
    EXPECT_TRUE(Impl(pClone.Get())->CheckInvariants());
}

TEST_F(HashBankTest, ComparatorChanges) {
    TRef<IObject> pStored = MakeItem(1, m_Counters, "alpha"), pSameText = MakeItem(2, m_Counters, "alpha");
    TRef<IObject> pValue = MakeItem(100, m_Counters);

    // With the default comparator only the stored object itself finds the entry; after a string-
    // like comparator is set, the entries are filed under its hashes and an equal text finds it.
    TRef<IOrlimSmartHashBank> pBank = NewBank();
    ASSERT_EQ(XRES_OK, Put(pBank.Get(), pStored.Get(), pValue.Get()));
    Fill(pBank.Get(), 10, 40);
    EXPECT_FALSE(Get(pBank.Get(), pSameText.Get()));
    ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CTextComparator>().Get()));
    EXPECT_EQ(pValue.Get(), Get(pBank.Get(), pSameText.Get()).Get());
    EXPECT_EQ(41, pBank->Count());
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());

    // An object that does not answer IKeyComparator installs the address comparator.
    TRef<IKeyComparator> pOdd = MakeComparator<CNotAKeyComparator>();
    ASSERT_EQ(XRES_OK, pBank->SetComparator(pOdd.Get()));
    EXPECT_FALSE(Get(pBank.Get(), pSameText.Get()));
    EXPECT_EQ(pValue.Get(), Get(pBank.Get(), pStored.Get()).Get());
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());

    // Entries that become equal under a new comparator are all kept and counted.
    TRef<IOrlimSmartHashBank> pDup = NewBank();
    for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(XRES_OK, Put(pDup.Get(), MakeItem(7, m_Counters).Get(), nullptr));
    ASSERT_EQ(XRES_OK, pDup->SetHasher(MakeComparator<CNumberComparator>().Get()));
    EXPECT_EQ(3, pDup->Count());
    EXPECT_EQ(3u, Keys(pDup.Get()).size());
    EXPECT_TRUE(Impl(pDup.Get())->CheckInvariants());
    TRef<IObject> pSeven = MakeItem(7, m_Counters);
    for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(XRES_OK, pDup->Remove(pSeven.Get()));
    EXPECT_EQ(XRES_NOTFOUND, pDup->Remove(pSeven.Get()));
}

TEST_F(HashBankTest, CreateSmartHashBankAppliesComparatorAndFlags) {
    struct CreateCase {
        const char* szWhat;
        bool bComparator;
        int32_t nFlags;
    };
    const CreateCase kCases[] = {
        {"defaults", false, 0},
        {"number comparator", true, 0},
        {"no-shrink flag", false, EHashBankFlags_NoShrink},
        {"both", true, EHashBankFlags_NoShrink},
    };
    for (const CreateCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
        TRef<IOrlimSmartHashBank> pBank = NewBank(c.bComparator ? pNumbers.Get() : nullptr, c.nFlags);
        ASSERT_TRUE(pBank);
        std::vector<TRef<IObject>> vKeys;
        Fill(pBank.Get(), 0, 8193, &vKeys);
        TRef<IObject> pProbe = MakeItem(5, m_Counters);
        EXPECT_EQ(c.bComparator, bool(Get(pBank.Get(), pProbe.Get())));
        for (TRef<IObject>& pKey : vKeys) ASSERT_EQ(XRES_OK, pBank->Remove(pKey.Get()));
        EXPECT_EQ(c.nFlags ? 14 : 12, Impl(pBank.Get())->TableBits());
    }
}

TEST_F(HashBankTest, ValuesAreReleasedOutsideTheBankLock) {
    struct ReleaseCase {
        const char* szWhat;
        int32_t nCountAfter;
        void (*pfn)(IOrlimSmartHashBank* pBank, IObject* pKey, SItemCounters& rCounters);
    };
    const ReleaseCase kCases[] = {
        {"Put replacing", 2, [](IOrlimSmartHashBank* p, IObject* pKey, SItemCounters& c) { EXPECT_EQ(1, Put(p, pKey, MakeItem(0, c).Get())); }},
        {"Remove", 1, [](IOrlimSmartHashBank* p, IObject* pKey, SItemCounters&) { EXPECT_EQ(XRES_OK, p->Remove(pKey)); }},
        {"Clear", 0, [](IOrlimSmartHashBank* p, IObject*, SItemCounters&) { EXPECT_EQ(XRES_OK, p->Clear()); }},
    };
    for (const ReleaseCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartHashBank> pBank = NewBank();
        TRef<IObject> pKey = MakeItem(1, m_Counters);
        CWatchingValue::s_bDestroyed = false;
        ASSERT_EQ(XRES_OK, Put(pBank.Get(), pKey.Get(), TRef<IObject>(static_cast<ITestKey*>(new CWatchingValue(999, pBank.Get()))).Get()));
        ASSERT_EQ(XRES_OK, Put(pBank.Get(), MakeItem(2, m_Counters).Get(), nullptr));
        c.pfn(pBank.Get(), pKey.Get(), m_Counters);
        ASSERT_TRUE(CWatchingValue::s_bDestroyed);
        EXPECT_TRUE(CWatchingValue::s_bUnlocked) << "released while the bank's lock was held";
        EXPECT_EQ(c.nCountAfter, CWatchingValue::s_nSeenCount);
        EXPECT_TRUE(CWatchingValue::s_bSeenValid);
    }
}

TEST_F(HashBankTest, RandomOperationsMatchAMap) {
    struct ModelCase {
        const char* szWhat;
        bool bConstantHash;
    };
    const ModelCase kCases[] = {{"spread hashes", false}, {"one hash for all keys", true}};
    for (const ModelCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IKeyComparator> pComparator =
            c.bConstantHash ? MakeComparator<CConstantHashComparator>() : MakeComparator<CNumberComparator>();
        TRef<IOrlimSmartHashBank> pBank = NewBank(pComparator.Get());
        std::map<int32_t, int32_t> model;
        std::mt19937 rng(c.bConstantHash ? 5 : 6);
        for (int32_t nStep = 0; nStep < 6000; ++nStep) {
            const int32_t nKey = int32_t(rng() % 700);
            TRef<IObject> pKey = MakeItem(nKey, m_Counters);
            if (rng() % 3 != 0) {
                const int32_t nValue = int32_t(rng() % 100000);
                const bool bHad = model.count(nKey) > 0;
                ASSERT_EQ(bHad ? 1 : XRES_OK, Put(pBank.Get(), pKey.Get(), MakeItem(nValue, m_Counters).Get()));
                model[nKey] = nValue;
            } else {
                const bool bHad = model.erase(nKey) > 0;
                ASSERT_EQ(bHad ? XRES_OK : XRES_NOTFOUND, pBank->Remove(pKey.Get()));
            }
            if (nStep % 500 == 0) {
                ASSERT_TRUE(Impl(pBank.Get())->CheckInvariants());
            }
        }
        ASSERT_TRUE(Impl(pBank.Get())->CheckInvariants());
        EXPECT_EQ(int32_t(model.size()), pBank->Count());
        std::vector<int32_t> vKeys;
        for (const auto& [k, v] : model) {
            vKeys.push_back(k);
            TRef<IObject> pProbe = MakeItem(k, m_Counters);
            ASSERT_EQ(v, NumberOf(Get(pBank.Get(), pProbe.Get()).Get()));
        }
        EXPECT_EQ(vKeys, Sorted(Keys(pBank.Get())));
    }
}

TEST_F(HashBankTest, ConcurrentPutsGetsRemovesAndEnumerators) {
    TRef<IOrlimSmartHashBank> pBank = NewBank(MakeComparator<CNumberComparator>().Get());
    constexpr int32_t kThreads = 4;
    constexpr int32_t kKeys = 256;
    constexpr int32_t kRounds = 1500;
    std::atomic<int32_t> nBad{0};
    std::vector<std::thread> vThreads;
    for (int32_t t = 0; t < kThreads; ++t) {
        vThreads.emplace_back([&, t] {
            std::mt19937 rng(uint32_t(t) * 7 + 3);
            for (int32_t i = 0; i < kRounds; ++i) {
                const int32_t nKey = int32_t(rng() % kKeys);
                TRef<IObject> pKey = MakeItem(nKey, m_Counters);
                if (Put(pBank.Get(), pKey.Get(), MakeItem(nKey, m_Counters).Get()) < 0) ++nBad;
                TRef<IObject> pValue = Get(pBank.Get(), pKey.Get());
                if (pValue && NumberOf(pValue.Get()) != nKey) ++nBad;
                if (rng() % 3 == 0) (void)pBank->Remove(pKey.Get());
                if (i % 100 == 0) {
                    // Snapshots hold distinct keys whatever the others do meanwhile.
                    std::vector<int32_t> v = Sorted(Keys(pBank.Get()));
                    if (std::adjacent_find(v.begin(), v.end()) != v.end()) ++nBad;
                    IObject* pRaw = nullptr;
                    pBank->Clone(&pRaw);
                    TRef<IObject> pClone = TRef<IObject>::Adopt(pRaw);
                    IBankWriter* pWriter = QueryAs<IBankWriter>(pClone.Get());
                    if (!pWriter || pWriter->Put(MakeItem(-1, m_Counters).Get(), nullptr) != XRES_OK) ++nBad;
                }
            }
        });
    }
    for (std::thread& th : vThreads) th.join();
    EXPECT_EQ(0, nBad.load());
    std::vector<int32_t> v = Sorted(Keys(pBank.Get()));
    EXPECT_EQ(int32_t(v.size()), pBank->Count());
    EXPECT_EQ(v.end(), std::adjacent_find(v.begin(), v.end()));
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
}

}  // namespace
