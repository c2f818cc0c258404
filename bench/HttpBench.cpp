// HttpBench.cpp: reading a browser's request head: our request object (line, headers, path), from a
// plain stream and as the server reads it off a socket stream, against a plain hand parser over the
// same bytes that produces the same parts. The header list makes a header's UTF-16 texts only when
// asked: BM_HttpRequestReadRaw asks for the path only, BM_HttpRequestReadRawWhole also takes every
// part as texts the way the server's framing check does today (HttpRequestHeadOf), which is the
// hand parser's whole work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/BenchPairs.h"
#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "http/HttpRegistration.h"
#include "http/HttpRequestFraming.h"
#include "http/IHttpHeader.h"
#include "kernel/IHttpRequest.h"
#include "kernel/KernelRegistration.h"
#include "kernel/ObjectBase.h"
#include "kernel/OrlimServices.h"

namespace {

const char kHead[] =
    "GET /admin/status%20page.html?x=1&y=2 HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=abc; theme=dark\r\n"
    "\r\n";

class CHttpBenchKernel {
public:
    CHttpBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        RegisterHttpClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

// A memory source over the head, rewound for every iteration (what a buffered socket stream gives).
class CMemorySource final : public TObject<ISourceStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const size_t nTotal = sizeof(kHead) - 1;
        *pnGot = 0;
        if (m_nPos >= nTotal) return XRES_ENDOFSTREAM;
        const size_t n = std::min(size_t(nSize), nTotal - m_nPos);
        if (pBuffer) std::memcpy(pBuffer, kHead + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return XRES_OK;
    }
    size_t m_nPos = 0;
};

// The same bytes as the socket stream hands them to the server: a back-buffered source, read a
// block at a time, with what follows the head stepped back.
class CMemoryBackSource final : public TObject<IBackBufferedSource> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_BackBufferedSource || nId == IID_Object ? Iface<IBackBufferedSource>()
                                                                                              : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const size_t nTotal = sizeof(kHead) - 1;
        *pnGot = 0;
        if (m_nPos >= nTotal) return XRES_WOULDBLOCK;
        const size_t n = std::min(size_t(nSize), nTotal - m_nPos);
        if (pBuffer) std::memcpy(pBuffer, kHead + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return n == size_t(nSize) ? XRES_OK : XRES_INCOMPLETE;
    }
    int32_t GetBackSize() override { return int32_t(m_nPos); }
    int32_t GetBackCapacity() override { return 65536; }
    int32_t StepBack(int32_t nBytes) override {
        if (nBytes < 0 || size_t(nBytes) > m_nPos) return -1;
        m_nPos -= size_t(nBytes);
        return XRES_OK;
    }
    int64_t GetPosition() override { return int64_t(m_nPos); }
    int32_t GetBackDistance(int64_t nPosition) override { return int32_t(int64_t(m_nPos) - nPosition); }
    size_t m_nPos = 0;
};

// What the server does per request: a new request object reads the head off the connection's
// stream (ReadRaw), and the path is asked for.
void BM_HttpRequestReadRaw(benchmark::State& state) {
    static CHttpBenchKernel* s_pKernel = new CHttpBenchKernel();  // never destroyed
    (void)s_pKernel;
    TRef<CMemoryBackSource> pSource(new CMemoryBackSource());
    for (auto _ : state) {
        pSource->m_nPos = 0;
        TRef<IHttpRequest> pRequest;
        if (!CreateInstanceById(pRequest)) {
            state.SkipWithError("HttpRequest is not bound");
            return;
        }
        int32_t nTaken = 0;
        const int32_t nResult = pRequest->ReadRaw(pSource.Get(), &nTaken);
        if (nResult != XRES_OK || nTaken != int32_t(sizeof(kHead) - 1)) {
            state.SkipWithError("the head was not read whole");
            return;
        }
        IWideString* pPath = nullptr;
        pRequest->GetPath(&pPath);
        benchmark::DoNotOptimize(pPath);
        if (pPath) pPath->Release();
    }
    state.SetItemsProcessed(state.iterations());
}

