// HostResolverSystemTest.cpp: the resolver's channel answers names as the system's resolver does on
// the same files: the order of the sources (nsswitch.conf) × the hosts file × the name, with the
// name server answering or unreachable, a hosts file past the resolver's bound, a host.conf that
// cannot be read, and a resolv.conf of /proc (size 0, a NUL byte). Each answer is compared with
// getent's (glibc's getaddrinfo) on the same files, in a mount namespace of its own where the test
// can make one (as root), and always with the address expected.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "files/XMLLog.h"
#include "net/HostResolver.h"
#include "net/InetSocketBase.h"
#include "net/ResolverFiles.h"
#include "net/tests/FakeNameServer.h"
#include "net/tests/NetFixture.h"
#include "net/tests/RecordingLog.h"
#include "platform/PosixSocket.h"
#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr HostResolveFn kSystem = &CPosixSocket::ResolveIPv4;

std::string Dotted(uint32_t nAddress) {
    char sz[INET_ADDRSTRLEN] = "";
    in_addr address{};
    address.s_addr = nAddress;
    (void)::inet_ntop(AF_INET, &address, sz, sizeof(sz));
    return sz;
}

bool WriteFile(const std::string& sPath, const std::string& text) {
    std::ofstream out(sPath, std::ios::trunc | std::ios::binary);
    out << text;
    out.close();
    return bool(out);
}

// A process that sleeps with an environment of the test's, so that its /proc/PID/environ is a file
// of /proc holding that text (its size says 0); killed and reaped with the object.
class CSleeper {
public:
    explicit CSleeper(const std::string& sEnvironment) {
        m_nPid = ::fork();
        if (m_nPid == 0) {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            char* envp[] = {const_cast<char*>(sEnvironment.c_str()), nullptr};
            ::execve("/bin/sleep", argv, envp);
            ::_exit(127);
        }
        // Its environment is the test's once it runs the program.
        const std::string sPath = Environ();
        const auto tEnd = Clock::now() + 5s;
        while (m_nPid > 0 && Clock::now() < tEnd) {
            std::ifstream in(sPath, std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text == sEnvironment + std::string(1, '\0')) break;
            std::this_thread::sleep_for(5ms);
        }
    }
    ~CSleeper() {
        if (m_nPid <= 0) return;
        ::kill(m_nPid, SIGKILL);
        int nStatus = 0;
        (void)::waitpid(m_nPid, &nStatus, 0);
    }
    std::string Environ() const { return "/proc/" + std::to_string(m_nPid) + "/environ"; }
    bool IsRunning() const { return m_nPid > 0; }

private:
    pid_t m_nPid = -1;
};

// The system's files by role, as bind mounts take them.
const char* const kSystemPaths[kResolverFileCount] = {"/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/host.conf",
                                                      nullptr, "/etc/hosts"};

// getent's first IPv4 address for szName ("ahostsv4": getaddrinfo's order) with each of paths
// bind-mounted over the system's file of its role, in a mount namespace of a child's own: the
// address ("" when the name does not resolve), or null in *pbCould when no namespace can be made.
std::string SystemAnswer(const std::string paths[kResolverFileCount], const char* szName, bool* pbCould) {
    *pbCould = false;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return "";
    const pid_t nPid = ::fork();
    if (nPid == 0) {
        // Only calls that are safe after a fork, then getent's own program.
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
        for (size_t i = 0; i < kResolverFileCount; ++i) {
            if (!kSystemPaths[i] || paths[i].empty()) continue;
            if (::mount(paths[i].c_str(), kSystemPaths[i], nullptr, MS_BIND, nullptr) != 0) ::_exit(92);
        }
        ::dup2(pipeEnds[1], 1);
        const int nNull = ::open("/dev/null", O_WRONLY);
        if (nNull >= 0) ::dup2(nNull, 2);
        ::execl("/usr/bin/getent", "getent", "ahostsv4", szName, static_cast<char*>(nullptr));
        ::_exit(93);
    }
    ::close(pipeEnds[1]);
    if (nPid < 0) {
        ::close(pipeEnds[0]);
        return "";
    }
    std::string out;
    const auto tEnd = Clock::now() + 20s;
    for (;;) {
        pollfd fd{pipeEnds[0], POLLIN, 0};
        const int nLeft = int(std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count());
        if (nLeft <= 0 || ::poll(&fd, 1, nLeft) <= 0) {
            ::kill(nPid, SIGKILL);
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    ::close(pipeEnds[0]);
    int nStatus = 0;
    (void)::waitpid(nPid, &nStatus, 0);
    if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) >= 90) return "";
    *pbCould = true;
    return out.substr(0, out.find_first_of(" \t\n"));
}

