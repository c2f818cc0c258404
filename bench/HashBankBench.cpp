// HashBankBench.cpp: the hash bank's Put and Get against std::unordered_map on the same key objects, both
// plain and doing the same work as the bank (a lock per call, counted keys and values, the same hash).
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/HashBank.h"
#include "core/SmartSortedList.h"
#include "kernel/Arith.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"

namespace {

// The bank is a kernel class: one kernel for the whole run, built on first use and left to the end
// of the process (its threads stop with it).
class CBenchKernel {
public:
    CBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

void EnsureKernel() {
    static CBenchKernel* s_pKernel = new CBenchKernel();  // never destroyed: lives as long as the process
    (void)s_pKernel;
}

// A key object holding a number, as the boxed integers do.
class INumberKey : public IObject {
public:
    static constexpr InterfaceId kIid = 0x7E570002;  // private to this benchmark
    virtual int64_t Number() = 0;
};

class CNumberKey final : public TObject<INumberKey> {
public:
    explicit CNumberKey(int64_t n) : m_n(n) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == INumberKey::kIid || nId == IID_Object ? Iface<INumberKey>() : nullptr;
    }
    int64_t Number() override { return m_n; }

private:
    int64_t m_n;
};

// Orders number keys ascending and hashes them with the program's pointer hash, as the 64-bit
// integer comparator does. The keys are read through a typed pointer: every key here is ours.
class CNumberComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object ? Iface<IKeyComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        const int64_t a = static_cast<INumberKey*>(pA)->Number(), b = static_cast<INumberKey*>(pB)->Number();
        return a < b ? 1 : (a == b ? 0 : -1);
    }
    int64_t GetHash(IObject* pA) override {
        const int64_t n = static_cast<INumberKey*>(pA)->Number();
        return int64_t(HashPointer(reinterpret_cast<const void*>(n)));
    }
};

// nCount key objects with distinct numbers spread over 2^40 (i times an odd constant, modulo 2^40,
// is one-to-one), and one value object shared by every entry.
struct SKeySet {
    std::vector<TRef<IObject>> vKeys;
    std::vector<int64_t> vNumbers;
    TRef<IObject> pValue;
};

const SKeySet& Keys(int64_t nCount) {
    static std::unordered_map<int64_t, SKeySet>* s_pSets = new std::unordered_map<int64_t, SKeySet>();
    SKeySet& rSet = (*s_pSets)[nCount];
    if (rSet.vKeys.empty()) {
        constexpr uint64_t kMask = (uint64_t(1) << 40) - 1;
        for (int64_t i = 0; i < nCount; ++i) {
            const int64_t n = int64_t((uint64_t(i) * 0x9E3779B97F4A7C15ull) & kMask);
            rSet.vNumbers.push_back(n);
            rSet.vKeys.push_back(TRef<IObject>(static_cast<INumberKey*>(new CNumberKey(n))));
        }
        rSet.pValue = TRef<IObject>(static_cast<INumberKey*>(new CNumberKey(-1)));
    }
    return rSet;
}

enum EKeyMode : int64_t { EKeys_Address = 0, EKeys_Number = 1 };

TRef<IOrlimSmartHashBank> NewBank(int64_t nMode) {
    TRef<IOrlimSmartHashBank> pBank;
    TRef<IKeyComparator> pComparator;
    if (nMode == EKeys_Number) pComparator = TRef<IKeyComparator>(static_cast<IKeyComparator*>(new CNumberComparator()));
    CreateSmartHashBank(pBank.Receive(), pComparator.Get(), 0);
    return pBank;
}

