// FilesFixture.h: a kernel with the files and system classes bound, a scratch folder on disk and a
// leak check around each test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/FilesRegistration.h"
#include "files/IFileSystem.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "system/SystemRegistration.h"
#include "testing/TestTemp.h"

// Binds the classes before the kernel of the fixture is built.
struct CFilesClassesBound {
    CFilesClassesBound() {
        RegisterFilesClasses();
        RegisterSystemClasses();
    }
};

// A wide string object of a UTF-8 (ASCII in practice) text.
inline CWideStringRef W(const std::string& s) {
    std::u16string u(s.begin(), s.end());
    CWideStringRef r;
    r.Assign(u.data(), int32_t(u.size()));
    return r;
}

inline std::string Narrow(IWideString* p) {
    if (!p) return "<null>";
    std::string s;
    for (int32_t i = 0; i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

inline std::string Narrow(const CWideStringRef& s) { return Narrow(s.Get()); }

// Each test gets its own kernel and its own folder under the state folder (or the system's
// temporary folder), removed at the end; objects still alive at the end are reported as leaked.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
        std::filesystem::path base = (pszState && *pszState) ? std::filesystem::path(pszState)
                                                             : std::filesystem::path(TestTempFolder());
        const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_Dir = base / (std::string("files-") + pInfo->test_suite_name() + "-" + pInfo->name() + "-" +
                        std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                        std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        TRef<IWideString> pWide;
        MakeEmptyWideString(pWide);
        TRef<INarrowString> pNarrow;
        MakeEmptyNarrowString(pNarrow);
        ASSERT_TRUE(CreateInstanceById(m_pFileSystem));
        m_nKernelRefs = m_Kernel.SettledRefCount();
    }
    void TearDown() override {
        EXPECT_EQ(m_nKernelRefs, m_Kernel.SettledRefCount()) << "objects leaked";
        m_pFileSystem = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }

    // The path of a name in the scratch folder.
    std::string P(const std::string& sName) const { return (m_Dir / sName).string(); }
    static void WriteFile(const std::string& sPath, const std::string& sContent) {
        std::ofstream(sPath, std::ios::binary) << sContent;
    }
    static std::string ReadFile(const std::string& sPath) {
        std::ifstream in(sPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reads the whole stream the facade opens for the path; "<none>" when it does not open.
    std::string ReadThrough(const std::string& sPath) {
        TRef<ISourceStream> p;
        m_pFileSystem->OpenRead(p.Receive(), W(sPath).Get(), 0);
        if (!p) return "<none>";
        std::string s;
        char buffer[4096];
        for (;;) {
            int32_t nGot = 0;
            const int32_t nResult = p->Read(buffer, sizeof(buffer), &nGot);
            if (nResult < 0) break;
            s.append(buffer, size_t(nGot));
        }
        return s;
    }
    // Writes the text through the facade with mode 2 (create or truncate).
    int32_t WriteThrough(const std::string& sPath, const std::string& sContent) {
        TRef<IDestStream> p;
        m_pFileSystem->Writer()->OpenWrite(p.Receive(), W(sPath).Get(), 2);
        if (!p) return XRES_FAIL;
        return sContent.empty() ? XRES_OK : p->Write(sContent.data(), int32_t(sContent.size()));
    }

    CFilesClassesBound m_Bound;
    CKernelScope m_Kernel;
    TRef<IFileSystem> m_pFileSystem;
    std::filesystem::path m_Dir;
    int32_t m_nKernelRefs = 0;
};
