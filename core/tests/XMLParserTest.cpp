// XMLParserTest.cpp: the XML character reader (marks, guesses, every decoder and its run boundaries),
// the tokenizer (folding, comments, names, values, entities) and the parser (trees, encodings,
// declarations, every error text, the nesting limit, truncated input and write-then-parse trips).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/IOrlimCodePageInfo.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/XMLParser.h"
#include "core/XMLTag.h"
#include "core/XMLTokenizer.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/XMLTreeText.h"
#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"
#include "platform/CodePages.h"

namespace {

// ---- text helpers -------------------------------------------------------------------------------

std::string Utf8(const std::u16string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    const int32_t n = CCodePages::FromUtf16(ECodePage_Utf8, s.data(), int32_t(s.size()), out.data(),
                                            int32_t(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// The bytes of s in a code page, without a mark.
std::string Encode(int32_t nCodePage, const std::u16string& s) {
    std::string out(s.size() * 5 + 4, '\0');
    const int32_t n = CCodePages::FromUtf16(nCodePage, s.data(), int32_t(s.size()), out.data(),
                                            int32_t(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

const std::string kMarkUtf8("\xEF\xBB\xBF", 3);
const std::string kMarkUtf16LE("\xFF\xFE", 2);
const std::string kMarkUtf16BE("\xFE\xFF", 2);
const std::string kMarkUtf32LE("\xFF\xFE\x00\x00", 4);
const std::string kMarkUtf32BE("\x00\x00\xFE\xFF", 4);

// Control characters spelled out, so that trees compare readably.
std::string Visible(const std::u16string& s) {
    std::u16string t;
    for (char16_t ch : s) {
        if (ch == u'\r') {
            t += u"\\r";
        } else if (ch == u'\n') {
            t += u"\\n";
        } else if (ch == u'\t') {
            t += u"\\t";
        } else {
            t += ch;
        }
    }
    return Utf8(t);
}

std::u16string Chars(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

// ---- trees --------------------------------------------------------------------------------------

TRef<IOrlimXMLTag> NewTag() {
    TRef<IOrlimXMLTag> p;
    CreateInstanceById(p);
    return p;
}

TRef<IWideString> Str(const std::u16string& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

// "<r><c a0='0' a1='1' ..." with nCount attributes, the start tag left open.
std::u16string ManyAttributes(int32_t nCount) {
    std::u16string s = u"<r><c";
    for (int32_t i = 0; i < nCount; ++i) {
        const std::string n = std::to_string(i);
        s += u" a" + std::u16string(n.begin(), n.end()) + u"='" + std::u16string(n.begin(), n.end()) + u"'";
    }
    return s;
}

// The attributes of ManyAttributes as XMLTreeText writes them, with some values replaced.
std::string ManyAttributesTree(int32_t nCount, const std::vector<std::pair<int32_t, std::string>>& replaced) {
    std::string s;
    for (int32_t i = 0; i < nCount; ++i) {
        std::string sValue = std::to_string(i);
        for (const auto& r : replaced) {
            if (r.first == i) sValue = r.second;
        }
        s += (i ? ",a" : "a") + std::to_string(i) + "=" + sValue;
    }
    return s;
}

// ---- sources ------------------------------------------------------------------------------------

// Delivers fixed bytes in pieces of at most nChunk, then the end of the stream, or a read error
// when bFailAtEnd. With bBackBuffer it also answers the back-buffer adapter's id, as a source that
// can be stepped back does.
class CChunkSource final : public TObject<ISourceStream> {
public:
    CChunkSource(std::string sBytes, int32_t nChunk, bool bFailAtEnd = false, bool bBackBuffer = false)
        : m_sBytes(std::move(sBytes)), m_nChunk(nChunk), m_bFailAtEnd(bFailAtEnd), m_bBackBuffer(bBackBuffer) {}

    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_SourceStream || nId == IID_Object) return Iface<ISourceStream>();
        if (nId == IID_SourceStreamBackBuffer && m_bBackBuffer) return Iface<ISourceStream>();
        return nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nPos >= m_sBytes.size()) return m_bFailAtEnd ? XRES_SOCKETERROR : XRES_ENDOFSTREAM;
        size_t n = std::min<size_t>({size_t(nSize), size_t(m_nChunk), m_sBytes.size() - m_nPos});
        if (pBuffer) std::memcpy(pBuffer, m_sBytes.data() + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return XRES_OK;
    }

private:
    std::string m_sBytes;
    size_t m_nPos = 0;
    int32_t m_nChunk;
    bool m_bFailAtEnd;
    bool m_bBackBuffer;
};

TRef<ISourceStream> Source(const std::string& sBytes, int32_t nChunk = 7, bool bFailAtEnd = false,
                           bool bBackBuffer = false) {
    return TRef<ISourceStream>(new CChunkSource(sBytes, nChunk, bFailAtEnd, bBackBuffer));
}

struct SParsed {
    int32_t nResult = 0;
    std::string sError;  // "(null)" when no text was handed out
    std::string sTree;
};

SParsed LoadInto(IOrlimXMLTag* pTag, ISourceStream* pSource) {
    TRef<IWideString> pError;
    SParsed parsed;
    parsed.nResult = LoadXMLTag(pTag, pSource, pError.Receive());
    parsed.sError = pError ? Utf8(Chars(pError.Get())) : "(null)";
    parsed.sTree = XMLTreeText(pTag);
    return parsed;
}

SParsed LoadBytes(const std::string& sBytes, int32_t nChunk = 7) {
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<ISourceStream> pSource = Source(sBytes, nChunk);
    return LoadInto(pTag.Get(), pSource.Get());
}

SParsed LoadText(const std::u16string& text) { return LoadBytes(Encode(ECodePage_Utf8, text)); }

// ---- fixture ------------------------------------------------------------------------------------

class XMLParserTest : public CoreTest {
protected:
    void SetUp() override { ASSERT_TRUE(NewTag()) << "the element class (184) is not bound"; }
};

// ---- the character reader -----------------------------------------------------------------------

struct SMarkCase {
    const char* szWhat;
    std::string sBytes;
    int32_t nCodePage;
    int32_t nMarkBytes;
};

TEST(XMLCharReaderTest, ByteOrderMarksAreTriedLongestFirst) {
    const SMarkCase kCases[] = {
        {"UTF-32 big-endian", std::string("\x00\x00\xFE\xFF", 4), 12001, 4},
        // FF FE 00 00 also starts with the UTF-16 mark: the UTF-32 row comes first.
        {"UTF-32 little-endian", std::string("\xFF\xFE\x00\x00", 4), 12000, 4},
        {"UCS-4 2143", std::string("\x00\x00\xFF\xFE", 4), 65500, 4},
        {"UCS-4 3412", std::string("\xFE\xFF\x00\x00", 4), 65501, 4},
        {"UTF-8", std::string("\xEF\xBB\xBF<", 4), 65001, 3},
        {"UTF-16 big-endian", std::string("\xFE\xFF\x00<", 4), 1201, 2},
        {"UTF-16 little-endian", std::string("\xFF\xFE<\x00", 4), 1200, 2},
        {"UTF-16 little-endian, two bytes only", std::string("\xFF\xFE", 2), 1200, 2},
        {"no mark", std::string("<r/>", 4), -1, 0},
        // A mark cut short is no mark.
        {"half a UTF-8 mark", std::string("\xEF\xBB", 2), -1, 0},
        {"nothing", std::string(), -1, 0},
    };
    for (const SMarkCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nMark = -7;
        EXPECT_EQ(c.nCodePage, CXMLCharReader::DetectByteOrderMark(reinterpret_cast<const uint8_t*>(c.sBytes.data()),
                                                                   int32_t(c.sBytes.size()), &nMark));
        EXPECT_EQ(c.nMarkBytes, nMark);
    }
}

TEST(XMLCharReaderTest, GuessFromTheFirstBytes) {
    const SMarkCase kCases[] = {
        {"UCS-4 big-endian", std::string("\x00\x00\x00<", 4), 12001, 0},
        {"UCS-4 little-endian", std::string("<\x00\x00\x00", 4), 12000, 0},
        {"UCS-4 2143", std::string("\x00\x00<\x00", 4), 65500, 0},
        {"UCS-4 3412", std::string("\x00<\x00\x00", 4), 65501, 0},
        {"UTF-8 declaration", "<?xml", 65001, 0},
        {"UTF-16 big-endian declaration", std::string("\x00<\x00?", 4), 1201, 0},
        {"UTF-16 little-endian declaration", std::string("<\x00?\x00", 4), 1200, 0},
        {"UTF-16 big-endian element", std::string("\x00<\x00r", 4), 1201, 0},
        {"UTF-16 little-endian element", std::string("<\x00r\x00", 4), 1200, 0},
        {"two bytes of UTF-16", std::string("<\x00", 2), 1200, 0},
        // An ASCII element says nothing about its encoding.
        {"plain element", "<r/>", -1, 0},
        {"one byte", "<", -1, 0},
    };
    for (const SMarkCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nCodePage, CXMLCharReader::GuessCodePage(reinterpret_cast<const uint8_t*>(c.sBytes.data()),
                                                             int32_t(c.sBytes.size())));
    }
}

// UTF-32 without a mark is known by where the NULs of its first '<' stand, without the guess: the
// two usual byte orders are read, the unusual octet orders only told apart (the parser refuses
// them), and nothing else is taken for UTF-32.
TEST(XMLCharReaderTest, Utf32WithoutAMarkIsKnownByItsFirstBytes) {
    const struct {
        const char* szWhat;
        std::string sBytes;
        int32_t nUnmarked;     // DetectUnmarkedUtf32
        int32_t nUtf32;        // DetectUtf32 without the guess...
        int32_t nUtf32Guessed; // ... and with it
        int32_t nMarkBytes;    // DetectUtf32's mark
        int32_t nReader;       // the reader's code page without the guess
    } kCases[] = {
        {"little-endian", std::string("<\x00\x00\x00r\x00\x00\x00", 8), 12000, 12000, 12000, 0, 12000},
        {"big-endian", std::string("\x00\x00\x00<\x00\x00\x00r", 8), 12001, 12001, 12001, 0, 12001},
        {"octet order 2143", std::string("\x00\x00<\x00", 4), 65500, -1, 65500, 0, -1},
        {"octet order 3412", std::string("\x00<\x00\x00", 4), 65501, -1, 65501, 0, -1},
        {"little-endian with its mark", kMarkUtf32LE + std::string("<\x00\x00\x00", 4), -1, 12000, 12000, 4, 12000},
        {"big-endian with its mark", kMarkUtf32BE + std::string("\x00\x00\x00<", 4), -1, 12001, 12001, 4, 12001},
        {"UCS-4 2143 with its mark", std::string("\x00\x00\xFF\xFE\x00\x00<\x00", 8), -1, 65500, 65500, 4, 65500},
        // UTF-16 without a mark stays unknown without the guess; the guess keeps reading it.
        {"UTF-16 little-endian declaration", std::string("<\x00?\x00", 4), -1, -1, -1, 0, -1},
        {"UTF-16 big-endian declaration", std::string("\x00<\x00?", 4), -1, -1, -1, 0, -1},
        {"UTF-16 little-endian with its mark", kMarkUtf16LE + std::string("<\x00", 2), -1, -1, -1, 0, 1200},
        // Three bytes are no UTF-32 character yet.
        {"three bytes", std::string("<\x00\x00", 3), -1, -1, -1, 0, -1},
        {"UTF-8", "<?xml", -1, -1, -1, 0, -1},
        {"nothing", std::string(), -1, -1, -1, 0, -1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const auto* p = reinterpret_cast<const uint8_t*>(c.sBytes.data());
        const int32_t n = int32_t(c.sBytes.size());
        EXPECT_EQ(c.nUnmarked, CXMLCharReader::DetectUnmarkedUtf32(p, n));
        int32_t nMark = -7;
        EXPECT_EQ(c.nUtf32, CXMLCharReader::DetectUtf32(p, n, false, &nMark));
        EXPECT_EQ(c.nUtf32 == -1 ? 0 : c.nMarkBytes, nMark);
        EXPECT_EQ(c.nUtf32Guessed, CXMLCharReader::DetectUtf32(p, n, true, &nMark));
        EXPECT_EQ(c.nUtf32Guessed == -1 ? 0 : c.nMarkBytes, nMark);
        CXMLCharReader reader;
        reader.SetSource(p, n, false);
        EXPECT_EQ(c.nReader, reader.GetCodePage());
    }
}

// Everything the reader gives, read with ReadBlock in pieces of nCapacity units.
std::u16string ReadAllBlocks(CXMLCharReader& reader, int32_t nCapacity) {
    std::u16string out;
    std::vector<char16_t> buffer(static_cast<size_t>(nCapacity));
    for (;;) {
        const int32_t n = reader.ReadBlock(buffer.data(), nCapacity);
        EXPECT_LE(n, nCapacity);
        if (n <= 0) return out;
        out.append(buffer.data(), size_t(n));
    }
}

// Everything the reader gives, one ReadChar at a time, up to the first 0.
std::u16string ReadAllChars(CXMLCharReader& reader) {
    std::u16string out;
    for (char16_t ch; (ch = reader.ReadChar()) != 0;) out += ch;
    return out;
}

struct SDecodeCase {
    const char* szWhat;
    std::string sBytes;
    int32_t nPresetCodePage;  // given with SetCodePage before reading; -1 for none
    int32_t nCodePage;        // GetCodePage after detection
    std::u16string expected;
};

const std::u16string kSample = u"<r a=\"é\">Жизнь € 😀 x</r>";
const std::u16string kSample1251 = u"<r a=\"ж\">Жизнь ё x</r>";  // letters both Cyrillic pages hold

std::vector<SDecodeCase> DecodeCases() {
    return {
        {"UTF-8 with its mark", kMarkUtf8 + Encode(65001, kSample), -1, 65001, kSample},
        {"UTF-8 set by the caller", Encode(65001, kSample), 65001, 65001, kSample},
        {"UTF-16 little-endian with its mark", kMarkUtf16LE + Encode(1200, kSample), -1, 1200, kSample},
        {"UTF-16 big-endian with its mark", kMarkUtf16BE + Encode(1201, kSample), -1, 1201, kSample},
        {"UTF-32 little-endian with its mark", kMarkUtf32LE + Encode(12000, kSample), -1, 12000, kSample},
        {"UTF-32 big-endian with its mark", kMarkUtf32BE + Encode(12001, kSample), -1, 12001, kSample},
        // Without a mark UTF-32 tells its byte order by its first '<'.
        {"UTF-32 little-endian without a mark", Encode(12000, kSample), -1, 12000, kSample},
        {"UTF-32 big-endian without a mark", Encode(12001, kSample), -1, 12001, kSample},
        {"windows-1251 set by the caller", Encode(1251, kSample1251), 1251, 1251, kSample1251},
        {"KOI8-R set by the caller", Encode(20866, kSample1251), 20866, 20866, kSample1251},
        // The mark replaces what the caller set before.
        {"mark over a preset code page", kMarkUtf16LE + Encode(1200, kSample), 1251, 1200, kSample},
        // Ill-formed bytes and cut characters become U+FFFD, and the reader stops at the last byte.
        {"UTF-8 stray continuation byte", std::string("a\x80z", 3), 65001, 65001, u"a\uFFFDz"},
        {"UTF-8 cut at the end", std::string("a\xE2\x82", 3), 65001, 65001, u"a\uFFFD"},
        {"UTF-16 half a unit at the end", kMarkUtf16LE + std::string("a\x00z", 3), -1, 1200, u"a\uFFFD"},
        {"UTF-32 cut at the end", kMarkUtf32LE + std::string("a\x00\x00\x00z\x00", 6), -1, 12000, u"a\uFFFD"},
        // Raw UTF-16 units pass unchanged, lone surrogates included.
        {"UTF-16 lone surrogate", kMarkUtf16LE + std::string("\x00\xD8" "a\x00", 4), -1, 1200, u"\xD800" u"a"},
    };
}

TEST(XMLCharReaderTest, DecodesEveryEncodingByBlocksAndByCharacters) {
    for (const SDecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.szWhat);
        for (int32_t nCapacity : {1, 2, 3, 7, 1014}) {
            SCOPED_TRACE(nCapacity);
            CXMLCharReader reader;
            reader.SetSource(reinterpret_cast<const uint8_t*>(c.sBytes.data()), int32_t(c.sBytes.size()), false);
            if (c.nPresetCodePage != -1) {
                EXPECT_EQ(0, reader.SetCodePage(c.nPresetCodePage));
            }
            EXPECT_EQ(c.nCodePage, reader.GetCodePage());
            EXPECT_EQ(Utf8(c.expected), Utf8(ReadAllBlocks(reader, nCapacity)));
            EXPECT_EQ(0, reader.ReadChar());
        }
        CXMLCharReader reader;
        reader.SetSource(reinterpret_cast<const uint8_t*>(c.sBytes.data()), int32_t(c.sBytes.size()), false);
        if (c.nPresetCodePage != -1) {
                EXPECT_EQ(0, reader.SetCodePage(c.nPresetCodePage));
            }
        // One character at a time gives the same units, both halves of a pair included.
        EXPECT_EQ(Utf8(c.expected), Utf8(ReadAllChars(reader)));
    }
}

TEST(XMLCharReaderTest, WithoutACodePageBytesAreCharactersAndBlocksGiveNothing) {
    const std::string sBytes("A\xE9\x85", 3);
    CXMLCharReader reader;
    reader.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false);
    EXPECT_EQ(-1, reader.GetCodePage());
    char16_t buffer[8];
    EXPECT_EQ(0, reader.ReadBlock(buffer, 8));
    EXPECT_EQ(u'A', reader.ReadChar());
    EXPECT_EQ(char16_t(0xE9), reader.ReadChar());
    EXPECT_EQ(char16_t(0x85), reader.ReadChar());
    EXPECT_EQ(0, reader.ReadChar());
}

TEST(XMLCharReaderTest, SetCodePageOnlyOnce) {
    const std::string sBytes = "abc";
    CXMLCharReader reader;
    reader.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false);
    EXPECT_EQ(0, reader.SetCodePage(1252));
    EXPECT_EQ(0, reader.SetCodePage(1252));
    EXPECT_EQ(-1, reader.SetCodePage(1251));
    EXPECT_EQ(1252, reader.GetCodePage());
}

TEST(XMLCharReaderTest, GuessRunsOnlyWhenEnabledAndConsumesNothing) {
    const std::string sBytes = Encode(1200, u"<?xml?>");
    CXMLCharReader reader;
    reader.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), true);
    EXPECT_EQ(1200, reader.GetCodePage());
    EXPECT_EQ("<?xml?>", Utf8(ReadAllChars(reader)));

    CXMLCharReader unguessed;
    unguessed.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false);
    EXPECT_EQ(-1, unguessed.GetCodePage());
}

// Characters that straddle the reader's internal runs come out whole: no U+FFFD, nothing lost.
TEST(XMLCharReaderTest, RunBoundariesNeverSplitACharacter) {
    std::u16string text;
    for (int32_t i = 0; i < 20000; ++i) text += (i % 3 == 0) ? u"😀" : (i % 3 == 1) ? u"€" : u"a";
    for (int32_t nSkip = 0; nSkip < 4; ++nSkip) {
        const std::u16string shifted = std::u16string(size_t(nSkip), u'x') + text;
        for (int32_t nCodePage : {65001, 1200, 1201, 12000}) {
            SCOPED_TRACE(nCodePage);
            const std::string sBytes = Encode(nCodePage, shifted);
            CXMLCharReader reader;
            reader.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false);
            ASSERT_EQ(0, reader.SetCodePage(nCodePage));
            const std::u16string decoded = ReadAllBlocks(reader, 1000);
            EXPECT_TRUE(decoded == shifted) << "decoded " << decoded.size() << " of " << shifted.size() << " units";
        }
    }
}

