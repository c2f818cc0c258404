// XMLWellFormed.cpp: CheckXMLWellFormed, a check of the XML 1.0 grammar and its well-formedness
// constraints over a document held in memory.
#include "core/XMLWellFormed.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/IOrlimCodePageInfo.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLTokenizer.h"
#include "kernel/ClassRegistry.h"
#include "platform/CodePages.h"

namespace {

// How deeply entity references may nest in one another before the document is refused (each level
// is a call of the checker's own).
constexpr int32_t kMaxEntityNesting = 64;

bool IsS(char32_t c) noexcept { return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA; }

bool IsChar(char32_t c) noexcept {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsNameStartChar(char32_t c) noexcept {
    return c == u':' || (c >= u'A' && c <= u'Z') || c == u'_' || (c >= u'a' && c <= u'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) noexcept {
    return IsNameStartChar(c) || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsPubidChar(char32_t c) noexcept {
    if (c == 0x20 || c == 0xD || c == 0xA) return true;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
    return c < 0x80 && std::strchr("-'()+,./:=?;!*#@$_%", int(c)) != nullptr && c != 0;
}

std::u16string HexCode(char32_t c) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s;
    do {
        s.insert(s.begin(), kDigits[c & 0xF]);
        c >>= 4;
    } while (c);
    while (s.size() < 4) s.insert(s.begin(), u'0');
    return u"U+" + s;
}

// A name as the words show it: a long one is cut.
std::u16string Shown(const std::u16string& s) {
    constexpr size_t kMaxShown = 100;
    return s.size() <= kMaxShown ? s : s.substr(0, kMaxShown) + u"...";
}

// The code point of the units at p[i] (a pair makes one); a lone surrogate is returned as itself,
// which is no character. *pnUnits gets the units it takes.
char32_t CodePointAt(const char16_t* p, size_t n, size_t i, size_t* pnUnits) noexcept {
    const char16_t u = p[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
        *pnUnits = 2;
        return 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00);
    }
    *pnUnits = 1;
    return u;
}

// Decodes UTF-8 into UTF-16, refusing what is not UTF-8 (overlong forms, surrogates, values past
// U+10FFFF, sequences cut short). False with the offset of the first bad byte in *pnBad.
bool DecodeUtf8(const uint8_t* p, int32_t n, std::u16string& out, int32_t* pnBad) {
    out.reserve(size_t(n));
    int32_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(char16_t(b));
            ++i;
            continue;
        }
        int32_t nMore = 0;
        char32_t c = 0;
        uint8_t nLow = 0x80, nHigh = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            nMore = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            nMore = 2;
            c = b & 0x0F;
            if (b == 0xE0) nLow = 0xA0;
            if (b == 0xED) nHigh = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            nMore = 3;
            c = b & 0x07;
            if (b == 0xF0) nLow = 0x90;
            if (b == 0xF4) nHigh = 0x8F;
        } else {
            *pnBad = i;
            return false;
        }
        if (i + nMore >= n) {  // cut short by the end
            *pnBad = i;
            return false;
        }
        for (int32_t k = 1; k <= nMore; ++k) {
            const uint8_t t = p[i + k];
            if (t < (k == 1 ? nLow : 0x80) || t > (k == 1 ? nHigh : 0xBF)) {
                *pnBad = i;
                return false;
            }
            c = (c << 6) | (t & 0x3F);
        }
        if (c >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
        i += 1 + nMore;
    }
    return true;
}

