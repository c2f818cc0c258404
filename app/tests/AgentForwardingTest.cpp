// AgentForwardingTest.cpp: two agents forward a port: agent A's forward reaches a web server
// through agent B's programmable port over the second reliable-UDP protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

class AgentForwardingTest : public ProcessFixture {
protected:
    // The agent's statistics page as UTF-8 text.
    static std::string Statistics(int32_t nAdminPort) {
        return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(nAdminPort) +
                     "/hardware/statistics | iconv -f UTF-16LE -t UTF-8");
    }
    static int32_t CountText(const std::string& sText, const std::string& sPart) {
        int32_t n = 0;
        for (size_t i = sText.find(sPart); i != std::string::npos; i = sText.find(sPart, i + sPart.size())) ++n;
        return n;
    }
    // Asks bReady every 200 ms for up to 30 s; its last answer.
    static bool WaitUntilTrue(const std::function<bool()>& bReady) {
        for (int nTry = 0; nTry < 150; ++nTry) {
            if (bReady()) return true;
            SleepMs(200);
        }
        return bReady();
    }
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
    // Ready before the one transfer: the web server answers, and both agents' forwards listen
    // (A on TCP and UDP, B on TCP and on the port pair of the second reliable-UDP protocol).
    ASSERT_TRUE(WaitUntilTrue([&] {
        return Shell("curl -sf -o /dev/null --max-time 5 http://127.0.0.1:" + std::to_string(nWeb) + "/ && echo up") == "up\n";
    })) << "the web server did not answer";
    for (const int32_t nAdmin : {nAdminA, nAdminB}) {
        ASSERT_TRUE(WaitUntilTrue([&] { return CountText(Statistics(nAdmin), "status: listening (on)") >= 2; }))
            << Statistics(nAdmin) << Output(a) << Output(b);
    }
    // One transfer, checked as it comes: a byte lost on the way is a failure, not a reason to try again.
    const std::string sGot =
        Shell("curl -sf --max-time 60 http://127.0.0.1:" + std::to_string(nPortA) + "/data.bin | sha256sum");
    EXPECT_EQ(sExpected, sGot) << Output(a) << Output(b);
    const std::string sStatistics = Statistics(nAdminA);
    EXPECT_NE(std::string::npos, sStatistics.find("<forwarder")) << sStatistics;
    EXPECT_NE(std::string::npos, sStatistics.find("comment=\"A\"")) << sStatistics;
    (void)web;
}

}  // namespace
