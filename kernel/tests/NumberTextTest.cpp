// NumberTextTest.cpp: integer/text conversion, hex, C-string helpers and address parsing.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/IOrlimSmartArray.h"
#include "core/StringObjects.h"
#include "kernel/MemoryBlock.h"
#include "kernel/NumberText.h"
#include "kernel/tests/KernelFixture.h"

namespace {

TRef<IWideString> MakeWide(const char16_t* pText) {
    const int32_t n = WideStrLen(pText);
    CWideString* p = CWideString::Create(n);
    if (!p) return {};
    std::memcpy(p->WritableChars(), pText, size_t(n) * sizeof(char16_t));
    return TRef<IWideString>(static_cast<IWideString*>(p));
}

constexpr char16_t kGuard = u'#';

}  // namespace

// ---------------------------------------------------------------------------------------------
// Integer to text

TEST(NumberTextTest, IntegerToTextLaysOutSignPaddingDigits) {
    struct ToTextCase {
        const char* szWhat;
        bool bSigned;
        int64_t nValue;  // taken as uint64 bits for the unsigned rows
        int32_t nBufferLength, nBase, nWidth, nFlags;
        int32_t nExpected;
        std::u16string sExpected;
    };
    const ToTextCase kCases[] = {
        // The padding follows the sign.
        {"negative, spaces", true, -42, 16, 10, 6, 0, 6, u"-   42"},
        {"negative, zeros", true, -42, 16, 10, 6, EFormatFlags_ZeroPad, 6, u"-00042"},
        {"smallest int32", true, INT32_MIN, 16, 10, 0, 0, 11, u"-2147483648"},
        {"smallest int64", true, INT64_MIN, 32, 10, 0, 0, 20, u"-9223372036854775808"},
        {"plus", true, 7, 8, 10, 0, EFormatFlags_Plus, 2, u"+7"},
        {"space", true, 7, 8, 10, 0, EFormatFlags_Space, 2, u" 7"},
        {"plus wins over space", true, 7, 8, 10, 0, EFormatFlags_Plus | EFormatFlags_Space, 2, u"+7"},
        {"negative ignores plus", true, -7, 8, 10, 3, EFormatFlags_Plus, 3, u"- 7"},
        {"zero", true, 0, 8, 10, 0, 0, 1, u"0"},
        {"lower-case hex left-aligned", false, 255, 8, 16, 4, EFormatFlags_LowerCase | EFormatFlags_Left, 4, u"ff  "},
        {"upper-case hex zero-padded", false, 255, 8, 16, 4, EFormatFlags_ZeroPad, 4, u"00FF"},
        {"binary", false, 5, 8, 2, 0, 0, 3, u"101"},
        {"octal", false, 8, 8, 8, 0, 0, 2, u"10"},
        {"largest uint64 in hex", false, -1, 20, 16, 0, 0, 16, u"FFFFFFFFFFFFFFFF"},
        // 64 binary digits need 64 positions, one spare and the NUL fits in the spare.
        {"largest uint64 in binary fits 65", false, -1, 65, 2, 0, 0, 64, std::u16string(64, u'1')},
        {"largest uint64 in binary, 64 too small", false, -1, 64, 2, 0, 0, -1, u""},
        // Digits need one spare position before them.
        {"digits need a spare position", false, 12345, 5, 10, 0, 0, -1, u""},
        {"four digits fit five", false, 1234, 5, 10, 0, 0, 4, u"1234"},
        {"sign and digits fill the buffer", true, -1234, 6, 10, 0, 0, 5, u"-1234"},
        {"no room for the sign", true, -12345, 6, 10, 0, 0, -1, u""},
        // A field as wide as the buffer or wider is cut so the NUL still fits.
        {"width equal to buffer", true, 42, 8, 10, 8, 0, 7, u"     42"},
        {"width beyond buffer, zeros", true, -42, 8, 10, 100, EFormatFlags_ZeroPad, 7, u"-000042"},
        {"width beyond buffer, left", true, 42, 8, 10, 100, EFormatFlags_Left, 7, u"42     "},
        {"negative width is no width", true, 42, 8, 10, -1, 0, 2, u"42"},
        {"base 1 refused", false, 5, 8, 1, 0, 0, -1, u""},
        {"base 0 refused", false, 5, 8, 0, 0, 0, -1, u""},
        // Digit values above 15 have no character.
        {"base 20 digit above 15", false, 16, 8, 20, 0, 0, 1, u"?"},
        {"empty buffer", false, 1, 0, 10, 0, 0, -1, u""},
    };
    for (const ToTextCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<char16_t> buffer(size_t(c.nBufferLength) + 4, kGuard);
        const int32_t n = c.bSigned
                              ? Int64ToText(c.nValue, buffer.data(), c.nBufferLength, c.nBase, c.nWidth, c.nFlags)
                              : UInt64ToText(uint64_t(c.nValue), buffer.data(), c.nBufferLength, c.nBase, c.nWidth,
                                             c.nFlags);
        ASSERT_EQ(c.nExpected, n);
        if (n >= 0) {
            EXPECT_EQ(c.sExpected, std::u16string(buffer.data(), size_t(n)));
            EXPECT_EQ(0, buffer[size_t(n)]);
        }
        for (size_t i = size_t(c.nBufferLength); i < buffer.size(); ++i) EXPECT_EQ(kGuard, buffer[i]) << i;
    }
}

