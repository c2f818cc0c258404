// UploadPusher.cpp: pushes one file in parts with the file-operations service's UploadStream, for
// bench/upload_parts_vs_backup.sh. Prints the seconds from the call to the end of the last part
// and exits 0 when every part was answered 200.
// Usage: quenfold_upload_pusher URL FILE NAME PART_BYTES
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "http/HttpRegistration.h"
#include "http/ServerText.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientCallback.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/NetRegistration.h"

namespace {

// Hears the end of the upload: the last query's result and status.
class CDone final : public IHttpClientCallback {
public:
    void OnHttpClientRequestDone(IHttpClientQuery* pQuery) override {
        TRef<IHttpResponse> pResponse;
        if (pQuery->GetResult() >= 0) pQuery->GetResponse(pResponse.Receive());
        TRef<IWideString> pError;
        pQuery->GetError(pError.Receive());
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_nResult = pQuery->GetResult();
        m_nCode = pResponse ? pResponse->GetCode() : 0;
        m_sError = httpserver::Narrow(httpserver::ToText(pError.Get()));
        m_bDone = true;
        m_Cv.notify_all();
    }
    bool Wait(std::chrono::seconds tLimit) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cv.wait_for(lock, tLimit, [&] { return m_bDone; });
    }
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_bDone = false;
    int32_t m_nResult = 0;
    int32_t m_nCode = 0;
    std::string m_sError;
};

int Push(const char* pszUrl, const char* pszFile, const char* pszName, int32_t nPartSize) {
    using httpserver::MakeText;
    using httpserver::Widen;
    TRef<IFileSystem> pFileSystem;
    TRef<IOrlimFileOps> pOps;
    TRef<IHttpClient> pClient;
    if (!CreateInstanceById(pFileSystem) || !CreateInstanceById(pOps) || !CreateInstanceById(pClient)) {
        std::fprintf(stderr, "classes missing\n");
        return 1;
    }
    TRef<ISourceStream> pSource;
    pFileSystem->OpenRead(pSource.Receive(), MakeText(Widen(pszFile)).Get(), 0);
    if (!pSource) {
        std::fprintf(stderr, "cannot open %s\n", pszFile);
        return 1;
    }
    CDone done;
    const auto tStart = std::chrono::steady_clock::now();
    const int32_t nStarted = pOps->UploadStream(MakeText(Widen(pszUrl)).Get(), MakeText(Widen(pszName)).Get(),
                                                pSource.Get(), 1, nPartSize, pClient.Get(), nullptr, &done);
    if (nStarted < 0) {
        std::fprintf(stderr, "UploadStream: %d\n", nStarted);
        return 1;
    }
    if (!done.Wait(std::chrono::seconds(600))) {
        std::fprintf(stderr, "no end within 600 s\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    if (done.m_nResult < 0 || done.m_nCode != 200) {
        std::fprintf(stderr, "upload ended with result %d, status %d: %s\n", done.m_nResult, done.m_nCode,
                     done.m_sError.c_str());
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s URL FILE NAME PART_BYTES\n", argv[0]);
        return 2;
    }
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterFilesClasses();
    RegisterNetClasses();
    RegisterHttpClasses();
    COrlimServices services;
    g_pServices = &services;
    services.Init();
    const int nExit = Push(argv[1], argv[2], argv[3], std::atoi(argv[4]));
    (void)services.Shutdown(nullptr, 0);
    g_pServices = nullptr;
    return nExit;
}
