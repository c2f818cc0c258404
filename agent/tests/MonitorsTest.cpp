// MonitorsTest.cpp: the disk and network monitors on the kernel clock, with a recording deleter,
// a scripted ICMP echo (nothing is pinged) and a recording executer; the disk monitor also on a
// real tree with a link out of it and, when the test may mount, a file system of its own.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "agent/Monitors.h"
#include "agent/tests/AgentFixture.h"

namespace agenttest {
namespace {

constexpr Time100ns kSecond = 10000000;

// Records the deleter's calls of the clear-up kind; the others do nothing.
class CDeleterRecorder final : public TObject<IAutoFileNamerAndDeleter>, public CCallLog {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_AutoFileNamerAndDeleter || nId == IID_Object ? Iface<IAutoFileNamerAndDeleter>() : nullptr;
    }
    void SanitizeName(IWideString** ppOut, IWideString*) override { *ppOut = nullptr; }
    void ReplaceStamp(IWideString** ppOut, IWideString*, IWideString*, int32_t, int64_t) override { *ppOut = nullptr; }
    void MakeName(IWideString** ppOut, IWideString*, int64_t) override { *ppOut = nullptr; }
    uint32_t DeleteOlderThan(IWideString*, int64_t, IWideString*, int32_t, IWideString*) override { return 0; }
    uint32_t DeleteOlderThanIn(IWideString*, int64_t, IWideString*, int32_t, IWideString*) override { return 0; }
    uint32_t DeleteOldest(IWideString*, int64_t, int64_t) override { return 0; }
    uint32_t DeleteOldestRecursive(IWideString* pFolder, int64_t nMaxAge, int64_t nMinFree) override {
        (void)Record(Utf8(pFolder) + " " + std::to_string(nMaxAge) + " " + std::to_string(nMinFree));
        return 0;
    }
};

// Answers pings by a table of hosts (missing hosts never answer) and records what was pinged.
class CScriptedEcho final : public TObject<IIcmpEcho>, public CCallLog {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_IcmpEcho || nId == IID_Object ? Iface<IIcmpEcho>() : nullptr;
    }
    bool Ping(const char16_t* pHost, int32_t) override { return Answers(Utf8(pHost)); }
    int32_t Echo(IcmpEchoRecord* pRecord) override {
        const std::string sHost = Utf8(pRecord->host.Get());
        (void)Record(sHost + " " + std::to_string(pRecord->timeoutMs));
        if (m_bNoSockets) return XRES_NOTAPPLICABLE;
        pRecord->replied = Answers(sHost);
        return pRecord->replied ? XRES_OK : XRES_FAIL;
    }
    int32_t Reserved() override { return 1; }

    void SetAnswers(const std::string& sHost, bool bAnswers) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Answers[sHost] = bAnswers;
    }
    std::atomic<bool> m_bNoSockets{false};

private:
    bool Answers(const std::string& sHost) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto it = m_Answers.find(sHost);
        return it != m_Answers.end() && it->second;
    }
    std::mutex m_Mutex;
    std::map<std::string, bool> m_Answers;
};

// Records actions; each "runs" for a set time on the kernel clock and ends with a set result.
class CTimedExecuter final : public TObject<IFileExecuter>, public CCallLog {
public:
    explicit CTimedExecuter(CKernelScope& kernel) : m_Kernel(kernel) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_FileExecuter || nId == IID_Object ? Iface<IFileExecuter>() : nullptr;
    }
    int32_t ShellExecute(IWideString*, IWideString*, IWideString*) override { return XRES_FAIL; }
    int32_t Execute(IWideString* pLine, IWideString* pFolder, int32_t nSeconds) override {
        if (m_tRuns > 0) m_Kernel.Advance(m_tRuns);
        return Record(Utf8(pLine) + " | " + Utf8(pFolder) + " | " + std::to_string(nSeconds));
    }
    Time100ns m_tRuns = 0;

private:
    CKernelScope& m_Kernel;
};

