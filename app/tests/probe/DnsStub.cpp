// DnsStub.cpp: a small DNS server for process tests that need names a machine resolves on their
// own terms: answered at once, answered late, never answered, or not known.
//
// Usage: quenfold_dns_stub --listen=ADDRESS:PORT --wild=IPV4 [--slow-ms=N] [--lifetime-s=N]
//                          [--counts=FILE]
// Over UDP on ADDRESS:PORT it answers, by the zone of the question's name (letter case ignored):
//   *.wild.test   A: IPV4 at once (other types: no record, no error)
//   *.slow.test   A: IPV4 after N ms (default 3000; other types likewise late, without a record)
//   *.never.test  nothing, ever
//   *.noaddr.test no record, no error: a name without an IPv4 address (counted as "other")
//   anything else NXDOMAIN
// Answers carry a TTL of 0, so a cache in between asks again. It prints "dns-stub: ready" once it
// listens, then, once a second while anything changed, "dns-stub: queries wild=W slow=S never=N
// other=O malformed=M" (counted as the queries arrive), and the same line on its way out; with
// --counts it rewrites FILE with that line as well. It ends on SIGTERM or SIGINT, when its standard
// input is a pipe whose writer closes, and at the latest after its lifetime (default 900 s).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_bStop = 0;
void OnStopSignal(int) { g_bStop = 1; }

enum EZone { EZone_Wild, EZone_Slow, EZone_Never, EZone_Other, EZone_Count };

struct SCounts {
    uint64_t rgZone[EZone_Count] = {};
    uint64_t nMalformed = 0;
};

// A late answer waiting for its time. They are queued in arrival order and all wait the same
// delay, so the queue's front is always the next one due.
struct SLateAnswer {
    Clock::time_point tDue;
    sockaddr_storage peer;
    socklen_t nPeerLength;
    std::vector<uint8_t> bytes;
};

// Late answers kept at once: beyond this a slow query is dropped (counted all the same), so a
// flood cannot grow the stub without bound.
constexpr size_t kMaxLateAnswers = 200000;

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

// The question of a query, as read from its bytes.
struct SQuestion {
    std::string sName;     // lower-case, labels joined by '.', no trailing dot
    size_t nEnd = 0;       // offset just past QTYPE and QCLASS
    uint16_t nType = 0;
    uint16_t nClass = 0;
};