TEST(XMLCharReaderTest, SetBytePositionRereadsFromThere) {
    const std::string sBytes = "<?xml?>";
    CXMLCharReader reader;
    reader.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false);
    EXPECT_EQ(u'<', reader.ReadChar());
    EXPECT_EQ(u'?', reader.ReadChar());
    reader.SetBytePosition(1);
    ASSERT_EQ(0, reader.SetCodePage(65001));
    EXPECT_EQ("?xml?>", Utf8(ReadAllBlocks(reader, 64)));
    reader.SetBytePosition(1000);  // past the end: the end
    EXPECT_EQ(0, reader.ReadChar());
}

// ---- the tokenizer ------------------------------------------------------------------------------

// A tokenizer over UTF-8 text in block mode, as the parser has it after the start.
class CTokenizerRig {
public:
    explicit CTokenizerRig(const std::u16string& text) : m_sBytes(Encode(ECodePage_Utf8, text)), m_Tokenizer(&m_Reader) {
        m_Reader.SetSource(reinterpret_cast<const uint8_t*>(m_sBytes.data()), int32_t(m_sBytes.size()), false);
        (void)m_Reader.SetCodePage(ECodePage_Utf8);
        m_Tokenizer.Start();
        m_Tokenizer.EnterBlockMode();
    }
    CXMLTokenizer& Tokenizer() { return m_Tokenizer; }

private:
    std::string m_sBytes;
    CXMLCharReader m_Reader;
    CXMLTokenizer m_Tokenizer;
};

struct SValueCase {
    const char* szWhat;
    std::u16string input;
    char16_t chQuote;
    bool bOk;
    std::u16string expected;
    char16_t chAfter;  // the current character afterwards
};

