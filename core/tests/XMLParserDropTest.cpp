// XMLParserDropTest.cpp: what the forgiving parser leaves out of a document (a child whose start
// tag is not closed, markup inside an element, text after the root): the record of the first such
// part with its line, column and tag, the forgiving parse that goes on without it, and the strict
// parse (CXMLStrictParseScope) that refuses the document instead, in words that say where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLWellFormed.h"
#include "core/tests/CoreFixture.h"
#include "kernel/StringRef.h"
#include "platform/CodePages.h"

namespace {

std::string Utf8(const std::u16string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    const int32_t n = CCodePages::FromUtf16(ECodePage_Utf8, s.data(), int32_t(s.size()), out.data(), int32_t(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

std::string Utf8(IWideString* p) { return p ? Utf8(std::u16string(p->m_pChars, size_t(p->m_nLength))) : "(null)"; }

// The bytes of a text in a code page, without a mark.
std::string Encode(int32_t nCodePage, const std::u16string& s) {
    std::string out(s.size() * 5 + 4, '\0');
    const int32_t n = CCodePages::FromUtf16(nCodePage, s.data(), int32_t(s.size()), out.data(), int32_t(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

TRef<IOrlimXMLTag> NewTag() {
    TRef<IOrlimXMLTag> p;
    CreateInstanceById(p);
    return p;
}

// Parses the bytes into a new tag (strictly when a CXMLStrictParseScope is open): the parser's
// result, and in *psError the text of its failure.
int32_t ParseText(const std::string& sBytes, std::string* psError = nullptr) {
    CXMLParser parser;
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<IWideString> pError;
    const int32_t nResult = parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                              false, pTag.Get(), pError.Receive());
    if (psError) *psError = pError ? Utf8(pError.Get()) : std::string();
    return nResult;
}

// An element as name[children], a text node as 'text'; attributes left out (the drops are about
// which nodes stay).
std::string Shape(IObject* pNode) {
    if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pNode)) {
        TRef<IWideString> s;
        pText->GetText(s.Receive());
        return "'" + Utf8(s.Get()) + "'";
    }
    IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pNode);
    if (!pTag) return "?";
    TRef<IWideString> pName;
    pTag->GetName(pName.Receive());
    std::string out = Utf8(pName.Get()) + "[";
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    bool bFirst = true;
    while (pChildren && pChildren->MoveNext()) {
        if (!bFirst) out += " ";
        bFirst = false;
        out += Shape(pChildren->Current());
    }
    return out + "]";
}

const char* KindName(EXMLDrop e) {
    switch (e) {
        case EXMLDrop::None:
            return "None";
        case EXMLDrop::UnclosedStartTag:
            return "UnclosedStartTag";
        case EXMLDrop::MarkupInElement:
            return "MarkupInElement";
        case EXMLDrop::TextAfterRoot:
            return "TextAfterRoot";
        case EXMLDrop::DocumentType:
            return "DocumentType";
        case EXMLDrop::CDataSection:
            return "CDataSection";
    }
    return "?";
}

// Lines of "<a/>" enough for the parser's window (about a thousand units) to be refilled many
// times before what follows them.
std::u16string ManyLines(int32_t nLines) {
    std::u16string s;
    for (int32_t i = 0; i < nLines; ++i) s += u"<a/>\n";
    return s;
}

struct SDropCase {
    const char* szWhat;
    std::u16string document;
    std::string sShape;  // the tree of the forgiving parse
    EXMLDrop eWhat;
    int64_t nLine;
    int64_t nColumn;
    std::string sTag;
};

// The documents an operator's typo makes, and the places the record must name.
std::vector<SDropCase> DropCases() {
    return {
        {"a child's start tag cut short by the next tag", u"<index><data><forward</data></index>", "index[data[]]",
         EXMLDrop::UnclosedStartTag, 1, 14, "forward"},
        {"a start tag with attributes cut short", u"<data><forward listen=\"1\" </data>", "data[]",
         EXMLDrop::UnclosedStartTag, 1, 7, "forward"},
        {"a stray tag before the end", u"<index><data></data><junk</index>", "index[data[]]", EXMLDrop::UnclosedStartTag,
         1, 21, "junk"},
        {"a command cut short", u"<commands><command id=\"gettime\"</commands>", "commands[]",
         EXMLDrop::UnclosedStartTag, 1, 11, "command"},
        {"over lines", u"<index>\n  <data>\n    <forward listen=\"1\"\n  </data>\n</index>", "index[data[]]",
         EXMLDrop::UnclosedStartTag, 3, 5, "forward"},
        {"CR LF ends one line", u"<r>\r\n\r\n<c a='1' </r>", "r[]", EXMLDrop::UnclosedStartTag, 3, 1, "c"},
        {"white space before the root counts", u"\n\n  <r><c </r>", "r[]", EXMLDrop::UnclosedStartTag, 3, 6, "c"},
        {"a comment over lines counts", u"<r><!-- a\nb --><c x='1' </r>", "r[]", EXMLDrop::UnclosedStartTag, 2, 6, "c"},
        {"a character outside the basic plane is two units", u"<r>\U0001F600<c </r>", "r['\U0001F600']",
         EXMLDrop::UnclosedStartTag, 1, 6, "c"},
        {"far into a long document", u"<r>\n" + ManyLines(3000) + u"  <c </r>",
         "r[" + [] {
             std::string s;
             for (int32_t i = 0; i < 3000; ++i) s += i ? " a[]" : "a[]";
             return s;
         }() + "]",
         EXMLDrop::UnclosedStartTag, 3002, 3, "c"},
        {"the first of two is recorded", u"<r><a x='1' <b y='2' </r>", "r[]", EXMLDrop::UnclosedStartTag, 1, 4, "a"},
        {"what follows the dropped child is kept", u"<r><a x='1' <b/></r>", "r[b[]]", EXMLDrop::UnclosedStartTag, 1, 4,
         "a"},
        {"CDATA inside an element", u"<r><![CDATA[x]]><c/></r>", "r[c[]]", EXMLDrop::CDataSection, 1, 4, "r"},
        {"a document type inside an element", u"<r>\n <c>\n<!DOCTYPE x><d/></c></r>", "r[c[d[]]]",
         EXMLDrop::MarkupInElement, 3, 1, "c"},
        {"a declaration after an instruction inside an element", u"<r><?pi a='1'?><!DOCTYPE x><c/></r>", "r[c[]]",
         EXMLDrop::MarkupInElement, 1, 16, "r"},
        {"text after the root", u"<r/>garbage<<<", "r[]", EXMLDrop::TextAfterRoot, 1, 5, "r"},
        {"a second root", u"<r></r>\n<r/>", "r[]", EXMLDrop::TextAfterRoot, 2, 1, "r"},
        {"an end tag too many", u"<index><data/></index></index>", "index[data[]]", EXMLDrop::TextAfterRoot, 1, 23,
         "index"},
        {"text after comments and instructions after the root", u"<r/>\n<!-- c -->\n<?pi x?>\n  x", "r[]",
         EXMLDrop::TextAfterRoot, 4, 3, "r"},
        {"an instruction after the root without its end", u"<r/> <?pi x", "r[]", EXMLDrop::TextAfterRoot, 1, 6, "r"},
        // The declarations of a document type are not applied: it is left out as a whole.
        {"declaration, document type and instructions before the root",
         u"<?xml version='1.0'?>\n<!DOCTYPE r [<!ELEMENT r ANY>]>\n<?pi a='1'?><r/>", "r[]", EXMLDrop::DocumentType, 2,
         1, ""},
    };
}

// Documents taken whole: nothing is recorded, and a strict parse gives the same tree (unless the
// document is not well-formed XML for another reason, which the strict parse refuses).
const struct SWholeCase {
    const char* szWhat;
    std::u16string document;
    std::string sShape;
    bool bWellFormed = true;
} kWholeCases[] = {
    {"elements and text", u"<r>a<c/>b</r>", "r['a' c[] 'b']"},
    {"an instruction before a child", u"<r><?pi a=\"1\"?><c/></r>", "r[c[]]"},
    {"white space, comments and instructions after the root", u"<r/>\r\n <!-- done -->\n<?pi a?>\n\n", "r[]"},
    {"a comment never closed after the root", u"<r/><!-- to the end", "r[]", false},
    {"a NUL after the root ends the text", std::u16string(u"<r/>\0garbage", 12), "r[]"},
    {"comments between children", u"<r><!-- x > y --><c/></r>", "r[c[]]"},
};

class XMLParserDropTest : public CoreTest {};

}  // namespace

TEST_F(XMLParserDropTest, TheForgivingParseRecordsTheFirstDropAndGoesOn) {
    CXMLParser parser;
    for (const SDropCase& c : DropCases()) {
        SCOPED_TRACE(c.szWhat);
        const std::string sBytes = Encode(ECodePage_Utf8, c.document);
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        EXPECT_EQ(XRES_OK, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                             false, pTag.Get(), pError.Receive()))
            << Utf8(pError.Get());
        EXPECT_EQ(c.sShape, Shape(pTag.Get()));
        const SXMLDrop& drop = parser.FirstDrop();
        EXPECT_STREQ(KindName(c.eWhat), KindName(drop.eWhat));
        EXPECT_EQ(c.nLine, drop.nLine);
        EXPECT_EQ(c.nColumn, drop.nColumn);
        EXPECT_EQ(c.sTag, drop.pTag ? Utf8(drop.pTag.Get()) : std::string());

        // IOrlimXMLTag::Load, as settings files and replies are read, forgives the same way.
        TRef<IOrlimXMLTag> pLoaded = NewTag();
        TRef<IOrlimDataBuffer> pBytes;
        ASSERT_TRUE(CreateInstanceById(pBytes));
        ASSERT_EQ(XRES_OK, pBytes->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())}));
        EXPECT_EQ(XRES_OK, pLoaded->Load(QueryAs<ISourceStream>(pBytes.Get()), nullptr));
        EXPECT_EQ(c.sShape, Shape(pLoaded.Get()));
    }
    for (const SWholeCase& c : kWholeCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sBytes = Encode(ECodePage_Utf8, c.document);
        TRef<IOrlimXMLTag> pTag = NewTag();
        EXPECT_EQ(XRES_OK, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                             false, pTag.Get(), nullptr));
        EXPECT_EQ(c.sShape, Shape(pTag.Get()));
        EXPECT_STREQ("None", KindName(parser.FirstDrop().eWhat));
    }
}

