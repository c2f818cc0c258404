// XMLDeclaredUtf32Test.cpp: UTF-32 documents whose XML declaration names their encoding. A document
// known as UTF-32 by its first bytes (its byte-order mark, or the guess from "<\0\0\0" and the
// like) reads a declaration of "utf-32" in either byte order and "utf-32le" or "utf-32be" in its
// own, letters in either case, as the parser, the well-formedness check and a strict parse see it.
#include <gtest/gtest.h>

#include <string>

#include "core/IOrlimXMLTag.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLWellFormed.h"
#include "core/tests/CoreFixture.h"
#include "core/tests/XMLTreeText.h"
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
        // By the mark: as Load reads (no guess from the first bytes).
        if (c.bMark || c.eForm == EForm::Utf8) {
            EXPECT_EQ(sExpected, Parsed(sBytes, false));
        }
        // A strict parse, as for programs and commands, reads it the same or says why not.
        CXMLStrictParseScope strict;
        EXPECT_EQ(sExpected, Parsed(sBytes, true));
        if (!bRead) {
            EXPECT_EQ(c.sFault, Utf8(strict.HasRefused() ? strict.RefusalText() : strict.FailureText()));
        }
    }
}

// A byte-by-byte start cannot be UTF-32: a declaration read as single bytes that names UTF-32
// (a UTF-8 document, or UTF-32 read without its mark and without the guess) is refused, never
// read on as UTF-32 from where the declaration ends.
TEST_F(XMLDeclaredUtf32Test, ADeclarationReadAsSingleBytesDoesNotSwitchToUtf32) {
    const std::string sUtf8 = "<?xml version=\"1.0\" encoding=\"UTF-32\"?>" + std::string("<\0\0\0r\0\0\0/\0\0\0>\0\0\0", 16);
    EXPECT_EQ("error: " + Utf8(kXMLErrorUnknown), Parsed(sUtf8, false));
    EXPECT_EQ("error: " + Utf8(kXMLErrorUnknown), Parsed(sUtf8, true));
    EXPECT_EQ("the encoding \"UTF-32\" that the XML declaration names is not the document's", Checked(sUtf8));
}
