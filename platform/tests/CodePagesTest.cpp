// CodePagesTest.cpp: code-page conversions, bounded output, lead bytes and UTF-16 case mapping.
#include <gtest/gtest.h>

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodePages.h"
#include "platform/XResult.h"

namespace {

using namespace std::string_view_literals;

// Decodes bytes completely (measure, then convert into a buffer of exactly that size).
std::u16string Decode(int32_t nCodePage, std::string_view bytes) {
    const int32_t nNeeded = CCodePages::ToUtf16(nCodePage, bytes.data(), int32_t(bytes.size()), nullptr, 0);
    EXPECT_GE(nNeeded, 0);
    if (nNeeded < 0) return u"<error>";
    std::u16string out(size_t(nNeeded), u'\0');
    EXPECT_EQ(nNeeded, CCodePages::ToUtf16(nCodePage, bytes.data(), int32_t(bytes.size()), out.data(), nNeeded));
    return out;
}

std::string Encode(int32_t nCodePage, std::u16string_view text) {
    const int32_t nNeeded = CCodePages::FromUtf16(nCodePage, text.data(), int32_t(text.size()), nullptr, 0);
    EXPECT_GE(nNeeded, 0);
    if (nNeeded < 0) return "<error>";
    std::string out(size_t(nNeeded), '\0');
    EXPECT_EQ(nNeeded, CCodePages::FromUtf16(nCodePage, text.data(), int32_t(text.size()), out.data(), nNeeded));
    return out;
}

std::string Hex(std::u16string_view s) {
    std::string out;
    char sz[8];
    for (char16_t c : s) {
        snprintf(sz, sizeof(sz), "%04X ", unsigned(c));
        out += sz;
    }
    return out;
}

std::string Hex(std::string_view s) {
    std::string out;
    char sz[4];
    for (char c : s) {
        snprintf(sz, sizeof(sz), "%02X ", unsigned(uint8_t(c)));
        out += sz;
    }
    return out;
}

struct DecodeCase {
    const char* szWhat;
    int32_t nCodePage;
    std::string_view bytes;
    std::u16string_view expected;
};

// Ill-formed UTF-8 decodes to one U+FFFD per maximal ill-formed subpart: a lead byte with the
// continuation bytes that were still possible, or a single byte that can start nothing.
const DecodeCase kUtf8DecodeCases[] = {
    {"ASCII", 65001, "abc"sv, u"abc"},
    {"two-byte e acute", 65001, "\xC3\xA9"sv, u"\u00E9"},
    {"three-byte euro", 65001, "\xE2\x82\xAC"sv, u"\u20AC"},
    {"four-byte emoji becomes a pair", 65001, "\xF0\x9F\x98\x80"sv, u"\xD83D\xDE00"},
    {"highest code point", 65001, "\xF4\x8F\xBF\xBF"sv, u"\xDBFF\xDFFF"},
    {"embedded NUL is text", 65001, "a\0b"sv, u"a\0b"sv},
    {"overlong slash C0 AF", 65001, "\xC0\xAF"sv, u"\xFFFD\xFFFD"},
    {"overlong C1 BF", 65001, "\xC1\xBF"sv, u"\xFFFD\xFFFD"},
    {"overlong three-byte E0 80 AF", 65001, "\xE0\x80\xAF"sv, u"\xFFFD\xFFFD\xFFFD"},
    {"overlong four-byte F0 80 80 AF", 65001, "\xF0\x80\x80\xAF"sv, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"encoded high surrogate ED A0 80", 65001, "\xED\xA0\x80"sv, u"\xFFFD\xFFFD\xFFFD"},
    {"encoded low surrogate ED BF BF", 65001, "\xED\xBF\xBF"sv, u"\xFFFD\xFFFD\xFFFD"},
    {"above U+10FFFF F4 90 80 80", 65001, "\xF4\x90\x80\x80"sv, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"byte F5", 65001, "\xF5\x80\x80\x80"sv, u"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"bytes FE FF", 65001, "\xFE\xFF"sv, u"\xFFFD\xFFFD"},
    {"lone continuation byte", 65001, "a\x80z"sv, u"a\xFFFDz"},
    {"three-byte sequence cut by the end", 65001, "x\xE2\x82"sv, u"x\xFFFD"},
    {"four-byte sequence cut by the end", 65001, "\xF0\x9F\x98"sv, u"\xFFFD"},
    {"lead byte cut by ASCII", 65001, "\xE2\x82" "A"sv, u"\xFFFD" u"A"},
    {"lead byte cut by another lead", 65001, "\xC3\xC3\xA9"sv, u"\xFFFD\u00E9"},
    // Code page 0 is the system ANSI page, which is UTF-8 here.
    {"code page 0 is UTF-8", 0, "\xC3\xA9"sv, u"\u00E9"},
};

TEST(CodePagesTest, Utf8DecodesValidAndReplacesIllFormedInput) {
    for (const DecodeCase& c : kUtf8DecodeCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Decode(c.nCodePage, c.bytes)));
    }
}

