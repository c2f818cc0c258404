// NatSwarm.cpp: the NAT clients of the tunnel memory benchmark, in a process of their own so that
// the NAT server's process holds only its side: opens N second-protocol tunnels to
// 127.0.0.1:<port>, writes a NAT-client hello on each (uid "SWARM<i>", session "s<i>") and keeps
// them idle until <stop file> exists (at most 300 s). A connect that times out is tried again (at
// most three tries); the count of tries again goes to stderr.
//   quenfold_nat_swarm <port> <count> <stop file>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchKernel.h"
#include "core/CoreRegistration.h"
#include "core/IWideString.h"
#include "forwarding/OrlimVPNClient.h"
#include "kernel/KernelRegistration.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/NetRegistration.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const int32_t nPort = std::atoi(argv[1]);
    const int32_t nCount = std::atoi(argv[2]);
    const std::string stopFile = argv[3];
    bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterNetClasses});
    std::vector<TRef<IOrlimRUDPSocket2>> tunnels;
    const auto tStart = std::chrono::steady_clock::now();
    const bool bTrace = std::getenv("QUENFOLD_NAT_SWARM_TRACE") != nullptr;
    auto msSince = [](std::chrono::steady_clock::time_point t) {
        return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    };
    int32_t nRetries = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        // A connect that times out is tried again, as a tunnel client does 5 s after a failed
        // tunnel; the first protocol error or a third time-out ends the swarm.
        TRef<IOrlimRUDPSocket2> p;
        int32_t nConnect = XRES_FAIL;
        for (int32_t nTry = 0; nTry < 3 && nConnect != XRES_OK; ++nTry) {
            p.Reset();
            if (!CreateInstanceById(p)) return 1;
            (void)p->SetTimeout(10000);
            const auto tConnect = std::chrono::steady_clock::now();
            nConnect = p->Connect(0x0100007Fu, nPort, ESockType_Stream, 0);
            if (bTrace && msSince(tConnect) > 200) std::fprintf(stderr, "connect %d took %lld ms\n", i, msSince(tConnect));
            if (nConnect == XRES_OK) break;
            ++nRetries;
            std::fprintf(stderr, "connect %d failed: %d after %lld ms (try %d)\n", i, nConnect, msSince(tStart), nTry + 1);
            if (bTrace) {
                TRef<IWideString> pText;
                p->GetStatusText(pText.Receive());
                std::string t;
                for (int32_t k = 0; pText && k < pText->m_nLength; ++k) t += char(pText->m_pChars[k] < 128 ? pText->m_pChars[k] : '?');
                std::fprintf(stderr, "status: %s\n", t.c_str());
            }
        }
        if (nConnect != XRES_OK) return 1;
        const std::string n = std::to_string(i);
        const std::string hello =
            BuildNatClientHello(std::u16string(u"SWARM") + std::u16string(n.begin(), n.end()),
                                std::u16string(u"s") + std::u16string(n.begin(), n.end()), true);
        int32_t nWritten = 0;
        if (p->Write(hello.data(), int32_t(hello.size()), &nWritten) < 0) return 1;
        tunnels.push_back(p);
    }
    std::fprintf(stderr, "swarm: %d tunnels in %lld ms, %d connects tried again\n", nCount, msSince(tStart), nRetries);
    std::printf("ready\n");
    std::fflush(stdout);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < tEnd && !std::ifstream(stopFile).good()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (TRef<IOrlimRUDPSocket2>& p : tunnels) (void)p->Close();
    tunnels.clear();
    std::_Exit(0);  // the kernel's shutdown is not this tool's concern
}
