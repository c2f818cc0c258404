// XMLWriter.cpp: the element's Save and Write (the tree writer) and the streaming writer CXMLSAX.
#include "core/XMLWriter.h"

#include <algorithm>
#include <memory>

#include "core/IOrlimCodePageInfo.h"
#include "core/IOrlimStringConstructor.h"
#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "core/IWideString.h"
#include "core/XMLTag.h"
#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"

namespace {

constexpr char16_t kCrLf[] = u"\r\n";

// The tree writer's rendering of a mode: 1 raw text, 2 no wrapping, anything else as 0.
bool IsRawTextMode(int32_t nMode) noexcept { return nMode == EXMLWriteMode_RawText; }
bool IsNoWrapMode(int32_t nMode) noexcept { return nMode == EXMLWriteMode_NoWrap; }

bool IsHighSurrogate(char16_t ch) noexcept { return ch >= 0xD800 && ch <= 0xDBFF; }

int32_t LengthOf(const char16_t* p) noexcept {
    int32_t n = 0;
    if (p) {
        while (p[n]) ++n;
    }
    return n;
}

}  // namespace

bool IsWritableXMLName(const char16_t* pName, int32_t nLength, bool bElement) noexcept {
    if (!pName) return false;
    if (nLength < 0) nLength = LengthOf(pName);
    if (nLength == 0) return false;
    if (bElement && pName[0] == u'!') return false;
    for (int32_t i = 0; i < nLength; ++i) {
        const char16_t ch = pName[i];
        // Controls (TAB, LF and CR among them) and U+FFFE, U+FFFF: no XML holds them.
        if (ch < 0x20 || ch >= 0xFFFE) return false;
        if (ch >= 0xD800 && ch <= 0xDFFF) {
            // Only a whole surrogate pair is a character.
            if (ch > 0xDBFF || i + 1 >= nLength || pName[i + 1] < 0xDC00 || pName[i + 1] > 0xDFFF) return false;
            ++i;
            continue;
        }
        switch (ch) {
            // Where the parser ends a name (SPACE and these characters), and U+0085, U+2028 and
            // U+2029, which XML allows in no name (the parser refuses a name holding one).
            case u' ': case 0x0085: case 0x2028: case 0x2029:
            case u'"': case u'\'': case u'/': case u'<': case u'=': case u'>': case u'?':
                return false;
            default:
                break;
        }
    }
    return true;
}

// ---- the tree writer ----------------------------------------------------------------------------

namespace {

// One Write call's state: a fixed buffer of UTF-16 units that goes to the text writer whenever it
// holds more than kXMLWriteFlushUnits units and at the end, and the first failure. After a
// failure nothing more is written: a document with a hole in it is worth less than a short one
// that the caller knows has failed.
class CXMLTreeWriter {
public:
    explicit CXMLTreeWriter(IStringToStream* pWriter) noexcept : m_pWriter(pWriter) {}
    CXMLTreeWriter(const CXMLTreeWriter&) = delete;
    CXMLTreeWriter& operator=(const CXMLTreeWriter&) = delete;

    // Writes pTag and everything below it at nIndent TABs; nDepth counts the levels below the
    // element Write was called on.
    void WriteElement(COrlimXMLTag* pTag, int32_t nIndent, int32_t nMode, int32_t nDepth) noexcept;
    // Passes the rest of the buffer on. XRES_OK, or the first failure.
    int32_t Finish() noexcept {
        Flush(true);
        return m_nResult;
    }

private:
    void Fail(int32_t nResult) noexcept {
        if (m_nResult >= 0) m_nResult = nResult;
    }
    void Append(const char16_t* pText, int32_t nLength) noexcept;
    void AppendText(const char16_t* pText) noexcept { Append(pText, LengthOf(pText)); }
    void AppendTabs(int32_t nCount) noexcept {
        for (int32_t i = 0; i < nCount && m_nResult >= 0; ++i) Append(u"\t", 1);
    }
    // The escaped text; the number of units it took.
    int64_t AppendEscaped(const char16_t* pText, int32_t nLength) noexcept {
        return EscapeXMLText(pText, nLength, [this](const char16_t* p, int32_t n) { Append(p, n); });
    }
    // Hands the buffer to the text writer. Unless bAll, a high surrogate at the end stays for the
    // next piece, so that a pair is never split over two writes (each half alone would encode as
    // U+FFFD in UTF-8).
    void Flush(bool bAll) noexcept;
    void WriteAttributes(COrlimXMLTag* pTag, int32_t nIndent, int32_t nMode, int64_t& rColumn) noexcept;
    void WriteChildren(const CXMLNodeSnapshot& children, int32_t nIndent, int32_t nMode, int32_t nDepth) noexcept;

