// SmartHashTest.cpp: the smart hash's entries, equality, growth, clones, clearing and its live
// enumerator, with every key and value released exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/ISmartHash.h"
#include "core/SmartHash.h"
#include "core/tests/SmartTestItems.h"
#include "kernel/IBoxedValues.h"
#include "kernel/IClassInfo.h"

using namespace smarttest;

namespace {

// A key that answers IValue: its hash is chosen by the test (to line keys up in one bucket or one
// equal-hash run), its equality is its value. Counted among the live test items.
class CHashKey final : public TObject<IValue> {
public:
    CHashKey(int32_t nValue, int64_t nHash, char chName) noexcept : m_nValue(nValue), m_nHash(nHash), m_chName(chName) {
        g_nLiveItems.fetch_add(1);
    }
    ~CHashKey() override {
        if (m_OnDestroy) m_OnDestroy();
        g_nLiveItems.fetch_sub(1);
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Value || nId == IID_Object) ? Iface<IValue>() : nullptr;
    }
    int64_t GetHash() override { return m_nHash; }
    int32_t Compare(IObject* pOther) override {
        CHashKey* pKey = dynamic_cast<CHashKey*>(pOther);
        if (!pKey) return -1;
        return m_nValue < pKey->m_nValue ? 1 : (m_nValue == pKey->m_nValue ? 0 : -1);
    }

    int32_t m_nValue;
    int64_t m_nHash;
    char m_chName;
    std::function<void()> m_OnDestroy;
};

TRef<IObject> MakeKey(int32_t nValue, int64_t nHash, char chName = '?') {
    return TRef<IObject>(static_cast<IValue*>(new CHashKey(nValue, nHash, chName)));
}
char NameOf(IObject* p) {
    if (!p) return '.';
    if (CHashKey* pKey = dynamic_cast<CHashKey*>(p)) return pKey->m_chName;
    return AsItem(p)->m_chName;
}

// Says every pair is equal: shows that a comparator only joins keys of equal hash.
class CAllEqual final : public TObject<IComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_Comparator || nId == IID_Object) ? Iface<IComparator>() : nullptr;
    }
    int32_t Compare(IObject*, IObject*) override { return 0; }
    int64_t GetHash(IObject*) override { return 0; }
};

class SmartHashTest : public CoreTest {
protected:
    void SetUp() override {
        m_nItemsBefore = g_nLiveItems.load();
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        EXPECT_EQ(g_nLiveItems.load(), m_nItemsBefore) << "keys or values leaked or over-released";
        EXPECT_EQ(m_Kernel.SettledRefCount(), m_nKernelRefsBefore) << "objects leaked";
    }

    static TRef<ISmartHash> NewHash() {
        TRef<ISmartHash> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the smart hash class is not bound";
        return p;
    }
    static CSmartHash* Impl(ISmartHash* p) { return static_cast<CSmartHash*>(p); }
    static IObject* Put(ISmartHash* p, IObject* pKey, IObject* pValue) {
        IObject* pOut = nullptr;
        p->Put(&pOut, pKey, pValue);
        return pOut;
    }
    // The names of the keys (bKeys) or values in enumeration order.
    static std::string Walk(ISmartHash* p, bool bKeys = true) {
        TRef<ISmartHashEnumerator> pEnum;
        if (bKeys) {
            p->GetKeyEnumerator(pEnum.Receive());
        } else {
            p->GetValueEnumerator(pEnum.Receive());
        }
        std::string s;
        if (!pEnum) return "<null>";
        while (pEnum->MoveNext()) s += NameOf(pEnum->Current());
        return s;
    }

    int32_t m_nItemsBefore = 0;
    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(SmartHashTest, ClassInformationAndInterfaces) {
    TRef<ISmartHash> p = NewHash();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->QueryInterface(IID_SmartHash), static_cast<IObject*>(p.Get()));
    EXPECT_EQ(p->QueryInterface(IID_Cloneable), static_cast<IObject*>(p.Get()));
    EXPECT_EQ(p->QueryInterface(IID_Object), static_cast<IObject*>(p.Get()));
    EXPECT_EQ(p->QueryInterface(IID_SharedClassInfo), nullptr) << "every request makes a new hash";
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_TRUE(pInfo);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 101);
    EXPECT_STREQ(pInfo->GetClassName(), "SmartHash");
    EXPECT_EQ(pInfo->GetCreationId(), InterfaceId(708));
    TRef<ISmartHash> pOther = NewHash();
    EXPECT_NE(p.Get(), pOther.Get());
}

