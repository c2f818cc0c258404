// ApplicationFixture.h: a kernel with every library of the program bound, an application object of the
// agent built by the factory (not run), and a console that the test reads back.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/AgentRegistration.h"
#include "agent/Quenfold.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IStringToStreamTee.h"
#include "files/FilesRegistration.h"
#include "forwarding/ForwardingRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/tests/KernelFixture.h"
#include "net/NetRegistration.h"
#include "platform/ProcessLaunch.h"
#include "system/SystemRegistration.h"
#include "testing/TestTemp.h"

namespace apptest {

inline std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string Narrow(const CWideStringRef& s) {
    std::string r;
    for (int32_t i = 0; i < s.Length(); ++i) r += char(s.Chars()[i] < 128 ? s.Chars()[i] : '?');
    return r;
}

// The program's arguments split at blanks (the command-line object itself belongs to the process
// shell, above this library).
class CTestCommandLine final : public TObject<IWinCommandLine> {
public:
    explicit CTestCommandLine(const std::u16string& text) {
        size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == u' ') ++i;
            const size_t nStart = i;
            while (i < text.size() && text[i] != u' ') ++i;
            if (i > nStart) m_Args.push_back(text.substr(nStart, i - nStart));
        }
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_WinCommandLine || nId == IID_Object ? Iface<IWinCommandLine>() : nullptr;
    }
    int32_t Parse(const char16_t*) override { return XRES_NOTIMPL; }
    int32_t SetArgumentsW(int32_t, const char16_t* const*) override { return XRES_NOTIMPL; }
    int32_t SetArgumentsA(int32_t, const char* const*) override { return XRES_NOTIMPL; }
    int32_t GetCount() override { return int32_t(m_Args.size()); }
    void GetArgument(IWideString** ppOut, int32_t nIndex) override {
        *ppOut = nullptr;
        if (nIndex < 0 || nIndex >= GetCount()) return;
        CWideStringRef s;
        s.Assign(m_Args[size_t(nIndex)].data(), int32_t(m_Args[size_t(nIndex)].size()));
        *ppOut = s.Detach();
    }
    void GetArguments(IOrlimSmartArray** ppOut) override { *ppOut = nullptr; }
    void GetEnvironmentVariable(IWideString** ppOut, IWideString*) override { *ppOut = nullptr; }
    int32_t SetEnvironmentVariable(IWideString*, IWideString*) override { return XRES_NOTIMPL; }
    int32_t Reserved10() override { return XRES_NOTIMPL; }

private:
    std::vector<std::u16string> m_Args;
};

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
        RegisterSystemClasses();
        RegisterForwardingClasses();
        RegisterAgentClasses();
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_Folder = std::filesystem::path(TestTempFolder()) /
                   ("quenfold-agent-" + std::to_string(CurrentProcessId()) + "-" + pInfo->name());
        std::error_code error;
        std::filesystem::remove_all(m_Folder, error);
        std::filesystem::create_directories(m_Folder);
        TRef<IApplication> pApplication;
        ASSERT_TRUE(CreateInstanceById(pApplication, 1));
        m_pApp = pApplication;
        // The console: a tee into a data buffer the test reads.
        ASSERT_TRUE(CreateInstanceById(m_pConsole));
        TRef<IStringToStreamTee> pTee;
        ASSERT_TRUE(CreateInstanceById(pTee));
        ASSERT_EQ(XRES_OK, pTee->AddDestination(QueryAs<IDestStream>(m_pConsole.Get()), 0));
        App()->SetConsole(pTee.Get());
    }
    void TearDown() override {
        if (m_pApp) App()->SetConsole(nullptr);
        m_pApp.Reset();
        std::error_code error;
        std::filesystem::remove_all(m_Folder, error);
    }

    CQuenfold* App() { return static_cast<CQuenfold*>(m_pApp.Get()); }

    std::string Console() {
        SConstByteSpan span{};
        m_pConsole->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }

    // A command line of the program name and the arguments.
    static TRef<IWinCommandLine> CommandLine(const std::u16string& arguments) {
        return TRef<IWinCommandLine>(new CTestCommandLine(u"quenfold " + arguments));
    }

    std::string Folder() const { return m_Folder.string(); }

    CKernelScope m_Kernel;
    std::filesystem::path m_Folder;
    TRef<IApplication> m_pApp;
    TRef<IOrlimDataBuffer> m_pConsole;
};

}  // namespace apptest
