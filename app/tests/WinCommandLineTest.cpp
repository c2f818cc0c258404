// WinCommandLineTest.cpp: splitting command lines and reading environment variables.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/AppRegistration.h"
#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class WinCommandLineTest : public KernelTest {
protected:
    WinCommandLineTest() { RegisterAppClasses(); }

    TRef<IWinCommandLine> Make() {
        TRef<IWinCommandLine> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }

    static std::vector<std::u16string> Arguments(IWinCommandLine* p) {
        std::vector<std::u16string> out;
        for (int32_t i = 0; i < p->GetCount(); ++i) {
            TRef<IWideString> pArgument;
            p->GetArgument(pArgument.Receive(), i);
            out.emplace_back(pArgument ? std::u16string(pArgument->m_pChars, size_t(pArgument->m_nLength)) : u"<null>");
        }
        return out;
    }

    static TRef<IWideString> Wide(const char16_t* sz) {
        TRef<IWideString> p;
        MakeWideString(p, sz);
        return p;
    }
};

struct SParseCase {
    const char* szWhat;
    const char16_t* szText;
    std::vector<std::u16string> expected;
};

TEST_F(WinCommandLineTest, ParseSplitsAsTheRulesSay) {
    const SParseCase cases[] = {
        {"empty text", u"", {}},
        {"blanks only", u"   ", {}},
        {"tab between, blanks around", u"  a\tb  ", {u"a", u"b"}},
        {"line feed separates", u"a\nb", {u"a", u"b"}},
        {"quoted blanks are kept", u"\"a b\" c", {u"a b", u"c"}},
        {"unterminated quote runs to the end", u"x \"a b", {u"x", u"a b"}},
        {"empty quotes add nothing", u"\"\" word", {u"word"}},
        // No escapes: backslashes are ordinary, a quote inside a word is kept and the value splits.
        {"backslash is ordinary", u"C:\\dir\\ \\\\", {u"C:\\dir\\", u"\\\\"}},
        {"quote inside a word", u"--opt=\"a b\"", {u"--opt=\"a", u"b\""}},
        // Letters whose low byte is a blank, a tab or a quote are no separators.
        {"wide letters", u"\u0420\u0109\u0120 \u0122", {u"\u0420\u0109\u0120", u"\u0122"}},
    };
    for (const SParseCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWinCommandLine> p = Make();
        ASSERT_TRUE(p);
        EXPECT_EQ(XRES_OK, p->Parse(c.szText));
        EXPECT_EQ(c.expected, Arguments(p.Get()));
    }
}

TEST_F(WinCommandLineTest, SecondParseReplacesAndNullEmpties) {
    TRef<IWinCommandLine> p = Make();
    ASSERT_EQ(XRES_OK, p->Parse(u"one two three"));
    ASSERT_EQ(XRES_OK, p->Parse(u"four"));
    EXPECT_EQ(std::vector<std::u16string>{u"four"}, Arguments(p.Get()));
    EXPECT_EQ(XRES_INVALIDARG, p->Parse(nullptr));
    EXPECT_EQ(0, p->GetCount());
}

TEST_F(WinCommandLineTest, ArgumentsOutsideTheListAreNull) {
    TRef<IWinCommandLine> p = Make();
    ASSERT_EQ(XRES_OK, p->Parse(u"a b"));
    for (int32_t nIndex : {-1, 2, 100}) {
        TRef<IWideString> pArgument;
        p->GetArgument(pArgument.Receive(), nIndex);
        EXPECT_FALSE(pArgument) << nIndex;
    }
    // The list handed out is the object's own, not a copy.
    TRef<IOrlimSmartArray> pList;
    p->GetArguments(pList.Receive());
    ASSERT_TRUE(pList);
    EXPECT_EQ(2, pList->Count());
    ASSERT_EQ(XRES_OK, p->Parse(u"c"));
    EXPECT_EQ(1, pList->Count());
}

