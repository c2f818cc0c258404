// FakeNameServer.h: a small DNS server over UDP on 127.0.0.1 for the resolver's tests. By the zone
// of the question's name (letter case ignored) it answers A questions:
//   *.ok.test     the address SetAddress gave the name, else 10.9.8.7, at once
//   *.slow.test   127.0.0.1 after the delay SetSlowMs gave (default 300 ms)
//   *.never.test  nothing, ever
//   *.noaddr.test no record, no error (a name without an IPv4 address)
//   anything else NXDOMAIN
// and other types with no record. It counts the questions per name. Its thread ends with the
// object; every wait in it is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CFakeNameServer {
public:
    CFakeNameServer() {
        m_nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_nSocket < 0) return;
        // Thousands of questions may come at once: room for all of them (root may pass the cap).
        const int nRoom = 8 << 20;
        if (::setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUFFORCE, &nRoom, sizeof(nRoom)) != 0) {
            (void)::setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &nRoom, sizeof(nRoom));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (::bind(m_nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            ::close(m_nSocket);
            m_nSocket = -1;
            return;
        }
        m_nPort = ntohs(address.sin_port);
        m_Thread = std::thread([this] { Serve(); });
    }
    ~CFakeNameServer() {
        m_bStop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_nSocket >= 0) ::close(m_nSocket);
    }
    CFakeNameServer(const CFakeNameServer&) = delete;
    CFakeNameServer& operator=(const CFakeNameServer&) = delete;

    /// "127.0.0.1:PORT", or empty when the server could not listen.
    std::string Address() const { return m_nPort ? "127.0.0.1:" + std::to_string(m_nPort) : std::string(); }
    /// The addresses (dotted, in order) the server answers for sName (an *.ok.test name).
    void SetAddresses(const std::string& sName, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Addresses[Lower(sName)] = std::move(addresses);
    }
    void SetSlowMs(int32_t nMs) { m_nSlowMs = nMs; }
    /// Questions of any type asked for sName so far.
    int32_t Asked(const std::string& sName) {
        std::lock_guard<std::mutex> guard(m_Lock);
        auto it = m_Asked.find(Lower(sName));
        return it == m_Asked.end() ? 0 : it->second;
    }
    /// Questions asked so far, all names.
    int32_t AskedInAll() const { return m_nAskedInAll.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct SLate {
        Clock::time_point tDue;
        std::string answer;
        sockaddr_in to;
    };

    static std::string Lower(std::string s) {
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    static bool EndsWith(const std::string& s, const char* szEnd) {
        const std::string end(szEnd);
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }
    static void Put16(std::string& s, uint16_t n) {
        s.push_back(char(n >> 8));
        s.push_back(char(n & 0xFF));
    }

    // The answer to a question, empty when it gets none; *pbLate when it is to wait.
    std::string Answer(const uint8_t* p, size_t n, bool* pbLate) {
        *pbLate = false;
        if (n < 12 || (p[2] & 0x80) || ((p[4] << 8) | p[5]) != 1) return std::string();
        // The question: its labels, its type and class.
        size_t i = 12;
        std::string name;
        while (i < n && p[i] != 0) {
            const size_t nLabel = p[i];
            if (nLabel > 63 || i + 1 + nLabel >= n) return std::string();
            if (!name.empty()) name.push_back('.');
            name.append(reinterpret_cast<const char*>(p + i + 1), nLabel);
            i += 1 + nLabel;
        }
        if (i + 5 > n) return std::string();
        const size_t nQuestionEnd = i + 5;
        const uint16_t nType = uint16_t((p[i + 1] << 8) | p[i + 2]);
        name = Lower(name);
        std::vector<std::string> addresses;
        uint16_t nCode = 0;
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            ++m_Asked[name];
            if (EndsWith(name, ".never.test")) return std::string();
            if (EndsWith(name, ".ok.test")) {
                auto it = m_Addresses.find(name);
                addresses = it != m_Addresses.end() ? it->second : std::vector<std::string>{"10.9.8.7"};
            } else if (EndsWith(name, ".noaddr.test")) {
                // The name is known, with no address of the type asked.
            } else if (EndsWith(name, ".slow.test")) {
                addresses = {"127.0.0.1"};
                *pbLate = true;
            } else {
                nCode = 3;  // NXDOMAIN
            }
        }
        if (nType != 1) addresses.clear();
        std::string out(reinterpret_cast<const char*>(p), 2);  // the id
        Put16(out, uint16_t(0x8180 | (p[2] & 0x01) << 8 | nCode));
        Put16(out, 1);
        Put16(out, uint16_t(addresses.size()));
        Put16(out, 0);
        Put16(out, 0);
        out.append(reinterpret_cast<const char*>(p + 12), nQuestionEnd - 12);
        for (const std::string& sAddress : addresses) {
            in_addr address{};
            if (::inet_pton(AF_INET, sAddress.c_str(), &address) != 1) continue;
            Put16(out, 0xC00C);  // the question's name
            Put16(out, 1);
            Put16(out, 1);
            Put16(out, 0);
            Put16(out, 0);  // TTL 0
            Put16(out, 4);
            out.append(reinterpret_cast<const char*>(&address), 4);
        }
        return out;
    }

    void Serve() {
        std::deque<SLate> late;
        while (!m_bStop) {
            pollfd fd{m_nSocket, POLLIN, 0};
            (void)::poll(&fd, 1, 20);
            for (;;) {
                uint8_t buffer[1500];
                sockaddr_in from{};
                socklen_t nFrom = sizeof(from);
                const ssize_t n =
                    ::recvfrom(m_nSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &nFrom);
                if (n <= 0) break;
                ++m_nAskedInAll;
                bool bLate = false;
                std::string answer = Answer(buffer, size_t(n), &bLate);
                if (answer.empty()) continue;
                if (bLate) {
                    late.push_back({Clock::now() + std::chrono::milliseconds(m_nSlowMs.load()), std::move(answer), from});
                    continue;
                }
                (void)::sendto(m_nSocket, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), nFrom);
            }
            while (!late.empty() && late.front().tDue <= Clock::now()) {
                const SLate& item = late.front();
                (void)::sendto(m_nSocket, item.answer.data(), item.answer.size(), 0,
                               reinterpret_cast<const sockaddr*>(&item.to), sizeof(item.to));
                late.pop_front();
            }
        }
    }

    int m_nSocket = -1;
    int32_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_nSlowMs{300};
    std::atomic<int32_t> m_nAskedInAll{0};
    std::mutex m_Lock;
    std::map<std::string, std::vector<std::string>> m_Addresses;
    std::map<std::string, int32_t> m_Asked;
    std::thread m_Thread;
};
