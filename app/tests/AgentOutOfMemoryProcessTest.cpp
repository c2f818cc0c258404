// AgentOutOfMemoryProcessTest.cpp: an agent whose address space runs out frees its reserve,
// reports the failure and is started again by its crash handler; under the same kind of limit,
// documents from outside past their bounds (a command document, a program package whose index
// inflates to a gigabyte, a service's settings package with millions of elements) are refused
// and the agent goes on answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

// The virtual size of a process in bytes, from /proc; 0 when it cannot be read.
int64_t VirtualBytes(int32_t nPid) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.rfind("VmSize:", 0) == 0) return std::stoll(sLine.substr(7)) * 1024;
    }
    return 0;
}

// Sends a urlencoded form of nBodyBytes ("command=aaa...") to 127.0.0.1:nPort, as long as the peer
// takes it (bounded by 60 s); the bytes it took.
// Posts a form of nBodyBytes to sPath; returns the bytes sent and puts the answer's status line
// (empty without one within 60 s) in *pStatus.
int64_t PostForm(int32_t nPort, const std::string& sPath, int64_t nBodyBytes, std::string* pStatus) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    timeval tv{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t nSent = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        const std::string sHead = "POST " + sPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: " + std::to_string(nBodyBytes) + "\r\n\r\ncommand=";
        if (send(fd, sHead.data(), sHead.size(), MSG_NOSIGNAL) == ssize_t(sHead.size())) {
            nSent = 8;  // "command="
            const std::vector<char> letters(1 << 20, 'a');
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (nSent < nBodyBytes && std::chrono::steady_clock::now() < tEnd) {
                const ssize_t n = send(fd, letters.data(), size_t(std::min<int64_t>(nBodyBytes - nSent, int64_t(letters.size()))),
                                       MSG_NOSIGNAL);
                if (n <= 0) break;
                nSent += n;
            }
        }
        timeval wait{60, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        std::string answer;
        char rgBuffer[4096];
        while (answer.find("\r\n") == std::string::npos) {
            const ssize_t n = recv(fd, rgBuffer, sizeof(rgBuffer), 0);
            if (n <= 0) break;
            answer.append(rgBuffer, size_t(n));
        }
        const size_t nEnd = answer.find("\r\n");
        *pStatus = nEnd == std::string::npos ? std::string() : answer.substr(0, nEnd);
    }
    close(fd);
    return nSent;
}

// Writes a zip archive at sPath with one deflated member "index.xml" made of sHead, nRepeat times
// sUnit and sTail, through Python (the member streamed, never whole in memory).
bool WritePackage(const std::string& sPath, const std::string& sHead, const std::string& sUnit, int64_t nRepeat,
                  const std::string& sTail) {
    const std::string sScript = sPath + ".py";
    std::ofstream(sScript) << "import sys, zipfile\n"
                              "path, head, unit, n, tail = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]\n"
                              "block = unit * max(1, (1 << 20) // len(unit))\n"
                              "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                              "    with z.open('index.xml', 'w', force_zip64=True) as f:\n"
                              "        f.write(head.encode())\n"
                              "        per = len(block) // len(unit)\n"
                              "        while n > 0:\n"
                              "            k = min(n, per)\n"
                              "            f.write(block[:k * len(unit)].encode())\n"
                              "            n -= k\n"
                              "        f.write(tail.encode())\n";
    const std::string sCommand = "python3 '" + sScript + "' '" + sPath + "' '" + sHead + "' '" + sUnit + "' " +
                                 std::to_string(nRepeat) + " '" + sTail + "' && echo written";
    return Shell(sCommand).find("written") != std::string::npos;
}

// Writes sHead, nRepeat times sUnit and sTail into the file at sPath.
void WriteRepeated(const std::string& sPath, const std::string& sHead, const std::string& sUnit, int64_t nRepeat,
                   const std::string& sTail) {
    std::ofstream out(sPath, std::ios::binary);
    out << sHead;
    std::string sBlock;
    for (int i = 0; i < 4096; ++i) sBlock += sUnit;
    for (int64_t n = nRepeat; n > 0; n -= 4096) out << (n >= 4096 ? sBlock : sBlock.substr(0, size_t(n) * sUnit.size()));
    out << sTail;
}

