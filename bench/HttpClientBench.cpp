// HttpClientBench.cpp: 10,000 small pages fetched from one local nginx over a kept-alive
// connection: our HTTP client against a keep-alive curl loop (one curl process given every URL).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"
#include "core/CoreRegistration.h"
#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "http/ServerText.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/NetRegistration.h"

namespace {

constexpr int kPages = 10000;

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterFilesClasses, RegisterNetClasses, RegisterHttpClasses});
    (void)s_bReady;
}

std::string Run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
    return out;
}

// One nginx for the whole run, serving a 100-byte page; stopped at exit by its master's pid.
class CBenchNginx {
public:
    static CBenchNginx& Get() {
        static CBenchNginx s_Nginx;
        return s_Nginx;
    }
    bool Ready() const { return m_nPort > 0; }
    std::string PageURL() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/page.html"; }
    const std::string& Dir() const { return m_Dir; }

private:
    CBenchNginx() {
        char szTemplate[] = "/tmp/qf_client_bench_XXXXXX";
        if (!::mkdtemp(szTemplate)) return;
        m_Dir = szTemplate;
        const int nPort = std::atoi(
            Run("python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'").c_str());
        Run("mkdir -p " + m_Dir + "/www && head -c 100 /dev/zero | tr '\\0' 'x' > " + m_Dir + "/www/page.html");
        FILE* p = std::fopen((m_Dir + "/nginx.conf").c_str(), "w");
        if (!p) return;
        const std::string conf = "worker_processes 1;\npid " + m_Dir + "/nginx.pid;\nerror_log " + m_Dir +
                                 "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
                                 "  keepalive_requests 1000000;\n  client_body_temp_path " + m_Dir + ";\n"
                                 "  server { listen 127.0.0.1:" + std::to_string(nPort) + "; root " + m_Dir + "/www; }\n}\n";
        std::fputs(conf.c_str(), p);
        std::fclose(p);
        Run(std::string(::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx") + " -p " + m_Dir + " -c " + m_Dir + "/nginx.conf 2>&1");
        for (int i = 0; i < 200; ++i) {
            if (Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(nPort) + "/page.html") == "200") {
                m_nPort = nPort;
                break;
            }
            ::usleep(10000);
        }
        // A curl config naming the page kPages times: one curl process keeps one connection.
        FILE* pUrls = std::fopen((m_Dir + "/urls.txt").c_str(), "w");
        if (!pUrls) return;
        for (int i = 0; i < kPages; ++i) std::fprintf(pUrls, "url = \"%s\"\noutput = \"/dev/null\"\n", PageURL().c_str());
        std::fclose(pUrls);
        std::atexit([] { Get().Stop(); });
    }
    void Stop() {
        int nPid = 0;
        if (FILE* p = std::fopen((m_Dir + "/nginx.pid").c_str(), "r")) {
            if (std::fscanf(p, "%d", &nPid) != 1) nPid = 0;
            std::fclose(p);
        }
        if (nPid > 0) ::kill(nPid, SIGTERM);
        Run("sleep 0.2; rm -rf " + m_Dir);
    }

    std::string m_Dir;
    int m_nPort = 0;
};

void BM_HttpClientSmallPages(benchmark::State& state) {
    EnsureKernel();
    CBenchNginx& nginx = CBenchNginx::Get();
    if (!nginx.Ready()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    TRef<IHttpClient> pClient;
    if (!CreateInstanceById(pClient)) {
        state.SkipWithError("no HTTP client");
        return;
    }
    (void)pClient->SetKeepAlive(true, 0);
    const TRef<IWideString> pURL = httpserver::MakeText(httpserver::Widen(nginx.PageURL()));
    int64_t nFailed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kPages; ++i) {
            TRef<IHttpClientQuery> pQuery;
            if (!CreateInstanceById(pQuery) || pQuery->SetURL(pURL.Get(), false) < 0 || pClient->Request(pQuery.Get()) < 0) {
                ++nFailed;
            }
        }
    }
    if (nFailed > 0) state.SkipWithError("requests failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kPages);
}

void BM_CurlKeepAliveSmallPages(benchmark::State& state) {
    CBenchNginx& nginx = CBenchNginx::Get();
    if (!nginx.Ready()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string command = "curl -s -K " + nginx.Dir() + "/urls.txt";
    for (auto _ : state) {
        benchmark::DoNotOptimize(Run(command));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPages);
}

}  // namespace

BENCHMARK(BM_HttpClientSmallPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlKeepAliveSmallPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
QF_BENCH_PAIR(BM_HttpClientSmallPages, BM_CurlKeepAliveSmallPages);