TEST_F(WinCommandLineTest, SetArgumentsTakeWideAndNarrowTexts) {
    TRef<IWinCommandLine> p = Make();
    const char16_t* rgWide[] = {u"a b", u"", u"\u00e9"};
    EXPECT_EQ(XRES_OK, p->SetArgumentsW(3, rgWide));
    EXPECT_EQ((std::vector<std::u16string>{u"a b", u"", u"\u00e9"}), Arguments(p.Get()));
    const char* rgNarrow[] = {"x", "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(XRES_OK, p->SetArgumentsA(2, rgNarrow));
    EXPECT_EQ((std::vector<std::u16string>{u"x", u"\u00e9t\u00e9"}), Arguments(p.Get()));
    EXPECT_EQ(XRES_NOTIMPL, p->Reserved10());
}

TEST_F(WinCommandLineTest, EnvironmentVariablesUpToTheBufferSize) {
    TRef<IWinCommandLine> p = Make();
    struct SCase {
        const char* szWhat;
        size_t nLength;
        bool bReturned;
    };
    // The buffer holds 4096 characters with the terminator: 4095 is the longest value returned.
    const SCase cases[] = {{"one character", 1, true}, {"longest", 4095, true}, {"one too many", 4096, false},
                           {"far too long", 10000, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(0, setenv("QF_CMDLINE_TEST", std::string(c.nLength, 'v').c_str(), 1));
        TRef<IWideString> pValue;
        p->GetEnvironmentVariable(pValue.Receive(), Wide(u"QF_CMDLINE_TEST").Get());
        ASSERT_EQ(c.bReturned, bool(pValue));
        if (pValue) {
            EXPECT_EQ(int32_t(c.nLength), pValue->m_nLength);
        }
    }
    ASSERT_EQ(0, setenv("QF_CMDLINE_TEST", "", 1));
    TRef<IWideString> pEmpty;
    p->GetEnvironmentVariable(pEmpty.Receive(), Wide(u"QF_CMDLINE_TEST").Get());
    EXPECT_FALSE(pEmpty);
    p->GetEnvironmentVariable(pEmpty.Receive(), nullptr);
    EXPECT_FALSE(pEmpty);
    unsetenv("QF_CMDLINE_TEST");
}

TEST_F(WinCommandLineTest, SetEnvironmentVariableRefusesNullAndKeepsTheVariable) {
    TRef<IWinCommandLine> p = Make();
    EXPECT_EQ(XRES_OK, p->SetEnvironmentVariable(Wide(u"QF_CMDLINE_SET").Get(), Wide(u"\u00e9").Get()));
    EXPECT_STREQ("\xc3\xa9", std::getenv("QF_CMDLINE_SET"));
    EXPECT_EQ(XRES_INVALIDARG, p->SetEnvironmentVariable(Wide(u"QF_CMDLINE_SET").Get(), nullptr));
    EXPECT_EQ(XRES_INVALIDARG, p->SetEnvironmentVariable(nullptr, Wide(u"x").Get()));
    EXPECT_STREQ("\xc3\xa9", std::getenv("QF_CMDLINE_SET"));
    EXPECT_EQ(XRES_FAIL, p->SetEnvironmentVariable(Wide(u"A=B").Get(), Wide(u"x").Get()));
    unsetenv("QF_CMDLINE_SET");
}

TEST_F(WinCommandLineTest, ObjectsAreNewPerRequestAndLeaveNothingBehind) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IWinCommandLine> pA = Make();
        TRef<IWinCommandLine> pB = Make();
        EXPECT_NE(pA.Get(), pB.Get());
        ASSERT_EQ(XRES_OK, pA->Parse(u"a \"b c\" d"));
        EXPECT_EQ(nullptr, pA->QueryInterface(IID_SharedClassInfo));
        EXPECT_NE(nullptr, pA->QueryInterface(IID_ClassInfo));
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

}  // namespace