class AgentOutOfMemoryProcessTest : public ProcessFixture {
protected:
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 10 '" + Url(nPort) + "/hardware/statistics'").find("<") != std::string::npos) {
                return true;
            }
            SleepMs(100);
        }
        return false;
    }
};

}  // namespace

// Under an address-space limit 160 MiB above what the agent uses, a form of 60 MB cannot be
// taken whole: its field, read as text of twice its size, cannot be made, or the body's buffer
// fails to grow before that. Memory that a request's input sizes is taken where it may fail: that
// request is answered 503, and the agent serves on without a report or a restart. How far the body
// gets is not fixed: the agent's address space still grows after it is measured (its threads
// reserve their stacks and allocation arenas when they first need them, sooner or later as the
// machine's load has it), which takes tens of megabytes from the room the limit leaves.
TEST_F(AgentOutOfMemoryProcessTest, UnderAnAddressSpaceLimitAFormTooLargeForMemoryFailsOnlyItsRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory does not fit under the limit, and their allocators end the
    // process on exhaustion instead of failing the allocation.
    GTEST_SKIP() << "the out-of-memory path cannot be reached under a sanitizer";
#endif
    const int32_t nPort = FreePort();
    const SChild child = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/agent/"});
    ASSERT_TRUE(WaitForAnswer(nPort, 30000)) << Output(child);
    const int64_t nUsed = VirtualBytes(child.nPid);
    ASSERT_GT(nUsed, 0);
    const rlimit limit{rlim_t(nUsed + (int64_t(160) << 20)), rlim_t(nUsed + (int64_t(160) << 20))};
    ASSERT_EQ(0, prlimit(child.nPid, RLIMIT_AS, &limit, nullptr)) << errno;

    std::string sStatus;
    const int64_t nSent = PostForm(nPort, "/hardware/command", 60000000, &sStatus);
    // Refused for memory, as the body itself or as its field: either way 503, never an answer the
    // sender could take for a command that ran.
    EXPECT_EQ(0u, sStatus.rfind("HTTP/1.1 503", 0)) << sStatus << " after " << nSent << " bytes\n" << Output(child);
    // The same process answers next: no report, no restart by the crash handler.
    EXPECT_TRUE(WaitForAnswer(nPort, 30000)) << Output(child);
    EXPECT_EQ(kTimedOut, Wait(child, 0)) << "the agent ended\n" << Output(child);
    const std::string sOutput = Output(child);
    EXPECT_EQ(std::string::npos, sOutput.find("PROBLEM DETECTED")) << sOutput;
    EXPECT_EQ(std::string::npos, sOutput.find("Sleep 1000")) << sOutput;
}

