// MediaChainBench.cpp: samples pushed through the paired-sample allocator, an in-place filter and a
// transform filter, against a plain memcpy of the same bytes. The chain makes one copy (the
// allocator keeps each sample for the next one); the filters only look at the bytes, so the figure
// shows what the chain adds to that copy. The 1 KiB time per iteration is the time per sample.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/BenchPairs.h"
#include "media/MediaInPlaceBase.h"
#include "media/MediaTransformBase.h"
#include "media/PairedSampleAllocator.h"
#include "media/tests/MediaFakes.h"

using namespace mediatest;

namespace {

// The media services the filters need have no class in the program: the benchmark's kernel
// hands out the test fakes for them. Built on first use and kept to the end of the process.
CMediaKernelScope& MediaKernel() {
    static CMediaKernelScope* s_pKernel = [] {
        auto* p = new CMediaKernelScope();
        FakeMediaServices(*p);
        FakeAdapter(*p);
        return p;
    }();
    return *s_pKernel;
}

// Looks at the first and last byte, as a filter that checks its samples would.
class CTouchInPlace final : public CMediaInPlaceBase {
public:
    uint64_t m_nSeen = 0;

protected:
    int32_t ProcessInPlace(uint8_t* p, int32_t n, Time100ns, int32_t) override {
        m_nSeen += uint64_t(p[0]) + p[n - 1];
        return XRES_OK;
    }
};

class CPassTransform final : public CMediaTransformBase {
protected:
    int32_t ProcessSample(const uint8_t* p, int32_t n, Time100ns t, int32_t f) override { return DeliverDownstream(p, n, t, f); }
};

// Counts what reaches the end of the chain.
class CCountingSink final : public TObject<IMediaFilter> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_MediaFilter || nId == IID_MediaSampleSink ? Iface<IMediaFilter>() : nullptr;
    }
    int32_t SetInputType(IObject*) override { return XRES_OK; }
    int32_t Receive(const uint8_t* p, int32_t n, Time100ns, int32_t) override {
        m_nBytes += uint64_t(n);
        m_nLast = p[n - 1];
        return XRES_OK;
    }
    int32_t Stop() override { return XRES_OK; }
    int32_t GetBuffer(IRawBuffer**, int32_t, Time100ns*, int32_t*) override { return XRES_NOTIMPL; }
    int32_t Control(int32_t, void*) override { return XRES_NOTIMPL; }
    uint64_t m_nBytes = 0;
    uint8_t m_nLast = 0;
};

// The allocator at the head of the chain: each sample goes on into the in-place filter; the
// previous one (the allocator's copy) is checked against what was sent.
class CChainAllocator final : public CPairedSampleAllocator {
public:
    CChainAllocator(CCriticalSection* pLock, IMediaFilter* pNext) : CPairedSampleAllocator(pLock), m_pNext(pNext) {}
    uint64_t m_nCopiedBytes = 0;
    bool m_bCopiesMatch = true;
    uint8_t m_nExpectedFirst = 0;

protected:
    int32_t OnSample(const uint8_t* p, int32_t n, Time100ns t, int32_t f, const uint8_t* pPrev, int32_t nPrev, Time100ns,
                     int32_t) override {
        if (pPrev) {
            m_nCopiedBytes += uint64_t(nPrev);
            if (pPrev[0] != m_nExpectedFirst) m_bCopiesMatch = false;
        }
        m_nExpectedFirst = p[0];
        return m_pNext->Receive(p, n, t, f);
    }

private:
    IMediaFilter* m_pNext;
};

void BM_MediaChain(benchmark::State& state) {
    MediaKernel();
    const int32_t nSize = int32_t(state.range(0));
    CTouchInPlace* pInPlace = new CTouchInPlace;
    TRef<IMediaFilter> pInPlaceRef(pInPlace);
    CPassTransform* pTransform = new CPassTransform;
    TRef<IMediaBypassFilter> pTransformRef(pTransform);
    CCountingSink* pSink = new CCountingSink;
    TRef<IMediaFilter> pSinkRef(pSink);
    TRef<IMediaTypeObject> pType = CFakeMediaType::Make(int32_t(1));
    if (QueryAs<IMediaDownstreamLink>(pInPlaceRef.Get())->SetDownstream(pTransformRef.Get()) < 0 ||
        QueryAs<IMediaDownstreamLink>(pTransformRef.Get())->SetDownstream(pSink) < 0 ||
        pInPlaceRef->SetInputType(pType.Get()) < 0) {
        state.SkipWithError("the chain did not connect");
        return;
    }
    CCriticalSection lock;
    CChainAllocator allocator(&lock, pInPlaceRef.Get());
    std::vector<uint8_t> source(size_t(nSize), 0);
    uint8_t nTag = 0;
    for (auto _ : state) {
        source[0] = ++nTag;
        source[size_t(nSize - 1)] = nTag;
        if (allocator.Deliver(source.data(), nSize, 0, 0) < 0) {
            state.SkipWithError("a sample was refused");
            return;
        }
    }
    const uint64_t nExpected = uint64_t(state.iterations()) * uint64_t(nSize);
    // Every sample reached the end and every one but the last was copied, byte for byte at its start.
    if (pSink->m_nBytes != nExpected || allocator.m_nCopiedBytes != nExpected - uint64_t(nSize) ||
        !allocator.m_bCopiesMatch || pSink->m_nLast != nTag) {
        state.SkipWithError("the chain did not do the whole work");
    }
    benchmark::DoNotOptimize(pInPlace->m_nSeen);
    state.SetBytesProcessed(int64_t(nExpected));
    state.SetItemsProcessed(state.iterations());
}

void BM_MediaMemcpy(benchmark::State& state) {
    const size_t nSize = size_t(state.range(0));
    std::vector<uint8_t> source(nSize, 0), target(nSize, 0);
    uint8_t nTag = 0;
    for (auto _ : state) {
        source[0] = ++nTag;
        std::memcpy(target.data(), source.data(), nSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    if (target[0] != nTag) state.SkipWithError("the copy did not do the whole work");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(nSize));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MediaChain)->Arg(1024)->Arg(65536);
BENCHMARK(BM_MediaMemcpy)->Arg(1024)->Arg(65536);
QF_BENCH_PAIR(BM_MediaChain, BM_MediaMemcpy);
