// ConverterBench.cpp: our UTF-8 to UTF-16 decoder against the C library's iconv on the same inputs.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <iconv.h>

#include <string>
#include <vector>

#include "platform/CodePages.h"

namespace {

// Inputs by the byte length of their characters: ASCII log text, Latin text with accents,
// Cyrillic (two bytes), Japanese (three bytes) and emoji (four bytes, surrogate pairs out).
enum EInput { EInput_Ascii, EInput_Latin, EInput_Cyrillic, EInput_Japanese, EInput_Emoji, EInput_Count };

const char* const kSamples[EInput_Count] = {
    "GET /status HTTP/1.1 200 OK; thread pool: 4 workers, 0 idle, queue 12. ",
    "Le c\xC5\x93ur a ses raisons que la raison ne conna\xC3\xAEt point, \xC3\xA9t\xC3\xA9 \xC3\xA0 Gen\xC3\xA8ve. ",
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! "
    "\xD0\xA1\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0 \xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82\xD0\xB0. ",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82",
    "\xF0\x9F\x98\x80\xF0\x9F\x9A\x80\xF0\x9F\x8C\x8D ok \xF0\x9F\x91\x8D",
};

// The sample repeated to at least nBytes bytes (once for 0).
const std::string& Input(int64_t nInput, int64_t nBytes) {
    static std::string s_rgCache[EInput_Count][2];
    std::string& s = s_rgCache[nInput][nBytes > 0 ? 1 : 0];
    if (s.empty()) {
        do {
            s += kSamples[nInput];
        } while (int64_t(s.size()) < nBytes);
    }
    return s;
}

void BM_OurUtf8ToUtf16(benchmark::State& state) {
    const std::string& input = Input(state.range(0), state.range(1));
    std::vector<char16_t> out(input.size());  // never more units than bytes
    for (auto _ : state) {
        const int32_t n = CCodePages::ToUtf16(ECodePage_Utf8, input.data(), int32_t(input.size()), out.data(),
                                              int32_t(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(input.size()));
}

// iconv with one descriptor opened outside the loop, as a caller that caches descriptors would;
// opening one per conversion would add its own cost on top.
void BM_IconvUtf8ToUtf16(benchmark::State& state) {
    const std::string& input = Input(state.range(0), state.range(1));
    std::vector<char16_t> out(input.size());
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    if (cd == iconv_t(-1)) {
        state.SkipWithError("iconv has no UTF-8 to UTF-16LE");
        return;
    }
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        char* pIn = const_cast<char*>(input.data());
        size_t nIn = input.size();
        char* pOut = reinterpret_cast<char*>(out.data());
        size_t nOut = out.size() * sizeof(char16_t);
        const size_t r = iconv(cd, &pIn, &nIn, &pOut, &nOut);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * int64_t(input.size()));
}

void InputArgs(benchmark::internal::Benchmark* pBench) {
    pBench->ArgNames({"input", "min_bytes"});
    for (int64_t nInput = 0; nInput < EInput_Count; ++nInput) {
        pBench->Args({nInput, 0});      // one sample: a name or a log line
        pBench->Args({nInput, 65536});  // a page or a file
    }
}

}  // namespace

BENCHMARK(BM_OurUtf8ToUtf16)->Apply(InputArgs);
BENCHMARK(BM_IconvUtf8ToUtf16)->Apply(InputArgs);

QF_BENCH_PAIR(BM_OurUtf8ToUtf16, BM_IconvUtf8ToUtf16);