// Under an address-space limit 1 GiB above what the agent uses, each document past its bounds is
// refused and the agent answers the next request: without the bounds, each of them would take
// gigabytes (30 MB of "<x/>" make a tree of about 2 GB; an index of 1 GiB of blanks is inflated
// whole before it is parsed; 16 million elements make a tree of about 4 GB).
TEST_F(AgentOutOfMemoryProcessTest, DocumentsPastTheirBoundsAreRefusedAndTheAgentGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    const std::string sState = StateFolder();
    // A program to keep, and the documents past their bounds.
    ASSERT_TRUE(WritePackage(sState + "/good.zip", "<?xml version=\"1.0\"?><index name=\"root\"><data name=\"kept-program\">",
                             " ", 1, "</data></index>"));
    ASSERT_TRUE(WritePackage(sState + "/blanks.zip", "<index name=\"root\"><data name=\"x\"/>", " ", int64_t(1) << 30,
                             "</index>"));
    ASSERT_TRUE(WritePackage(sState + "/elements.zip", "<index name=\"root\"><data>", "<x/>", 16000000, "</data></index>"));
    EXPECT_LT(std::filesystem::file_size(sState + "/blanks.zip"), uint64_t(4) << 20);
    WriteRepeated(sState + "/large.xml", "<commands>", "<x/>", 7500000, "</commands>");       // 30 MB
    // One node past the bound: the root and 62,500 elements of 15 attributes (each a node), whose
    // tree (names and values shared) stays within what a document of its size may take.
    WriteRepeated(sState + "/elements.xml", "<commands>",
                  "<x a0=\"\" a1=\"\" a2=\"\" a3=\"\" a4=\"\" a5=\"\" a6=\"\" a7=\"\" a8=\"\" a9=\"\" a10=\"\" "
                  "a11=\"\" a12=\"\" a13=\"\" a14=\"\"/>",
                  62500, "</commands>");
    std::ofstream(sState + "/setprogram.xml") << "<commands><command id=\"service:setprogram\" name=\"QfBound\"/></commands>";

    const int32_t nPort = FreePort();
    const SChild child = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=" + sState + "/agent/"});
    ASSERT_TRUE(WaitForAnswer(nPort, 30000)) << Output(child);
    const std::string sCurl = "curl -s --max-time 120 -o /dev/stderr -w '%{http_code}' ";
    ASSERT_EQ("200", Shell(sCurl + "-F program=@" + sState + "/good.zip " + Url(nPort) + "/hardware/program 2>/dev/null"));
    const std::string sProgram = Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget");
    ASSERT_NE(std::string::npos, sProgram.find(std::string("k\0e\0p\0t\0-\0p\0r\0o\0g\0r\0a\0m", 23)));  // UTF-16

    const int64_t nUsed = VirtualBytes(child.nPid);
    ASSERT_GT(nUsed, 0);
    const rlimit limit{rlim_t(nUsed + (int64_t(1) << 30)), rlim_t(nUsed + (int64_t(1) << 30))};
    ASSERT_EQ(0, prlimit(child.nPid, RLIMIT_AS, &limit, nullptr)) << errno;
    const auto Command = [&](const std::string& sFields) {
        return Shell("curl -s --max-time 120 " + sFields + " " + Url(nPort) + "/hardware/command");
    };

    // Command documents: too large to be read, and one element too many.
    EXPECT_EQ("ERROR Document too large: more than 16 MiB", Command("-F command=@" + sState + "/large.xml"));
    EXPECT_TRUE(WaitForAnswer(nPort, 10000)) << Output(child);
    const std::string sTooMany = Command("-F command=@" + sState + "/elements.xml");
    EXPECT_EQ(0u, sTooMany.rfind("ERROR Too many elements: the documents hold more than 1000000 elements and attributes: "
                                 "the bound is passed at line ",
                                 0))
        << sTooMany;
    EXPECT_TRUE(WaitForAnswer(nPort, 10000)) << Output(child);

    // A program package whose index inflates past its bound: 400, and the program stays.
    EXPECT_EQ("400", Shell(sCurl + "-F program=@" + sState + "/blanks.zip " + Url(nPort) + "/hardware/program 2>/dev/null"));
    EXPECT_TRUE(WaitForAnswer(nPort, 10000)) << Output(child);
    EXPECT_EQ(sProgram, Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget"));
    EXPECT_TRUE(WaitForText(child.sOutput, "the uploaded program is refused: a document is larger than 67108864 bytes", 10000))
        << Output(child);

    // A service's settings package with far more elements than its bound: the request is refused
    // before its command runs, saying which bound.
    const std::string sBound = Command("-F command=@" + sState + "/setprogram.xml -F file=@" + sState + "/elements.zip");
    EXPECT_EQ(0u, sBound.rfind("ERROR The program of the posted file is refused: its XML goes past what the agent reads: ", 0))
        << sBound;
    EXPECT_TRUE(WaitForAnswer(nPort, 10000)) << Output(child);
    // The same package as the node's program: 400, and the program stays.
    EXPECT_EQ("400", Shell(sCurl + "-F program=@" + sState + "/elements.zip " + Url(nPort) + "/hardware/program 2>/dev/null"));
    EXPECT_EQ(sProgram, Shell("curl -s --max-time 10 " + Url(nPort) + "/hardware/programget"));

    // The same agent answered throughout: it never crashed nor restarted.
    EXPECT_TRUE(WaitForAnswer(nPort, 10000)) << Output(child);
    EXPECT_EQ(std::string::npos, Output(child).find("PROBLEM DETECTED")) << Output(child);
    EXPECT_EQ(0, kill(child.nPid, 0));
}

namespace {

// The figures of a process from /proc, in bytes ("VmRSS:", "VmHWM:", "VmSize:"); 0 when unread.
int64_t StatusBytes(int32_t nPid, const std::string& sField) {
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.rfind(sField, 0) == 0) return std::stoll(sLine.substr(sField.size())) * 1024;
    }
    return 0;
}

