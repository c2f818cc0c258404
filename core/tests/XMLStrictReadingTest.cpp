// XMLStrictReadingTest.cpp: how a strict parse (CXMLStrictParseScope: the programs and commands
// that come from outside) reads well-formed XML that the forgiving parse of settings files and
// replies takes other than XML says: character references are decoded, processing instructions
// are read wherever XML allows them, a document type or a CDATA section refuses the document as
// not read, and the parser's depth limit and UTF-16 or UTF-32 that encodes no character are named
// with their place.
#include <gtest/gtest.h>

#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLWellFormed.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/XMLTreeText.h"
#include "kernel/StringRef.h"
#include "platform/CodePages.h"

namespace {

std::string Utf8(const char16_t* p, size_t n) {
    std::string out(n * 3 + 1, '\0');
    const int32_t nBytes = CCodePages::FromUtf16(ECodePage_Utf8, p, int32_t(n), out.data(), int32_t(out.size()));
    out.resize(nBytes > 0 ? size_t(nBytes) : 0);
    return out;
}

std::string Utf8(IWideString* p) { return p ? Utf8(p->m_pChars, size_t(p->m_nLength)) : "(null)"; }

std::string Utf8(const std::u16string& s) { return Utf8(s.data(), s.size()); }

// "<c>", the units, "</c>" in UTF-16.
std::string Utf16Text(std::initializer_list<char16_t> text, bool bBigEndian) {
    std::u16string units = u"<c>";
    units.append(text.begin(), text.end());
    units += u"</c>";
    std::string s = bBigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char16_t u : units) {
        const char chHigh = char(u >> 8), chLow = char(u & 0xFF);
        s += bBigEndian ? std::string{chHigh, chLow} : std::string{chLow, chHigh};
    }
    return s;
}

// "<c>" and its units in UTF-32 little-endian after its mark, then "</c>".
std::string Utf32Text(char32_t c) {
    std::string s("\xFF\xFE\x00\x00", 4);
    const auto put = [&](char32_t v) {
        for (int32_t k = 0; k < 4; ++k) s += char((v >> (8 * k)) & 0xFF);
    };
    for (char16_t u : std::u16string(u"<c>")) put(u);
    put(c);
    for (char16_t u : std::u16string(u"</c>")) put(u);
    return s;
}

// The tree of a parse, or "error: " and the text it hands out.
std::string Parsed(const std::string& sBytes) {
    TRef<IOrlimXMLTag> pTag;
    CreateInstanceById(pTag);
    CXMLParser parser;
    TRef<IWideString> pError;
    if (parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false, pTag.Get(),
                          pError.Receive()) < 0) {
        return "error: " + Utf8(pError.Get());
    }
    return XMLTreeText(pTag.Get());
}

std::string Nested(int32_t nLevels) {
    std::string s;
    for (int32_t i = 0; i < nLevels; ++i) s += "<a>";
    for (int32_t i = 0; i < nLevels; ++i) s += "</a>";
    return s;
}

class XMLStrictReadingTest : public CoreTest {};

}  // namespace