TEST(NumberTextTest, ThirtyTwoBitWrappers) {
    char16_t rgBuffer[16];
    EXPECT_EQ(11, IntToText(INT32_MIN, rgBuffer, 16, 10, 0, 0));
    EXPECT_EQ(u"-2147483648", std::u16string(rgBuffer));
    EXPECT_EQ(4, UIntToText(255, rgBuffer, 8, 16, 4, EFormatFlags_LowerCase | EFormatFlags_Left));
    EXPECT_EQ(u"ff  ", std::u16string(rgBuffer));
    EXPECT_EQ(-1, UIntToText(12345, rgBuffer, 5, 10, 0, 0));
    EXPECT_EQ(10, UIntToText(UINT32_MAX, rgBuffer, 16, 10, 0, 0));
    EXPECT_EQ(u"4294967295", std::u16string(rgBuffer));
}

TEST(NumberTextTest, DivModBase) {
    struct DivCase {
        uint64_t nValue;
        uint32_t nBase;
        uint64_t nQuotient;
        uint32_t nRemainder;
    };
    const DivCase kCases[] = {
        {0, 10, 0, 0},
        {1048575, 10, 104857, 5},    // the largest value of the multiply path
        {1048576, 10, 104857, 6},
        {0xFFFFFFFFu, 16, 0xFFFFFFFu, 15},
        {0xFFFFFFFFu, 7, 613566756, 3},
        {0x123456789ull, 2, 0x91A2B3C4ull, 1},
        {UINT64_MAX, 10, 1844674407370955161ull, 5},
        {UINT64_MAX, 16, 0x0FFFFFFFFFFFFFFFull, 15},
        {UINT64_MAX, 8, 0x1FFFFFFFFFFFFFFFull, 7},
        {(1ull << 63) + 5, 3, 3074457345618258604ull, 1},
    };
    for (const DivCase& c : kCases) {
        SCOPED_TRACE(c.nValue);
        uint32_t nRemainder = 99;
        EXPECT_EQ(c.nQuotient, DivModBase(&c.nValue, c.nBase, &nRemainder));
        EXPECT_EQ(c.nRemainder, nRemainder);
    }
    // Base 0 gives 0 and writes nothing.
    const uint64_t nValue = 77;
    uint32_t nRemainder = 99;
    EXPECT_EQ(0u, DivModBase(&nValue, 0, &nRemainder));
    EXPECT_EQ(99u, nRemainder);
}