// Writes a program package whose "index.xml" holds nElements elements of nAttributes empty
// attributes each (" a<n>=\"\""), as a hostile sender makes it (67 x 99,000 inflate to 62.5 MiB
// from a package of 15 MB).
bool WriteAttributePackage(const std::string& sPath, int32_t nElements, int32_t nAttributes) {
    const std::string sScript = sPath + ".py";
    std::ofstream(sScript) << "import sys, zipfile\n"
                              "path, n, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
                              "element = ('<x' + ''.join(' a%d=\"\"' % i for i in range(k)) + '/>').encode()\n"
                              "with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                              "    with z.open('index.xml', 'w', force_zip64=True) as f:\n"
                              "        f.write(b'<index name=\"root\"><data>')\n"
                              "        for i in range(n): f.write(element)\n"
                              "        f.write(b'</data></index>')\n";
    return Shell("python3 '" + sScript + "' '" + sPath + "' " + std::to_string(nElements) + " " +
                 std::to_string(nAttributes) + " && echo written")
               .find("written") != std::string::npos;
}

class AgentDocumentMemoryProcessTest : public AgentOutOfMemoryProcessTest {
protected:
    // Starts an agent with a small program of its own; the program page's answer in *pProgram.
    SChild StartWithProgram(int32_t nPort, std::string* pProgram) {
        const std::string sState = StateFolder();
        EXPECT_TRUE(WritePackage(sState + "/good.zip", "<?xml version=\"1.0\"?><index name=\"root\"><data name=\"kept-program\">",
                                 " ", 1, "</data></index>"));
        const SChild child = Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=" + sState + "/agent/"});
        EXPECT_TRUE(WaitForAnswer(nPort, 30000)) << Output(child);
        EXPECT_EQ("200", Post(nPort, "/hardware/program", "-F program=@" + sState + "/good.zip"));
        *pProgram = ProgramText(nPort);
        EXPECT_NE(std::string::npos, pProgram->find(std::string("k\0e\0p\0t\0-\0p\0r\0o\0g\0r\0a\0m", 23)));  // UTF-16
        return child;
    }
    // Posts the fields to the page; the status ("000" without an answer).
    static std::string Post(int32_t nPort, const std::string& sPath, const std::string& sFields) {
        return Shell("curl -s --max-time 120 -o /dev/null -w '%{http_code}' " + sFields + " " + Url(nPort) + sPath);
    }
    static std::string Commands(int32_t nPort, const std::string& sFields) {
        return Shell("curl -s --max-time 120 " + sFields + " " + Url(nPort) + "/hardware/command");
    }
    static std::string ProgramText(int32_t nPort) {
        return Shell("curl -s --max-time 60 " + Url(nPort) + "/hardware/programget");
    }
    // Limits the agent's address space to what it uses now and nMore bytes.
    static void LimitAddressSpace(int32_t nPid, int64_t nMore) {
        const int64_t nUsed = VirtualBytes(nPid);
        ASSERT_GT(nUsed, 0);
        const rlimit limit{rlim_t(nUsed + nMore), rlim_t(nUsed + nMore)};
        ASSERT_EQ(0, prlimit(nPid, RLIMIT_AS, &limit, nullptr)) << errno;
    }
    // The agent still runs, answers, and never reported running out of memory.
    void ExpectStillServing(int32_t nPort, const SChild& child) {
        EXPECT_TRUE(WaitForAnswer(nPort, 10000)) << Output(child);
        EXPECT_EQ(0, kill(child.nPid, 0));
        const std::string sOutput = Output(child);
        EXPECT_EQ(std::string::npos, sOutput.find("PROBLEM DETECTED")) << sOutput;
        EXPECT_EQ(std::string::npos, sOutput.find("Out of memory (")) << sOutput;
    }
};

}  // namespace