struct EncodeCase {
    const char* szWhat;
    int32_t nCodePage;
    std::u16string_view text;
    std::string_view expected;
};

// Lone surrogates cannot be written in UTF-8; each becomes U+FFFD (EF BF BD).
const EncodeCase kUtf8EncodeCases[] = {
    {"ASCII", 65001, u"abc", "abc"sv},
    {"e acute", 65001, u"\u00E9", "\xC3\xA9"sv},
    {"U+07FF and U+0800 at the two-byte edge", 65001, u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"sv},
    {"U+FFFF", 65001, u"\xFFFF", "\xEF\xBF\xBF"sv},
    {"pair", 65001, u"\xD83D\xDE00", "\xF0\x9F\x98\x80"sv},
    {"lone high surrogate", 65001, u"a\xD800" u"b", "a\xEF\xBF\xBD" "b"sv},
    {"lone low surrogate", 65001, u"\xDC00", "\xEF\xBF\xBD"sv},
    {"high surrogate at the end", 65001, u"a\xD83D", "a\xEF\xBF\xBD"sv},
    {"pair in the wrong order", 65001, u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"embedded NUL", 65001, u"a\0b"sv, "a\0b"sv},
    {"code page 0 is UTF-8", 0, u"\u20AC", "\xE2\x82\xAC"sv},
};

TEST(CodePagesTest, Utf8EncodesAndReplacesLoneSurrogates) {
    for (const EncodeCase& c : kUtf8EncodeCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Encode(c.nCodePage, c.text)));
    }
}

// Every well-formed text survives a trip through each Unicode form.
TEST(CodePagesTest, UnicodeFormsRoundTripWellFormedText) {
    const int32_t rgPages[] = {65001, 0, 65000, 1200, 1201, 12000, 12001, 65500, 65501};
    const std::u16string_view rgTexts[] = {
        u"",
        u"plain ASCII, with punctuation: +-~\\!\"#$%&*;<=>@[]^_`{|}",
        u"caf\u00E9 \u041F\u0440\u0438\u0432\u0435\u0442 \u05D0\u05D1 \u65E5\u672C\u8A9E",
        u"\xD83D\xDE00\xD800\xDC00\xDBFF\xDFFF at the plane edges",
        u"+++ plus runs +\u00E9+ and \u00E9\u00E9\u00E9-",
        u"\0embedded\0NULs\0"sv,
        u"\x7F\x80\xFFFE\xFFFF",
    };
    for (int32_t nPage : rgPages) {
        for (std::u16string_view text : rgTexts) {
            SCOPED_TRACE(testing::Message() << "code page " << nPage << ", text " << Hex(text));
            EXPECT_EQ(Hex(text), Hex(Decode(nPage, Encode(nPage, text))));
        }
    }
}

