// AppTestSupport.h: a kernel with the process shell's classes and a state folder of the test's own.
#pragma once
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/AppRegistration.h"
#include "core/IStringToStream.h"
#include "core/IWideString.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "platform/ProcessLaunch.h"
#include "testing/TestTemp.h"

// Points the state folder at a new temporary folder for the test (ctest runs each test in a
// process of its own, so the environment is the test's) and removes it afterwards.
class AppKernelTest : public KernelTest {
protected:
    AppKernelTest() {
        RegisterAppClasses();
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_State = std::filesystem::path(TestTempFolder()) /
                  ("quenfold-app-" + std::to_string(CurrentProcessId()) + "-" + pInfo->name());
        std::error_code error;
        std::filesystem::remove_all(m_State, error);
        std::filesystem::create_directories(m_State, error);
        setenv("QUENFOLD_STATE_DIR", m_State.c_str(), 1);
    }
    ~AppKernelTest() override {
        std::error_code error;
        std::filesystem::remove_all(m_State, error);
        unsetenv("QUENFOLD_STATE_DIR");
    }

    static TRef<IWideString> Wide(const char16_t* sz) {
        TRef<IWideString> p;
        MakeWideString(p, sz);
        return p;
    }
    static std::u16string Text(IWideString* p) {
        return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(u"<null>");
    }

    std::filesystem::path m_State;
};

// A text writer that keeps what it is given.
class CRecordingWriter final : public TObject<ITextWriter> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_TextWriter || nId == IID_Object ? Iface<ITextWriter>() : nullptr;
    }
    int32_t WriteText(const char16_t* pText, int32_t nLength) override {
        if (!pText) return 0;
        m_sText += nLength < 0 ? std::u16string(pText) : std::u16string(pText, size_t(nLength));
        return 0;
    }
    int32_t WriteString(IWideString* pText) override {
        return pText ? WriteText(pText->m_pChars, pText->m_nLength) : 0;
    }
    int32_t SetCodePage(int32_t) override { return 0; }
    int32_t WriteChar(char16_t c) override { return WriteText(&c, 1); }
    int32_t WriteInt(int32_t) override { return 0; }
    int32_t WriteUIntRadix(uint32_t, int32_t) override { return 0; }
    int32_t WriteFormatted(const char16_t*, va_list) override { return 0; }

    std::u16string m_sText;
};
