// XMLWriterTest.cpp: the element's Save and Write (bytes, layout, escaping, failures, limits), the
// streaming writer, round trips through the parser and the executor's page on the real element.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "core/IWideString.h"
#include "core/XMLTag.h"
#include "core/XMLWellFormed.h"
#include "core/XMLWriter.h"
#include "core/tests/CoreFixture.h"
#include "kernel/Asynchronizer.h"
#include "kernel/StringRef.h"

namespace {

using Text16 = std::u16string;
using Bytes = std::vector<uint8_t>;

// The bytes of a file under this library's tests/data/; empty when it cannot be read.
Bytes ReadTestDataFile(const char* szName) {
    std::ifstream file(std::string(QUENFOLD_TEST_DATA_DIR) + "/" + szName, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TRef<IWideString> Str(const char16_t* sz) {
    if (!sz) return nullptr;
    TRef<IWideString> p;
    MakeWideString(p, sz);
    return p;
}

TRef<IWideString> StrOf(const Text16& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

Text16 TextOf(IWideString* p) { return p ? Text16(p->m_pChars, size_t(p->m_nLength)) : Text16(u"<null>"); }

// Shows a UTF-16 text in a failure message (non-ASCII as \uXXXX).
std::string Printable(const Text16& s) {
    std::string out;
    for (char16_t ch : s) {
        if (ch == u'\r') {
            out += "\\r";
        } else if (ch == u'\n') {
            out += "\\n";
        } else if (ch == u'\t') {
            out += "\\t";
        } else if (ch >= 0x20 && ch < 0x7F) {
            out += char(ch);
        } else {
            char sz[8];
            snprintf(sz, sizeof sz, "\\u%04X", unsigned(ch));
            out += sz;
        }
    }
    return out;
}

// A text writer that keeps what it is given, piece by piece. The call numbered m_nFailAt (from 1;
// 0 never) and every later one fail with m_nFailCode and keep nothing.
class CCaptureWriter final : public TObject<IStringToStream, IDestStreamUser> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_StringToStream || nId == IID_TextWriter || nId == IID_Object) return Iface<IStringToStream>();
        if (nId == IID_DestStreamUser) return Iface<IDestStreamUser>();
        return nullptr;
    }
    int32_t WriteText(const char16_t* pText, int32_t nLength) override {
        ++m_nCalls;
        if (m_nFailAt > 0 && m_nCalls >= m_nFailAt) return m_nFailCode;
        if (nLength < 0) nLength = int32_t(std::char_traits<char16_t>::length(pText));
        m_sText.append(pText, size_t(nLength));
        m_Pieces.push_back(nLength);
        return XRES_OK;
    }
    int32_t WriteString(IWideString* p) override { return WriteText(p->m_pChars, p->m_nLength); }
    int32_t SetCodePage(int32_t) override { return XRES_OK; }
    int32_t WriteChar(char16_t ch) override { return WriteText(&ch, 1); }
    int32_t WriteInt(int32_t) override { return XRES_NOTIMPL; }
    int32_t WriteUIntRadix(uint32_t, int32_t) override { return XRES_NOTIMPL; }
    int32_t WriteFormatted(const char16_t*, va_list) override { return XRES_NOTIMPL; }
    int32_t SetDestination(IDestStream*) override { return XRES_OK; }
    // The two interfaces share one count; these pick one, for TRef<CCaptureWriter>.
    void AddRef() const noexcept { static_cast<const IStringToStream*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IStringToStream*>(this)->Release(); }

    Text16 m_sText;
    std::vector<int32_t> m_Pieces;
    int32_t m_nCalls = 0;
    int32_t m_nFailAt = 0;
    int32_t m_nFailCode = XRES_SOCKETERROR;
};

// A destination that keeps the bytes; the write numbered m_nFailAt (from 1; 0 never) and every
// later one fail with m_nFailCode.
class CFailingDest final : public TObject<IDestStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_DestStream || nId == IID_Object ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        ++m_nCalls;
        if (m_nFailAt > 0 && m_nCalls >= m_nFailAt) return m_nFailCode;
        const auto* p = static_cast<const uint8_t*>(pData);
        m_Bytes.insert(m_Bytes.end(), p, p + nSize);
        return XRES_OK;
    }

    Bytes m_Bytes;
    int32_t m_nCalls = 0;
    int32_t m_nFailAt = 0;
    int32_t m_nFailCode = XRES_SOCKETERROR;
};

class XMLWriterTest : public CoreTest {
protected:
    void SetUp() override { m_nKernelRefs = m_Kernel.SettledRefCount(); }
    void TearDown() override { EXPECT_EQ(m_Kernel.SettledRefCount(), m_nKernelRefs) << "objects leaked"; }

    static TRef<IOrlimXMLTag> Tag(const char16_t* szName, std::initializer_list<std::pair<const char16_t*, Text16>> attributes = {}) {
        TRef<IOrlimXMLTag> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the element class is not bound";
        if (!p) return p;
        if (szName) p->SetName(Str(szName).Get());
        for (const auto& [szKey, sValue] : attributes) {
            EXPECT_GE(p->AttributeWriter()->SetAttribute(Str(szKey).Get(), StrOf(sValue).Get()), 0);
        }
        return p;
    }
    static void AddText(IOrlimXMLTag* pTag, const Text16& sText) {
        TRef<IOrlimXMLText> p;
        ASSERT_TRUE(CreateInstanceById(p));
        p->SetText(StrOf(sText).Get());
        ASSERT_EQ(pTag->Add(p.Get()), XRES_OK);
    }
    static TRef<IOrlimXMLTag> Child(IOrlimXMLTag* pParent, const char16_t* szName,
                                    std::initializer_list<std::pair<const char16_t*, Text16>> attributes = {}) {
        TRef<IOrlimXMLTag> p = Tag(szName, attributes);
        EXPECT_EQ(pParent->Add(p.Get()), XRES_OK);
        return p;
    }

    // Write into a capturing writer; the text written, the result in rResult.
    static Text16 WriteText(IOrlimXMLTag* pTag, int32_t nMode, int32_t* pnResult = nullptr, int32_t nIndent = 0) {
        TRef<CCaptureWriter> pWriter(new CCaptureWriter);
        const int32_t nResult = pTag->Write(pWriter.Get(), nIndent, nMode);
        if (pnResult) *pnResult = nResult;
        return pWriter->m_sText;
    }

    // Save into a new data buffer; the bytes, the result in rResult.
    static Bytes SaveBytes(IOrlimXMLTag* pTag, int32_t nCodePage, int32_t nMode = EXMLWriteMode_Normal,
                           int32_t* pnResult = nullptr) {
        TRef<IOrlimDataBuffer> pBuffer;
        EXPECT_TRUE(CreateInstanceById(pBuffer)) << "the data buffer class is not bound";
        if (!pBuffer) return {};
        const int32_t nResult = pTag->Save(QueryAs<IDestStream>(pBuffer.Get()), nCodePage, nMode);
        if (pnResult) *pnResult = nResult;
        const uint8_t* p = pBuffer->GetDataConst();
        return p ? Bytes(p, p + pBuffer->GetSize()) : Bytes();
    }

