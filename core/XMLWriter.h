// XMLWriter.h: the streaming XML writer CXMLSAX (1305) and the escaping and name rules it shares
// with the element's Save and Write.
#pragma once
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringBuilder.h"

/// @name Escaping and names, shared by both writers
/// @{

// Characters XML 1.0 cannot hold at all, in any escaped or unescaped form: the C0 controls other
// than TAB, LF and CR (NUL among them), U+FFFE, U+FFFF and a surrogate without its partner. Text
// from outside may carry one (a peer's host name, a file name), and a document that held it raw
// would stop a strict reader there. So each is written as a visible replacement that names it:
// "\xHH" for a control (U+0001 as "\x01") and "\uHHHH" for the others (U+FFFE as "\uFFFE", a
// lone U+D800 as "\uD800"), upper-case hexadecimal digits. The replacement is plain ASCII without
// a markup character, so it stands the same in text, attribute values and raw text and in every
// code page, and reads back as written. It is for reading, not a way back to the character: a
// backslash is not escaped. A surrogate pair is a character and stays whole. Nothing else is
// changed or dropped.

// Escapes nLength units of pText (negative: up to the NUL) so that the parser reads them back
// unchanged, and hands the pieces to put(const char16_t* pPiece, int32_t nPiece) in order:
// < > " ' & CR LF TAB become "&lt;" "&gt;" "&quot;" "&apos;" "&amp;" "&#13;" "&#10;" "&#9;"; a
// character XML cannot hold becomes its replacement (above); a SPACE becomes "&#160;" when it is
// the first unit written or follows a SPACE written plainly, else stays plain, so that no run of
// spaces (which the parser folds into one) and no leading space (which it skips) is lost. Units
// that stay as they are go out in runs, straight from pText: text that needs nothing is handed
// on in one piece and copied nowhere. Returns the number of units handed out.
template <class TPut>
int64_t EscapeXMLText(const char16_t* pText, int32_t nLength, TPut&& put);

// The same for text written unescaped (raw text, the streaming writer's WriteText): only the
// characters XML cannot hold are replaced; markup characters, white space and all else go out
// as they are. Returns the number of units handed out.
template <class TPut>
int64_t CleanXMLRawText(const char16_t* pText, int32_t nLength, TPut&& put);

// True when pName can stand as an element name (bElement) or attribute name and read back as the
// same name: at least one unit, none of them white space (TAB, LF, CR, SPACE), U+0085, U+2028,
// U+2029 (no XML name holds them), a character XML cannot hold (above; no replacement could make
// it a name) or " ' / < = > ?, and for an element no "!" first, which would start a markup
// declaration. Names are written unescaped, so anything else could inject markup. The parser
// refuses, where it reads them, the names this refuses, so what it reads can be written back.
bool IsWritableXMLName(const char16_t* pName, int32_t nLength, bool bElement) noexcept;
/// @}

/// @name Limits of the tree writer
/// @{
// The tree writer hands text on in pieces once more than this many units are collected.
inline constexpr int32_t kXMLWriteFlushUnits = 512;
/// @}

// The streaming writer: XML text built in memory from OpenTag, attribute, WriteText and CloseTag
// calls (see IXMLSAX). Nothing is written anywhere until GetText or GetUtf8Text hands the text out.
// Not locked: one thread at a time uses an instance.
class CXMLSAX final : public TObject<IXMLSAX, TClassInfo<IID_XMLSAX, 0, 1073>> {
public:
    CXMLSAX() noexcept;
    ~CXMLSAX() override;