// Decodes UTF-16 or UTF-32 (nResolved: one of their code pages) into UTF-16, refusing what
// encodes no character as XML 1.0 does: a UTF-16 surrogate without its partner, a UTF-32 value
// that is a surrogate or lies past U+10FFFF, a unit cut short by the end. False with the offset
// of the first bad byte in *pnBad, out holding the text before it.
bool DecodeUnicodeUnits(const uint8_t* p, int32_t n, int32_t nResolved, std::u16string& out, int32_t* pnBad) {
    if (nResolved == ECodePage_Utf16LE || nResolved == ECodePage_Utf16BE) {
        out.reserve(size_t(n / 2));
        const bool bBig = nResolved == ECodePage_Utf16BE;
        bool bHighWaits = false;  // the last unit is a high surrogate, whose low one must come next
        int32_t i = 0;
        for (; i + 1 < n; i += 2) {
            const char16_t u = bBig ? char16_t((p[i] << 8) | p[i + 1]) : char16_t(p[i] | (p[i + 1] << 8));
            const bool bLow = u >= 0xDC00 && u <= 0xDFFF;
            if (bHighWaits != bLow) {
                if (bHighWaits) {
                    out.pop_back();
                    *pnBad = i - 2;
                } else {
                    *pnBad = i;
                }
                return false;
            }
            bHighWaits = u >= 0xD800 && u <= 0xDBFF;
            out.push_back(u);
        }
        if (bHighWaits) {
            out.pop_back();
            *pnBad = i - 2;
            return false;
        }
        if (i < n) {
            *pnBad = i;
            return false;
        }
        return true;
    }
    // The bit position of each of the four bytes of a unit, in stream order.
    static constexpr uint8_t kShifts[4][4] = {{0, 8, 16, 24}, {24, 16, 8, 0}, {16, 24, 0, 8}, {8, 0, 24, 16}};
    const int32_t nOrder = nResolved == ECodePage_Utf32LE   ? 0
                           : nResolved == ECodePage_Utf32BE ? 1
                           : nResolved == ECodePage_Ucs4_2143 ? 2
                                                              : 3;
    out.reserve(size_t(n / 4));
    int32_t i = 0;
    for (; i + 3 < n; i += 4) {
        uint32_t c = 0;
        for (int32_t k = 0; k < 4; ++k) c |= uint32_t(p[i + k]) << kShifts[nOrder][k];
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            *pnBad = i;
            return false;
        }
        if (c >= 0x10000) {
            out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    if (i < n) {
        *pnBad = i;
        return false;
    }
    return true;
}

bool IsUnicodeUnits(int32_t nResolved) noexcept {
    return nResolved == ECodePage_Utf16LE || nResolved == ECodePage_Utf16BE || nResolved == ECodePage_Utf32LE ||
           nResolved == ECodePage_Utf32BE || nResolved == ECodePage_Ucs4_2143 || nResolved == ECodePage_Ucs4_3412;
}

class CWellFormed {
public:
    explicit CWellFormed(std::u16string&& sText) : m_sDoc(std::move(sText)) {
        m_p = m_sDoc.data();
        m_n = m_sDoc.size();
    }

    const std::u16string& Reason() const { return m_sReason; }
    bool Document();
    // The declaration's "encoding" (empty without one); valid after Document.
    const std::u16string& DeclaredEncoding() const { return m_sEncoding; }
    bool HasDeclaration() const { return m_bDeclaration; }
    // Reads only the declaration (for the encoding) and stops.
    bool DeclarationOnly();
    // A fault found before the grammar (a byte, a character) at unit nAt of the text.
    bool FailAt(size_t nAt, const std::u16string& sWhat) { return Fail(nAt, sWhat); }

private:
    struct SEntity {
        bool bExternal = false;
        bool bUnparsed = false;
        std::u16string sText;        // the replacement text of an internal entity
        int8_t nContentState = 0;    // 0 not checked, 1 being checked, 2 well-formed
        int8_t nValueState = 0;      // the same for its use in attribute values
    };

    char32_t Cur() const noexcept {
        if (m_i >= m_n) return 0;
        size_t nUnits;
        return CodePointAt(m_p, m_n, m_i, &nUnits);
    }
    void Next() noexcept {
        if (m_i >= m_n) return;
        size_t nUnits;
        (void)CodePointAt(m_p, m_n, m_i, &nUnits);
        m_i += nUnits;
    }
    bool AtEnd() const noexcept { return m_i >= m_n; }
    bool At(const char16_t* psz) const noexcept {
        for (size_t k = 0; psz[k]; ++k) {
            if (m_i + k >= m_n || m_p[m_i + k] != psz[k]) return false;
        }
        return true;
    }
    bool Eat(const char16_t* psz) noexcept {
        if (!At(psz)) return false;
        m_i += std::char_traits<char16_t>::length(psz);
        return true;
    }
    bool SkipS() noexcept {
        const size_t nStart = m_i;
        while (m_i < m_n && IsS(m_p[m_i])) ++m_i;
        return m_i > nStart;
    }
    bool ReadName(std::u16string* pName) {
        if (!IsNameStartChar(Cur())) return false;
        const size_t nStart = m_i;
        while (!AtEnd() && IsNameChar(Cur())) Next();
        if (pName) pName->assign(m_p + nStart, m_i - nStart);
        return true;
    }

    std::u16string Where(size_t nAt) const;
    bool Fail(size_t nAt, const std::u16string& sWhat) {
        if (m_sReason.empty()) m_sReason = sWhat + Where(nAt);
        return false;
    }
    // What stands at the current place, in words, for a fault.
    std::u16string Found() const {
        if (AtEnd()) return u"the end of the text";
        const char32_t c = Cur();
        if (c < 0x10000 && c >= 0x20) return u"\"" + std::u16string(1, char16_t(c)) + u"\"";
        return HexCode(c);
    }

    bool XMLDecl();
    bool Misc();
    bool Comment();
    bool PI();
    bool DoctypeDecl();
    bool ExternalID(bool bPublicIdOnly);
    bool Literal(bool bPubid, const char16_t* pszWhat);
    bool InternalSubset();
    bool ElementDecl();
    bool ContentGroup(int32_t nDepth);
    bool AttlistDecl();
    bool EntityDecl();
    bool NotationDecl();
    bool DeclEnd(const char16_t* pszDecl, size_t nAt);
    bool RootElement();
    // A start tag at '<': its name in *pName; *pbEmpty when it ends with "/>".
    bool StartTag(std::u16string* pName, bool* pbEmpty);
    bool AttValue(const std::u16string& sElement);
    // Content up to the end tag that closes the elements it opens (bEntity false, the root's start
    // tag read and its name pushed) or to the end of the text (an entity's replacement text).
    bool Content(bool bEntity, std::vector<std::u16string>& rOpen);
    // A character reference or entity reference at '&'; bValue: in an attribute value.
    bool Reference(bool bValue);
    // The rest of a character reference after "&#" (the "&" at nAt): *pnValue, or false with the
    // fault reported.
    bool CharReference(size_t nAt, char32_t* pnValue);
    bool CheckEntityText(SEntity& entity, const std::u16string& sName, bool bValue, size_t nAt);
    bool EntityMustBeDeclared() const noexcept { return m_bStandalone || (!m_bExternalSubset && !m_bPERefs); }

    std::u16string m_sDoc;
    const char16_t* m_p;
    size_t m_n;
    size_t m_i = 0;
    std::u16string m_sReason;
    std::u16string m_sEncoding;
    bool m_bDeclaration = false;
    bool m_bStandalone = false;
    bool m_bExternalSubset = false;
    bool m_bPERefs = false;
    std::unordered_map<std::u16string, SEntity> m_Entities;
    std::unordered_set<std::u16string> m_ParameterEntities;
    // While an entity's replacement text is checked: how deep, the entity's name and where the
    // outermost reference stands in the document.
    int32_t m_nNesting = 0;
    std::u16string m_sFrameEntity;
    size_t m_nFrameAt = 0;
};

std::u16string CWellFormed::Where(size_t nAt) const {
    const size_t nDocAt = m_nNesting ? m_nFrameAt : nAt;
    int64_t nLine = 1;
    size_t nLineStart = 0;
    for (size_t k = 0; k < nDocAt && k < m_sDoc.size(); ++k) {
        if (m_sDoc[k] == u'\n') {
            ++nLine;
            nLineStart = k + 1;
        }
    }
    std::u16string s = u" at line " + XMLDecimalText(nLine) + u", column " + XMLDecimalText(int64_t(nDocAt - nLineStart) + 1);
    if (m_nNesting) s = u" in the replacement text of the entity \"" + Shown(m_sFrameEntity) + u"\" referenced" + s;
    return s;
}

bool CWellFormed::DeclarationOnly() {
    if (At(u"<?xml") && m_i + 5 < m_n && IsS(m_p[m_i + 5])) return XMLDecl();
    return true;
}

bool CWellFormed::Document() {
    if (At(u"<?xml") && m_i + 5 < m_n && IsS(m_p[m_i + 5])) {
        if (!XMLDecl()) return false;
    }
    while (Misc()) {
    }
    if (!m_sReason.empty()) return false;
    if (At(u"<!DOCTYPE")) {
        if (!DoctypeDecl()) return false;
        while (Misc()) {
        }
        if (!m_sReason.empty()) return false;
    }
    if (AtEnd()) return Fail(m_i, u"the document has no root element: it ends");
    if (Cur() != u'<') return Fail(m_i, u"text (" + Found() + u") stands before the root element");
    if (!RootElement()) return false;
    while (Misc()) {
    }
    if (!m_sReason.empty()) return false;
    if (!AtEnd()) return Fail(m_i, u"something other than comments and instructions (" + Found() + u") follows the root element");
    return true;
}

bool CWellFormed::Misc() {
    if (SkipS()) return true;
    if (At(u"<!--")) return Comment();
    if (At(u"<?")) return PI();
    return false;
}

bool CWellFormed::XMLDecl() {
    const size_t nAt = m_i;
    m_bDeclaration = true;
    m_i += 5;  // "<?xml"
    // version is required and comes first, then encoding, then standalone, each after white space.
    auto pseudo = [&](const char16_t* pszName, std::u16string* pValue) -> int {
        const size_t nBack = m_i;
        if (!SkipS()) return 0;
        if (!Eat(pszName)) {
            m_i = nBack;
            return 0;
        }
        SkipS();
        if (!Eat(u"=")) return -1;
        SkipS();
        const char32_t q = Cur();
        if (q != u'"' && q != u'\'') return -1;
        Next();
        const size_t nStart = m_i;
        while (!AtEnd() && Cur() != q) Next();
        if (AtEnd()) return -1;
        pValue->assign(m_p + nStart, m_i - nStart);
        Next();
        return 1;
    };
    std::u16string sVersion, sStandalone;
    const int nVersion = pseudo(u"version", &sVersion);
    if (nVersion <= 0) return Fail(nAt, u"the XML declaration has no well-written version");
    bool bVersionOk = sVersion.size() >= 3 && sVersion.compare(0, 2, u"1.") == 0;
    for (size_t k = 2; bVersionOk && k < sVersion.size(); ++k) bVersionOk = sVersion[k] >= u'0' && sVersion[k] <= u'9';
    if (!bVersionOk) return Fail(nAt, u"the XML declaration's version \"" + Shown(sVersion) + u"\" is not 1.x");
    const int nEncoding = pseudo(u"encoding", &m_sEncoding);
    if (nEncoding < 0) return Fail(nAt, u"the XML declaration's encoding is not well written");
    if (nEncoding > 0) {
        bool bOk = !m_sEncoding.empty() &&
                   ((m_sEncoding[0] >= u'A' && m_sEncoding[0] <= u'Z') || (m_sEncoding[0] >= u'a' && m_sEncoding[0] <= u'z'));
        for (size_t k = 1; bOk && k < m_sEncoding.size(); ++k) {
            const char16_t c = m_sEncoding[k];
            bOk = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' ||
                  c == u'_' || c == u'-';
        }
        if (!bOk) return Fail(nAt, u"the XML declaration's encoding name \"" + Shown(m_sEncoding) + u"\" is not a name");
    }
    const int nStandalone = pseudo(u"standalone", &sStandalone);
    if (nStandalone < 0) return Fail(nAt, u"the XML declaration's standalone is not well written");
    if (nStandalone > 0) {
        if (sStandalone != u"yes" && sStandalone != u"no") {
            return Fail(nAt, u"the XML declaration's standalone is neither \"yes\" nor \"no\"");
        }
        m_bStandalone = sStandalone == u"yes";
    }
    SkipS();
    if (!Eat(u"?>")) return Fail(m_i, u"the XML declaration does not end with \"?>\" where " + Found() + u" stands");
    return true;
}

bool CWellFormed::Comment() {
    const size_t nAt = m_i;
    m_i += 4;  // "<!--"
    for (;;) {
        if (AtEnd()) return Fail(nAt, u"the comment is not closed");
        if (At(u"--")) {
            if (At(u"-->")) {
                m_i += 3;
                return true;
            }
            return Fail(m_i, u"\"--\" stands inside a comment");
        }
        Next();
    }
}

bool CWellFormed::PI() {
    const size_t nAt = m_i;
    m_i += 2;  // "<?"
    std::u16string sTarget;
    if (!ReadName(&sTarget)) return Fail(nAt, u"the processing instruction has no name");
    if (sTarget.size() == 3 && (sTarget[0] | 0x20) == u'x' && (sTarget[1] | 0x20) == u'm' && (sTarget[2] | 0x20) == u'l') {
        return Fail(nAt, u"a processing instruction named \"" + sTarget + u"\" stands where only the XML declaration, at the very start, may");
    }
    if (Eat(u"?>")) return true;
    if (!SkipS()) return Fail(m_i, u"the processing instruction <?" + Shown(sTarget) + u" goes on without white space after its name");
    for (;;) {
        if (AtEnd()) return Fail(nAt, u"the processing instruction <?" + Shown(sTarget) + u" ends without \"?>\"");
        if (Eat(u"?>")) return true;
        Next();
    }
}

bool CWellFormed::Literal(bool bPubid, const char16_t* pszWhat) {
    const char32_t q = Cur();
    if (q != u'"' && q != u'\'') return Fail(m_i, std::u16string(pszWhat) + u" is not quoted");
    const size_t nAt = m_i;
    Next();
    while (!AtEnd() && Cur() != q) {
        if (bPubid && !IsPubidChar(Cur())) return Fail(m_i, u"the public identifier holds " + Found());
        Next();
    }
    if (AtEnd()) return Fail(nAt, std::u16string(pszWhat) + u" is not closed");
    Next();
    return true;
}

bool CWellFormed::ExternalID(bool bPublicIdOnly) {
    if (Eat(u"SYSTEM")) {
        if (!SkipS()) return Fail(m_i, u"white space must follow SYSTEM");
        return Literal(false, u"the system identifier");
    }
    if (Eat(u"PUBLIC")) {
        if (!SkipS()) return Fail(m_i, u"white space must follow PUBLIC");
        if (!Literal(true, u"the public identifier")) return false;
        const size_t nBack = m_i;
        const bool bSpace = SkipS();
        if (Cur() == u'"' || Cur() == u'\'') {
            if (!bSpace) return Fail(m_i, u"white space must stand between the public and the system identifier");
            return Literal(false, u"the system identifier");
        }
        m_i = nBack;
        if (bPublicIdOnly) return true;
        return Fail(m_i, u"the public identifier is not followed by a system identifier");
    }
    return Fail(m_i, u"SYSTEM or PUBLIC was expected where " + Found() + u" stands");
}

bool CWellFormed::DoctypeDecl() {
    const size_t nAt = m_i;
    m_i += 9;  // "<!DOCTYPE"
    if (!SkipS()) return Fail(m_i, u"white space must follow <!DOCTYPE");
    if (!ReadName(nullptr)) return Fail(m_i, u"the document type has no name");
    const size_t nBack = m_i;
    if (SkipS() && (At(u"SYSTEM") || At(u"PUBLIC"))) {
        if (!ExternalID(false)) return false;
        m_bExternalSubset = true;
    } else {
        m_i = nBack;
    }
    SkipS();
    if (Eat(u"[")) {
        if (!InternalSubset()) return false;
        SkipS();
    }
    if (!Eat(u">")) return Fail(AtEnd() ? nAt : m_i, u"the document type declaration does not end with \">\" where " + Found() + u" stands");
    return true;
}

bool CWellFormed::InternalSubset() {
    for (;;) {
        if (SkipS()) continue;
        if (AtEnd()) return Fail(m_i, u"the internal subset of the document type is not closed");
        if (Eat(u"]")) return true;
        if (Cur() == u'%') {
            const size_t nAt = m_i;
            Next();
            std::u16string sName;
            if (!ReadName(&sName) || !Eat(u";")) return Fail(nAt, u"a parameter-entity reference is not well written");
            if (!m_ParameterEntities.count(sName) && !m_bExternalSubset && !m_bPERefs) {
                return Fail(nAt, u"the parameter entity \"" + Shown(sName) + u"\" is not declared");
            }
            // Its declarations are not read here: what follows may depend on them.
            m_bPERefs = true;
            continue;
        }
        if (At(u"<!--")) {
            if (!Comment()) return false;
        } else if (At(u"<?")) {
            if (!PI()) return false;
        } else if (At(u"<!ELEMENT")) {
            if (!ElementDecl()) return false;
        } else if (At(u"<!ATTLIST")) {
            if (!AttlistDecl()) return false;
        } else if (At(u"<!ENTITY")) {
            if (!EntityDecl()) return false;
        } else if (At(u"<!NOTATION")) {
            if (!NotationDecl()) return false;
        } else {
            return Fail(m_i, u"the internal subset holds " + Found() + u" where a declaration was expected");
        }
    }
}

bool CWellFormed::DeclEnd(const char16_t* pszDecl, size_t nAt) {
    SkipS();
    if (!Eat(u">")) return Fail(AtEnd() ? nAt : m_i, std::u16string(u"the declaration ") + pszDecl + u" does not end with \">\" where " + Found() + u" stands");
    return true;
}

bool CWellFormed::ElementDecl() {
    const size_t nAt = m_i;
    m_i += 9;  // "<!ELEMENT"
    if (!SkipS() || !ReadName(nullptr) || !SkipS()) return Fail(nAt, u"the element declaration is not well written");
    if (Eat(u"EMPTY") || Eat(u"ANY")) return DeclEnd(u"<!ELEMENT", nAt);
    if (Cur() != u'(') return Fail(m_i, u"the element declaration's content is not well written");
    // Mixed content: ( #PCDATA ( | name )* )* or ( #PCDATA )
    const size_t nBack = m_i;
    Next();
    SkipS();
    if (Eat(u"#PCDATA")) {
        bool bNames = false;
        for (;;) {
            SkipS();
            if (Eat(u")")) break;
            if (!Eat(u"|")) return Fail(m_i, u"the mixed content of an element declaration is not well written");
            SkipS();
            if (!ReadName(nullptr)) return Fail(m_i, u"the mixed content of an element declaration names no element");
            bNames = true;
        }
        if (Eat(u"*")) return DeclEnd(u"<!ELEMENT", nAt);
        if (bNames) return Fail(m_i, u"mixed content with element names must end with \")*\"");
        return DeclEnd(u"<!ELEMENT", nAt);
    }
    m_i = nBack;
    if (!ContentGroup(0)) return false;
    return DeclEnd(u"<!ELEMENT", nAt);
}

bool CWellFormed::ContentGroup(int32_t nDepth) {
    if (nDepth > kXMLParseMaxDepth) return Fail(m_i, u"the element declaration's groups nest too deeply");
    Next();  // '('
    char16_t chSeparator = 0;
    for (;;) {
        SkipS();
        if (Cur() == u'(') {
            if (!ContentGroup(nDepth + 1)) return false;
        } else if (ReadName(nullptr)) {
            if (Cur() == u'?' || Cur() == u'*' || Cur() == u'+') Next();
        } else {
            return Fail(m_i, u"the element declaration's content holds " + Found() + u" where a name or a group was expected");
        }
        SkipS();
        if (Eat(u")")) break;
        const char32_t c = Cur();
        if ((c != u'|' && c != u',') || (chSeparator && c != chSeparator)) {
            return Fail(m_i, u"the element declaration's group holds " + Found() + u" where \"|\", \",\" or \")\" was expected");
        }
        chSeparator = char16_t(c);
        Next();
    }
    if (Cur() == u'?' || Cur() == u'*' || Cur() == u'+') Next();
    return true;
}

bool CWellFormed::AttlistDecl() {
    const size_t nAt = m_i;
    m_i += 9;  // "<!ATTLIST"
    if (!SkipS() || !ReadName(nullptr)) return Fail(nAt, u"the attribute-list declaration is not well written");
    for (;;) {
        const bool bSpace = SkipS();
        if (Cur() == u'>' || AtEnd()) return DeclEnd(u"<!ATTLIST", nAt);
        if (!bSpace || !ReadName(nullptr) || !SkipS()) return Fail(m_i, u"an attribute definition is not well written where " + Found() + u" stands");
        // The type.
        if (Cur() == u'(' || At(u"NOTATION")) {
            const bool bNotation = Eat(u"NOTATION");
            if (bNotation && !SkipS()) return Fail(m_i, u"white space must follow NOTATION");
            if (!Eat(u"(")) return Fail(m_i, u"an enumerated attribute type is not well written");
            for (;;) {
                SkipS();
                const size_t nStart = m_i;
                if (bNotation) {
                    if (!ReadName(nullptr)) return Fail(m_i, u"a notation type names no notation");
                } else {
                    while (!AtEnd() && IsNameChar(Cur())) Next();
                    if (m_i == nStart) return Fail(m_i, u"an enumerated attribute type holds no token");
                }
                SkipS();
                if (Eat(u")")) break;
                if (!Eat(u"|")) return Fail(m_i, u"an enumerated attribute type is not well written");
            }
        } else {
            std::u16string sType;
            const size_t nStart = m_i;
            while (!AtEnd() && Cur() >= u'A' && Cur() <= u'Z') Next();
            sType.assign(m_p + nStart, m_i - nStart);
            if (sType != u"CDATA" && sType != u"ID" && sType != u"IDREF" && sType != u"IDREFS" && sType != u"ENTITY" &&
                sType != u"ENTITIES" && sType != u"NMTOKEN" && sType != u"NMTOKENS") {
                return Fail(nStart, u"an attribute type is not one of XML's");
            }
        }
        if (!SkipS()) return Fail(m_i, u"white space must follow an attribute type");
        if (Eat(u"#REQUIRED") || Eat(u"#IMPLIED")) continue;
        if (Eat(u"#FIXED") && !SkipS()) return Fail(m_i, u"white space must follow #FIXED");
        if (Cur() != u'"' && Cur() != u'\'') return Fail(m_i, u"an attribute default is not well written");
        if (!AttValue(u"")) return false;
    }
}

bool CWellFormed::EntityDecl() {
    const size_t nAt = m_i;
    m_i += 8;  // "<!ENTITY"
    if (!SkipS()) return Fail(nAt, u"white space must follow <!ENTITY");
    bool bParameter = false;
    if (Cur() == u'%') {
        Next();
        if (!SkipS()) return Fail(m_i, u"white space must follow the % of a parameter-entity declaration");
        bParameter = true;
    }
    std::u16string sName;
    if (!ReadName(&sName)) return Fail(m_i, u"the entity declaration names no entity");
    if (!SkipS()) return Fail(m_i, u"white space must follow the name of an entity");
    SEntity entity;
    const char32_t q = Cur();
    if (q == u'"' || q == u'\'') {
        // EntityValue: references are checked for their form; character references are replaced
        // now, entity references when the entity is used.
        const size_t nValueAt = m_i;
        Next();
        for (;;) {
            if (AtEnd()) return Fail(nValueAt, u"the value of the entity \"" + Shown(sName) + u"\" is not closed");
            const char32_t c = Cur();
            if (c == q) {
                Next();
                break;
            }
            if (c == u'%') return Fail(m_i, u"a parameter-entity reference stands inside a declaration of the internal subset");
            if (c == u'&') {
                const size_t nRefAt = m_i;
                Next();
                if (Eat(u"#")) {
                    char32_t nValue = 0;
                    if (!CharReference(nRefAt, &nValue)) return false;
                    if (nValue >= 0x10000) {
                        entity.sText.push_back(char16_t(0xD800 + ((nValue - 0x10000) >> 10)));
                        entity.sText.push_back(char16_t(0xDC00 + ((nValue - 0x10000) & 0x3FF)));
                    } else {
                        entity.sText.push_back(char16_t(nValue));
                    }
                    continue;
                }
                if (!ReadName(nullptr) || !Eat(u";")) return Fail(nRefAt, u"an \"&\" in the value of an entity starts no reference");
                entity.sText.append(m_p + nRefAt, m_i - nRefAt);
                continue;
            }
            const size_t nStart = m_i;
            Next();
            entity.sText.append(m_p + nStart, m_i - nStart);
        }
    } else {
        if (!ExternalID(false)) return false;
        entity.bExternal = true;
        const size_t nBack = m_i;
        if (SkipS() && At(u"NDATA")) {
            if (bParameter) return Fail(m_i, u"a parameter entity cannot be unparsed (NDATA)");
            m_i += 5;
            if (!SkipS() || !ReadName(nullptr)) return Fail(m_i, u"NDATA names no notation");
            entity.bUnparsed = true;
        } else {
            m_i = nBack;
        }
    }
    if (!DeclEnd(u"<!ENTITY", nAt)) return false;
    // The first declaration of a name binds it.
    if (bParameter) {
        m_ParameterEntities.insert(sName);
    } else if (!m_bPERefs || m_bStandalone) {
        m_Entities.emplace(sName, std::move(entity));
    }
    return true;
}

bool CWellFormed::NotationDecl() {
    const size_t nAt = m_i;
    m_i += 10;  // "<!NOTATION"
    if (!SkipS() || !ReadName(nullptr) || !SkipS()) return Fail(nAt, u"the notation declaration is not well written");
    if (!ExternalID(true)) return false;
    return DeclEnd(u"<!NOTATION", nAt);
}

bool CWellFormed::RootElement() {
    std::u16string sName;
    bool bEmpty = false;
    if (!StartTag(&sName, &bEmpty)) return false;
    if (bEmpty) return true;
    std::vector<std::u16string> open;
    open.push_back(std::move(sName));
    return Content(false, open);
}

bool CWellFormed::StartTag(std::u16string* pName, bool* pbEmpty) {
    const size_t nAt = m_i;
    Next();  // '<'
    if (!ReadName(pName)) {
        return Fail(nAt, u"a tag starts with " + Found() + u", which cannot start an element name");
    }
    // The names so far: looked through while few, then held in a set (a tag may have very many).
    std::vector<std::u16string> attributes;
    std::unordered_set<std::u16string> attributeSet;
    constexpr size_t kScannedAttributes = 16;
    for (;;) {
        const bool bSpace = SkipS();
        if (Eat(u"/>")) {
            *pbEmpty = true;
            return true;
        }
        if (Eat(u">")) {
            *pbEmpty = false;
            return true;
        }
        const size_t nAttributeAt = m_i;
        std::u16string sAttribute;
        if (!ReadName(&sAttribute)) {
            if (AtEnd()) return Fail(nAt, u"the start tag <" + Shown(*pName) + u"> is not closed");
            return Fail(m_i, u"the start tag <" + Shown(*pName) + u"> holds " + Found() + u" where an attribute or its end was expected");
        }
        if (!bSpace) {
            return Fail(nAttributeAt, u"the attribute \"" + Shown(sAttribute) + u"\" of the start tag <" + Shown(*pName) +
                                          u"> has no white space before it");
        }
        bool bTwice = false;
        if (attributes.size() < kScannedAttributes) {
            for (const std::u16string& s : attributes) bTwice = bTwice || s == sAttribute;
            if (!bTwice) attributes.push_back(sAttribute);
            if (attributes.size() == kScannedAttributes) attributeSet.insert(attributes.begin(), attributes.end());
        } else {
            bTwice = !attributeSet.insert(sAttribute).second;
        }
        if (bTwice) {
            return Fail(nAttributeAt, u"the attribute \"" + Shown(sAttribute) + u"\" is written twice in the start tag <" +
                                          Shown(*pName) + u">");
        }
        SkipS();
        if (!Eat(u"=")) return Fail(m_i, u"the attribute \"" + Shown(sAttribute) + u"\" has no \"=\" where " + Found() + u" stands");
        SkipS();
        if (Cur() != u'"' && Cur() != u'\'') return Fail(m_i, u"the value of the attribute \"" + Shown(sAttribute) + u"\" is not quoted");
        if (!AttValue(*pName)) return false;
    }
}

bool CWellFormed::AttValue(const std::u16string& sElement) {
    const char32_t q = Cur();
    const size_t nAt = m_i;
    Next();
    for (;;) {
        if (AtEnd()) return Fail(nAt, u"an attribute value is not closed");
        const char32_t c = Cur();
        if (c == q) {
            Next();
            return true;
        }
        if (c == u'<') {
            return Fail(m_i, sElement.empty() ? std::u16string(u"a \"<\" stands in an attribute default")
                                              : u"a \"<\" stands in an attribute value of the start tag <" + Shown(sElement) + u">");
        }
        if (c == u'&') {
            if (!Reference(true)) return false;
            continue;
        }
        Next();
    }
}

bool CWellFormed::CharReference(size_t nAt, char32_t* pnValue) {
    const bool bHex = Eat(u"x");
    const size_t nDigitsAt = m_i;
    char32_t nValue = 0;  // stops growing past U+10FFFF, so it never wraps
    size_t nDigits = 0;
    while (!AtEnd()) {
        const char32_t d = Cur();
        int v = -1;
        if (d >= u'0' && d <= u'9') v = int(d - u'0');
        else if (bHex && d >= u'a' && d <= u'f') v = int(d - u'a' + 10);
        else if (bHex && d >= u'A' && d <= u'F') v = int(d - u'A' + 10);
        if (v < 0) break;
        if (nValue <= 0x10FFFF) nValue = nValue * (bHex ? 16 : 10) + char32_t(v);
        ++nDigits;
        Next();
    }
    if (!nDigits || !Eat(u";")) return Fail(nAt, u"a character reference is not well written");
    if (nValue > 0x10FFFF) {
        // The number as written (a very long one cut in its middle), not a value it was clipped to.
        constexpr size_t kShownDigits = 20;
        std::u16string sShown = bHex ? u"&#x" : u"&#";
        if (nDigits <= 2 * kShownDigits) {
            sShown.append(m_p + nDigitsAt, nDigits);
        } else {
            sShown.append(m_p + nDigitsAt, kShownDigits);
            sShown += u"...";
            sShown.append(m_p + nDigitsAt + nDigits - kShownDigits, kShownDigits);
        }
        return Fail(nAt, u"the character reference \"" + sShown +
                             u";\" names a number out of range (past U+10FFFF, the last character)");
    }
    if (!IsChar(nValue)) return Fail(nAt, u"a character reference names " + HexCode(nValue) + u", which is not a character XML allows");
    *pnValue = nValue;
    return true;
}

bool CWellFormed::Reference(bool bValue) {
    const size_t nAt = m_i;
    Next();  // '&'
    if (Eat(u"#")) {
        char32_t nValue = 0;
        return CharReference(nAt, &nValue);
    }
    std::u16string sName;
    if (!ReadName(&sName) || !Eat(u";")) {
        return Fail(nAt, u"an \"&\" starts no reference (write \"&amp;\" for the character itself)");
    }
    if (sName == u"lt" || sName == u"gt" || sName == u"amp" || sName == u"apos" || sName == u"quot") return true;
    auto it = m_Entities.find(sName);
    if (it == m_Entities.end()) {
        // The parser's own table knows this one, and the platform's documents use it.
        if (sName == u"nbsp") return true;
        if (!EntityMustBeDeclared()) return true;
        return Fail(nAt, u"the entity \"&" + Shown(sName) + u";\" is not declared");
    }
    SEntity& entity = it->second;
    if (entity.bUnparsed) return Fail(nAt, u"the unparsed entity \"" + Shown(sName) + u"\" is referenced as text");
    if (entity.bExternal) {
        if (bValue) return Fail(nAt, u"the external entity \"" + Shown(sName) + u"\" is referenced in an attribute value");
        return true;  // not read
    }
    return CheckEntityText(entity, sName, bValue, nAt);
}

bool CWellFormed::CheckEntityText(SEntity& entity, const std::u16string& sName, bool bValue, size_t nAt) {
    int8_t& rState = bValue ? entity.nValueState : entity.nContentState;
    if (rState == 2) return true;
    if (rState == 1) return Fail(nAt, u"the entity \"" + Shown(sName) + u"\" refers to itself");
    if (m_nNesting >= kMaxEntityNesting) return Fail(nAt, u"entity references nest too deeply");
    rState = 1;
    // Check the replacement text in a frame of its own.
    const char16_t* pSavedP = m_p;
    const size_t nSavedN = m_n;
    const size_t nSavedI = m_i;
    const std::u16string sSavedEntity = m_sFrameEntity;
    if (m_nNesting == 0) {
        m_nFrameAt = nAt;
        m_sFrameEntity = sName;
    }
    ++m_nNesting;
    const std::u16string sText = entity.sText;  // the table may grow no more, but keep a copy of our own
    m_p = sText.data();
    m_n = sText.size();
    m_i = 0;
    bool bOk = true;
    if (bValue) {
        while (bOk && !AtEnd()) {
            if (Cur() == u'<') {
                bOk = Fail(m_i, u"a \"<\" reaches an attribute value");
            } else if (Cur() == u'&') {
                bOk = Reference(true);
            } else {
                Next();
            }
        }
    } else {
        std::vector<std::u16string> open;
        bOk = Content(true, open);
    }
    --m_nNesting;
    m_p = pSavedP;
    m_n = nSavedN;
    m_i = nSavedI;
    if (m_nNesting == 0) m_sFrameEntity = sSavedEntity;
    // A fault stays recorded; the state is only read again when the check went through.
    auto it = m_Entities.find(sName);
    if (it != m_Entities.end()) (bValue ? it->second.nValueState : it->second.nContentState) = bOk ? 2 : 0;
    return bOk;
}

bool CWellFormed::Content(bool bEntity, std::vector<std::u16string>& rOpen) {
    for (;;) {
        if (AtEnd()) {
            if (rOpen.empty()) return true;  // only an entity's text gets here with nothing open
            return Fail(m_i, u"the element <" + Shown(rOpen.back()) + u"> is not closed: the text ends");
        }
        const char32_t c = Cur();
        if (c == u'<') {
            if (At(u"</")) {
                const size_t nAt = m_i;
                m_i += 2;
                std::u16string sName;
                if (!ReadName(&sName)) return Fail(nAt, u"an end tag has no name");
                SkipS();
                if (!Eat(u">")) return Fail(m_i, u"the end tag </" + Shown(sName) + u"> holds " + Found() + u" where \">\" was expected");
                if (rOpen.empty()) return Fail(nAt, u"the end tag </" + Shown(sName) + u"> closes no element opened in the entity");
                if (rOpen.back() != sName) {
                    return Fail(nAt, u"the end tag </" + Shown(sName) + u"> does not match the start tag <" + Shown(rOpen.back()) + u">");
                }
                rOpen.pop_back();
                if (rOpen.empty() && !bEntity) return true;
                continue;
            }
            if (At(u"<!--")) {
                if (!Comment()) return false;
                continue;
            }
            if (At(u"<![CDATA[")) {
                const size_t nAt = m_i;
                m_i += 9;
                while (!AtEnd() && !At(u"]]>")) Next();
                if (AtEnd()) return Fail(nAt, u"the CDATA section is not closed");
                m_i += 3;
                continue;
            }
            if (At(u"<!")) return Fail(m_i, u"a markup declaration stands inside an element");
            if (At(u"<?")) {
                if (!PI()) return false;
                continue;
            }
            std::u16string sName;
            bool bEmpty = false;
            if (!StartTag(&sName, &bEmpty)) return false;
            if (!bEmpty) {
                // Deeper than the parser takes: it refuses the document itself.
                if (int32_t(rOpen.size()) >= kXMLParseMaxDepth) return true;
                rOpen.push_back(std::move(sName));
            }
            continue;
        }
        if (c == u'&') {
            if (!Reference(false)) return false;
            continue;
        }
        if (c == u']' && At(u"]]>")) return Fail(m_i, u"\"]]>\" stands in text");
        Next();
    }
}

}  // namespace

