// XMLDeclaredUtf32Test.cpp: UTF-32 documents. A document known as UTF-32 by its first bytes (its
// byte-order mark, or without one the byte order of its first '<': "<\0\0\0", "\0\0\0<")
// reads a declaration of "utf-32" in either byte order and "utf-32le" or "utf-32be" in its own,
// letters in either case, as the parser, Load, the well-formedness check and a strict parse see
// it; UCS-4 in the unusual octet orders, and under a strict parse UTF-32 bytes that are no
// character, are refused with their reason.
#include <gtest/gtest.h>

#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLWellFormed.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/XMLTreeText.h"
#include "kernel/DataBufferHelpers.h"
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

enum class EForm { Utf32LE, Utf32BE, Utf16LE, Utf8 };

// The text in a form, code point by code point (pairs joined), with the form's mark when bMark.
std::string Encoded(EForm eForm, bool bMark, const std::u16string& text) {
    std::string s;
    const auto put32 = [&](char32_t c) {
        for (int32_t k = 0; k < 4; ++k) {
            const int32_t nShift = eForm == EForm::Utf32BE ? 8 * (3 - k) : 8 * k;
            s += char((c >> nShift) & 0xFF);
        }
    };
    if (eForm == EForm::Utf8) {
        if (bMark) s += "\xEF\xBB\xBF";
        return s + Utf8(text);
    }
    if (eForm == EForm::Utf16LE) {
        if (bMark) s += std::string("\xFF\xFE", 2);
        for (char16_t u : text) {
            s += char(u & 0xFF);
            s += char(u >> 8);
        }
        return s;
    }
    if (bMark) put32(0xFEFF);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        put32(c);
    }
    return s;
}

// Parsed by the forgiving parser: the tree, or "error: " and the text it hands out.
std::string Parsed(const std::string& sBytes, bool bGuess) {
    TRef<IOrlimXMLTag> pTag;
    CreateInstanceById(pTag);
    CXMLParser parser;
    TRef<IWideString> pError;
    if (parser.ParseBytes(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), bGuess, pTag.Get(),
                          pError.Receive()) < 0) {
        return "error: " + Utf8(pError.Get());
    }
    return XMLTreeText(pTag.Get());
}

// Loaded as IOrlimXMLTag::Load reads a source (into a data buffer, no guess from the first bytes):
// the tree, or "error: " and the text it hands out.
std::string Loaded(const std::string& sBytes) {
    TRef<IOrlimXMLTag> pTag;
    CreateInstanceById(pTag);
    TRef<IOrlimDataBuffer> pBuffer;
    MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())});
    TRef<IWideString> pError;
    if (pTag->Load(QueryAs<ISourceStream>(pBuffer.Get()), pError.Receive()) < 0) return "error: " + Utf8(pError.Get());
    return XMLTreeText(pTag.Get());
}

// The well-formedness check's verdict: "" for a well-formed document, else its reason.
std::string Checked(const std::string& sBytes) {
    std::u16string sReason;
    const bool bOk = CheckXMLWellFormed(reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size()), &sReason);
    return bOk ? std::string() : Utf8(sReason).empty() ? std::string("(no reason)") : Utf8(sReason);
}

class XMLDeclaredUtf32Test : public CoreTest {};

}  // namespace

