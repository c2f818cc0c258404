// OutsideAddress.h: an IPv4 address that is not loopback, for a server that must listen beyond
// loopback in a test: an address of one of this machine's interfaces, or the address of a network
// namespace made for the test (its own loopback device carries the address; the server's
// listening socket is made inside it, and the clients run inside it).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class COutsideAddress {
public:
    enum EKind { EKind_Interface, EKind_Namespace };

    // EKind_Interface: the first IPv4 address of an interface that is not 127.0.0.0/8.
    // EKind_Namespace: a new namespace named after the process, with 10.213.x.1 on its loopback.
    explicit COutsideAddress(EKind eKind) {
        if (eKind == EKind_Interface) {
            FindInterfaceAddress();
        } else {
            MakeNamespace();
        }
    }
    ~COutsideAddress() {
        if (!m_namespace.empty()) (void)std::system(("ip netns del " + m_namespace + " >/dev/null 2>&1").c_str());
    }
    COutsideAddress(const COutsideAddress&) = delete;
    COutsideAddress& operator=(const COutsideAddress&) = delete;

    // The dotted address; empty when there is none (Reason says why).
    const std::string& Address() const { return m_address; }
    const std::string& Reason() const { return m_reason; }
    // What a client's command line begins with to reach the address ("ip netns exec NAME " or "").
    std::string ClientPrefix() const { return m_namespace.empty() ? std::string() : "ip netns exec " + m_namespace + " "; }

    // Runs fn() with the calling thread in the namespace (sockets it makes belong there); at once
    // for an interface address. False when the thread cannot enter it or come back.
    template <class F>
    bool RunInside(F&& fn) {
        if (m_namespace.empty()) {
            fn();
            return true;
        }
        const int nOwn = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int nTheirs = ::open(("/run/netns/" + m_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        bool bOk = nOwn >= 0 && nTheirs >= 0 && ::setns(nTheirs, CLONE_NEWNET) == 0;
        if (bOk) {
            fn();
            bOk = ::setns(nOwn, CLONE_NEWNET) == 0;
        }
        if (nOwn >= 0) ::close(nOwn);
        if (nTheirs >= 0) ::close(nTheirs);
        return bOk;
    }

private:
    void FindInterfaceAddress() {
        ifaddrs* pList = nullptr;
        if (getifaddrs(&pList) != 0) {
            m_reason = "the interfaces cannot be listed";
            return;
        }
        for (ifaddrs* p = pList; p && m_address.empty(); p = p->ifa_next) {
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
            const in_addr address = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
            if ((ntohl(address.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &address, text, sizeof text)) m_address = text;
        }
        freeifaddrs(pList);
        if (m_address.empty()) m_reason = "no interface of this machine has an IPv4 address beyond loopback";
    }

    void MakeNamespace() {
        if (::geteuid() != 0) {
            m_reason = "a network namespace needs root";
            return;
        }
        const int nPid = int(::getpid());
        const std::string name = "qfhost" + std::to_string(nPid);
        const std::string address = "10.213." + std::to_string(nPid % 250 + 1) + ".1";
        const std::string make = "ip netns add " + name + " && ip -n " + name + " link set lo up && ip -n " + name +
                                 " addr add " + address + "/24 dev lo";
        if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
            (void)std::system(("ip netns del " + name + " >/dev/null 2>&1").c_str());
            m_reason = "no network namespace can be made here (ip netns add failed)";
            return;
        }
        m_namespace = name;
        m_address = address;
    }

    std::string m_address;
    std::string m_reason;
    std::string m_namespace;
};
