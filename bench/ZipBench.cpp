// ZipBench.cpp: the zlib gateway's whole-buffer gzip compression and inflation against the same
// work done with plain zlib calls (one stream per call, output sized with deflateBound, inflated
// in 128-KiB steps into a growing vector).
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <zlib.h>

#include <string>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "files/IZLibServer.h"
#include "kernel/ClassRegistry.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "system/SystemRegistration.h"

namespace {

// Strings, buffers and the gateway are kernel objects: one kernel for the whole run, never destroyed.
class CZipBenchKernel {
public:
    CZipBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        RegisterFilesClasses();
        RegisterSystemClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

// Made on first use by the side that needs it; // another benchmark's kernel is used when one exists (the classes are bound into it all the same).
void EnsureKernel() {
    static const bool s_bReady = [] {
        if (g_pServices) {
            RegisterFilesClasses();
        } else {
            new CZipBenchKernel();  // never destroyed: lives as long as the process
        }
        return true;
    }();
    (void)s_bReady;
}

// A 4-MiB body of log-like text: compresses about tenfold, as HTTP bodies and log archives do.
const std::string& Body() {
    static const std::string s = [] {
        std::string r;
        for (int i = 0; r.size() < (4u << 20); ++i)
            r += "2026-12-12 18:00:" + std::to_string(i % 60) + " node " + std::to_string(i * 7919 % 1000) +
                 " answered request " + std::to_string(i) + " in " + std::to_string(i % 97) + " ms\n";
        r.resize(4u << 20);
        return r;
    }();
    return s;
}

std::string PlainGzip(const std::string& sIn) {
    z_stream s{};
    if (deflateInit2(&s, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&s, uLong(sIn.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sIn.data()));
    s.avail_in = uInt(sIn.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    const int nCode = deflate(&s, Z_FINISH);
    out.resize(nCode == Z_STREAM_END ? s.total_out : 0);
    deflateEnd(&s);
    return out;
}

TRef<IOrlimDataBuffer> Buffer(const std::string& s) {
    TRef<IOrlimDataBuffer> p;
    if (CreateInstanceById(p))
        (void)p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())});
    return p;
}

void BM_ZLibServerGzip(benchmark::State& state) {
    EnsureKernel();
    TRef<IZLibServer> pZ;
    if (!CreateInstanceById(pZ)) return state.SkipWithError("no zlib gateway");
    TRef<IOrlimDataBuffer> pIn = Buffer(Body());
    for (auto _ : state) {
        TRef<IOrlimDataBuffer> pOut;
        if (pZ->CompressStream(pOut.Receive(), pIn.Get(), EZLibMode_GZip) != Z_OK) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(pOut->GetSize());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Body().size()));
}

void BM_PlainZlibGzip(benchmark::State& state) {
    for (auto _ : state) {
        std::string out = PlainGzip(Body());
        if (out.empty()) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Body().size()));
}

void BM_ZLibServerGunzip(benchmark::State& state) {
    EnsureKernel();
    TRef<IZLibServer> pZ;
    if (!CreateInstanceById(pZ)) return state.SkipWithError("no zlib gateway");
    TRef<IOrlimDataBuffer> pIn = Buffer(PlainGzip(Body()));
    for (auto _ : state) {
        TRef<IOrlimDataBuffer> pOut;
        if (pZ->InflateStream(pOut.Receive(), pIn.Get(), EZLibMode_GZip, -1) != Z_OK)
            return state.SkipWithError("failed");
        benchmark::DoNotOptimize(pOut->GetSize());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Body().size()));
}

void BM_PlainZlibGunzip(benchmark::State& state) {
    const std::string sIn = PlainGzip(Body());
    std::vector<uint8_t> step(131072);
    for (auto _ : state) {
        std::vector<uint8_t> out;
        z_stream s{};
        if (inflateInit2(&s, 31) != Z_OK) return state.SkipWithError("failed");
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sIn.data()));
        s.avail_in = uInt(sIn.size());
        int nCode;
        do {
            s.next_out = step.data();
            s.avail_out = uInt(step.size());
            nCode = inflate(&s, Z_NO_FLUSH);
            out.insert(out.end(), step.data(), step.data() + (step.size() - s.avail_out));
        } while (nCode == Z_OK);
        inflateEnd(&s);
        if (nCode != Z_STREAM_END) return state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(Body().size()));
}

}  // namespace

BENCHMARK(BM_ZLibServerGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainZlibGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZLibServerGunzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainZlibGunzip)->Unit(benchmark::kMillisecond);
QF_BENCH_PAIR(BM_ZLibServerGzip, BM_PlainZlibGzip);
QF_BENCH_PAIR(BM_ZLibServerGunzip, BM_PlainZlibGunzip);