// Reads the one question of a query; false when the message is not a query we can answer: too
// short, a response, not a standard query, not exactly one question, a compressed or overlong
// name, or the question cut off.
bool ReadQuestion(const uint8_t* p, size_t n, SQuestion* pQuestion) {
    if (n < kHeaderSize) return false;
    const bool bResponse = (p[2] & 0x80) != 0;
    const int nOpcode = (p[2] >> 3) & 0x0F;
    const uint16_t nQuestions = uint16_t(p[4] << 8 | p[5]);
    if (bResponse || nOpcode != 0 || nQuestions != 1) return false;
    size_t i = kHeaderSize;
    std::string sName;
    size_t nWireLength = 0;
    for (;;) {
        if (i >= n) return false;
        const uint8_t nLabel = p[i++];
        ++nWireLength;
        if (nLabel == 0) break;
        // A query's question is never compressed; 0x40 and 0x80 prefixes are not labels either.
        if (nLabel > 63) return false;
        if (i + nLabel > n) return false;
        nWireLength += nLabel;
        if (nWireLength > 255) return false;
        if (!sName.empty()) sName += '.';
        for (size_t k = 0; k < nLabel; ++k) {
            const char ch = char(p[i + k]);
            sName += (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
        }
        i += nLabel;
    }
    if (i + 4 > n) return false;
    pQuestion->sName = std::move(sName);
    pQuestion->nType = uint16_t(p[i] << 8 | p[i + 1]);
    pQuestion->nClass = uint16_t(p[i + 2] << 8 | p[i + 3]);
    pQuestion->nEnd = i + 4;
    return true;
}

bool EndsWith(const std::string& s, const std::string& sSuffix) {
    return s.size() >= sSuffix.size() && s.compare(s.size() - sSuffix.size(), sSuffix.size(), sSuffix) == 0;
}

EZone ZoneOf(const std::string& sName) {
    if (EndsWith(sName, ".wild.test")) return EZone_Wild;
    if (EndsWith(sName, ".slow.test")) return EZone_Slow;
    if (EndsWith(sName, ".never.test")) return EZone_Never;
    return EZone_Other;
}

// The answer to the query p[0..question.nEnd): its header and question echoed, then one A record
// for nAddress (network order) when bAnswer, else none; rcode 0 or 3 (NXDOMAIN).
std::vector<uint8_t> Answer(const uint8_t* p, const SQuestion& question, bool bAnswer, uint32_t nAddress, int nRcode) {
    std::vector<uint8_t> out(p, p + question.nEnd);
    out[2] = uint8_t(0x80 | (p[2] & 0x01));  // a response, opcode 0, not authoritative, RD copied
    out[3] = uint8_t(0x80 | (nRcode & 0x0F));  // recursion available
    out[4] = 0;
    out[5] = 1;  // one question
    out[6] = 0;
    out[7] = bAnswer ? 1 : 0;
    out[8] = out[9] = out[10] = out[11] = 0;  // no authority, no additional records (an OPT is not echoed)
    if (bAnswer) {
        const uint8_t rgRecord[] = {0xC0, 0x0C,  // the name: a pointer to the question's
                                    0, kTypeA, 0, kClassIn, 0, 0, 0, 0,  // TTL 0
                                    0, 4};
        out.insert(out.end(), std::begin(rgRecord), std::end(rgRecord));
        const auto* pAddress = reinterpret_cast<const uint8_t*>(&nAddress);
        out.insert(out.end(), pAddress, pAddress + 4);
    }
    return out;
}

std::string CountsLine(const SCounts& counts) {
    char sz[256];
    std::snprintf(sz, sizeof sz, "dns-stub: queries wild=%llu slow=%llu never=%llu other=%llu malformed=%llu",
                  static_cast<unsigned long long>(counts.rgZone[EZone_Wild]),
                  static_cast<unsigned long long>(counts.rgZone[EZone_Slow]),
                  static_cast<unsigned long long>(counts.rgZone[EZone_Never]),
                  static_cast<unsigned long long>(counts.rgZone[EZone_Other]),
                  static_cast<unsigned long long>(counts.nMalformed));
    return sz;
}

// Writes the line to the file through a new file and a rename, so a reader never sees half.
void WriteCounts(const std::string& sFile, const std::string& sLine) {
    if (sFile.empty()) return;
    const std::string sNew = sFile + ".new";
    FILE* pFile = std::fopen(sNew.c_str(), "w");
    if (!pFile) return;
    std::fprintf(pFile, "%s\n", sLine.c_str());
    if (std::fclose(pFile) == 0) (void)std::rename(sNew.c_str(), sFile.c_str());
}

// The value of "--name=value" among the arguments, or the fallback.
std::string Option(int argc, char** argv, const char* szName, const char* szFallback) {
    const std::string sPrefix = std::string("--") + szName + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], sPrefix.c_str(), sPrefix.size()) == 0) return argv[i] + sPrefix.size();
    }
    return szFallback;
}

