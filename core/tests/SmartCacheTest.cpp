// SmartCacheTest.cpp: the smart cache's eviction orders, notices, snapshots, clones and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimSmartCache.h"
#include "core/tests/SmartTestItems.h"
#include "kernel/IClassInfo.h"
#include "kernel/IGlobalTimer.h"

using namespace smarttest;

namespace {

// A cached value with a weight, counting the cache's notices.
class CCacheValue final : public TObject<ICacheItem> {
public:
    CCacheValue(char chName, int32_t nWeight) noexcept : m_chName(chName), m_nWeight(nWeight) { g_nLiveItems.fetch_add(1); }
    ~CCacheValue() override { g_nLiveItems.fetch_sub(1); }
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_CacheItem || nId == IID_Object) ? Iface<ICacheItem>() : nullptr;
    }
    bool IsPinned() override {
        ++m_nPinnedAsked;
        return false;
    }
    int32_t GetWeight() override { return m_nWeight; }
    int32_t OnCacheRelease() override {
        ++m_nReleases;
        return XRES_OK;
    }

    char m_chName;
    int32_t m_nWeight;
    std::atomic<int32_t> m_nReleases{0};
    std::atomic<int32_t> m_nPinnedAsked{0};
};

// Records the names of the values it is told were evicted.
class COwner final : public TObject<ICacheOwner> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<ICacheOwner>() : nullptr; }
    void OnCacheEvict(IObject* pValue) override {
        CCacheValue* p = static_cast<CCacheValue*>(QueryAs<ICacheItem>(pValue));
        m_sEvicted += p ? p->m_chName : '?';
    }
    std::string m_sEvicted;
};

class SmartCacheTest : public SmartContainerTest {
protected:
    void SetUp() override {
        SmartContainerTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pClock));
    }
    void TearDown() override {
        for (TRef<IObject>& r : m_Keys) r = nullptr;
        for (TRef<CCacheValue>& r : m_Values) r = nullptr;
        m_pClock = nullptr;
        SmartContainerTest::TearDown();
    }
    // A cache with keys compared by value.
    TRef<IOrlimSmartCache> NewCache(int32_t nCapacity = 128) {
        TRef<IOrlimSmartCache> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the cache class is not bound";
        if (!p) return p;
        EXPECT_EQ(p->SetComparator(MakeComparator().Get()), XRES_OK);
        EXPECT_EQ(p->SetCapacity(nCapacity), XRES_OK);
        return p;
    }
    IObject* Key(char ch) {
        TRef<IObject>& r = m_Keys[uint8_t(ch)];
        if (!r) r = MakeItem(ch, ch);
        return r.Get();
    }
    // The value of key ch (upper case), weight 1 unless made before with another weight.
    CCacheValue* Value(char ch, int32_t nWeight = 1) {
        TRef<CCacheValue>& r = m_Values[uint8_t(ch)];
        if (!r) r = TRef<CCacheValue>(new CCacheValue(char(ch - 'a' + 'A'), nWeight));
        return r.Get();
    }
    // Waits until the clock has moved on, so the next use gets a later stamp than the last one.
    void Tick() {
        const int64_t t0 = m_pClock->GetTime();
        for (int32_t i = 0; i < 10000000 && m_pClock->GetTime() < t0 + 2; ++i) {
        }
    }
    void Put(IOrlimSmartCache* p, char ch) {
        Tick();
        EXPECT_EQ(p->Writer()->Put(Key(ch), static_cast<ICacheItem*>(Value(ch))), XRES_OK);
    }
    void Use(IOrlimSmartCache* p, char ch) {
        Tick();
        TRef<IObject> pValue;
        p->Reader()->Get(pValue.Receive(), Key(ch));
        EXPECT_TRUE(pValue);
    }
    static std::string Keys(IOrlimSmartCache* p) {
        TRef<IEnumerator> pEnum;
        p->GetKeyEnumerator(pEnum.Receive());
        return Letters(pEnum.Get());
    }

    TRef<IGlobalTimer> m_pClock;
    TRef<IObject> m_Keys[256];
    TRef<CCacheValue> m_Values[256];
};

// Each row runs a script of puts (lower case) and uses ('+' then the key) on a cache of the given
// capacity and order, and checks the keys left and the evictions the owner heard of, in order.
struct SEvictionCase {
    const char* szWhat;
    int32_t nCapacity;
    int32_t nOrder;  // -1: the default order
    const char* szScript;
    const char* szKeysAfter;
    const char* szEvicted;
};