    // 1305, 1414 and 1: the principal interface; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IXMLSAX (results in core/IOrlimXMLTag.h)
    /// @{
    int32_t SetAttribute(IWideString* pName, IWideString* pValue) override;
    int32_t SetAttributeInt(IWideString* pName, int32_t nValue) override;
    int32_t SetAttributeInt64(IWideString* pName, int64_t nValue) override;
    int32_t SetAttributeCStr(const char16_t* szName, IWideString* pValue) override;
    int32_t SetAttributeCStrText(const char16_t* szName, const char16_t* szValue) override;
    int32_t SetAttributeIntCStr(const char16_t* szName, int32_t nValue) override;
    int32_t SetAttributeInt64CStr(const char16_t* szName, int64_t nValue) override;
    int32_t OpenTag(IWideString* pName) override;
    int32_t CloseTag() override;
    int32_t WriteText(IWideString* pText) override;
    int32_t WriteUtf8Declaration(bool bMark) override;
    int32_t WriteUtf16Declaration(bool bMark) override;
    void GetText(IWideString** ppOut) override;
    void GetUtf8Text(INarrowString** ppOut) override;
    /// @}

private:
    // Appends to the output; remembers when the builder could not grow, so that GetText gives
    // null rather than a text with a piece missing.
    void Append(const char16_t* pText, int32_t nLength) noexcept;
    // Closes a start tag that is still open with ">" CR LF.
    void EndStartTag() noexcept;
    // Appends SPACE, the name, '="', the value (escaped when bEscape) and '"'.
    int32_t AppendAttribute(const char16_t* pName, int32_t nNameLength, const char16_t* pValue, int32_t nValueLength,
                            bool bEscape) noexcept;

    CStringBuilder m_Text;               // the output so far
    TRef<IOrlimSmartArray> m_pOpenTags;  // names of the open elements, innermost last
    bool m_bStartTagOpen = false;        // "<name" and attributes written, ">" not yet
    bool m_bUtf8Mark = false;            // GetUtf8Text puts EF BB BF first
    bool m_bOutOfMemory = false;         // an append was cut short
};

// Binds CXMLSAX to its class-table row.
void RegisterXMLWriterClasses() noexcept;

// ---- inlines ------------------------------------------------------------------------------------