// Every BMP character that is not a surrogate, and a sample of the other planes, in one text.
TEST(CodePagesTest, EveryCodePointRoundTripsThroughUtf8AndUtf7) {
    std::u16string all;
    for (uint32_t c = 1; c < 0x10000; ++c) {
        if (c < 0xD800 || c > 0xDFFF) all.push_back(char16_t(c));
    }
    for (uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += 0x3F1) {
        all.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
        all.push_back(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
    for (int32_t nPage : {65001, 65000, 1201, 12001}) {
        SCOPED_TRACE(nPage);
        EXPECT_TRUE(Decode(nPage, Encode(nPage, all)) == all);
    }
}

const DecodeCase kOtherDecodeCases[] = {
    {"UTF-16LE", 1200, "A\0\xAC\x20"sv, u"A\u20AC"},
    {"UTF-16BE", 1201, "\0A\x20\xAC"sv, u"A\u20AC"},
    {"UTF-16BE pair", 1201, "\xD8\x3D\xDE\x00"sv, u"\xD83D\xDE00"},
    // Half a unit at the end and lone surrogates are ill-formed.
    {"UTF-16LE odd byte at the end", 1200, "A\0B"sv, u"A\xFFFD"},
    {"UTF-16LE lone high surrogate", 1200, "\x00\xD8" "A\0"sv, u"\xFFFD" u"A"},
    {"UTF-16BE lone low surrogate", 1201, "\xDC\x00"sv, u"\xFFFD"},
    {"UTF-32LE", 12000, "<\0\0\0\0\xF6\x01\0"sv, u"<\xD83D\xDE00"},
    {"UTF-32BE", 12001, "\0\0\0<"sv, u"<"},
    {"UCS-4 2143", 65500, "\0\0<\0"sv, u"<"},
    {"UCS-4 3412", 65501, "\0<\0\0"sv, u"<"},
    {"UTF-32BE above U+10FFFF", 12001, "\0\x11\0\0"sv, u"\xFFFD"},
    {"UTF-32LE surrogate value", 12000, "\0\xD8\0\0"sv, u"\xFFFD"},
    {"UTF-32LE partial unit at the end", 12000, "A\0\0\0B\0"sv, u"A\xFFFD"},
    // Examples of the UTF-7 definition.
    {"UTF-7 smiley", 65000, "Hi Mom -+Jjo--!"sv, u"Hi Mom -\u263A-!"},
    {"UTF-7 run ended by a direct character", 65000, "A+ImIDkQ."sv, u"A\u2262\u0391."},
    {"UTF-7 Japanese", 65000, "+ZeVnLIqe-"sv, u"\u65E5\u672C\u8A9E"},
    {"UTF-7 plus", 65000, "1 +- 1"sv, u"1 + 1"},
    {"UTF-7 pair", 65000, "+2D3eAA-"sv, u"\xD83D\xDE00"},
    {"UTF-7 shift with nothing after it", 65000, "a+"sv, u"a\xFFFD"},
    {"UTF-7 shift before a non-digit", 65000, "+!"sv, u"\xFFFD!"},
    {"UTF-7 run with a whole leftover digit", 65000, "+AOkA-"sv, u"\u00E9\xFFFD"},
    {"UTF-7 byte above 7F", 65000, "a\xC3"sv, u"a\xFFFD"},
    {"UTF-7 lone surrogate in a run", 65000, "+2AA-"sv, u"\xFFFD"},
};

TEST(CodePagesTest, Utf16Utf32AndUtf7Decode) {
    for (const DecodeCase& c : kOtherDecodeCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Decode(c.nCodePage, c.bytes)));
    }
}

const EncodeCase kOtherEncodeCases[] = {
    {"UTF-16LE", 1200, u"A\u20AC", "A\0\xAC\x20"sv},
    {"UTF-16BE", 1201, u"A\u20AC", "\0A\x20\xAC"sv},
    {"UTF-16BE lone surrogate", 1201, u"\xD800", "\xFF\xFD"sv},
    {"UTF-32BE pair", 12001, u"\xD83D\xDE00", "\0\x01\xF6\0"sv},
    {"UTF-32LE lone surrogate", 12000, u"\xDC00", "\xFD\xFF\0\0"sv},
    {"UCS-4 2143", 65500, u"<", "\0\0<\0"sv},
    {"UTF-7 direct text", 65000, u"Hi Mom", "Hi Mom"sv},
    {"UTF-7 run closed before a direct character", 65000, u"A\u2262\u0391.", "A+ImIDkQ-."sv},
    {"UTF-7 plus alone", 65000, u"+", "+-"sv},
    // The longest output per unit: shift, three digits and the closing '-'.
    {"UTF-7 lone e acute", 65000, u"\u00E9", "+AOk-"sv},
    {"UTF-7 lone surrogate", 65000, u"\xD800", "+//0-"sv},
};

