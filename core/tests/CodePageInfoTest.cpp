// CodePageInfoTest.cpp: the code page table (131): names to numbers, numbers to names, multi-byte flags.
#include <gtest/gtest.h>

#include <string_view>

#include "core/CodePageInfo.h"
#include "core/IOrlimCodePageInfo.h"
#include "core/IWideString.h"
#include "core/tests/CoreFixture.h"
#include "kernel/IClassInfo.h"

namespace {

class CodePageInfoTest : public CoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pInfo));
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    // The names handed out are released again: every live object holds a kernel reference.
    void TearDown() override { EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount()); }

    TRef<IOrlimCodePageInfo> m_pInfo;
    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(CodePageInfoTest, AnswersItsInterfacesAndClassInformation) {
    IObject* pMain = static_cast<IObject*>(m_pInfo.Get());
    EXPECT_EQ(pMain, m_pInfo->QueryInterface(IID_OrlimCodePageInfo));
    EXPECT_EQ(pMain, m_pInfo->QueryInterface(IID_Object));
    auto* pInfo = QueryAs<IClassInfo>(m_pInfo.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("OrlimCodePageInfo", pInfo->GetClassName());
    EXPECT_EQ(370, pInfo->GetImplementationNumber());
    EXPECT_EQ(InterfaceId(IID_OrlimCodePageInfo), pInfo->GetCreationId());
    // A new object per request: no shared class information.
    EXPECT_EQ(nullptr, m_pInfo->QueryInterface(IID_SharedClassInfo));
    TRef<IOrlimCodePageInfo> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_NE(m_pInfo.Get(), pOther.Get());
}

struct NameCase {
    const char16_t* pszName;
    int32_t nCodePage;
};

TEST_F(CodePageInfoTest, GetCodePageByName) {
    const NameCase rgCases[] = {
        // Every name of the table as it stands.
        {u"ansii", 0}, {u"utf-7", 65000}, {u"utf-8", 65001}, {u"utf-16", 1200}, {u"utf-16BE", 1201},
        {u"windows-1251", 1251}, {u"koi-8r", 20866}, {u"iso8859-1", 1252}, {u"iso_8859-1", 1252},
        {u"iso_8859-1:1987", 1252}, {u"iso8859-2", 28592}, {u"iso_8859-2", 28592},
        {u"iso_8859-2:1987", 28592}, {u"iso_8859-8", 28598}, {u"iso_8859-8:1988", 28598},
        // A-Z match without regard to case.
        {u"UTF-8", 65001}, {u"Utf-8", 65001}, {u"UTF-16BE", 1201}, {u"utf-16be", 1201},
        {u"ISO_8859-1:1987", 1252}, {u"WINDOWS-1251", 1251}, {u"ANSII", 0},
        // Documents write the separator after "iso" as '-', '_' or not at all; all three find the
        // same row, in any case.
        {u"iso-8859-1", 1252}, {u"ISO-8859-1", 1252}, {u"Iso_8859-1", 1252}, {u"ISO8859-1", 1252},
        {u"iso-8859-1:1987", 1252}, {u"iso8859-1:1987", 1252}, {u"iso-8859-2", 28592},
        {u"iso8859-8", 28598}, {u"ISO-8859-8:1988", 28598},
        // Only that one separator varies: no doubled one, none elsewhere, no other spelling.
        {u"iso--8859-1", -1}, {u"iso-_8859-1", -1}, {u"iso-8859_1", -1}, {u"iso 8859-1", -1},
        {u"iso-88591", -1}, {u"iso-", -1}, {u"iso", -1}, {u"is", -1},
        // Whole names only: no prefixes, no extensions, no near spellings.
        {u"utf8", -1}, {u"utf-", -1}, {u"utf-88", -1}, {u"utf-8 ", -1}, {u" utf-8", -1},
        {u"iso_8859-1:198", -1}, {u"", -1}, {u"windows-1252", -1}, {u"koi8-r", -1},
        // Only ASCII letters fold: a dotted capital I or a full-width letter is another letter.
        {u"\u0130so8859-1", -1}, {u"\uFF55tf-8", -1},
    };
    for (const NameCase& c : rgCases) {
        SCOPED_TRACE(testing::Message() << "name length " << std::u16string_view(c.pszName).size() << ", first "
                                        << int(c.pszName[0]));
        EXPECT_EQ(c.nCodePage, m_pInfo->GetCodePageByName(c.pszName));
    }
    EXPECT_EQ(-1, m_pInfo->GetCodePageByName(nullptr));
}

struct NumberCase {
    int32_t nCodePage;
    const char16_t* pszName;  // null: not in the table
    int32_t nNonMultiByte;
};

TEST_F(CodePageInfoTest, GetCodePageNameAndIsNonMultiByte) {
    const NumberCase rgCases[] = {
        // The system page is UTF-8 on Linux: multi-byte.
        {0, u"ansii", 0},
        {65000, u"utf-7", 0},
        {65001, u"utf-8", 0},
        {1200, u"utf-16", 1},
        {1201, u"utf-16BE", 1},
        {1251, u"windows-1251", 1},
        {20866, u"koi-8r", 1},
        // The first row of a code page names it.
        {1252, u"iso8859-1", 1},
        {28592, u"iso8859-2", 1},
        {28598, u"iso_8859-8", 1},
        {437, nullptr, -1},
        {866, nullptr, -1},
        {-1, nullptr, -1},
        {12000, nullptr, -1},
    };
    for (const NumberCase& c : rgCases) {
        SCOPED_TRACE(c.nCodePage);
        TRef<IWideString> pName;
        m_pInfo->GetCodePageName(pName.Receive(), c.nCodePage);
        if (c.pszName) {
            ASSERT_TRUE(pName);
            EXPECT_TRUE(std::u16string_view(c.pszName) ==
                        std::u16string_view(pName->m_pChars, size_t(pName->m_nLength)));
        } else {
            EXPECT_FALSE(pName);
        }
        EXPECT_EQ(c.nNonMultiByte, m_pInfo->IsNonMultiByte(c.nCodePage));
    }
}

// Every row's name leads back to a code page whose first name is found again by that name.
TEST_F(CodePageInfoTest, NamesAndNumbersAgree) {
    for (const SCodePageRow& row : kCodePageRows) {
        SCOPED_TRACE(row.nCodePage);
        EXPECT_EQ(row.nCodePage, m_pInfo->GetCodePageByName(row.pszName));
        TRef<IWideString> pName;
        m_pInfo->GetCodePageName(pName.Receive(), row.nCodePage);
        ASSERT_TRUE(pName);
        EXPECT_EQ(row.nCodePage, m_pInfo->GetCodePageByName(pName->m_pChars));
    }
}

}  // namespace
