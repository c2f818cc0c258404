// InformationPagesTest.cpp: the six information pages fetched with curl from the admin server,
// and their figures against what the machine's own tools report.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "http/tests/AdminFixture.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "system/SystemRegistration.h"

using namespace admintest;

namespace {

class InformationPagesTest : public AdminTest {
protected:
    void SetUp() override {
        RegisterSystemClasses();
        AdminTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pUtils));
        ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(m_pUtils.Get()));
    }
    TRef<IOrlimSystemInfoUtils> m_pUtils;
};

std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string Shell(const std::string& command) { return Trimmed(RunCommand("timeout 20 sh -c '" + command + "' 2>/dev/null").output); }

// One line per fact of the "/system" document, "-" where it is missing.
const char* kSystemFacts =
    "import sys, re, xml.etree.ElementTree as E\n"
    "r = E.parse(sys.argv[1]).getroot()\n"
    "cpu, mem, hdd, net = r.find('cpu'), r.find('memory'), r.find('hdd'), r.find('net')\n"
    "print('processors', cpu.get('number') if cpu is not None else '-')\n"
    "print('totalPhys', mem.get('totalPhys') if mem is not None else '-')\n"
    "print('availPhys', mem.get('availPhys') if mem is not None else '-')\n"
    "root = [d for d in hdd.findall('drive') if d.get('name') == '/'] if hdd is not None else []\n"
    "print('root', root[0].get('size') if root else '-')\n"
    "disks = sorted(d.get('name').split(' ')[-1] + ':' + d.get('status') for d in hdd.findall('disk')) if hdd is not None else []\n"
    "print('disks', ','.join(disks) if disks else '-')\n"
    "names = sorted(re.search(r'\\[(.*?)\\]', i.get('name')).group(1) for i in net.findall('interface')) if net is not None else []\n"
    "print('interfaces', ','.join(names) if net is not None else '-')\n"
    "print('os', r.find('os').get('platform'), r.find('os').get('version'))\n";

double Number(const std::string& s) { return s.empty() || s == "-" ? -1 : std::stod(s); }

std::map<std::string, std::string> Facts(const std::string& lines) {
    std::map<std::string, std::string> facts;
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) {
        const size_t n = line.find(' ');
        if (n != std::string::npos) facts[line.substr(0, n)] = line.substr(n + 1);
    }
    return facts;
}

}  // namespace

TEST_F(InformationPagesTest, TheSixPagesAreListedAndServedWithTheirTypes) {
    const std::string listed = XmlChildren(Fetch("/listeners"), "url");
    struct SCase {
        const char* szPath;
        const char* szType;
        const char* szStart;  // the body's start: the XML root's tag, or the text's first bytes
    } const kCases[] = {
        {"/system", "text/xml", "system"},
        {"/appinfo", "text/xml", "appinfo"},
        {"/PrintSystemInfo", "text/plain", "System:\t\tLinux "},
        {"/PrintSystemInfoDynamic", "text/plain", ""},
        {"/PrintAppInfo", "text/plain", "Application: \tQuenfold x64\r\nVersion: \t3.1.1655\r\nStarted: \t"},
        {"/PrintAppInfoDynamic", "text/plain", "CPU App: \t"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szPath);
        EXPECT_NE(std::string::npos, listed.find(std::string("url: ") + c.szPath + "\n"));
        const SPage page = Fetch(c.szPath);
        EXPECT_EQ(200, page.nCode);
        EXPECT_EQ(c.szType, page.type);
        if (std::string(c.szType) == "text/xml") {
            EXPECT_EQ(0u, XmlChildren(page, "-").find(std::string(c.szStart) + "\n"));
        } else {
            EXPECT_EQ(0u, page.body.find(c.szStart));
            EXPECT_FALSE(page.body.empty());
        }
    }
    // The dynamic texts end with the lines that are always there.
    EXPECT_NE(std::string::npos, Fetch("/PrintAppInfoDynamic").body.find("\r\nMemory Manager: "));
    EXPECT_NE(std::string::npos, Fetch("/PrintSystemInfoDynamic").body.find("Memory:\r\n - physical: \t"));
    EXPECT_EQ(404, Fetch("/printsysteminfo").nCode);
}

