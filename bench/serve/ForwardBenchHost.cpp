// ForwardBenchHost.cpp: hosts a port forwarder for bench/forward_vs_relay.sh until the agent does:
// applies the program file's "forward" elements and runs for the given time.
// Usage: quenfold_forward_bench_host PROGRAM.xml SECONDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/CoreRegistration.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "forwarding/Forwarder.h"
#include "forwarding/ForwardingRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/NetRegistration.h"
#include "system/SystemRegistration.h"

namespace {

class CTextSource final : public TObject<ISourceStream> {
public:
    explicit CTextSource(std::string bytes) : m_bytes(std::move(bytes)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const size_t n = std::min(size_t(nSize), m_bytes.size() - m_nPos);
        if (pBuffer) std::copy_n(m_bytes.data() + m_nPos, n, static_cast<char*>(pBuffer));
        m_nPos += n;
        *pnGot = int32_t(n);
        return n ? XRES_OK : XRES_ENDOFSTREAM;
    }

private:
    std::string m_bytes;
    size_t m_nPos = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PROGRAM.xml SECONDS\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterFilesClasses();
    RegisterNetClasses();
    RegisterHttpClasses();
    RegisterSystemClasses();
    RegisterForwardingClasses();
    auto* pServices = new COrlimServices(nullptr);
    g_pServices = pServices;
    pServices->Init();
    int nExit = 0;
    {
        // The benchmark's peers all come from loopback: white-listed, as an operator would.
        TRef<IOrlimDeadHostsCache> pDeadHosts;
        if (CreateInstanceById(pDeadHosts)) (void)pDeadHosts->AddWhite(u"127.0.0.1");
        std::printf("dead-hosts: 127.0.0.1 white-listed, the cache's default limits otherwise\n");
        TRef<IOrlimXMLTag> pProgram;
        TRef<IWideString> pError;
        TRef<ISourceStream> pSource(new CTextSource(text.str()));
        TRef<CForwarder> pForwarder = CForwarder::Create(nullptr);
        if (!CreateInstanceById(pProgram) || pProgram->Load(pSource.Get(), pError.Receive()) < 0 || !pForwarder) {
            std::fprintf(stderr, "cannot read %s or start the forwarder\n", argv[1]);
            nExit = 1;
        } else {
            (void)pForwarder->ApplySettings(pProgram.Get());
            std::printf("ready\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
            pForwarder->Stop();
        }
    }
    (void)pServices->Shutdown(nullptr, 0);
    return nExit;
}
