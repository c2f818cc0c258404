// AgentFixture.h: what the agent's in-process tests share: a kernel with every library below the
// agent bound, a scratch folder tree, recorders in place of the service manager, the program
// runner, the crash handler, the machine's shutdown and the clock, and a private event log whose
// texts the tests read.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/CommandText.h"
#include "agent/CommandXml.h"
#include "agent/XmlCommands.h"
#include "core/IEnumerator.h"
#include "files/FilesRegistration.h"
#include "files/IXMLLog.h"
#include "http/HttpRegistration.h"
#include "kernel/IWinNTServiceUtils.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "net/NetRegistration.h"
#include "system/IAutoRestarter.h"
#include "system/IFileExecuter.h"
#include "system/SystemDateTime.h"
#include "system/SystemRegistration.h"
#include "testing/TestTemp.h"

namespace agenttest {

using agenttext::Text;
using agenttext::Utf8;
using agenttext::Wide;

struct SRun {
    int nStatus = -1;
    std::string output;
};
inline SRun RunShell(const std::string& sCommand) {
    SRun r;
    FILE* p = ::popen(sCommand.c_str(), "r");
    if (!p) return r;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) r.output.append(buffer, n);
    r.nStatus = ::pclose(p);
    return r;
}

inline void WriteFile(const std::string& sPath, const std::string& sContent) {
    (void)std::system(("mkdir -p \"$(dirname '" + sPath + "')\"").c_str());
    std::ofstream(sPath, std::ios::binary) << sContent;
}
inline std::string ReadFile(const std::string& sPath) {
    std::ifstream in(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline bool FileExists(const std::string& sPath) { return ::access(sPath.c_str(), F_OK) == 0; }

inline TRef<IOrlimDataBuffer> Buffer(const std::string& sBytes) {
    TRef<IOrlimDataBuffer> p;
    if (CreateInstanceById(p)) {
        (void)p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())});
    }
    return p;
}
inline std::string Bytes(IOrlimDataBuffer* p) {
    if (!p) return {};
    SConstByteSpan span{nullptr, 0};
    p->GetConstSpan(&span);
    return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
}

// Binds the libraries below the agent before the fixture's kernel is built.
struct CAgentClassesBound {
    CAgentClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
    }
};

// The calls a recorder was asked to make, in order, and the result every call answers with.
// Commands run on the agent's own threads while the test reads: the mutex guards the list.
class CCallLog {
public:
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls;
    }
    int32_t m_nResult = XRES_OK;

protected:
    int32_t Record(std::string s) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.push_back(std::move(s));
        return m_nResult;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
};

// Records what the commands ask of the service manager; answers with a set result.
class CServiceRecorder final : public TObject<IWinNTServiceUtils>, public CCallLog {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_WinNTServiceUtils || nId == IID_Object ? Iface<IWinNTServiceUtils>() : nullptr;
    }
    bool GetServiceMode() override { return false; }
    int32_t SetServiceMode(bool) override { return XRES_OK; }
    void GetOwnServiceName(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t Install(IWideString* pName, IWideString* pDisplay, IWideString* pLine, bool bAuto) override {
        return Record("install " + Utf8(pName) + " | " + Utf8(pDisplay) + " | " + Utf8(pLine) + (bAuto ? " | auto" : ""));
    }
    int32_t Uninstall(IWideString* pName) override { return Record("uninstall " + Utf8(pName)); }
    void GetServiceArgument(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t Start(IWideString* pName) override { return Record("start " + Utf8(pName)); }
    int32_t Stop(IWideString* pName, ITextWriter*) override { return Record("stop " + Utf8(pName)); }
    int32_t QueryStopped(IWideString*) override { return 1; }
    int32_t SetServiceList(IEnumerator* p) override {
        if (p) p->Release();
        return XRES_OK;
    }
    int32_t GetProcessStatistics(IOrlimXMLTag** ppOut) override {
        *ppOut = nullptr;
        return XRES_FAIL;
    }
    int32_t Reserved13() override { return XRES_OK; }
    int32_t UninstallOne(IWideString* pName) override { return Uninstall(pName); }
    int32_t StartOne(IWideString* pName) override { return Start(pName); }
    int32_t KillOne(IWideString* pName, ITextWriter* p) override { return Stop(pName, p); }
};

// Records program starts: "shell <file> | <parameters> | <folder>" and "execute <line> | <folder> | <seconds>".
class CExecuterRecorder final : public TObject<IFileExecuter>, public CCallLog {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_FileExecuter || nId == IID_Object ? Iface<IFileExecuter>() : nullptr;
    }
    int32_t ShellExecute(IWideString* pFile, IWideString* pParameters, IWideString* pFolder) override {
        return Record("shell " + Utf8(pFile) + " | " + (pParameters ? Utf8(pParameters) : "(none)") + " | " +
                      (pFolder ? Utf8(pFolder) : "(none)"));
    }
    int32_t Execute(IWideString* pLine, IWideString* pFolder, int32_t nSeconds) override {
        return Record("execute " + Utf8(pLine) + " | " + Utf8(pFolder) + " | " + std::to_string(nSeconds));
    }
};