TEST_F(InformationPagesTest, SystemPageAgreesWithTheMachine) {
    // The disk and network sections come once their meters hold two samples, 10 s apart.
    // Other tests add and remove interfaces (a veth pair for a namespace) while this one waits: the
    // interfaces seen at every reading must be on the page, and the page names only interfaces seen
    // at some reading.
    const auto ReadInterfaces = [] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
            if (e.path().filename() != "lo") names.insert(e.path().filename().string());
        }
        return names;
    };
    std::set<std::string> always = ReadInterfaces(), ever = always;
    const auto Seen = [&] {
        const std::set<std::string> now = ReadInterfaces();
        std::erase_if(always, [&](const std::string& name) { return !now.count(name); });
        ever.insert(now.begin(), now.end());
    };
    std::map<std::string, std::string> facts;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < tEnd) {
        facts = Facts(Python(Fetch("/system"), kSystemFacts));
        Seen();
        if (facts["interfaces"] != "-" && facts["disks"] != "-") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // polling interval, bounded above
    }

    EXPECT_EQ(Shell("nproc --all"), facts["processors"]);
    EXPECT_EQ(Shell("free -b | sed -n 2p | tr -s \" \" | cut -d\" \" -f2"), facts["totalPhys"]);
    const double nTotal = Number(facts["totalPhys"]);
    // Available memory moves while the test runs: within a tenth of the total.
    EXPECT_NEAR(Number(Shell("free -b | sed -n 2p | tr -s \" \" | cut -d\" \" -f7")), Number(facts["availPhys"]), nTotal / 10);
    EXPECT_EQ(Shell("df -B1 --output=size / | tail -1 | tr -d \" \""), facts["root"]);

    std::set<std::string> listed;
    std::istringstream pageInterfaces(facts["interfaces"] == "-" ? std::string() : facts["interfaces"]);
    for (std::string name; std::getline(pageInterfaces, name, ',');) listed.insert(name);
    for (const std::string& name : always) EXPECT_TRUE(listed.count(name)) << name << " missing: " << facts["interfaces"];
    for (const std::string& name : listed) EXPECT_TRUE(ever.count(name)) << name << " is no interface of this machine";

    // Disks: those of /sys/block with a device. A virtual disk answers no SMART query: "unknown";
    // a real disk's status depends on its health, so only its presence is checked.
    std::map<std::string, std::string> statuses;  // device -> status on the page
    std::istringstream pageDisks(facts["disks"] == "-" ? std::string() : facts["disks"]);
    for (std::string entry; std::getline(pageDisks, entry, ',');) {
        statuses[entry.substr(0, entry.find(':'))] = entry.substr(entry.find(':') + 1);
    }
    size_t nDisks = 0;
    for (const auto& e : std::filesystem::directory_iterator("/sys/block")) {
        if (!std::filesystem::exists(e.path() / "device")) continue;
        ++nDisks;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, statuses.count(name));
        if (name.rfind("vd", 0) == 0 || name.rfind("xvd", 0) == 0 || name.rfind("nvme", 0) == 0) {
            EXPECT_EQ("unknown", statuses[name]);
        }
    }
    EXPECT_EQ(nDisks, statuses.size());

    EXPECT_EQ("Linux " + Shell(". /etc/os-release; echo $VERSION_ID"), facts["os"]);
}

TEST_F(InformationPagesTest, SystemTextNamesLinuxAndTheProcessors) {
    const std::string text = Fetch("/PrintSystemInfo").body;
    const std::string version = Shell(". /etc/os-release; echo $VERSION_ID");
    EXPECT_EQ(0u, text.find("System:\t\tLinux " + (version.empty() ? std::string("unknown") : version) + "\r\n"));
    EXPECT_NE(std::string::npos, text.find("CPUInfo:\t" + Shell("nproc --all") + "x "));
    EXPECT_NE(std::string::npos, text.find("DeviceUID: \tWinPC-"));
}