    static Text16 FromUtf16LE(const Bytes& bytes, size_t nSkip = 2) {
        Text16 s;
        for (size_t i = nSkip; i + 1 < bytes.size(); i += 2) s += char16_t(bytes[i] | (bytes[i + 1] << 8));
        return s;
    }

    // A new element loaded from bytes by the parser; null (with the message added to the test's
    // failure) when it fails.
    static TRef<IOrlimXMLTag> Load(const Bytes& bytes) {
        TRef<IOrlimDataBuffer> pBuffer;
        EXPECT_TRUE(CreateInstanceById(pBuffer));
        IDestStream* pDest = QueryAs<IDestStream>(pBuffer.Get());
        EXPECT_EQ(pDest->Write(bytes.data(), int32_t(bytes.size())), XRES_OK);
        EXPECT_EQ(QueryAs<ISeekableStream>(pBuffer.Get())->Seek(0), XRES_OK);
        TRef<IOrlimXMLTag> pTag = Tag(nullptr);
        TRef<IWideString> pError;
        const int32_t nResult = pTag->Load(QueryAs<ISourceStream>(pBuffer.Get()), pError.Receive());
        EXPECT_EQ(nResult, XRES_OK) << Printable(TextOf(pError.Get()));
        return nResult == XRES_OK ? pTag : nullptr;
    }

    static Text16 Attr(IOrlimXMLTag* pTag, const char16_t* szName) {
        TRef<IWideString> p;
        pTag->AttributeReader()->GetAttribute(p.Receive(), Str(szName).Get());
        return TextOf(p.Get());
    }

    // The small tree of the byte tests: <a k="1 < 2"><b/><c>x&y</c></a>.
    static TRef<IOrlimXMLTag> SmallTree() {
        TRef<IOrlimXMLTag> pA = Tag(u"a", {{u"k", u"1 < 2"}});
        Child(pA.Get(), u"b");
        TRef<IOrlimXMLTag> pC = Child(pA.Get(), u"c");
        AddText(pC.Get(), u"x&y");
        return pA;
    }

    int32_t m_nKernelRefs = 0;
};

// ---- bytes --------------------------------------------------------------------------------------

// The expected files under tests/data/ are written by hand, not by the writer: the small tree
// as it must be saved, mark and declaration first, TAB indentation, CR LF, "/>" and escapes.
TEST_F(XMLWriterTest, SavesUtf16LittleEndianWithMarkAndDeclaration) {
    const Bytes expected = ReadTestDataFile("small-tree-1200.xml");
    ASSERT_FALSE(expected.empty());
    TRef<IOrlimXMLTag> pTree = SmallTree();
    // -1 stands for 1200.
    for (int32_t nCodePage : {1200, -1}) {
        SCOPED_TRACE(nCodePage);
        int32_t nResult = XRES_FAIL;
        const Bytes bytes = SaveBytes(pTree.Get(), nCodePage, EXMLWriteMode_Normal, &nResult);
        EXPECT_EQ(nResult, XRES_OK);
        EXPECT_EQ(bytes, expected);
    }
}

TEST_F(XMLWriterTest, SavesUtf8WithMarkAndDeclaration) {
    const Bytes expected = ReadTestDataFile("small-tree-65001.xml");
    ASSERT_FALSE(expected.empty());
    TRef<IOrlimXMLTag> pTree = SmallTree();
    int32_t nResult = XRES_FAIL;
    const Bytes bytes = SaveBytes(pTree.Get(), 65001, EXMLWriteMode_Normal, &nResult);
    EXPECT_EQ(nResult, XRES_OK);
    EXPECT_EQ(bytes, expected);
}

TEST_F(XMLWriterTest, SavesOtherCodePagesAndRefusesBadOnes) {
    TRef<IOrlimXMLTag> pTree = Tag(u"\x0434", {{u"v", u"\x00E9\x20AC"}});  // Cyrillic de; e acute, euro
    struct SCase {
        const char* szWhat;
        int32_t nCodePage;
        bool bSaved;
        Bytes start;  // the first bytes
        Bytes tag;    // somewhere after the declaration
    };
    const SCase cases[] = {
        {"UTF-16 big-endian", 1201, true, {0xFE, 0xFF, 0x00, '<', 0x00, '?'}, {0x00, '<', 0x04, 0x34, 0x00, ' '}},
        {"UTF-8", 65001, true, {0xEF, 0xBB, 0xBF, '<', '?'}, {'<', 0xD0, 0xB4, ' ', 'v', '=', '"', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        // Windows-1251 has a name in the table and no byte-order mark; e acute is not in it.
        {"Windows-1251", 1251, true, {'<', '?', 'x', 'm', 'l'}, {'<', 0xE4, ' ', 'v', '=', '"', '?', 0x88, '"'}},
        {"UTF-32 is never written", 12000, false, {}, {}},
        {"a code page without a name", 12345, false, {}, {}},
        {"a negative code page", -7, false, {}, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nResult = XRES_OK;
        const Bytes bytes = SaveBytes(pTree.Get(), c.nCodePage, EXMLWriteMode_Normal, &nResult);
        if (!c.bSaved) {
            EXPECT_LT(nResult, 0);
            continue;
        }
        EXPECT_EQ(nResult, XRES_OK);
        ASSERT_GE(bytes.size(), c.start.size());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + c.start.size()), c.start);
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), c.tag.begin(), c.tag.end()), bytes.end());
    }
    // The declaration names the code page by the table's name.
    const Bytes bytes = SaveBytes(pTree.Get(), 1251);
    const std::string sText(bytes.begin(), bytes.end());
    EXPECT_EQ(sText.find("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"), 0u) << sText;
    // A null destination is refused.
    EXPECT_LT(pTree->Save(nullptr, 1200, EXMLWriteMode_Normal), 0);
}

// ---- layout -------------------------------------------------------------------------------------