// A server on port 53 of an address of loopback of this test's own, as the system's resolver can
// only ask there (127.53.x.y), and an address beside it where nothing listens.
struct SPort53Server {
    std::unique_ptr<CFakeNameServer> pServer;
    std::string sAddress;
    std::string sSilent;

    SPort53Server() {
        const unsigned nPid = unsigned(::getpid());
        for (unsigned nTry = 0; nTry < 16 && !pServer; ++nTry) {
            const unsigned n = (nPid + nTry * 7919u) % 16000u;
            const std::string sHost = "127.53." + std::to_string(n / 125) + "." + std::to_string(2 * (n % 125) + 1);
            auto p = std::make_unique<CFakeNameServer>(sHost.c_str(), uint16_t(53));
            if (p->Port() != 53) continue;
            pServer = std::move(p);
            sAddress = sHost;
            sSilent = "127.53." + std::to_string(n / 125) + "." + std::to_string(2 * (n % 125) + 2);
        }
    }
};

struct SLogBound {
    SLogBound() {
        CRecordingLog::Bind();
        RegisterXMLLogClasses();
    }
};

// The channel answers szName with sExpected ("" for no address; "0.0.0.0", which the agent takes
// for no address, as a name blocked) within tWithin.
void ExpectChannelAnswer(const char* szName, const std::string& sExpected, Clock::duration tWithin) {
    const auto tAsked = Clock::now();
    CHostLookup lookup;
    ASSERT_TRUE(lookup.Start(szName, kSystem));
    const uint32_t nGot = lookup.Wait(Clock::now() + 10s);
    ASSERT_TRUE(lookup.IsDone());
    EXPECT_LT(Clock::now() - tAsked, tWithin);
    if (sExpected == "0.0.0.0") {
        EXPECT_EQ(0u, nGot);
        EXPECT_EQ(XRES_NONAMEADDRESS, lookup.Failure());
    } else {
        EXPECT_EQ(sExpected, nGot ? Dotted(nGot) : std::string());
    }
}

class HostResolverAsTheSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_Server.pServer) << "no port 53 free on a loopback address";
        m_sFolder = MakeTestTempFolder("resolver-system-");
        ASSERT_FALSE(m_sFolder.empty());
        ASSERT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000));
    }
    void TearDown() override {
        EXPECT_TRUE(CHostResolver::Instance().WaitUntilIdle(30000)) << CHostResolver::Instance().InFlightCount();
        CHostResolver::Instance().UseResolverFilesForTests(nullptr, 0);
        std::error_code error;
        std::filesystem::remove_all(m_sFolder, error);
    }

    SLogBound m_LogBound;
    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
    SPort53Server m_Server;
    std::string m_sFolder;
};

// The hosts file of every row but one: a name of its own, one on two lines (the RFC 6724 order puts
// the loopback one first), one blocked with 0.0.0.0, and one the name server knows too.
constexpr const char* kHosts =
    "127.0.0.1\tlocalhost\n"
    "10.0.0.5 multi.test\n"
    "127.0.1.1 multi.test\n"
    "0.0.0.0 blocked.test\n"
    "10.0.0.7 fileonly.test\n"
    "10.0.0.8 both.ok.test\n";