    static constexpr int32_t kCapacity = 2 * kXMLWriteFlushUnits;

    IStringToStream* m_pWriter;  // borrowed for the call
    int32_t m_nResult = XRES_OK;
    int32_t m_nUsed = 0;
    char16_t m_Buffer[kCapacity];
};

void CXMLTreeWriter::Append(const char16_t* pText, int32_t nLength) noexcept {
    while (nLength > 0 && m_nResult >= 0) {
        if (m_nUsed == kCapacity) Flush(false);
        const int32_t nPiece = std::min(nLength, kCapacity - m_nUsed);
        for (int32_t i = 0; i < nPiece; ++i) m_Buffer[m_nUsed + i] = pText[i];
        m_nUsed += nPiece;
        pText += nPiece;
        nLength -= nPiece;
    }
    if (m_nUsed > kXMLWriteFlushUnits) Flush(false);
}

void CXMLTreeWriter::Flush(bool bAll) noexcept {
    if (m_nResult < 0) {
        m_nUsed = 0;
        return;
    }
    int32_t nPiece = m_nUsed;
    if (!bAll && nPiece > 0 && IsHighSurrogate(m_Buffer[nPiece - 1])) --nPiece;
    if (nPiece == 0) return;
    const int32_t nResult = m_pWriter->WriteText(m_Buffer, nPiece);
    if (nResult < 0) {
        Fail(nResult);
        m_nUsed = 0;
        return;
    }
    for (int32_t i = nPiece; i < m_nUsed; ++i) m_Buffer[i - nPiece] = m_Buffer[i];
    m_nUsed -= nPiece;
}

void CXMLTreeWriter::WriteAttributes(COrlimXMLTag* pTag, int32_t nIndent, int32_t nMode, int64_t& rColumn) noexcept {
    CXMLAttributeSnapshot attributes;
    pTag->SnapshotAttributes(&attributes);
    if (!attributes.IsComplete()) {
        Fail(XRES_FAIL);
        return;
    }
    for (int32_t i = 0; m_nResult >= 0 && i < attributes.Count(); ++i) {
        IWideString* pName = attributes.NameAt(i);
        IWideString* pValue = attributes.ValueAt(i);
        if (!pName || !pValue) continue;
        if (!IsWritableXMLName(pName->m_pChars, pName->m_nLength, false)) {
            Fail(XRES_INVALIDARG);
            return;
        }
        if (i > 0 && !IsNoWrapMode(nMode) && int64_t(pValue->m_nLength) + pName->m_nLength + rColumn + 4 > 77) {
            Append(kCrLf, 2);
            AppendTabs(nIndent + 1);
            rColumn = int64_t(nIndent) * 4 + 4;
        }
        Append(u" ", 1);
        Append(pName->m_pChars, pName->m_nLength);
        Append(u"=\"", 2);
        const int64_t nWritten = AppendEscaped(pValue->m_pChars, pValue->m_nLength);
        Append(u"\"", 1);
        rColumn += pName->m_nLength + nWritten + 4;
    }
}

void CXMLTreeWriter::WriteChildren(const CXMLNodeSnapshot& children, int32_t nIndent, int32_t nMode,
                                   int32_t nDepth) noexcept {
    for (int32_t i = 0; m_nResult >= 0 && i < children.Count(); ++i) {
        IObject* pChild = children.At(i);
        if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pChild)) {
            // Text goes straight after what came before: no indentation, no line break.
            TRef<IWideString> pString;
            pText->GetText(pString.Receive());
            if (!pString) continue;
            if (IsRawTextMode(nMode)) {
                CleanXMLRawText(pString->m_pChars, pString->m_nLength, [this](const char16_t* p, int32_t n) { Append(p, n); });
            } else {
                AppendEscaped(pString->m_pChars, pString->m_nLength);
            }
        } else if (IOrlimXMLTag* pElement = QueryAs<IOrlimXMLTag>(pChild)) {
            if (auto* pOwn = dynamic_cast<COrlimXMLTag*>(pElement)) {
                WriteElement(pOwn, nIndent + 1, nMode, nDepth + 1);
            } else {
                // Another element class writes itself; what is collected so far goes first.
                Flush(true);
                if (m_nResult < 0) return;
                const int32_t nResult = pElement->Write(m_pWriter, nIndent + 1, nMode);
                if (nResult < 0) Fail(nResult);
            }
        }
    }
}