TEST_F(SmartHashTest, PutGetContainsRemove) {
    TRef<ISmartHash> p = NewHash();
    TRef<IObject> a = MakeItem(1, 'a'), b = MakeItem(2, 'b'), c = MakeItem(3, 'c');
    TRef<IObject> va = MakeItem(10, 'A'), vb = MakeItem(20, 'B');
    EXPECT_EQ(Put(p.Get(), a.Get(), va.Get()), va.Get()) << "the out value is the value passed in";
    EXPECT_EQ(Put(p.Get(), b.Get(), vb.Get()), vb.Get());
    EXPECT_EQ(Put(p.Get(), c.Get(), nullptr), nullptr) << "a null value is stored";

    struct SCase {
        const char* szWhat;
        IObject* pKey;
        IObject* pExpected;
        bool bContains;
    };
    TRef<IObject> pStranger = MakeItem(1, 's');
    const SCase kCases[] = {
        {"first key", a.Get(), va.Get(), true},
        {"second key", b.Get(), vb.Get(), true},
        {"key with a null value", c.Get(), nullptr, true},
        // Plain objects are equal only to themselves: the same value does not make the same key.
        {"another object of equal value", pStranger.Get(), nullptr, false},
        {"null key never put", nullptr, nullptr, false},
    };
    for (const SCase& t : kCases) {
        SCOPED_TRACE(t.szWhat);
        EXPECT_EQ(p->Lookup(t.pKey), t.pExpected);
        EXPECT_EQ(p->ContainsKey(t.pKey), t.bContains);
    }
    EXPECT_EQ(p->Count(), 3);
    EXPECT_TRUE(p->ContainsValue(vb.Get()));
    EXPECT_TRUE(p->ContainsValue(nullptr)) << "c's value is null";
    EXPECT_FALSE(p->ContainsValue(pStranger.Get()));
    EXPECT_EQ(va->RefCount(), 2) << "one reference for the caller, one for the hash";
    EXPECT_EQ(a->RefCount(), 2);

    EXPECT_TRUE(p->Remove(a.Get()));
    EXPECT_FALSE(p->Remove(a.Get())) << "gone already";
    EXPECT_FALSE(p->Remove(pStranger.Get()));
    EXPECT_EQ(p->Count(), 2);
    EXPECT_EQ(va->RefCount(), 1) << "the removed value was released once";
    EXPECT_EQ(a->RefCount(), 1) << "the removed key was released once";
    EXPECT_EQ(p->Lookup(a.Get()), nullptr);
}

TEST_F(SmartHashTest, NullKeyIsAnOrdinaryKey) {
    TRef<ISmartHash> p = NewHash();
    TRef<IObject> v = MakeItem(1, 'v'), w = MakeItem(2, 'w');
    (void)Put(p.Get(), nullptr, v.Get());
    EXPECT_TRUE(p->ContainsKey(nullptr));
    EXPECT_EQ(p->Lookup(nullptr), v.Get());
    (void)Put(p.Get(), nullptr, w.Get());
    EXPECT_EQ(p->Count(), 1) << "the null key equals only itself, and it is replaced";
    EXPECT_EQ(p->Lookup(nullptr), w.Get());
    EXPECT_EQ(v->RefCount(), 1);
    EXPECT_TRUE(p->Remove(nullptr));
    EXPECT_EQ(p->Count(), 0);
}

TEST_F(SmartHashTest, PutOfAnEqualKeyReplacesTheValueAndKeepsTheKey) {
    TRef<ISmartHash> p = NewHash();
    TRef<IObject> k1 = MakeKey(7, 99, 'k'), k2 = MakeKey(7, 99, 'K');
    TRef<IObject> v1 = MakeItem(1, 'a'), v2 = MakeItem(2, 'b');
    (void)Put(p.Get(), k1.Get(), v1.Get());
    EXPECT_EQ(Put(p.Get(), k2.Get(), v2.Get()), v2.Get());
    EXPECT_EQ(p->Count(), 1);
    EXPECT_EQ(p->Lookup(k1.Get()), v2.Get());
    EXPECT_EQ(Walk(p.Get()), "k") << "the stored key stays";
    EXPECT_EQ(v1->RefCount(), 1) << "the old value was released once";
    EXPECT_EQ(k2->RefCount(), 1) << "the new key was not kept";
    // Putting the same value again changes no count.
    (void)Put(p.Get(), k1.Get(), v2.Get());
    EXPECT_EQ(v2->RefCount(), 2);
}

