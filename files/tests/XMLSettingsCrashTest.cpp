// XMLSettingsCrashTest.cpp: a process killed at any moment while it saves settings leaves a store
// that loads and keeps every value the process saw saved.
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include "core/IOrlimDataBuffer.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/tests/FilesFixture.h"
#include "files/tests/SettingsTestDoubles.h"
#include "kernel/DataBufferHelpers.h"
#include "platform/ProcessLaunch.h"

namespace {
constexpr const char* kChildVariable = "QUENFOLD_SETTINGS_CRASH_DIR";
constexpr int32_t kSaves = 100;

// The saving process: started by the test below with the store's folder in its environment. After
// each Flush has returned it reports "ack <n>" on its standard output.
TEST(XMLSettingsCrashChild, SavesUntilKilled) {
    const char* pszDir = std::getenv(kChildVariable);
    if (!pszDir) GTEST_SKIP() << "runs only as the child of KilledDuringSavesLosesNothing";
    CFilesClassesBound bound;
    BindTestMD5();
    CKernelScope kernel;
    TRef<IXMLSettingsManager> pManager;
    ASSERT_TRUE(CreateInstanceById(pManager));
    ASSERT_EQ(XRES_OK, pManager->Open(W(pszDir).Get(), false, nullptr, false));
    TRef<IXMLSettingsNode> pRoot;
    pManager->GetRoot(pRoot.Receive());
    ASSERT_TRUE(pRoot);
    TRef<IXMLSettingsNode> pChild;
    pRoot->GetChild(pChild.Receive(), W("Program").Get(), true);
    ASSERT_TRUE(pChild);
    for (int32_t i = 1; i <= kSaves; ++i) {
        const std::string sNumber = std::to_string(i);
        ASSERT_EQ(XRES_OK, pRoot->SetString(W("counter"), W(sNumber)));
        ASSERT_EQ(XRES_OK, pRoot->SetFile(W("value").Get(), Bytes("v" + sNumber).Get()));
        ASSERT_EQ(XRES_OK, pChild->SetString(W("counter"), W(sNumber)));
        pRoot->Flush();
        const std::string sAck = "ack " + sNumber + "\n";
        ASSERT_EQ(XRES_OK, WriteStandardOutput(sAck.data(), int32_t(sAck.size())));
    }
}

// The highest n of the "ack <n>" lines in the text; 0 when there is none.
int32_t LastAck(const std::string& sText) {
    std::istringstream in(sText);
    std::string sLine;
    int32_t nLast = 0;
    while (std::getline(in, sLine)) {
        if (sLine.rfind("ack ", 0) == 0) nLast = std::max(nLast, std::atoi(sLine.c_str() + 4));
    }
    return nLast;
}

class XMLSettingsCrashTest : public FilesTest {};

TEST_F(XMLSettingsCrashTest, KilledDuringSavesLosesNothing) {
    const std::string sExecutable = CurrentExecutablePath();
    ASSERT_FALSE(sExecutable.empty());
    const uint32_t nSeed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    std::mt19937 random(nSeed);
    constexpr int32_t kRounds = 8;
    for (int32_t nRound = 0; nRound < kRounds; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        const std::string sStore = P("store" + std::to_string(nRound));
        const std::string sOutput = P("child" + std::to_string(nRound) + ".txt");
        // Kill once the child has acknowledged this many saves (then mid-way through the next),
        // plus a random extra delay of up to 3 ms so that the kill lands inside a save.
        const int32_t nKillAfter = int32_t(random() % kSaves);
        const int32_t nExtraMs = int32_t(random() % 4);
        SLaunchOptions options;
        options.sOutputFile = sOutput;
        options.extraEnvironment.push_back(std::string(kChildVariable) + "=" + sStore);
        int32_t nPid = 0;
        ASSERT_EQ(XRES_OK, LaunchProcess({sExecutable, "--gtest_filter=XMLSettingsCrashChild.SavesUntilKilled"},
                                         options, &nPid));
        SProcessIdentity identity;
        const bool bIdentified = ReadProcessIdentity(nPid, identity) == XRES_OK;
        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t nExitCode = 0;
        bool bEnded = false;
        while (std::chrono::steady_clock::now() < tDeadline) {
            if (LastAck(ReadFile(sOutput)) >= nKillAfter) break;
            if (WaitChildProcessFor(nPid, 1, &nExitCode) == XRES_OK) {
                bEnded = true;
                break;
            }
        }
        if (!bEnded) {
            SleepMs(nExtraMs);
            if (bIdentified) (void)KillProcess(identity);  // XRES_NOTFOUND when it finished first
            ASSERT_EQ(XRES_OK, WaitChildProcessFor(nPid, 30000, &nExitCode)) << "the child did not end";
        }
        const int32_t nAcked = LastAck(ReadFile(sOutput));
        ASSERT_GE(nAcked, std::min(nKillAfter, kSaves)) << ReadFile(sOutput);

        TRef<IXMLSettingsManager> pManager;
        ASSERT_TRUE(CreateInstanceById(pManager));
        ASSERT_EQ(XRES_OK, pManager->Open(W(sStore).Get(), true, nullptr, false));
        TRef<IXMLSettingsNode> pRoot;
        pManager->GetRoot(pRoot.Receive());
        ASSERT_TRUE(pRoot);
        // The value is written before the index, so it may be one save ahead of the attribute,
        // never behind it; neither may be older than the last acknowledged save.
        const int32_t nCounter = pRoot->GetInt(W("counter"), 0);
        EXPECT_GE(nCounter, nAcked);
        TRef<IOrlimDataBuffer> pValue;
        pRoot->GetFile(pValue.Receive(), W("value").Get());
        if (nAcked > 0) {
            ASSERT_TRUE(pValue) << "the acknowledged value is missing";
            SConstByteSpan span{nullptr, 0};
            pValue->GetConstSpan(&span);
            const std::string sValue(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
            ASSERT_EQ('v', sValue.empty() ? '?' : sValue[0]);
            const int32_t nValue = std::atoi(sValue.c_str() + 1);
            EXPECT_GE(nValue, nCounter);
            EXPECT_LE(nValue, nCounter + 1);
            TRef<IXMLSettingsNode> pChild;
            pRoot->GetChild(pChild.Receive(), W("Program").Get(), false);
            ASSERT_TRUE(pChild);
            EXPECT_GE(pChild->GetInt(W("counter"), 0), nAcked);
        }
    }
}
}  // namespace