class MonitorsTest : public AgentTest {
protected:
    TRef<IOrlimXMLTag> Element(const char16_t* szName, std::initializer_list<std::pair<const char16_t*, const char16_t*>> attributes) {
        TRef<IOrlimXMLTag> p = agentxml::MakeTag(szName);
        for (const auto& a : attributes) agentxml::SetAttr(p.Get(), a.first, a.second);
        return p;
    }
    void AddChild(IOrlimXMLTag* pParent, const char16_t* szName, const char16_t* szAttribute, const char16_t* szValue) {
        TRef<IOrlimXMLTag> p = Element(szName, {{szAttribute, szValue}});
        ASSERT_GE(pParent->Add(p.Get()), 0);
    }
    // A monitor without a thread of its own, stepped by the test.
    TRef<CNetworkMonitor> NetworkMonitor(IOrlimXMLTag* pElement) {
        SNetworkMonitorParts parts;
        parts.pIcmp = TRef<IIcmpEcho>(m_pEcho.Get());
        parts.pExecuter = TRef<IFileExecuter>(m_pActions.Get());
        parts.sWorkingFolder = u"/opt/quenfold/";
        parts.bStartThread = false;
        TRef<CNetworkMonitor> p(new CNetworkMonitor(m_pLog.Get(), std::move(parts)));
        p->Configure(pElement);
        return p;
    }
    int32_t Step(CNetworkMonitor* p, Time100ns tAdvance) {
        m_Kernel.Advance(tAdvance);
        return p->CallSimpleThread(nullptr, ESimpleThreadCall_Next);
    }
    // An action that ends at once is timed on the kernel clock, which also runs in real time: on a
    // loaded machine it takes a few milliseconds. Such a time (under half a second) reads as 0ms.
    static std::string InstantAsZero(const std::string& text) {
        const std::string kTime = ", time: ";
        const size_t nAt = text.find(kTime);
        if (nAt == std::string::npos || text.size() < 2 || text.compare(text.size() - 2, 2, "ms") != 0) return text;
        const std::string number = text.substr(nAt + kTime.size(), text.size() - 2 - nAt - kTime.size());
        if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos) return text;
        if (std::stoi(number) >= 500) return text;
        return text.substr(0, nAt) + kTime + "0ms";
    }
    // The texts logged since the last call.
    std::vector<std::string> NewLogTexts() {
        std::vector<std::string> all = LogTexts();
        std::vector<std::string> fresh;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i >= m_nSeen) fresh.push_back(InstantAsZero(all[i]));
        }
        m_nSeen = all.size();
        return fresh;
    }
    size_t m_nSeen = 0;
    TRef<CScriptedEcho> m_pEcho{new CScriptedEcho()};
    TRef<CTimedExecuter> m_pActions{new CTimedExecuter(m_Kernel)};
};

using Texts = std::vector<std::string>;

// ---- disk monitor -------------------------------------------------------------------------------

// The monitor's own thread hands the element's values to the deleter once a minute of the kernel
// clock, the first a minute after the monitor was made; without a positive limit it never does.
TEST_F(MonitorsTest, DiskMonitorCleansEveryMinuteOnlyWithALimit) {
    struct SCase {
        const char* szWhat;
        std::initializer_list<std::pair<const char16_t*, const char16_t*>> attributes;
        const char* szCall;  // "" when the deleter must not be called
    };
    const SCase kCases[] = {
        {"time only", {{u"path", u"/srv/rec/"}, {u"time", u"864000000000"}}, "/srv/rec/ 864000000000 0"},
        {"disk only", {{u"path", u"/srv/rec/"}, {u"disk", u"5000000000"}}, "/srv/rec/ 0 5000000000"},
        {"both", {{u"path", u"/srv/rec"}, {u"time", u"10"}, {u"disk", u"20"}}, "/srv/rec 10 20"},
        {"neither", {{u"path", u"/srv/rec/"}}, ""},
        {"zero and negative limits", {{u"path", u"/srv/rec/"}, {u"time", u"0"}, {u"disk", u"-5"}}, ""},
        {"limits without a path", {{u"time", u"10"}, {u"disk", u"20"}}, ""},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<CDeleterRecorder> pDeleter(new CDeleterRecorder());
        TRef<CDiskMonitor> pMonitor(new CDiskMonitor(pDeleter.Get()));
        pMonitor->Configure(Element(u"clear", c.attributes).Get());
        // A few steps within the first minute: nothing yet.
        int64_t nSteps = pMonitor->GetStepCount();
        ASSERT_TRUE(WaitUntil([&] { return pMonitor->GetStepCount() >= nSteps + 3; }));
        EXPECT_TRUE(pDeleter->Calls().empty());
        for (size_t nMinute = 1; nMinute <= 2; ++nMinute) {
            m_Kernel.Advance(61 * kSecond);
            if (*c.szCall) {
                ASSERT_TRUE(WaitUntil([&] { return pDeleter->Calls().size() >= nMinute; }));
                EXPECT_EQ(std::string(c.szCall), pDeleter->Calls().back());
            } else {
                nSteps = pMonitor->GetStepCount();
                ASSERT_TRUE(WaitUntil([&] { return pMonitor->GetStepCount() >= nSteps + 3; }));
                EXPECT_TRUE(pDeleter->Calls().empty());
            }
        }
        nSteps = pMonitor->GetStepCount();
        ASSERT_TRUE(WaitUntil([&] { return pMonitor->GetStepCount() >= nSteps + 3; }));
        EXPECT_EQ(*c.szCall ? 2u : 0u, pDeleter->Calls().size());
        pMonitor.Reset();  // stops the thread
    }
}