TEST_F(SmartHashTest, ValueObjectsAreEqualByValue) {
    TRef<ISmartHash> p = NewHash();
    auto MakeInt = [](int32_t n) {
        TRef<IOrlimInt> pInt;
        EXPECT_TRUE(CreateInstanceById(pInt));
        (void)pInt->SetValue(n);
        return pInt;
    };
    TRef<IOrlimInt> five = MakeInt(5), otherFive = MakeInt(5), six = MakeInt(6);
    TRef<IObject> v = MakeItem(1, 'v');
    (void)Put(p.Get(), five.Get(), v.Get());
    EXPECT_EQ(p->Lookup(otherFive.Get()), v.Get()) << "a distinct IValue object of equal value finds it";
    EXPECT_EQ(p->Lookup(six.Get()), nullptr);
    // ContainsValue uses the same equality on values.
    TRef<ISmartHash> pByValue = NewHash();
    (void)Put(pByValue.Get(), v.Get(), five.Get());
    EXPECT_TRUE(pByValue->ContainsValue(otherFive.Get()));
    EXPECT_FALSE(pByValue->ContainsValue(six.Get()));
}

TEST_F(SmartHashTest, ComparatorDecidesEqualityOnlyAmongEqualHashes) {
    TRef<ISmartHash> p = NewHash();
    TRef<IComparator> pAllEqual(new CAllEqual());
    p->SetComparator(pAllEqual.Get());
    EXPECT_EQ(pAllEqual->RefCount(), 2) << "the hash keeps a reference";
    // Plain objects hash by address: the comparator never sees them side by side.
    TRef<IObject> a = MakeItem(1, 'a'), b = MakeItem(2, 'b');
    (void)Put(p.Get(), a.Get(), a.Get());
    (void)Put(p.Get(), b.Get(), b.Get());
    EXPECT_EQ(p->Count(), 2);
    // Value keys of one hash are compared, and the comparator joins them although their values differ.
    TRef<IObject> x = MakeKey(1, 5, 'x'), y = MakeKey(2, 5, 'y');
    (void)Put(p.Get(), x.Get(), a.Get());
    (void)Put(p.Get(), y.Get(), b.Get());
    EXPECT_EQ(p->Count(), 3);
    EXPECT_EQ(p->Lookup(y.Get()), b.Get());
    // Back to the default equality: x and y differ again (entries are not filed anew).
    p->SetComparator(nullptr);
    EXPECT_EQ(pAllEqual->RefCount(), 1) << "the old comparator was released";
    EXPECT_FALSE(p->ContainsKey(y.Get()));
    EXPECT_TRUE(p->ContainsKey(x.Get()));
}

TEST_F(SmartHashTest, GrowsWhenTheLoadIsExceeded) {
    struct SCase {
        const char* szWhat;
        int32_t nInitial;   // 0: leave the default of 8
        int32_t nPercent;   // 0: leave the default of 75
        int32_t nEntries;
        int32_t nBuckets;
    };
    const SCase kCases[] = {
        {"six entries fit eight buckets", 0, 0, 6, 8},
        // 8 x 75 / 100 = 6 < 7.
        {"the seventh entry doubles", 0, 0, 7, 16},
        {"twelve entries fit sixteen", 0, 0, 12, 16},
        {"the thirteenth doubles again", 0, 0, 13, 32},
        {"a full load of 100 percent", 0, 100, 8, 8},
        {"one past a full load", 0, 100, 9, 16},
        {"a chosen first size", 16, 0, 12, 16},
        {"a first size that is not a power of two", 5, 0, 4, 10},
        // The limit is computed in 64 bits: a huge percent must not wrap and grow every time.
        {"the largest load percent never grows", 0, INT32_MAX, 100, 8},
        // One doubling per Put at most: 8 -> 16 -> 32 -> 64.
        {"a tiny load percent doubles at every put", 0, 1, 3, 64},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartHash> p = NewHash();
        if (c.nInitial) {
            ASSERT_EQ(p->SetInitialSize(c.nInitial), XRES_OK);
        }
        if (c.nPercent) {
            ASSERT_EQ(p->SetLoadPercent(c.nPercent), XRES_OK);
        }
        std::vector<TRef<IObject>> keys;
        for (int32_t i = 0; i < c.nEntries; ++i) {
            keys.push_back(MakeKey(i, i * 7919, 'k'));
            (void)Put(p.Get(), keys.back().Get(), nullptr);
        }
        EXPECT_EQ(p->Count(), c.nEntries);
        EXPECT_EQ(Impl(p.Get())->BucketCount(), c.nBuckets);
        // Every entry is still found after the moves.
        for (const TRef<IObject>& k : keys) EXPECT_TRUE(p->ContainsKey(k.Get()));
    }
}