TEST(XMLTokenizerTest, ValuesAndTexts) {
    const SValueCase kCases[] = {
        {"text up to the tag", u"hello<", 0, true, u"hello", u'<'},
        {"runs of white space fold", u"a \t\r\n b<", 0, true, u"a b", u'<'},
        // XML 1.0 has no other white space: U+0085, U+2028 and U+2029 are characters like any.
        {"U+0085, U+2028 and U+2029 stay", u"\u0085a\u2028 \u2029b\u0085<", 0, true, u"\u0085a\u2028 \u2029b\u0085", u'<'},
        {"U+0085 in a quoted value stays", u"\"\u0085a\u2028\"", u'"', true, u"\u0085a\u2028", 0},
        // White space before the next tag stays as one SPACE.
        {"trailing space kept once", u"a   <", 0, true, u"a ", u'<'},
        {"text to the end", u"abc", 0, true, u"abc", 0},
        {"'>' and quotes are text", u"1>0 \"q\" 'a'<", 0, true, u"1>0 \"q\" 'a'", u'<'},
        {"every entity", u"&lt;&gt;&quot;&apos;&amp;&#160;&nbsp;&#13;&#10;&#9;<", 0, true, u"<>\"'&  \r\n\t", u'<'},
        // Spaces from references are not folded: that is how runs of spaces survive.
        {"two protected spaces", u"&lt;&#160;&#160;&amp;<", 0, true, u"<  &", u'<'},
        {"unknown entity stays", u"&foo;&bar<", 0, true, u"&foo;&bar", u'<'},
        // Numeric references other than the four of the table are not decoded at all, so no
        // reference can produce a surrogate, a NUL or a code point beyond U+10FFFF.
        {"numeric references stay", u"&#65;&#x41;&#xD800;&#1114112;&#0;&#xFFFFFFFF;<", 0, true,
         u"&#65;&#x41;&#xD800;&#1114112;&#0;&#xFFFFFFFF;", u'<'},
        {"entity cut by the end", u"a&am", 0, true, u"a&am", 0},
        {"lone ampersand at the end", u"a&", 0, true, u"a&", 0},
        {"comment reads as one SPACE", u"a<!-- c > d -->b<", 0, true, u"a b", u'<'},
        {"comment after white space", u"a <!--x--> b<", 0, true, u"a  b", u'<'},
        {"unclosed comment runs to the end", u"a<!-- never", 0, true, u"a", 0},
        {"comment closed by the end", u"a<!--x-->", 0, true, u"a ", 0},
        {"'<!-->' does not close itself", u"a<!-->b-->c<", 0, true, u"a c", u'<'},
        {"NUL ends the input", std::u16string(u"ab\0cd<", 6), 0, true, u"ab", 0},
        {"double-quoted", u"\"x y\" rest", u'"', true, u"x y", u' '},
        {"single-quoted with a double quote", u"'say \"hi\"'>", u'\'', true, u"say \"hi\"", u'>'},
        {"leading white space dropped", u"\"   x\"", u'"', true, u"x", 0},
        {"empty value", u"\"\"/", u'"', true, u"", u'/'},
        {"entities in a value", u"\"&lt;&amp;&quot;\"", u'"', true, u"<&\"", 0},
        {"'<' in a value", u"\"a<b\"", u'"', false, u"a", u'<'},
        {"unclosed value", u"\"abc", u'"', false, u"abc", 0},
    };
    for (const SValueCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CTokenizerRig rig(c.input);
        CXMLTextBuffer value;
        EXPECT_EQ(c.bOk, rig.Tokenizer().ReadValue(&value, c.chQuote));
        EXPECT_EQ(Visible(c.expected), Visible(std::u16string(value.Chars(), size_t(value.Length()))));
        EXPECT_EQ(c.chAfter, rig.Tokenizer().Current());
        EXPECT_EQ(c.chAfter == 0, rig.Tokenizer().AtEnd());
    }
}

struct SNameCase {
    const char* szWhat;
    std::u16string input;
    bool bName;
    std::u16string expected;
    char16_t chAfter;
};

TEST(XMLTokenizerTest, Names) {
    const SNameCase kCases[] = {
        {"ends at white space", u"  name rest", true, u"name", u' '},
        {"ends at '='", u"a=", true, u"a", u'='},
        {"ends at '/'", u"a/>", true, u"a", u'/'},
        {"ends at '>'", u"a>", true, u"a", u'>'},
        {"ends at '?'", u"xml?>", true, u"xml", u'?'},
        {"ends at a quote", u"a\"", true, u"a", u'"'},
        {"ends at '<'", u"a<b", true, u"a", u'<'},
        {"any other character belongs to it", u"ns:a.b-c_Ж😀&;! ", true, u"ns:a.b-c_Ж😀&;!", u' '},
        // No white space in XML 1.0, so no end of a name: the parser refuses such a name.
        {"U+2028 does not end it", u"a\u2028b\u0085 ", true, u"a\u2028b\u0085", u' '},
        {"no name", u"=x", false, u"", u'='},
        {"nothing", u"   ", false, u"", 0},
    };
    for (const SNameCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CTokenizerRig rig(c.input);
        CXMLTextBuffer name;
        bool bFailed = true;
        EXPECT_EQ(c.bName, rig.Tokenizer().ReadName(&name, &bFailed));
        EXPECT_FALSE(bFailed);
        EXPECT_EQ(Utf8(c.expected), Utf8(std::u16string(name.Chars(), size_t(name.Length()))));
        EXPECT_EQ(c.chAfter, rig.Tokenizer().Current());
    }
}

// References, comments and folding that straddle a refill of the 1014-unit window read the same
// as anywhere else.
TEST(XMLTokenizerTest, WindowRefillsDoNotChangeTheText) {
    for (int32_t nPad = 990; nPad < 1040; ++nPad) {
        SCOPED_TRACE(nPad);
        const std::u16string pad(size_t(nPad), u'p');
        const std::u16string input = pad + u"&amp;  x<!--c-->y&#160;&#160;z" + pad + u"&lt;<";
        CTokenizerRig rig(input);
        CXMLTextBuffer value;
        ASSERT_TRUE(rig.Tokenizer().ReadValue(&value, 0));
        const std::u16string expected = pad + u"& x y  z" + pad + u"<";
        EXPECT_TRUE(std::u16string(value.Chars(), size_t(value.Length())) == expected);
        EXPECT_EQ(u'<', rig.Tokenizer().Current());
    }
}

TEST(XMLTokenizerTest, BlockModeRereadsLookAheadInTheSettledCodePage) {
    // Before block mode the look-ahead was read byte by byte (no code page yet); after the code
    // page is set it must be decoded again, or "é" would read as two Latin-1 characters.
    const std::string sBytes = Encode(65001, u"<é>");
    CXMLCharReader reader;
    reader.SetSource(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false);
    CXMLTokenizer tokenizer(&reader);
    tokenizer.Start();
    EXPECT_EQ(u'<', tokenizer.Current());
    EXPECT_FALSE(tokenizer.LookingAt(u"<?xml"));  // reads look-ahead as bytes
    ASSERT_EQ(0, reader.SetCodePage(65001));
    tokenizer.EnterBlockMode();
    tokenizer.Advance();
    EXPECT_EQ(u'é', tokenizer.Current());
    tokenizer.Advance();
    EXPECT_EQ(u'>', tokenizer.Current());
    tokenizer.Advance();
    EXPECT_TRUE(tokenizer.AtEnd());
    tokenizer.Advance();  // nothing moves past the end
    EXPECT_TRUE(tokenizer.AtEnd());
    EXPECT_EQ(0, tokenizer.Current());
}

// ---- the parser: trees --------------------------------------------------------------------------

struct STreeCase {
    const char* szWhat;
    std::u16string document;
    std::string sTree;  // expected tree, or empty when the parse must fail
    const char16_t* pszError;
};