void WriteAged(const std::filesystem::path& path, std::chrono::hours age) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "content";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

// On a real tree, with a maximum age of one day: old files below the path go; a link to a folder
// outside is neither entered nor deleted, and neither is a file system mounted below the path.
TEST_F(MonitorsTest, DiskMonitorDeletesOldFilesButNothingThroughLinksOrOtherMounts) {
    const std::filesystem::path root = m_sRoot + "/data/clear";
    const std::filesystem::path outside = m_sRoot + "/data/outside";
    WriteAged(root / "old.ts", std::chrono::hours(240));
    WriteAged(root / "sub" / "old.txt", std::chrono::hours(240));
    WriteAged(root / "new.ts", std::chrono::hours(1));
    WriteAged(outside / "precious.ts", std::chrono::hours(240));
    std::filesystem::create_directory_symlink(outside, root / "link");
    std::filesystem::create_symlink(outside / "precious.ts", root / "filelink.ts");
    const std::filesystem::path mount = root / "mnt";
    std::filesystem::create_directories(mount);
    const bool bMounted = ::geteuid() == 0 &&
                          std::system(("mount -t tmpfs -o size=1m tmpfs '" + mount.string() + "' 2>/dev/null").c_str()) == 0;
    if (bMounted) {
        WriteAged(mount / "elsewhere.ts", std::chrono::hours(240));
    } else {
        std::printf("[   NOTE   ] not root or no mount allowed: the file system below the path is not tested\n");
    }

    TRef<CDiskMonitor> pMonitor(new CDiskMonitor(nullptr, false));
    pMonitor->Configure(Element(u"clear", {{u"path", agenttext::FromUtf8(root.string() + "/").c_str()}, {u"time", u"864000000000"}}).Get());
    EXPECT_EQ(0, pMonitor->CallSimpleThread(nullptr, ESimpleThreadCall_Next));
    EXPECT_TRUE(std::filesystem::exists(root / "old.ts"));  // not a minute yet
    m_Kernel.Advance(61 * kSecond);
    EXPECT_EQ(0, pMonitor->CallSimpleThread(nullptr, ESimpleThreadCall_Next));

    EXPECT_FALSE(std::filesystem::exists(root / "old.ts"));
    EXPECT_FALSE(std::filesystem::exists(root / "sub" / "old.txt"));
    EXPECT_TRUE(std::filesystem::exists(root / "new.ts"));
    EXPECT_TRUE(std::filesystem::exists(outside / "precious.ts"));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "link"));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "filelink.ts"));
    if (bMounted) {
        EXPECT_TRUE(std::filesystem::exists(mount / "elsewhere.ts"));
        (void)std::system(("umount -l '" + mount.string() + "'").c_str());
    }
}