TEST_F(SmartHashTest, SizeAndLoadArguments) {
    TRef<ISmartHash> p = NewHash();
    struct SCase {
        const char* szWhat;
        std::function<int32_t()> call;
        int32_t nExpected;
    };
    const SCase kCases[] = {
        {"zero size", [&] { return p->SetInitialSize(0); }, XRES_INVALIDARG},
        {"negative size", [&] { return p->SetInitialSize(-4); }, XRES_INVALIDARG},
        {"size before first use", [&] { return p->SetInitialSize(16); }, XRES_OK},
        {"zero percent", [&] { return p->SetLoadPercent(0); }, XRES_INVALIDARG},
        {"negative percent", [&] { return p->SetLoadPercent(-75); }, XRES_INVALIDARG},
        {"percent", [&] { return p->SetLoadPercent(50); }, XRES_OK},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.call(), c.nExpected);
    }
    EXPECT_EQ(Impl(p.Get())->BucketCount(), 0) << "no buckets before first use";
    TRef<IObject> k = MakeItem(1);
    (void)Put(p.Get(), k.Get(), nullptr);
    EXPECT_EQ(Impl(p.Get())->BucketCount(), 16);
    EXPECT_EQ(p->SetInitialSize(32), XRES_INVALIDARG) << "the buckets exist";
    EXPECT_EQ(p->SetLoadPercent(90), XRES_OK) << "the load may change at any time";
}

TEST_F(SmartHashTest, ALookupMakesTheBuckets) {
    TRef<ISmartHash> p = NewHash();
    EXPECT_FALSE(p->ContainsKey(nullptr));
    EXPECT_EQ(Impl(p.Get())->BucketCount(), 8);
    EXPECT_EQ(p->SetInitialSize(16), XRES_INVALIDARG);
}

