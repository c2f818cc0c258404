// HttpUploadBench.cpp: a 20 MiB POST to our HTTP server against a 20 MiB GET from the same server,
// both with curl on loopback; the upload also reports how far the process's resident peak rose, over
// the whole run and after its first upload (first_peak_per_body; first_ms is that upload's time).
// Run it alone, upload first (the resident peak only grows): --benchmark_filter=BM_Http20MiB
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"
#include "core/CoreRegistration.h"
#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "http/HttpServer.h"
#include "http/IHttpServer.h"
#include "http/ServerText.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/KernelRegistration.h"
#include "net/NetRegistration.h"
#include "platform/ProcessLaunch.h"
#include "platform/SystemFiles.h"

namespace {

constexpr int32_t kBodyBytes = 20 << 20;

// "/get": the 20 MiB body (made at the first GET, so the upload runs before it exists);
// "/post": "POST=<bytes received>".
class CUploadPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        using namespace httpserver;
        TRef<IHttpRequest> pRequest;
        pParams->GetRequest(pRequest.Receive());
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        if (ToText(pPath.Get()) == u"/get") {
            if (!m_pBody) m_pBody = MakeBuffer(std::string(size_t(kBodyBytes), 'g'));
            *ppBody = TRef<IObject>(m_pBody.Get()).Detach();
            return;
        }
        TRef<IOrlimDataBuffer> pPost;
        pParams->GetData(pPost.Receive(), MakeText(u"POST").Get());
        *ppBody = TRef<IObject>(MakeBuffer("POST=" + std::to_string(pPost ? pPost->GetSize() : -1)).Get()).Detach();
    }
    TRef<IOrlimDataBuffer> m_pBody;
};

struct SServer {
    CUploadPages pages;
    TRef<IHttpServer> pServer;
    int32_t nPort = 0;
    std::string file;  // the upload's body on disk
};

SServer* Server() {
    static const bool s_bReady = bench::StartKernel(
        {RegisterKernelClasses, RegisterCoreClasses, RegisterFilesClasses, RegisterNetClasses, RegisterHttpClasses});
    (void)s_bReady;
    static SServer* s_pServer = [] {
        auto* p = new SServer();  // lives as long as the process
        if (!CreateInstanceById(p->pServer) || p->pServer->SetMainHandler(&p->pages) != XRES_OK) return p;
        // "/post" takes a body past the 1 MiB that pages other than action pages are allowed.
        static_cast<CHttpServer*>(p->pServer.Get())->SetActionPages({u"/post"});
        for (int32_t nPort = 38211; nPort < 38261; ++nPort) {
            const std::u16string url = u"http://127.0.0.1:" + httpserver::Widen(std::to_string(nPort)) + u"/";
            TRef<IWideString> pError;
            if (p->pServer->Start(httpserver::MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                p->nPort = nPort;
                break;
            }
        }
        p->file = "/tmp/qf_upload_bench_" + std::to_string(CurrentProcessId());
        if (FILE* f = std::fopen(p->file.c_str(), "wb")) {
            const std::string block(1 << 20, 'p');
            for (int i = 0; i < kBodyBytes / (1 << 20); ++i) std::fwrite(block.data(), 1, block.size(), f);
            std::fclose(f);
        }
        return p;
    }();
    return s_pServer->nPort ? s_pServer : nullptr;
}

// Runs curl; its output (the -w figures last) or empty.
std::string Curl(const std::string& args) {
    std::string out;
    if (FILE* p = ::popen(("curl -sS " + args + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

int64_t ResidentNow(bool bPeak) {
    SProcessMemory memory;
    if (!CSystemFiles().ReadProcessMemory(CurrentProcessId(), memory)) return 0;
    return bPeak ? memory.nPeakResident : memory.nResident;
}

// state.range(0): 1 lets curl send "Expect: 100-continue" (its default for a body this large, as
// browsers' uploaders do), 0 sends the body right behind the head.
void BM_Http20MiBPost(benchmark::State& state) {
    SServer* p = Server();
    if (!p) {
        state.SkipWithError("the server did not start");
        return;
    }
    const int64_t nResidentBefore = ResidentNow(false);
    double fFirstSeconds = -1;
    int64_t nFirstGrowth = 0;
    for (auto _ : state) {
        const std::string out = Curl(std::string(state.range(0) ? "" : "-H 'Expect:' ") +
                                     "-H 'Content-Type: application/octet-stream' --data-binary @" + p->file +
                                     " -w ' %{time_total}' http://127.0.0.1:" + std::to_string(p->nPort) + "/post");
        if (out.rfind("POST=" + std::to_string(kBodyBytes) + " ", 0) != 0) {
            state.SkipWithError(("the upload did not arrive whole: " + out.substr(0, 200)).c_str());
            return;
        }
        const double fSeconds = std::atof(out.substr(out.rfind(' ') + 1).c_str());
        state.SetIterationTime(fSeconds);
        if (fFirstSeconds < 0) {
            // The first upload of the run (of the process, for the first argument) on its own.
            fFirstSeconds = fSeconds;
            nFirstGrowth = ResidentNow(true) - nResidentBefore;
        }
    }
    const int64_t nGrowth = ResidentNow(true) - nResidentBefore;
    state.counters["peak_growth_MiB"] = double(nGrowth) / (1 << 20);
    state.counters["peak_per_body"] = double(nGrowth) / kBodyBytes;
    state.counters["first_ms"] = fFirstSeconds * 1000;
    state.counters["first_peak_per_body"] = double(nFirstGrowth) / kBodyBytes;
    state.SetBytesProcessed(int64_t(state.iterations()) * kBodyBytes);
}

void BM_Http20MiBGet(benchmark::State& state) {
    SServer* p = Server();
    if (!p) {
        state.SkipWithError("the server did not start");
        return;
    }
    double fFirstSeconds = -1;
    for (auto _ : state) {
        const std::string out = Curl("-o /dev/null -w '%{size_download} %{time_total}' http://127.0.0.1:" +
                                     std::to_string(p->nPort) + "/get");
        if (out.rfind(std::to_string(kBodyBytes) + " ", 0) != 0) {
            state.SkipWithError(("the download was not whole: " + out.substr(0, 200)).c_str());
            return;
        }
        const double fSeconds = std::atof(out.substr(out.rfind(' ') + 1).c_str());
        state.SetIterationTime(fSeconds);
        if (fFirstSeconds < 0) fFirstSeconds = fSeconds;
    }
    state.counters["first_ms"] = fFirstSeconds * 1000;
    state.SetBytesProcessed(int64_t(state.iterations()) * kBodyBytes);
}

}  // namespace

BENCHMARK(BM_Http20MiBPost)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
// The same argument as the uploads, so each upload meets the download in the pairs' table.
BENCHMARK(BM_Http20MiBGet)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
QF_BENCH_PAIR(BM_Http20MiBPost, BM_Http20MiBGet);