// With only "disk", on a 10 MiB disk of its own: the oldest files go, one by one, only until the
// given bytes are free.
TEST_F(MonitorsTest, DiskMonitorDeletesOldestFirstOnlyWhileShortOfSpace) {
    const std::filesystem::path mount = m_sRoot + "/data/small";
    std::filesystem::create_directories(mount);
    if (::geteuid() != 0 ||
        std::system(("mount -t tmpfs -o size=10m tmpfs '" + mount.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root: the free-space limit is covered only by the recorded calls";
    }
    const std::string kMiB(1048576, 'x');
    auto write = [&](const char* szName, int nMiB, int nHoursAgo) {
        {
            std::ofstream out(mount / szName, std::ios::binary);
            for (int i = 0; i < nMiB; ++i) out << kMiB;
        }
        std::filesystem::last_write_time(mount / szName, std::filesystem::file_time_type::clock::now() - std::chrono::hours(nHoursAgo));
    };
    write("b.ts", 3, 30);  // the oldest
    write("a.ts", 3, 20);
    write("c.ts", 3, 10);
    TRef<CDiskMonitor> pMonitor(new CDiskMonitor(nullptr, false));
    // About 1 MiB is free; 3 MiB must be.
    pMonitor->Configure(Element(u"clear", {{u"path", agenttext::FromUtf8(mount.string() + "/").c_str()}, {u"disk", u"3145728"}}).Get());
    m_Kernel.Advance(61 * kSecond);
    EXPECT_EQ(0, pMonitor->CallSimpleThread(nullptr, ESimpleThreadCall_Next));
    EXPECT_FALSE(std::filesystem::exists(mount / "b.ts"));
    EXPECT_TRUE(std::filesystem::exists(mount / "a.ts"));
    EXPECT_TRUE(std::filesystem::exists(mount / "c.ts"));
    (void)std::system(("umount -l '" + mount.string() + "'").c_str());
}

// ---- network monitor ----------------------------------------------------------------------------

// Without servers every check fails at once: "Network not found", and with a timeout of 0 (or
// none) "Network FAILED" and every action, at every interval.
TEST_F(MonitorsTest, NoServersFailEveryCheckAndRunTheActions) {
    for (const char16_t* szTimeout : {u"0", static_cast<const char16_t*>(nullptr)}) {
        SCOPED_TRACE(szTimeout ? "timeout 0" : "no timeout");
        TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"5"}});
        if (szTimeout) agentxml::SetAttr(pElement.Get(), u"timeout", szTimeout);
        AddChild(pElement.Get(), u"action", u"cmd", u"touch net-failed");
        AddChild(pElement.Get(), u"action", u"cmd", u"second");
        TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
        (void)NewLogTexts();
        EXPECT_EQ(0, Step(pMonitor.Get(), 1 * kSecond));  // before the interval: no check
        EXPECT_EQ(Texts{}, NewLogTexts());
        for (int nCheck = 0; nCheck < 2; ++nCheck) {
            EXPECT_EQ(0, Step(pMonitor.Get(), 5 * kSecond));  // no ping failed: no servers
            const Texts texts = NewLogTexts();
            ASSERT_EQ(6u, texts.size()) << ::testing::PrintToString(texts);
            EXPECT_EQ("Network not found", texts[0]);
            EXPECT_EQ("Network FAILED", texts[1]);
            EXPECT_EQ("Executing... touch net-failed", texts[2]);
            EXPECT_EQ("Executed ok, time: 0ms", texts[3]);
            EXPECT_EQ("Executing... second", texts[4]);
        }
        EXPECT_EQ(1, LevelOf("Network not found"));
        EXPECT_EQ(3, LevelOf("Network FAILED"));
        EXPECT_EQ(1, LevelOf("Executing... "));
        EXPECT_EQ(1, LevelOf("Executed "));
        EXPECT_TRUE(m_pEcho->Calls().empty());
    }
    const Texts calls = m_pActions->Calls();
    ASSERT_EQ(8u, calls.size());
    EXPECT_EQ("touch net-failed | /opt/quenfold/ | 30", calls[0]);
    EXPECT_EQ("second | /opt/quenfold/ | 30", calls[1]);
}