TEST_F(XMLParserDropTest, ColumnsCountUnitsOfTheDecodedText) {
    // The same document in UTF-16 with its mark: the place is the same.
    const std::string sBytes = std::string("\xFF\xFE", 2) + Encode(ECodePage_Utf16LE, u"<r>\n  <c x='\u00e9' </r>");
    CXMLParser parser;
    TRef<IOrlimXMLTag> pTag = NewTag();
    ASSERT_EQ(XRES_OK, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false,
                                         pTag.Get(), nullptr));
    EXPECT_EQ(2, parser.FirstDrop().nLine);
    EXPECT_EQ(3, parser.FirstDrop().nColumn);
}

TEST_F(XMLParserDropTest, AStrictParseRefusesTheDocumentSayingWhereAndWhat) {
    for (const SDropCase& c : DropCases()) {
        SCOPED_TRACE(c.szWhat);
        const std::string sBytes = Encode(ECodePage_Utf8, c.document);
        TRef<IOrlimDataBuffer> pBytes;
        ASSERT_TRUE(CreateInstanceById(pBytes));
        ASSERT_EQ(XRES_OK, pBytes->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())}));
        CXMLStrictParseScope strict;
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        EXPECT_EQ(XRES_FAIL, pTag->Load(QueryAs<ISourceStream>(pBytes.Get()), pError.Receive()));
        SXMLDrop drop;
        drop.eWhat = c.eWhat;
        drop.nLine = c.nLine;
        drop.nColumn = c.nColumn;
        MakeWideStringFromChars(drop.pTag, std::u16string(c.sTag.begin(), c.sTag.end()).data(), int32_t(c.sTag.size()));
        const std::string sWords = Utf8(DescribeXMLDrop(drop));
        // What XML has but the parser does not read is not said to be malformed.
        const bool bUnsupported = XMLDropFault(c.eWhat) == EXMLFault::Unsupported;
        EXPECT_EQ(Utf8(bUnsupported ? kXMLErrorUnsupported : kXMLErrorMalformed) + ": " + sWords, Utf8(pError.Get()));
        EXPECT_EQ(bUnsupported ? EXMLFault::Unsupported : EXMLFault::Malformed, strict.RefusalFault());
        EXPECT_TRUE(strict.HasRefused());
        EXPECT_EQ(sWords, Utf8(strict.RefusalText()));
    }
    for (const SWholeCase& c : kWholeCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sBytes = Encode(ECodePage_Utf8, c.document);
        CXMLStrictParseScope strict;
        CXMLParser parser;
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        const int32_t nResult = parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                                  false, pTag.Get(), pError.Receive());
        if (!c.bWellFormed) {
            EXPECT_EQ(XRES_FAIL, nResult);
            EXPECT_TRUE(strict.HasRefused());
            continue;
        }
        EXPECT_EQ(XRES_OK, nResult) << Utf8(pError.Get());
        EXPECT_EQ(c.sShape, Shape(pTag.Get()));
        EXPECT_FALSE(strict.HasRefused());
    }
}