void CXMLTreeWriter::WriteElement(COrlimXMLTag* pTag, int32_t nIndent, int32_t nMode, int32_t nDepth) noexcept {
    if (m_nResult < 0) return;
    if (nDepth >= kXMLTreeMaxDepth) {
        Fail(XRES_TOOLARGE);
        return;
    }
    IWideString* pName = pTag->NameObject();
    if (!pName) return;  // an element without a name is left out with everything below it
    if (!IsWritableXMLName(pName->m_pChars, pName->m_nLength, true)) {
        Fail(XRES_INVALIDARG);
        return;
    }
    AppendTabs(nIndent);
    Append(u"<", 1);
    Append(pName->m_pChars, pName->m_nLength);
    // Columns for wrapping: a TAB counts 4.
    int64_t nColumn = int64_t(nIndent) * 4 + 1 + pName->m_nLength;

    // One snapshot of the children serves the look-ahead and the writing.
    CXMLNodeSnapshot children;
    pTag->SnapshotChildren(&children);
    const int32_t nChildren = children.Count();
    bool bElementChild = false;
    for (int32_t i = 0; i < nChildren && !bElementChild; ++i) {
        if (QueryAs<IOrlimXMLTag>(children.At(i))) bElementChild = true;
    }

    WriteAttributes(pTag, nIndent, nMode, nColumn);
    if (nChildren == 0) {
        AppendText(u"/>\r\n");
        return;
    }
    Append(u">", 1);
    if (bElementChild) Append(kCrLf, 2);
    WriteChildren(children, nIndent, nMode, nDepth);
    if (bElementChild) AppendTabs(nIndent);
    Append(u"</", 2);
    Append(pName->m_pChars, pName->m_nLength);
    AppendText(u">\r\n");
}

}  // namespace

int32_t COrlimXMLTag::Write(IStringToStream* pWriter, int32_t nIndent, int32_t nMode) {
    if (!pWriter) return XRES_INVALIDARG;
    // Heap, not stack: the buffer is 2 KB and Write may be reached from another element's Write.
    std::unique_ptr<CXMLTreeWriter> pTree(new (std::nothrow) CXMLTreeWriter(pWriter));
    if (!pTree) return XRES_FAIL;
    pTree->WriteElement(this, nIndent < 0 ? 0 : nIndent, nMode, 0);
    return pTree->Finish();
}