// Args: key count, key mode (0 addresses with the default comparator, 1 numbers with a comparator).
void BM_HashBankPut(benchmark::State& state) {
    EnsureKernel();
    const SKeySet& rSet = Keys(state.range(0));
    for (auto _ : state) {
        TRef<IOrlimSmartHashBank> pBank = NewBank(state.range(1));
        IBankWriter* pWriter = pBank->Writer();
        for (const TRef<IObject>& pKey : rSet.vKeys) benchmark::DoNotOptimize(pWriter->Put(pKey.Get(), rSet.pValue.Get()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapPut(benchmark::State& state) {
    EnsureKernel();
    const SKeySet& rSet = Keys(state.range(0));
    for (auto _ : state) {
        if (state.range(1) == EKeys_Number) {
            std::unordered_map<int64_t, TRef<IObject>> map;
            for (size_t i = 0; i < rSet.vKeys.size(); ++i) map[rSet.vNumbers[i]] = rSet.pValue;
            benchmark::DoNotOptimize(map.size());
        } else {
            std::unordered_map<IObject*, TRef<IObject>> map;
            for (const TRef<IObject>& pKey : rSet.vKeys) map[pKey.Get()] = rSet.pValue;
            benchmark::DoNotOptimize(map.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each lookup returns the value with a reference added, as the bank's Get does.
void BM_HashBankGet(benchmark::State& state) {
    EnsureKernel();
    const SKeySet& rSet = Keys(state.range(0));
    TRef<IOrlimSmartHashBank> pBank = NewBank(state.range(1));
    for (const TRef<IObject>& pKey : rSet.vKeys) (void)pBank->Writer()->Put(pKey.Get(), rSet.pValue.Get());
    IBankReader* pReader = pBank->Reader();
    for (auto _ : state) {
        for (const TRef<IObject>& pKey : rSet.vKeys) {
            TRef<IObject> pOut;
            pReader->Get(pOut.Receive(), pKey.Get());
            benchmark::DoNotOptimize(pOut.Get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapGet(benchmark::State& state) {
    EnsureKernel();
    const SKeySet& rSet = Keys(state.range(0));
    std::unordered_map<int64_t, TRef<IObject>> numbers;
    std::unordered_map<IObject*, TRef<IObject>> addresses;
    for (size_t i = 0; i < rSet.vKeys.size(); ++i) {
        numbers[rSet.vNumbers[i]] = rSet.pValue;
        addresses[rSet.vKeys[i].Get()] = rSet.pValue;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < rSet.vKeys.size(); ++i) {
            TRef<IObject> pOut;
            if (state.range(1) == EKeys_Number) {
                auto it = numbers.find(rSet.vNumbers[i]);
                if (it != numbers.end()) pOut = it->second;
            } else {
                auto it = addresses.find(rSet.vKeys[i].Get());
                if (it != addresses.end()) pOut = it->second;
            }
            benchmark::DoNotOptimize(pOut.Get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}


// The like-for-like peer: a std::unordered_map that does what the bank does on every call. It takes
// a lock per call, holds a counted reference to each key and value (a Put adds both, a replaced
// pair is released), and hashes and compares the keys through the same comparator object as the
// bank, so the only difference left is the container itself.
class CLockedObjectMap {
public:
    explicit CLockedObjectMap(TRef<IKeyComparator> pComparator)
        : m_pComparator(std::move(pComparator)),
          m_Map(16, SHash{m_pComparator.Get()}, SEqual{m_pComparator.Get()}) {}

    // 1 when the key was present (its key and value replaced), 0 when added.
    int32_t Put(IObject* pKey, IObject* pValue) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto [it, bAdded] = m_Map.try_emplace(TRef<IObject>(pKey), TRef<IObject>(pValue));
        if (bAdded) return 0;
        // The stored key object is replaced by the new one, as the bank does; the node keeps its
        // place because the two keys compare equal.
        const_cast<TRef<IObject>&>(it->first) = TRef<IObject>(pKey);
        it->second = TRef<IObject>(pValue);
        return 1;
    }

    // The value with a reference added, or null.
    void Get(IObject** ppValue, IObject* pKey) {
        *ppValue = nullptr;
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Map.find(TRef<IObject>(pKey));
        if (it != m_Map.end()) *ppValue = TRef<IObject>(it->second).Detach();
    }

private:
    struct SHash {
        IKeyComparator* pComparator;
        size_t operator()(const TRef<IObject>& p) const { return size_t(pComparator->GetHash(p.Get())); }
    };
    struct SEqual {
        IKeyComparator* pComparator;
        bool operator()(const TRef<IObject>& a, const TRef<IObject>& b) const {
            return pComparator->Compare(a.Get(), b.Get()) == 0;
        }
    };

    TRef<IKeyComparator> m_pComparator;
    std::mutex m_Mutex;
    std::unordered_map<TRef<IObject>, TRef<IObject>, SHash, SEqual> m_Map;
};

TRef<IKeyComparator> PeerComparator(int64_t nMode) {
    if (nMode == EKeys_Number) return TRef<IKeyComparator>(static_cast<IKeyComparator*>(new CNumberComparator()));
    return CreateDefaultKeyComparator();
}

void BM_LockedMapPut(benchmark::State& state) {
    EnsureKernel();
    const SKeySet& rSet = Keys(state.range(0));
    TRef<IKeyComparator> pComparator = PeerComparator(state.range(1));
    for (auto _ : state) {
        CLockedObjectMap map(pComparator);
        for (const TRef<IObject>& pKey : rSet.vKeys) benchmark::DoNotOptimize(map.Put(pKey.Get(), rSet.pValue.Get()));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LockedMapGet(benchmark::State& state) {
    EnsureKernel();
    const SKeySet& rSet = Keys(state.range(0));
    CLockedObjectMap map(PeerComparator(state.range(1)));
    for (const TRef<IObject>& pKey : rSet.vKeys) (void)map.Put(pKey.Get(), rSet.pValue.Get());
    for (auto _ : state) {
        for (const TRef<IObject>& pKey : rSet.vKeys) {
            TRef<IObject> pOut;
            map.Get(pOut.Receive(), pKey.Get());
            benchmark::DoNotOptimize(pOut.Get());
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void KeyArgs(benchmark::internal::Benchmark* pBench) {
    for (int64_t nMode : {EKeys_Address, EKeys_Number}) {
        for (int64_t nCount : {int64_t(1000), int64_t(100000)}) pBench->Args({nCount, nMode});
    }
}

}  // namespace

BENCHMARK(BM_HashBankPut)->Apply(KeyArgs);
BENCHMARK(BM_UnorderedMapPut)->Apply(KeyArgs);
BENCHMARK(BM_HashBankGet)->Apply(KeyArgs);
BENCHMARK(BM_UnorderedMapGet)->Apply(KeyArgs);
BENCHMARK(BM_LockedMapPut)->Apply(KeyArgs);
BENCHMARK(BM_LockedMapGet)->Apply(KeyArgs);

// The goal is the like-for-like map; the plain map shows what the locks, the counted references
// and the comparator's calls cost on their own.
QF_BENCH_PAIR(BM_HashBankPut, BM_LockedMapPut);
QF_BENCH_PAIR(BM_HashBankGet, BM_LockedMapGet);
QF_BENCH_PAIR(BM_HashBankPut, BM_UnorderedMapPut);
QF_BENCH_PAIR(BM_HashBankGet, BM_UnorderedMapGet);