TEST_F(SmartCacheTest, EvictsInTheEvictionOrder) {
    const SEvictionCase kCases[] = {
        // Four entries over a capacity of 3: the total may exceed it by the entry just added.
        {"least recent keeps one over", 3, -1, "abcd", "abcd", ""},
        {"least recent evicts the oldest", 3, -1, "abcde", "bcde", "A"},
        // The use of a changes its stamp but not its place at the heap's top.
        {"a use does not move the heap", 2, -1, "ab+acd", "bcd", "A"},
        {"several evictions", 1, ECacheEvictionOrder_LeastRecent, "abcde", "de", "ABC"},
        // Least used: a and b were used, c was not; d, new and unused, sifted to the top when it
        // went in, so it is the first to go when e arrives.
        {"least used takes the unused", 3, ECacheEvictionOrder_LeastUsed, "abc+a+b+bde", "abce", "D"},
        // Puts of an existing key count as uses: a, put three times, stays; each new entry has
        // just been sifted over the unused b and is the next to go.
        {"put of an existing key is a use", 2, ECacheEvictionOrder_LeastUsed, "abaacde", "abe", "CD"},
    };
    for (const SEvictionCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimSmartCache> p = NewCache(c.nCapacity);
        TRef<COwner> pOwner(new COwner());
        EXPECT_EQ(p->SetOwner(pOwner.Get()), XRES_OK);
        if (c.nOrder >= 0) {
            EXPECT_EQ(p->SetEvictionOrder(c.nOrder), XRES_OK);
        }
        for (const char* s = c.szScript; *s; ++s) {
            if (*s == '+') {
                Use(p.Get(), *++s);
            } else {
                Put(p.Get(), *s);
            }
        }
        EXPECT_EQ(Keys(p.Get()), c.szKeysAfter);
        EXPECT_EQ(pOwner->m_sEvicted, c.szEvicted);
        EXPECT_EQ(p->Count(), int32_t(std::strlen(c.szKeysAfter)));
        for (TRef<CCacheValue>& r : m_Values) r = nullptr;
    }
}

TEST_F(SmartCacheTest, EvictionComparatorOrdersByValue) {
    TRef<IOrlimSmartCache> p = NewCache(2);
    // Values compared by their number: the one that sorts last (the largest) goes first.
    EXPECT_EQ(p->SetEvictionComparator(MakeComparator().Get()), XRES_OK);
    TRef<IObject> p5 = MakeItem(5), p9 = MakeItem(9), p1 = MakeItem(1), p3 = MakeItem(3);
    EXPECT_EQ(p->Writer()->Put(Key('a'), p5.Get()), XRES_OK);
    EXPECT_EQ(p->Writer()->Put(Key('b'), p9.Get()), XRES_OK);
    EXPECT_EQ(p->Writer()->Put(Key('c'), p1.Get()), XRES_OK);
    EXPECT_EQ(p->Writer()->Put(Key('d'), p3.Get()), XRES_OK);
    EXPECT_EQ(Keys(p.Get()), "acd");
}

TEST_F(SmartCacheTest, PutOfAnExistingKeyReplacesTheValueOnly) {
    TRef<IOrlimSmartCache> p = NewCache(1);
    TRef<COwner> pOwner(new COwner());
    EXPECT_EQ(p->SetOwner(pOwner.Get()), XRES_OK);
    Put(p.Get(), 'a');
    Put(p.Get(), 'b');  // weight 2 over capacity 1: allowed until the next new entry
    EXPECT_EQ(p->Writer()->Put(Key('b'), Value('z')), XRES_OK);
    EXPECT_EQ(p->Count(), 2);
    EXPECT_EQ(pOwner->m_sEvicted, "") << "replacing a value evicts nothing";
    TRef<IObject> pValue;
    p->Reader()->Get(pValue.Receive(), MakeItem('b').Get());
    EXPECT_EQ(pValue.Get(), static_cast<IObject*>(static_cast<ICacheItem*>(Value('z'))));
    TRef<IObject> pKey;
    p->FindKey(pKey.Receive(), MakeItem('b').Get());
    EXPECT_EQ(pKey.Get(), Key('b')) << "the stored key stays";
    EXPECT_EQ(Value('b')->RefCount(), 1) << "the replaced value was released";
}