bool IsPortableXMLName(const char16_t* pName, int32_t nLength) noexcept {
    if (!pName || nLength <= 0) return false;
    const size_t n = size_t(nLength);
    int32_t nColons = 0;
    bool bAfterColon = false;
    for (size_t i = 0; i < n;) {
        size_t nUnits = 1;
        const char32_t c = CodePointAt(pName, n, i, &nUnits);
        if (i == 0 || bAfterColon) {
            if (!IsNameStartChar(c) || c == u':') return false;
        } else if (!IsNameChar(c)) {
            return false;
        }
        bAfterColon = c == u':';
        if (bAfterColon && ++nColons > 1) return false;
        i += nUnits;
    }
    return !bAfterColon;
}

bool CheckXMLWellFormed(const uint8_t* pData, int32_t nSize, std::u16string* psReason) {
    std::u16string sDummy;
    std::u16string& rReason = psReason ? *psReason : sDummy;
    rReason.clear();
    if (!pData || nSize < 0) nSize = 0;
    int32_t nMark = 0;
    int32_t nCodePage = CXMLCharReader::DetectByteOrderMark(pData, nSize, &nMark);
    const bool bMark = nCodePage != -1;
    if (!bMark) {
        nMark = 0;
        nCodePage = CXMLCharReader::GuessCodePage(pData, nSize);
        if (nCodePage == -1) nCodePage = ECodePage_Utf8;
    }
    const uint8_t* pText = pData + nMark;
    const int32_t nText = nSize - nMark;

    auto decode = [&](int32_t nPage, std::u16string& rOut) -> bool {
        const int32_t nResolved = CCodePages::Resolve(nPage);
        if (nResolved == ECodePage_Utf8 || IsUnicodeUnits(nResolved)) {
            int32_t nBad = 0;
            if (nResolved == ECodePage_Utf8 ? DecodeUtf8(pText, nText, rOut, &nBad)
                                            : DecodeUnicodeUnits(pText, nText, nResolved, rOut, &nBad)) {
                return true;
            }
            // Where the bad byte stands in the text decoded up to it.
            int64_t nLine = 1;
            size_t nLineStart = 0;
            for (size_t k = 0; k < rOut.size(); ++k) {
                if (rOut[k] == u'\n') {
                    ++nLine;
                    nLineStart = k + 1;
                }
            }
            const bool bUtf16 = nResolved == ECodePage_Utf16LE || nResolved == ECodePage_Utf16BE;
            const char16_t* pszEncoding = nResolved == ECodePage_Utf8 ? u"UTF-8" : bUtf16 ? u"UTF-16" : u"UTF-32";
            const std::u16string sWhere = u" at line " + XMLDecimalText(nLine) + u", column " +
                                          XMLDecimalText(int64_t(rOut.size() - nLineStart) + 1) + u" (byte " +
                                          XMLDecimalText(nBad + nMark) + u")";
            if (bUtf16 && nBad + 1 < nText) {
                const bool bBig = nResolved == ECodePage_Utf16BE;
                const char32_t u = bBig ? char32_t((pText[nBad] << 8) | pText[nBad + 1]) : char32_t(pText[nBad] | (pText[nBad + 1] << 8));
                rReason = u"the surrogate " + HexCode(u) + sWhere + u" has no partner: UTF-16 that encodes no character";
            } else {
                rReason = u"the bytes" + sWhere + u" are not " + pszEncoding;
            }
            return false;
        }
        rOut.resize(size_t(nText) + 16);
        const int32_t n = nText ? CCodePages::ToUtf16(nPage, reinterpret_cast<const char*>(pText), nText, rOut.data(),
                                                     int32_t(rOut.size()))
                                : 0;
        if (n < 0) {
            rReason = u"the document's encoding cannot be read";
            return false;
        }
        rOut.resize(size_t(n));
        return true;
    };

    // The declaration is read first: it may name another encoding for a document without a mark.
    // Its characters are ASCII, so a UTF-8 document's bytes are looked at as they are.
    constexpr int32_t kHeadUnits = 512;
    std::u16string sDecoded;
    std::u16string sHead;
    if (nCodePage == ECodePage_Utf8) {
        for (int32_t i = 0; i < nText && i < kHeadUnits; ++i) sHead.push_back(char16_t(pText[i]));
    } else {
        if (!decode(nCodePage, sDecoded)) return false;
        sHead = sDecoded.substr(0, kHeadUnits);
    }
    int32_t nFinal = nCodePage;
    {
        CWellFormed declaration{std::move(sHead)};
        if (declaration.DeclarationOnly() && declaration.HasDeclaration() && !declaration.DeclaredEncoding().empty()) {
            TRef<IOrlimCodePageInfo> pCodePages;
            const std::u16string& sName = declaration.DeclaredEncoding();
            int32_t nNamed = EnsureInstance(pCodePages) ? pCodePages->GetCodePageByName(sName.c_str()) : -1;
            if (nNamed == -1) nNamed = CXMLCharReader::Utf32CodePageByName(sName.c_str(), nCodePage);
            const auto isUtf16 = [](int32_t n) { return n == ECodePage_Utf16LE || n == ECodePage_Utf16BE; };
            const bool bUtf32 = nNamed == ECodePage_Utf32LE || nNamed == ECodePage_Utf32BE;
            if (nNamed == -1) {
                rReason = u"the encoding \"" + Shown(sName) + u"\" that the XML declaration names is not known";
                return false;
            }
            if (nNamed != nCodePage && !(isUtf16(nNamed) && isUtf16(nCodePage))) {
                if (bMark || nCodePage != ECodePage_Utf8 || isUtf16(nNamed) || bUtf32 ||
                    CCodePages::MaxBytesPerUnit(nNamed) > 2 || !CCodePages::IsSupported(nNamed)) {
                    rReason = u"the encoding \"" + Shown(sName) + u"\" that the XML declaration names is not the document's";
                    return false;
                }
                nFinal = nNamed;
            }
        }
    }
    if (nFinal != nCodePage || nCodePage == ECodePage_Utf8) {
        sDecoded.clear();
        if (!decode(nFinal, sDecoded)) return false;
    }
    // As for the parser, a NUL character ends the text.
    const size_t nNul = sDecoded.find(char16_t(0));
    if (nNul != std::u16string::npos) sDecoded.resize(nNul);

    // Every character must be one XML allows.
    for (size_t i = 0; i < sDecoded.size();) {
        size_t nUnits;
        const char32_t c = CodePointAt(sDecoded.data(), sDecoded.size(), i, &nUnits);
        if (!IsChar(c)) {
            CWellFormed where{std::move(sDecoded)};
            where.FailAt(i, u"the character " + HexCode(c) + u" is not allowed in XML");
            rReason = where.Reason();
            return false;
        }
        i += nUnits;
    }
    CWellFormed check{std::move(sDecoded)};
    if (check.Document()) return true;
    rReason = check.Reason();
    if (rReason.empty()) rReason = u"the document is not well-formed";
    return false;
}
