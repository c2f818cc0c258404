// TestNamespace.h: a network namespace a test makes for itself (its loopback up), with the means to
// change it, to run code or programs inside it and to give it a hosts file of its own; removed with
// everything the test added when the object goes. A test process that was killed leaves its
// namespaces and the programs it started in them: the next process to make one removes those.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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
        static std::once_flag s_Swept;
        std::call_once(s_Swept, RemoveLeftovers);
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
    // Removes the namespaces of test processes that are gone (killed before their namespaces
    // went), with the programs still running in them (their children, in sessions of their own,
    // outlive them) and their hosts folders. The process id in the name tells the maker; a
    // namespace whose maker still runs (or whose id another process has now) is left alone.
    static void RemoveLeftovers() {
        std::error_code error;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
            names.push_back(entry.path().filename().string());
        }
        for (const std::string& name : names) {
            if (name.rfind("qfns", 0) != 0) continue;
            const size_t nN = name.find('n', 4);
            if (nN == std::string::npos || nN == 4 || name.find_first_not_of("0123456789", 4) != nN ||
                nN + 1 == name.size() || name.find_first_not_of("0123456789", nN + 1) != std::string::npos) {
                continue;
            }
            const long nMaker = std::strtol(name.substr(4, nN - 4).c_str(), nullptr, 10);
            if (nMaker <= 0 || nMaker == long(::getpid()) || ::kill(pid_t(nMaker), 0) == 0 || errno != ESRCH) continue;
            (void)Quiet("ip netns pids " + name + " | xargs -r kill -9");
            (void)Quiet("ip netns del " + name);
            std::filesystem::remove_all("/etc/netns/" + name, error);
        }
    }
    static int Quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

    std::string m_name;
    std::string m_reason;
    bool m_bEtc = false;        // SetHosts made /etc/netns/NAME
    bool m_bEtcParent = false;  // and /etc/netns with it
};