namespace xmlwriter_detail {

// The replacement of a unit XML cannot hold ("\x01", "\uFFFE") into rgOut; its length.
inline int32_t FormatUnholdable(char16_t ch, char16_t (&rgOut)[6]) noexcept {
    constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    rgOut[0] = u'\\';
    if (ch < 0x20) {
        rgOut[1] = u'x';
        rgOut[2] = kDigits[ch >> 4];
        rgOut[3] = kDigits[ch & 15];
        return 4;
    }
    rgOut[1] = u'u';
    rgOut[2] = kDigits[ch >> 12];
    rgOut[3] = kDigits[(ch >> 8) & 15];
    rgOut[4] = kDigits[(ch >> 4) & 15];
    rgOut[5] = kDigits[ch & 15];
    return 6;
}

// Bit c set: the unit c (below 64) is written as it is. Markup: not the controls, not SPACE (its
// own rule) and not " & ' < >. Raw text: not the controls but TAB, LF and CR.
constexpr uint64_t PlainLowUnits(bool bMarkup) noexcept {
    uint64_t nBits = 0;
    for (int ch = 0x20; ch < 64; ++ch) nBits |= uint64_t(1) << ch;
    if (bMarkup) {
        for (int ch : {' ', '"', '&', '\'', '<', '>'}) nBits &= ~(uint64_t(1) << ch);
    } else {
        for (int ch : {'\t', '\n', '\r'}) nBits |= uint64_t(1) << ch;
    }
    return nBits;
}

// True when the unit is written as it is, whatever stands around it (a surrogate never is: only
// its partner tells).
template <bool bMarkup>
inline bool IsPlainUnit(char16_t ch) noexcept {
    if (ch < 64) return (PlainLowUnits(bMarkup) >> ch) & 1;
    return ch < 0xD800 || (ch >= 0xE000 && ch < 0xFFFE);
}

// The one scan behind EscapeXMLText (bMarkup) and CleanXMLRawText. Plain units are passed over in
// a tight loop and go out in runs; only the others are looked at one by one.
template <bool bMarkup, class TPut>
int64_t WriteXMLText(const char16_t* pText, int32_t nLength, TPut&& put) {
    if (!pText) return 0;
    const bool bCounted = nLength >= 0;
    int64_t nWritten = 0;
    int32_t nRunStart = 0;  // the first unit not handed out yet
    // Markup: the unit before is a SPACE written plainly (every unit writes something, so the
    // first unit written is the one at 0).
    [[maybe_unused]] bool bPlainSpaceBefore = false;
    char16_t rgUnholdable[6];
    int32_t i = 0;
    for (;;) {
        const int32_t nPlainFrom = i;
        for (; bCounted ? i < nLength : pText[i] != 0; ++i) {
            const char16_t ch = pText[i];
            if (IsPlainUnit<bMarkup>(ch)) continue;
            // A SPACE after anything but a SPACE stays plain; after a SPACE its own rule decides.
            if (bMarkup && ch == u' ' && i > 0 && pText[i - 1] != u' ') continue;
            break;
        }
        if constexpr (bMarkup) {
            if (i > nPlainFrom) bPlainSpaceBefore = pText[i - 1] == u' ';
        }
        if (bCounted ? i >= nLength : pText[i] == 0) break;

        const char16_t ch = pText[i];
        if (ch >= 0xD800 && ch <= 0xDBFF && (!bCounted || i + 1 < nLength) && pText[i + 1] >= 0xDC00 &&
            pText[i + 1] <= 0xDFFF) {
            // A surrogate pair is a character: it stays whole (a NUL-terminated text has a unit
            // after every unit before its end, so the look stays inside it).
            i += 2;
            if constexpr (bMarkup) bPlainSpaceBefore = false;
            continue;
        }
        const char16_t* pReplacement = nullptr;
        int32_t nReplacement = 0;
        if constexpr (bMarkup) {
            const bool bSpace = ch == u' ';
            switch (ch) {
                case u' ':
                    // First, or after a SPACE: plain only after one written as "&#160;".
                    if (i > 0 && !bPlainSpaceBefore) break;
                    pReplacement = u"&#160;";
                    nReplacement = 6;
                    break;
                case u'<': pReplacement = u"&lt;"; nReplacement = 4; break;
                case u'>': pReplacement = u"&gt;"; nReplacement = 4; break;
                case u'"': pReplacement = u"&quot;"; nReplacement = 6; break;
                case u'\'': pReplacement = u"&apos;"; nReplacement = 6; break;
                case u'&': pReplacement = u"&amp;"; nReplacement = 5; break;
                case u'\r': pReplacement = u"&#13;"; nReplacement = 5; break;
                case u'\n': pReplacement = u"&#10;"; nReplacement = 5; break;
                case u'\t': pReplacement = u"&#9;"; nReplacement = 4; break;
                default: break;
            }
            bPlainSpaceBefore = bSpace && !pReplacement;
            if (bSpace && !pReplacement) {
                ++i;
                continue;
            }
        }
        if (!pReplacement) {
            nReplacement = FormatUnholdable(ch, rgUnholdable);
            pReplacement = rgUnholdable;
        }
        if (i > nRunStart) {
            put(pText + nRunStart, i - nRunStart);
            nWritten += i - nRunStart;
        }
        put(pReplacement, nReplacement);
        nWritten += nReplacement;
        nRunStart = ++i;
    }
    if (i > nRunStart) {
        put(pText + nRunStart, i - nRunStart);
        nWritten += i - nRunStart;
    }
    return nWritten;
}

}  // namespace xmlwriter_detail

template <class TPut>
int64_t EscapeXMLText(const char16_t* pText, int32_t nLength, TPut&& put) {
    return xmlwriter_detail::WriteXMLText<true>(pText, nLength, put);
}

template <class TPut>
int64_t CleanXMLRawText(const char16_t* pText, int32_t nLength, TPut&& put) {
    return xmlwriter_detail::WriteXMLText<false>(pText, nLength, put);
}