// The package of 67 elements x 99,000 empty attributes, under an address-space limit 384 MiB above
// what the agent uses: refused through the program page (400: its elements and attributes pass the
// node bound, or its tree what a document may take; 503 should memory run out first) and through
// service:setprogram (fail), and three packages of half that size at once likewise; the stored and
// running program stay, and the agent serves on without a report or a restart.
TEST_F(AgentDocumentMemoryProcessTest, TheAttributePackageIsRefusedOnBothPathsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    const std::string sState = StateFolder();
    ASSERT_TRUE(WriteAttributePackage(sState + "/attributes.zip", 67, 99000));
    ASSERT_TRUE(WriteAttributePackage(sState + "/half.zip", 33, 99000));
    std::ofstream(sState + "/setprogram.xml") << "<commands><command id=\"service:setprogram\" name=\"QfAttributes\"/></commands>";
    const int32_t nPort = FreePort();
    std::string sProgram;
    const SChild child = StartWithProgram(nPort, &sProgram);
    LimitAddressSpace(child.nPid, int64_t(384) << 20);

    const std::string sStatus = Post(nPort, "/hardware/program", "-F program=@" + sState + "/attributes.zip");
    EXPECT_TRUE(sStatus == "400" || sStatus == "503") << sStatus << "\n" << Output(child);
    ExpectStillServing(nPort, child);
    EXPECT_EQ(sProgram, ProgramText(nPort));

    // Refused before the command runs when a bound is passed first; else the command fails, saying why.
    const std::string sAnswer = Commands(nPort, "-F command=@" + sState + "/setprogram.xml -F file=@" + sState + "/attributes.zip");
    EXPECT_TRUE(sAnswer.rfind("ERROR The program of the posted file is refused: ", 0) == 0 ||
                std::regex_match(sAnswer, std::regex("service:setprogram QfAttributes - fail(: [^\r\n]+)?\r\n")))
        << sAnswer;
    ExpectStillServing(nPort, child);

    std::vector<std::string> statuses(3);
    std::vector<std::thread> senders;
    for (std::string& rStatus : statuses) {
        senders.emplace_back([&rStatus, nPort, sState] { rStatus = Post(nPort, "/hardware/program", "-F program=@" + sState + "/half.zip"); });
    }
    for (std::thread& sender : senders) sender.join();
    for (const std::string& s : statuses) EXPECT_TRUE(s == "400" || s == "503") << s << "\n" << Output(child);
    std::printf("the package alone: %s; three at once: %s %s %s\n", sStatus.c_str(), statuses[0].c_str(), statuses[1].c_str(),
                statuses[2].c_str());
    ExpectStillServing(nPort, child);
    EXPECT_EQ(sProgram, ProgramText(nPort));
}