TEST_F(XMLParserTest, Documents) {
    const STreeCase kCases[] = {
        {"empty element", u"<r/>", "r[]", nullptr},
        {"start and end tag", u"<r></r>", "r[]", nullptr},
        {"both quote kinds", u"<r a=\"1\" b='2'/>", "r{a=1,b=2}[]", nullptr},
        {"the other quote inside", u"<r a=\"it's\" b='say \"hi\"'/>", "r{a=it's,b=say \"hi\"}[]", nullptr},
        {"same attribute twice keeps the second", u"<r a=\"x\" a=\"y\"/>", "r{a=y}[]", nullptr},
        {"a child's attribute twice keeps the second, in the first place", u"<r><c a='x' b='1' a='y'/></r>",
         "r[c{a=y,b=1}[]]", nullptr},
        // Past the count from which the element indexes its names, repeated names still replace.
        {"many attributes of a child with repeats", ManyAttributes(20) + u" a3='x' a17='y' a0='z'/></r>",
         "r[c{" + ManyAttributesTree(20, {{0, "z"}, {3, "x"}, {17, "y"}}) + "}[]]", nullptr},
        {"children past the first room of the list", u"<r><a/><b/>t<c/><d/><e/><f/>u<g/></r>",
         "r[a[] b[] 't' c[] d[] e[] f[] 'u' g[]]", nullptr},
        {"empty attribute value", u"<r a=\"\"/>", "r{a=}[]", nullptr},
        {"white space around '=' and in values", u"<r a = \"  x   y \" />", "r{a=x y }[]", nullptr},
        {"attributes without white space between", u"<r a='1'b='2'/>", "r{a=1,b=2}[]", nullptr},
        {"attributes over lines", u"<r\r\n\ta='1'\r\n\tb='2'>\r\n</r>", "r{a=1,b=2}[]", nullptr},
        {"text folds white space", u"<r>  hello \r\n  world  </r>", "r['hello world ']", nullptr},
        {"mixed content", u"<r>a<b/>c</r>", "r['a' b[] 'c']", nullptr},
        {"mixed content with spaces", u"<r>a <b/> c </r>", "r['a ' b[] 'c ']", nullptr},
        {"white space between children makes no text", u"<r>\r\n\t<a/>\r\n\t<b></b>\r\n</r>", "r[a[] b[]]", nullptr},
        {"nested", u"<a><b><c x='1'>t</c></b></a>", "a[b[c{x=1}['t']]]", nullptr},
        {"entities in text", u"<r>&lt;&#160;&#160;&amp;</r>", "r['<  &']", nullptr},
        {"every entity", u"<r>&lt;&gt;&quot;&apos;&amp;&#160;&nbsp;&#13;&#10;&#9;</r>",
         "r['<>\"'&  \\r\\n\\t']", nullptr},
        {"entities in an attribute", u"<r a=\"&lt;&amp;&quot;&#10;\"/>", "r{a=<&\"\\n}[]", nullptr},
        {"unknown and numeric references stay as written", u"<r a=\"&#xD800;&#1114112;&#0;\">&foo; &#65;</r>",
         "r{a=&#xD800;&#1114112;&#0;}['&foo; &#65;']", nullptr},
        {"'>' in values and text", u"<r a=\"x>y\">1>0</r>", "r{a=x>y}['1>0']", nullptr},
        {"comment in text", u"<r>a<!-- c -->b</r>", "r['a b']", nullptr},
        {"comment holding '>' between children", u"<r><!-- a > b --><c/></r>", "r[c[]]", nullptr},
        {"comment at the start", u"<!-- c --><r/>", "r[]", nullptr},
        {"comment after the root's start", u"<r><!--x--></r>", "r[]", nullptr},
        {"non-BMP characters", u"<r😀 a=\"😀\">😀</r😀>", "r😀{a=😀}['😀']", nullptr},
        {"U+2028, U+2029 and U+0085 are no white space", u"<r a=\"\u0085x\u2028\">\u2029a\u2028\u2029\u0085b</r>",
         "r{a=\u0085x\u2028}['\u2029a\u2028\u2029\u0085b']", nullptr},
        {"text after the root is not read", u"<r/>garbage<<<", "r[]", nullptr},
        // A child start tag that ends neither with ">" nor "/>" is dropped; what follows is text.
        {"child without a proper end of its start tag", u"<r><c =/>x</r>", "r['=/>x']", nullptr},
        // Declarations and instructions.
        {"declaration", u"<?xml version=\"1.0\"?><r/>", "r[]", nullptr},
        {"declaration with encoding", u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r/>", "r[]", nullptr},
        {"declaration without version", u"<?xml encoding=\"utf-8\"?><r/>", "", kXMLErrorUnknown},
        {"encoding not in the table", u"<?xml version=\"1.0\" encoding=\"klingon\"?><r/>", "", kXMLErrorUnknown},
        {"instruction before the root", u"<?pi a=\"b\"?><r/>", "r[]", nullptr},
        {"instructions on both sides of the declaration", u"<?xml version='1.0'?><?a b='c'?><r/>", "r[]", nullptr},
        // An instruction's content is anything up to its "?>".
        {"instruction content not attributes", u"<?pi some text?><r/>", "r[]", nullptr},
        {"white space after '<?'", u"<? pi a=\"b\"?><r/>", "", kXMLErrorUnknown},
        {"instruction before a child", u"<r><?pi a=\"1\"?><c/></r>", "r[c[]]", nullptr},
        // Instructions stand wherever XML allows them, whatever they hold, and leave no trace: the
        // children and the text around them are read as if they were not there.
        {"instruction after a child, before the end tag", u"<commands><command id=\"gettime\"/><?note x?></commands>",
         "commands[command{id=gettime}[]]", nullptr},
        {"instruction with data between children", u"<r><a/><?pi some data?><b/></r>", "r[a[] b[]]", nullptr},
        {"instruction inside a text", u"<r>ab<?pi x?>cd</r>", "r['abcd']", nullptr},
        {"instructions inside a text between white space", u"<r>ab <?p?> <?q x?>\n cd</r>", "r['ab cd']", nullptr},
        {"instruction ending a text", u"<r>ab<?pi x?></r>", "r['ab']", nullptr},
        {"instruction holding what would start a comment", u"<r><?pi <!-- x > y?><c/>t<?pi -->?></r>", "r[c[] 't']",
         nullptr},
        {"instruction never closed inside an element", u"<r><?pi x</r>", "", kXMLErrorExpectedCloseTag},
        {"white space after '<?' inside an element", u"<r><? pi?></r>", "", kXMLErrorExpectedCloseTag},
        // "<?xml-stylesheet" is an ordinary instruction, not the declaration, so the text is UTF-8
        // like any text without a declaration.
        {"xml-stylesheet is not the declaration", u"<?xml-stylesheet href=\"s\"?><r>é</r>", "r['é']", nullptr},
        {"document type declaration", u"<!DOCTYPE r><r/>", "r[]", nullptr},
        {"unterminated document type declaration", u"<!DOCTYPE r", "", kXMLErrorUnknown},
        // No CDATA sections: "<![CDATA[" is a markup declaration up to its first '>', and then a
        // start tag must follow.
        {"CDATA before the end tag", u"<r><![CDATA[x]]></r>", "", kXMLErrorExpectedCloseTag},
        {"CDATA before a child", u"<r><![CDATA[x]]><c/></r>", "r[c[]]", nullptr},
        // A comment at the very start ends at its "-->", like every other comment.
        {"comment at the start holding '>'", u"<!-- a > b --><r/>", "r[]", nullptr},
        {"comment at the start never closed", u"<!-- a > b <r/>", "", kXMLErrorUnknown},
        {"CDATA holding an apostrophe before a child", u"<r><![CDATA[it's]]><c/></r>", "r[c[]]", nullptr},
        // A document type is skipped whole: '>' inside its quoted literals and its internal
        // subset, with declarations, quotes and comments of its own, does not end it.
        {"document type with an external id holding '>'", u"<!DOCTYPE r SYSTEM \"r>.dtd\"><r/>", "r[]", nullptr},
        {"document type with an internal subset",
         u"<?xml version='1.0'?>\r\n<!DOCTYPE r [\r\n  <!ELEMENT r (c)*>\r\n"
         u"  <!ATTLIST r a CDATA \"x>y]\">\r\n  <!ENTITY e 'say \"hi\" >'>\r\n"
         u"  <!-- it's a comment > with ] in it -->\r\n  <?pi x?>\r\n]>\r\n<r a='1'><c/></r>",
         "r{a=1}[c[]]", nullptr},
        {"internal subset without white space", u"<!DOCTYPE r[<!ELEMENT r EMPTY>]><r/>", "r[]", nullptr},
        {"document type inside an element", u"<r><!DOCTYPE x [<!ENTITY a 'b>'>]><c/></r>", "r[c[]]", nullptr},
        {"internal subset never closed", u"<!DOCTYPE r [<!ELEMENT r EMPTY>\r\n<r/>", "", kXMLErrorUnknown},
        {"literal never closed", u"<!DOCTYPE r SYSTEM \"r.dtd><r/>", "", kXMLErrorUnknown},
        // '<', white space, then '!' is no declaration, and no writer could put back an element
        // named "!": such a tag is malformed.
        {"'!' after white space as the root", u"<\t!/>", "", kXMLErrorUnknown},
        {"'!' name after white space", u"< !r></ !r>", "", kXMLErrorUnknown},
        {"'!' after white space as a child", u"<r>< !c/></r>", "", kXMLErrorExpectedCloseTag},
        // Inside a name '!' is an ordinary character.
        {"'!' inside names", u"<r! a!='1'/>", "r!{a!=1}[]", nullptr},
    };
    for (const STreeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SParsed parsed = LoadText(c.document);
        if (c.pszError) {
            EXPECT_EQ(XRES_FAIL, parsed.nResult);
            EXPECT_EQ(Utf8(c.pszError), parsed.sError);
        } else {
            EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
            EXPECT_EQ("(null)", parsed.sError);
        }
        if (!c.sTree.empty()) {
            EXPECT_EQ(c.sTree, parsed.sTree);
        }
    }
}

// ---- the parser: every error text ---------------------------------------------------------------

TEST_F(XMLParserTest, ErrorTexts) {
    const STreeCase kCases[] = {
        {"empty source", u"", "", kXMLErrorUnknown},
        {"white space only", u"  \r\n\t ", "", kXMLErrorUnknown},
        {"text before the root", u"hello<r/>", "", kXMLErrorUnknown},
        {"malformed root tag", u"<r a=1/>", "", kXMLErrorUnknown},
        {"root tag without an end", u"<r =>", "", kXMLErrorUnknown},
        {"root name missing", u"<=r/>", "", kXMLErrorUnknown},
        {"'<' in a root attribute", u"<r a=\"<\"/>", "", kXMLErrorUnknown},
        {"unclosed root attribute", u"<r a=\"x/>", "", kXMLErrorUnknown},
        {"input ends inside an element", u"<r>", "", kXMLErrorExpectedCloseTag},
        {"input ends inside a text", u"<r>abc", "", kXMLErrorExpectedCloseTag},
        {"malformed child start tag", u"<r><c d=1/></r>", "", kXMLErrorExpectedCloseTag},
        {"child attribute holding '<'", u"<r><c d=\"1/></r>", "", kXMLErrorExpectedCloseTag},
        {"comment never closed", u"<r><!-- never", "", kXMLErrorExpectedCloseTag},
        {"NUL inside an element", std::u16string(u"<r>a\0b</r>", 10), "", kXMLErrorExpectedCloseTag},
        {"end tag of another element", u"<r><c></r>", "", kXMLErrorNamesNotEqual},
        // Names compare unit by unit whatever the case mode.
        {"end tag differing in case", u"<r></R>", "", kXMLErrorNamesNotEqual},
        {"end tag without a name", u"<r></>", "", kXMLErrorNamesNotEqual},
        {"end tag cut after its name", u"<r></r", "", kXMLErrorExpectedGreater},
        {"end tag with more in it", u"<r></r x>", "", kXMLErrorExpectedGreater},
    };
    for (const STreeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SParsed parsed = LoadText(c.document);
        EXPECT_EQ(XRES_FAIL, parsed.nResult);
        EXPECT_EQ(Utf8(c.pszError), parsed.sError);
    }
}

// ---- the parser: names the writers cannot write back are refused where they are read ----------

struct SNameReadCase {
    const char* szWhat;
    std::string sBytes;
    // The tree when the name is taken; else the error text handed out.
    std::string sExpected;
    bool bTaken;
};

// "<r>" + "a<x/>" nCount times + sTail: a name far past the first window of the tokenizer.
std::string LongLine(int32_t nCount, const std::string& sTail) {
    std::string s = "<r>";
    for (int32_t i = 0; i < nCount; ++i) s += "a<x/>";
    return s + sTail;
}

TEST_F(XMLParserTest, NamesTheWritersCannotWriteAreRefusedWhereTheyAreRead) {
    const std::string kRefused = "ERROR Invalid name: ";
    const SNameReadCase kCases[] = {
        {"a control in a child's name", "<r><x\x01/></r>",
         kRefused + "the element name <x\\x01> at line 1, column 5 holds U+0001, which no XML name holds", false},
        {"a control in an attribute name", "<r a\x02" "b=\"1\"/>",
         kRefused + "the attribute name \"a\\x02b\" at line 1, column 4 holds U+0002, which no XML name holds", false},
        {"a control ending the root's name", "<r\x1f/>",
         kRefused + "the element name <r\\x1F> at line 1, column 2 holds U+001F, which no XML name holds", false},
        {"a control first in the root's name", "<\x01r/>",
         kRefused + "the element name <\\x01r> at line 1, column 2 holds U+0001, which no XML name holds", false},
        {"DEL is no control XML refuses", "<\x7fr>t</\x7fr>", "\x7fr['t']", true},
        {"U+FFFE in a name", "<r><x\xef\xbf\xbey/></r>",
         kRefused + "the element name <x\\uFFFEy> at line 1, column 5 holds U+FFFE, which no XML name holds", false},
        {"U+FFFF in an attribute name", "<r>\n <x\n  a\xef\xbf\xbf='1'/></r>",
         kRefused + "the attribute name \"a\\uFFFF\" at line 3, column 3 holds U+FFFF, which no XML name holds", false},
        {"bytes that are no UTF-8, then a control", "<a><b><c d=\"2\">x</c></b><ZZZZ\xff\xff\xff\x01ZZZZe/></a>",
         kRefused + "the element name <ZZZZ\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\x01ZZZZe> at line 1, column 26 holds "
                    "U+0001, which no XML name holds",
         false},
        {"a name far into the text", LongLine(1207, "a<x\x01\x02/>a</r>"),
         kRefused + "the element name <x\\x01\\x02> at line 1, column 6041 holds U+0001, which no XML name holds", false},
        {"U+0085 in an element name", "<r><a\xc2\x85/></r>",
         kRefused + "the element name <a\xc2\x85> at line 1, column 5 holds U+0085, which no XML name holds", false},
        {"U+2028 in an attribute name", "<r a\xe2\x80\xa8" "b=\"1\"/>",
         kRefused + "the attribute name \"a\xe2\x80\xa8" "b\" at line 1, column 4 holds U+2028, which no XML name holds",
         false},
        {"U+2029 after an element name", "<r\xe2\x80\xa9/>",
         kRefused + "the element name <r\xe2\x80\xa9> at line 1, column 2 holds U+2029, which no XML name holds", false},
        {"a lone surrogate in a UTF-16 name", kMarkUtf16LE + std::string("<\0r\0\x00\xd8/\0>\0", 10),
         kRefused + "the element name <r\\uD800> at line 1, column 2 holds U+D800, which no XML name holds", false},
        // What the writers write, the parser takes.
        {"letters of any script", "<r\xc3\xa9 \xd0\x96=\"1\"><\xe6\x97\xa5 x.y-z_1:2='3'/></r\xc3\xa9>",
         "r\xc3\xa9{\xd0\x96=1}[\xe6\x97\xa5{x.y-z_1:2=3}[]]", true},
        {"characters outside the basic plane", "<r\xf0\x9f\x98\x80 a\xf0\x9f\x98\x80='1'/>",
         "r\xf0\x9f\x98\x80{a\xf0\x9f\x98\x80=1}[]", true},
        {"bytes that are no UTF-8 read as U+FFFD", "<r\xff a\xfe='1'/>", "r\xEF\xBF\xBD{a\xEF\xBF\xBD=1}[]", true},
        {"'!' inside names", "<r! a!='1'/>", "r!{a!=1}[]", true},
        {"a settings index", "<index><value name=\"port\" type=\"int\">8080</value><node name=\"a b\" folder=\"x\"/></index>",
         "index[value{name=port,type=int}['8080'] node{name=a b,folder=x}[]]", true},
    };
    for (const SNameReadCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const SParsed parsed = LoadBytes(c.sBytes, 4096);
        if (!c.bTaken) {
            EXPECT_EQ(XRES_FAIL, parsed.nResult);
            EXPECT_EQ(c.sExpected, parsed.sError);
            // A strict parse refuses it in the same words.
            CXMLStrictParseScope strict;
            TRef<IOrlimXMLTag> pTag = NewTag();
            CXMLParser parser;
            TRef<IWideString> pError;
            EXPECT_EQ(XRES_FAIL, parser.ParseBytes(reinterpret_cast<const uint8_t*>(c.sBytes.data()),
                                                   int32_t(c.sBytes.size()), false, pTag.Get(), pError.Receive()));
            EXPECT_EQ(c.sExpected, Utf8(Chars(pError.Get())));
            EXPECT_TRUE(strict.HasRefused());
            continue;
        }
        EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
        EXPECT_EQ(c.sExpected, parsed.sTree);
        // And the writers write it back, to the same tree.
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<ISourceStream> pSource = Source(c.sBytes, 4096);
        ASSERT_EQ(XRES_OK, LoadInto(pTag.Get(), pSource.Get()).nResult);
        TRef<IOrlimDataBuffer> pBuffer;
        ASSERT_TRUE(CreateInstanceById(pBuffer));
        ASSERT_GE(pTag->Save(QueryAs<IDestStream>(pBuffer.Get()), 65001, EXMLWriteMode_Normal), 0);
        SConstByteSpan span{};
        pBuffer->GetConstSpan(&span);
        const SParsed again = LoadBytes(std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize)), 4096);
        EXPECT_EQ(XRES_OK, again.nResult) << again.sError;
        EXPECT_EQ(parsed.sTree, again.sTree);
    }
}