TEST(NumberTextTest, WriteDigitsAndPadNumberField) {
    char16_t rgBuffer[4] = {kGuard, kGuard, kGuard, kGuard};
    EXPECT_EQ(3, WriteDigits(255, 10, rgBuffer, 4, 0));
    EXPECT_EQ(kGuard, rgBuffer[0]);
    EXPECT_EQ(u"255", std::u16string(rgBuffer + 1, 3));
    EXPECT_EQ(-1, WriteDigits(1000, 10, rgBuffer, 4, 0));
    EXPECT_EQ(-1, WriteDigits(0, 10, rgBuffer, 1, 0));
    EXPECT_EQ(1, WriteDigits(0, 10, rgBuffer, 2, 0));
    EXPECT_EQ(u'0', rgBuffer[1]);
    EXPECT_EQ(-1, PadNumberField(rgBuffer, 4, 0, 0, false, -1));
}

// ---------------------------------------------------------------------------------------------
// Text to integer

TEST(NumberTextTest, TextToUInt64Base) {
    struct ParseCase {
        const char* szWhat;
        const char16_t* pszText;
        int32_t nBase;
        uint64_t nExpected;
        int32_t nStatus, nConsumed;
    };
    const ParseCase kCases[] = {
        {"hex prefix", u"0x1F", 0, 31, 0, 4},
        {"upper-case hex prefix", u"0XaB", 0, 171, 0, 4},
        {"octal", u"017", 0, 15, 0, 3},
        {"0 then 9 is decimal", u"09", 0, 9, 0, 2},
        {"zero", u"0", 0, 0, 0, 1},
        {"blank ends without error", u"12 abc", 0, 12, 0, 2},
        {"tab ends without error", u"12\tx", 0, 12, 0, 2},
        {"line feed ends without error", u"12\nx", 0, 12, 0, 2},
        {"other character is an error", u"12abc", 0, 12, -1, 2},
        {"leading spaces skipped", u"   42", 0, 42, 0, 5},
        {"only spaces", u"   ", 0, 0, -1, 3},
        {"empty", u"", 0, 0, -1, 0},
        {"prefix without digits", u"0x", 0, 0, -1, 2},
        {"largest", u"18446744073709551615", 0, UINT64_MAX, 0, 20},
        {"largest hex", u"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 0, 18},
        // Overflow is detected exactly and gives 0, never a wrapped value.
        {"one above the largest", u"18446744073709551616", 0, 0, -1, 19},
        {"far above the largest", u"99999999999999999999", 0, 0, -1, 19},
        {"hex overflow", u"0x10000000000000000", 0, 0, -1, 18},
        // value x base wraps to a number above value here, so a "product below value" test misses it.
        {"hex overflow whose product wraps upwards", u"0x1FFFFFFFFFFFFFFFF", 0, 0, -1, 18},
        {"explicit base 16", u"ff", 16, 255, 0, 2},
        {"explicit base 16 keeps the prefix as text", u"0x10", 16, 0, -1, 1},
        {"explicit base 2 stops at 2", u"102", 2, 2, -1, 2},
        {"explicit base 8 refuses 9", u"79", 8, 7, -1, 1},
        {"base 17 refused", u"1", 17, 0, -1, 0},
        {"negative base refused", u"1", -2, 0, -1, 0},
        {"minus is not a digit", u"-1", 0, 0, -1, 0},
    };
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nStatus = 99, nConsumed = 99;
        EXPECT_EQ(c.nExpected, TextToUInt64Base(c.pszText, -1, c.nBase, &nStatus, &nConsumed));
        EXPECT_EQ(c.nStatus, nStatus);
        EXPECT_EQ(c.nConsumed, nConsumed);
    }
    int32_t nStatus = 0;
    EXPECT_EQ(0u, TextToUInt64Base(nullptr, -1, 0, &nStatus, nullptr));
    EXPECT_EQ(-1, nStatus);
    // An explicit length ends the text before its NUL; null out-pointers are allowed.
    EXPECT_EQ(12u, TextToUInt64Base(u"1234", 2, 10, nullptr, nullptr));
}