// Each order of the sources × each kind of files × server answering or unreachable × each name:
// the channel's answer is the one expected, and getent's on the same files (where a namespace can
// be made), but for the hosts file past the resolver's bound, which the system's resolver reads.
TEST_F(HostResolverAsTheSystemTest, EachNameIsAnsweredAsTheSystemsResolverAnswersIt) {
    CHostResolver& resolver = CHostResolver::Instance();
    const std::string sRoot = m_sFolder + "/";
    ASSERT_TRUE(WriteFile(sRoot + "hosts", kHosts));
    ASSERT_TRUE(WriteFile(sRoot + "host.conf", "multi on\n"));
    ASSERT_TRUE(WriteFile(sRoot + "empty", ""));
    // A hosts file past the bound: its first line a name, the rest a hole the system reads as zeros.
    {
        ASSERT_TRUE(WriteFile(sRoot + "hosts.big", kHosts));
        ASSERT_EQ(0, ::truncate((sRoot + "hosts.big").c_str(), off_t(kHostsFileMaxBytes) + 1));
    }
    // A host.conf that cannot be read: a folder.
    std::filesystem::create_directory(sRoot + "host.conf.d");
    const std::string sOptions = "options timeout:2 attempts:1\n";
    ASSERT_TRUE(WriteFile(sRoot + "resolv.up", "nameserver " + m_Server.sAddress + "\n" + sOptions));
    ASSERT_TRUE(WriteFile(sRoot + "resolv.down", "nameserver " + m_Server.sSilent + "\n" + sOptions));
    // resolv.conf as a file of /proc: its size says 0, and it ends in a NUL byte (a line of its own).
    CSleeper procUp("R=\nnameserver " + m_Server.sAddress + "\n" + sOptions);
    CSleeper procDown("R=\nnameserver " + m_Server.sSilent + "\n" + sOptions);
    ASSERT_TRUE(procUp.IsRunning() && procDown.IsRunning());

    struct SOrder {
        const char* szLine;
        bool bFilesFirst;
        bool bFiles;
        bool bDns;
    };
    const SOrder orders[] = {
        {"hosts: files dns\n", true, true, true},
        {"hosts: dns files\n", false, true, true},
        {"hosts: dns\n", false, false, true},
        {"hosts: files\n", true, true, false},
    };
    enum EKind { kPlain, kHostsPastBound, kHostConfUnreadable, kResolvConfOfProc };
    const char* const kindNames[] = {"plain files", "a hosts file past the bound", "an unreadable host.conf",
                                     "a resolv.conf of /proc"};
    struct SName {
        const char* szName;
        const char* szInHosts;  // its first address in the hosts file in getaddrinfo's order, or null
        bool bDns;              // the name server knows it (as 10.9.8.7)
    };
    const SName names[] = {
        {"localhost", "127.0.0.1", false}, {"LOCALHOST", "127.0.0.1", false},
        {"fileonly.test", "10.0.0.7", false}, {"blocked.test", "0.0.0.0", false},
        {"multi.test", "127.0.1.1", false}, {"dnsonly.ok.test", nullptr, true},
        {"both.ok.test", "10.0.0.8", true},
    };
    bool bCompared = false;
    int nCases = 0;
    for (const SOrder& order : orders) {
        ASSERT_TRUE(WriteFile(sRoot + "nsswitch.conf", std::string("passwd: files\n") + order.szLine));
        for (int nKind = kPlain; nKind <= kResolvConfOfProc; ++nKind) {
            for (const bool bUp : {true, false}) {
                // The files of this row, by role (svc.conf none).
                std::string paths[kResolverFileCount];
                paths[kResolvConfFile] = sRoot + (bUp ? "resolv.up" : "resolv.down");
                if (nKind == kResolvConfOfProc) paths[kResolvConfFile] = (bUp ? procUp : procDown).Environ();
                paths[kNsswitchFile] = sRoot + "nsswitch.conf";
                paths[kHostConfFile] = sRoot + (nKind == kHostConfUnreadable ? "host.conf.d" : "host.conf");
                paths[kSvcConfFile] = sRoot + "no-svc.conf";
                paths[kHostsFile] = sRoot + (nKind == kHostsPastBound ? "hosts.big" : "hosts");
                const char* given[kResolverFileCount];
                for (size_t i = 0; i < kResolverFileCount; ++i) given[i] = paths[i].c_str();
                resolver.UseResolverFilesForTests(given, 53);
                // The system's resolver is shown the same files, a folder read as no file at all.
                std::string systemPaths[kResolverFileCount];
                for (size_t i = 0; i < kResolverFileCount; ++i) systemPaths[i] = paths[i];
                if (nKind == kHostConfUnreadable) systemPaths[kHostConfFile] = sRoot + "empty";
                const bool bHosts = order.bFiles && nKind != kHostsPastBound;
                for (SName name : names) {
                    SCOPED_TRACE(std::string(order.szLine) + kindNames[nKind] + (bUp ? ", server up, " : ", server down, ") +
                                 name.szName);
                    ++nCases;
                    // Expected: the first source in the order that has an address. Without host.conf's
                    // "multi on" a name of the hosts file has its first line's address only.
                    std::string sExpected;
                    if (nKind == kHostConfUnreadable && std::string(name.szName) == "multi.test") {
                        name.szInHosts = "10.0.0.5";
                    }
                    const bool bFromDns = order.bDns && bUp && name.bDns;
                    const bool bFromHosts = bHosts && name.szInHosts;
                    if (order.bFilesFirst) {
                        sExpected = bFromHosts ? name.szInHosts : bFromDns ? "10.9.8.7" : "";
                    } else {
                        sExpected = bFromDns ? "10.9.8.7" : bFromHosts ? name.szInHosts : "";
                    }
                    ExpectChannelAnswer(name.szName, sExpected, 5s);
                    // The system's resolver on the same files.
                    if (nKind == kHostsPastBound) continue;
                    bool bCould = false;
                    const std::string sSystem = SystemAnswer(systemPaths, name.szName, &bCould);
                    if (!bCould) continue;
                    bCompared = true;
                    EXPECT_EQ(sExpected, sSystem) << "getent ahostsv4 " << name.szName;
                }
                // The socket's own lookup reads "localhost" as 127.0.0.1 whatever the order.
                TRef<IInetSocket> pSocket = NewSocket();
                ASSERT_TRUE(pSocket);
                EXPECT_EQ(kLoopback, pSocket->GetIPByHost("localhost"));
                EXPECT_TRUE(resolver.ConfigurationProblem().empty())
                    << std::string(resolver.ConfigurationProblem().begin(), resolver.ConfigurationProblem().end());
            }
        }
    }
    std::cout << nCases << " names looked up; "
              << (bCompared ? "compared with getent's answers in mount namespaces"
                            : "no mount namespace could be made: compared with the addresses expected")
              << "\n";
}