TEST(CodePagesTest, Utf16Utf32AndUtf7Encode) {
    for (const EncodeCase& c : kOtherEncodeCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Encode(c.nCodePage, c.text)));
    }
}

const DecodeCase kSingleByteDecodeCases[] = {
    {"1251 Cyrillic", 1251, "\xCF\xF0\xE8\xE2\xE5\xF2"sv, u"\u041F\u0440\u0438\u0432\u0435\u0442"},
    {"1251 yo and euro", 1251, "\xA8\xB8\x88"sv, u"\u0401\u0451\u20AC"},
    {"1251 undefined byte 98", 1251, "\x98"sv, u"\xFFFD"},
    {"1252 euro, e acute, y diaeresis", 1252, "\x80\xE9\xFF"sv, u"\u20AC\u00E9\u00FF"},
    {"1252 undefined bytes", 1252, "\x81\x8D\x8F\x90\x9D"sv, u"\xFFFD\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"866 Cyrillic", 866, "\x8F\xE0\xA8\xA2\xA5\xE2"sv, u"\u041F\u0440\u0438\u0432\u0435\u0442"},
    {"866 box drawing", 866, "\xC9\xCD\xBB"sv, u"\u2554\u2550\u2557"},
    {"KOI8-R Cyrillic", 20866, "\xF0\xD2\xC9\xD7\xC5\xD4"sv, u"\u041F\u0440\u0438\u0432\u0435\u0442"},
    {"ISO 8859-2", 28592, "\xB1\xE8\xA3"sv, u"\u0105\u010D\u0141"},
    {"ISO 8859-8 alef", 28598, "\xE0\xFA"sv, u"\u05D0\u05EA"},
    {"ISO 8859-8 undefined byte", 28598, "\xA1"sv, u"\xFFFD"},
    {"ASCII half is ASCII", 1251, "Az09\x7F"sv, u"Az09\x7F"},
};

TEST(CodePagesTest, SingleBytePagesDecode) {
    for (const DecodeCase& c : kSingleByteDecodeCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Decode(c.nCodePage, c.bytes)));
    }
}

// A character a page cannot hold is one '?', a surrogate pair included.
const EncodeCase kSingleByteEncodeCases[] = {
    {"1251 Cyrillic", 1251, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\xCF\xF0\xE8\xE2\xE5\xF2"sv},
    {"1251 cannot hold e acute", 1251, u"caf\u00E9", "caf?"sv},
    {"1252 euro and e acute", 1252, u"\u20AC\u00E9", "\x80\xE9"sv},
    {"1252 cannot hold Cyrillic", 1252, u"\u041F\u0440\u0438", "???"sv},
    {"1252 pair is one question mark", 1252, u"a\xD83D\xDE00" u"b", "a?b"sv},
    {"1252 lone surrogate", 1252, u"\xD800\xDC00\xDC00", "??"sv},
    {"1252 replacement character", 1252, u"\xFFFD", "?"sv},
    {"1252 C1 control has no byte", 1252, u"\x0081", "?"sv},
    {"866 Cyrillic", 866, u"\u041F\u0440\u0438\u0432\u0435\u0442", "\x8F\xE0\xA8\xA2\xA5\xE2"sv},
    {"866 cannot hold euro", 866, u"\u20AC", "?"sv},
    {"KOI8-R", 20866, u"\u041F\u0440\u0438", "\xF0\xD2\xC9"sv},
    {"ISO 8859-2", 28592, u"\u0105\u010D\u0141", "\xB1\xE8\xA3"sv},
    {"ISO 8859-8", 28598, u"\u05D0\u00D7\u05EA", "\xE0\xAA\xFA"sv},
};

TEST(CodePagesTest, SingleBytePagesEncodeWithQuestionMarks) {
    for (const EncodeCase& c : kSingleByteEncodeCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Encode(c.nCodePage, c.text)));
    }
}