TEST_F(XMLDeclaredUtf32Test, Utf32DocumentsReadTheUtf32NamesTheirDeclarationsGive) {
    // A long text, so that the characters after the declaration are read in several runs.
    std::u16string sLong;
    for (int32_t i = 0; i < 1500; ++i) sLong += (i % 3 == 0) ? u"é" : (i % 3 == 1) ? u"😀" : u"Ж";
    const std::u16string body = u"<корень a=\"значение é\">Жизнь € 😀<c/>" + sLong + u"</корень>";
    const std::string sTree = Utf8(u"корень{a=значение é}['Жизнь € 😀' c[] '" + sLong + u"']");
    const auto declared = [&](const char16_t* pszName) {
        if (!pszName) return body;
        return std::u16string(u"<?xml version=\"1.0\" encoding=\"") + pszName + u"\"?>\r\n" + body;
    };
    const std::string sOther = "\" that the XML declaration names is not the document's";
    const struct {
        EForm eForm;
        bool bMark;
        const char16_t* pszName;  // null: no declaration
        std::string sFault;       // the check's words for a document that is refused, "" when read
    } kCases[] = {
        // Little-endian, with the mark and known by its first bytes alone.
        {EForm::Utf32LE, true, nullptr, ""},
        {EForm::Utf32LE, true, u"utf-32", ""},
        {EForm::Utf32LE, true, u"UTF-32", ""},
        {EForm::Utf32LE, true, u"UTF-32LE", ""},
        {EForm::Utf32LE, true, u"utf-32le", ""},
        {EForm::Utf32LE, false, nullptr, ""},
        {EForm::Utf32LE, false, u"utf-32", ""},
        {EForm::Utf32LE, false, u"UTF-32", ""},
        {EForm::Utf32LE, false, u"UTF-32LE", ""},
        {EForm::Utf32LE, false, u"Utf-32Le", ""},
        // Big-endian, the same.
        {EForm::Utf32BE, true, nullptr, ""},
        {EForm::Utf32BE, true, u"utf-32", ""},
        {EForm::Utf32BE, true, u"UTF-32", ""},
        {EForm::Utf32BE, true, u"UTF-32BE", ""},
        {EForm::Utf32BE, false, nullptr, ""},
        {EForm::Utf32BE, false, u"utf-32", ""},
        {EForm::Utf32BE, false, u"UTF-32", ""},
        {EForm::Utf32BE, false, u"UTF-32BE", ""},
        {EForm::Utf32BE, false, u"utf-32be", ""},
        // A byte order the bytes contradict.
        {EForm::Utf32LE, true, u"UTF-32BE", "the encoding \"UTF-32BE" + sOther},
        {EForm::Utf32LE, false, u"UTF-32BE", "the encoding \"UTF-32BE" + sOther},
        {EForm::Utf32BE, true, u"UTF-32LE", "the encoding \"UTF-32LE" + sOther},
        {EForm::Utf32BE, false, u"utf-32le", "the encoding \"utf-32le" + sOther},
        // Other encodings named in UTF-32, and UTF-32 named in others.
        {EForm::Utf32LE, true, u"utf-16", "the encoding \"utf-16" + sOther},
        {EForm::Utf32BE, false, u"utf-8", "the encoding \"utf-8" + sOther},
        {EForm::Utf8, false, u"utf-32", "the encoding \"utf-32" + sOther},
        {EForm::Utf8, true, u"UTF-32LE", "the encoding \"UTF-32LE" + sOther},
        {EForm::Utf16LE, true, u"UTF-32", "the encoding \"UTF-32" + sOther},
        // Names that are not UTF-32's.
        {EForm::Utf32LE, true, u"utf32", "the encoding \"utf32\" that the XML declaration names is not known"},
        {EForm::Utf32LE, false, u"utf-32-le", "the encoding \"utf-32-le\" that the XML declaration names is not known"},
    };
    for (const auto& c : kCases) {
        const std::string sBytes = Encoded(c.eForm, c.bMark, declared(c.pszName));
        SCOPED_TRACE(std::string(c.eForm == EForm::Utf32LE   ? "UTF-32LE"
                                 : c.eForm == EForm::Utf32BE ? "UTF-32BE"
                                 : c.eForm == EForm::Utf16LE ? "UTF-16LE"
                                                             : "UTF-8") +
                     (c.bMark ? " with mark, " : " without mark, ") +
                     (c.pszName ? "declared " + Utf8(c.pszName) : "no declaration"));
        const bool bRead = c.sFault.empty();
        const std::string sExpected = bRead ? sTree : "error: " + Utf8(kXMLErrorUnknown);
        EXPECT_EQ(c.sFault, Checked(sBytes));
        // Known by the first bytes: as a source that can be stepped back is read.
        EXPECT_EQ(sExpected, Parsed(sBytes, true));
        // As Load reads (no guess from the first bytes): by the mark, or UTF-32 by its first '<'.
        EXPECT_EQ(sExpected, Parsed(sBytes, false));
        EXPECT_EQ(sExpected, Loaded(sBytes));
        // A strict parse, as for programs and commands, reads it the same or says why not.
        for (bool bGuess : {true, false}) {
            CXMLStrictParseScope strict;
            EXPECT_EQ(sExpected, Parsed(sBytes, bGuess));
            if (!bRead) {
                EXPECT_EQ(c.sFault, Utf8(strict.HasRefused() ? strict.RefusalText() : strict.FailureText()));
            }
        }
    }
}