// Where names are forgiven (the agent's own stores), a name no XML holds costs only its element
// (with what it holds) or its attribute; the root keeps what it holds without its name. Each part
// left out is noted with its place; a strict scope nearer the parse still refuses.
TEST_F(XMLParserTest, ForgivenNamesCostOnlyWhatTheyName) {
    const struct {
        const char* szWhat;
        std::string sBytes;
        std::string sTree;
        std::string sNoted;
    } kCases[] = {
        {"a control in a child's name", "<r><a/><x\x01 k='v'><in/>t</x\x01><b/></r>", "r[a[] b[]]",
         "the element name <x\\x01> at line 1, column 9 holds U+0001, which no XML name holds: the element is left out "
         "with what it holds"},
        {"a control in an attribute name", "<r a='1' b\x02" "c='2' d='3'/>", "r{a=1,d=3}[]",
         "the attribute name \"b\\x02c\" at line 1, column 10 holds U+0002, which no XML name holds: the attribute is "
         "left out"},
        {"a control in the root's name", "<r\x1f a='1'><c/></r\x1f>", "{a=1}[c[]]",
         "the element name <r\\x1F> at line 1, column 2 holds U+001F, which no XML name holds: the root element is read "
         "without its name"},
        {"an empty child with a damaged name", "<r><x\x01/><y/></r>", "r[y[]]", "the element name <x\\x01>"},
        {"damage inside damage", "<r><x\x01><y\x02/></x\x01></r>", "r[]", "the element name <x\\x01>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        {
            CXMLNameForgivingScope forgiving;
            const SParsed parsed = LoadBytes(c.sBytes, 4096);
            EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
            EXPECT_EQ(c.sTree, parsed.sTree);
            ASSERT_FALSE(forgiving.Skipped().empty());
            const std::u16string& sFirst = forgiving.Skipped().front();
            EXPECT_NE(std::string::npos, Utf8(sFirst).find(c.sNoted)) << Utf8(sFirst);
            // A strict scope nearer the parse refuses all the same.
            CXMLStrictParseScope strict;
            EXPECT_EQ(XRES_FAIL, LoadBytes(c.sBytes, 4096).nResult);
            EXPECT_TRUE(strict.HasRefused());
        }
        // Without the scope the parse fails, as for every other caller.
        EXPECT_EQ(XRES_FAIL, LoadBytes(c.sBytes, 4096).nResult);
    }
}

// In the agent's own files the tabs the writers put between a text and the next tag are no part of
// the text; a SPACE the text itself ends with stays. Elsewhere the run reads as a SPACE, as always.
TEST_F(XMLParserTest, WritersLayoutAfterATextIsNotReadInTheAgentsOwnFiles) {
    const struct {
        std::string sBytes;
        std::string sOwn;    // under the scope
        std::string sOther;  // without it
    } kCases[] = {
        {"<r>\r\n\ta\t\t<b/>\r\nx&#9;\t</r>", "r['a' b[] 'x\\t']", "r['a ' b[] 'x\\t ']"},
        {"<r>a \t\t<b/>x \t</r>", "r['a ' b[] 'x ']", "r['a ' b[] 'x ']"},
        {"<r>a\r\n</r>", "r['a']", "r['a ']"},
        {"<r>a  b\t</r>", "r['a b']", "r['a b ']"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.sBytes);
        {
            CXMLNameForgivingScope own;
            const SParsed parsed = LoadBytes(c.sBytes, 4096);
            EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
            EXPECT_EQ(c.sOwn, parsed.sTree);
        }
        const SParsed parsed = LoadBytes(c.sBytes, 4096);
        EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
        EXPECT_EQ(c.sOther, parsed.sTree);
    }
}

TEST_F(XMLParserTest, LoadOfTheElementIsTheParser) {
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<IWideString> pError;
    TRef<ISourceStream> pSource = Source("<r a='1'>t</r>");
    ASSERT_EQ(XRES_OK, pTag->Load(pSource.Get(), pError.Receive()));
    EXPECT_FALSE(pError);
    EXPECT_EQ("r{a=1}['t']", XMLTreeText(pTag.Get()));
    TRef<ISourceStream> pBad = Source("<r>");
    EXPECT_EQ(XRES_FAIL, pTag->Load(pBad.Get(), pError.Receive()));
    EXPECT_EQ(Utf8(kXMLErrorExpectedCloseTag), Utf8(Chars(pError.Get())));
    EXPECT_EQ(XRES_FAIL, pTag->Load(nullptr, pError.Receive()));
    EXPECT_EQ("Source is NULL", Utf8(Chars(pError.Get())));
}

// One parse makes one string per distinct name: the elements and attributes of one name share it,
// and a name that differs only in case gets its own.
TEST_F(XMLParserTest, OneParseSharesOneStringPerName) {
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<IWideString> pError;
    TRef<ISourceStream> pSource = Source("<r><i n='1'/><i n='2'/><I n='3'/></r>");
    ASSERT_EQ(XRES_OK, pTag->Load(pSource.Get(), pError.Receive()));
    EXPECT_EQ("r[i{n=1}[] i{n=2}[] I{n=3}[]]", XMLTreeText(pTag.Get()));
    std::vector<TRef<IWideString>> names;
    std::vector<TRef<IObject>> attributeNames;
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pChildren->Current());
        ASSERT_NE(pChild, nullptr);
        TRef<IWideString> pName;
        pChild->GetName(pName.Receive());
        names.push_back(pName);
        TRef<IOrlimSmartArray> pAttributes;
        pChild->GetAttributeNames(pAttributes.Receive());
        ASSERT_TRUE(pAttributes);
        attributeNames.push_back(pAttributes->At(0));
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].Get(), names[1].Get());
    EXPECT_NE(names[0].Get(), names[2].Get());
    EXPECT_EQ(attributeNames[0].Get(), attributeNames[1].Get());
    EXPECT_EQ(attributeNames[1].Get(), attributeNames[2].Get());
}