TEST_F(SmartCacheTest, SetCapacityEvictsAndNotifies) {
    TRef<IOrlimSmartCache> p = NewCache();
    TRef<COwner> pOwner(new COwner());
    EXPECT_EQ(p->SetOwner(pOwner.Get()), XRES_OK);
    for (char ch : std::string("abc")) Put(p.Get(), ch);
    TRef<IObject> pPlain = MakeItem(7);
    EXPECT_EQ(p->Writer()->Put(Key('d'), pPlain.Get()), XRES_OK);  // a value without 704
    EXPECT_EQ(p->Writer()->Put(Key('e'), nullptr), XRES_OK);        // a null value weighs 1
    EXPECT_EQ(p->SetCapacity(-1), XRES_INVALIDARG);
    EXPECT_EQ(p->Count(), 5);
    EXPECT_EQ(p->SetCapacity(0), XRES_OK);
    EXPECT_EQ(p->Count(), 0);
    for (char ch : std::string("abc")) {
        EXPECT_EQ(Value(ch)->m_nReleases.load(), 1) << ch;
        EXPECT_EQ(Value(ch)->m_nPinnedAsked.load(), 1) << ch;
    }
    EXPECT_EQ(pOwner->m_sEvicted, "ABC?") << "the owner hears of every value, a null one excepted";
}

TEST_F(SmartCacheTest, WeightsCountAgainstTheCapacity) {
    TRef<IOrlimSmartCache> p = NewCache(5);
    Tick();
    EXPECT_EQ(p->Writer()->Put(Key('a'), Value('a', 3)), XRES_OK);
    Tick();
    EXPECT_EQ(p->Writer()->Put(Key('b'), Value('b', 3)), XRES_OK);  // 6 > 5 now
    Tick();
    EXPECT_EQ(p->Writer()->Put(Key('c'), Value('c', 1)), XRES_OK);  // evicts a, then adds c
    EXPECT_EQ(Keys(p.Get()), "bc");
    // Removing b takes its weight away: d (weight 4) fits beside c without evicting.
    EXPECT_EQ(p->Remove(Key('b')), XRES_OK);
    Tick();
    EXPECT_EQ(p->Writer()->Put(Key('d'), Value('d', 4)), XRES_OK);
    Tick();
    EXPECT_EQ(p->Writer()->Put(Key('e'), Value('e', 1)), XRES_OK);
    EXPECT_EQ(Keys(p.Get()), "cde");
    EXPECT_EQ(Value('b')->m_nReleases.load(), 0) << "a removal is not a notice";
}

TEST_F(SmartCacheTest, RefusedSettings) {
    TRef<IOrlimSmartCache> p = NewCache(3);
    for (char ch : std::string("abc")) Put(p.Get(), ch);
    EXPECT_EQ(p->SetEvictionOrder(2), XRES_INVALIDARG);
    EXPECT_EQ(p->SetEvictionOrder(-1), XRES_INVALIDARG);
    EXPECT_EQ(p->Remove(Key('x')), XRES_NOTFOUND);
    EXPECT_EQ(p->Count(), 3);
    // The order in force is still the default: the oldest goes.
    Put(p.Get(), 'd');
    Put(p.Get(), 'e');
    EXPECT_EQ(Keys(p.Get()), "bcde");
}

TEST_F(SmartCacheTest, RemovedEntriesAreNotEvictedLater) {
    TRef<IOrlimSmartCache> p = NewCache(2);
    TRef<COwner> pOwner(new COwner());
    EXPECT_EQ(p->SetOwner(pOwner.Get()), XRES_OK);
    Put(p.Get(), 'a');
    Put(p.Get(), 'b');
    EXPECT_EQ(p->Remove(MakeItem('a').Get()), XRES_OK);
    EXPECT_EQ(p->Count(), 1);
    Put(p.Get(), 'c');
    Put(p.Get(), 'd');
    Put(p.Get(), 'e');
    EXPECT_EQ(pOwner->m_sEvicted, "B");
    EXPECT_EQ(Keys(p.Get()), "cde");
    TRef<IObject> pGone;
    p->Reader()->Get(pGone.Receive(), Key('a'));
    EXPECT_FALSE(pGone);
}

TEST_F(SmartCacheTest, ClearSendsNoNoticeAndEmpties) {
    TRef<IOrlimSmartCache> p = NewCache(2);
    for (char ch : std::string("ab")) Put(p.Get(), ch);
    EXPECT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(p->Count(), 0);
    EXPECT_EQ(Value('a')->m_nReleases.load(), 0);
    EXPECT_EQ(Value('a')->RefCount(), 1) << "the cleared value was released";
    // The weight went with the entries: nothing is evicted for the new ones.
    Put(p.Get(), 'c');
    Put(p.Get(), 'd');
    Put(p.Get(), 'e');
    EXPECT_EQ(Keys(p.Get()), "cde");
}

