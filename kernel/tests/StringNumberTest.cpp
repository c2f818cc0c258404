// StringNumberTest.cpp: the number text service (123): its slots, through a real kernel.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/StringObjects.h"
#include "kernel/IStringNumber.h"
#include "kernel/NumberText.h"
#include "kernel/StringNumber.h"
#include "kernel/tests/KernelFixture.h"

namespace {

TRef<IWideString> MakeWide(const char16_t* pText) {
    const int32_t n = WideStrLen(pText);
    CWideString* p = CWideString::Create(n);
    if (!p) return {};
    std::memcpy(p->WritableChars(), pText, size_t(n) * sizeof(char16_t));
    return TRef<IWideString>(static_cast<IWideString*>(p));
}

std::u16string Text(const TRef<IWideString>& p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(u"<null>");
}

class StringNumberTest : public KernelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pNumber));
    }
    TRef<IStringNumber> m_pNumber;
};

}  // namespace

TEST_F(StringNumberTest, AnswersItsInterfacesAndClassInfo) {
    EXPECT_EQ(static_cast<IObject*>(m_pNumber.Get()), m_pNumber->QueryInterface(IID_StringNumber2));
    IClassInfo* pInfo = QueryAs<IClassInfo>(m_pNumber.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("StringNumber", pInfo->GetClassName());
    EXPECT_EQ(336, pInfo->GetImplementationNumber());
    EXPECT_EQ(InterfaceId(IID_StringNumber), pInfo->GetCreationId());
    // The main part (the class information) answers IObject.
    EXPECT_EQ(static_cast<IObject*>(pInfo), m_pNumber->QueryInterface(IID_Object));
    EXPECT_EQ(nullptr, m_pNumber->QueryInterface(IID_SharedClassInfo));
    EXPECT_EQ(nullptr, m_pNumber->QueryInterface(IID_WideString));
}

TEST_F(StringNumberTest, IntegerFormatting) {
    struct IntCase {
        const char* szWhat;
        std::function<void(IStringNumber*, IWideString**)> fn;
        std::u16string sExpected;
    };
    const IntCase kCases[] = {
        {"int", [](IStringNumber* p, IWideString** o) { p->IntToText(o, -42); }, u"-42"},
        {"smallest int", [](IStringNumber* p, IWideString** o) { p->IntToText(o, INT32_MIN); }, u"-2147483648"},
        {"uint", [](IStringNumber* p, IWideString** o) { p->UIntToText(o, UINT32_MAX); }, u"4294967295"},
        {"int64", [](IStringNumber* p, IWideString** o) { p->Int64ToText(o, INT64_MIN); }, u"-9223372036854775808"},
        {"uint64", [](IStringNumber* p, IWideString** o) { p->UInt64ToText(o, UINT64_MAX); },
         u"18446744073709551615"},
        {"radix hex padded", [](IStringNumber* p, IWideString** o) { p->UIntToTextRadix(o, 255, 16, 4); }, u"00FF"},
        {"radix binary", [](IStringNumber* p, IWideString** o) { p->UIntToTextRadix(o, 5, 2, 0); }, u"101"},
        {"radix 64-bit", [](IStringNumber* p, IWideString** o) { p->UInt64ToTextRadix(o, UINT64_MAX, 16, 0); },
         u"FFFFFFFFFFFFFFFF"},
        // A width beyond the 128-unit buffer is cut to it.
        {"radix wide field", [](IStringNumber* p, IWideString** o) { p->UIntToTextRadix(o, 7, 10, 300); },
         std::u16string(126, u'0') + u"7"},
        {"radix base 1", [](IStringNumber* p, IWideString** o) { p->UIntToTextRadix(o, 7, 1, 0); }, u""},
        {"IPv4", [](IStringNumber* p, IWideString** o) { p->IPv4ToText(o, 0x0A00A8C0u); }, u"192.168.0.10"},
        {"IPv4 loopback", [](IStringNumber* p, IWideString** o) { p->IPv4ToText(o, 0x0100007Fu); }, u"127.0.0.1"},
    };
    for (const IntCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pOut;
        c.fn(m_pNumber.Get(), pOut.Receive());
        EXPECT_EQ(c.sExpected, Text(pOut));
    }
}

TEST_F(StringNumberTest, FixedPointToText) {
    struct FixedCase {
        const char* szWhat;
        bool b16;
        int32_t nValue, nDecimals;
        bool bKeep;
        std::u16string sExpected;
    };
    const FixedCase kCases[] = {
        {"1.5, 2 decimals", true, 98304, 2, false, u"1.5"},
        {"1.5, 2 decimals kept", true, 98304, 2, true, u"1.50"},
        {"1.5, 0 decimals rounds up", true, 98304, 0, false, u"2"},
        {"-1.5, 1 decimal", true, -98304, 1, false, u"-1.5"},
        {"24.8 0.996 rounds to 1", false, 255, 2, false, u"1"},
        {"24.8 0.996 kept", false, 255, 2, true, u"1.00"},
        {"24.8 2.5", false, 640, 1, false, u"2.5"},
        // The smallest int32 has a magnitude too.
        {"smallest 16.16", true, INT32_MIN, 0, false, u"-32768"},
        {"largest 16.16", true, INT32_MAX, 2, false, u"32768"},
        {"one unit, exact decimals", true, 1, 16, false, u"0.0000152587890625"},
        {"one unit, 3 decimals", true, 1, 3, false, u"0"},
        {"carry through the digits", true, 65535, 3, true, u"1.000"},
        {"zero", true, 0, 2, true, u"0.00"},
        // Negative decimals: up to 29 digits, trailing zeros dropped.
        {"negative decimals", true, 98304, -1, false, u"1.5"},
        {"negative decimals kept", true, 98304, -1, true, u"1.5" + std::u16string(28, u'0')},
        {"many decimals kept", true, 98304, 60, true, u"1.5" + std::u16string(59, u'0')},
    };
    for (const FixedCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pOut;
        if (c.b16) m_pNumber->Fixed16ToText(pOut.Receive(), SFixed16{c.nValue}, c.nDecimals, c.bKeep);
        else m_pNumber->Fixed8ToText(pOut.Receive(), SFixed8{c.nValue}, c.nDecimals, c.bKeep);
        EXPECT_EQ(c.sExpected, Text(pOut));
    }
}

TEST_F(StringNumberTest, FormatDuration) {
    struct DurationCase {
        const char* szWhat;
        Time100ns t;
        bool bSeconds, bHundredths;
        std::u16string sExpected;
    };
    const DurationCase kCases[] = {
        {"hours, minutes, seconds", 37230000000, true, false, u"1:02:03"},
        {"5 s without seconds", 50000000, false, false, u"00"},
        {"with hundredths", 12345600, true, true, u"00:01:23"},
        {"negative", -37230000000, true, false, u"-1:02:03"},
        {"hours are not limited", 1000 * 36000000000LL, false, false, u"1000:00"},
        {"hundredths without seconds", 12345600, false, true, u"00:23"},
        {"smallest span", INT64_MIN, false, false, u"-256204778:48"},
    };
    for (const DurationCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pOut;
        m_pNumber->FormatDuration(pOut.Receive(), c.t, c.bSeconds, c.bHundredths);
        EXPECT_EQ(c.sExpected, Text(pOut));
    }
}

TEST_F(StringNumberTest, ParseSlotsGiveValueStatusAndRest) {
    struct ParseCase {
        const char16_t* pszText;
        int32_t nStatus;
        int32_t nValue;
        std::u16string sRest;
    };
    const ParseCase kCases[] = {
        {u"42 word", 0, 42, u" word"},
        {u"0x1A", 0, 26, u""},
        {u"017", 0, 15, u""},
        {u"  -7", 0, -7, u""},
        {u"4x", -1, 0, u"x"},
        {u"", -1, 0, u""},
        {u"3000000000", -1, 0, u""},
        {u"-2147483648", 0, INT32_MIN, u""},
    };
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(std::string(c.pszText, c.pszText + WideStrLen(c.pszText)));
        TRef<IWideString> pText = MakeWide(c.pszText);
        ASSERT_TRUE(pText);
        int32_t nValue = 99;
        TRef<IWideString> pRest;
        EXPECT_EQ(c.nStatus, m_pNumber->ParseInt(pText.Get(), &nValue, pRest.Receive()));
        EXPECT_EQ(c.nValue, nValue);
        EXPECT_EQ(c.sRest, Text(pRest));
        int32_t nStatus = 99;
        EXPECT_EQ(c.nValue, m_pNumber->TextToInt(pText.Get(), &nStatus));
        EXPECT_EQ(c.nStatus, nStatus);
    }
    // A null text: status -1, value 0, null rest; null pointers are allowed everywhere.
    int32_t nValue = 99;
    TRef<IWideString> pRest = MakeWide(u"old");
    EXPECT_EQ(-1, m_pNumber->ParseInt(nullptr, &nValue, pRest.Receive()));
    EXPECT_EQ(0, nValue);
    EXPECT_FALSE(pRest);
    EXPECT_EQ(0, m_pNumber->TextToInt(nullptr, nullptr));
}