TEST_F(XMLParserTest, NullSourceAndNullTarget) {
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<IWideString> pError;
    EXPECT_EQ(XRES_FAIL, LoadXMLTag(pTag.Get(), nullptr, pError.Receive()));
    EXPECT_EQ("Source is NULL", Utf8(Chars(pError.Get())));
    EXPECT_EQ(XRES_FAIL, LoadXMLTag(pTag.Get(), nullptr, nullptr));  // no text asked for

    TRef<ISourceStream> pSource = Source("<r/>");
    EXPECT_EQ(XRES_FAIL, LoadXMLTag(nullptr, pSource.Get(), pError.Receive()));
    EXPECT_TRUE(pError);
}

// An element whose Add fails, standing in for a target that refuses children.
class CRefusingTag final : public TObject<IOrlimXMLTag> {
public:
    CRefusingTag() : m_pInner(NewTag()) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_OrlimXMLTag || nId == IID_Object) return Iface<IOrlimXMLTag>();
        // The attribute parts are the inner element's; the parser only calls them.
        if (nId == IID_XMLAttributeWriter || nId == IID_XMLAttributeReader) return m_pInner->QueryInterface(nId);
        return nullptr;
    }
    int32_t Add(IObject*) override { return XRES_FAIL; }
    int32_t SetName(IWideString* p) override { return m_pInner->SetName(p); }
    void GetName(IWideString** pp) override { m_pInner->GetName(pp); }
    void Clone(IOrlimSmartList** pp) override { *pp = nullptr; }
    int32_t SetText(IWideString*) override { return XRES_NOTIMPL; }
    void GetText(IWideString** pp) override { *pp = nullptr; }
    int32_t SetAttributeArray(IWideString*, IOrlimSmartArray*, int32_t) override { return XRES_NOTIMPL; }
    void GetAttributeArray(IOrlimSmartArray** pp, IWideString*, int32_t) override { *pp = nullptr; }
    int32_t GetAttributeIntByString(IWideString*) override { return -1; }
    int32_t GetAttributeInt(const char16_t*) override { return -1; }
    int64_t GetAttributeInt64ByString(IWideString*) override { return -1; }
    int64_t GetAttributeInt64(const char16_t*) override { return -1; }
    int32_t RemoveAttribute(IWideString*) override { return XRES_NOTIMPL; }
    void GetAttributeNames(IOrlimSmartArray** pp) override { m_pInner->GetAttributeNames(pp); }
    void FindChildTag(IOrlimXMLTag** pp, IWideString*) override { *pp = nullptr; }
    void GetChildTagEnumerator(IEnumerator** pp) override { *pp = nullptr; }
    int32_t Load(ISourceStream*, IWideString**) override { return XRES_NOTIMPL; }
    int32_t Save(IDestStream*, int32_t, int32_t) override { return XRES_NOTIMPL; }
    int32_t Write(IStringToStream*, int32_t, int32_t) override { return XRES_NOTIMPL; }
    int32_t SetCaseSensitive(bool) override { return XRES_OK; }
    int32_t Count() override { return 0; }
    void GetEnumerator(IEnumerator** pp) override { *pp = nullptr; }
    int32_t AddAll(IEnumerator*) override { return XRES_NOTIMPL; }
    int32_t RemoveMatching(IObject*, IComparator*) override { return XRES_NOTIMPL; }
    int32_t Clear() override { return XRES_OK; }
    int32_t Insert(IObject*, IObject*) override { return XRES_NOTIMPL; }
    void PeekFirst(IObject** pp) override { *pp = nullptr; }
    void PopFirst(IObject** pp) override { *pp = nullptr; }
    void PeekLast(IObject** pp) override { *pp = nullptr; }
    void PopLast(IObject** pp) override { *pp = nullptr; }

private:
    TRef<IOrlimXMLTag> m_pInner;
};

TEST_F(XMLParserTest, AppendFailuresHaveTheirOwnTexts) {
    struct SCase {
        const char* szWhat;
        const char* szDocument;
        const char16_t* pszError;
    };
    const SCase kCases[] = {
        {"child element refused", "<r><c/></r>", kXMLErrorAdd},
        {"text node refused", "<r>text</r>", kXMLErrorAddText},
        // A child dropped for its malformed start tag is never added, so nothing fails.
        {"dropped child adds nothing", "<r><c </r>", nullptr},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag(new CRefusingTag());
        TRef<ISourceStream> pSource = Source(c.szDocument);
        const SParsed parsed = LoadInto(pTag.Get(), pSource.Get());
        if (c.pszError) {
            EXPECT_EQ(XRES_FAIL, parsed.nResult);
            EXPECT_EQ(Utf8(c.pszError), parsed.sError);
        } else {
            EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
        }
    }
}

// A text node that refuses its text, bound in place of the real one for one test.
class CRefusingText final : public TObject<IOrlimXMLText, TClassInfo<IID_OrlimXMLText, 0, 233>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_OrlimXMLText || nId == IID_Object) return Iface<IOrlimXMLText>();
        return ClassInfoFor(nId);
    }
    int32_t SetText(IWideString*) override { return XRES_FAIL; }
    void GetText(IWideString** pp) override { *pp = nullptr; }
};

// Binds another constructor to a row for one scope and puts the old one back on every path.
class CBindingSwap {
public:
    CBindingSwap(InterfaceId nId, PfnCreateClass pfnCreate) : m_nId(nId), m_pfnOld(FindClassConstructor(nId, 0)) {
        EXPECT_TRUE(BindClassConstructor(nId, 0, pfnCreate));
    }
    ~CBindingSwap() { (void)BindClassConstructor(m_nId, 0, m_pfnOld); }
    CBindingSwap(const CBindingSwap&) = delete;
    CBindingSwap& operator=(const CBindingSwap&) = delete;

private:
    InterfaceId m_nId;
    PfnCreateClass m_pfnOld;
};

TEST_F(XMLParserTest, TextNodeRefusingItsText) {
    SParsed parsed;
    {
        CBindingSwap swap(IID_OrlimXMLText, ConstructClass<CRefusingText>);
        parsed = LoadText(u"<r>text</r>");
    }
    EXPECT_EQ(XRES_FAIL, parsed.nResult);
    EXPECT_EQ(Utf8(kXMLErrorSetText), parsed.sError);
}

// ---- the parser: nesting, long runs, truncation --------------------------------------------------

std::u16string Nested(int32_t nDepth) {
    std::u16string s;
    for (int32_t i = 0; i < nDepth; ++i) s += u"<e>";
    for (int32_t i = 0; i < nDepth; ++i) s += u"</e>";
    return s;
}

TEST_F(XMLParserTest, NestingIsBoundedWithItsOwnError) {
    struct SCase {
        int32_t nDepth;
        bool bOk;
    };
    const SCase kCases[] = {{1, true}, {255, true}, {kXMLParseMaxDepth, true}, {kXMLParseMaxDepth + 1, false},
                            // Far past the limit: fails at once instead of running the stack out.
                            {200000, false}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nDepth);
        const SParsed parsed = LoadText(Nested(c.nDepth));
        if (c.bOk) {
            EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
        } else {
            EXPECT_EQ(XRES_FAIL, parsed.nResult);
            EXPECT_EQ(Utf8(kXMLErrorTooDeep), parsed.sError);
        }
    }
    // The deepest tree the parser accepts is one the element can still write and clone.
    static_assert(kXMLParseMaxDepth <= kXMLTreeMaxDepth + 1);
    {
        TRef<IOrlimXMLTag> pDeep = NewTag();
        TRef<ISourceStream> pSource = Source(Encode(65001, Nested(kXMLParseMaxDepth)), 4096);
        ASSERT_EQ(XRES_OK, LoadInto(pDeep.Get(), pSource.Get()).nResult);
        TRef<IOrlimDataBuffer> pBuffer;
        ASSERT_TRUE(CreateInstanceById(pBuffer));
        EXPECT_GE(pDeep->Save(QueryAs<IDestStream>(pBuffer.Get()), 65001, EXMLWriteMode_Normal), 0);
        TRef<IOrlimSmartList> pCopy;
        pDeep->Clone(pCopy.Receive());
        EXPECT_TRUE(pCopy);
    }
    // Empty elements count as a level too.
    const SParsed parsed = LoadText(Nested(kXMLParseMaxDepth).insert(size_t(3 * kXMLParseMaxDepth), u"<x/>"));
    EXPECT_EQ(XRES_FAIL, parsed.nResult);
    EXPECT_EQ(Utf8(kXMLErrorTooDeep), parsed.sError);
}

// A start tag "<r a0='v' a1='v' ... />" with nCount attributes named from nFirst on (names
// repeat once they pass nDistinct), optionally inside a root "<d>".
std::string ManyAttributes(int32_t nCount, int32_t nDistinct, const char* szValue, bool bAsChild = false) {
    std::string s = bAsChild ? "<d><r" : "<r";
    s.reserve(size_t(nCount) * 14 + 16);
    for (int32_t i = 0; i < nCount; ++i) {
        s += " a" + std::to_string(i % nDistinct) + "='" + szValue + "'";
    }
    s += bAsChild ? "/></d>" : "/>";
    return s;
}

// Parses the bytes into a new element; the seconds it took, and the element.
double TimedParse(const std::string& sBytes, TRef<IOrlimXMLTag>& rTag, int32_t& rResult) {
    rTag = NewTag();
    TRef<IWideString> pError;
    CXMLParser parser;
    const auto tStart = std::chrono::steady_clock::now();
    rResult = parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), false,
                                rTag.Get(), pError.Receive());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
}

int32_t AttributeCount(IOrlimXMLTag* pTag) {
    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    return pNames ? pNames->Count() : 0;
}

std::string AttributeText(IOrlimXMLTag* pTag, const char16_t* szName) {
    TRef<IWideString> pValue;
    pTag->AttributeReader()->GetAttribute(pValue.Receive(), Str(szName).Get());
    return pValue ? Utf8(Chars(pValue.Get())) : "(none)";
}

// An element's attributes cost time in proportion to their number: eight times the attributes
// take about eight times as long. Each attribute used to be checked against all earlier ones, so
// eight times the attributes took sixty-four times as long (seconds at these sizes). The bound
// leaves room for a loaded machine while still telling a square from a line.
TEST_F(XMLParserTest, ManyAttributesParseInLinearTime) {
    const std::string small = ManyAttributes(10000, 10000, "v");
    const std::string large = ManyAttributes(80000, 80000, "v");
    double tSmall = 1e9;
    double tLarge = 1e9;
    // The best of a few runs, so that a pause of the machine does not decide.
    for (int32_t nRun = 0; nRun < 3; ++nRun) {
        TRef<IOrlimXMLTag> pTag;
        int32_t nResult = 0;
        tSmall = std::min(tSmall, TimedParse(small, pTag, nResult));
        ASSERT_EQ(XRES_OK, nResult);
        ASSERT_EQ(10000, AttributeCount(pTag.Get()));
        tLarge = std::min(tLarge, TimedParse(large, pTag, nResult));
        ASSERT_EQ(XRES_OK, nResult);
        ASSERT_EQ(80000, AttributeCount(pTag.Get()));
        EXPECT_EQ("v", AttributeText(pTag.Get(), u"a0"));
        EXPECT_EQ("v", AttributeText(pTag.Get(), u"a79999"));
        EXPECT_EQ("(none)", AttributeText(pTag.Get(), u"a80000"));
    }
    // Below a few milliseconds the clock's grain and the machine's noise dominate.
    const double tFloor = std::max(tSmall, 0.005);
    EXPECT_LT(tLarge, 24 * tFloor) << "10k attributes: " << tSmall << " s, 80k: " << tLarge << " s";
    EXPECT_LT(tLarge, 120.0);  // a guard against a hang, generous for sanitizer builds
}