// The names of the cached values an enumerator yields, '.' for a null value.
std::string ValueNames(IEnumerator* pEnumerator) {
    std::string s;
    while (pEnumerator->MoveNext()) {
        ICacheItem* p = QueryAs<ICacheItem>(pEnumerator->Current());
        s += p ? static_cast<CCacheValue*>(p)->m_chName : '.';
    }
    return s;
}

TEST_F(SmartCacheTest, EnumeratorsAreSnapshots) {
    TRef<IOrlimSmartCache> p = NewCache(3);
    for (char ch : std::string("abc")) Put(p.Get(), ch);
    TRef<IEnumerator> pKeys, pValues;
    p->GetKeyEnumerator(pKeys.Receive());
    p->GetValueEnumerator(pValues.Receive());
    ASSERT_TRUE(pKeys);
    EXPECT_EQ(pKeys->Current(), nullptr) << "a fresh enumerator stands before the first entry";
    // Evictions (whose items become spares for reuse), a removal and new entries.
    Put(p.Get(), 'd');
    Put(p.Get(), 'e');
    Put(p.Get(), 'f');
    EXPECT_EQ(p->Remove(Key('e')), XRES_OK);
    EXPECT_EQ(Keys(p.Get()), "cdf");
    EXPECT_EQ(Letters(pKeys.Get()), "abc");
    EXPECT_EQ(ValueNames(pValues.Get()), "ABC");
    EXPECT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(Letters(pKeys.Get()), "abc");
    EXPECT_EQ(pKeys->QueryInterface(IID_Enumerator2), pKeys->QueryInterface(IID_Enumerator));
}

TEST_F(SmartCacheTest, YieldedValueStaysAliveUntilTheCursorMoves) {
    TRef<IOrlimSmartCache> p = NewCache();
    TRef<IObject> pOnly = MakeItem(1, 'v');
    EXPECT_EQ(p->Writer()->Put(Key('a'), pOnly.Get()), XRES_OK);
    CTestItem* pRaw = AsItem(pOnly.Get());
    pOnly = nullptr;  // the cache holds the only reference now
    TRef<IEnumerator> pValues;
    p->GetValueEnumerator(pValues.Receive());
    ASSERT_TRUE(pValues->MoveNext());
    IObject* pYielded = pValues->Current();
    EXPECT_EQ(pYielded, static_cast<IObject*>(pRaw));
    const int32_t nLive = g_nLiveItems.load();
    // Replacing the value in place would destroy it while the borrowed pointer is in use.
    EXPECT_EQ(p->Writer()->Put(Key('a'), nullptr), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), nLive);
    EXPECT_EQ(AsItem(pYielded)->m_chName, 'v');
    EXPECT_FALSE(pValues->MoveNext());
    EXPECT_EQ(g_nLiveItems.load(), nLive - 1);
}

TEST_F(SmartCacheTest, ClonesAreIndependentButShareEntries) {
    TRef<IOrlimSmartCache> p = NewCache(3);
    TRef<COwner> pOwner(new COwner());
    EXPECT_EQ(p->SetOwner(pOwner.Get()), XRES_OK);
    for (char ch : std::string("abc")) Put(p.Get(), ch);
    TRef<IOrlimSmartCache> pClone;
    {
        TRef<IObject> pObject;
        p->Clone(pObject.Receive());
        pClone = QueryRef<IOrlimSmartCache>(pObject.Get());
    }
    ASSERT_TRUE(pClone);
    EXPECT_EQ(Keys(pClone.Get()), "abc");
    Put(pClone.Get(), 'd');
    Put(pClone.Get(), 'e');  // the clone has the same capacity and order: a goes
    EXPECT_EQ(Keys(pClone.Get()), "bcde");
    EXPECT_EQ(pOwner->m_sEvicted, "A") << "the clone has the same owner";
    EXPECT_EQ(Keys(p.Get()), "abc");
    EXPECT_EQ(p->Remove(Key('b')), XRES_OK);
    EXPECT_EQ(Keys(pClone.Get()), "bcde");
    // A new value for an existing key is put into the shared entry: both caches see it.
    EXPECT_EQ(pClone->Writer()->Put(Key('c'), Value('z')), XRES_OK);
    TRef<IObject> pValue;
    p->Reader()->Get(pValue.Receive(), Key('c'));
    EXPECT_EQ(pValue.Get(), static_cast<IObject*>(static_cast<ICacheItem*>(Value('z'))));
}