// Each well-formed document as the forgiving parse and the strict parse take it. A strict parse
// either gives what XML says or refuses the document in words that say what and where; the
// forgiving parse stays as it was for the settings files and replies that rely on it.
TEST_F(XMLStrictReadingTest, WellFormedDocumentsAreReadAsXmlSaysOrRefusedSayingWhy) {
    const std::string sDtd =
        "a document type declaration (DTD) at line 1, column 1: the agent reads none, so the entities and attribute "
        "defaults it declares would not apply";
    const struct {
        const char* szWhat;
        std::string sBytes;
        std::string sForgiving;
        std::string sStrict;
    } kCases[] = {
        // Character references are characters; the forgiving parse keeps the ones outside its table as written.
        {"a decimal reference in an attribute", "<forward listen=\"4243&#56;\"/>", "forward{listen=4243&#56;}[]",
         "forward{listen=42438}[]"},
        {"a hexadecimal reference in a text", "<c>m&#x31;</c>", "c['m&#x31;']", "c['m1']"},
        {"references to markup characters are data", "<c a=\"&#60;&#x26;\">&#60;b/&#62;</c>", "c{a=&#60;&#x26;}['&#60;b/&#62;']",
         "c{a=<&}['<b/>']"},
        {"outside the basic plane, with leading zeros", "<c>&#x1F600;&#00065;</c>", "c['&#x1F600;&#00065;']",
         "c['\xF0\x9F\x98\x80" "A']"},
        // "&#160;" is how the writer protects runs of spaces: it stays a SPACE; other forms of U+00A0 are U+00A0.
        {"the writer's protected spaces", "<c>a&#160;&#160;b&#xA0;c</c>", "c['a  b&#xA0;c']", "c['a  b\xC2\xA0" "c']"},
        {"a reference to white space is not folded", "<c>a&#32;&#32;&#10;b</c>", "c['a&#32;&#32;\\nb']", "c['a  \\nb']"},
        // Processing instructions wherever XML allows them, whatever they hold.
        {"an instruction after a child", "<commands><command id=\"gettime\"/><?note x?></commands>",
         "commands[command{id=gettime}[]]", "commands[command{id=gettime}[]]"},
        {"an instruction with data before the root", "<?note some data?>\n<commands><command id=\"gettime\"/></commands>",
         "commands[command{id=gettime}[]]", "commands[command{id=gettime}[]]"},
        {"an instruction inside a text", "<command id=\"execute\">/usr/bin/<?x?>touch</command>",
         "command{id=execute}['/usr/bin/touch']", "command{id=execute}['/usr/bin/touch']"},
        // What the parser does not read refuses the document, naming the construct and its place.
        {"a CDATA section", "<commands>\n<command id=\"execute\"><![CDATA[a<b]]></command></commands>",
         "error: ERROR Expected close tag",
         "error: ERROR Unsupported XML: a CDATA section at line 2, column 23 in the element <command>: the agent reads "
         "none (write its text with &lt; and &amp; instead)"},
        {"an entity declared in the document", "<!DOCTYPE c [<!ENTITY t \"/usr/bin/touch\">]><c>&t;</c>", "c['&t;']",
         "error: ERROR Unsupported XML: " + sDtd},
        {"a document type without declarations", "<!DOCTYPE c><c/>", "c[]", "error: ERROR Unsupported XML: " + sDtd},
        // The parser's depth limit, with the place of the first element past it.
        {"elements nested past the limit", Nested(kXMLParseMaxDepth + 1), "error: ERROR Elements nested too deeply",
         "error: ERROR Elements nested too deeply: an element at line 1, column " +
             std::to_string(3 * kXMLParseMaxDepth + 1) + " lies deeper than the " + std::to_string(kXMLParseMaxDepth) +
             " levels of elements the agent reads"},
        // UTF-16 and UTF-32 that encode no character, as XML 1.0 refuses them.
        {"a pair of surrogates", Utf16Text({0xD83D, 0xDE00}, false), "c['\xF0\x9F\x98\x80']", "c['\xF0\x9F\x98\x80']"},
        {"a lone high surrogate", Utf16Text({u'x', 0xD800}, false), "c['x\xEF\xBF\xBD']",
         "error: ERROR Malformed XML: the surrogate U+D800 at line 1, column 5 (byte 10) has no partner: UTF-16 that "
         "encodes no character"},
        {"a high surrogate before another character", Utf16Text({0xD800, u'A'}, true), "c['\xEF\xBF\xBD" "A']",
         "error: ERROR Malformed XML: the surrogate U+D800 at line 1, column 4 (byte 8) has no partner: UTF-16 that "
         "encodes no character"},
        {"a lone low surrogate", Utf16Text({0xDC00}, true), "c['\xEF\xBF\xBD']",
         "error: ERROR Malformed XML: the surrogate U+DC00 at line 1, column 4 (byte 8) has no partner: UTF-16 that "
         "encodes no character"},
        {"a UTF-32 surrogate", Utf32Text(0xD800), "c['\xEF\xBF\xBD']",
         "error: ERROR Malformed XML: the bytes at line 1, column 4 (byte 16) are not UTF-32"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.sForgiving, Parsed(c.sBytes));
        CXMLStrictParseScope strict;
        EXPECT_EQ(c.sStrict, Parsed(c.sBytes));
        // A refusal is in the scope with its words, for the answers that quote them.
        const bool bRefused = c.sStrict.rfind("error: ", 0) == 0;
        EXPECT_EQ(bRefused, strict.HasRefused() || !strict.FailureText().empty());
        if (!bRefused) continue;
        const std::u16string& sWords = strict.HasRefused() ? strict.RefusalText() : strict.FailureText();
        EXPECT_NE(std::string::npos, c.sStrict.find(Utf8(sWords))) << Utf8(sWords);
    }
}