// ReadRaw, then every part of the head as UTF-16 texts, as the server's framing check takes them.
void BM_HttpRequestReadRawWhole(benchmark::State& state) {
    static CHttpBenchKernel* s_pKernel = new CHttpBenchKernel();  // never destroyed
    (void)s_pKernel;
    TRef<CMemoryBackSource> pSource(new CMemoryBackSource());
    SHttpRequestHead head;
    for (auto _ : state) {
        pSource->m_nPos = 0;
        TRef<IHttpRequest> pRequest;
        if (!CreateInstanceById(pRequest)) {
            state.SkipWithError("HttpRequest is not bound");
            return;
        }
        int32_t nTaken = 0;
        const int32_t nResult = pRequest->ReadRaw(pSource.Get(), &nTaken);
        if (nResult != XRES_OK || nTaken != int32_t(sizeof(kHead) - 1) || !HttpRequestHeadOf(pRequest.Get(), &head) ||
            head.fields.size() != 7 || head.path != u"/admin/status page.html") {
            state.SkipWithError("the head was not read whole");
            return;
        }
        benchmark::DoNotOptimize(head.fields.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HttpRequestRead(benchmark::State& state) {
    static CHttpBenchKernel* s_pKernel = new CHttpBenchKernel();  // never destroyed
    (void)s_pKernel;
    TRef<CMemorySource> pSource(new CMemorySource());
    for (auto _ : state) {
        pSource->m_nPos = 0;
        TRef<IHttpRequest> pRequest;
        if (!CreateInstanceById(pRequest)) {
            state.SkipWithError("HttpRequest is not bound");
            return;
        }
        const int32_t nResult = pRequest->ReadFrom(pSource.Get());
        IWideString* pPath = nullptr;
        pRequest->GetPath(&pPath);
        benchmark::DoNotOptimize(nResult);
        benchmark::DoNotOptimize(pPath);
        if (pPath) pPath->Release();
    }
    state.SetItemsProcessed(state.iterations());
}

// The same work by hand: request line split, header lines split and trimmed into UTF-16 pairs,
// path cut at '?' and percent-unescaped.
void BM_HandHeadParser(benchmark::State& state) {
    const std::string_view head(kHead, sizeof(kHead) - 1);
    for (auto _ : state) {
        std::u16string method, target, version, path;
        std::vector<std::pair<std::u16string, std::u16string>> headers;
        size_t nPos = 0;
        bool bFirst = true;
        while (nPos < head.size()) {
            size_t nEnd = head.find('\n', nPos);
            if (nEnd == std::string_view::npos) nEnd = head.size();
            std::string_view line = head.substr(nPos, nEnd - nPos);
            nPos = nEnd + 1;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) break;
            auto widen = [](std::string_view s) { return std::u16string(s.begin(), s.end()); };
            if (bFirst) {
                bFirst = false;
                const size_t n1 = line.find(' ');
                const size_t n2 = line.find(' ', n1 + 1);
                method = widen(line.substr(0, n1));
                target = widen(line.substr(n1 + 1, n2 - n1 - 1));
                version = widen(line.substr(n2 + 1));
                continue;
            }
            const size_t nColon = line.find(':');
            if (nColon == std::string_view::npos) continue;
            std::string_view value = line.substr(nColon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            headers.emplace_back(widen(line.substr(0, nColon)), widen(value));
        }
        const size_t nQuery = target.find(u'?');
        for (size_t i = 0; i < std::min(nQuery, target.size()); ++i) {
            if (target[i] == u'%' && i + 2 < target.size()) {
                auto hex = [](char16_t c) { return c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10; };
                path.push_back(char16_t(hex(target[i + 1]) * 16 + hex(target[i + 2])));
                i += 2;
            } else {
                path.push_back(target[i]);
            }
        }
        benchmark::DoNotOptimize(headers.data());
        benchmark::DoNotOptimize(path.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_HttpRequestRead);
BENCHMARK(BM_HttpRequestReadRaw);
BENCHMARK(BM_HttpRequestReadRawWhole);
BENCHMARK(BM_HandHeadParser);
QF_BENCH_PAIR(BM_HttpRequestRead, BM_HandHeadParser);
QF_BENCH_PAIR(BM_HttpRequestReadRaw, BM_HandHeadParser);
QF_BENCH_PAIR(BM_HttpRequestReadRawWhole, BM_HandHeadParser);
