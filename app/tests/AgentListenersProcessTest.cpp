// AgentListenersProcessTest.cpp: an agent's listeners as an operator and its peers meet them: a
// forward that keeps its listening socket when descriptors run out and serves again once they are
// free, the limit of open files the agent starts with, and an admin address whose UDP side is
// taken, which serves nobody rather than leaving clients hanging.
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

// A python echo server on 127.0.0.1:PORT that serves every connection on a thread of its own.
const char kEchoServer[] =
    "import socket,sys,threading\n"
    "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])));s.listen(1024)\n"
    "def serve(c):\n"
    "    try:\n"
    "        while True:\n"
    "            d=c.recv(65536)\n"
    "            if not d: break\n"
    "            c.sendall(d)\n"
    "    except OSError: pass\n"
    "    c.close()\n"
    "while True:\n"
    "    c,_=s.accept();threading.Thread(target=serve,args=(c,),daemon=True).start()\n";

// Holds N connections to 127.0.0.1:PORT open; prints "OPEN N", then waits for its standard input to
// end (or for the time given) and closes them.
const char kHolder[] =
    "import socket,sys,time\n"
    "socks=[socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=30) for _ in range(int(sys.argv[2]))]\n"
    "print('OPEN',len(socks),flush=True)\n"
    "time.sleep(float(sys.argv[3]))\n"
    "for s in socks: s.close()\n"
    "print('CLOSED',flush=True)\n";

// Sends a line through 127.0.0.1:PORT and prints what comes back ("ECHO line"), or the error.
const char kOneClient[] =
    "import socket,sys\n"
    "try:\n"
    "    s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=10)\n"
    "    s.sendall(b'through\\n');d=b''\n"
    "    while not d.endswith(b'\\n'):\n"
    "        b=s.recv(100)\n"
    "        if not b: break\n"
    "        d+=b\n"
    "    print('ECHO',d.decode().strip())\n"
    "except OSError as e: print('ERROR',e)\n";