TEST_F(XMLWriterTest, LaysElementsOutByTheirChildren) {
    struct SCase {
        const char* szWhat;
        std::function<TRef<IOrlimXMLTag>()> build;
        int32_t nMode;
        int32_t nIndent;
        Text16 sExpected;
    };
    const Text16 x40(40, u'x'), y30(30, u'y'), w29(29, u'w'), y25(25, u'y'), amp10(10, u'&'), y16(16, u'y');
    const SCase cases[] = {
        {"no children: one tag closed by />", [] { return Tag(u"a"); }, 0, 0, u"<a/>\r\n"},
        {"only text: one line", [] {
             auto p = Tag(u"a");
             AddText(p.Get(), u"t");
             return p;
         }, 0, 0, u"<a>t</a>\r\n"},
        {"one empty text child", [] {
             auto p = Tag(u"a");
             AddText(p.Get(), u"");
             return p;
         }, 0, 0, u"<a></a>\r\n"},
        // Text in an element with element children is not indented.
        {"text then an empty element", [] {
             auto p = Tag(u"a");
             AddText(p.Get(), u"t");
             Child(p.Get(), u"b");
             return p;
         }, 0, 0, u"<a>\r\nt\t<b/>\r\n</a>\r\n"},
        {"nested levels", [] {
             auto p = Tag(u"a");
             auto b = Child(p.Get(), u"b", {{u"k", u"v"}});
             auto c = Child(b.Get(), u"c");
             AddText(c.Get(), u"deep");
             Child(p.Get(), u"d");
             return p;
         }, 0, 0, u"<a>\r\n\t<b k=\"v\">\r\n\t\t<c>deep</c>\r\n\t</b>\r\n\t<d/>\r\n</a>\r\n"},
        {"starting indent", [] {
             auto p = Tag(u"a");
             Child(p.Get(), u"b");
             return p;
         }, 0, 2, u"\t\t<a>\r\n\t\t\t<b/>\r\n\t\t</a>\r\n"},
        {"negative indent is none", [] { return Tag(u"a"); }, 0, -3, u"<a/>\r\n"},
        // An element without a name is left out with everything below it.
        {"nameless child left out", [] {
             auto p = Tag(u"a");
             auto n = Child(p.Get(), nullptr);
             Child(n.Get(), u"lost");
             Child(p.Get(), u"b");
             return p;
         }, 0, 0, u"<a>\r\n\t<b/>\r\n</a>\r\n"},
        {"nameless root writes nothing", [] { return Tag(nullptr, {{u"k", u"v"}}); }, 0, 0, u""},
        // Columns: <e is 2; a="x*40" brings 47; b (30) would reach 82 > 77: new line, TAB, SPACE,
        // column 4; c fits (45); d (29) would reach 79.
        {"long attribute lists wrap", [&] { return Tag(u"e", {{u"a", x40}, {u"b", y30}, {u"c", u"z"}, {u"d", w29}}); }, 0, 0,
         u"<e a=\"" + x40 + u"\"\r\n\t b=\"" + y30 + u"\" c=\"z\"\r\n\t d=\"" + w29 + u"\"/>\r\n"},
        {"no wrapping in mode 2", [&] { return Tag(u"e", {{u"a", x40}, {u"b", y30}, {u"c", u"z"}, {u"d", w29}}); }, 2, 0,
         u"<e a=\"" + x40 + u"\" b=\"" + y30 + u"\" c=\"z\" d=\"" + w29 + u"\"/>\r\n"},
        {"exactly 77 columns stays", [&] { return Tag(u"e", {{u"a", x40}, {u"b", y25}}); }, 0, 0,
         u"<e a=\"" + x40 + u"\" b=\"" + y25 + u"\"/>\r\n"},
        // The column counts the escaped units written (50 for ten ampersands): 2 + 1 + 50 + 4 = 57,
        // and 16 + 1 + 57 + 4 = 78 wraps.
        {"escaped units count for the column", [&] { return Tag(u"e", {{u"a", amp10}, {u"b", y16}}); }, 0, 0,
         u"<e a=\"&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;\"\r\n\t b=\"" + y16 + u"\"/>\r\n"},
        // Indent 1: the wrapped line gets two TABs.
        {"wrap inside a child", [&] {
             auto p = Tag(u"r");
             Child(p.Get(), u"e", {{u"a", x40}, {u"b", y30}});
             return p;
         }, 0, 0, u"<r>\r\n\t<e a=\"" + x40 + u"\"\r\n\t\t b=\"" + y30 + u"\"/>\r\n</r>\r\n"},
        {"raw text in mode 1", [] {
             auto p = Tag(u"a", {{u"k", u"<&>"}});
             AddText(p.Get(), u"<b>&amp;</b>");
             return p;
         }, 1, 0, u"<a k=\"&lt;&amp;&gt;\"><b>&amp;</b></a>\r\n"},
        {"an unknown mode is mode 0", [] {
             auto p = Tag(u"a");
             AddText(p.Get(), u"<");
             return p;
         }, 7, 0, u"<a>&lt;</a>\r\n"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTree = c.build();
        int32_t nResult = XRES_FAIL;
        const Text16 sText = WriteText(pTree.Get(), c.nMode, &nResult, c.nIndent);
        EXPECT_EQ(nResult, XRES_OK);
        EXPECT_EQ(sText, c.sExpected) << Printable(sText) << "\n" << Printable(c.sExpected);
    }
    EXPECT_EQ(Tag(u"a")->Write(nullptr, 0, 0), XRES_INVALIDARG);
}

// ---- escaping -----------------------------------------------------------------------------------

struct SEscapeCase {
    const char* szWhat;
    Text16 sValue;
    Text16 sEscaped;
    Text16 sRaw = u"=";  // what raw text mode writes; "=" for the value itself
};

// Every character of the escape table, and the rules for spaces that keep runs and leading spaces
// from being folded or skipped by the parser.
const SEscapeCase kEscapeCases[] = {
    {"less than", u"<", u"&lt;"},
    {"greater than", u">", u"&gt;"},
    {"double quote", u"\"", u"&quot;"},
    {"apostrophe", u"'", u"&apos;"},
    {"ampersand", u"&", u"&amp;"},
    {"CR LF", u"a\r\nb", u"a&#13;&#10;b"},
    {"TAB", u"\t", u"&#9;"},
    {"markup stays text", u"</a><b x=\"1\">", u"&lt;/a&gt;&lt;b x=&quot;1&quot;&gt;"},
    {"entity stays text", u"&lt;", u"&amp;lt;"},
    {"inner space plain", u"x y", u"x y"},
    {"one space", u" ", u"&#160;"},
    {"leading spaces", u"  z", u"&#160; z"},
    {"run of three", u"a   b", u"a &#160; b"},
    {"run of four", u"a    b", u"a &#160; &#160;b"},
    {"trailing space", u"a ", u"a "},
    {"space after an escape", u"& x", u"&amp; x"},
    // NUL is a control XML cannot hold: it is shown, not dropped, and then counts as written.
    {"NUL shown", Text16(u"a\0b", 3), u"a\\x00b", u"a\\x00b"},
    {"NUL then space", Text16(u"\0 x", 3), u"\\x00 x", u"\\x00 x"},
    {"other characters as they are", u"\x00E9\x20AC\xD83D\xDE00", u"\x00E9\x20AC\xD83D\xDE00"},
    {"empty", u"", u""},
};

TEST_F(XMLWriterTest, EscapesAttributeValuesAndText) {
    for (const SEscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pAttribute = Tag(u"e", {{u"v", c.sValue}});
        EXPECT_EQ(WriteText(pAttribute.Get(), EXMLWriteMode_Normal), u"<e v=\"" + c.sEscaped + u"\"/>\r\n");
        // Raw text mode leaves attribute values escaped.
        EXPECT_EQ(WriteText(pAttribute.Get(), EXMLWriteMode_RawText), u"<e v=\"" + c.sEscaped + u"\"/>\r\n");

        TRef<IOrlimXMLTag> pText = Tag(u"e");
        AddText(pText.Get(), c.sValue);
        EXPECT_EQ(WriteText(pText.Get(), EXMLWriteMode_Normal), u"<e>" + c.sEscaped + u"</e>\r\n");
        EXPECT_EQ(WriteText(pText.Get(), EXMLWriteMode_RawText), u"<e>" + (c.sRaw == u"=" ? c.sValue : c.sRaw) + u"</e>\r\n");

        // The routine itself, and the count it gives for the column.
        Text16 sDirect;
        const int64_t nWritten =
            EscapeXMLText(c.sValue.data(), int32_t(c.sValue.size()), [&](const char16_t* p, int32_t n) { sDirect.append(p, size_t(n)); });
        EXPECT_EQ(sDirect, c.sEscaped);
        EXPECT_EQ(nWritten, int64_t(c.sEscaped.size()));
    }
}

TEST_F(XMLWriterTest, EscapedValuesReadBackUnchanged) {
    // Values that survive the parser's white-space folding only through the escapes; a NUL is
    // written as its visible replacement, which reads back as such, so those are left out.
    for (const SEscapeCase& c : kEscapeCases) {
        if (c.sValue.find(u'\0') != Text16::npos) continue;
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTree = Tag(u"e", {{u"v", c.sValue}});
        for (int32_t nCodePage : {1200, 65001}) {
            SCOPED_TRACE(nCodePage);
            TRef<IOrlimXMLTag> pBack = Load(SaveBytes(pTree.Get(), nCodePage));
            ASSERT_TRUE(pBack);
            EXPECT_EQ(Attr(pBack.Get(), u"v"), c.sValue) << Printable(Attr(pBack.Get(), u"v"));
        }
    }
}

// Characters XML 1.0 cannot hold, as a peer's host name or a file name brings them: each becomes
// a visible replacement that names it, in text and attribute values alike and in raw text too;
// what XML allows stays as it is, and nothing is dropped.
struct SUnholdableCase {
    const char* szWhat;
    Text16 sValue;
    Text16 sShown;    // the value as it reads back: the replacements in place
    Text16 sEscaped;  // as written escaped (text and attribute values)
};

const SUnholdableCase kUnholdableCases[] = {
    {"start of heading", u"\x01", u"\\x01", u"\\x01"},
    {"NUL", Text16(u"\0", 1), u"\\x00", u"\\x00"},
    {"unit separator", u"\x1F", u"\\x1F", u"\\x1F"},
    {"escape in a host name", u"nx\x1B[31m.test", u"nx\\x1B[31m.test", u"nx\\x1B[31m.test"},
    {"controls side by side", u"a\x01\x02\x7F" u"b", u"a\\x01\\x02\x7F" u"b", u"a\\x01\\x02\x7F" u"b"},
    // XML allows DEL, the C1 controls, U+FFFD and the private use area: they stay.
    {"DEL, a C1 control, replacement character", u"\x7F\x009B\xFFFD\xE000", u"\x7F\x009B\xFFFD\xE000",
     u"\x7F\x009B\xFFFD\xE000"},
    {"U+FFFE", u"\xFFFE", u"\\uFFFE", u"\\uFFFE"},
    {"U+FFFF", u"x\xFFFF", u"x\\uFFFF", u"x\\uFFFF"},
    {"lone high surrogate at the end", u"a\xD800", u"a\\uD800", u"a\\uD800"},
    {"lone high surrogate before a letter", u"\xD83Dx", u"\\uD83Dx", u"\\uD83Dx"},
    {"lone low surrogate", u"\xDE00", u"\\uDE00", u"\\uDE00"},
    {"low before high", u"\xDE00\xD83D", u"\\uDE00\\uD83D", u"\\uDE00\\uD83D"},
    // A pair is one character: it stays whole, also right after a lone high surrogate.
    {"surrogate pair", u"\xD83D\xDE00", u"\xD83D\xDE00", u"\xD83D\xDE00"},
    {"two highs then a low", u"\xD83D\xD83D\xDE00", u"\\uD83D\xD83D\xDE00", u"\\uD83D\xD83D\xDE00"},
    {"multi-byte text, markup and a control",
     u"\x0434\x0430 <\x01> \x20AC\xD83D\xDE00&", u"\x0434\x0430 <\\x01> \x20AC\xD83D\xDE00&",
     u"\x0434\x0430 &lt;\\x01&gt; \x20AC\xD83D\xDE00&amp;"},
    // A replacement counts as written: the space after it is an inner one.
    {"control then space", u"\x01 x", u"\\x01 x", u"\\x01 x"},
    {"space then control", u" \x01", u" \\x01", u"&#160;\\x01"},
    {"CR LF TAB are allowed", u"\t\r\n\x0B", u"\t\r\n\\x0B", u"&#9;&#13;&#10;\\x0B"},
    {"a backslash stays", u"C:\\x01", u"C:\\x01", u"C:\\x01"},
};

TEST_F(XMLWriterTest, CharactersXmlCannotHoldAreShownByName) {
    for (const SUnholdableCase& c : kUnholdableCases) {
        SCOPED_TRACE(c.szWhat);
        // At an attribute's place, in a text node, and in raw text (which is not escaped).
        TRef<IOrlimXMLTag> pAttribute = Tag(u"e", {{u"v", c.sValue}});
        EXPECT_EQ(WriteText(pAttribute.Get(), EXMLWriteMode_Normal), u"<e v=\"" + c.sEscaped + u"\"/>\r\n");
        TRef<IOrlimXMLTag> pText = Tag(u"e");
        AddText(pText.Get(), c.sValue);
        EXPECT_EQ(WriteText(pText.Get(), EXMLWriteMode_Normal), u"<e>" + c.sEscaped + u"</e>\r\n");
        EXPECT_EQ(WriteText(pText.Get(), EXMLWriteMode_RawText), u"<e>" + c.sShown + u"</e>\r\n");

        // The routines themselves, with and without the length.
        Text16 sDirect, sRaw;
        EXPECT_EQ(EscapeXMLText(c.sValue.data(), int32_t(c.sValue.size()),
                                [&](const char16_t* p, int32_t n) { sDirect.append(p, size_t(n)); }),
                  int64_t(c.sEscaped.size()));
        EXPECT_EQ(sDirect, c.sEscaped);
        EXPECT_EQ(CleanXMLRawText(c.sValue.data(), int32_t(c.sValue.size()),
                                  [&](const char16_t* p, int32_t n) { sRaw.append(p, size_t(n)); }),
                  int64_t(c.sShown.size()));
        EXPECT_EQ(sRaw, c.sShown);
        if (c.sValue.find(u'\0') == Text16::npos) {
            Text16 sTerminated;
            EscapeXMLText(c.sValue.c_str(), -1, [&](const char16_t* p, int32_t n) { sTerminated.append(p, size_t(n)); });
            EXPECT_EQ(sTerminated, c.sEscaped);
        }

        // Mixed with ordinary and multi-byte text around it, in both places of one document: the
        // saved bytes are well-formed XML in both code pages, and read back with the value shown.
        const Text16 sMixed = u"host \x00E9" + c.sValue + u"\x4E2D.test";
        const Text16 sMixedShown = u"host \x00E9" + c.sShown + u"\x4E2D.test";
        TRef<IOrlimXMLTag> pRoot = Tag(u"log");
        TRef<IOrlimXMLTag> pEvent = Child(pRoot.Get(), u"event", {{u"eventsource", sMixed}});
        AddText(pEvent.Get(), sMixed);
        for (int32_t nCodePage : {1200, 65001}) {
            SCOPED_TRACE(nCodePage);
            for (int32_t nMode : {EXMLWriteMode_Normal, EXMLWriteMode_RawText}) {
                // Raw text is markup itself: only a value without markup makes a document then.
                if (nMode == EXMLWriteMode_RawText && c.sValue.find_first_of(u"<>&") != Text16::npos) continue;
                const Bytes bytes = SaveBytes(pRoot.Get(), nCodePage, nMode);
                std::u16string sReason;
                EXPECT_TRUE(CheckXMLWellFormed(bytes.data(), int32_t(bytes.size()), &sReason)) << Printable(sReason);
                if (nCodePage == 65001 && c.sValue.find(u'\xFFFD') == Text16::npos) {
                    const std::string sText(bytes.begin(), bytes.end());
                    EXPECT_EQ(sText.find("\xEF\xBF\xBD"), std::string::npos) << "a character turned into U+FFFD";
                }
            }
            TRef<IOrlimXMLTag> pBack = Load(SaveBytes(pRoot.Get(), nCodePage));
            ASSERT_TRUE(pBack);
            TRef<IOrlimXMLTag> pEventBack;
            pBack->FindChildTag(pEventBack.Receive(), Str(u"event").Get());
            ASSERT_TRUE(pEventBack);
            EXPECT_EQ(Attr(pEventBack.Get(), u"eventsource"), sMixedShown) << Printable(Attr(pEventBack.Get(), u"eventsource"));
            if (c.sShown.find_first_of(u"\t\r\n") == Text16::npos) {
                // (The parser folds white space in text; the attribute above shows it is kept.)
                TRef<IWideString> pBody;
                pEventBack->GetText(pBody.Receive());
                EXPECT_EQ(TextOf(pBody.Get()), sMixedShown) << Printable(TextOf(pBody.Get()));
            }
        }
    }
}

TEST_F(XMLWriterTest, EveryControlButTabLineFeedAndReturnIsShownByItsNumber) {
    for (char16_t ch = 0; ch < 0x20; ++ch) {
        SCOPED_TRACE(int(ch));
        const Text16 sValue = Text16(u"a") + ch + u"b";
        Text16 sOut;
        CleanXMLRawText(sValue.data(), int32_t(sValue.size()), [&](const char16_t* p, int32_t n) { sOut.append(p, size_t(n)); });
        if (ch == u'\t' || ch == u'\n' || ch == u'\r') {
            EXPECT_EQ(sOut, sValue);
        } else {
            char sz[8];
            snprintf(sz, sizeof sz, "\\x%02X", unsigned(ch));
            EXPECT_EQ(sOut, u"a" + Text16(sz, sz + 4) + u"b");
        }
    }
}

TEST_F(XMLWriterTest, TextWithNothingToReplaceGoesOutInOnePiece) {
    // The routines copy nothing themselves: text that needs nothing is handed on as it is, in one
    // piece; a replacement splits it into the run before, the replacement and the run after.
    struct SCase {
        const char* szWhat;
        Text16 sValue;
        int32_t nEscapedPieces;
        int32_t nRawPieces;
    };
    const SCase cases[] = {
        {"plain text", u"an ordinary host name.test", 1, 1},
        {"multi-byte text and pairs", u"\x0434\x0430\x20AC\xD83D\xDE00\xFFFD", 1, 1},
        {"markup", u"a<b", 3, 1},
        {"a control in the middle", u"ab\x01" u"cd", 3, 3},
        {"a lone surrogate first", u"\xD800xyz", 2, 2},
        {"empty", u"", 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        std::vector<const char16_t*> escaped, raw;
        EscapeXMLText(c.sValue.data(), int32_t(c.sValue.size()), [&](const char16_t* p, int32_t) { escaped.push_back(p); });
        CleanXMLRawText(c.sValue.data(), int32_t(c.sValue.size()), [&](const char16_t* p, int32_t) { raw.push_back(p); });
        EXPECT_EQ(int32_t(escaped.size()), c.nEscapedPieces);
        EXPECT_EQ(int32_t(raw.size()), c.nRawPieces);
        if (c.nRawPieces == 1) {
            EXPECT_EQ(raw[0], c.sValue.data()) << "the text itself, not a copy";
        }
    }
}

TEST_F(XMLWriterTest, SavedTreeReadsBackAsTheSameTree) {
    TRef<IOrlimXMLTag> pRoot = Tag(u"settings", {{u"version", u"3"}, {u"path", u"C:\\a b\\  c"}});
    TRef<IOrlimXMLTag> pItem = Child(pRoot.Get(), u"item", {{u"note", u"line 1\r\nline 2"}, {u"q", u"'\"<>&"}});
    AddText(pItem.Get(), u"body & more");
    Child(pRoot.Get(), u"empty");
    TRef<IOrlimXMLTag> pWide = Child(pRoot.Get(), u"\x0434\x0430\x043D\x043D\x044B\x0435", {{u"emoji", u"\xD83D\xDE00 ok"}});
    for (int32_t nCodePage : {1200, 65001}) {
        SCOPED_TRACE(nCodePage);
        const Bytes first = SaveBytes(pRoot.Get(), nCodePage);
        TRef<IOrlimXMLTag> pBack = Load(first);
        ASSERT_TRUE(pBack);
        // The same bytes once more: nothing was lost or added on the way.
        EXPECT_EQ(SaveBytes(pBack.Get(), nCodePage), first);
        EXPECT_EQ(Attr(pBack.Get(), u"path"), u"C:\\a b\\  c");
        TRef<IOrlimXMLTag> pItemBack;
        pBack->FindChildTag(pItemBack.Receive(), Str(u"item").Get());
        ASSERT_TRUE(pItemBack);
        EXPECT_EQ(Attr(pItemBack.Get(), u"note"), u"line 1\r\nline 2");
        EXPECT_EQ(Attr(pItemBack.Get(), u"q"), u"'\"<>&");
        TRef<IWideString> pBody;
        pItemBack->GetText(pBody.Receive());
        EXPECT_EQ(TextOf(pBody.Get()), u"body & more");
    }
}

// ---- failures and limits ------------------------------------------------------------------------

TEST_F(XMLWriterTest, FailingDestinationFailsTheSave) {
    // Enough text for several pieces: mark, declaration, then pieces of about 512 units.
    TRef<IOrlimXMLTag> pRoot = Tag(u"root");
    for (int32_t i = 0; i < 40; ++i) Child(pRoot.Get(), u"item", {{u"value", Text16(100, char16_t(u'a' + i % 26))}});
    int32_t nResult = XRES_FAIL;
    const Bytes whole = SaveBytes(pRoot.Get(), 1200, EXMLWriteMode_Normal, &nResult);
    ASSERT_EQ(nResult, XRES_OK);

    struct SCase {
        const char* szWhat;
        int32_t nFailAt;
        int32_t nCode;
    };
    const SCase cases[] = {
        {"the byte-order mark", 1, XRES_SOCKETERROR},
        {"the declaration", 2, XRES_TIMEOUT},
        {"the first piece of the tree", 3, XRES_SOCKETERROR},
        {"a piece in the middle", 5, XRES_FAIL},
        {"a later piece", 9, -100},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<CFailingDest> pDest(new CFailingDest);
        pDest->m_nFailAt = c.nFailAt;
        pDest->m_nFailCode = c.nCode;
        EXPECT_EQ(pRoot->Save(pDest.Get(), 1200, EXMLWriteMode_Normal), c.nCode);
        EXPECT_EQ(pDest->m_nCalls, c.nFailAt) << "nothing is written after the failure";
        // What went out before the failure is the start of the document.
        EXPECT_EQ(Bytes(whole.begin(), whole.begin() + pDest->m_Bytes.size()), pDest->m_Bytes);
    }
    // Without failures the same destination gets the whole document.
    TRef<CFailingDest> pDest(new CFailingDest);
    EXPECT_EQ(pRoot->Save(pDest.Get(), 1200, EXMLWriteMode_Normal), XRES_OK);
    EXPECT_EQ(pDest->m_Bytes, whole);
    EXPECT_GT(pDest->m_nCalls, 9);
}

TEST_F(XMLWriterTest, FailingTextWriterFailsTheWrite) {
    TRef<IOrlimXMLTag> pRoot = Tag(u"root");
    for (int32_t i = 0; i < 20; ++i) Child(pRoot.Get(), u"item", {{u"value", Text16(100, u'v')}});
    for (int32_t nFailAt : {1, 2, 3}) {
        SCOPED_TRACE(nFailAt);
        TRef<CCaptureWriter> pWriter(new CCaptureWriter);
        pWriter->m_nFailAt = nFailAt;
        pWriter->m_nFailCode = XRES_NOTREADY;
        EXPECT_EQ(pRoot->Write(pWriter.Get(), 0, EXMLWriteMode_Normal), XRES_NOTREADY);
        EXPECT_EQ(pWriter->m_nCalls, nFailAt);
    }
    // Pieces are a little over 512 units, and together they are the whole text.
    TRef<CCaptureWriter> pWriter(new CCaptureWriter);
    EXPECT_EQ(pRoot->Write(pWriter.Get(), 0, EXMLWriteMode_Normal), XRES_OK);
    ASSERT_GT(pWriter->m_Pieces.size(), 1u);
    for (size_t i = 0; i + 1 < pWriter->m_Pieces.size(); ++i) {
        EXPECT_GT(pWriter->m_Pieces[i], kXMLWriteFlushUnits);
        EXPECT_LE(pWriter->m_Pieces[i], 2 * kXMLWriteFlushUnits);
    }
}

TEST_F(XMLWriterTest, SurrogatePairsAreNotSplitBetweenPieces) {
    // Characters outside the basic plane at every position around the first piece boundary: in
    // UTF-8 each must come out as its four bytes, never as two replacement characters.
    for (int32_t nShift = 0; nShift < 4; ++nShift) {
        SCOPED_TRACE(nShift);
        Text16 sValue(size_t(500 + nShift), u'a');
        for (int32_t i = 0; i < 20; ++i) sValue += u"\xD83D\xDE00";
        TRef<IOrlimXMLTag> pTree = Tag(u"e", {{u"v", sValue}});
        const Bytes bytes = SaveBytes(pTree.Get(), 65001);
        const std::string sText(bytes.begin(), bytes.end());
        EXPECT_EQ(sText.find("\xEF\xBF\xBD"), std::string::npos) << "a replacement character";
        size_t nPairs = 0;
        for (size_t at = sText.find("\xF0\x9F\x98\x80"); at != std::string::npos; at = sText.find("\xF0\x9F\x98\x80", at + 1))
            ++nPairs;
        EXPECT_EQ(nPairs, 20u);
    }
}

TEST_F(XMLWriterTest, NamesThatWouldInjectMarkupAreRefused) {
    struct SCase {
        const char* szWhat;
        const char16_t* szElement;
        const char16_t* szAttribute;
        bool bWritten;
    };
    const SCase cases[] = {
        {"plain names", u"a-b.c_d:e", u"x-y.z", true},
        {"non-ASCII names", u"\x0434\x0430\x0442\x0430", u"\x00E9t\x00E9", true},
        {"ampersand in a name", u"a&b", u"k&v", true},
        {"empty element name", u"", u"k", false},
        {"empty attribute name", u"a", u"", false},
        {"space in an element name", u"a b", u"k", false},
        {"space in an attribute name", u"a", u"k v", false},
        {"markup in an element name", u"a><script", u"k", false},
        {"equals sign in an attribute name", u"a", u"k=\"x\" y", false},
        {"quote in an attribute name", u"a", u"k\"", false},
        {"slash in an element name", u"a/", u"k", false},
        {"question mark", u"?a", u"k", false},
        {"apostrophe", u"a", u"'k", false},
        {"TAB", u"a\tb", u"k", false},
        {"line separator", u"a", u"k\x2028", false},
        {"next line", u"a\x0085", u"k", false},
        {"markup declaration", u"!DOCTYPE", u"k", false},
        // No replacement could make a name of a character XML cannot hold.
        {"control in an element name", u"a\x01", u"k", false},
        {"control in an attribute name", u"a", u"k\x1B", false},
        {"U+FFFF in a name", u"a\xFFFF", u"k", false},
        {"lone surrogate in a name", u"a", u"k\xD800", false},
        {"surrogate pair in a name", u"a\xD83D\xDE00", u"k\xD83D\xDE00", true},
        // "!" only starts a declaration at the front of an element name.
        {"exclamation mark inside", u"a!", u"!k", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pRoot = Tag(u"root");
        Child(pRoot.Get(), c.szElement, {{c.szAttribute, u"v"}});
        int32_t nResult = XRES_OK;
        const Text16 sText = WriteText(pRoot.Get(), EXMLWriteMode_Normal, &nResult);
        EXPECT_EQ(nResult, c.bWritten ? XRES_OK : XRES_INVALIDARG) << Printable(sText);
        if (c.bWritten) {
            TRef<IOrlimXMLTag> pBack = Load(SaveBytes(pRoot.Get(), 65001));
            ASSERT_TRUE(pBack);
            TRef<IOrlimXMLTag> pChild;
            pBack->FindChildTag(pChild.Receive(), Str(c.szElement).Get());
            ASSERT_TRUE(pChild) << "the element reads back by its name";
            EXPECT_EQ(Attr(pChild.Get(), c.szAttribute), u"v");
        } else {
            int32_t nSaved = XRES_OK;
            SaveBytes(pRoot.Get(), 1200, EXMLWriteMode_Normal, &nSaved);
            EXPECT_EQ(nSaved, XRES_INVALIDARG);
        }
    }
}

TEST_F(XMLWriterTest, DeepTreesAndCyclesFailInsteadOfOverflowing) {
    struct SCase {
        const char* szWhat;
        int32_t nLevels;  // the root counts as the first
        bool bCycle;
        int32_t nExpected;
    };
    const SCase cases[] = {
        {"as deep as the parser reads", kXMLTreeMaxDepth, false, XRES_OK},
        {"one level deeper", kXMLTreeMaxDepth + 1, false, XRES_TOOLARGE},
        {"far deeper", 5000, false, XRES_TOOLARGE},
        {"element below itself", 1, true, XRES_TOOLARGE},
        {"cycle over three levels", 3, true, XRES_TOOLARGE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pRoot = Tag(u"l");
        TRef<IOrlimXMLTag> pLeaf = pRoot;
        for (int32_t i = 1; i < c.nLevels; ++i) pLeaf = Child(pLeaf.Get(), u"l");
        if (c.bCycle) pLeaf->Add(pRoot.Get());
        int32_t nResult = XRES_OK;
        const Text16 sText = WriteText(pRoot.Get(), EXMLWriteMode_Normal, &nResult);
        EXPECT_EQ(nResult, c.nExpected);
        int32_t nSaved = XRES_OK;
        const Bytes bytes = SaveBytes(pRoot.Get(), 65001, EXMLWriteMode_Normal, &nSaved);
        EXPECT_EQ(nSaved, c.nExpected);
        if (c.nExpected == XRES_OK) {
            // The deepest element sits at 255 TABs, and the parser takes the whole tree back.
            EXPECT_NE(sText.find(Text16(size_t(kXMLTreeMaxDepth - 1), u'\t') + u"<l/>"), Text16::npos);
            EXPECT_TRUE(Load(bytes));
        }
        if (c.bCycle) pLeaf->Clear();
        // Long chains are let go from the leaf up, one level at a time.
        while (pRoot) {
            TRef<IObject> pNext;
            pRoot->PopFirst(pNext.Receive());
            pRoot = QueryRef<IOrlimXMLTag>(pNext.Get());
        }
    }
}

// ---- the streaming writer -----------------------------------------------------------------------

class XMLSAXTest : public XMLWriterTest {
protected:
    TRef<IXMLSAX> NewSAX() {
        TRef<IXMLSAX> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "the streaming writer class is not bound";
        return p;
    }
    static Text16 TextOfSAX(IXMLSAX* p) {
        TRef<IWideString> pText;
        p->GetText(pText.Receive());
        return TextOf(pText.Get());
    }
};

TEST_F(XMLSAXTest, BuildsNestedElements) {
    struct SCase {
        const char* szWhat;
        std::function<void(IXMLSAX*)> calls;
        Text16 sExpected;
    };
    const SCase cases[] = {
        {"open, attribute, open, text, get", [](IXMLSAX* p) {
             p->OpenTag(Str(u"a").Get());
             p->SetAttributeCStrText(u"k", u"v");
             p->OpenTag(Str(u"b").Get());
             p->WriteText(Str(u"t").Get());
         }, u"<a k=\"v\">\r\n<b>\r\nt</b>\r\n</a>\r\n"},
        {"empty element", [](IXMLSAX* p) {
             p->OpenTag(Str(u"a").Get());
             p->CloseTag();
         }, u"<a/>\r\n"},
        {"close with nothing open", [](IXMLSAX* p) { EXPECT_EQ(p->CloseTag(), XRES_OK); }, u""},
        {"text unescaped", [](IXMLSAX* p) {
             p->OpenTag(Str(u"a").Get());
             p->WriteText(Str(u"<b/>&amp;").Get());
             p->WriteText(nullptr);
         }, u"<a>\r\n<b/>&amp;</a>\r\n"},
        {"UTF-16 declaration with mark", [](IXMLSAX* p) {
             p->WriteUtf16Declaration(true);
             p->OpenTag(Str(u"a").Get());
         }, u"\xFEFF<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<a/>\r\n"},
        {"UTF-8 declaration", [](IXMLSAX* p) {
             p->WriteUtf8Declaration(false);
             p->OpenTag(Str(u"a").Get());
         }, u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a/>\r\n"},
        {"siblings", [](IXMLSAX* p) {
             p->OpenTag(Str(u"r").Get());
             p->OpenTag(Str(u"x").Get());
             p->CloseTag();
             p->OpenTag(Str(u"y").Get());
             p->SetAttributeIntCStr(u"n", -3);
             p->CloseTag();
         }, u"<r>\r\n<x/>\r\n<y n=\"-3\"/>\r\n</r>\r\n"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IXMLSAX> pSAX = NewSAX();
        c.calls(pSAX.Get());
        EXPECT_EQ(TextOfSAX(pSAX.Get()), c.sExpected);
    }
}

TEST_F(XMLSAXTest, AttributeSlotsEscapeValuesAndCheckNames) {
    struct SCase {
        const char* szWhat;
        std::function<int32_t(IXMLSAX*)> set;
        int32_t nExpected;
        Text16 sAttribute;  // what follows "<a" (empty when nothing was appended)
    };
    const SCase cases[] = {
        {"object name and value", [](IXMLSAX* p) { return p->SetAttribute(Str(u"k").Get(), Str(u"1 < 2").Get()); }, XRES_OK,
         u" k=\"1 &lt; 2\""},
        {"null value object", [](IXMLSAX* p) { return p->SetAttribute(Str(u"k").Get(), nullptr); }, XRES_OK, u" k=\"\""},
        {"null name object", [](IXMLSAX* p) { return p->SetAttribute(nullptr, Str(u"v").Get()); }, XRES_INVALIDARG, u""},
        {"int", [](IXMLSAX* p) { return p->SetAttributeInt(Str(u"n").Get(), INT32_MIN); }, XRES_OK, u" n=\"-2147483648\""},
        {"int64", [](IXMLSAX* p) { return p->SetAttributeInt64(Str(u"n").Get(), INT64_MAX); }, XRES_OK,
         u" n=\"9223372036854775807\""},
        {"text name, object value", [](IXMLSAX* p) { return p->SetAttributeCStr(u"k", Str(u"\"q\"").Get()); }, XRES_OK,
         u" k=\"&quot;q&quot;\""},
        {"text name, null object", [](IXMLSAX* p) { return p->SetAttributeCStr(u"k", nullptr); }, XRES_OK, u" k=\"\""},
        {"text name and value", [](IXMLSAX* p) { return p->SetAttributeCStrText(u"k", u"a\r\nb"); }, XRES_OK,
         u" k=\"a&#13;&#10;b\""},
        {"null text value", [](IXMLSAX* p) { return p->SetAttributeCStrText(u"k", nullptr); }, XRES_OK, u" k=\"\""},
        {"int by text", [](IXMLSAX* p) { return p->SetAttributeIntCStr(u"n", 7); }, XRES_OK, u" n=\"7\""},
        {"int64 by text", [](IXMLSAX* p) { return p->SetAttributeInt64CStr(u"n", -1); }, XRES_OK, u" n=\"-1\""},
        {"null text name", [](IXMLSAX* p) { return p->SetAttributeCStrText(nullptr, u"v"); }, XRES_INVALIDARG, u""},
        {"name with markup", [](IXMLSAX* p) { return p->SetAttributeCStrText(u"k=\"\"><x", u"v"); }, XRES_INVALIDARG, u""},
        {"empty name", [](IXMLSAX* p) { return p->SetAttributeIntCStr(u"", 1); }, XRES_INVALIDARG, u""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IXMLSAX> pSAX = NewSAX();
        ASSERT_EQ(pSAX->OpenTag(Str(u"a").Get()), XRES_OK);
        EXPECT_EQ(c.set(pSAX.Get()), c.nExpected);
        EXPECT_EQ(TextOfSAX(pSAX.Get()), u"<a" + c.sAttribute + u"/>\r\n");
    }
    // Values are escaped by the same rules as the element's: the table and the spaces.
    for (const SEscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IXMLSAX> pSAX = NewSAX();
        pSAX->OpenTag(Str(u"a").Get());
        EXPECT_EQ(pSAX->SetAttribute(Str(u"v").Get(), StrOf(c.sValue).Get()), XRES_OK);
        EXPECT_EQ(TextOfSAX(pSAX.Get()), u"<a v=\"" + c.sEscaped + u"\"/>\r\n");
    }
}

TEST_F(XMLSAXTest, RefusesWhatWouldBreakTheDocument) {
    TRef<IXMLSAX> pSAX = NewSAX();
    // No start tag open yet: an attribute has nowhere to go.
    EXPECT_EQ(pSAX->SetAttributeCStrText(u"k", u"v"), XRES_NOTREADY);
    EXPECT_EQ(pSAX->OpenTag(nullptr), XRES_INVALIDARG);
    EXPECT_EQ(pSAX->OpenTag(Str(u"a b").Get()), XRES_INVALIDARG);
    EXPECT_EQ(pSAX->OpenTag(Str(u"!x").Get()), XRES_INVALIDARG);
    EXPECT_EQ(pSAX->OpenTag(Str(u"a").Get()), XRES_OK);
    EXPECT_EQ(pSAX->WriteText(Str(u"t").Get()), XRES_OK);
    // After content the start tag is closed: the attribute would land in the text.
    EXPECT_EQ(pSAX->SetAttributeIntCStr(u"n", 1), XRES_NOTREADY);
    // A refused OpenTag opens nothing, so the next CloseTag still closes a.
    EXPECT_EQ(pSAX->OpenTag(Str(u"<x>").Get()), XRES_INVALIDARG);
    EXPECT_EQ(pSAX->CloseTag(), XRES_OK);
    EXPECT_EQ(TextOfSAX(pSAX.Get()), u"<a>\r\nt</a>\r\n");
}

TEST_F(XMLSAXTest, CharactersXmlCannotHoldAreShownInAttributesAndText) {
    for (const SUnholdableCase& c : kUnholdableCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IXMLSAX> pSAX = NewSAX();
        ASSERT_EQ(pSAX->OpenTag(Str(u"a").Get()), XRES_OK);
        EXPECT_EQ(pSAX->SetAttribute(Str(u"v").Get(), StrOf(c.sValue).Get()), XRES_OK);
        // WriteText leaves markup as it is, but not what XML cannot hold.
        EXPECT_EQ(pSAX->WriteText(StrOf(c.sValue).Get()), XRES_OK);
        EXPECT_EQ(TextOfSAX(pSAX.Get()), u"<a v=\"" + c.sEscaped + u"\">\r\n" + c.sShown + u"</a>\r\n");
    }
    EXPECT_EQ(NewSAX()->OpenTag(Str(u"a\x01").Get()), XRES_INVALIDARG);
}

TEST_F(XMLSAXTest, TextStaysAndContinuesAndConvertsToUtf8) {
    TRef<IXMLSAX> pSAX = NewSAX();
    EXPECT_TRUE(pSAX->QueryInterface(IID_XMLAttributeWriter));
    EXPECT_EQ(static_cast<IObject*>(pSAX.Get()), pSAX->QueryInterface(IID_Object));
    IClassInfo* pInfo = QueryAs<IClassInfo>(pSAX.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 1073);
    EXPECT_STREQ(pInfo->GetClassName(), "XMLSAX");

    pSAX->WriteUtf8Declaration(true);
    pSAX->OpenTag(Str(u"a").Get());
    pSAX->SetAttributeCStrText(u"k", u"\x00E9");
    // GetText closes what is open; the text stays, and later calls continue it.
    EXPECT_EQ(TextOfSAX(pSAX.Get()), u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a k=\"\x00E9\"/>\r\n");
    pSAX->OpenTag(Str(u"b").Get());
    TRef<INarrowString> pBytes;
    pSAX->GetUtf8Text(pBytes.Receive());
    ASSERT_TRUE(pBytes);
    EXPECT_EQ(std::string(pBytes->m_pChars, size_t(pBytes->m_nLength)),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a k=\"\xC3\xA9\"/>\r\n<b/>\r\n");

    // Without the mark no EF BB BF; and the parser reads the text.
    TRef<IXMLSAX> pPlain = NewSAX();
    pPlain->WriteUtf8Declaration(false);
    pPlain->OpenTag(Str(u"r").Get());
    pPlain->SetAttributeCStrText(u"v", u"  two  spaces");
    pPlain->GetUtf8Text(pBytes.Receive());
    ASSERT_TRUE(pBytes);
    EXPECT_EQ(pBytes->m_pChars[0], '<');
    TRef<IOrlimXMLTag> pBack = Load(Bytes(pBytes->m_pChars, pBytes->m_pChars + pBytes->m_nLength));
    ASSERT_TRUE(pBack);
    EXPECT_EQ(Attr(pBack.Get(), u"v"), u"  two  spaces") << "leading spaces survive too";
}

// ---- the executor's page on the real element ----------------------------------------------------

TEST_F(XMLWriterTest, AsynchronizerPageIsSavedAsIndentedUtf16) {
    TRef<IAsynchronizer> pExecutor;
    ASSERT_TRUE(CreateInstanceById(pExecutor));
    TRef<IOrlimXMLTag> pPage;
    static_cast<CAsynchronizer*>(pExecutor.Get())->BuildPage(pPage.Receive());
    ASSERT_TRUE(pPage);
    // The shared executor makes its pool and queues on first use and keeps them: count from here.
    pPage = nullptr;
    m_nKernelRefs = m_Kernel.SettledRefCount();
    static_cast<CAsynchronizer*>(pExecutor.Get())->BuildPage(pPage.Receive());
    ASSERT_TRUE(pPage);
    ASSERT_NE(dynamic_cast<COrlimXMLTag*>(pPage.Get()), nullptr) << "built with the real element class";

    int32_t nResult = XRES_FAIL;
    const Bytes bytes = SaveBytes(pPage.Get(), 1200, EXMLWriteMode_Normal, &nResult);
    ASSERT_EQ(nResult, XRES_OK);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    const Text16 sText = FromUtf16LE(bytes);
    SCOPED_TRACE(Printable(sText));
    const Text16 sDeclaration = u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n";
    ASSERT_EQ(sText.compare(0, sDeclaration.size(), sDeclaration), 0);
    const Text16 sBody = sText.substr(sDeclaration.size());
    EXPECT_EQ(sBody.compare(0, 27, u"<asynchronizer threadPoll=\""), 0);
    // The children, one per line at one TAB: the pool items' element and the (empty) list of
    // synchronized names, then the end tag.
    EXPECT_NE(sBody.find(u"\r\n\t<asynchronizer stat-in=\""), Text16::npos);
    EXPECT_NE(sBody.find(u"\r\n\t<synchronizer/>\r\n</asynchronizer>\r\n"), Text16::npos);
    EXPECT_EQ(sBody.size() - sBody.rfind(u"</asynchronizer>\r\n"), 18u) << "the root's end tag comes last";
    // Every line ends in CR LF.
    for (size_t at = sBody.find(u'\n'); at != Text16::npos; at = sBody.find(u'\n', at + 1)) {
        ASSERT_GT(at, 0u);
        EXPECT_EQ(sBody[at - 1], u'\r');
    }
    // The parser reads the page back with the same structure.
    TRef<IOrlimXMLTag> pBack = Load(bytes);
    ASSERT_TRUE(pBack);
    TRef<IOrlimXMLTag> pItems, pSynchronizer;
    pBack->FindChildTag(pItems.Receive(), Str(u"asynchronizer").Get());
    pBack->FindChildTag(pSynchronizer.Receive(), Str(u"synchronizer").Get());
    EXPECT_TRUE(pItems);
    EXPECT_TRUE(pSynchronizer);
    EXPECT_EQ(Attr(pBack.Get(), u"threadPoll"), Attr(pPage.Get(), u"threadPoll"));
}

}  // namespace