TEST(NumberTextTest, SignedAndThirtyTwoBitParsers) {
    struct SignedCase {
        const char* szWhat;
        const char16_t* pszText;
        int64_t nExpected;
        int32_t nStatus;
    };
    const SignedCase kInt64Cases[] = {
        {"smallest", u"-9223372036854775808", INT64_MIN, 0},
        {"largest", u"9223372036854775807", INT64_MAX, 0},
        {"one above the largest", u"9223372036854775808", 0, -1},
        {"one below the smallest", u"-9223372036854775809", 0, -1},
        {"spaces and sign", u"  -5", -5, 0},
        {"spaces after the sign", u"- 5", -5, 0},
        {"negative hex", u"-0x10", -16, 0},
        {"double minus", u"--5", 0, -1},
        {"plus is not accepted", u"+5", 0, -1},
        // An error of the digits gives 0, not the part read so far.
        {"digits then garbage", u"4x", 0, -1},
        {"minus alone", u"-", 0, -1},
    };
    for (const SignedCase& c : kInt64Cases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nStatus = 99;
        EXPECT_EQ(c.nExpected, TextToInt64(c.pszText, -1, &nStatus, nullptr));
        EXPECT_EQ(c.nStatus, nStatus);
    }
    const SignedCase kIntCases[] = {
        {"smallest", u"-2147483648", INT32_MIN, 0},
        {"largest", u"2147483647", INT32_MAX, 0},
        {"one above", u"2147483648", 0, -1},
        {"three billion", u"3000000000", 0, -1},
        {"one below", u"-2147483649", 0, -1},
    };
    for (const SignedCase& c : kIntCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nStatus = 99;
        EXPECT_EQ(c.nExpected, TextToInt(c.pszText, -1, &nStatus, nullptr));
        EXPECT_EQ(c.nStatus, nStatus);
        // Without a status pointer an out-of-range text still gives 0, never a truncated value.
        EXPECT_EQ(c.nExpected, TextToInt(c.pszText, -1, nullptr, nullptr));
    }
    int32_t nStatus = 99;
    EXPECT_EQ(3000000000u, TextToUInt(u"3000000000", -1, &nStatus, nullptr));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(0u, TextToUInt(u"4294967296", -1, &nStatus, nullptr));
    EXPECT_EQ(-1, nStatus);
    EXPECT_EQ(0u, TextToUInt(u"4294967296", -1, nullptr, nullptr));
    int32_t nConsumed = 0;
    EXPECT_EQ(-42, TextToInt(u" -42 rest", -1, &nStatus, &nConsumed));
    EXPECT_EQ(0, nStatus);
    EXPECT_EQ(4, nConsumed);
}

// ---------------------------------------------------------------------------------------------
// Hex, C strings, hashes

TEST(NumberTextTest, HexToBytes) {
    struct HexCase {
        const char* szWhat;
        const char* pszText;
        bool bExpected;
        std::vector<uint8_t> expected;
    };
    const HexCase kCases[] = {
        {"pairs", "00AB", true, {0x00, 0xAB}},
        {"a skipped character does not break the pairing", "0 0A-B", true, {0x00, 0xAB}},
        // Only 0-9 and A-F are digits; lower-case letters are skipped.
        {"lower case skipped", "1a2", true, {0x12}},
        {"odd digit left over", "123", true, {0x12}},
        {"one digit only", "1", false, {}},
        {"empty", "", false, {}},
        {"null", nullptr, false, {}},
    };
    for (const HexCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CMemoryBlock block;
        const uint8_t kOld[] = {1, 2, 3};
        ASSERT_TRUE(block.Append(kOld, 3));  // emptied first
        EXPECT_EQ(c.bExpected, HexToBytes(c.pszText, &block));
        EXPECT_EQ(c.expected, std::vector<uint8_t>(block.m_pData, block.m_pData + block.m_nLength));
    }
}