int Usage(const char* szWhy) {
    std::fprintf(stderr, "dns-stub: %s\nusage: quenfold_dns_stub --listen=ADDRESS:PORT --wild=IPV4 [--slow-ms=N] "
                         "[--lifetime-s=N] [--counts=FILE]\n", szWhy);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string sListen = Option(argc, argv, "listen", "");
    const std::string sWild = Option(argc, argv, "wild", "");
    const long nSlowMs = std::strtol(Option(argc, argv, "slow-ms", "3000").c_str(), nullptr, 10);
    const long nLifetimeS = std::strtol(Option(argc, argv, "lifetime-s", "900").c_str(), nullptr, 10);
    const std::string sCountsFile = Option(argc, argv, "counts", "");

    const size_t nColon = sListen.rfind(':');
    if (nColon == std::string::npos) return Usage("--listen=ADDRESS:PORT is needed");
    const long nPort = std::strtol(sListen.c_str() + nColon + 1, nullptr, 10);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(nPort));
    if (nPort <= 0 || nPort > 65535 || inet_pton(AF_INET, sListen.substr(0, nColon).c_str(), &local.sin_addr) != 1) {
        return Usage("--listen takes a dotted IPv4 address and a port");
    }
    in_addr wild{};
    if (inet_pton(AF_INET, sWild.c_str(), &wild) != 1) return Usage("--wild takes a dotted IPv4 address");
    if (nSlowMs < 0 || nSlowMs > 600000) return Usage("--slow-ms takes 0 to 600000");
    if (nLifetimeS <= 0 || nLifetimeS > 86400) return Usage("--lifetime-s takes 1 to 86400");

    struct sigaction action {};
    action.sa_handler = OnStopSignal;  // no SA_RESTART: poll() returns at once with EINTR
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGINT, &action, nullptr);
    (void)signal(SIGPIPE, SIG_IGN);

    const int nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (nSocket < 0 || ::bind(nSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "dns-stub: cannot listen on %s: %s\n", sListen.c_str(), std::strerror(errno));
        return 1;
    }
    // A flood of queries arrives faster than a test reads its counts: room for a few thousand.
    const int nBuffer = 4 << 20;
    (void)::setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof nBuffer);

    // Standard input counts only when it is a pipe: a test's /dev/null would end the stub at once.
    struct stat input {};
    bool bWatchInput = ::fstat(0, &input) == 0 && S_ISFIFO(input.st_mode);

    std::printf("dns-stub: ready on %s\n", sListen.c_str());
    std::fflush(stdout);

    const Clock::time_point tEnd = Clock::now() + std::chrono::seconds(nLifetimeS);
    Clock::time_point tNextReport = Clock::now() + std::chrono::seconds(1);
    const auto slowDelay = std::chrono::milliseconds(nSlowMs);
    std::deque<SLateAnswer> late;
    SCounts counts;
    std::string sReported;
    std::vector<uint8_t> buffer(65536);

    while (!g_bStop) {
        const Clock::time_point tNow = Clock::now();
        if (tNow >= tEnd) break;
        // Late answers that are due go out first.
        while (!late.empty() && late.front().tDue <= tNow) {
            const SLateAnswer& answer = late.front();
            (void)::sendto(nSocket, answer.bytes.data(), answer.bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&answer.peer), answer.nPeerLength);
            late.pop_front();
        }
        if (tNow >= tNextReport) {
            tNextReport = tNow + std::chrono::seconds(1);
            const std::string sLine = CountsLine(counts);
            if (sLine != sReported) {
                std::printf("%s\n", sLine.c_str());
                std::fflush(stdout);
                WriteCounts(sCountsFile, sLine);
                sReported = sLine;
            }
        }

        Clock::time_point tWake = std::min(tNextReport, tEnd);
        if (!late.empty()) tWake = std::min(tWake, late.front().tDue);
        const auto nWaitMs = std::chrono::duration_cast<std::chrono::milliseconds>(tWake - Clock::now()).count();
        pollfd fds[2] = {{nSocket, POLLIN, 0}, {0, POLLIN, 0}};
        const int nReady = ::poll(fds, bWatchInput ? 2 : 1, int(std::clamp<long long>(nWaitMs + 1, 0, 1000)));
        if (nReady < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (bWatchInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char ch[256];
            const ssize_t n = ::read(0, ch, sizeof ch);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;  // the writer closed
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // Read everything waiting, a bounded batch per turn so due late answers are not held back.
        for (int nBatch = 0; nBatch < 4096; ++nBatch) {
            sockaddr_storage peer{};
            socklen_t nPeerLength = sizeof peer;
            const ssize_t n = ::recvfrom(nSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                         &nPeerLength);
            if (n < 0) break;
            SQuestion question;
            if (!ReadQuestion(buffer.data(), size_t(n), &question)) {
                ++counts.nMalformed;
                continue;
            }
            const EZone nZone = ZoneOf(question.sName);
            ++counts.rgZone[nZone];
            const bool bAddress = question.nType == kTypeA && question.nClass == kClassIn;
            switch (nZone) {
            case EZone_Never:
                break;
            case EZone_Wild: {
                const std::vector<uint8_t> out = Answer(buffer.data(), question, bAddress, wild.s_addr, 0);
                (void)::sendto(nSocket, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&peer), nPeerLength);
                break;
            }
            case EZone_Slow:
                if (late.size() < kMaxLateAnswers) {
                    late.push_back(SLateAnswer{Clock::now() + slowDelay, peer, nPeerLength,
                                               Answer(buffer.data(), question, bAddress, wild.s_addr, 0)});
                }
                break;
            default: {
                const int nRcode = EndsWith(question.sName, ".noaddr.test") ? 0 : 3;
                const std::vector<uint8_t> out = Answer(buffer.data(), question, false, 0, nRcode);
                (void)::sendto(nSocket, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&peer), nPeerLength);
                break;
            }
            }
        }
    }
    const std::string sLine = CountsLine(counts);
    std::printf("%s\ndns-stub: end\n", sLine.c_str());
    std::fflush(stdout);
    WriteCounts(sCountsFile, sLine);
    ::close(nSocket);
    return 0;
}