TEST_F(SmartHashTest, ChainsAreOrderedByHash) {
    // With 8 buckets, hashes 3, 11 and 19 share bucket 3; 4 lies in bucket 4.
    struct SCase {
        const char* szWhat;
        std::vector<std::pair<int64_t, char>> puts;  // (hash, name), each a distinct key
        std::string expected;
    };
    const SCase kCases[] = {
        {"one bucket, sorted by hash", {{19, 'c'}, {3, 'a'}, {11, 'b'}}, "abc"},
        {"buckets in ascending order", {{4, 'd'}, {3, 'a'}}, "ad"},
        // Equal hashes: a new entry goes after the others.
        {"equal hashes keep their order", {{5, 'x'}, {5, 'y'}, {5, 'z'}}, "xyz"},
        {"equal run between others", {{13, 'c'}, {5, 'a'}, {5, 'b'}}, "abc"},
        // Only the low 32 bits of a 64-bit hash count.
        {"high hash bits are ignored", {{(int64_t(1) << 40) + 2, 'b'}, {1, 'a'}}, "ab"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartHash> p = NewHash();
        std::vector<TRef<IObject>> keys;
        int32_t nValue = 0;
        for (const auto& [nHash, chName] : c.puts) {
            keys.push_back(MakeKey(nValue++, nHash, chName));
            (void)Put(p.Get(), keys.back().Get(), nullptr);
        }
        EXPECT_EQ(Walk(p.Get()), c.expected);
    }
}

TEST_F(SmartHashTest, GrowthPutsEachMovedNodeBeforeItsEqualHashes) {
    // The move takes each old chain from its head and files every node before the nodes of equal
    // hash already moved, so a run of equal hashes comes out reversed.
    TRef<ISmartHash> p = NewHash();
    std::vector<TRef<IObject>> keys;
    const char* szNames = "abcdefg";
    for (int32_t i = 0; i < 6; ++i) {
        keys.push_back(MakeKey(i, 8, szNames[i]));
        (void)Put(p.Get(), keys.back().Get(), nullptr);
    }
    EXPECT_EQ(Walk(p.Get()), "abcdef");
    keys.push_back(MakeKey(6, 8, 'g'));
    (void)Put(p.Get(), keys.back().Get(), nullptr);
    ASSERT_EQ(Impl(p.Get())->BucketCount(), 16);
    EXPECT_EQ(Walk(p.Get()), "gfedcba");
    for (const TRef<IObject>& k : keys) EXPECT_TRUE(p->ContainsKey(k.Get()));
}

TEST_F(SmartHashTest, ClearReleasesEveryEntryOnceAndKeepsTheBuckets) {
    TRef<ISmartHash> p = NewHash();
    std::atomic<int32_t> nDestroyed{0};
    for (int32_t i = 0; i < 20; ++i) {
        TRef<IObject> k = MakeItem(i, 'k'), v = MakeItem(i, 'v');
        AsItem(k.Get())->m_OnDestroy = [&](CTestItem*) { nDestroyed.fetch_add(1); };
        AsItem(v.Get())->m_OnDestroy = [&](CTestItem*) { nDestroyed.fetch_add(1); };
        (void)Put(p.Get(), k.Get(), v.Get());
    }
    const int32_t nBuckets = Impl(p.Get())->BucketCount();
    EXPECT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(nDestroyed.load(), 40);
    EXPECT_EQ(p->Count(), 0);
    EXPECT_EQ(Impl(p.Get())->BucketCount(), nBuckets);
    EXPECT_EQ(Walk(p.Get()), "");
    EXPECT_EQ(p->Clear(), XRES_OK) << "clearing an empty hash";
    TRef<ISmartHash> pFresh = NewHash();
    EXPECT_EQ(pFresh->Clear(), XRES_OK) << "clearing a hash without buckets";
}

TEST_F(SmartHashTest, RemoveReleasesTheValueBeforeTheKey) {
    TRef<ISmartHash> p = NewHash();
    std::string order;
    {
        TRef<IObject> k = MakeItem(1, 'k'), v = MakeItem(2, 'v');
        AsItem(k.Get())->m_OnDestroy = [&](CTestItem* pItem) { order += pItem->m_chName; };
        AsItem(v.Get())->m_OnDestroy = [&](CTestItem* pItem) { order += pItem->m_chName; };
        (void)Put(p.Get(), k.Get(), v.Get());
        // The hash holds the only references once these go; Remove needs a key that finds k.
        TRef<IObject> pProbe = k;
        k = nullptr;
        v = nullptr;
        EXPECT_TRUE(p->Remove(pProbe.Get()));
        EXPECT_EQ(order, "v") << "the value goes first; the probe still holds the key";
    }
    EXPECT_EQ(order, "vk");
}

TEST_F(SmartHashTest, ReleasesHappenOnceTheHashIsConsistent) {
    // A value whose destructor uses the hash again: Remove, Clear and a replacing Put release only
    // after the table is consistent, so the callback sees the new state and may change it.
    struct SCase {
        const char* szWhat;
        std::function<void(ISmartHash*, IObject* pKey)> change;
    };
    const SCase kCases[] = {
        {"remove", [](ISmartHash* p, IObject* pKey) { EXPECT_TRUE(p->Remove(pKey)); }},
        {"clear", [](ISmartHash* p, IObject*) { EXPECT_EQ(p->Clear(), XRES_OK); }},
        {"replacing put", [](ISmartHash* p, IObject* pKey) { p->Put(nullptr, pKey, nullptr); }},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartHash> p = NewHash();
        TRef<IObject> pKey = MakeItem(1, 'k');
        TRef<IObject> pOther = MakeItem(2, 'o');
        int32_t nSeenCount = -1;
        bool bSeenKey = true;
        {
            TRef<IObject> pValue = MakeItem(3, 'v');
            ISmartHash* pHash = p.Get();
            IObject* pOtherRaw = pOther.Get();
            IObject* pKeyRaw = pKey.Get();
            AsItem(pValue.Get())->m_OnDestroy = [=, &nSeenCount, &bSeenKey](CTestItem*) {
                nSeenCount = pHash->Count();
                IObject* pFound = pHash->Lookup(pKeyRaw);
                bSeenKey = pFound != nullptr;
                pHash->Put(nullptr, pOtherRaw, pOtherRaw);
            };
            (void)Put(p.Get(), pKey.Get(), pValue.Get());
        }
        c.change(p.Get(), pKey.Get());
        EXPECT_FALSE(bSeenKey) << "the entry's value was gone when its old value died";
        EXPECT_TRUE(p->ContainsKey(pOther.Get())) << "the callback's own entry survived";
        EXPECT_EQ(p->Count(), nSeenCount + 1);
        if (c.szWhat == std::string("replacing put")) {
            EXPECT_TRUE(p->ContainsKey(pKey.Get())) << "the replaced entry's key stays";
        }
    }
}

TEST_F(SmartHashTest, CloneIsIndependentAndSharesTheObjects) {
    TRef<ISmartHash> p = NewHash();
    TRef<IComparator> pComparator(new CAllEqual());
    p->SetComparator(pComparator.Get());
    ASSERT_EQ(p->SetLoadPercent(100), XRES_OK);
    std::vector<TRef<IObject>> keys;
    for (int32_t i = 0; i < 5; ++i) {
        keys.push_back(MakeKey(i, i % 2, "abcde"[i]));
        TRef<IObject> v = MakeItem(i, "ABCDE"[i]);
        (void)Put(p.Get(), keys.back().Get(), v.Get());
    }
    // The comparator joins every key of equal hash: 2 entries (hash 0 and hash 1) remain.
    ASSERT_EQ(p->Count(), 2);
    TRef<ISmartHash> pClone = p->CloneHash();
    ASSERT_TRUE(pClone);
    EXPECT_NE(pClone.Get(), p.Get());
    EXPECT_EQ(pClone->Count(), 2);
    EXPECT_EQ(Walk(pClone.Get()), Walk(p.Get()));
    EXPECT_EQ(Walk(pClone.Get(), false), Walk(p.Get(), false));
    EXPECT_EQ(Impl(pClone.Get())->BucketCount(), Impl(p.Get())->BucketCount());
    EXPECT_EQ(Impl(pClone.Get())->LoadPercent(), 100);
    EXPECT_EQ(keys[0]->RefCount(), 3) << "the caller, the hash and the clone";
    // The clone has the comparator: any key of hash 0 finds the entry.
    EXPECT_TRUE(pClone->ContainsKey(keys[2].Get()));
    // Changes on either side stay there.
    EXPECT_TRUE(pClone->Remove(keys[0].Get()));
    EXPECT_EQ(pClone->Count(), 1);
    EXPECT_EQ(p->Count(), 2);
    EXPECT_EQ(pClone->Clear(), XRES_OK);
    EXPECT_EQ(p->Count(), 2);
    EXPECT_EQ(keys[0]->RefCount(), 2);
    pClone = nullptr;
    EXPECT_EQ(pComparator->RefCount(), 2) << "the clone released its comparator reference";
}

TEST_F(SmartHashTest, CloneOfAnUnusedHashTakesItsInitialSize) {
    TRef<ISmartHash> p = NewHash();
    ASSERT_EQ(p->SetInitialSize(32), XRES_OK);
    TRef<ISmartHash> pClone = p->CloneHash();
    ASSERT_TRUE(pClone);
    EXPECT_EQ(Impl(pClone.Get())->BucketCount(), 0);
    EXPECT_EQ(pClone->Count(), 0);
    EXPECT_FALSE(pClone->ContainsKey(nullptr));
    EXPECT_EQ(Impl(pClone.Get())->BucketCount(), 32);
    EXPECT_EQ(Impl(p.Get())->BucketCount(), 0) << "the source was not touched";
}

// ---- the enumerator -----------------------------------------------------------------------------

TEST_F(SmartHashTest, EnumeratorBasics) {
    TRef<ISmartHash> p = NewHash();
    TRef<IObject> k1 = MakeKey(1, 1, 'a'), k2 = MakeKey(2, 2, 'b');
    TRef<IObject> v1 = MakeItem(1, 'A'), v2 = MakeItem(2, 'B');
    (void)Put(p.Get(), k1.Get(), v1.Get());
    (void)Put(p.Get(), k2.Get(), v2.Get());

    TRef<ISmartHashEnumerator> pEnum;
    p->GetEnumerator(pEnum.Receive());
    ASSERT_TRUE(pEnum);
    EXPECT_EQ(pEnum->QueryInterface(IID_SmartHashEnumerator), static_cast<IObject*>(pEnum.Get()));
    EXPECT_EQ(pEnum->QueryInterface(IID_SmartHashEnumerator2), static_cast<IObject*>(pEnum.Get()));
    EXPECT_EQ(pEnum->QueryInterface(IID_Object), static_cast<IObject*>(pEnum.Get()));
    EXPECT_EQ(pEnum->Current(), nullptr) << "a fresh enumerator has no current node";
    EXPECT_EQ(pEnum->RemoveCurrent(), XRES_NOTREADY);
    IObject* pOut = reinterpret_cast<IObject*>(1);
    pEnum->GetCurrentKey(&pOut);
    EXPECT_EQ(pOut, nullptr);

    ASSERT_TRUE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->Current(), k1.Get()) << "slot 10 walks the keys";
    pEnum->GetCurrentKey(&pOut);
    EXPECT_EQ(pOut, k1.Get());
    pEnum->GetCurrentValue(&pOut);
    EXPECT_EQ(pOut, v1.Get());
    ASSERT_TRUE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->Current(), k2.Get());
    EXPECT_FALSE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->Current(), nullptr);
    EXPECT_FALSE(pEnum->MoveNext()) << "no restart after the end";
    EXPECT_EQ(k1->RefCount(), 2) << "GetCurrent lends, it adds nothing";

    EXPECT_EQ(Walk(p.Get(), false), "AB") << "slot 12 walks the values";
    EXPECT_EQ(Walk(NewHash().Get()), "") << "a hash without buckets";
}

