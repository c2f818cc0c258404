// ProcessFixture.h: runs the built executables as child processes with a state folder of their own.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/XResult.h"
#include "platform/ProcessLaunch.h"
#include "testing/ChildGroups.h"
#include "testing/TestTemp.h"

// Every child gets a session (and so a process group) of its own, its output in a file, the
// temporary state folder and a kernel clock 10 times faster than real time. TearDown ends every
// group it started and every supervisor and service recorded in the state folder, then removes the
// folder: no process outlives a test.
class ProcessFixture : public ::testing::Test {
protected:
    struct SChild {
        int32_t nPid = 0;
        std::string sOutput;  // path of the file that gets its standard output and error
    };
    struct SResult {
        int32_t nExitCode = -1;
        std::string sOutput;
    };

    // Exit code of a child that did not end in time.
    static constexpr int32_t kTimedOut = -1000;
    // 2560/256: the kernel clock runs 10 times faster than real time, so the 16-s and 30-s limits
    // pass in 1.6 s and 3 s, with room for slow (sanitizer, two-core) machines between them.
    static constexpr const char* kSpeed = "2560";

    void SetUp() override {
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_State = std::filesystem::path(TestTempFolder()) /
                  ("quenfold-process-" + std::to_string(CurrentProcessId()) + "-" + pInfo->name());
        std::error_code error;
        std::filesystem::remove_all(m_State, error);
        ASSERT_TRUE(std::filesystem::create_directories(m_State));
    }

    void TearDown() override {
        for (int32_t nGroup : m_Groups) EndGroupOfChild(nGroup);
        for (int32_t nPid : m_Groups) (void)WaitChildProcessFor(nPid, 2000, nullptr);
        // Supervisors and services live in sessions of their own: end them through their records.
        std::error_code error;
        const std::filesystem::path services = m_State / "services";
        if (std::filesystem::exists(services, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(services, error)) {
                if (entry.path().extension() != ".run") continue;
                std::ifstream in(entry.path());
                std::string sLine;
                while (std::getline(in, sLine)) {
                    const size_t nEq = sLine.find('=');
                    if (nEq == std::string::npos) continue;
                    const std::string sKey = sLine.substr(0, nEq);
                    if (sKey != "supervisor" && sKey != "process") continue;
                    std::istringstream values(sLine.substr(nEq + 1));
                    SProcessIdentity identity;
                    values >> identity.nPid >> identity.nStartTicks;
                    // Only a process that is still the recorded one: its id may belong to another by now.
                    if (identity.nPid > 0 && IsProcessRunning(identity)) {
                        (void)KillProcessGroup(identity.nPid);  // a supervisor leads its service's group
                        (void)KillProcess(identity);
                    }
                }
            }
        }
        std::filesystem::remove_all(m_State, error);
    }

    std::string StateFolder() const { return m_State.string(); }

    // Starts the program with the arguments (the program path comes first). A variable of
    // environment replaces the fixture's own of that name (the clock's speed, say). A working
    // folder given is the child's (else ours).
    SChild Start(const std::string& sProgram, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {}, const std::string& sWorkingFolder = "") {
        SChild child;
        child.sOutput = (m_State / ("output-" + std::to_string(m_nChildren++) + ".txt")).string();
        std::vector<std::string> all{sProgram};
        all.insert(all.end(), args.begin(), args.end());
        SLaunchOptions options;
        options.bNewSession = true;
        options.sOutputFile = child.sOutput;
        options.sWorkingFolder = sWorkingFolder;
        for (const std::string& sDefault : {"QUENFOLD_STATE_DIR=" + StateFolder(), std::string("QUENFOLD_TIME_SPEED=") + kSpeed}) {
            const std::string sName = sDefault.substr(0, sDefault.find('=') + 1);
            if (std::none_of(environment.begin(), environment.end(),
                             [&](const std::string& s) { return s.rfind(sName, 0) == 0; })) {
                options.extraEnvironment.push_back(sDefault);
            }
        }
        options.extraEnvironment.insert(options.extraEnvironment.end(), environment.begin(), environment.end());
        EXPECT_EQ(XRES_OK, LaunchProcess(all, options, &child.nPid));
        if (child.nPid > 0) m_Groups.push_back(child.nPid);
        return child;
    }

    // The child's exit code once it ends; kTimedOut when it still runs after nTimeoutMs.
    static int32_t Wait(const SChild& child, int32_t nTimeoutMs = 30000) {
        int32_t nExitCode = kTimedOut;
        if (WaitChildProcessFor(child.nPid, nTimeoutMs, &nExitCode) != XRES_OK) return kTimedOut;
        return nExitCode;
    }

    // Interrupts the child (SIGINT, as Ctrl+C does) and waits for its end: its exit code, or
    // kTimedOut when it is gone already or still runs after nTimeoutMs.
    static int32_t InterruptAndWait(const SChild& child, int32_t nTimeoutMs = 30000) {
        SProcessIdentity identity;
        if (ReadProcessIdentity(child.nPid, identity) < 0) return kTimedOut;
        (void)SignalProcess(identity, 2);  // SIGINT
        return Wait(child, nTimeoutMs);
    }

    static std::string Output(const SChild& child) { return ReadFile(child.sOutput); }

    static std::string ReadFile(const std::string& sPath) {
        std::ifstream in(sPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Waits (bounded) until the file holds sText.
    static bool WaitForText(const std::string& sPath, const std::string& sText, int32_t nTimeoutMs = 20000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 10) {
            if (ReadFile(sPath).find(sText) != std::string::npos) return true;
            SleepMs(10);
        }
        return false;
    }

    // Runs the program to its end (in the working folder when one is given).
    SResult Run(const std::string& sProgram, const std::vector<std::string>& args,
                const std::vector<std::string>& environment = {}, const std::string& sWorkingFolder = "") {
        const SChild child = Start(sProgram, args, environment, sWorkingFolder);
        SResult result;
        result.nExitCode = Wait(child);
        result.sOutput = Output(child);
        return result;
    }

private:
    std::filesystem::path m_State;
    std::vector<int32_t> m_Groups;
    int32_t m_nChildren = 0;
};
