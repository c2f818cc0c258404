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

// Escapes nLength units of pText (negative: up to the NUL) so that the parser reads them back
// unchanged, and hands the pieces to put(const char16_t* pPiece, int32_t nPiece) in order:
// < > " ' & CR LF TAB become "&lt;" "&gt;" "&quot;" "&apos;" "&amp;" "&#13;" "&#10;" "&#9;"; NUL
// units are dropped; a SPACE becomes "&#160;" when it is the first unit written or follows a SPACE
// written plainly, else stays plain, so that no run of spaces (which the parser folds into one)
// and no leading space (which it skips) is lost. Returns the number of units handed out.
template <class TPut>
int64_t EscapeXMLText(const char16_t* pText, int32_t nLength, TPut&& put);

// True when pName can stand as an element name (bElement) or attribute name and read back as the
// same name: at least one unit, none of them white space (TAB, LF, CR, SPACE, U+0085, U+2028,
// U+2029) or NUL " ' / < = > ?, and for an element no "!" first, which would start a markup
// declaration. Names are written unescaped, so anything else could inject markup.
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

template <class TPut>
int64_t EscapeXMLText(const char16_t* pText, int32_t nLength, TPut&& put) {
    if (!pText) return 0;
    int64_t nWritten = 0;
    bool bFirst = true;  // nothing written yet (dropped NULs do not count)
    bool bPlainSpaceBefore = false;
    // Units that stay as they are go out in runs, not one by one.
    int32_t nRunStart = 0;
    auto PutRun = [&](int32_t nEnd) {
        if (nEnd > nRunStart) {
            put(pText + nRunStart, nEnd - nRunStart);
            nWritten += nEnd - nRunStart;
        }
    };
    int32_t i = 0;
    for (; nLength < 0 ? pText[i] != 0 : i < nLength; ++i) {
        const char16_t ch = pText[i];
        const char16_t* pReplacement = nullptr;
        switch (ch) {
            case 0:
                PutRun(i);
                nRunStart = i + 1;
                continue;
            case u' ':
                if (!bFirst && !bPlainSpaceBefore) {
                    bPlainSpaceBefore = true;
                    continue;
                }
                pReplacement = u"&#160;";
                break;
            case u'<': pReplacement = u"&lt;"; break;
            case u'>': pReplacement = u"&gt;"; break;
            case u'"': pReplacement = u"&quot;"; break;
            case u'\'': pReplacement = u"&apos;"; break;
            case u'&': pReplacement = u"&amp;"; break;
            case u'\r': pReplacement = u"&#13;"; break;
            case u'\n': pReplacement = u"&#10;"; break;
            case u'\t': pReplacement = u"&#9;"; break;
            default:
                break;
        }
        bFirst = false;
        bPlainSpaceBefore = false;
        if (pReplacement) {
            PutRun(i);
            nRunStart = i + 1;
            int32_t n = 0;
            while (pReplacement[n]) ++n;
            put(pReplacement, n);
            nWritten += n;
        }
    }
    PutRun(i);
    return nWritten;
}