TEST_F(SmartHashTest, EnumeratorAsIEnumerator) {
    TRef<ISmartHash> p = NewHash();
    TRef<IObject> k1 = MakeKey(1, 1, 'a'), k2 = MakeKey(2, 2, 'b');
    (void)Put(p.Get(), k1.Get(), nullptr);
    (void)Put(p.Get(), k2.Get(), nullptr);
    TRef<ISmartHashEnumerator> pEnum;
    p->GetEnumerator(pEnum.Receive());
    TRef<IEnumerator> pAsEnum = QueryRef<IEnumerator>(pEnum.Get());
    ASSERT_TRUE(pAsEnum);
    EXPECT_EQ(pAsEnum->QueryInterface(IID_SmartHashEnumerator), static_cast<IObject*>(pEnum.Get()));
    std::string s;
    while (pAsEnum->MoveNext()) s += NameOf(pAsEnum->Current());
    EXPECT_EQ(s, "ab");
    EXPECT_EQ(pAsEnum->MovePrev(), XRES_NOTIMPL);
    EXPECT_EQ(pAsEnum->Reset(), XRES_OK);
    ASSERT_TRUE(pAsEnum->MoveNext()) << "Reset starts the walk again";
    EXPECT_EQ(pAsEnum->Current(), k1.Get());
}