// Our tables against the system's iconv, byte by byte, in both directions.
TEST(CodePagesTest, SingleByteTablesAgreeWithIconv) {
    struct Page {
        int32_t nCodePage;
        const char* szIconv;
    };
    const Page rgPages[] = {{1251, "CP1251"}, {1252, "CP1252"},       {866, "CP866"},
                            {20866, "KOI8-R"}, {28592, "ISO-8859-2"}, {28598, "ISO-8859-8"}};
    for (const Page& page : rgPages) {
        iconv_t cd = iconv_open("UTF-16LE", page.szIconv);
        if (cd == iconv_t(-1)) {
            ADD_FAILURE() << "iconv lacks " << page.szIconv;
            continue;
        }
        for (int32_t b = 0; b < 256; ++b) {
            SCOPED_TRACE(testing::Message() << page.szIconv << " byte " << b);
            char chIn = char(b);
            char rgOut[8];
            char* pIn = &chIn;
            char* pOut = rgOut;
            size_t nIn = 1, nOut = sizeof(rgOut);
            const bool bDefined = iconv(cd, &pIn, &nIn, &pOut, &nOut) != size_t(-1);
            const char16_t chExpected =
                bDefined ? char16_t(uint8_t(rgOut[0]) | (uint8_t(rgOut[1]) << 8)) : char16_t(0xFFFD);
            const std::u16string decoded = Decode(page.nCodePage, std::string_view(&chIn, 1));
            ASSERT_EQ(1u, decoded.size());
            EXPECT_EQ(unsigned(chExpected), unsigned(decoded[0]));
            if (bDefined) {
                EXPECT_EQ(Hex(std::string_view(&chIn, 1)), Hex(Encode(page.nCodePage, decoded)));
            }
        }
        iconv_close(cd);
    }
}

struct TooSmallCase {
    const char* szWhat;
    int32_t nCodePage;
    std::u16string_view text;
};

const TooSmallCase kBoundedCases[] = {
    {"UTF-8", 65001, u"a\u00E9\u20AC\xD83D\xDE00\xD800"},
    {"UTF-7", 65000, u"a\u00E9+b\u20AC\xD83D\xDE00 -"},
    {"UTF-16LE", 1200, u"a\u00E9\xD83D\xDE00"},
    {"UTF-16BE", 1201, u"a\u00E9\xD83D\xDE00"},
    {"UTF-32LE", 12000, u"a\u00E9\xD83D\xDE00"},
    {"UCS-4 3412", 65501, u"a\u00E9\xD83D\xDE00"},
    {"1251", 1251, u"\u041F\u0440\u0438\u0432\u0435\u0442 \u00E9"},
    {"1252", 1252, u"caf\u00E9 \u20AC\xD83D\xDE00"},
    {"866", 866, u"\u041F\u0440\u0438"},
    {"KOI8-R", 20866, u"\u041F\u0440\u0438"},
    {"ISO 8859-2", 28592, u"\u0105\u010D"},
    {"ISO 8859-8", 28598, u"\u05D0\u05EA"},
    {"932 through iconv", 932, u"a\u3042\u3044\u0E01"},
    {"1250 through iconv", 1250, u"\u0105\u010D\u20AC"},
};