// A large program stored without a limit (32 MB of text as the program page serves it), then
// asked for six times at once under a limit 8 MiB above what the agent uses, which leaves room for
// a copy or two at most (in memory the agent holds free): each answer is 503, or the whole text
// where a copy fitted, never the end of the agent.
TEST_F(AgentDocumentMemoryProcessTest, TheProgramPageOfALargeStoredProgramUnderALimitAnswersOr503) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    const std::string sState = StateFolder();
    ASSERT_TRUE(WritePackage(sState + "/large.zip", "<index name=\"root\"><data name=\"large\">", "x", int64_t(16) << 20,
                             "</data></index>"));
    const int32_t nPort = FreePort();
    std::string sProgram;
    const SChild child = StartWithProgram(nPort, &sProgram);
    ASSERT_EQ("200", Post(nPort, "/hardware/program", "-F program=@" + sState + "/large.zip")) << Output(child);
    const size_t nText = ProgramText(nPort).size();
    EXPECT_GT(nText, size_t(32) << 20);

    LimitAddressSpace(child.nPid, int64_t(8) << 20);
    std::vector<std::string> answers(6);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < answers.size(); ++i) {
        readers.emplace_back([&answers, i, nPort, sState] {
            answers[i] = Shell("curl -s --max-time 60 -o " + sState + "/answer" + std::to_string(i) + " -w '%{http_code}' " +
                               Url(nPort) + "/hardware/programget");
        });
    }
    for (std::thread& reader : readers) reader.join();
    int32_t nRefused = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i] == "200") {
            EXPECT_EQ(nText, std::filesystem::file_size(sState + "/answer" + std::to_string(i)));
        } else {
            EXPECT_EQ("503", answers[i]) << Output(child);
            ++nRefused;
        }
    }
    std::printf("program page under the limit: %d of %d answers 503\n", int(nRefused), int(answers.size()));
    ExpectStillServing(nPort, child);
}

// After large documents the agent gives their memory back: its resident memory returns within
// twice what it was idle, a few kernel ticks later (the tick gives back what was freed).
TEST_F(AgentDocumentMemoryProcessTest, ResidentMemoryReturnsAfterLargeDocuments) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory in quarantine";
#endif
    const std::string sState = StateFolder();
    WriteRepeated(sState + "/empty.xml", "<commands>", "<x/>", 2500000, "</commands>");  // 10 MB
    ASSERT_TRUE(WriteAttributePackage(sState + "/attributes.zip", 33, 99000));
    const int32_t nPort = FreePort();
    std::string sProgram;
    const SChild child = StartWithProgram(nPort, &sProgram);
    // Idle: after the first requests, and once the start's own memory has been given back.
    EXPECT_FALSE(Commands(nPort, "--form-string 'command=<commands><command id=\"gettime\"/></commands>'").empty());
    SleepMs(1500);  // a few kernel ticks
    const int64_t nIdle = StatusBytes(child.nPid, "VmRSS:");
    ASSERT_GT(nIdle, 0);

    EXPECT_EQ("400", Post(nPort, "/hardware/command", "-F command=@" + sState + "/empty.xml"));
    EXPECT_EQ("400", Post(nPort, "/hardware/program", "-F program=@" + sState + "/attributes.zip"));
    const int64_t nPeak = StatusBytes(child.nPid, "VmHWM:");
    int64_t nNow = StatusBytes(child.nPid, "VmRSS:");
    for (int32_t nWaited = 0; nWaited < 60000 && nNow > 2 * nIdle; nWaited += 100) {
        SleepMs(100);
        nNow = StatusBytes(child.nPid, "VmRSS:");
    }
    std::printf("resident: idle %lld MB, peak %lld MB, after %lld MB\n", (long long)(nIdle >> 20), (long long)(nPeak >> 20),
                (long long)(nNow >> 20));
    EXPECT_GT(nPeak, 4 * nIdle);  // the documents did take memory
    EXPECT_LE(nNow, 2 * nIdle) << "the memory manager says:\n"
                               << Shell("curl -s --max-time 10 " + Url(nPort) + "/PrintAppInfoDynamic | grep -A40 'Memory Manager'")
                               << "\nthe largest resident mappings:\n"
                               << Shell("awk '/^[0-9a-f]+-/{m=$0} /^Rss:/{if ($2 > 1024) print $2 \" kB  \" m}' /proc/" +
                                        std::to_string(child.nPid) + "/smaps | sort -rn | head -12");
    ExpectStillServing(nPort, child);
}
