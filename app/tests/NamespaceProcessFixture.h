// NamespaceProcessFixture.h: process tests whose machine is a network namespace the test makes:
// programs started inside it, exchanges and admin pages from inside it.
#pragma once
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "platform/tests/TestNamespace.h"

class NamespaceProcessFixture : public ProcessFixture {
protected:
    // Whether the namespace was made and the ip tool found: empty when so, else the reason.
    std::string PrepareSpace() {
        if (!m_space.Made()) return m_space.Reason();
        m_ip = Shell("command -v ip | tr -d '\\n'");
        if (m_ip.empty() || m_ip[0] != '/') return "the ip tool is not found";
        return std::string();
    }
    // An admin page of the agent in the namespace, as UTF-8 text.
    std::string Page(int32_t nAdminPort, const std::string& sPath) const {
        return Shell(m_space.Prefix() + "curl -s --max-time 10 " + Url(nAdminPort) + sPath +
                     " | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    bool WaitForLog(int32_t nAdminPort, const std::string& sText) const {
        return WaitUntilTrue([&] { return Page(nAdminPort, "/log").find(sText) != std::string::npos; });
    }
    // Sends bytes to sAddress:nPort from inside the namespace and reads until the peer closes (at
    // most 30 s): as ExchangeWith.
    std::string ExchangeInside(const std::string& sAddress, int32_t nPort, const std::string& bytes) const {
        std::string got = "(namespace not entered)";
        (void)m_space.RunInside([&] { got = ExchangeWith(sAddress, nPort, bytes, 30); });
        return got;
    }
    // Gives programs started inside the namespace a resolver that asks sAddress (port 53) and nobody
    // else, with the resolver library's usual patience (5 s a try, two tries), and a hosts file
    // that knows localhost only. False when the files cannot be written.
    bool SetResolver(const std::string& sAddress) {
        if (!m_space.SetHosts("127.0.0.1 localhost\n")) return false;
        std::ofstream out("/etc/netns/" + m_space.Name() + "/resolv.conf", std::ios::trunc);
        out << "nameserver " << sAddress << "\noptions timeout:5 attempts:2\n";
        out.close();
        return bool(out);
    }
    // Starts a program inside the namespace.
    SChild StartInside(const std::string& sProgram, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"netns", "exec", m_space.Name(), sProgram};
        all.insert(all.end(), args.begin(), args.end());
        return Start(m_ip, all);
    }

    // A member, so the namespace goes only after TearDown has ended the processes inside it.
    CTestNamespace m_space;
    std::string m_ip;  // the ip tool's path
};