TEST_F(StringNumberTest, WiderParsers) {
    TRef<IWideString> pBig = MakeWide(u"3000000000");
    TRef<IWideString> pMax64 = MakeWide(u"18446744073709551615");
    TRef<IWideString> pOver64 = MakeWide(u"18446744073709551616");
    TRef<IWideString> pMin64 = MakeWide(u"-9223372036854775808");
    ASSERT_TRUE(pBig && pMax64 && pOver64 && pMin64);
    int32_t nStatus = 99;
    EXPECT_EQ(3000000000u, m_pNumber->TextToUInt(pBig.Get(), &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(0u, m_pNumber->TextToUInt(pMax64.Get(), &nStatus));
    EXPECT_EQ(-1, nStatus);
    EXPECT_EQ(3000000000LL, m_pNumber->TextToInt64(pBig.Get(), &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(INT64_MIN, m_pNumber->TextToInt64(pMin64.Get(), &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(0, m_pNumber->TextToInt64(pMax64.Get(), &nStatus));
    EXPECT_EQ(-1, nStatus);
    EXPECT_EQ(UINT64_MAX, m_pNumber->TextToUInt64(pMax64.Get(), &nStatus));
    EXPECT_EQ(0, nStatus);
    // Overflow fails; it never comes back as a wrapped value.
    uint64_t nValue64 = 99;
    TRef<IWideString> pRest;
    EXPECT_EQ(-1, m_pNumber->ParseUInt64(pOver64.Get(), &nValue64, pRest.Receive()));
    EXPECT_EQ(0u, nValue64);
    EXPECT_EQ(u"6", Text(pRest));
    uint32_t nValue32 = 99;
    EXPECT_EQ(0, m_pNumber->ParseUInt(pBig.Get(), &nValue32, nullptr));
    EXPECT_EQ(3000000000u, nValue32);
    int64_t nSigned64 = 0;
    EXPECT_EQ(0, m_pNumber->ParseInt64(pMin64.Get(), &nSigned64, nullptr));
    EXPECT_EQ(INT64_MIN, nSigned64);
}

TEST_F(StringNumberTest, FixedPointParsing) {
    struct FixedParseCase {
        const char16_t* pszText;
        int32_t nStatus16, nValue16;
        int32_t nStatus8, nValue8;
    };
    const FixedParseCase kCases[] = {
        {u"1.5", 0, 98304, 0, 384},
        {u"-1.5", 0, -98304, 0, -384},
        {u"2", 0, 131072, 0, 512},
        {u"0.010", 0, 655, 0, 2},  // 0.01 x 256, truncated
        {u".5", -1, 0, -1, 0},
        {u"-0.5", 0, -32768, 0, -128},
        {u"0x10.8", 0, 1101004, 0, 4300},
        {u"1.5 rest", 0, 98304, 0, 384},
        {u"1.5x", -1, 0, -1, 0},
        {u"1.", -1, 0, -1, 0},
        {u"x.5", -1, 0, -1, 0},
        // Long fractions are exact: 1.999... stays below 2.
        {u"1.99999999999999999999999", 0, 131071, 0, 511},
        {u"32767.99", 0, 2147482992, 0, 8388605},
        // Values that do not fit 16.16 fail there but still fit 24.8.
        {u"32768", -1, 0, 0, 8388608},
        {u"32768.5", -1, 0, 0, 8388736},
        {u"-32768", 0, INT32_MIN, 0, -8388608},
        {u"-32768.5", -1, 0, 0, -8388736},
        // And beyond 24.8 both fail.
        {u"8388608.0", -1, 0, -1, 0},
        {u"2147483647", -1, 0, -1, 0},
        {u"9999999999.5", -1, 0, -1, 0},
    };
    for (const FixedParseCase& c : kCases) {
        SCOPED_TRACE(std::string(c.pszText, c.pszText + WideStrLen(c.pszText)));
        TRef<IWideString> pText = MakeWide(c.pszText);
        ASSERT_TRUE(pText);
        int32_t nStatus = 99;
        EXPECT_EQ(c.nValue16, m_pNumber->TextToFixed16(pText.Get(), &nStatus).nValue);
        EXPECT_EQ(c.nStatus16, nStatus);
        EXPECT_EQ(c.nValue8, m_pNumber->TextToFixed8(pText.Get(), &nStatus).nValue);
        EXPECT_EQ(c.nStatus8, nStatus);
    }
    int32_t nStatus = 99;
    EXPECT_EQ(0, m_pNumber->TextToFixed16(nullptr, &nStatus).nValue);
    EXPECT_EQ(-1, nStatus);
}

TEST_F(StringNumberTest, RadixAndReservedSlots) {
    TRef<IWideString> pHex = MakeWide(u"ff");
    TRef<IWideString> pPrefixed = MakeWide(u"0x10");
    ASSERT_TRUE(pHex && pPrefixed);
    int32_t nStatus = 99;
    EXPECT_EQ(255u, m_pNumber->ParseIntegerRadix(pHex.Get(), 16, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(16u, m_pNumber->ParseIntegerRadix(pPrefixed.Get(), 0, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(0u, m_pNumber->ParseIntegerRadix(nullptr, 0, &nStatus));
    EXPECT_EQ(-1, nStatus);

    EXPECT_EQ(0, m_pNumber->ReservedParse19(pHex.Get(), &nStatus));
    EXPECT_EQ(XRES_NOTIMPL, nStatus);
    EXPECT_EQ(XRES_NOTIMPL, m_pNumber->Reserved20());
    EXPECT_EQ(XRES_NOTIMPL, m_pNumber->Reserved26());
    IWideString* pOut = reinterpret_cast<IWideString*>(&nStatus);  // any non-null old value
    EXPECT_EQ(&pOut, m_pNumber->ReservedFormat25(&pOut));
    EXPECT_EQ(nullptr, pOut);
}

TEST_F(StringNumberTest, ParseFixed16TextHelper) {
    int32_t nStatus = 99;
    // The helper keeps the full 32-bit integer part; the slots decide what fits.
    EXPECT_EQ(int64_t(100000) * 65536 + 32768, ParseFixed16Text(u"100000.5", -1, &nStatus));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(0, ParseFixed16Text(nullptr, -1, &nStatus));
    EXPECT_EQ(-1, nStatus);
}

// Every live object holds one reference on the kernel: after the results are released the count
// is back where it was, so no slot leaks a string.
TEST_F(StringNumberTest, ResultsAreReleasedWithTheirReferences) {
    const int32_t nBefore = g_pServices->RefCount();
    {
        TRef<IWideString> pText = MakeWide(u"42 rest");
        TRef<IWideString> pOut;
        m_pNumber->IntToText(pOut.Receive(), 5);
        m_pNumber->Fixed16ToText(pOut.Receive(), SFixed16{98304}, 2, true);
        m_pNumber->FormatDuration(pOut.Receive(), 37230000000, true, true);
        m_pNumber->IPv4ToText(pOut.Receive(), 0x0100007Fu);
        int32_t nValue = 0;
        TRef<IWideString> pRest;
        EXPECT_EQ(0, m_pNumber->ParseInt(pText.Get(), &nValue, pRest.Receive()));
        EXPECT_EQ(0, m_pNumber->ParseInt(pText.Get(), &nValue, pRest.Receive()));
        EXPECT_EQ(u" rest", Text(pRest));
    }
    EXPECT_EQ(nBefore, g_pServices->RefCount());
}