// Counts self-restarts instead of ending the test process.
class CRestarterRecorder final : public TObject<IAutoRestarter> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_AutoRestarter || nId == IID_Object ? Iface<IAutoRestarter>() : nullptr;
    }
    int32_t Enable(IWinCommandLine*, IEnumerator* p, bool) override {
        if (p) p->Release();
        return 0;
    }
    int32_t Disable() override { return 0; }
    int32_t SetProblemListener(IProblemListener*) override { return 0; }
    int32_t SelfRestart(bool bTerminate) override {
        m_nRestarts.fetch_add(1);
        m_bTerminate = bTerminate;
        return 0;
    }
    std::atomic<int32_t> m_nRestarts{0};
    std::atomic<bool> m_bTerminate{true};
};

// Records the times the date-time service is asked to set; refuses when told to.
class CClockRecorder final : public IClockSetter {
public:
    int32_t SetClock(int64_t nUnixMs) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Times.push_back(nUnixMs);
        return m_nResult;
    }
    std::vector<int64_t> Times() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Times;
    }
    int32_t m_nResult = XRES_OK;

private:
    std::mutex m_Mutex;
    std::vector<int64_t> m_Times;
};

// A kernel, a scratch tree (exe/ data/ tmp/) and one CXmlCommands over recorders.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sRoot = MakeTestTempFolder("quenfold-agent-");
        ASSERT_FALSE(m_sRoot.empty());
        for (const char* szSub : {"/exe", "/data", "/tmp"}) (void)std::system(("mkdir -p '" + m_sRoot + szSub + "'").c_str());
        m_pLog = TRef<IXMLLog>::Adopt(static_cast<IXMLLog*>(CreateInstanceRaw(IID_XMLLogLocal, 0)));
        ASSERT_TRUE(m_pLog);
        (void)m_pLog->SetEnabled(true);
        auto* pDateTime = new CSystemDateTime();
        pDateTime->SetClockSetter(&m_Clock);
        m_pDateTime = TRef<ISystemDateTime>(pDateTime);
        m_pCommands = MakeCommands(m_sRoot);
    }
    void TearDown() override {
        if (m_pCommands) {
            EXPECT_TRUE(m_pCommands->WaitForDownloads(30000));
        }
        m_pCommands.Reset();
        m_pLog.Reset();
        (void)std::system(("rm -rf '" + m_sRoot + "'").c_str());
    }

    // A command processor whose folders lie under sRoot.
    TRef<CXmlCommands> MakeCommands(const std::string& sRoot, TRef<CZIPCache> pCache = nullptr,
                                    TRef<CDownloadLimiter> pLimiter = nullptr, TRef<ITextWriter> pConsole = nullptr) {
        TRef<CXmlCommands> p(new CXmlCommands());
        SCommandComponents c;
        c.pServiceUtils = TRef<IWinNTServiceUtils>(m_pServices.Get());
        c.pExecuter = TRef<IFileExecuter>(m_pExecuter.Get());
        c.pRestarter = TRef<IAutoRestarter>(m_pRestarter.Get());
        c.pDateTime = m_pDateTime;
        c.pLog = m_pLog;
        c.pZipCache = pCache;
        c.pDownloadLimiter = pLimiter;
        c.pConsole = pConsole;
        SCommandFolders f;
        f.sExecutableFolder = agenttext::FromUtf8(sRoot + "/exe/");
        f.sCommonDataFolder = agenttext::FromUtf8(sRoot + "/data/");
        f.sTempFolder = agenttext::FromUtf8(sRoot + "/tmp/");
        f.b64Bit = true;
        p->Configure(std::move(c), std::move(f));
        return p;
    }

    // Runs a commands document; the joined answer.
    std::string Commands(const std::string& sDocument, const std::string& sFile = "", CXmlCommands* pOn = nullptr) {
        TRef<IOrlimDataBuffer> pFile = sFile.empty() ? TRef<IOrlimDataBuffer>() : Buffer(sFile);
        return (pOn ? pOn : m_pCommands.Get())->RunCommandDocument(Buffer(sDocument).Get(), pFile.Get());
    }
    std::string Command(const std::string& sElement, const std::string& sFile = "") {
        return Commands("<commands>" + sElement + "</commands>", sFile);
    }

    // The child elements of pTag, in order.
    static std::vector<TRef<IOrlimXMLTag>> ChildTags(IOrlimXMLTag* pTag) {
        std::vector<TRef<IOrlimXMLTag>> tags;
        TRef<IEnumerator> pChildren;
        if (pTag) pTag->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            if (IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pChildren->Current())) tags.emplace_back(pChild);
        }
        return tags;
    }
    // The log's events, oldest first.
    std::vector<TRef<IOrlimXMLTag>> LogEvents() {
        TRef<IOrlimXMLTag> pEvents;
        (void)m_pLog->GetEvents(pEvents.Receive(), false, 100000);
        return ChildTags(pEvents.Get());
    }
    // The texts of the log's events, oldest first.
    std::vector<std::string> LogTexts() {
        std::vector<std::string> texts;
        for (const TRef<IOrlimXMLTag>& pTag : LogEvents()) texts.push_back(Utf8(agentxml::GetText(pTag.Get()).Get()));
        return texts;
    }
    // The "eventlevel" of the last event whose text begins with sPrefix; -2 when there is none.
    int64_t LevelOf(const std::string& sPrefix) {
        int64_t nLevel = -2;
        for (const TRef<IOrlimXMLTag>& pTag : LogEvents()) {
            if (Utf8(agentxml::GetText(pTag.Get()).Get()).rfind(sPrefix, 0) == 0) nLevel = pTag->GetAttributeInt64(u"eventlevel");
        }
        return nLevel;
    }
    bool LogHas(const std::string& sPrefix) { return LevelOf(sPrefix) != -2; }

    std::string Exe() const { return m_sRoot + "/exe/"; }

    CAgentClassesBound m_Bound;
    CKernelScope m_Kernel;
    std::string m_sRoot;
    TRef<CServiceRecorder> m_pServices{new CServiceRecorder()};
    TRef<CExecuterRecorder> m_pExecuter{new CExecuterRecorder()};
    TRef<CRestarterRecorder> m_pRestarter{new CRestarterRecorder()};
    CClockRecorder m_Clock;
    TRef<ISystemDateTime> m_pDateTime;
    TRef<IXMLLog> m_pLog;
    TRef<CXmlCommands> m_pCommands;
};

}  // namespace agenttest