TEST_F(XMLParserDropTest, TheWordsNameThePlaceAndTheTag) {
    const struct {
        const char* szWhat;
        std::u16string document;
        const char* szWords;
    } kCases[] = {
        {"start tag", u"<index><data><forward</data></index>",
         "the start tag <forward> at line 1, column 14 ends neither with \">\" nor with \"/>\""},
        {"markup", u"<r>\n<!ELEMENT r ANY><c/></r>", "a markup declaration at line 2, column 1 stands inside the element <r>"},
        {"after the root", u"<commands/>\n<command id='a'/>", "text follows the root element <commands> at line 2, column 1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sBytes = Encode(ECodePage_Utf8, c.document);
        CXMLStrictParseScope strict;
        CXMLParser parser;
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                               false, pTag.Get(), pError.Receive()));
        EXPECT_EQ(std::string("ERROR Malformed XML: ") + c.szWords, Utf8(pError.Get()));
        EXPECT_EQ(c.szWords, Utf8(strict.RefusalText()));
        EXPECT_STREQ(Utf8(kXMLErrorMalformed).c_str(), Utf8(parser.GetErrorText()).c_str());
    }
    // A very long name is cut in the words.
    const std::u16string sLong(5000, u'n');
    const std::string sBytes = Encode(ECodePage_Utf8, u"<r><" + sLong + u" </r>");
    CXMLStrictParseScope strict;
    TRef<IOrlimXMLTag> pTag = NewTag();
    CXMLParser parser;
    EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false,
                                           pTag.Get(), nullptr));
    EXPECT_EQ("the start tag <" + std::string(100, 'n') + "...> at line 1, column 4 ends neither with \">\" nor with \"/>\"",
              Utf8(strict.RefusalText()));
}

