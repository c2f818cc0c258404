// AgentLargePostProcessTest.cpp: large and hostile posts to an agent started as a child process on
// a free loopback port: a posted file installed by "upload" and a backup posted whole arrive byte
// for byte past the (lowered) spill threshold while the agent's peak memory does not grow with
// their size; posts with tens of thousands of fields, eight at once, leave the statistics page
// answering within a second.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace {

class AgentLargePostProcessTest : public ProcessFixture {
protected:
    std::filesystem::path Exe() const { return std::filesystem::path(StateFolder()) / "a" / "exe"; }
    std::filesystem::path Temp() const { return std::filesystem::path(StateFolder()) / "tmp"; }

    SChild StartAgent(int32_t nPort, const std::vector<std::string>& environment) {
        std::filesystem::create_directories(Exe());
        std::filesystem::create_directories(Temp());
        const std::filesystem::path program = Exe() / "quenfold";
        if (!std::filesystem::exists(program)) std::filesystem::copy_file(QUENFOLD_EXECUTABLE, program);
        std::vector<std::string> env{"TMPDIR=" + Temp().string()};
        env.insert(env.end(), environment.begin(), environment.end());
        return Start(program.string(), {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/a/settings/"}, env);
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    // The peak resident memory of the process (VmHWM), in bytes; -1 when it cannot be read.
    static int64_t PeakBytes(int32_t nPid) {
        std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
        }
        return -1;
    }
    // A file of nBytes random bytes at path.
    static void RandomFile(const std::filesystem::path& path, int64_t nBytes, uint32_t nSeed) {
        std::mt19937_64 random(nSeed);
        std::ofstream out(path, std::ios::binary);
        std::vector<uint64_t> block(8192);
        for (int64_t nDone = 0; nDone < nBytes;) {
            for (uint64_t& v : block) v = random();
            const int64_t n = std::min<int64_t>(nBytes - nDone, int64_t(block.size() * 8));
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
            nDone += n;
        }
    }
    static bool SameFiles(const std::filesystem::path& a, const std::filesystem::path& b) {
        return Shell("cmp -s " + Quoted(a.string()) + " " + Quoted(b.string()) + " && echo same") == "same\n";
    }
    // The spill files left in the agent's temporary folder.
    int32_t SpillFiles() const {
        int32_t n = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Temp(), error)) {
            if (entry.path().filename().string().rfind("quenfold-spill-", 0) == 0) ++n;
        }
        return n;
    }
};