// What kind of fault each refusal is, so that an answer can say "malformed" only of a document
// that is not well-formed.
TEST_F(XMLStrictReadingTest, RefusalsSayWhatKindOfFaultTheyAre) {
    const struct {
        const char* szWhat;
        std::string sBytes;
        bool bRefusal;  // recorded as refused (else as a failure)
        EXMLFault eFault;
        const char* szReason;  // XMLFaultReason's prefix
    } kCases[] = {
        {"not well-formed", "<c a='1' a='2'/>", true, EXMLFault::Malformed, "its XML is malformed: "},
        {"a CDATA section", "<c><![CDATA[x]]></c>", true, EXMLFault::Unsupported, "its XML holds what the agent does not read: "},
        {"a document type", "<!DOCTYPE c><c/>", true, EXMLFault::Unsupported, "its XML holds what the agent does not read: "},
        {"too deep", Nested(kXMLParseMaxDepth + 5), false, EXMLFault::Limit, "its XML goes past what the agent reads: "},
        {"cut short", "<c><d>", false, EXMLFault::Malformed, "its XML is malformed: "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CXMLStrictParseScope strict;
        EXPECT_EQ(0u, Parsed(c.sBytes).rfind("error: ", 0));
        EXPECT_EQ(c.bRefusal, strict.HasRefused());
        const EXMLFault eFault = c.bRefusal ? strict.RefusalFault() : strict.FailureFault();
        EXPECT_EQ(c.eFault, eFault);
        const std::u16string& sWords = c.bRefusal ? strict.RefusalText() : strict.FailureText();
        EXPECT_FALSE(sWords.empty());
        EXPECT_EQ(c.szReason + Utf8(sWords), Utf8(XMLFaultReason(eFault, sWords)));
    }
}

// A character reference whose number is past the last character is refused with the number as it
// is written (cut in its middle when very long), however many digits it has: never with a value
// the number was clipped or wrapped to. References up to U+10FFFF read as their characters.
TEST_F(XMLStrictReadingTest, ReferencesPastTheLastCharacterAreRefusedWithTheNumberAsWritten) {
    const std::string sDigits200(200, '9');
    const std::string sZeros100(100, '0');
    const std::string sPast = " names a number out of range (past U+10FFFF, the last character)";
    const struct {
        const char* szWhat;
        std::string sReference;  // as written in "<c>...</c>" and in an attribute value
        std::string sCharacter;  // the UTF-8 of what it reads as, "" when refused
        std::string sShown;      // how the refusal shows the reference
    } kCases[] = {
        {"the last character, decimal", "&#1114111;", "\xF4\x8F\xBF\xBF", ""},
        {"the last character, hexadecimal", "&#x10FFFF;", "\xF4\x8F\xBF\xBF", ""},
        {"leading zeros past any length", "&#" + sZeros100 + "65;", "A", ""},
        {"hexadecimal leading zeros", "&#x" + sZeros100 + "41;", "A", ""},
        {"just past, decimal", "&#1114112;", "", "&#1114112;"},
        {"just past, hexadecimal", "&#x110000;", "", "&#x110000;"},
        {"just past, hexadecimal in capitals", "&#x11000A;", "", "&#x11000A;"},
        {"2^32, which wraps to 0 in 32 bits", "&#4294967296;", "", "&#4294967296;"},
        {"2^32 + 65, which wraps to A", "&#4294967361;", "", "&#4294967361;"},
        {"hexadecimal 2^32 + 0x41", "&#x100000041;", "", "&#x100000041;"},
        {"far beyond, hexadecimal", "&#xFFFFFFFFFFFFFFFF;", "", "&#xFFFFFFFFFFFFFFFF;"},
        {"twenty digits", "&#99999999999999999999;", "", "&#99999999999999999999;"},
        {"leading zeros before a number past the end", "&#" + sZeros100 + "1114112;", "",
         "&#" + std::string(20, '0') + "..." + std::string(13, '0') + "1114112;"},
        {"two hundred digits", "&#" + sDigits200 + ";", "", "&#" + std::string(20, '9') + "..." + std::string(20, '9') + ";"},
        {"two hundred hexadecimal digits", "&#x" + std::string(200, 'f') + ";", "",
         "&#x" + std::string(20, 'f') + "..." + std::string(20, 'f') + ";"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        for (const bool bAttribute : {false, true}) {
            SCOPED_TRACE(bAttribute ? "in an attribute value" : "in a text");
            const std::string sDocument = bAttribute ? "<c a=\"" + c.sReference + "\"/>" : "<c>" + c.sReference + "</c>";
            const size_t nColumn = bAttribute ? 7 : 4;
            const std::string sWords = c.sShown.empty() ? std::string()
                                                         : "the character reference \"" + c.sShown + "\"" + sPast +
                                                               " at line 1, column " + std::to_string(nColumn);
            std::u16string sReason;
            EXPECT_EQ(sWords.empty(), CheckXMLWellFormed(reinterpret_cast<const uint8_t*>(sDocument.data()),
                                                         int32_t(sDocument.size()), &sReason));
            EXPECT_EQ(sWords, Utf8(sReason));
            // The forgiving parse keeps a reference outside its table as written.
            EXPECT_EQ(bAttribute ? "c{a=" + c.sReference + "}[]" : "c['" + c.sReference + "']", Parsed(sDocument));
            CXMLStrictParseScope strict;
            if (sWords.empty()) {
                EXPECT_EQ(bAttribute ? "c{a=" + c.sCharacter + "}[]" : "c['" + c.sCharacter + "']", Parsed(sDocument));
                EXPECT_FALSE(strict.HasRefused());
            } else {
                EXPECT_EQ("error: ERROR Malformed XML: " + sWords, Parsed(sDocument));
                EXPECT_EQ(sWords, Utf8(strict.RefusalText()));
            }
        }
    }
}
