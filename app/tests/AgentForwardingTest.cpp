// AgentForwardingTest.cpp: two agents forward a port: agent A's forward reaches a web server
// through agent B's programmable port over the second reliable-UDP protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

class AgentForwardingTest : public ProcessFixture {
protected:
    SChild StartAgent(const std::string& sName, int32_t nAdminPort, const std::string& sProgram) {
        const std::string sFile = StateFolder() + "/" + sName + ".xml";
        std::ofstream(sFile) << sProgram;
        return Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdminPort),
                                           "--settings=" + StateFolder() + "/" + sName + "/", "--program=" + sFile});
    }
};

// 2 MB from a web server through A's forward and B's programmable UDPN port, compared by digest.
TEST_F(AgentForwardingTest, PortForwardedThroughAProgrammableUdpnPort) {
    const std::string sFolder = StateFolder() + "/www";
    ASSERT_EQ("", Shell("mkdir -p " + sFolder + " && head -c 2097152 /dev/urandom > " + sFolder + "/data.bin 2>&1"));
    const int32_t nWeb = FreePort();
    const SChild web = Start("/usr/bin/python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", sFolder,
                                                  std::to_string(nWeb)});
    const int32_t nAdminA = FreePort();
    const int32_t nAdminB = FreePort();
    const int32_t nPortA = FreePort();
    const int32_t nPortB = FreePort();
    const SChild b = StartAgent("b", nAdminB, "<data><forward listen=\"" + std::to_string(nPortB) +
                                                   "\" UDPN=\"true\" programmable=\"true\" comment=\"B\"/></data>");
    const SChild a = StartAgent("a", nAdminA, "<data><forward listen=\"" + std::to_string(nPortA) + "\" host=\"127.0.0.1:" +
                                                   std::to_string(nWeb) + "^udpn.127.0.0.1\" port=\"" +
                                                   std::to_string(nPortB) + "\" comment=\"A\"/></data>");
    ASSERT_TRUE(WaitForText(a.sOutput, "Listening admin", 30000)) << Output(a);
    ASSERT_TRUE(WaitForText(b.sOutput, "Listening admin", 30000)) << Output(b);
    const std::string sExpected = Shell("sha256sum < " + sFolder + "/data.bin");
    std::string sGot;
    // The forwards listen once the program is applied; the web server may still be starting.
    for (int nAttempt = 0; nAttempt < 100; ++nAttempt) {
        sGot = Shell("curl -sf --max-time 60 http://127.0.0.1:" + std::to_string(nPortA) + "/data.bin | sha256sum");
        if (sGot == sExpected) break;
        SleepMs(200);
    }
    EXPECT_EQ(sExpected, sGot) << Output(a) << Output(b);
    const std::string sStatistics = Shell("curl -s http://127.0.0.1:" + std::to_string(nAdminA) +
                                          "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
    EXPECT_NE(std::string::npos, sStatistics.find("<forwarder")) << sStatistics;
    EXPECT_NE(std::string::npos, sStatistics.find("comment=\"A\"")) << sStatistics;
    (void)web;
}

}  // namespace