TEST(NumberTextTest, CopyHelpers) {
    CMemoryBlock block;
    CopyWideToBlock(&block, u"abc", -1, true);
    ASSERT_EQ(8, block.m_nLength);
    EXPECT_EQ(u"abc", std::u16string(reinterpret_cast<const char16_t*>(block.m_pData)));
    CopyWideToBlock(&block, u"abcdef", 2, false);
    ASSERT_EQ(4, block.m_nLength);
    EXPECT_EQ(u"ab", std::u16string(reinterpret_cast<const char16_t*>(block.m_pData), 2));

    EXPECT_EQ(0, WideStrLen(nullptr));
    EXPECT_EQ(3, WideStrLen(u"abc"));
    EXPECT_EQ(0, StrLen(nullptr));
    EXPECT_EQ(2, StrLen("ab"));

    char szDst[8];
    EXPECT_EQ(3, CopyCString(szDst, "xyz"));
    EXPECT_STREQ("xyz", szDst);
    EXPECT_EQ(0, CopyCString(szDst, nullptr));

    char rgPadded[6];
    std::memset(rgPadded, '#', sizeof(rgPadded));
    CopyCStringPadded(rgPadded, "ab", 5);
    EXPECT_EQ(0, std::memcmp(rgPadded, "ab\0\0\0#", 6));
    std::memset(rgPadded, '#', sizeof(rgPadded));
    CopyCStringPadded(rgPadded, "abcdefgh", 5);  // no terminator when the source is long enough
    EXPECT_EQ(0, std::memcmp(rgPadded, "abcde#", 6));

    char16_t szWide[4] = {kGuard, kGuard, kGuard, kGuard};
    CopyWideCString(szWide, u"ab");
    EXPECT_EQ(u"ab", std::u16string(szWide));
    EXPECT_EQ(kGuard, szWide[3]);
}

TEST(NumberTextTest, Comparisons) {
    struct CompareCase {
        const char* szWhat;
        int32_t nActual;
        int32_t nExpectedSign;
    };
    const CompareCase kCases[] = {
        {"both null", CompareCStrings(nullptr, nullptr), 0},
        {"a null", CompareCStrings(nullptr, "a"), -1},
        {"b null", CompareCStrings("a", nullptr), 1},
        {"equal", CompareCStrings("abc", "abc"), 0},
        {"prefix first", CompareCStrings("ab", "abc"), -1},
        // Narrow characters compare as signed: 0x80 sorts before 'a'.
        {"signed chars", CompareCStrings("\x80", "a"), -1},
        {"at most n", CompareCStringsN("abcX", "abcY", 3), 0},
        {"within n", CompareCStringsN("abcX", "abcY", 4), -1},
        {"no case", CompareCStringsNoCase("HeLLo", "hello"), 0},
        {"no case differs", CompareCStringsNoCase("abc", "abd"), -1},
        {"wide null", CompareWideCStrings(nullptr, u"a"), -1},
        // Wide units compare unsigned: U+FFFF sorts after 'a'.
        {"wide unsigned", CompareWideCStrings(u"\uFFFF", u"a"), 1},
        {"wide no case ASCII", CompareWideCStringsNoCase(u"ABC", u"abc"), 0},
        {"wide no case Cyrillic", CompareWideCStringsNoCase(u"\u0430\u044F", u"\u0410\u042F"), 0},
        {"wide no case other letters stay", CompareWideCStringsNoCase(u"\u00E9", u"\u00C9"), 1},
    };
    for (const CompareCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpectedSign, (c.nActual > 0) - (c.nActual < 0));
    }
    EXPECT_EQ('a' - 'b', CompareCStrings("a", "b"));
    EXPECT_EQ(0xFFFF - 'a', CompareWideCStrings(u"\uFFFF", u"a"));
}