// Every capacity short of the whole result writes nothing beyond the capacity and reports
// XRES_TOOLARGE; the exact capacity gives the count. Guard bytes after the capacity catch overruns.
TEST(CodePagesTest, OutputNeverPassesTheCapacity) {
    constexpr int32_t kGuard = 16;
    for (const TooSmallCase& c : kBoundedCases) {
        SCOPED_TRACE(c.szWhat);
        if (!CCodePages::IsSupported(c.nCodePage)) {
            ADD_FAILURE() << "code page not available";
            continue;
        }
        const std::string whole = Encode(c.nCodePage, c.text);
        const int32_t nBytes = int32_t(whole.size());
        ASSERT_GT(nBytes, 0);
        for (int32_t nCapacity = 0; nCapacity <= nBytes; ++nCapacity) {
            SCOPED_TRACE(testing::Message() << "byte capacity " << nCapacity);
            std::vector<char> buffer(size_t(nCapacity + kGuard), '\x5A');
            const int32_t nResult = CCodePages::FromUtf16(c.nCodePage, c.text.data(), int32_t(c.text.size()),
                                                          buffer.data(), nCapacity);
            EXPECT_EQ(nCapacity == nBytes ? nBytes : XRES_TOOLARGE, nResult);
            for (int32_t i = nCapacity; i < nCapacity + kGuard; ++i) ASSERT_EQ('\x5A', buffer[size_t(i)]);
            EXPECT_EQ(0, memcmp(buffer.data(), whole.data(), size_t(nCapacity)));
        }
        const std::u16string text = Decode(c.nCodePage, whole);
        const int32_t nUnits = int32_t(text.size());
        for (int32_t nCapacity = 0; nCapacity <= nUnits; ++nCapacity) {
            SCOPED_TRACE(testing::Message() << "unit capacity " << nCapacity);
            std::vector<char16_t> buffer(size_t(nCapacity + kGuard), u'\x5A5A');
            const int32_t nResult =
                CCodePages::ToUtf16(c.nCodePage, whole.data(), nBytes, buffer.data(), nCapacity);
            EXPECT_EQ(nCapacity == nUnits ? nUnits : XRES_TOOLARGE, nResult);
            for (int32_t i = nCapacity; i < nCapacity + kGuard; ++i) ASSERT_EQ(u'\x5A5A', buffer[size_t(i)]);
        }
    }
}

// MaxBytesPerUnit is what lets a caller size one buffer from the input length alone: no text may
// need more. Each single worst-case character is tried, and long mixed runs.
TEST(CodePagesTest, MaxBytesPerUnitBoundsEveryResult) {
    const int32_t rgPages[] = {0, 65001, 65000, 1200, 1201, 12000, 12001, 65500, 65501, 1251, 1252, 866,
                               20866, 28592, 28598, 932, 936, 949, 950, 1250, 437};
    const std::u16string_view rgTexts[] = {
        u"\u00E9", u"+", u"\xD800", u"\xDC00", u"\xD83D\xDE00", u"\u20AC", u"\u3042", u"a\u00E9a\u00E9a",
        u"\u00E9a\u00E9+\u00E9-\u00E9", u"\xD800\xD800\xD800", u"\xFFFF", u"\u0E01",
    };
    for (int32_t nPage : rgPages) {
        if (!CCodePages::IsSupported(nPage)) continue;
        const int32_t nMax = CCodePages::MaxBytesPerUnit(nPage);
        for (std::u16string_view text : rgTexts) {
            SCOPED_TRACE(testing::Message() << "code page " << nPage << ", text " << Hex(text));
            const int32_t nNeeded =
                CCodePages::FromUtf16(nPage, text.data(), int32_t(text.size()), nullptr, 0);
            ASSERT_GE(nNeeded, 0);
            EXPECT_LE(nNeeded, nMax * int32_t(text.size()));
        }
    }
    EXPECT_EQ(3, CCodePages::MaxBytesPerUnit(65001));
    EXPECT_EQ(5, CCodePages::MaxBytesPerUnit(65000));
    EXPECT_EQ(1, CCodePages::MaxBytesPerUnit(1252));
}