// With the threshold lowered to 64 KiB: a backup of 8 MiB and one of 96 MiB, and archives of
// 8 MiB and 96 MiB installed by "upload", arrive byte for byte; the agent's peak memory grows by
// far less than the larger bodies (it would grow by at least twice the body if a body were held).
TEST_F(AgentLargePostProcessTest, LargeFilesAndBackupsArriveWithMemoryBoundedIndependentOfTheirSize) {
    // 88 MiB more of each body; the peak may move by what other work of the agent takes.
    int64_t nGrowthLimit = int64_t(40) << 20;
    std::vector<std::string> environment{"QUENFOLD_TEST_SPILL_BYTES=65536"};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks resident in its quarantine before it reuses them. While
    // a body comes slower than the agent reads it (a loaded machine), the socket stream gives its
    // spare read room back each time it finds the socket empty and takes it again with the next
    // bytes: blocks freed in step with the body, which the quarantine (256 MiB by default) keeps,
    // so the peak followed the body under load. The agent gets a quarantine of a known size, and
    // that share comes on top: a body held in memory, 96 MiB and more, still fails.
    constexpr int32_t kQuarantineMiB = 32;
    nGrowthLimit += int64_t(kQuarantineMiB) << 20;
    const char* pszAsan = std::getenv("ASAN_OPTIONS");
    environment.push_back("ASAN_OPTIONS=" + std::string(pszAsan ? pszAsan : "") +
                          " quarantine_size_mb=" + std::to_string(kQuarantineMiB));
#endif
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, environment);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::filesystem::path data = std::filesystem::path(StateFolder()) / "data";
    std::filesystem::create_directories(data);
    int64_t nPeakAfterSmall = -1;
    int32_t nRound = 0;
    for (int64_t nBytes : {int64_t(8) << 20, int64_t(96) << 20}) {
        SCOPED_TRACE(nBytes);
        ++nRound;
        // A backup posted whole, as the part sender posts one: the name in the query, the data posted.
        const std::filesystem::path backup = data / ("backup-" + std::to_string(nRound) + ".bin");
        RandomFile(backup, nBytes, uint32_t(nRound));
        const std::string name = "node-" + std::to_string(nRound) + ".bak";
        EXPECT_EQ("200", Shell("curl -s --max-time 120 -o /dev/null -w '%{http_code}' -F " + Quoted("data=@" + backup.string()) +
                               " " + Quoted(Url(nPort) + "/backup?name=" + name)));
        EXPECT_TRUE(SameFiles(backup, std::filesystem::path(StateFolder()) / "a" / "Backup" / name)) << name;
        std::filesystem::remove(backup);

        // An archive (stored, as media files are) holding one file, installed under media/.
        const std::filesystem::path member = data / ("clip-" + std::to_string(nRound) + ".ts");
        RandomFile(member, nBytes, uint32_t(100 + nRound));
        const std::filesystem::path zip = data / ("clip-" + std::to_string(nRound) + ".zip");
        (void)Shell("cd " + Quoted(data.string()) + " && python3 -c " +
                    Quoted("import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED,allowZip64=True); "
                           "z.write(sys.argv[2]); z.close()") +
                    " " + Quoted(zip.string()) + " " + Quoted(member.filename().string()));
        ASSERT_TRUE(std::filesystem::exists(zip));
        const std::string answer =
            Shell("curl -s --max-time 120 --form-string " +
                  Quoted("command=<commands><command id=\"upload\" source=\"media/\"/></commands>") + " -F " +
                  Quoted("file=@" + zip.string()) + " " + Url(nPort) + "/hardware/command");
        EXPECT_EQ("upload - ok\r\n", answer);
        EXPECT_TRUE(SameFiles(member, Exe() / "media" / member.filename())) << member;
        std::filesystem::remove(member);
        std::filesystem::remove(zip);

        const int64_t nPeak = PeakBytes(a.nPid);
        ASSERT_GT(nPeak, 0);
        std::printf("after %lld-byte posts: peak resident %lld bytes\n", (long long)nBytes, (long long)nPeak);
        if (nPeakAfterSmall < 0) {
            nPeakAfterSmall = nPeak;
        } else {
            EXPECT_LT(nPeak - nPeakAfterSmall, nGrowthLimit) << "peak " << nPeakAfterSmall << " -> " << nPeak;
        }
    }
    EXPECT_EQ(0, SpillFiles());
}

// A multipart backup whose Content-Length ends it before its closing delimiter was cut short: it
// is refused with 400 and the reason, and nothing of it is stored, whether it was held in memory
// or spilled past the (lowered) threshold, cut inside the file or only before the delimiter; the
// same body whole is stored byte for byte. No spill file stays.
TEST_F(AgentLargePostProcessTest, AMultipartBackupCutBeforeItsClosingDelimiterStoresNothing) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, {"QUENFOLD_TEST_SPILL_BYTES=65536"});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::filesystem::path sender = std::filesystem::path(StateFolder()) / "cut.py";
    std::ofstream(sender) << R"PY(
import socket, sys
port, name, size, cut = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
b = "----qfcutboundary"
data = bytes((i * 13 + 5) % 256 for i in range(size))
open(sys.argv[5], "wb").write(data)
body = ("--" + b + "\r\nContent-Disposition: form-data; name=\"data\"; filename=\"x.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n").encode() + data + ("\r\n--" + b + "--\r\n").encode()
body = body[: len(body) - cut]
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.sendall(("POST /backup?name=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
           "Content-Length: %d\r\nConnection: close\r\n\r\n" % (name, port, b, len(body))).encode() + body)
answer = b""
while True:
    piece = s.recv(65536)
    if not piece:
        break
    answer += piece