// An address of this machine's own network beyond loopback, with its prefix; false when it has none.
bool MachineNetwork(uint32_t* pnAddress, int* pnPrefix) {
    ifaddrs* pList = nullptr;
    if (::getifaddrs(&pList) != 0) return false;
    bool bFound = false;
    for (const ifaddrs* p = pList; p && !bFound; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_netmask) continue;
        const uint32_t nAddress = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
        const uint32_t nMask = ntohl(reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr);
        const int nPrefix = __builtin_popcount(nMask);
        if ((nAddress >> 24) == 127 || nPrefix < 8 || nPrefix > 28) continue;
        *pnAddress = nAddress;
        *pnPrefix = nPrefix;
        bFound = true;
    }
    ::freeifaddrs(pList);
    return bFound;
}

std::string DottedHost(uint32_t nHostOrder) { return Dotted(htonl(nHostOrder)); }

// nsswitch.conf's forms, host.conf's "multi" lines, the hosts file's IPv6 lines for an IPv4 lookup
// and the order of a name's addresses, row by row: the channel answers each name as getent ahostsv4
// does on the same files (compared in a mount namespace where the test can make one, and always
// with the address expected), and a name the hosts file answers once the servers fail is answered
// within a forward's connect time-out (4 s) when they stay silent.
TEST_F(HostResolverAsTheSystemTest, EachFormOfTheFilesIsReadAsGlibcReadsIt) {
    CHostResolver& resolver = CHostResolver::Instance();
    const std::string sRoot = m_sFolder + "/";
    // Two addresses of the machine's network in the hosts file's order: the second shares more bits
    // with the machine's address (its last), the first only the network's.
    std::string sNetworkFirst;
    std::string sNetworkBest;
    uint32_t nMachine = 0;
    int nPrefix = 0;
    if (MachineNetwork(&nMachine, &nPrefix)) {
        sNetworkFirst = DottedHost(nMachine ^ (1u << (31 - nPrefix)));
        sNetworkBest = DottedHost(nMachine ^ 1u);
    }
    const std::string sHosts = std::string(
                                   "127.0.0.1 localhost\n"
                                   "::1 localhost ip6-localhost ip6-loopback\n"
                                   "::ffff:10.1.2.3 mapped.test\n"
                                   "fe80::1 v6only.test\n"
                                   "10.0.0.5 multi.test\n"
                                   "127.0.1.1 multi.test\n"
                                   "10.0.0.7 fileonly.test\n"
                                   "10.0.0.8 both.ok.test\n"
                                   "10.0.0.10 a.never.test\n"
                                   "0.0.0.0 blocked.never.test\n"
                                   "127.0.0.200 loop.test\n"
                                   "127.0.0.5 loop.test\n"
                                   "10.200.0.1 outside.test\n"
                                   "10.1.3.1 outside.test\n") +
                               (sNetworkFirst.empty() ? "" : sNetworkFirst + " network.test\n" + sNetworkBest + " network.test\n");
    ASSERT_TRUE(WriteFile(sRoot + "hosts", sHosts));
    ASSERT_TRUE(WriteFile(sRoot + "resolv", "nameserver " + m_Server.sAddress + "\noptions timeout:1 attempts:1\n"));
    m_Server.pServer->SetAddresses("multi.ok.test", {"127.0.0.200", "127.0.0.5"});

    struct SName {
        const char* szName;
        const char* szExpected;  // "" for no address, "network" for the better address of the network
    };
    struct SRow {
        const char* szNsswitch;
        const char* szHostConf;
        std::vector<SName> names;
    };
    const SRow rows[] = {
        // The name servers' NXDOMAIN ends the lookup; silent servers go on to the hosts file.
        {"hosts: dns [NOTFOUND=return] files\n", "",
         {{"fileonly.test", ""}, {"both.ok.test", "10.9.8.7"}, {"a.never.test", "10.0.0.10"}}},
        // A name the hosts file does not have is never sent to the servers.
        {"hosts: files [NOTFOUND=return] dns\n", "", {{"fileonly.test", "10.0.0.7"}, {"dnsonly.ok.test", ""}}},
        {"hosts: dns [UNAVAIL=return] files\n", "", {{"a.never.test", ""}, {"fileonly.test", "10.0.0.7"}}},
        {"hosts: dns [NOTFOUND=return] [UNAVAIL=return] files\n", "", {{"a.never.test", ""}, {"fileonly.test", ""}}},
        {"hosts: dns [!UNAVAIL=return] files\n", "", {{"fileonly.test", ""}, {"a.never.test", "10.0.0.10"}}},
        {"hosts: files [!NOTFOUND=return] dns\n", "", {{"fileonly.test", "10.0.0.7"}, {"dnsonly.ok.test", "10.9.8.7"}}},
        // The last "hosts:" line counts; blanks before the colon.
        {"hosts: dns\nhosts: files\n", "", {{"dnsonly.ok.test", ""}, {"fileonly.test", "10.0.0.7"}}},
        {"hosts : files\n", "", {{"dnsonly.ok.test", ""}, {"both.ok.test", "10.0.0.8"}}},
        // A last line without its newline is not read.
        {"hosts: files\nhosts: dns", "", {{"dnsonly.ok.test", ""}, {"both.ok.test", "10.0.0.8"}}},
        // An answer of the hosts file the order goes on from: the servers' answer counts.
        {"hosts: files [SUCCESS=continue] dns\n", "", {{"fileonly.test", ""}, {"both.ok.test", "10.9.8.7"}}},
        {"hosts: dns [SUCCESS=merge] files\n", "", {{"both.ok.test", ""}, {"fileonly.test", "10.0.0.7"}}},
        // Services this resolver does not have (glibc has no module of these names); host.conf's
        // "order" is not read.
        {"hosts: FILES DNS\n", "", {{"fileonly.test", ""}, {"dnsonly.ok.test", ""}}},
        {"hosts: mdns4_minimal [NOTFOUND=return] dns files\n", "",
         {{"fileonly.test", "10.0.0.7"}, {"both.ok.test", "10.9.8.7"}}},
        {"passwd: files\n", "order bind,hosts\n", {{"both.ok.test", "10.0.0.8"}, {"dnsonly.ok.test", "10.9.8.7"}}},
        {"hosts: dns [NOTFOUND=return files\n", "", {{"fileonly.test", ""}, {"dnsonly.ok.test", ""}}},
        {"hosts:\n", "", {{"fileonly.test", ""}, {"dnsonly.ok.test", ""}}},
        // IPv6 lines for an IPv4 lookup: ::1 is 127.0.0.1, a v4-mapped address its IPv4 address.
        {"hosts: files dns\n", "",
         {{"ip6-localhost", "127.0.0.1"}, {"ip6-loopback", "127.0.0.1"}, {"mapped.test", "10.1.2.3"},
          {"v6only.test", ""}}},
        // host.conf's "multi": any case, the last line, a value that begins with "on".
        {"hosts: files\n", "MULTI on\n", {{"multi.test", "127.0.1.1"}}},
        {"hosts: files\n", "multi on\nmulti off\n", {{"multi.test", "10.0.0.5"}}},
        {"hosts: files\n", "multi onx\n", {{"multi.test", "127.0.1.1"}}},
        {"hosts: files\n", "multi yes\n", {{"multi.test", "10.0.0.5"}}},
        // The order of a name's addresses: the longer prefix shared with the source within the
        // source's network (loopback's, the machine's), none outside it (as given).
        {"hosts: files dns\n", "multi on\n",
         {{"loop.test", "127.0.0.5"}, {"outside.test", "10.200.0.1"}, {"network.test", "network"}}},
        {"hosts: dns\n", "", {{"multi.ok.test", "127.0.0.5"}}},
        // Silent servers: the hosts file answers (a blocked name as blocked), in time.
        {"hosts: dns files\n", "", {{"a.never.test", "10.0.0.10"}, {"blocked.never.test", "0.0.0.0"}}},
    };
    bool bCompared = false;
    int nRow = 0;
    for (const SRow& row : rows) {
        const std::string sRow = std::to_string(nRow++);
        ASSERT_TRUE(WriteFile(sRoot + "nsswitch." + sRow, row.szNsswitch));
        ASSERT_TRUE(WriteFile(sRoot + "host.conf." + sRow, row.szHostConf));
        std::string paths[kResolverFileCount];
        paths[kResolvConfFile] = sRoot + "resolv";
        paths[kNsswitchFile] = sRoot + "nsswitch." + sRow;
        paths[kHostConfFile] = sRoot + "host.conf." + sRow;
        paths[kSvcConfFile] = sRoot + "no-svc.conf";
        paths[kHostsFile] = sRoot + "hosts";
        const char* given[kResolverFileCount];
        for (size_t i = 0; i < kResolverFileCount; ++i) given[i] = paths[i].c_str();
        resolver.UseResolverFilesForTests(given, 53);
        for (const SName& name : row.names) {
            SCOPED_TRACE(std::string(row.szNsswitch) + "|" + row.szHostConf + "|" + name.szName);
            std::string sExpected = name.szExpected;
            if (sExpected == "network") {
                if (sNetworkBest.empty()) continue;  // no network beyond loopback here
                sExpected = sNetworkBest;
            }
            const int32_t nAskedBefore = m_Server.pServer->Asked(name.szName);
            // Within a forward's connect time-out, whatever the servers do.
            ExpectChannelAnswer(name.szName, sExpected, 3500ms);
            // A name kept off the servers never reaches them.
            if (std::string(row.szNsswitch) == "hosts: files [NOTFOUND=return] dns\n") {
                EXPECT_EQ(nAskedBefore, m_Server.pServer->Asked(name.szName));
            }
            bool bCould = false;
            const std::string sSystem = SystemAnswer(paths, name.szName, &bCould);
            if (!bCould) continue;
            bCompared = true;
            EXPECT_EQ(sExpected, sSystem) << "getent ahostsv4 " << name.szName;
        }
    }
    std::cout << (bCompared ? "compared with getent's answers in mount namespaces"
                            : "no mount namespace could be made: compared with the addresses expected")
              << "\n";
}