int32_t COrlimXMLTag::Save(IDestStream* pDest, int32_t nCodePage, int32_t nMode) {
    TRef<IStringToStream> pWriter;
    CreateInstanceById(pWriter);
    IDestStreamUser* pUser = pWriter ? pWriter->DestinationUser() : nullptr;
    if (!pUser) return XRES_FAIL;
    int32_t nResult = pUser->SetDestination(pDest);
    if (nResult < 0) return nResult;
    if (nCodePage == -1) nCodePage = 1200;
    nResult = pWriter->SetCodePage(nCodePage);  // writes the byte-order mark
    if (nResult < 0) return nResult;

    TRef<IOrlimCodePageInfo> pCodePages;
    TRef<IOrlimStringConstructor> pStrings;
    if (!CreateInstanceById(pCodePages) || !CreateInstanceById(pStrings)) return XRES_FAIL;
    TRef<IWideString> pEncoding;
    pCodePages->GetCodePageName(pEncoding.Receive(), nCodePage);
    if (!pEncoding) return XRES_FAIL;
    TRef<IWideString> pDeclaration;
    FormatWideString(pDeclaration, u"<?xml version=\"1.0\" encoding=\"%lS\"?>\r\n", pEncoding.Get());
    if (!pDeclaration) return XRES_FAIL;
    nResult = pWriter->WriteString(pDeclaration.Get());
    if (nResult < 0) return nResult;
    return Write(pWriter.Get(), 0, nMode);
}

// ---- CXMLSAX ------------------------------------------------------------------------------------

namespace {

constexpr char16_t kUtf8Declaration[] = u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
constexpr char16_t kUtf16Declaration[] = u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n";

}  // namespace

CXMLSAX::CXMLSAX() noexcept { CreateInstanceById(m_pOpenTags); }

CXMLSAX::~CXMLSAX() = default;

IObject* CXMLSAX::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_XMLSAX:
        case IID_XMLAttributeWriter:
        case IID_Object:
            return Iface<IXMLSAX>();
        default:
            return ClassInfoFor(nId);
    }
}

void CXMLSAX::Append(const char16_t* pText, int32_t nLength) noexcept {
    if (nLength <= 0) return;
    const int32_t nBefore = m_Text.GetLength();
    m_Text.Append(pText, nLength);
    if (m_Text.GetLength() != nBefore + nLength) m_bOutOfMemory = true;
}

void CXMLSAX::EndStartTag() noexcept {
    if (!m_bStartTagOpen) return;
    Append(u">\r\n", 3);
    m_bStartTagOpen = false;
}

int32_t CXMLSAX::AppendAttribute(const char16_t* pName, int32_t nNameLength, const char16_t* pValue,
                                 int32_t nValueLength, bool bEscape) noexcept {
    if (!IsWritableXMLName(pName, nNameLength, false)) return XRES_INVALIDARG;
    // An attribute after content would land in the text of the element.
    if (!m_bStartTagOpen) return XRES_NOTREADY;
    if (nNameLength < 0) nNameLength = LengthOf(pName);
    Append(u" ", 1);
    Append(pName, nNameLength);
    Append(u"=\"", 2);
    if (bEscape) {
        EscapeXMLText(pValue, nValueLength, [this](const char16_t* p, int32_t n) { Append(p, n); });
    } else {
        Append(pValue, nValueLength);
    }
    Append(u"\"", 1);
    return XRES_OK;
}

int32_t CXMLSAX::SetAttribute(IWideString* pName, IWideString* pValue) {
    if (!pName) return XRES_INVALIDARG;
    return AppendAttribute(pName->m_pChars, pName->m_nLength, pValue ? pValue->m_pChars : u"",
                           pValue ? pValue->m_nLength : 0, true);
}

int32_t CXMLSAX::SetAttributeInt(IWideString* pName, int32_t nValue) {
    if (!pName) return XRES_INVALIDARG;
    CStringBuilder text;
    text.AppendInt(nValue);
    return AppendAttribute(pName->m_pChars, pName->m_nLength, text.GetCString(), text.GetLength(), false);
}

int32_t CXMLSAX::SetAttributeInt64(IWideString* pName, int64_t nValue) {
    if (!pName) return XRES_INVALIDARG;
    CStringBuilder text;
    text.AppendInt64(nValue);
    return AppendAttribute(pName->m_pChars, pName->m_nLength, text.GetCString(), text.GetLength(), false);
}

