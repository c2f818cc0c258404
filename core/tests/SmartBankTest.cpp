// SmartBankTest.cpp: tests of COrlimSmartBank, the bank over a sorted list, as 1326 and 701.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <random>
#include <vector>

#include "core/SmartBank.h"
#include "core/tests/BankTestHelpers.h"
#include "kernel/Arith.h"

namespace {

using namespace bank_test_helpers;

// ---- Helpers over the bank ----

TRef<IOrlimSmartBank2> NewBank(InterfaceId nId = IID_OrlimSmartBank) {
    IObject* pRaw = CreateInstanceRaw(nId, 0);
    TRef<IObject> pObject = TRef<IObject>::Adopt(pRaw);
    return QueryRef<IOrlimSmartBank2>(pObject.Get());
}

COrlimSmartBank* Impl(IOrlimSmartBank2* p) { return static_cast<COrlimSmartBank*>(static_cast<IOrlimSmartBank*>(p)); }

// A value whose destructor looks at the bank from another thread.
using CWatchingValue = TWatchingItem<IOrlimSmartBank2, &Impl>;

class SmartBankTest : public CountedContainerTest {};

// ---- Tests ----

struct RegistrationCase {
    const char* szWhat;
    InterfaceId nId;
    int32_t nImplementation;
    const char* szClassName;
};

TEST_F(SmartBankTest, BothRegistrationsBuildTheSameBank) {
    const RegistrationCase kCases[] = {
        {"as 1326", IID_OrlimSmartBank, 105, "OrlimSmartBank"},
        {"as 701", IID_OrlimSmartBank2, 1090, "OrlimSmartBank2"},
    };
    for (const RegistrationCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartBank2> pBank = NewBank(c.nId);
        ASSERT_TRUE(pBank);
        IObject* pPrincipal = pBank->QueryInterface(IID_OrlimSmartBank2);
        EXPECT_EQ(pPrincipal, pBank->QueryInterface(IID_OrlimSmartBank));
        EXPECT_EQ(pPrincipal, pBank->QueryInterface(IID_Cloneable));
        EXPECT_EQ(pPrincipal, pBank->QueryInterface(IID_Object));
        EXPECT_NE(nullptr, pBank->Writer());
        EXPECT_NE(nullptr, pBank->Reader());
        EXPECT_EQ(nullptr, pBank->QueryInterface(IID_SharedClassInfo));
        IClassInfo* pInfo = QueryAs<IClassInfo>(pBank.Get());
        ASSERT_NE(nullptr, pInfo);
        EXPECT_EQ(c.nImplementation, pInfo->GetImplementationNumber());
        EXPECT_STREQ(c.szClassName, pInfo->GetClassName());
        EXPECT_EQ(c.nId, pInfo->GetCreationId());

        // A clone always carries the class information of 1326.
        IObject* pRaw = nullptr;
        pBank->Clone(&pRaw);
        TRef<IObject> pClone = TRef<IObject>::Adopt(pRaw);
        ASSERT_TRUE(pClone);
        IClassInfo* pCloneInfo = QueryAs<IClassInfo>(pClone.Get());
        ASSERT_NE(nullptr, pCloneInfo);
        EXPECT_EQ(105, pCloneInfo->GetImplementationNumber());
        EXPECT_EQ(IID_OrlimSmartBank, pCloneInfo->GetCreationId());
    }
}

TEST_F(SmartBankTest, PutReplacesTheEntryOfAnEqualKey) {
    TRef<IOrlimSmartBank2> pBank = NewBank();
    TRef<IKeyComparator> pNumbers = MakeComparator<CNumberComparator>();
    ASSERT_EQ(XRES_OK, pBank->SetComparator(pNumbers.Get()));
    TRef<IObject> pK1 = MakeItem(1, m_Counters), pK2 = MakeItem(1, m_Counters);
    TRef<IObject> pA = MakeItem(10, m_Counters), pB = MakeItem(20, m_Counters);
    EXPECT_EQ(XRES_OK, Put(pBank.Get(), pK1.Get(), pA.Get()));
    EXPECT_EQ(XRES_OK, Put(pBank.Get(), pK2.Get(), pB.Get()));
    EXPECT_EQ(1, pBank->Count());
    EXPECT_EQ(pB.Get(), Get(pBank.Get(), pK1.Get()).Get());
    TRef<IObject> pFound;
    pBank->FindKey(pFound.Receive(), pK1.Get());
    EXPECT_EQ(pK2.Get(), pFound.Get()) << "the new key object is stored";
    pFound = nullptr;
    EXPECT_EQ(1, pA->RefCount()) << "the replaced value was released";
    EXPECT_EQ(1, pK1->RefCount());
    EXPECT_EQ(XRES_INVALIDARG, Put(pBank.Get(), nullptr, pA.Get()));
    EXPECT_EQ(1, pBank->Count());
}

TEST_F(SmartBankTest, AbsentAndNullKeys) {
    TRef<IOrlimSmartBank2> pBank = NewBank();
    TRef<IObject> pKey = MakeItem(1, m_Counters), pValue = MakeItem(2, m_Counters);
    ASSERT_EQ(XRES_OK, Put(pBank.Get(), pKey.Get(), pValue.Get()));
    TRef<IObject> pAbsent = MakeItem(1, m_Counters);  // equal number, but another object
    EXPECT_FALSE(Get(pBank.Get(), pAbsent.Get()));
    EXPECT_FALSE(Get(pBank.Get(), nullptr));
    EXPECT_EQ(XRES_NOTFOUND, pBank->Remove(pAbsent.Get()));
    EXPECT_EQ(XRES_INVALIDARG, pBank->Remove(nullptr));
    EXPECT_EQ(XRES_OK, pBank->Remove(pKey.Get()));
    EXPECT_EQ(XRES_NOTFOUND, pBank->Remove(pKey.Get()));
    EXPECT_EQ(0, pBank->Count());
}

TEST_F(SmartBankTest, KeysAndValuesEnumerateInKeyOrder) {
    TRef<IOrlimSmartBank2> pBank = NewBank();
    ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CNumberComparator>().Get()));
    for (int32_t n : {4, 2, 9, 1, 7}) ASSERT_EQ(XRES_OK, Put(pBank.Get(), MakeItem(n, m_Counters).Get(), MakeItem(n * 10, m_Counters).Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 4, 7, 9}), Keys(pBank.Get()));
    EXPECT_EQ((std::vector<int32_t>{10, 20, 40, 70, 90}), Values(pBank.Get()));

    // SetComparator re-sorts the entries with their values.
    ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CNumberComparator>(true).Get()));
    EXPECT_EQ((std::vector<int32_t>{9, 7, 4, 2, 1}), Keys(pBank.Get()));
    EXPECT_EQ((std::vector<int32_t>{90, 70, 40, 20, 10}), Values(pBank.Get()));
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
}