class AgentListenersProcessTest : public ProcessFixture {
protected:
    std::string Script(const std::string& sName, const char* szText) {
        const std::string sPath = StateFolder() + "/" + sName + ".py";
        std::ofstream(sPath) << szText;
        return sPath;
    }
    static std::string Log(int32_t nAdmin) {
        return Shell("curl -s --max-time 10 " + Url(nAdmin) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    // The connections waiting in the accept queue of the TCP listener on nPort; -1 when none listens.
    static int32_t QueuedConnections(int32_t nPort) {
        const std::string sLine = Shell("ss -Htln 'sport = :" + std::to_string(nPort) + "'");
        int nQueued = -1;
        char szState[32] = {};
        if (std::sscanf(sLine.c_str(), "%31s %d", szState, &nQueued) != 2) return -1;
        return nQueued;
    }
    // The local addresses of the TCP listeners on nPort, as "ss" lists them, sorted, one per line.
    static std::string TcpListeners(int32_t nPort) {
        return Shell("ss -Htln 'sport = :" + std::to_string(nPort) + "' | awk '{print $4}' | sort");
    }
    // Uploads a program holding the forward elements, as the platform does (a zip with index.xml);
    // the HTTP status.
    std::string UploadProgram(int32_t nAdmin, const std::string& sForwards) {
        const std::string sXml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><index name=\"Program\"><data>" + sForwards +
                                 "</data></index>";
        const std::string sZip = StateFolder() + "/program-" + std::to_string(m_nUploads++) + ".zip";
        std::ofstream(sZip + ".xml") << sXml;
        (void)Shell("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1],\"w\"); z.write(sys.argv[2],\"index.xml\"); "
                    "z.close()' " + sZip + " " + sZip + ".xml");
        return Shell("curl -s --max-time 30 -o /dev/null -w '%{http_code}' -F program=@" + sZip + " " + Url(nAdmin) +
                     "/hardware/program");
    }
    int32_t m_nUploads = 0;
    static bool TcpListening(int32_t nPort) {
        return Shell("ss -Htln 'sport = :" + std::to_string(nPort) + "'").find(":" + std::to_string(nPort)) !=
               std::string::npos;
    }
};

// The agent raises its soft limit of open files to the hard one at start and says the figure;
// under a hard limit of 256 (and of 257), a plain forward whose clients take every descriptor keeps
// its listening socket (new clients wait in its queue rather than being refused), says so once,
// and carries a new client once the held ones have left.
TEST_F(AgentListenersProcessTest, AForwardKeepsItsListenerThroughALackOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // This build checks dynamic types too (UBSan), and that check tests the memory it reads through
    // a pipe: with every descriptor taken it fails and ends the process on a sound object.
    GTEST_SKIP() << "the type checks of this build need a free descriptor";
#endif
    {
        const int32_t nAdmin = FreePort();
        const SChild agent = Start("/usr/bin/prlimit", {"--nofile=1024:4096", QUENFOLD_EXECUTABLE,
                                                        "--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/r/"});
        ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
        EXPECT_NE(std::string::npos, Output(agent).find("Open files: up to 4096 (hard limit 4096)\n")) << Output(agent);
    }
    const int32_t nEcho = FreePort();
    const SChild echo = Start("/usr/bin/python3", {Script("echo", kEchoServer), std::to_string(nEcho)});
    const std::string sClient = Script("client", kOneClient), sHolder = Script("holder", kHolder);
    // A forwarded connection takes two descriptors. Under one of these limits the last free
    // descriptor goes to an accept whose connect to the target then finds none: its reset gives
    // the descriptor back, and the next accept must not take it only to reset that client too.
    for (const int nLimit : {256, 257}) {
        SCOPED_TRACE("limit " + std::to_string(nLimit));
        const std::string sLimit = std::to_string(nLimit);
        const int32_t nAdmin = FreePort(), nForward = FreePort();
        const std::string sProgram = StateFolder() + "/program-" + sLimit + ".xml";
        std::ofstream(sProgram) << "<data><forward listen=\"" << nForward << "\" listenBind=\"127.0.0.1\" host=\"127.0.0.1\" port=\""
                                << nEcho << "\"/></data>";
        const SChild agent =
            Start("/usr/bin/prlimit", {"--nofile=" + sLimit + ":" + sLimit, QUENFOLD_EXECUTABLE, "--httpadmin=" + Url(nAdmin),
                                       "--settings=" + StateFolder() + "/a" + sLimit + "/", "--program=" + sProgram});
        ASSERT_TRUE(WaitForText(agent.sOutput, "Listening admin", 30000)) << Output(agent);
        EXPECT_NE(std::string::npos, Output(agent).find("Open files: up to " + sLimit + " (hard limit " + sLimit + ")\n"))
            << Output(agent);
        ASSERT_TRUE(WaitUntilTrue([&] { return Shell("python3 " + sClient + " " + std::to_string(nForward)) == "ECHO through\n"; }))
            << Output(agent);

        // 200 held clients need 400 descriptors through the forward: far more than the agent has.
        const SChild held = Start("/usr/bin/python3", {sHolder, std::to_string(nForward), "200", "8"});
        ASSERT_TRUE(WaitForText(held.sOutput, "OPEN 200", 30000)) << Output(held);
        // The agent stops taking them: they wait in the listener's queue, which stays open.
        ASSERT_TRUE(WaitUntilTrue([&] { return QueuedConnections(nForward) > 0; })) << Log(nAdmin).substr(0, 6000);
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(TcpListening(nForward)) << Output(agent);
            SleepMs(100);
        }
        ASSERT_TRUE(WaitForText(held.sOutput, "CLOSED", 30000)) << Output(held);
        // Once they have left, the forward serves again.
        EXPECT_TRUE(WaitUntilTrue([&] { return Shell("python3 " + sClient + " " + std::to_string(nForward)) == "ECHO through\n"; }))
            << Output(agent);
        EXPECT_TRUE(TcpListening(nForward));
        const std::string sOutput = Log(nAdmin);
        const std::string sShortage = "Forward: on local port " + std::to_string(nForward) + " cannot accept: no descriptors left";
        size_t nSaid = 0;
        for (size_t i = sOutput.find(sShortage); i != std::string::npos; i = sOutput.find(sShortage, i + 1)) {
            ++nSaid;
        }
        EXPECT_EQ(1u, nSaid) << sOutput.substr(0, 6000);
        EXPECT_EQ(std::string::npos, sOutput.find("Failed to listen port " + std::to_string(nForward))) << sOutput.substr(0, 6000);
    }
    (void)echo;
}

// The admin address takes TCP port P and UDP ports P and P+1 and says so. With UDP P+1 taken (as
// by an agent whose admin port is just below), it listens on nothing and does not say it listens:
// a client is refused at once instead of hanging in a queue nobody serves; once the port is free
// the address serves whole, and only then does the console say "Listening admin", once.
TEST_F(AgentListenersProcessTest, AnAdminAddressWhoseUdpSideIsTakenServesNobodyUntilItIsWhole) {
    int32_t nAdmin = 0;
    int nHolder = -1;
    for (int nAttempt = 0; nAttempt < 50 && nHolder < 0; ++nAttempt) {
        nAdmin = FreePort();
        nHolder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(nAdmin + 1));
        if (nAdmin <= 0 || nAdmin >= 65535 || ::bind(nHolder, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(nHolder);
            nHolder = -1;
        }
    }
    ASSERT_GE(nHolder, 0);
    const std::string sPort = std::to_string(nAdmin), sNext = std::to_string(nAdmin + 1);
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/a/"});
    ASSERT_TRUE(WaitForText(agent.sOutput, "ERROR: Cannot listen", 30000)) << Output(agent);
    EXPECT_NE(std::string::npos,
              Output(agent).find("The admin address takes TCP port " + sPort + " and UDP ports " + sPort + " and " + sNext + "\n"))
        << Output(agent);
    EXPECT_NE(std::string::npos, Output(agent).find("(UDP ports " + sPort + " and " + sNext + ")")) << Output(agent);
    EXPECT_EQ(std::string::npos, Output(agent).find("Listening admin")) << Output(agent);
    // The agent holds no TCP listener there, whose queue nobody would serve.
    EXPECT_FALSE(ProcessListensOnTcp(agent.nPid, nAdmin));
    // So a client is refused at once (curl's exit code 7), not left waiting (28). The TCP port is
    // not held by this test: another process may take it meanwhile, and then what curl meets is
    // that process's. Curl's word counts when no socket listens there before and after it.
    const bool bNobodyBefore = !TcpListening(nAdmin);
    const std::string sCurl = Shell("curl -s -o /dev/null --max-time 5 " + Url(nAdmin) + "/hardware/statistics; echo $?");
    if (bNobodyBefore && !TcpListening(nAdmin)) {
        EXPECT_EQ("7\n", sCurl);
    }
    ::close(nHolder);
    const std::string sListening = "Listening admin: httpn://127.0.0.1:" + sPort + "\n";
    ASSERT_TRUE(WaitForText(agent.sOutput, sListening, 30000)) << Output(agent);
    // Said once the agent holds the address: its TCP listener is there by the time the line is.
    EXPECT_TRUE(ProcessListensOnTcp(agent.nPid, nAdmin)) << Output(agent);
    ASSERT_TRUE(WaitForText(agent.sOutput, "Listening all ports is OK", 30000)) << Output(agent);
    const std::string sOutput = Output(agent);
    EXPECT_EQ(1, CountText(sOutput, "Listening admin")) << sOutput;
    EXPECT_LT(sOutput.rfind("ERROR: Cannot listen"), sOutput.find(sListening)) << sOutput;
    EXPECT_EQ("0\n", Shell("curl -s -o /dev/null --max-time 10 " + Url(nAdmin) + "/hardware/statistics; echo $?"));
}

// Programs that change where a forward listens are answered 200 and done: narrowed to loopback it
// listens on loopback only; moved to another port it leaves the old one and carries on the new;
// a second forward to the same target, written first, listens beside it.
TEST_F(AgentListenersProcessTest, AProgramThatMovesAForwardsListenersIsDone) {
    const int32_t nEcho = FreePort();
    const SChild echo = Start("/usr/bin/python3", {Script("echo", kEchoServer), std::to_string(nEcho)});
    const int32_t nAdmin = FreePort(), nFirst = FreePort(), nSecond = FreePort(), nThird = FreePort();
    const SChild agent = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nAdmin), "--settings=" + StateFolder() + "/a/"});
    ASSERT_TRUE(WaitUntilTrue([&] { return TcpListening(nAdmin); })) << Output(agent);
    const std::string sTarget = "host=\"127.0.0.1\" port=\"" + std::to_string(nEcho) + "\"";
    const std::string sClient = Script("client", kOneClient);
    auto carries = [&](int32_t nPort) {
        return WaitUntilTrue([&] { return Shell("python3 " + sClient + " " + std::to_string(nPort)) == "ECHO through\n"; });
    };
    auto listensOn = [&](int32_t nPort, const std::string& sAddresses) {
        return WaitUntilTrue([&] { return TcpListeners(nPort) == sAddresses; });
    };
    const std::string sFirst = std::to_string(nFirst), sSecond = std::to_string(nSecond), sThird = std::to_string(nThird);

    ASSERT_EQ("200", UploadProgram(nAdmin, "<forward listen=\"" + sFirst + "\" " + sTarget + "/>"));
    EXPECT_TRUE(listensOn(nFirst, "0.0.0.0:" + sFirst + "\n")) << TcpListeners(nFirst);
    EXPECT_TRUE(carries(nFirst));

    ASSERT_EQ("200", UploadProgram(nAdmin, "<forward listen=\"" + sFirst + "\" listenBind=\"127.0.0.1\" " + sTarget + "/>"));
    EXPECT_TRUE(listensOn(nFirst, "127.0.0.1:" + sFirst + "\n")) << TcpListeners(nFirst);
    EXPECT_TRUE(carries(nFirst));

    ASSERT_EQ("200", UploadProgram(nAdmin, "<forward listen=\"" + sSecond + "\" listenBind=\"127.0.0.1\" " + sTarget + "/>"));
    EXPECT_TRUE(listensOn(nSecond, "127.0.0.1:" + sSecond + "\n")) << TcpListeners(nSecond);
    // The old port is left: this agent listens there on nothing (another process may by now).
    EXPECT_TRUE(WaitUntilTrue([&] { return !ProcessListensOn(agent.nPid, nFirst); })) << TcpListeners(nFirst);
    EXPECT_TRUE(carries(nSecond));

    ASSERT_EQ("200", UploadProgram(nAdmin, "<forward listen=\"" + sThird + "\" listenBind=\"127.0.0.1\" " + sTarget +
                                               "/><forward listen=\"" + sSecond + "\" listenBind=\"127.0.0.1\" " + sTarget + "/>"));
    EXPECT_TRUE(listensOn(nThird, "127.0.0.1:" + sThird + "\n")) << TcpListeners(nThird);
    EXPECT_TRUE(listensOn(nSecond, "127.0.0.1:" + sSecond + "\n")) << TcpListeners(nSecond);
    EXPECT_TRUE(carries(nThird));
    EXPECT_TRUE(carries(nSecond));
    (void)echo;
}

}  // namespace