TEST_F(XMLParserDropTest, StrictScopesNestAndTellTheBoundsScope) {
    const std::string sBytes = "<r><c </r>";
    CXMLStrictParseScope outer;
    {
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 20, 1000, 1 << 20});
        CXMLStrictParseScope inner;
        EXPECT_EQ(&inner, CXMLStrictParseScope::Current());
        CXMLParser parser;
        TRef<IOrlimXMLTag> pTag = NewTag();
        EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                               false, pTag.Get(), nullptr));
        EXPECT_TRUE(inner.HasRefused());
        // The bounds scope learns that the document was refused, so that a load of a package fails whole.
        EXPECT_EQ(EXMLBoundsRefusal::Malformed, bounds.Refusal());
        EXPECT_EQ(XRES_BADFORMAT, bounds.RefusalResult());
        EXPECT_EQ("a document is malformed", Utf8(bounds.RefusalText()));
    }
    EXPECT_EQ(&outer, CXMLStrictParseScope::Current());
    EXPECT_TRUE(outer.HasRefused());
    EXPECT_EQ("the start tag <c> at line 1, column 4 ends neither with \">\" nor with \"/>\"", Utf8(outer.RefusalText()));
    // A later refusal leaves the first one's words.
    CXMLParser parser;
    TRef<IOrlimXMLTag> pTag = NewTag();
    const std::string sOther = "<r/>x";
    EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sOther.data()), int32_t(sOther.size()), false,
                                           pTag.Get(), nullptr));
    EXPECT_EQ("the start tag <c> at line 1, column 4 ends neither with \">\" nor with \"/>\"", Utf8(outer.RefusalText()));
}

TEST_F(XMLParserDropTest, WithoutAStrictScopeParsesForgiveAgain) {
    {
        CXMLStrictParseScope strict;
    }
    EXPECT_EQ(nullptr, CXMLStrictParseScope::Current());
    const std::string sBytes = "<r><c </r>";
    CXMLParser parser;
    TRef<IOrlimXMLTag> pTag = NewTag();
    EXPECT_EQ(XRES_OK, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false,
                                         pTag.Get(), nullptr));
    EXPECT_EQ("r[]", Shape(pTag.Get()));
    // Each parse starts its record afresh.
    const std::string sWhole = "<r><c/></r>";
    EXPECT_EQ(XRES_OK, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sWhole.data()), int32_t(sWhole.size()), false,
                                         pTag.Get(), nullptr));
    EXPECT_STREQ("None", KindName(parser.FirstDrop().eWhat));
}