TEST(CodePagesTest, UnknownPagesAndBadArgumentsAreRefused) {
    char rgBytes[4];
    char16_t rgUnits[4];
    for (int32_t nPage : {-1, 1, 2, 12345, 1200000}) {
        SCOPED_TRACE(nPage);
        EXPECT_FALSE(CCodePages::IsSupported(nPage));
        EXPECT_EQ(0, CCodePages::MaxBytesPerUnit(nPage));
        EXPECT_EQ(XRES_NOTIMPL, CCodePages::ToUtf16(nPage, "a", 1, rgUnits, 4));
        EXPECT_EQ(XRES_NOTIMPL, CCodePages::FromUtf16(nPage, u"a", 1, rgBytes, 4));
    }
    EXPECT_EQ(XRES_INVALIDARG, CCodePages::ToUtf16(65001, nullptr, 1, rgUnits, 4));
    EXPECT_EQ(XRES_INVALIDARG, CCodePages::ToUtf16(65001, "a", -1, rgUnits, 4));
    EXPECT_EQ(XRES_INVALIDARG, CCodePages::ToUtf16(65001, "a", 1, rgUnits, -1));
    EXPECT_EQ(XRES_INVALIDARG, CCodePages::FromUtf16(65001, nullptr, 1, rgBytes, 4));
    EXPECT_EQ(XRES_INVALIDARG, CCodePages::FromUtf16(65001, u"a", -2, rgBytes, 4));
    // Nothing to convert is no error.
    EXPECT_EQ(0, CCodePages::ToUtf16(65001, nullptr, 0, rgUnits, 4));
    EXPECT_EQ(0, CCodePages::FromUtf16(1252, u"", 0, nullptr, 0));
    EXPECT_EQ(65001, CCodePages::Resolve(0));
    EXPECT_EQ(1252, CCodePages::Resolve(1252));
}

TEST(CodePagesTest, DoubleBytePagesThroughIconv) {
    if (!CCodePages::IsSupported(932)) GTEST_SKIP() << "iconv lacks CP932";
    const DecodeCase rgDecode[] = {
        {"932 hiragana a", 932, "\x82\xA0"sv, u"\u3042"},
        {"932 half-width katakana is one byte", 932, "\xB1" "A"sv, u"\uFF71" u"A"},
        {"932 lead byte cut by the end", 932, "A\x82"sv, u"A\xFFFD"},
        {"936 zhong", 936, "\xD6\xD0"sv, u"\u4E2D"},
        {"949 ga", 949, "\xB0\xA1"sv, u"\uAC00"},
        {"950 zhong", 950, "\xA4\xA4"sv, u"\u4E2D"},
    };
    for (const DecodeCase& c : rgDecode) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Decode(c.nCodePage, c.bytes)));
    }
    const EncodeCase rgEncode[] = {
        {"932 hiragana a", 932, u"a\u3042", "a\x82\xA0"sv},
        {"932 cannot hold Thai", 932, u"\u0E01x", "?x"sv},
        {"932 pair is one question mark", 932, u"\xD83D\xDE00", "?"sv},
        {"932 lone surrogate", 932, u"\xD800" u"a", "?a"sv},
        {"936 zhong", 936, u"\u4E2D", "\xD6\xD0"sv},
    };
    for (const EncodeCase& c : rgEncode) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Hex(c.expected), Hex(Encode(c.nCodePage, c.text)));
    }
}

struct LeadByteCase {
    const char* szWhat;
    int32_t nCodePage;
    uint8_t nByte;
    bool bLead;
};

const LeadByteCase kLeadByteCases[] = {
    {"932 first lead byte", 932, 0x81, true},
    {"932 last lead of the first range", 932, 0x9F, true},
    {"932 lead of the second range", 932, 0xE0, true},
    {"932 ASCII", 932, 0x41, false},
    {"932 half-width katakana", 932, 0xB1, false},
    {"936 lead", 936, 0xD6, true},
    {"936 ASCII", 936, 0x7F, false},
    {"949 lead", 949, 0xB0, true},
    {"950 lead", 950, 0xA4, true},
    {"950 ASCII", 950, 0x30, false},
    // Only double-byte pages have lead bytes; UTF-8 lead bytes are no DBCS lead bytes.
    {"UTF-8 lead", 65001, 0xC3, false},
    {"ANSI page", 0, 0xE2, false},
    {"1252", 1252, 0x81, false},
    {"1251", 1251, 0xC0, false},
    {"unknown page", 12345, 0x81, false},
};

