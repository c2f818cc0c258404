// HttpBenchServer.cpp: serves fixed bodies from our HTTP server for bench/http_server_vs_nginx.sh:
// "/1k" (1024 bytes) and "/1m" (1048576 bytes), both application/octet-stream, from one session
// thread. With FOLDER, "/1m" is the static file FOLDER/1m, opened for each request as a page of
// files is (and sent by the kernel on a plain connection).
// Usage: quenfold_http_bench_server PORT SECONDS [FOLDER].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/CoreRegistration.h"
#include "core/IOrlimDataBuffer.h"
#include "files/IOrlimFileReader.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "http/IHttpServer.h"
#include "http/ServerText.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/NetRegistration.h"

namespace {

// The bodies are made once and shared: a data buffer handed out is read through its own position
// by each session, so every answer gets a clone of the shared bytes.
class CFixedPages final : public IHttpMainHandler {
public:
    explicit CFixedPages(std::u16string folder) : m_Small(1024, 'x'), m_Large(1048576, 'y'), m_Folder(std::move(folder)) {}
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        using namespace httpserver;
        TRef<IHttpRequest> pRequest;
        TRef<IHttpResponse> pResponse;
        pParams->GetRequest(pRequest.Receive());
        pParams->GetResponse(pResponse.Receive());
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        const std::u16string path = ToText(pPath.Get());
        if (path == u"/1m" && !m_Folder.empty()) {
            TRef<IOrlimFileReader> pFile;
            if (!CreateInstanceById(pFile) || pFile->Open(MakeText(m_Folder + u"/1m").Get(), 0) < 0) {
                (void)pResponse->SetCode(404);
                return;
            }
            (void)pResponse->SetContentType(MakeText(u"application/octet-stream").Get());
            *ppBody = TRef<IObject>(pFile.Get()).Detach();
            return;
        }
        const std::string* pBody = path == u"/1k" ? &m_Small : path == u"/1m" ? &m_Large : nullptr;
        if (!pBody) {
            (void)pResponse->SetCode(404);
            return;
        }
        (void)pResponse->SetContentType(MakeText(u"application/octet-stream").Get());
        *ppBody = TRef<IObject>(MakeBuffer(*pBody).Get()).Detach();
    }

private:
    std::string m_Small;
    std::string m_Large;
    std::u16string m_Folder;  // empty: "/1m" from memory
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT SECONDS [FOLDER]\n", argv[0]);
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
    int nExit = 0;
    {
        CFixedPages pages(argc > 3 ? httpserver::Widen(argv[3]) : std::u16string());
        TRef<IHttpServer> pServer;
        if (!CreateInstanceById(pServer)) return 1;
        (void)pServer->SetMainHandler(&pages);
        const std::string url = "http://127.0.0.1:" + std::string(argv[1]) + "/";
        TRef<IWideString> pError;
        if (pServer->Start(httpserver::MakeText(httpserver::Widen(url)).Get(), pError.Receive(), 1, 1, false) < 0) {
            std::fprintf(stderr, "cannot start: %s\n", httpserver::Narrow(httpserver::ToText(pError.Get())).c_str());
            nExit = 1;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        }
        (void)pServer->Stop();
    }
    (void)services.Shutdown(nullptr, 0);
    g_pServices = nullptr;
    return nExit;
}