// The actions come once the network has been lost for the timeout, and the next series a whole
// timeout after the last one.
TEST_F(MonitorsTest, ActionsWaitForTheTimeout) {
    TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"2"}, {u"timeout", u"10"}});
    AddChild(pElement.Get(), u"server", u"name", u"192.0.2.1");
    AddChild(pElement.Get(), u"action", u"cmd", u"restart-network");
    TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
    (void)NewLogTexts();
    EXPECT_EQ(1000, Step(pMonitor.Get(), 3 * kSecond));  // 3 s lost
    EXPECT_EQ(Texts{"Network not found"}, NewLogTexts());
    EXPECT_EQ(3u, m_pEcho->Calls().size());  // three passes over the one server
    EXPECT_EQ("192.0.2.1 5000", m_pEcho->Calls()[0]);
    EXPECT_EQ(1000, Step(pMonitor.Get(), 8 * kSecond));  // 11 s lost
    EXPECT_EQ((Texts{"Network not found", "Network FAILED", "Executing... restart-network", "Executed ok, time: 0ms"}),
              NewLogTexts());
    EXPECT_EQ(1000, Step(pMonitor.Get(), 3 * kSecond));  // 3 s after the actions
    EXPECT_EQ(Texts{"Network not found"}, NewLogTexts());
    EXPECT_EQ(1000, Step(pMonitor.Get(), 8 * kSecond));  // 11 s after them
    EXPECT_EQ(4u, NewLogTexts().size());
}

// The first good check after the start says nothing; the first good one after a failure says
// "Network OK", once.
TEST_F(MonitorsTest, NetworkOkOnceAfterAFailure) {
    TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"1"}, {u"timeout", u"60"}});
    AddChild(pElement.Get(), u"server", u"name", u"127.0.0.1");
    m_pEcho->SetAnswers("127.0.0.1", true);
    TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
    (void)NewLogTexts();
    EXPECT_EQ(0, Step(pMonitor.Get(), 2 * kSecond));
    EXPECT_EQ(Texts{}, NewLogTexts());
    m_pEcho->SetAnswers("127.0.0.1", false);
    EXPECT_EQ(1000, Step(pMonitor.Get(), 2 * kSecond));
    EXPECT_EQ(Texts{"Network not found"}, NewLogTexts());
    m_pEcho->SetAnswers("127.0.0.1", true);
    EXPECT_EQ(0, Step(pMonitor.Get(), 2 * kSecond));
    EXPECT_EQ(Texts{"Network OK"}, NewLogTexts());
    EXPECT_EQ(3, LevelOf("Network OK"));
    EXPECT_EQ(0, Step(pMonitor.Get(), 2 * kSecond));
    EXPECT_EQ(Texts{}, NewLogTexts());
    EXPECT_TRUE(m_pActions->Calls().empty());
}

// A dead first server and a live second: the check is good (nothing logged, no action) and the
// step asks for the 1000-ms pause of a failed ping.
TEST_F(MonitorsTest, DeadFirstServerLiveSecondIsAGoodCheck) {
    TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"1"}, {u"timeout", u"0"}});
    AddChild(pElement.Get(), u"server", u"name", u"127.0.0.2");
    AddChild(pElement.Get(), u"server", u"name", u"127.0.0.1");
    AddChild(pElement.Get(), u"server", u"name", u"127.0.0.3");
    AddChild(pElement.Get(), u"action", u"cmd", u"never");
    m_pEcho->SetAnswers("127.0.0.1", true);
    TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
    (void)NewLogTexts();
    EXPECT_EQ(1000, Step(pMonitor.Get(), 2 * kSecond));
    EXPECT_EQ(Texts{}, NewLogTexts());
    EXPECT_EQ((Texts{"127.0.0.2 5000", "127.0.0.1 5000"}), m_pEcho->Calls());
    EXPECT_TRUE(m_pActions->Calls().empty());
}