TEST_F(SmartCacheTest, ValuesHearOnceWhenTheCacheDies) {
    {
        TRef<IOrlimSmartCache> p = NewCache(1);
        for (char ch : std::string("ab")) Put(p.Get(), ch);
        {
            // An enumerator holds the store; the next change moves the cache to a copy. The old
            // store, handed over, must not tell the values that still live in the cache.
            TRef<IEnumerator> pKeys;
            p->GetKeyEnumerator(pKeys.Receive());
            Put(p.Get(), 'c');
        }
        EXPECT_EQ(Value('a')->m_nReleases.load(), 1) << "evicted";
        EXPECT_EQ(Value('b')->m_nReleases.load(), 0) << "still cached";
    }
    EXPECT_EQ(Value('a')->m_nReleases.load(), 1);
    EXPECT_EQ(Value('b')->m_nReleases.load(), 1) << "the dying cache lets it go";
    EXPECT_EQ(Value('c')->m_nReleases.load(), 1);
}

TEST_F(SmartCacheTest, AnswersTheBankInterfaces) {
    TRef<IOrlimSmartCache> p = NewCache();
    IObject* pPrincipal = p->QueryInterface(IID_OrlimSmartCache);
    for (InterfaceId nId : {IID_OrlimSmartBank, IID_OrlimSmartBank2, IID_Cloneable, IID_Object}) {
        EXPECT_EQ(p->QueryInterface(nId), pPrincipal) << nId;
    }
    EXPECT_NE(p->Writer(), nullptr);
    EXPECT_NE(p->Reader(), nullptr);
    IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 107);
    EXPECT_STREQ(pInfo->GetClassName(), "OrlimSmartCache");
    EXPECT_EQ(pInfo->GetCreationId(), IID_OrlimSmartCache);
}

TEST_F(SmartCacheTest, DefaultKeysCompareByAddress) {
    TRef<IOrlimSmartCache> p;
    ASSERT_TRUE(CreateInstanceById(p));
    EXPECT_EQ(p->Writer()->Put(Key('a'), Value('a')), XRES_OK);
    TRef<IObject> pValue;
    p->Reader()->Get(pValue.Receive(), MakeItem('a').Get());
    EXPECT_FALSE(pValue) << "another object with the same value";
    p->Reader()->Get(pValue.Receive(), Key('a'));
    EXPECT_TRUE(pValue);
    EXPECT_EQ(p->SetComparator(MakeComparator().Get()), XRES_OK);
    p->Reader()->Get(pValue.Receive(), MakeItem('a').Get());
    EXPECT_TRUE(pValue);
}

TEST_F(SmartCacheTest, ReleasesEvictedValuesOutsideItsLock) {
    TRef<IOrlimSmartCache> p = NewCache(1);
    bool bRan = false, bOtherThread = false;
    {
        auto* pValue = new CTestItem(1);
        pValue->m_OnDestroy = [&](CTestItem*) {
            bRan = true;
            bOtherThread = RunsOnOtherThread([pCache = p] { (void)pCache->Count(); });
        };
        TRef<IObject> pHold(pValue);
        Tick();
        EXPECT_EQ(p->Writer()->Put(Key('a'), pValue), XRES_OK);
    }
    Put(p.Get(), 'b');
    Put(p.Get(), 'c');  // evicts a
    EXPECT_TRUE(bRan);
    EXPECT_TRUE(bOtherThread) << "the evicted value was released under the cache's lock";
}

// Threads put, read and remove keys of their own on one small cache while others enumerate;
// afterwards the cache is within its bounds and every value was let go or is still held.
TEST_F(SmartCacheTest, ConcurrentUseKeepsTheCacheConsistent) {
    TRef<IOrlimSmartCache> p = NewCache(32);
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
                TRef<IObject> pFound;
                p->Reader()->Get(pFound.Receive(), pKey.Get());
                if (pFound && ValueOf(pFound.Get()) != -nKey) bBroken = true;
                if (i % 3 == 0) (void)p->Remove(pKey.Get());
                if (i % 10 == 0) {
                    TRef<IEnumerator> pValues;
                    p->GetValueEnumerator(pValues.Receive());
                    int32_t n = 0;
                    while (pValues->MoveNext()) {
                        if (!pValues->Current()) bBroken = true;
                        ++n;
                    }
                    if (n > 32 + kThreads) bBroken = true;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bBroken);
    EXPECT_LE(p->Count(), 33);
    EXPECT_GE(p->Count(), 1);
    EXPECT_EQ(g_nLiveItems.load() - m_nItemsBefore, 2 * p->Count()) << "a key and a value per entry";
    EXPECT_EQ(p->Clear(), XRES_OK);
    EXPECT_EQ(g_nLiveItems.load(), m_nItemsBefore);
}

}  // namespace