// A large hosts file changed in place is made into its table aside: names asked meanwhile are
// answered at once from the table they had (here while the new table is held back), then from the
// new one.
TEST_F(HostResolverAsTheSystemTest, NamesAskedWhileALargeHostsFileIsReadAgainAreAnsweredFromTheTableTheyHad) {
    CHostResolver& resolver = CHostResolver::Instance();
    const std::string sRoot = m_sFolder + "/";
    ASSERT_TRUE(WriteFile(sRoot + "resolv", "nameserver " + m_Server.sAddress + "\n"));
    ASSERT_TRUE(WriteFile(sRoot + "nsswitch.conf", "hosts: files dns\n"));
    std::string list;
    for (int i = 0; list.size() < 2 * 1024 * 1024; ++i) list += "0.0.0.0 ad" + std::to_string(i) + ".blocked.example\n";
    ASSERT_TRUE(WriteFile(sRoot + "hosts", list + "10.0.0.9 last.test\n"));
    const std::string paths[kResolverFileCount] = {sRoot + "resolv", sRoot + "nsswitch.conf", sRoot + "no-host.conf",
                                                   sRoot + "no-svc.conf", sRoot + "hosts"};
    const char* given[kResolverFileCount];
    for (size_t i = 0; i < kResolverFileCount; ++i) given[i] = paths[i].c_str();
    resolver.UseResolverFilesForTests(given, 53);
    ASSERT_EQ("10.0.0.9", Dotted(resolver.Resolve("last.test", kSystem, 60000)));

    struct SRelease {
        ~SRelease() { CHostResolver::HoldHostsTablesForTests(false); }
    } release;
    CHostResolver::HoldHostsTablesForTests(true);
    ASSERT_TRUE(WriteFile(sRoot + "hosts.new", list + "10.0.0.19 last.test\n"));
    std::filesystem::rename(sRoot + "hosts.new", sRoot + "hosts");
    // The change is looked at within a fraction of a second as names come: for 2 s every name is
    // answered at once, from the table it had.
    const auto tChanged = Clock::now();
    int nAsked = 0;
    while (Clock::now() - tChanged < 2s) {
        CHostLookup lookup;
        ASSERT_TRUE(lookup.Start(("ad" + std::to_string(nAsked % 1000) + ".blocked.example").c_str(), kSystem));
        EXPECT_EQ(0u, lookup.Wait(Clock::now() + 1s));
        ASSERT_TRUE(lookup.IsDone()) << "a name asked " << (Clock::now() - tChanged) / 1ms << " ms after the change";
        EXPECT_EQ(XRES_NONAMEADDRESS, lookup.Failure());
        EXPECT_EQ("10.0.0.9", Dotted(resolver.Resolve("last.test", kSystem, 1000)));
        ++nAsked;
        std::this_thread::sleep_for(20ms);
    }
    CHostResolver::HoldHostsTablesForTests(false);
    uint32_t nLast = 0;
    const auto tReleased = Clock::now();
    while (Clock::now() - tReleased < 60s && (nLast = resolver.Resolve("last.test", kSystem, 10000)) != htonl(0x0A000013)) {
        EXPECT_EQ("10.0.0.9", Dotted(nLast));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ("10.0.0.19", Dotted(nLast));
}

// A hosts file past the bound is left out and said once; the name servers are still asked, and the
// memory the resolver holds stays within the bound.
TEST_F(HostResolverAsTheSystemTest, AHostsFilePastTheBoundIsLeftOutAndSaidOnce) {
    CHostResolver& resolver = CHostResolver::Instance();
    const std::string sRoot = m_sFolder + "/";
    ASSERT_TRUE(WriteFile(sRoot + "resolv", "nameserver " + m_Server.sAddress + "\n"));
    ASSERT_TRUE(WriteFile(sRoot + "nsswitch.conf", "hosts: files dns\n"));
    // A block list near the bound, with a name of its own at its end: read whole.
    std::string list;
    list.reserve(kHostsFileMaxBytes);
    for (int i = 0; list.size() + 64 < kHostsFileMaxBytes - 64; ++i) {
        list += "0.0.0.0 ad" + std::to_string(i) + ".blocked.example\n";
    }
    list += "10.0.0.9 last.test\n";
    ASSERT_TRUE(WriteFile(sRoot + "hosts", list));
    const std::string paths[kResolverFileCount] = {sRoot + "resolv", sRoot + "nsswitch.conf", sRoot + "no-host.conf",
                                                   sRoot + "no-svc.conf", sRoot + "hosts"};
    const char* given[kResolverFileCount];
    for (size_t i = 0; i < kResolverFileCount; ++i) given[i] = paths[i].c_str();
    resolver.UseResolverFilesForTests(given, 53);
    CHostLookup blocked;
    const auto tAsked = Clock::now();
    ASSERT_TRUE(blocked.Start("ad7.blocked.example", kSystem));
    // Read and put in order at once by the channel's thread (some seconds under a sanitizer).
    EXPECT_EQ(0u, blocked.Wait(Clock::now() + 120s));
    std::cout << "a hosts file of " << list.size() << " bytes taken up by the channel in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tAsked).count() << " ms\n";
    EXPECT_EQ(XRES_NONAMEADDRESS, blocked.Failure());
    EXPECT_EQ("10.0.0.9", Dotted(resolver.Resolve("last.test", kSystem, 60000)));
    EXPECT_EQ("10.9.8.7", Dotted(resolver.Resolve("a.ok.test", kSystem, 60000)));
    ASSERT_TRUE(resolver.WaitUntilIdle(60000));

    // One byte past the bound: left out, names of the servers still answered, and said once.
    CRecordingLog::Clear();
    list += "#";
    list.resize(kHostsFileMaxBytes + 1, '#');
    ASSERT_TRUE(WriteFile(sRoot + "hosts.new", list));
    std::filesystem::rename(sRoot + "hosts.new", sRoot + "hosts");
    std::string().swap(list);
    const auto tChanged = Clock::now();
    uint32_t nLast = 1;
    while (nLast != 0 && Clock::now() - tChanged < 60s) {
        nLast = resolver.Resolve("last.test", kSystem, 60000);
        if (nLast != 0) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(0u, nLast) << "the file past the bound was still read";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ("10.9.8.7", Dotted(resolver.Resolve(("b" + std::to_string(i) + ".ok.test").c_str(), kSystem, 10000)));
    }
    EXPECT_TRUE(resolver.ConfigurationProblem().empty());
    EXPECT_EQ(1, CRecordingLog::CountLines((paths[kHostsFile] + " is too large (over 65536 KiB): left out").c_str()));
}

}  // namespace