// An action that outlives its 30-s wait is reported as "timeout" with the time it was given; one
// that cannot start as "fail".
TEST_F(MonitorsTest, ActionOutcomes) {
    struct SCase {
        const char* szWhat;
        int32_t nResult;
        Time100ns tRuns;
        const char* szOutcome;
        int64_t nMinMs;
    };
    const SCase kCases[] = {
        {"ran past its wait", XRES_TIMEOUT, 30 * kSecond, "timeout", 30000},
        {"could not start", XRES_FAIL, 0, "fail", 0},
        {"bad command line", XRES_INVALIDARG, 0, "fail", 0},
        {"ended in time", XRES_OK, 2 * kSecond, "ok", 2000},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        m_pActions->m_nResult = c.nResult;
        m_pActions->m_tRuns = c.tRuns;
        TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"1"}});
        AddChild(pElement.Get(), u"action", u"cmd", u"sleep 40");
        TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
        (void)NewLogTexts();
        (void)Step(pMonitor.Get(), 2 * kSecond);
        const Texts texts = NewLogTexts();
        ASSERT_EQ(4u, texts.size());
        const std::string sPrefix = std::string("Executed ") + c.szOutcome + ", time: ";
        ASSERT_EQ(sPrefix, texts[3].substr(0, sPrefix.size())) << texts[3];
        const int64_t nMs = std::stoll(texts[3].substr(sPrefix.size()));
        EXPECT_GE(nMs, c.nMinMs);
        EXPECT_LT(nMs, c.nMinMs + 5000);
        EXPECT_EQ("ms", texts[3].substr(texts[3].size() - 2));
    }
}

// Where the process may open no ICMP socket every ping fails, and the monitor says why once.
TEST_F(MonitorsTest, MissingIcmpSocketsAreLoggedOnce) {
    m_pEcho->m_bNoSockets = true;
    TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"1"}, {u"timeout", u"3600"}});
    AddChild(pElement.Get(), u"server", u"name", u"127.0.0.1");
    TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
    (void)NewLogTexts();
    EXPECT_EQ(1000, Step(pMonitor.Get(), 2 * kSecond));
    const Texts first = NewLogTexts();
    ASSERT_EQ(2u, first.size()) << ::testing::PrintToString(first);
    EXPECT_NE(std::string::npos, first[0].find("no ICMP socket")) << first[0];
    EXPECT_EQ("Network not found", first[1]);
    EXPECT_EQ(1000, Step(pMonitor.Get(), 2 * kSecond));
    EXPECT_EQ(Texts{"Network not found"}, NewLogTexts());
}

// Without a positive interval the monitor never checks.
TEST_F(MonitorsTest, NoIntervalNeverChecks) {
    for (const char16_t* szInterval : {u"0", u"-3", static_cast<const char16_t*>(nullptr)}) {
        TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"timeout", u"0"}});
        if (szInterval) agentxml::SetAttr(pElement.Get(), u"interval", szInterval);
        AddChild(pElement.Get(), u"action", u"cmd", u"never");
        TRef<CNetworkMonitor> pMonitor = NetworkMonitor(pElement.Get());
        (void)NewLogTexts();
        EXPECT_EQ(0, Step(pMonitor.Get(), 3600 * kSecond));
        EXPECT_EQ(Texts{}, NewLogTexts());
    }
    EXPECT_TRUE(m_pActions->Calls().empty());
}

// The monitor's own thread checks on the kernel clock, and its release stops the thread.
TEST_F(MonitorsTest, NetworkMonitorThreadChecksAndStops) {
    TRef<IOrlimXMLTag> pElement = Element(u"monitorNetwork", {{u"interval", u"30"}, {u"timeout", u"0"}});
    AddChild(pElement.Get(), u"action", u"cmd", u"act");
    SNetworkMonitorParts parts;
    parts.pIcmp = TRef<IIcmpEcho>(m_pEcho.Get());
    parts.pExecuter = TRef<IFileExecuter>(m_pActions.Get());
    TRef<CNetworkMonitor> pMonitor(new CNetworkMonitor(m_pLog.Get(), std::move(parts)));
    pMonitor->Configure(pElement.Get());
    const int64_t nSteps = pMonitor->GetStepCount();
    ASSERT_TRUE(WaitUntil([&] { return pMonitor->GetStepCount() >= nSteps + 3; }));
    EXPECT_TRUE(m_pActions->Calls().empty());
    m_Kernel.Advance(31 * kSecond);
    ASSERT_TRUE(WaitUntil([&] { return !m_pActions->Calls().empty(); }));
    // The release waits for the thread to stop (a thread left stepping would outlive the log).
    pMonitor.Reset();
}

}  // namespace
}  // namespace agenttest