head, _, text = answer.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].split(b" ")[1].decode() + " " + text.decode(errors="replace"))
)PY";
    const std::filesystem::path backup = std::filesystem::path(StateFolder()) / "a" / "Backup";
    const std::filesystem::path sent = std::filesystem::path(StateFolder()) / "sent.bin";
    const size_t nClosing = std::string("\r\n------qfcutboundary--\r\n").size();
    struct SCase {
        const char* szWhat;
        const char* szName;
        int64_t nSize;
        size_t nCut;  // bytes cut off the end of the body
    };
    const SCase kCases[] = {
        {"held in memory, cut inside the file", "small.bin", 20000, nClosing + 1000},
        {"held in memory, cut before the delimiter", "small2.bin", 20000, nClosing},
        {"held in memory, cut inside the closing dashes", "small3.bin", 20000, 3},
        {"spilled, cut inside the file (a MiB of 3 missing)", "large.bin", int64_t(3) << 20, nClosing + (size_t(1) << 20)},
        {"spilled, cut before the delimiter", "large2.bin", int64_t(3) << 20, nClosing},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sAnswer = Shell("python3 " + Quoted(sender.string()) + " " + std::to_string(nPort) + " " + c.szName +
                                          " " + std::to_string(c.nSize) + " " + std::to_string(c.nCut) + " " +
                                          Quoted(sent.string()));
        EXPECT_EQ(0u, sAnswer.find("400 400 Bad Request: the multipart body ends without its closing delimiter")) << sAnswer;
        EXPECT_FALSE(std::filesystem::exists(backup / c.szName));
        EXPECT_EQ(0, SpillFiles());
    }
    // Whole, the same bodies are stored.
    for (const auto& [szName, nSize] : {std::pair<const char*, int64_t>{"small.bin", 20000}, {"large.bin", int64_t(3) << 20}}) {
        SCOPED_TRACE(szName);
        EXPECT_EQ("200 \n", Shell("python3 " + Quoted(sender.string()) + " " + std::to_string(nPort) + " " + szName + " " +
                                  std::to_string(nSize) + " 0 " + Quoted(sent.string())));
        EXPECT_TRUE(SameFiles(sent, backup / szName)) << szName;
    }
    EXPECT_EQ(0, SpillFiles());
    const std::string sLog = Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    EXPECT_NE(std::string::npos, sLog.find("ends without its closing delimiter (400)")) << sLog.substr(0, 4000);
}

// What the statistics page may take beyond its quiet time while the flood below runs. The page does
// not wait behind the flood's parsing: each post is read in bounded steps and its fields counted in
// one pass, and the page is answered by a session of its own meanwhile. With the dev build's agent
// held to one core, the eight posts took 8 to 40 ms each and the page 1 to 16 ms while they ran
// (curl's own times). What the test's clock sees beyond that is the machine's: the test's own curl
// processes start beside the eight posts and share the cores with the agent's work. Instrumented agents do that work 5 to 15
// times slower (8 posts of 700 KB read, decoded and counted), and on two busy cores the page's
// answer shares them with it: 1.2 to 1.7 s were seen under ThreadSanitizer against the 1 s the
// uninstrumented build keeps to. A parse that grew with the square of the fields' number would
// still take many times the larger bound.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFloodAllowanceS = 3.0;
#else
constexpr double kFloodAllowanceS = 1.0;
#endif

// Eight posts of 80,000 distinct fields each to a page that takes a 1 MiB body, all at once: each
// is refused (413) at once, and the statistics page answers within a second meanwhile (three in an
// instrumented build).
TEST_F(AgentLargePostProcessTest, FloodsOfFieldsLeaveTheStatisticsAnswering) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, {});
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);
    const std::string body = StateFolder() + "/fields.txt";
    {
        std::ofstream out(body, std::ios::binary);
        for (int i = 0; i < 80000; ++i) out << (i ? "&" : "") << "f" << i << "=";  // about 700 KB
    }
    // How long the page takes on this machine now, without the flood (curl's own start included).
    auto statistics = [&] {
        const auto tStart = std::chrono::steady_clock::now();
        const std::string code =
            Shell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + Url(nPort) + "/hardware/statistics");
        EXPECT_EQ("200", code);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    };
    double dQuiet = 0;
    for (int i = 0; i < 5; ++i) dQuiet = std::max(dQuiet, statistics());
    std::vector<std::thread> posts;
    std::vector<std::string> codes(8);
    for (int i = 0; i < 8; ++i) {
        posts.emplace_back([&, i] {
            codes[size_t(i)] = Shell("curl -s --max-time 60 -o /dev/null -w '%{http_code}' --data-binary " +
                                     Quoted("@" + body) + " " + Url(nPort) + "/listeners");
        });
    }
    double dSlowest = 0;
    for (int i = 0; i < 10; ++i) dSlowest = std::max(dSlowest, statistics());
    for (std::thread& t : posts) t.join();
    for (const std::string& code : codes) EXPECT_EQ("413", code);
    std::printf("slowest statistics answer: %.3f s during the flood, %.3f s before it\n", dSlowest, dQuiet);
    // Within a second (three when instrumented) of what the page takes on this machine without the flood.
    EXPECT_LT(dSlowest, kFloodAllowanceS + dQuiet);
    // The refusals were logged once for the address, not once per post.
    const std::string log = Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    size_t nLines = 0;
    for (size_t nAt = log.find("fields from 127.0.0.1"); nAt != std::string::npos; nAt = log.find("fields from 127.0.0.1", nAt + 1)) ++nLines;
    EXPECT_LE(nLines, 1u) << log.substr(0, 4000);
}

}  // namespace
