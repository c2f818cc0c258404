// TestNamespace.h: a network namespace a test makes for itself (its loopback up), with the means to
// change it, to run code or programs inside it and to give it a hosts file of its own; removed with
// everything the test added when the object goes.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

class CTestNamespace {
public:
    // Makes the namespace; Made() tells whether it could be (Reason() says why not: a namespace
    // needs root and the "ip" tool). The name holds the process id and a count, since test
    // processes run side by side and one process may hold several.
    CTestNamespace() {
        if (::geteuid() != 0) {
            m_reason = "a network namespace needs root";
            return;
        }
        static std::atomic<int> s_nCount{0};
        const std::string name = "qfns" + std::to_string(::getpid()) + "n" + std::to_string(s_nCount++);
        if (Quiet("ip netns add " + name) != 0 || Quiet("ip -n " + name + " link set lo up") != 0) {
            (void)Quiet("ip netns del " + name);
            m_reason = "no network namespace can be made here (ip netns add failed)";
            return;
        }
        m_name = name;
    }
    ~CTestNamespace() {
        if (m_name.empty()) return;
        (void)Quiet("ip netns del " + m_name);
        std::error_code error;
        if (m_bEtc) std::filesystem::remove_all("/etc/netns/" + m_name, error);
        // The parent folder goes too when this object made it and nothing else is in it now.
        if (m_bEtcParent) std::filesystem::remove("/etc/netns", error);
    }
    CTestNamespace(const CTestNamespace&) = delete;
    CTestNamespace& operator=(const CTestNamespace&) = delete;

    bool Made() const { return !m_name.empty(); }
    const std::string& Reason() const { return m_reason; }
    const std::string& Name() const { return m_name; }

    // Runs "ip -n NAME" with the arguments (as "route add local 10.99.0.0/16 dev lo"); true when
    // it succeeds.
    bool Ip(const std::string& args) const { return Quiet("ip -n " + m_name + " " + args) == 0; }

    // What a command line begins with to run a program inside the namespace.
    std::string Prefix() const { return "ip netns exec " + m_name + " "; }

    // Gives programs started through Prefix() this hosts file in place of /etc/hosts ("ip netns
    // exec" mounts /etc/netns/NAME/hosts over it). False when it cannot be written.
    bool SetHosts(const std::string& text) {
        std::error_code error;
        const std::filesystem::path folder = "/etc/netns/" + m_name;
        m_bEtcParent = m_bEtcParent || !std::filesystem::exists(folder.parent_path(), error);
        m_bEtc = true;
        if (!std::filesystem::create_directories(folder, error) && error) return false;
        std::ofstream out(folder / "hosts", std::ios::trunc);
        out << text;
        out.close();
        return bool(out);
    }

    // Runs fn on a thread of its own that has entered the namespace, so the sockets fn makes
    // belong there; the calling thread stays where it is. False when the thread could not enter.
    template <class F>
    bool RunInside(F&& fn) const {
        bool bEntered = false;
        std::thread inside([&] {
            const int nFd = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
            bEntered = nFd >= 0 && ::setns(nFd, CLONE_NEWNET) == 0;
            if (nFd >= 0) ::close(nFd);
            // The thread ends inside: it never has to find its way back.
            if (bEntered) fn();
        });
        inside.join();
        return bEntered;
    }

private:
    static int Quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::string m_name;
    std::string m_reason;
    bool m_bEtc = false;        // SetHosts made /etc/netns/NAME
    bool m_bEtcParent = false;  // and /etc/netns with it
};