// A start tag cut short by the end of the text leaves nothing to go on with: the parse fails as it
// always has ("ERROR Expected close tag"), strict or not, and nothing is recorded as dropped.
TEST_F(XMLParserDropTest, ATagCutShortByTheEndOfTheTextIsAnErrorNotADrop) {
    for (const char* szDocument : {"<r><c", "<r><c a='1'", "<r>\n<c a='1' ", "<r><?pi a='1'", "<r><?pi a='1' ></r>",
                                   "<?xml version='1.0'?><index><data><forward"}) {
        SCOPED_TRACE(szDocument);
        const std::string sBytes = szDocument;
        CXMLParser parser;
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                               false, pTag.Get(), pError.Receive()));
        EXPECT_EQ(Utf8(kXMLErrorExpectedCloseTag), Utf8(pError.Get()));
        EXPECT_STREQ("None", KindName(parser.FirstDrop().eWhat));
        CXMLStrictParseScope strict;
        pTag = NewTag();
        EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()),
                                               false, pTag.Get(), pError.Receive()));
        EXPECT_EQ(Utf8(kXMLErrorExpectedCloseTag), Utf8(pError.Get()));
        EXPECT_FALSE(strict.HasRefused());
    }
}

// Documents the parser takes whole but that are not well-formed XML: the forgiving parse takes
// them as it always has (settings files, replies of other servers), the strict parse refuses them
// with the fault in words and where it stands.
TEST_F(XMLParserDropTest, AStrictParseRefusesWhatIsNotWellFormedXml) {
    const struct {
        const char* szWhat;
        std::string sBytes;
        const char* szWords;
    } kCases[] = {
        {"a duplicate attribute", "<forward port='1' port='2'/>",
         "the attribute \"port\" is written twice in the start tag <forward> at line 1, column 19"},
        {"a raw ampersand", "<commands><command id='execute'>a & b</command></commands>",
         "an \"&\" starts no reference (write \"&amp;\" for the character itself) at line 1, column 35"},
        {"an undefined entity", "<r>\n<c>&bogus;</c></r>",
         "the entity \"&bogus;\" is not declared at line 2, column 4"},
        {"bytes that are not UTF-8", "<r>\n  <c name='caf\xE9'/></r>", "the bytes at line 2, column 15 (byte 18) are not UTF-8"},
        {"an overlong UTF-8 form", "<r>\xC0\xAF</r>", "the bytes at line 1, column 4 (byte 3) are not UTF-8"},
        {"an attribute written twice among many", [] {
             std::string s = "<r";
             for (int i = 0; i < 40; ++i) s += " a" + std::to_string(i) + "='x'";
             return s + " a3='y'/>";
         }(),
         "the attribute \"a3\" is written twice in the start tag <r> at line 1, column 314"},
        {"attributes without white space between them", "<forward a='1'b='2'/>",
         "the attribute \"b\" of the start tag <forward> has no white space before it at line 1, column 15"},
        {"an element name that starts with a digit", "<index><1forward/></index>",
         "a tag starts with \"1\", which cannot start an element name at line 1, column 8"},
                {"a control character", "<r>\x01</r>", "the character U+0001 is not allowed in XML at line 1, column 4"},
        {"a character reference to no character", "<r>&#0;</r>",
         "a character reference names U+0000, which is not a character XML allows at line 1, column 4"},
        {"\"--\" in a comment", "<r><!-- a -- b --></r>", "\"--\" stands inside a comment at line 1, column 11"},
        {"\"]]>\" in text", "<r>a ]]> b</r>", "\"]]>\" stands in text at line 1, column 6"},
        {"a declaration not at the start", " <?xml version='1.0'?><r/>",
         "a processing instruction named \"xml\" stands where only the XML declaration, at the very start, may at line 1, column 2"},
        {"an unclosed comment after the root", "<r/><!-- to the end", "the comment is not closed at line 1, column 5"},
            };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(XRES_OK, ParseText(c.sBytes));
        CXMLStrictParseScope strict;
        std::string sError;
        EXPECT_EQ(XRES_FAIL, ParseText(c.sBytes, &sError));
        EXPECT_EQ(std::string("ERROR Malformed XML: ") + c.szWords, sError);
        EXPECT_EQ(c.szWords, Utf8(strict.RefusalText()));
    }
}