// Repeated names keep the last value at the place of their first writing, also when there are
// many of them, and the limit counts what a tag writes, repeats included.
TEST_F(XMLParserTest, AttributeLimitAndRepeatedNames) {
    {
        TRef<IOrlimXMLTag> pTag;
        int32_t nResult = 0;
        (void)TimedParse(ManyAttributes(40000, 20000, "w"), pTag, nResult);
        ASSERT_EQ(XRES_OK, nResult);
        EXPECT_EQ(20000, AttributeCount(pTag.Get()));
        TRef<IOrlimSmartArray> pNames;
        pTag->GetAttributeNames(pNames.Receive());
        ASSERT_TRUE(pNames);
        EXPECT_EQ("a19999", Utf8(Chars(QueryAs<IWideString>(pNames->At(19999).Get()))));
    }
    {
        // The second writing of each name replaces the first.
        std::string s = "<r";
        for (int32_t i = 0; i < 3000; ++i) s += " a" + std::to_string(i) + "='1'";
        for (int32_t i = 0; i < 3000; ++i) s += " a" + std::to_string(i) + "='2'";
        s += "/>";
        const SParsed parsed = LoadBytes(s, 4096);
        ASSERT_EQ(XRES_OK, parsed.nResult);
        EXPECT_EQ(std::string::npos, parsed.sTree.find("=1"));
        EXPECT_NE(std::string::npos, parsed.sTree.find("{a0=2,a1=2,"));
    }
    struct SCase {
        const char* szWhat;
        int32_t nCount;
        int32_t nDistinct;
        bool bAsChild;
        bool bOk;
    };
    const SCase kCases[] = {
        {"root at the limit", kXMLParseMaxAttributes, kXMLParseMaxAttributes, false, true},
        {"root one past the limit", kXMLParseMaxAttributes + 1, kXMLParseMaxAttributes + 1, false, false},
        {"child one past the limit", kXMLParseMaxAttributes + 1, kXMLParseMaxAttributes + 1, true, false},
        // Repeats are written too: a tag cannot run on forever by naming one attribute again.
        {"one name past the limit", kXMLParseMaxAttributes + 1, 1, false, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sBytes = ManyAttributes(c.nCount, c.nDistinct, "x", c.bAsChild);
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        CXMLParser parser;
        const int32_t nResult = parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()),
                                                  int32_t(sBytes.size()), false, pTag.Get(), pError.Receive());
        if (c.bOk) {
            EXPECT_EQ(XRES_OK, nResult);
            EXPECT_EQ(c.nDistinct, AttributeCount(pTag.Get()));
        } else {
            EXPECT_EQ(XRES_FAIL, nResult);
            EXPECT_EQ(Utf8(kXMLErrorTooManyAttributes), Utf8(Chars(pError.Get())));
        }
    }
}

TEST_F(XMLParserTest, LongRunsOfDeclarationsAndInstructionsDoNotRecurse) {
    std::u16string declarations;
    std::u16string instructions;
    for (int32_t i = 0; i < 100000; ++i) {
        declarations += u"<!x>";
        instructions += u"<?p a='1'?>";
    }
    EXPECT_EQ("r[]", LoadText(declarations + u"<r/>").sTree);
    EXPECT_EQ("r[]", LoadText(u"<?xml version='1.0'?>" + instructions + u"<r/>").sTree);
    EXPECT_EQ("r[c[]]", LoadText(u"<r>" + declarations + u"<c/></r>").sTree);
}

TEST_F(XMLParserTest, EveryTruncationFailsWithAnError) {
    const std::u16string document =
        u"<?xml version=\"1.0\"?>\r\n<r a='1'><!-- c --><b x=\"&amp;\">t&lt;é😀</b><c/>tail</r>";
    const std::string kForms[] = {Encode(65001, document), kMarkUtf8 + Encode(65001, document),
                                  kMarkUtf16LE + Encode(1200, document), kMarkUtf16BE + Encode(1201, document)};
    for (const std::string& sFull : kForms) {
        SCOPED_TRACE(sFull.size());
        const SParsed full = LoadBytes(sFull);
        ASSERT_EQ(XRES_OK, full.nResult) << full.sError;
        EXPECT_EQ("r{a=1}[b{x=&}['t<é😀'] c[] 'tail']", full.sTree);
        for (size_t n = 0; n < sFull.size(); ++n) {
            SCOPED_TRACE(n);
            const SParsed cut = LoadBytes(sFull.substr(0, n));
            EXPECT_EQ(XRES_FAIL, cut.nResult);
            EXPECT_NE("(null)", cut.sError);
            EXPECT_NE("", cut.sError);
        }
    }
}

// ---- the parser: encodings ----------------------------------------------------------------------

struct SEncodingCase {
    const char* szWhat;
    std::string sBytes;
    bool bOk;
    std::string sTree;
};

TEST_F(XMLParserTest, Encodings) {
    const std::u16string body = u"<корень a=\"значение é\">Жизнь € 😀</корень>";
    const std::string sTree = Utf8(u"корень{a=значение é}['Жизнь € 😀']");
    // Letters both Cyrillic pages hold.
    const std::u16string body1251 = u"<корень a=\"значение\">Жизнь ё</корень>";
    const std::string sTree1251 = Utf8(u"корень{a=значение}['Жизнь ё']");
    auto Declared = [](const char16_t* pszName) {
        return std::u16string(u"<?xml version=\"1.0\" encoding=\"") + pszName + u"\"?>\r\n";
    };
    const SEncodingCase kCases[] = {
        {"UTF-8 without mark or declaration", Encode(65001, body), true, sTree},
        {"UTF-8 with mark", kMarkUtf8 + Encode(65001, body), true, sTree},
        {"UTF-8 declared", Encode(65001, Declared(u"utf-8") + body), true, sTree},
        {"UTF-8 with mark and declaration", kMarkUtf8 + Encode(65001, Declared(u"UTF-8") + body), true, sTree},
        {"UTF-8 declaration without encoding", Encode(65001, u"<?xml version=\"1.0\"?>" + body), true, sTree},
        {"UTF-16 little-endian with mark", kMarkUtf16LE + Encode(1200, body), true, sTree},
        {"UTF-16 little-endian with mark, declared", kMarkUtf16LE + Encode(1200, Declared(u"utf-16") + body), true,
         sTree},
        {"UTF-16 big-endian with mark", kMarkUtf16BE + Encode(1201, body), true, sTree},
        // Both UTF-16 forms are accepted for each other.
        {"UTF-16 big-endian declared as utf-16", kMarkUtf16BE + Encode(1201, Declared(u"utf-16") + body), true,
         sTree},
        {"UTF-16 little-endian declared as utf-16BE", kMarkUtf16LE + Encode(1200, Declared(u"utf-16BE") + body),
         true, sTree},
        {"UTF-32 little-endian with mark", kMarkUtf32LE + Encode(12000, body), true, sTree},
        {"UTF-32 big-endian with mark, declared UTF-32", kMarkUtf32BE + Encode(12001, Declared(u"UTF-32") + body), true,
         sTree},
        // UTF-32 without a mark: the byte order of the first '<' tells it, and the declaration must
        // agree, as with a mark.
        {"UTF-32 little-endian without mark", Encode(12000, body), true, sTree},
        {"UTF-32 big-endian without mark", Encode(12001, body), true, sTree},
        {"UTF-32 little-endian without mark, declared utf-32", Encode(12000, Declared(u"utf-32") + body), true, sTree},
        {"UTF-32 little-endian without mark, declared UTF-32LE", Encode(12000, Declared(u"UTF-32LE") + body), true,
         sTree},
        {"UTF-32 big-endian without mark, declared utf-32be", Encode(12001, Declared(u"utf-32be") + body), true, sTree},
        {"UTF-32 little-endian without mark, declared UTF-32BE", Encode(12000, Declared(u"UTF-32BE") + body), false,
         ""},
        {"UTF-32 big-endian without mark, declared utf-8", Encode(12001, Declared(u"utf-8") + body), false, ""},
        {"UTF-32 big-endian without mark, declared utf-16", Encode(12001, Declared(u"utf-16") + body), false, ""},
        {"windows-1251 declared", Encode(1251, Declared(u"windows-1251") + body1251), true, sTree1251},
        {"windows-1251 declared in capitals", Encode(1251, Declared(u"Windows-1251") + body1251), true, sTree1251},
        {"KOI8-R declared", Encode(20866, Declared(u"koi-8r") + body1251), true, sTree1251},
        {"ISO 8859-2 declared", Encode(28592, Declared(u"iso_8859-2") + u"<r>Łódź</r>"), true, Utf8(u"r['Łódź']")},
        // Documents name ISO 8859-1 in several spellings; each reads the same bytes.
        {"ISO 8859-1 declared as ISO-8859-1", Encode(1252, Declared(u"ISO-8859-1") + u"<r>café</r>"), true,
         Utf8(u"r['café']")},
        {"ISO 8859-1 declared as iso8859-1", Encode(1252, Declared(u"iso8859-1") + u"<r>café</r>"), true,
         Utf8(u"r['café']")},
        {"ISO 8859-2 declared as iso-8859-2", Encode(28592, Declared(u"iso-8859-2") + u"<r>Łódź</r>"), true,
         Utf8(u"r['Łódź']")},
        // A mark and a declaration that disagree fail.
        {"UTF-8 mark declared windows-1251", kMarkUtf8 + Encode(65001, Declared(u"windows-1251") + body), false,
         ""},
        {"UTF-16 mark declared utf-8", kMarkUtf16LE + Encode(1200, Declared(u"utf-8") + body), false, ""},
        // Without a mark, UTF-16 is not guessed for a plain source: the first NUL ends the text.
        {"UTF-16 without mark", Encode(1200, body), false, ""},
        {"UTF-16 big-endian without mark", Encode(1201, body), false, ""},
        {"UTF-16 little-endian without mark, declared", Encode(1200, Declared(u"utf-16") + body), false, ""},
    };
    for (const SEncodingCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        for (int32_t nChunk : {1, 3, 4096}) {
            SCOPED_TRACE(nChunk);
            const SParsed parsed = LoadBytes(c.sBytes, nChunk);
            if (c.bOk) {
                EXPECT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
                EXPECT_EQ(c.sTree, parsed.sTree);
            } else {
                EXPECT_EQ(XRES_FAIL, parsed.nResult);
                EXPECT_EQ(Utf8(kXMLErrorUnknown), parsed.sError);
            }
        }
    }
}

