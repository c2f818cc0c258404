// NetlinkLookupLimitTest.cpp: the kernel lookups a forward's judgement asks (connection tracking,
// sock_diag) say that the process has no descriptor left for their netlink socket, as the sockets
// say it, rather than that the kernel did not answer.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ConntrackLookup.h"
#include "platform/TcpPeerLookup.h"
#include "platform/XResult.h"

namespace {

// In a child of its own (its descriptor table is its own to fill): every descriptor below a low
// limit taken, then each lookup asked. The exit code says which lookup said something else than
// XRES_NODESCRIPTORS (0: none).
int LookupsAtTheDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    bool bFound = false;
    if (CTcpPeerLookup::HasSocket(0x0100007Fu, 1, 0x0100007Fu, 2, &bFound) != XRES_NODESCRIPTORS) return 1;
    SConntrackTuple reply;
    if (CConntrackLookup::FindReply(IPPROTO_TCP, 0x0100007Fu, 1, 0x0100007Fu, 2, &bFound, &reply) != XRES_NODESCRIPTORS) {
        return 2;
    }
    return 0;
}

}  // namespace

TEST(NetlinkLookupLimitTest, LookupsShortOfDescriptorsSaySo) {
    const pid_t nChild = ::fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) ::_exit(LookupsAtTheDescriptorLimit());
    int nStatus = 0;
    pid_t nDone = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((nDone = ::waitpid(nChild, &nStatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (nDone == 0) {
        ::kill(nChild, SIGKILL);
        (void)::waitpid(nChild, &nStatus, 0);
        FAIL() << "the lookups did not end within 20 s";
    }
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus)) << "1: the socket lookup, 2: connection tracking said otherwise";
}