TEST(NumberTextTest, Hashes) {
    // The kernel's hash walks last to first; these walk first to last, so "cba" here is "abc" there.
    EXPECT_EQ(0x006F4B826C73AE58ull, HashCString("cba"));
    EXPECT_EQ(0x006F4B826C73AE58ull, HashWideCString(u"cba"));
    EXPECT_EQ(0u, HashCString(nullptr));
    EXPECT_EQ(0u, HashWideCString(nullptr));
    EXPECT_EQ(0u, HashCString(""));
    // Narrow bytes are sign-extended to 32 bits; wide units are unsigned.
    EXPECT_NE(HashCString("\xFF"), HashWideCString(u"\u00FF"));
    // The wide string objects hash their text the same way.
    TRef<IWideString> pString = MakeWide(u"hash me");
    ASSERT_TRUE(pString);
    EXPECT_EQ(HashWideCString(u"hash me"), pString->GetHash());
}

// ---------------------------------------------------------------------------------------------
// Addresses and rectangles

TEST(NumberTextTest, ParseIPv4Address) {
    struct AddressCase {
        const char16_t* pszText;
        uint32_t nExpected;
    };
    const AddressCase kCases[] = {
        {u"10.0.0.1", 0x0100000Au},
        {u"192.168.0.10", 0x0A00A8C0u},
        {u"010.0.0.1", 0x01000008u},  // a leading 0 means octal
        {u"08.0.0.1", 0x01000008u},   // 0 then 8 is decimal
        {u"localhost", 0x0100007Fu},
        {u"255.255.255.255", 0xFFFFFFFFu},
        {u"1.2.3", 0},
        {u"1.2.3.256", 0},
        {u"1.2.3.4.5", 0},
        {u"1..3.4", 0},
        {u" 1.2.3.4", 0},
        {u"0x1.2.3.4", 0},
        {u"1.2.3.4a", 0},
        {u"99999999999.1.1.1", 0},
        {u"", 0},
    };
    for (const AddressCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::string(c.pszText, c.pszText + WideStrLen(c.pszText)));
        EXPECT_EQ(c.nExpected, ParseIPv4Address(c.pszText));
    }
    EXPECT_EQ(0u, ParseIPv4Address(nullptr));
}

TEST(NumberTextTest, IsPrivateAddressText) {
    struct PrivateCase {
        const char16_t* pszText;
        bool bExpected;
    };
    const PrivateCase kCases[] = {
        {u"127.0.0.1", true}, {u"192.168.1.1", true}, {u"172.16.0.5", true}, {u"10.1.2.3", true},
        {u"172.17.0.1", false}, {u"8.8.8.8", false}, {u"10", false}, {u"", false},
    };
    for (const PrivateCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::string(c.pszText, c.pszText + WideStrLen(c.pszText)));
        TRef<IWideString> pText = MakeWide(c.pszText);
        ASSERT_TRUE(pText);
        EXPECT_EQ(c.bExpected, IsPrivateAddressText(pText.Get()));
    }
    EXPECT_FALSE(IsPrivateAddressText(nullptr));
}

TEST(NumberTextTest, ParseRect) {
    struct RectCase {
        const char* szWhat;
        const char16_t* pszText;
        bool bSizesToEdges;
        int32_t nStatus;
        int32_t rgExpected[4];
    };
    const RectCase kCases[] = {
        {"plain", u"1,2,3,4", false, 0, {1, 2, 3, 4}},
        {"sizes to edges", u"1,2,3,4", true, 0, {1, 2, 4, 6}},
        {"radix detection", u"0x10,010,3,4", false, 0, {16, 8, 3, 4}},
        {"blanks around numbers", u" 1, 2,3 ,4", false, 0, {1, 2, 3, 4}},
        {"three parts", u"1,2,3", false, 0, {0, 0, 0, 0}},
        {"five parts", u"1,2,3,4,5", false, 0, {0, 0, 0, 0}},
        // Parsing stops at the first failure.
        {"bad second part", u"1,x,3,4", false, -1, {1, 0, 0, 0}},
        {"empty part", u"1,,3,4", false, -1, {1, 0, 0, 0}},
        // The edges saturate instead of wrapping.
        {"edge beyond 32 bits", u"2147483647,0,1,0", true, 0, {INT32_MAX, 0, INT32_MAX, 0}},
    };
    for (const RectCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t rgRect[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.nStatus, ParseRect(c.pszText, rgRect, c.bSizesToEdges));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(c.rgExpected[i], rgRect[i]) << i;
    }
    EXPECT_EQ(0, ParseRect(u"1,2,3,4", nullptr, false));
}