// A long UTF-8 text with multi-byte characters everywhere: the decoder's runs and the window's
// refills cut it at every kind of place.
TEST_F(XMLParserTest, LongTextsSurviveEveryCut) {
    std::u16string text;
    for (int32_t i = 0; i < 30000; ++i) text += (i % 4 == 0) ? u"é" : (i % 4 == 1) ? u"😀" : (i % 4 == 2) ? u"€" : u"a";
    for (const std::string& sMark : {std::string(), kMarkUtf8}) {
        const SParsed parsed = LoadBytes(sMark + Encode(65001, u"<r a=\"" + text + u"\">" + text + u"</r>"), 4096);
        ASSERT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
        EXPECT_TRUE(parsed.sTree == "r{a=" + Utf8(text) + "}['" + Utf8(text) + "']");
    }
}

TEST_F(XMLParserTest, GuessForSourcesThatCanStepBack) {
    const std::string sBytes = Encode(1200, u"<?xml version=\"1.0\"?><r a='é'/>");
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<IWideString> pError;
    CXMLParser parser;
    TRef<ISourceStream> pBackBuffered = Source(sBytes, 5, false, true);
    ASSERT_EQ(XRES_OK, parser.Parse(pBackBuffered.Get(), pTag.Get(), pError.Receive()));
    EXPECT_EQ("r{a=é}[]", XMLTreeText(pTag.Get()));
    // Load reads into a data buffer first, which cannot be stepped back that way: no guess.
    TRef<ISourceStream> pAgain = Source(sBytes, 5, false, true);
    EXPECT_EQ(XRES_FAIL, LoadInto(NewTag().Get(), pAgain.Get()).nResult);
}

// ---- the parser: sources and targets ------------------------------------------------------------

TEST_F(XMLParserTest, ReadErrorParsesWhatWasRead) {
    TRef<ISourceStream> pComplete = Source("<r a='1'/>", 3, true);
    const SParsed complete = LoadInto(NewTag().Get(), pComplete.Get());
    EXPECT_EQ(XRES_OK, complete.nResult);
    EXPECT_EQ("r{a=1}[]", complete.sTree);
    TRef<ISourceStream> pCut = Source("<r><c/>", 3, true);
    const SParsed cut = LoadInto(NewTag().Get(), pCut.Get());
    EXPECT_EQ(XRES_FAIL, cut.nResult);
    EXPECT_EQ(Utf8(kXMLErrorExpectedCloseTag), cut.sError);
    // What was read before the failure stays in the target.
    EXPECT_EQ("r[c[]]", cut.sTree);
}

TEST_F(XMLParserTest, LoadingIntoAFilledElementAddsToIt) {
    TRef<IOrlimXMLTag> pTag = NewTag();
    ASSERT_EQ(XRES_OK, pTag->SetName(Str(u"old").Get()));
    ASSERT_EQ(XMLATTR_ADDED, pTag->AttributeWriter()->SetAttribute(Str(u"a").Get(), Str(u"1").Get()));
    ASSERT_EQ(XMLATTR_ADDED, pTag->AttributeWriter()->SetAttribute(Str(u"b").Get(), Str(u"2").Get()));
    TRef<IOrlimXMLTag> pChild = NewTag();
    ASSERT_EQ(XRES_OK, pChild->SetName(Str(u"first").Get()));
    ASSERT_EQ(XRES_OK, pTag->Add(pChild.Get()));
    TRef<ISourceStream> pSource = Source("<new b='3' c='4'><second/></new>");
    const SParsed parsed = LoadInto(pTag.Get(), pSource.Get());
    ASSERT_EQ(XRES_OK, parsed.nResult);
    EXPECT_EQ("new{a=1,b=3,c=4}[first[] second[]]", parsed.sTree);
}

TEST_F(XMLParserTest, DataBufferIsParsedInPlaceFromItsPosition) {
    TRef<IOrlimDataBuffer> pBuffer;
    ASSERT_TRUE(CreateInstanceById(pBuffer));
    const std::string sBytes = "junk<r/>";
    ASSERT_EQ(XRES_OK, pBuffer->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()),
                                                       int32_t(sBytes.size())}));
    int32_t nGot = 0;
    ASSERT_EQ(XRES_OK, pBuffer->Read(nullptr, 4, &nGot));  // skip "junk"
    TRef<IOrlimXMLTag> pTag = NewTag();
    CXMLParser parser;
    TRef<IWideString> pError;
    ASSERT_EQ(XRES_OK, parser.Parse(pBuffer.Get(), pTag.Get(), pError.Receive()));
    EXPECT_FALSE(pError);
    EXPECT_EQ("r[]", XMLTreeText(pTag.Get()));
    EXPECT_EQ(XRES_FAIL, parser.Parse(nullptr, pTag.Get(), pError.Receive()));
    EXPECT_EQ("Source is NULL", Utf8(Chars(pError.Get())));
}

TEST_F(XMLParserTest, OneParserParsesDocumentsOneAfterAnother) {
    // Each parse starts afresh: code page, block mode, window and error text.
    struct SCase {
        const char* szWhat;
        std::string sBytes;
        int32_t nResult;
        std::string sTree;
    };
    const SCase kCases[] = {
        {"UTF-8", Encode(65001, u"<a>é</a>"), XRES_OK, "a['é']"},
        {"declared windows-1251", Encode(1251, u"<?xml version='1.0' encoding='windows-1251'?><b>Ж</b>"), XRES_OK,
         "b['Ж']"},
        {"broken", "<c>", XRES_FAIL, "c[]"},
        {"UTF-16 with its mark", kMarkUtf16BE + Encode(1201, u"<d>😀</d>"), XRES_OK, "d['😀']"},
        {"UTF-8 again", Encode(65001, u"<e x='é'/>"), XRES_OK, "e{x=é}[]"},
    };
    CXMLParser parser;
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        EXPECT_EQ(c.nResult, parser.ParseBytes(reinterpret_cast<const uint8_t*>(c.sBytes.data()),
                                               int32_t(c.sBytes.size()), false, pTag.Get(), pError.Receive()));
        EXPECT_EQ(c.nResult == XRES_OK, !pError);
        EXPECT_EQ(c.sTree, XMLTreeText(pTag.Get()));
    }
}

TEST_F(XMLParserTest, ParsesLeaveNoObjectsBehind) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        EXPECT_EQ(XRES_OK, LoadText(u"<?xml version='1.0' encoding='utf-8'?><r a='1'>t<c/><?p a='b'?><d/></r>").nResult);
        EXPECT_EQ(XRES_FAIL, LoadText(u"<r><c>").nResult);
        EXPECT_EQ(XRES_FAIL, LoadText(Nested(300)).nResult);
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

// ---- write, then parse --------------------------------------------------------------------------

class CTreeGenerator {
public:
    explicit CTreeGenerator(uint32_t nSeed) : m_Random(nSeed) {}

    TRef<IOrlimXMLTag> Element(int32_t nDepth) {
        TRef<IOrlimXMLTag> pTag = NewTag();
        (void)pTag->SetName(Str(Name()).Get());
        const int32_t nAttributes = Pick(4);
        for (int32_t i = 0; i < nAttributes; ++i) {
            // Distinct names: a repeated one would replace the value, which is fine but makes
            // the tree smaller than generated.
            const std::u16string name = Name() + char16_t(u'0' + i);
            (void)pTag->AttributeWriter()->SetAttribute(Str(name).Get(), Str(Value(12)).Get());
        }
        // An element holds child elements or one non-empty text: the writer puts line breaks
        // around text that stands between elements, which the parser would read as spaces.
        if (nDepth < 4 && Pick(3) != 0) {
            const int32_t nChildren = Pick(4);
            for (int32_t i = 0; i < nChildren; ++i) (void)pTag->Add(Element(nDepth + 1).Get());
        } else if (Pick(2) == 0) {
            std::u16string text;
            while (text.empty()) text = Value(20);
            (void)pTag->SetText(Str(text).Get());
        }
        return pTag;
    }

private:
    int32_t Pick(int32_t n) { return int32_t(m_Random() % uint32_t(n)); }

    std::u16string Name() {
        static const std::u16string kFirst = u"abcxyzABCXYZ_ЖЯж";
        static const std::u16string kRest = u"abcxyz019_.-:ЖЯ";
        std::u16string name(1, kFirst[size_t(Pick(int32_t(kFirst.size())))]);
        const int32_t nLength = Pick(6);
        for (int32_t i = 0; i < nLength; ++i) name += kRest[size_t(Pick(int32_t(kRest.size())))];
        return name;
    }

    // Anything the writer can escape: markup characters, the white space it protects, non-ASCII
    // text and pairs outside the basic plane.
    std::u16string Value(int32_t nMaxLength) {
        static const std::u16string kPieces[] = {u"a", u"Z", u"0", u" ", u"  ", u"<", u">", u"&", u"\"", u"'", u"\r",
                                                 u"\n", u"\t", u"é", u"Ж", u"€", u"😀", u"=", u"/", u"?", u"!--",
                                                 u"&amp;", u"]]>", u";"};
        std::u16string value;
        const int32_t nLength = Pick(nMaxLength + 1);
        for (int32_t i = 0; i < nLength; ++i) value += kPieces[size_t(Pick(int32_t(std::size(kPieces))))];
        return value;
    }

    std::mt19937 m_Random;
};

TEST_F(XMLParserTest, WriteThenParseGivesTheSameTree) {
    CTreeGenerator generator(20240611);
    for (int32_t nTree = 0; nTree < 60; ++nTree) {
        TRef<IOrlimXMLTag> pTree = generator.Element(0);
        const std::string sExpected = XMLTreeText(pTree.Get());
        for (int32_t nCodePage : {-1, 1201, 65001}) {
            for (int32_t nMode : {EXMLWriteMode_Normal, EXMLWriteMode_NoWrap}) {
                SCOPED_TRACE(::testing::Message() << "tree " << nTree << " code page " << nCodePage << " mode " << nMode);
                TRef<IOrlimDataBuffer> pBuffer;
                ASSERT_TRUE(CreateInstanceById(pBuffer));
                ASSERT_GE(pTree->Save(QueryAs<IDestStream>(pBuffer.Get()), nCodePage, nMode), 0);
                SConstByteSpan span{};
                pBuffer->GetConstSpan(&span);
                const std::string sBytes(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
                const SParsed parsed = LoadBytes(sBytes, 1000);
                ASSERT_EQ(XRES_OK, parsed.nResult) << parsed.sError;
                EXPECT_EQ(sExpected, parsed.sTree);
            }
        }
    }
}

}  // namespace