// Well-formed documents a strict parse takes: the forms above where XML allows them.
TEST_F(XMLParserDropTest, AStrictParseTakesWellFormedXml) {
    const struct {
        const char* szWhat;
        std::string sBytes;
    } kCases[] = {
        {"escaped ampersand and references", "<r a='&lt;&amp;&#160;&#x41;'>x &gt; y &quot;&apos;</r>"},
        {"the writer's protected spaces and &nbsp;", "<r>a&#160;&#160;b&nbsp;c</r>"},
        {"UTF-8 text outside the basic plane", "<r n='\xC3\xA9'>\xF0\x9F\x98\x80</r>"},
        {"a declared 8-bit encoding", "<?xml version='1.0' encoding='windows-1251'?><r n='\xE0'/>"},
        {"instructions and comments in and after the root", "<r><!-- c --><?pi a='1'?><c/></r><?done?>"},
        {"names with colons, dots and digits", "<a:b c.d-1='1' _e='2'><x9/></a:b>"},
        {"a tag of very many attributes", [] {
             std::string s = "<r";
             for (int i = 0; i < 50000; ++i) s += " a" + std::to_string(i) + "='x'";
             return s + "/>";
         }()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CXMLStrictParseScope strict;
        std::string sError;
        EXPECT_EQ(XRES_OK, ParseText(c.sBytes, &sError)) << sError;
        EXPECT_FALSE(strict.HasRefused());
    }
}

// A strict parse reads no document type: whatever it declares, the document is refused at its
// start, as holding what the agent does not read. The check of well-formedness still judges
// documents with one (its words are those of a document that cannot be parsed at all).
TEST_F(XMLParserDropTest, DocumentTypesAreJudgedByTheCheckerButNotReadByAStrictParse) {
    const struct {
        const char* szWhat;
        std::string sBytes;
        const char* szFault;  // the checker's words, "" for a well-formed document
    } kCases[] = {
        {"a declared entity in text and value", "<!DOCTYPE r [<!ENTITY e 'x<b/>y'><!ENTITY v 'val'>]><r a='&v;'>&e;</r>", ""},
        {"an undeclared entity with an external subset", "<!DOCTYPE r SYSTEM 'r.dtd'><r>&e;</r>", ""},
        {"a document type with declarations of every kind",
         "<!DOCTYPE r [<!ELEMENT r (a|b)*><!ELEMENT a (#PCDATA|b)*><!ELEMENT b EMPTY>"
         "<!ATTLIST r x CDATA #IMPLIED y (p|q) 'p' z NOTATION (n) #REQUIRED><!NOTATION n PUBLIC 'n'>"
         "<!ENTITY % p 'x'><!ENTITY u SYSTEM 'u.bin' NDATA n>]><r/>",
         ""},
        {"an entity whose text is not balanced", "<!DOCTYPE r [<!ENTITY e '<a>'>]><r>&e;</r>",
         "the element <a> is not closed: the text ends in the replacement text of the entity \"e\" referenced at line 1, column "
         "36"},
        {"an entity that refers to itself", "<!DOCTYPE r [<!ENTITY e '&e;'>]><r>&e;</r>",
         "the entity \"e\" refers to itself in the replacement text of the entity \"e\" referenced at line 1, column 36"},
    };
    const std::string sNotRead =
        "a document type declaration (DTD) at line 1, column 1: the agent reads none, so the entities and attribute "
        "defaults it declares would not apply";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::u16string sReason;
        EXPECT_EQ(*c.szFault == 0, CheckXMLWellFormed(reinterpret_cast<const uint8_t*>(c.sBytes.data()), int32_t(c.sBytes.size()),
                                                      &sReason));
        EXPECT_EQ(c.szFault, Utf8(sReason));
        EXPECT_EQ(XRES_OK, ParseText(c.sBytes));
        CXMLStrictParseScope strict;
        std::string sError;
        EXPECT_EQ(XRES_FAIL, ParseText(c.sBytes, &sError));
        EXPECT_EQ("ERROR Unsupported XML: " + sNotRead, sError);
        EXPECT_TRUE(strict.HasRefused());
        EXPECT_EQ(EXMLFault::Unsupported, strict.RefusalFault());
        EXPECT_EQ(sNotRead, Utf8(strict.RefusalText()));
    }
}
