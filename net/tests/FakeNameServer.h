// FakeNameServer.h: a small DNS server over UDP on loopback (127.0.0.1, or an address and port
// given) for the resolver's tests. By the zone of the question's name (letter case ignored) it
// answers A questions:
//   *.ok.test      the address SetAddress gave the name, else SetDefaultAddress's (10.9.8.7), at once
//   *.slow.test    127.0.0.1 after the delay SetSlowMs gave (default 300 ms)
//   *.forged.test  as *.ok.test after 300 ms; first, at once, the same answer with 6.6.6.6 sent to
//                  the first source port the server ever heard from, when that is another port
//   *.never.test   nothing, ever
//   *.noaddr.test  no record, no error (a name without an IPv4 address)
//   anything else NXDOMAIN
// and other types with no record. It counts the questions per name, per source port, and per
// source socket: a port number the system hands out again after its socket closed is another
// socket, told apart by the socket's inode (the senders are sockets of this machine). Its thread
// ends with the object; every wait in it is bounded.
#pragma once
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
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

#include "platform/NetlinkRequest.h"
#include "platform/XResult.h"

class CFakeNameServer {
public:
    explicit CFakeNameServer(const char* szAddress = "127.0.0.1", uint16_t nPort = 0) {
        m_nSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_nSocket < 0) return;
        // Thousands of questions may come at once: room for all of them (root may pass the cap).
        const int nRoom = 8 << 20;
        if (::setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUFFORCE, &nRoom, sizeof(nRoom)) != 0) {
            (void)::setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &nRoom, sizeof(nRoom));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(nPort);
        if (::inet_pton(AF_INET, szAddress, &address.sin_addr) != 1) {
            ::close(m_nSocket);
            m_nSocket = -1;
            return;
        }
        m_sHost = szAddress;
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

    /// "ADDRESS:PORT", or empty when the server could not listen.
    std::string Address() const { return m_nPort ? m_sHost + ":" + std::to_string(m_nPort) : std::string(); }
    /// The port it listens on, 0 when it could not listen.
    uint16_t Port() const { return uint16_t(m_nPort); }
    /// The address an *.ok.test name has when SetAddresses gave it none.
    void SetDefaultAddress(const std::string& sAddress) {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_sDefault = sAddress;
    }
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
    /// Questions asked so far from each source port.
    std::map<uint16_t, int32_t> AskedByPort() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_ByPort;
    }
    /// Questions asked so far from each source socket: its port and its inode (0 when the socket
    /// was not found in the system's UDP table).
    std::map<std::pair<uint16_t, uint64_t>, int32_t> AskedBySocket() {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_BySocket;
    }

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
    std::string Answer(const uint8_t* p, size_t n, bool* pbLate, bool* pbForged) {
        *pbLate = false;
        *pbForged = false;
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
            if (EndsWith(name, ".ok.test") || EndsWith(name, ".forged.test")) {
                auto it = m_Addresses.find(name);
                addresses = it != m_Addresses.end() ? it->second : std::vector<std::string>{m_sDefault};
                *pbLate = *pbForged = EndsWith(name, ".forged.test");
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

    // The inode of the UDP socket of this machine whose local end is `from` and whose peer is this
    // server, looked up by its ends through sock_diag; 0 when none. The kernel's UDP lookup takes
    // the ends as a datagram's (source, then destination) where TCP's takes them as the socket's, so
    // both orders are tried and only an answer with exactly these ends counts.
    uint64_t SocketInode(const sockaddr_in& from) const {
        sockaddr_in self{};
        socklen_t nSelf = sizeof(self);
        if (::getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&self), &nSelf) != 0) return 0;
        for (const bool bAsDatagram : {true, false}) {
            struct {
                nlmsghdr header;
                inet_diag_req_v2 request;
            } message{};
            message.header.nlmsg_len = sizeof(message);
            message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
            message.header.nlmsg_flags = NLM_F_REQUEST;
            message.request.sdiag_family = AF_INET;
            message.request.sdiag_protocol = IPPROTO_UDP;
            message.request.idiag_states = ~0u;
            const sockaddr_in& source = bAsDatagram ? self : from;
            const sockaddr_in& destination = bAsDatagram ? from : self;
            message.request.id.idiag_sport = source.sin_port;
            message.request.id.idiag_src[0] = source.sin_addr.s_addr;
            message.request.id.idiag_dport = destination.sin_port;
            message.request.id.idiag_dst[0] = destination.sin_addr.s_addr;
            message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
            message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
            CNetlinkRequest request(NETLINK_SOCK_DIAG);
            if (request.Send(&message.header) != XRES_OK) return 0;
            for (const nlmsghdr* pHeader = request.Next(); pHeader; pHeader = request.Next()) {
                if (pHeader->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
                if (pHeader->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
                const inet_diag_msg* pEntry = static_cast<const inet_diag_msg*>(NLMSG_DATA(pHeader));
                if (pEntry->id.idiag_sport == from.sin_port && pEntry->id.idiag_src[0] == from.sin_addr.s_addr &&
                    pEntry->id.idiag_dport == self.sin_port && pEntry->id.idiag_dst[0] == self.sin_addr.s_addr) {
                    return pEntry->idiag_inode;
                }
                break;
            }
        }
        return 0;
    }

    void Serve() {
        std::deque<SLate> late;
        sockaddr_in first{};  // the first source the server heard from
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
                const uint64_t nInode = SocketInode(from);
                {
                    std::lock_guard<std::mutex> guard(m_Lock);
                    ++m_ByPort[ntohs(from.sin_port)];
                    ++m_BySocket[{ntohs(from.sin_port), nInode}];
                    if (!m_bHeard) first = from;
                    m_bHeard = true;
                }
                bool bLate = false;
                bool bForged = false;
                std::string answer = Answer(buffer, size_t(n), &bLate, &bForged);
                if (answer.empty()) continue;
                if (bForged) {
                    // The same answer (the right id and question) with another address, to the
                    // port of an earlier query; the true one comes later to the query's own port.
                    if (first.sin_port != from.sin_port && answer.size() >= 4) {
                        std::string forged = answer;
                        const in_addr evil{::inet_addr("6.6.6.6")};
                        forged.replace(forged.size() - 4, 4, reinterpret_cast<const char*>(&evil), 4);
                        (void)::sendto(m_nSocket, forged.data(), forged.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&first), sizeof(first));
                    }
                    late.push_back({Clock::now() + std::chrono::milliseconds(300), std::move(answer), from});
                    continue;
                }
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
    std::string m_sHost;
    std::atomic<bool> m_bStop{false};
    std::atomic<int32_t> m_nSlowMs{300};
    std::atomic<int32_t> m_nAskedInAll{0};
    std::mutex m_Lock;
    std::map<std::string, std::vector<std::string>> m_Addresses;
    std::map<std::string, int32_t> m_Asked;
    std::map<uint16_t, int32_t> m_ByPort;
    std::map<std::pair<uint16_t, uint64_t>, int32_t> m_BySocket;
    bool m_bHeard = false;
    std::string m_sDefault = "10.9.8.7";
    std::thread m_Thread;
};