TEST_F(SmartBankTest, StringLikeKeysNeedAStringComparator) {
    TRef<IOrlimSmartBank2> pBank = NewBank(IID_OrlimSmartBank2);
    TRef<IObject> pStored = MakeItem(1, m_Counters, "alpha"), pValue = MakeItem(100, m_Counters);
    ASSERT_EQ(XRES_OK, Put(pBank.Get(), pStored.Get(), pValue.Get()));
    ASSERT_EQ(XRES_OK, Put(pBank.Get(), MakeItem(2, m_Counters, "beta").Get(), MakeItem(200, m_Counters).Get()));
    TRef<IObject> pSameText = MakeItem(3, m_Counters, "alpha");
    EXPECT_FALSE(Get(pBank.Get(), pSameText.Get())) << "the default comparator compares addresses";
    ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CTextComparator>().Get()));
    EXPECT_EQ(pValue.Get(), Get(pBank.Get(), pSameText.Get()).Get());
    // Put with the equal text replaces the entry.
    ASSERT_EQ(XRES_OK, Put(pBank.Get(), pSameText.Get(), nullptr));
    EXPECT_EQ(2, pBank->Count());
    EXPECT_FALSE(Get(pBank.Get(), pStored.Get())) << "the value is now null";
    // Back to addresses: the text no longer finds the entry, the stored object does.
    ASSERT_EQ(XRES_OK, pBank->SetComparator(nullptr));
    TRef<IObject> pFound;
    pBank->FindKey(pFound.Receive(), pStored.Get());
    EXPECT_FALSE(pFound);
    pBank->FindKey(pFound.Receive(), pSameText.Get());
    EXPECT_EQ(pSameText.Get(), pFound.Get());
}

TEST_F(SmartBankTest, ClonesAreIndependent) {
    TRef<IOrlimSmartBank2> pBank = NewBank();
    ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CNumberComparator>().Get()));
    for (int32_t n : {1, 2}) ASSERT_EQ(XRES_OK, Put(pBank.Get(), MakeItem(n, m_Counters).Get(), MakeItem(n, m_Counters).Get()));
    IObject* pRaw = nullptr;
    pBank->Clone(&pRaw);
    TRef<IObject> pCloneObject = TRef<IObject>::Adopt(pRaw);
    TRef<IOrlimSmartBank2> pClone = QueryRef<IOrlimSmartBank2>(pCloneObject.Get());
    ASSERT_TRUE(pClone);
    TRef<IObject> pTwo = MakeItem(2, m_Counters);
    EXPECT_EQ(2, NumberOf(Get(pClone.Get(), pTwo.Get()).Get())) << "same entries and comparator";
    ASSERT_EQ(XRES_OK, Put(pClone.Get(), MakeItem(3, m_Counters).Get(), nullptr));
    ASSERT_EQ(XRES_OK, Put(pClone.Get(), pTwo.Get(), MakeItem(22, m_Counters).Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Keys(pBank.Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2}), Values(pBank.Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), Keys(pClone.Get()));
    ASSERT_EQ(XRES_OK, pBank->Clear());
    EXPECT_EQ(0, pBank->Count());
    EXPECT_EQ(3, pClone->Count());
}