// ---------------------------------------------------------------------------------------------
// With a kernel (string objects come from the string constructor)

class NumberTextKernelTest : public KernelTest {};

TEST_F(NumberTextKernelTest, BytesToHexString) {
    const uint8_t kBytes[] = {0x00, 0xAB, 0x5F};
    TRef<INarrowString> pHex;
    BytesToHexString(pHex.Receive(), kBytes, 2);
    ASSERT_TRUE(pHex);
    EXPECT_EQ("00AB", std::string(pHex->m_pChars, size_t(pHex->m_nLength)));
    BytesToHexString(pHex.Receive(), kBytes, 3);
    ASSERT_TRUE(pHex);
    EXPECT_EQ("00AB5F", std::string(pHex->m_pChars, size_t(pHex->m_nLength)));
    // Larger inputs take the allocated path.
    std::vector<uint8_t> big(300, 0xC3);
    BytesToHexString(pHex.Receive(), big.data(), int32_t(big.size()));
    ASSERT_TRUE(pHex);
    EXPECT_EQ(600, pHex->m_nLength);
    EXPECT_EQ('C', pHex->m_pChars[598]);
    EXPECT_EQ('3', pHex->m_pChars[599]);
    BytesToHexString(pHex.Receive(), nullptr, 2);
    EXPECT_FALSE(pHex);
    BytesToHexString(pHex.Receive(), kBytes, 0);
    EXPECT_FALSE(pHex);
}

TEST_F(NumberTextKernelTest, SplitTrimmedNarrow) {
    struct SplitCase {
        const char* szWhat;
        const char* pszText;
        bool bFirstOnly;
        std::vector<std::string> expected;
    };
    const SplitCase kCases[] = {
        {"pieces trimmed", " a , b\t,c ", false, {"a", "b", "c"}},
        // Empty stretches and stretches of blanks only are left out.
        {"empty pieces dropped", ",a,, ,b,", false, {"a", "b"}},
        {"first only", "key = value = more", true, {"key", "value = more"}},
        {"first only, leading separator", "=a=b", true, {"a=b"}},
        {"no separator", "  whole  ", false, {"whole"}},
        {"empty text", "", false, {}},
    };
    for (const SplitCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const int32_t n = StrLen(c.pszText);
        CNarrowString* pRaw = CNarrowString::Create(n);
        ASSERT_NE(nullptr, pRaw);
        std::memcpy(pRaw->WritableChars(), c.pszText, size_t(n));
        TRef<INarrowString> pText(static_cast<INarrowString*>(pRaw));
        TRef<IOrlimSmartArray> pArray;
        SplitTrimmedNarrow(pArray.Receive(), pText.Get(), c.bFirstOnly ? '=' : ',', c.bFirstOnly);
        ASSERT_TRUE(pArray);
        std::vector<std::string> actual;
        for (int32_t i = 0; i < pArray->Count(); ++i) {
            TRef<IObject> pItem;
            pArray->GetAt(pItem.Receive(), i);
            INarrowString* pPiece = QueryAs<INarrowString>(pItem.Get());
            ASSERT_NE(nullptr, pPiece);
            actual.emplace_back(pPiece->m_pChars, size_t(pPiece->m_nLength));
        }
        EXPECT_EQ(c.expected, actual);
    }
    TRef<IOrlimSmartArray> pNone;
    SplitTrimmedNarrow(pNone.Receive(), nullptr, ',', false);
    EXPECT_FALSE(pNone);
}