int32_t CXMLSAX::SetAttributeCStr(const char16_t* szName, IWideString* pValue) {
    return AppendAttribute(szName, -1, pValue ? pValue->m_pChars : u"", pValue ? pValue->m_nLength : 0, true);
}

int32_t CXMLSAX::SetAttributeCStrText(const char16_t* szName, const char16_t* szValue) {
    return AppendAttribute(szName, -1, szValue ? szValue : u"", -1, true);
}

int32_t CXMLSAX::SetAttributeIntCStr(const char16_t* szName, int32_t nValue) {
    CStringBuilder text;
    text.AppendInt(nValue);
    return AppendAttribute(szName, -1, text.GetCString(), text.GetLength(), false);
}

int32_t CXMLSAX::SetAttributeInt64CStr(const char16_t* szName, int64_t nValue) {
    CStringBuilder text;
    text.AppendInt64(nValue);
    return AppendAttribute(szName, -1, text.GetCString(), text.GetLength(), false);
}

int32_t CXMLSAX::OpenTag(IWideString* pName) {
    if (!pName || !IsWritableXMLName(pName->m_pChars, pName->m_nLength, true)) return XRES_INVALIDARG;
    if (!m_pOpenTags || m_pOpenTags->Add(pName) < 0) return XRES_FAIL;
    EndStartTag();
    Append(u"<", 1);
    Append(pName->m_pChars, pName->m_nLength);
    m_bStartTagOpen = true;
    return XRES_OK;
}

int32_t CXMLSAX::CloseTag() {
    TRef<IObject> pTop;
    if (m_pOpenTags) m_pOpenTags->PopLast(pTop.Receive());
    IWideString* pName = QueryAs<IWideString>(pTop.Get());
    if (!pName) return XRES_OK;  // nothing open: nothing to close
    if (m_bStartTagOpen) {
        Append(u"/>\r\n", 4);
    } else {
        Append(u"</", 2);
        Append(pName->m_pChars, pName->m_nLength);
        Append(u">\r\n", 3);
    }
    m_bStartTagOpen = false;
    return XRES_OK;
}

int32_t CXMLSAX::WriteText(IWideString* pText) {
    if (!pText) return XRES_OK;
    EndStartTag();
    CleanXMLRawText(pText->m_pChars, pText->m_nLength, [this](const char16_t* p, int32_t n) { Append(p, n); });
    return XRES_OK;
}

int32_t CXMLSAX::WriteUtf8Declaration(bool bMark) {
    m_bUtf8Mark = bMark;
    Append(kUtf8Declaration, LengthOf(kUtf8Declaration));
    return XRES_OK;
}

int32_t CXMLSAX::WriteUtf16Declaration(bool bMark) {
    if (bMark) Append(u"\xFEFF", 1);
    Append(kUtf16Declaration, LengthOf(kUtf16Declaration));
    return XRES_OK;
}

void CXMLSAX::GetText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    while (m_pOpenTags && m_pOpenTags->Count() > 0) (void)CloseTag();
    if (m_bOutOfMemory) return;
    m_Text.ToString(ppOut);
}

void CXMLSAX::GetUtf8Text(INarrowString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IWideString> pText;
    GetText(pText.Receive());
    if (!pText) return;
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, pText->m_pChars, 65001, pText->m_nLength);
    if (!pBytes) return;
    if (m_bUtf8Mark) {
        TRef<INarrowString> pMarked;
        ConcatNarrowChars(pMarked, "\xEF\xBB\xBF", 3, pBytes->m_pChars, pBytes->m_nLength);
        pBytes = std::move(pMarked);
    }
    *ppOut = pBytes.Detach();
}

void RegisterXMLWriterClasses() noexcept { BindRegisteredClass(IID_XMLSAX, 0, ConstructClass<CXMLSAX>); }