// A byte-by-byte start cannot be UTF-32: a declaration read as single bytes that names UTF-32
// (a UTF-8 document) is refused, never read on as UTF-32 from where the declaration ends.
TEST_F(XMLDeclaredUtf32Test, ADeclarationReadAsSingleBytesDoesNotSwitchToUtf32) {
    const std::string sUtf8 = "<?xml version=\"1.0\" encoding=\"UTF-32\"?>" + std::string("<\0\0\0r\0\0\0/\0\0\0>\0\0\0", 16);
    EXPECT_EQ("error: " + Utf8(kXMLErrorUnknown), Parsed(sUtf8, false));
    EXPECT_EQ("error: " + Utf8(kXMLErrorUnknown), Parsed(sUtf8, true));
    EXPECT_EQ("the encoding \"UTF-32\" that the XML declaration names is not the document's", Checked(sUtf8));
}

namespace {

// The values as four bytes each, in the byte order given; any value, characters or not.
std::string Raw32(const std::u32string& values, bool bBig) {
    std::string s;
    for (char32_t c : values) {
        for (int32_t k = 0; k < 4; ++k) s += char((c >> (bBig ? 8 * (3 - k) : 8 * k)) & 0xFF);
    }
    return s;
}

}  // namespace

// UTF-32 without a mark as the outside paths load it (no guess): read by the byte order of the
// first '<'; a cut, a value that is no character, and the unusual octet orders refused with what
// and where under a strict parse, while the forgiving parse keeps reading what it can.
TEST_F(XMLDeclaredUtf32Test, Utf32WithoutAMarkIsReadOrRefusedWithItsReason) {
    const std::u32string doc = U"<r a=\"x\">text</r>";  // ASCII: column n is character n, byte 4(n-1)
    const std::string sNotUtf32 = " are not UTF-32";
    const auto bytesAt = [](int32_t nColumn, int32_t nByte) {
        return "the bytes at line 1, column " + std::to_string(nColumn) + " (byte " + std::to_string(nByte) + ")";
    };
    const std::string sUnknown = "error: " + Utf8(kXMLErrorUnknown);
    const std::string sMalformed = "error: " + Utf8(kXMLErrorMalformed) + ": ";
    const std::string sUnusual = "error: " + Utf8(kXMLErrorUnsupported) + ": the first bytes ";
    const std::string sUnusualEnd = ", which the agent does not read (write the document in UTF-32LE, UTF-32BE or UTF-8)";
    const std::u32string withBad = U"<r a=\"x\">te" + std::u32string(1, char32_t(0x110000)) + U"t</r>";
    const std::u32string withSurrogate = U"<r a=\"x" + std::u32string(1, char32_t(0xDC00)) + U"\">text</r>";
    const std::u32string badAfterRoot = doc + std::u32string(1, char32_t(0xD800));
    const std::string sCut = Raw32(doc, false).substr(0, 4 * 11 + 2);  // inside "text"
    const struct {
        const char* szWhat;
        std::string sBytes;
        std::string sForgiving;  // the tree, or the error the forgiving parse hands out
        std::string sStrict;     // the same under a strict parse
    } kCases[] = {
        {"little-endian", Raw32(doc, false), "r{a=x}['text']", "r{a=x}['text']"},
        {"big-endian", Raw32(doc, true), "r{a=x}['text']", "r{a=x}['text']"},
        {"big-endian declared utf-32be", Raw32(U"<?xml version='1.0' encoding='utf-32be'?>" + doc, true), "r{a=x}['text']",
         "r{a=x}['text']"},
        {"little-endian declared UTF-16", Raw32(U"<?xml version='1.0' encoding='UTF-16'?>" + doc, false), sUnknown, sUnknown},
        // Bytes left over after the last whole character.
        {"one byte more", Raw32(doc, false) + std::string(1, '\0'), "r{a=x}['text']",
         sMalformed + bytesAt(18, 68) + sNotUtf32 + ": the document's 69 bytes are no whole number of four-byte characters"},
        {"three bytes more, big-endian", Raw32(doc, true) + std::string(3, '\0'), "r{a=x}['text']",
         sMalformed + bytesAt(18, 68) + sNotUtf32 + ": the document's 71 bytes are no whole number of four-byte characters"},
        {"cut inside the text", sCut, "error: " + Utf8(kXMLErrorExpectedCloseTag),
         sMalformed + bytesAt(12, 44) + sNotUtf32 + ": the document's 46 bytes are no whole number of four-byte characters"},
        // Values that are no character: forgiven as U+FFFD, refused where XML is read whole.
        {"a value past U+10FFFF", Raw32(withBad, false), "r{a=x}['te\xEF\xBF\xBDt']", sMalformed + bytesAt(12, 44) + sNotUtf32},
        {"a surrogate, big-endian", Raw32(withSurrogate, true), "r{a=x\xEF\xBF\xBD}['text']",
         sMalformed + bytesAt(8, 28) + sNotUtf32},
        {"a surrogate after the root", Raw32(badAfterRoot, false), "r{a=x}['text']", sMalformed + bytesAt(18, 68) + sNotUtf32},
        // The unusual octet orders, whatever follows.
        {"octet order 2143", std::string("\0\0<\0\0\0r\0\0\0/\0\0\0>\0", 16), sUnusual + "00 00 3C 00 give UCS-4 in the unusual octet order 2143" + sUnusualEnd,
         sUnusual + "00 00 3C 00 give UCS-4 in the unusual octet order 2143" + sUnusualEnd},
        {"octet order 3412", std::string("\0<\0\0\0r\0\0\0/\0\0\0>\0\0", 16), sUnusual + "00 3C 00 00 give UCS-4 in the unusual octet order 3412" + sUnusualEnd,
         sUnusual + "00 3C 00 00 give UCS-4 in the unusual octet order 3412" + sUnusualEnd},
        // UTF-16 without its mark is not read as Load reads, as before: its first NUL ends it.
        {"UTF-16 little-endian", std::string("<\0r\0/\0>\0", 8), sUnknown, sUnknown},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.sForgiving, Loaded(c.sBytes));
        CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
        CXMLStrictParseScope strict;
        EXPECT_EQ(c.sStrict, Loaded(c.sBytes));
        const size_t nColon = c.sStrict.find(": ", 7);
        if (c.sStrict.rfind("error: ERROR ", 0) == 0 && nColon != std::string::npos) {
            // A refusal with its reason, for the answers that quote it; malformed for the bounds.
            EXPECT_TRUE(strict.HasRefused());
            EXPECT_EQ(c.sStrict.substr(nColon + 2), Utf8(strict.RefusalText()));
            EXPECT_EQ(c.sStrict.find("Unsupported") != std::string::npos ? EXMLFault::Unsupported : EXMLFault::Malformed,
                      strict.RefusalFault());
            EXPECT_EQ(EXMLBoundsRefusal::Malformed, bounds.Refusal());
        }
    }
    // The guess (for sources that can be stepped back) reads the unusual orders as it always has.
    EXPECT_EQ("r[]", Parsed(std::string("\0\0<\0\0\0r\0\0\0/\0\0\0>\0", 16), true));
}