TEST_F(SmartBankTest, EnumeratorsIgnoreLaterChanges) {
    struct Change {
        const char* szWhat;
        void (*pfn)(IOrlimSmartBank2* pBank, SItemCounters& rCounters);
    };
    const Change kChanges[] = {
        {"Put of a new key", [](IOrlimSmartBank2* p, SItemCounters& c) { (void)Put(p, MakeItem(5, c).Get(), nullptr); }},
        {"Put replacing", [](IOrlimSmartBank2* p, SItemCounters& c) { (void)Put(p, MakeItem(1, c).Get(), MakeItem(0, c).Get()); }},
        {"Remove", [](IOrlimSmartBank2* p, SItemCounters& c) { (void)p->Remove(MakeItem(2, c).Get()); }},
        {"Clear", [](IOrlimSmartBank2* p, SItemCounters&) { (void)p->Clear(); }},
    };
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartBank2> pBank = NewBank();
        ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CNumberComparator>().Get()));
        for (int32_t n : {1, 2}) ASSERT_EQ(XRES_OK, Put(pBank.Get(), MakeItem(n, m_Counters).Get(), MakeItem(n * 10, m_Counters).Get()));
        TRef<IEnumerator> pKeys, pValues;
        pBank->GetKeyEnumerator(pKeys.Receive());
        pBank->GetValueEnumerator(pValues.Receive());
        c.pfn(pBank.Get(), m_Counters);
        EXPECT_EQ((std::vector<int32_t>{1, 2}), Drain(pKeys.Get()));
        EXPECT_EQ((std::vector<int32_t>{10, 20}), Drain(pValues.Get()));
    }
}

TEST_F(SmartBankTest, ValuesAreReleasedOutsideTheBankLock) {
    struct ReleaseCase {
        const char* szWhat;
        int32_t nCountAfter;
        void (*pfn)(IOrlimSmartBank2* pBank, IObject* pKey, SItemCounters& rCounters);
    };
    const ReleaseCase kCases[] = {
        {"Put replacing", 2, [](IOrlimSmartBank2* p, IObject* pKey, SItemCounters& c) { (void)Put(p, pKey, MakeItem(0, c).Get()); }},
        {"Remove", 1, [](IOrlimSmartBank2* p, IObject* pKey, SItemCounters&) { EXPECT_EQ(XRES_OK, p->Remove(pKey)); }},
        {"Clear", 0, [](IOrlimSmartBank2* p, IObject*, SItemCounters&) { EXPECT_EQ(XRES_OK, p->Clear()); }},
    };
    for (const ReleaseCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartBank2> pBank = NewBank();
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

TEST_F(SmartBankTest, ConcurrentPutsGetsAndRemoves) {
    TRef<IOrlimSmartBank2> pBank = NewBank();
    ASSERT_EQ(XRES_OK, pBank->SetComparator(MakeComparator<CNumberComparator>().Get()));
    constexpr int32_t kThreads = 4;
    constexpr int32_t kKeys = 64;
    constexpr int32_t kRounds = 300;
    std::atomic<int32_t> nBad{0};
    std::vector<std::thread> vThreads;
    for (int32_t t = 0; t < kThreads; ++t) {
        vThreads.emplace_back([&, t] {
            std::mt19937 rng(uint32_t(t) + 1);
            for (int32_t i = 0; i < kRounds; ++i) {
                // All threads share the key space, so Put must stay one step: never two entries.
                const int32_t nKey = int32_t(rng() % kKeys);
                TRef<IObject> pKey = MakeItem(nKey, m_Counters);
                (void)Put(pBank.Get(), pKey.Get(), MakeItem(nKey, m_Counters).Get());
                TRef<IObject> pValue = Get(pBank.Get(), pKey.Get());
                if (pValue && NumberOf(pValue.Get()) != nKey) ++nBad;
                if (rng() % 4 == 0) (void)pBank->Remove(pKey.Get());
                if (i % 64 == 0) {
                    std::vector<int32_t> v = Keys(pBank.Get());
                    if (std::adjacent_find(v.begin(), v.end()) != v.end() || !std::is_sorted(v.begin(), v.end())) ++nBad;
                }
            }
        });
    }
    for (std::thread& th : vThreads) th.join();
    EXPECT_EQ(0, nBad.load());
    std::vector<int32_t> v = Keys(pBank.Get());
    EXPECT_EQ(int32_t(v.size()), pBank->Count());
    EXPECT_EQ(v.end(), std::adjacent_find(v.begin(), v.end())) << "one entry per key";
    EXPECT_TRUE(Impl(pBank.Get())->CheckInvariants());
}

}  // namespace