TEST(CodePagesTest, LeadBytesOfDoubleBytePages) {
    for (const LeadByteCase& c : kLeadByteCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.bLead && !CCodePages::IsSupported(c.nCodePage)) continue;
        EXPECT_EQ(c.bLead, CCodePages::IsDbcsLeadByte(c.nCodePage, c.nByte));
    }
}

struct CaseCase {
    const char* szWhat;
    std::u16string_view text;
    std::u16string_view upper;
    std::u16string_view lower;
};

const CaseCase kCaseCases[] = {
    {"ASCII", u"aZ0-", u"AZ0-", u"az0-"},
    {"Latin-1", u"\u00E4\u00C4\u00E9\u00FE", u"\u00C4\u00C4\u00C9\u00DE", u"\u00E4\u00E4\u00E9\u00FE"},
    // Sharp s has no one-unit upper case and stays; y diaeresis rises out of Latin-1.
    {"sharp s and y diaeresis", u"\u00DF\u00FF", u"\u00DF\u0178", u"\u00DF\u00FF"},
    {"Latin Extended-A pairs", u"\u0105\u010C\u0142", u"\u0104\u010C\u0141", u"\u0105\u010D\u0142"},
    {"dotted and dotless i", u"\u0130\u0131", u"\u0130I", u"i\u0131"},
    {"title-case digraph", u"\u01C5", u"\u01C4", u"\u01C6"},
    {"Greek", u"\u03B1\u03A9\u03C2", u"\u0391\u03A9\u03A3", u"\u03B1\u03C9\u03C2"},
    {"Cyrillic", u"\u043F\u0420\u0451\u0404", u"\u041F\u0420\u0401\u0404", u"\u043F\u0440\u0451\u0454"},
    {"Armenian", u"\u0561\u0531", u"\u0531\u0531", u"\u0561\u0561"},
    {"full-width Latin", u"\uFF41\uFF21", u"\uFF21\uFF21", u"\uFF41\uFF41"},
    {"no case: CJK, digits, surrogates", u"\u4E2D9\xD801\xDC28", u"\u4E2D9\xD801\xDC28", u"\u4E2D9\xD801\xDC28"},
};

TEST(CodePagesTest, CaseMappingCoversLettersBeyondAscii) {
    for (const CaseCase& c : kCaseCases) {
        SCOPED_TRACE(c.szWhat);
        std::u16string upper(c.text), lower(c.text);
        EXPECT_EQ(int32_t(upper.size()), CCodePages::ToUpperUtf16(upper.data(), int32_t(upper.size())));
        EXPECT_EQ(int32_t(lower.size()), CCodePages::ToLowerUtf16(lower.data(), int32_t(lower.size())));
        EXPECT_EQ(Hex(c.upper), Hex(upper));
        EXPECT_EQ(Hex(c.lower), Hex(lower));
    }
    EXPECT_EQ(0, CCodePages::ToUpperUtf16(nullptr, 3));
}

// The tables agree with the C library's Unicode locale over the Latin, Greek and Cyrillic blocks,
// while the program's own locale stays untouched (a locale object, not setlocale).
TEST(CodePagesTest, CaseTablesAgreeWithTheUnicodeLocale) {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (loc == locale_t(0)) GTEST_SKIP() << "no C.UTF-8 locale";
    const std::pair<uint32_t, uint32_t> rgRanges[] = {{0x0000, 0x052F}, {0x1E00, 0x1FFF}};
    for (const auto& range : rgRanges) {
        for (uint32_t c = range.first; c <= range.second; ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(uint32_t(towupper_l(wint_t(c), loc)), uint32_t(CCodePages::ToUpperUnit(char16_t(c))));
            EXPECT_EQ(uint32_t(towlower_l(wint_t(c), loc)), uint32_t(CCodePages::ToLowerUnit(char16_t(c))));
        }
    }
    freelocale(loc);
}

}  // namespace