TEST_F(SmartHashTest, RemoveCurrentGoesOnWithTheFollower) {
    // Bucket 3 holds a, b, c (hashes 3, 11, 19); bucket 5 holds d.
    struct SCase {
        const char* szWhat;
        std::string remove;  // names removed through the enumerator as they come up
        std::string seen;    // every name the walk yields
        std::string left;
    };
    const SCase kCases[] = {
        {"the head of a bucket", "a", "abcd", "bcd"},
        {"the middle of a chain", "b", "abcd", "acd"},
        {"the end of a chain", "c", "abcd", "abd"},
        {"a whole chain", "abc", "abcd", "d"},
        {"everything", "abcd", "abcd", ""},
        {"a lone bucket", "d", "abcd", "abc"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartHash> p = NewHash();
        std::vector<TRef<IObject>> keys = {MakeKey(0, 3, 'a'), MakeKey(1, 11, 'b'), MakeKey(2, 19, 'c'),
                                           MakeKey(3, 5, 'd')};
        for (const TRef<IObject>& k : keys) (void)Put(p.Get(), k.Get(), k.Get());
        TRef<ISmartHashEnumerator> pEnum;
        p->GetEnumerator(pEnum.Receive());
        std::string seen;
        while (pEnum->MoveNext()) {
            const char ch = NameOf(pEnum->Current());
            seen += ch;
            if (c.remove.find(ch) != std::string::npos) {
                EXPECT_EQ(pEnum->RemoveCurrent(), XRES_OK);
                EXPECT_EQ(pEnum->Current(), nullptr);
                EXPECT_EQ(pEnum->RemoveCurrent(), XRES_NOTREADY) << "nothing is current after a removal";
            }
        }
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(Walk(p.Get()), c.left);
        EXPECT_EQ(p->Count(), int32_t(c.left.size()));
        for (const TRef<IObject>& k : keys) {
            const bool bLeft = c.left.find(NameOf(k.Get())) != std::string::npos;
            EXPECT_EQ(k->RefCount(), bLeft ? 3 : 1) << "a removed key and value were released once";
        }
    }
}

TEST_F(SmartHashTest, ChangesBehindAnEnumeratorAreSafe) {
    // Removing, clearing or growing the hash while an enumerator walks it changes what the walk
    // sees, but the enumerator never touches a freed node: it hears of every unlinked node.
    struct SCase {
        const char* szWhat;
        std::function<void(ISmartHash*, std::vector<TRef<IObject>>&)> change;  // run when 'b' is current
        std::string rest;  // what the walk yields after the change
    };
    const SCase kCases[] = {
        {"remove the current node", [](ISmartHash* p, auto& keys) { EXPECT_TRUE(p->Remove(keys[1].Get())); }, "cd"},
        {"remove the next node", [](ISmartHash* p, auto& keys) { EXPECT_TRUE(p->Remove(keys[2].Get())); }, "d"},
        {"remove current then next",
         [](ISmartHash* p, auto& keys) {
             EXPECT_TRUE(p->Remove(keys[1].Get()));
             EXPECT_TRUE(p->Remove(keys[2].Get()));
         },
         "d"},
        {"clear", [](ISmartHash* p, auto&) { EXPECT_EQ(p->Clear(), XRES_OK); }, ""},
        {"put into a later bucket",
         [](ISmartHash* p, auto& keys) {
             keys.push_back(MakeKey(9, 6, 'e'));
             p->Put(nullptr, keys.back().Get(), nullptr);
         },
         "cde"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<ISmartHash> p = NewHash();
        std::vector<TRef<IObject>> keys = {MakeKey(0, 3, 'a'), MakeKey(1, 11, 'b'), MakeKey(2, 19, 'c'),
                                           MakeKey(3, 5, 'd')};
        for (const TRef<IObject>& k : keys) (void)Put(p.Get(), k.Get(), nullptr);
        TRef<ISmartHashEnumerator> pEnum;
        p->GetEnumerator(pEnum.Receive());
        ASSERT_TRUE(pEnum->MoveNext());
        ASSERT_TRUE(pEnum->MoveNext());
        ASSERT_EQ(NameOf(pEnum->Current()), 'b');
        c.change(p.Get(), keys);
        std::string rest;
        while (pEnum->MoveNext()) rest += NameOf(pEnum->Current());
        EXPECT_EQ(rest, c.rest);
    }
}

TEST_F(SmartHashTest, GrowthBehindAnEnumeratorNeitherCrashesNorLoops) {
    TRef<ISmartHash> p = NewHash();
    std::vector<TRef<IObject>> keys;
    for (int32_t i = 0; i < 6; ++i) {
        keys.push_back(MakeKey(i, i, char('a' + i)));
        (void)Put(p.Get(), keys.back().Get(), nullptr);
    }
    TRef<ISmartHashEnumerator> pEnum;
    p->GetEnumerator(pEnum.Receive());
    ASSERT_TRUE(pEnum->MoveNext());
    // Grow to 64 buckets behind the walk.
    for (int32_t i = 6; i < 40; ++i) {
        keys.push_back(MakeKey(i, i, 'x'));
        (void)Put(p.Get(), keys.back().Get(), nullptr);
    }
    ASSERT_EQ(Impl(p.Get())->BucketCount(), 64);
    int32_t nSteps = 0;
    while (pEnum->MoveNext() && nSteps < 1000) ++nSteps;
    EXPECT_LT(nSteps, 40) << "the walk ends";
    // A removal through the enumerator after a growth unlinks the right node and loses no other.
    TRef<ISmartHashEnumerator> pWalk;
    p->GetEnumerator(pWalk.Receive());
    ASSERT_TRUE(pWalk->MoveNext());
    for (int32_t i = 40; i < 60; ++i) {
        keys.push_back(MakeKey(i, i, 'y'));
        (void)Put(p.Get(), keys.back().Get(), nullptr);
    }
    IObject* pRemoved = pWalk->Current();
    ASSERT_EQ(pWalk->RemoveCurrent(), XRES_OK);
    EXPECT_EQ(p->Count(), 59);
    for (const TRef<IObject>& k : keys) EXPECT_EQ(p->ContainsKey(k.Get()), k.Get() != pRemoved);
}

TEST_F(SmartHashTest, EnumeratorKeepsTheHashAlive) {
    TRef<ISmartHash> p = NewHash();
    TRef<IObject> k = MakeItem(1, 'k');
    (void)Put(p.Get(), k.Get(), nullptr);
    TRef<ISmartHashEnumerator> pEnum;
    p->GetEnumerator(pEnum.Receive());
    p = nullptr;
    ASSERT_TRUE(pEnum->MoveNext());
    EXPECT_EQ(pEnum->Current(), k.Get());
    EXPECT_EQ(pEnum->RemoveCurrent(), XRES_OK);
    EXPECT_EQ(k->RefCount(), 1);
    pEnum = nullptr;  // the hash goes with it; the fixture checks nothing is left
}

TEST_F(SmartHashTest, SeveralEnumeratorsHearOfEachOthersRemovals) {
    TRef<ISmartHash> p = NewHash();
    std::vector<TRef<IObject>> keys = {MakeKey(0, 3, 'a'), MakeKey(1, 11, 'b'), MakeKey(2, 19, 'c')};
    for (const TRef<IObject>& k : keys) (void)Put(p.Get(), k.Get(), nullptr);
    TRef<ISmartHashEnumerator> pFirst, pSecond;
    p->GetEnumerator(pFirst.Receive());
    p->GetEnumerator(pSecond.Receive());
    ASSERT_TRUE(pFirst->MoveNext());
    ASSERT_TRUE(pSecond->MoveNext());
    ASSERT_TRUE(pSecond->MoveNext());
    ASSERT_EQ(NameOf(pSecond->Current()), 'b');
    ASSERT_TRUE(pFirst->MoveNext());
    ASSERT_EQ(pFirst->RemoveCurrent(), XRES_OK);  // removes b under the second enumerator
    EXPECT_EQ(pSecond->Current(), nullptr);
    ASSERT_TRUE(pSecond->MoveNext());
    EXPECT_EQ(NameOf(pSecond->Current()), 'c');
    ASSERT_TRUE(pFirst->MoveNext());
    EXPECT_EQ(NameOf(pFirst->Current()), 'c');
}

}  // namespace
