// XMLParser.cpp: CXMLParser (start tags, elements, text nodes, the declaration) and LoadXMLTag.
#include "core/XMLParser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/IOrlimCodePageInfo.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimStringConstructor.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLTag.h"
#include "core/XMLWellFormed.h"
#include "core/XMLWriter.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/CodePages.h"

namespace {

// Start-tag results besides the failures and SetName/SetAttribute's own.
constexpr int32_t kStartTagOpen = 7;    // ended with ">": content and an end tag follow
constexpr int32_t kStartTagEmpty = 8;   // ended with "/>"; also ParseElement's success
constexpr int32_t kElementForgiven = 9; // ParseElement's success for an element to leave out (its name)

// Hands the static text pszText out as a new string object in *ppError (null when it cannot be
// made), when the caller asked for it.
void HandOutError(IWideString** ppError, const char16_t* pszText) noexcept {
    if (!ppError) return;
    TRef<IWideString> pError;
    MakeWideString(pError, pszText);
    *ppError = pError.Detach();
}

// A name as the words about a drop show it: a long one is cut (the words go into answers and logs).
std::u16string ShownName(IWideString* pName) {
    constexpr int32_t kMaxShown = 100;
    if (!pName) return u"";
    if (pName->m_nLength <= kMaxShown) return std::u16string(pName->m_pChars, size_t(pName->m_nLength));
    return std::u16string(pName->m_pChars, size_t(kMaxShown)) + u"...";
}

}  // namespace

std::u16string DescribeXMLDrop(const SXMLDrop& drop) {
    const std::u16string sName = ShownName(drop.pTag.Get());
    const std::u16string sAt = u" at line " + XMLDecimalText(drop.nLine) + u", column " + XMLDecimalText(drop.nColumn);
    switch (drop.eWhat) {
        case EXMLDrop::None:
            break;
        case EXMLDrop::UnclosedStartTag:
            return u"the start tag <" + sName + u">" + sAt + u" ends neither with \">\" nor with \"/>\"";
        case EXMLDrop::MarkupInElement:
            return u"a markup declaration" + sAt + u" stands inside the element <" + sName + u">";
        case EXMLDrop::TextAfterRoot:
            return u"text follows the root element <" + sName + u">" + sAt;
        case EXMLDrop::DocumentType:
            return u"a document type declaration (DTD)" + sAt +
                   u": the agent reads none, so the entities and attribute defaults it declares would not apply";
        case EXMLDrop::CDataSection:
            return u"a CDATA section" + sAt + u" in the element <" + sName +
                   u">: the agent reads none (write its text with &lt; and &amp; instead)";
    }
    return u"";
}

EXMLFault XMLDropFault(EXMLDrop eWhat) noexcept {
    return eWhat == EXMLDrop::DocumentType || eWhat == EXMLDrop::CDataSection ? EXMLFault::Unsupported
                                                                               : EXMLFault::Malformed;
}

CXMLParser::CXMLParser() noexcept : m_Tokenizer(&m_Reader), m_pszError(kXMLErrorUnknown) {}

CXMLParser::~CXMLParser() = default;

int32_t CXMLParser::Parse(ISourceStream* pSource, IOrlimXMLTag* pTarget, IWideString** ppError) noexcept {
    if (!pSource) {
        m_pszError = kXMLErrorNullSource;
        HandOutError(ppError, m_pszError);
        return XRES_FAIL;
    }
    // A data buffer is parsed in place from its read position; it cannot be stepped back by the
    // adapter interface (193), so no guess is made for it.
    if (IOrlimDataBuffer* pBuffer = QueryAs<IOrlimDataBuffer>(pSource)) {
        SConstByteSpan span{};
        pBuffer->GetConstSpan(&span);
        int64_t nStart = pBuffer->GetPosition();
        if (nStart < 0 || nStart > span.nSize) nStart = span.nSize;
        return ParseBytes(span.pData + nStart, span.nSize - int32_t(nStart), false, pTarget, ppError);
    }
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) {
        m_pszError = kXMLErrorUnknown;
        HandOutError(ppError, m_pszError);
        return XRES_FAIL;
    }
    // The result does not matter: after a read error the part read so far is parsed.
    (void)pBuffer->FillFromStream(TRef<ISourceStream>(pSource), -1, -1);
    SConstByteSpan span{};
    pBuffer->GetConstSpan(&span);
    const bool bGuess = pSource->QueryInterface(IID_SourceStreamBackBuffer) != nullptr;
    return ParseBytes(span.pData, span.nSize, bGuess, pTarget, ppError);
}

int32_t CXMLParser::ParseBytes(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, IOrlimXMLTag* pTarget,
                               IWideString** ppError) noexcept {
    m_Drop = SXMLDrop{};
    m_pDetailed = nullptr;
    m_pszDetailed = nullptr;
    CXMLDocumentBoundsScope* pBounds = CXMLDocumentBoundsScope::Current();
    if (pBounds && nSize > pBounds->Bounds().nMaxBytes) {
        m_pszError = kXMLErrorTooLarge;
        pBounds->Refuse(EXMLBoundsRefusal::TooManyBytes);
        HandOutError(ppError, m_pszError);
        return XRES_FAIL;
    }
    m_pStrict = CXMLStrictParseScope::Current();
    m_pForgiving = m_pStrict ? nullptr : CXMLNameForgivingScope::Current();
    int32_t nResult = XRES_FAIL;
    if (CheckEncoding(pData, nSize, bGuessEncoding, pBounds)) {
        nResult = pBounds ? ParseUnderBounds(pData, nSize, bGuessEncoding, pTarget, pBounds)
                          : ParseBounded(pData, nSize, bGuessEncoding, pTarget, nullptr);
    }
    // A strict parse takes only a well-formed document. What the parser would leave out is refused
    // above in the parser's own words; this is the rest of what XML forbids.
    if (nResult >= 0 && m_pStrict && !CheckWellFormed(pData, nSize, pBounds)) nResult = XRES_FAIL;
    if (nResult < 0 && m_pStrict) NoteFailure(pData, nSize);
    m_pStrict = nullptr;
    m_pForgiving = nullptr;
    if (nResult < 0) {
        if (ppError) *ppError = GetErrorString().Detach();
        return XRES_FAIL;
    }
    if (ppError) *ppError = nullptr;
    return XRES_OK;
}

TRef<IWideString> CXMLParser::GetDetailedError() const noexcept {
    return m_pszError == m_pszDetailed ? m_pDetailed : TRef<IWideString>();
}

TRef<IWideString> CXMLParser::GetErrorString() const noexcept {
    if (TRef<IWideString> pDetailed = GetDetailedError()) return pDetailed;
    TRef<IWideString> pError;
    MakeWideString(pError, m_pszError);
    return pError;
}

int32_t CXMLParser::ParseUnderBounds(const uint8_t* pData, int32_t nSize, bool bGuessEncoding,
                                     IOrlimXMLTag* pTarget, CXMLDocumentBoundsScope* pBounds) noexcept {
    // Outside input: memory the parse cannot have fails the parse, not the process; and what the
    // parse holds is measured against what a tree of a document of this size may take.
    kernel_memory::CFallibleAllocation fallible;
    kernel_memory::CThreadMemoryMeter meter;
    m_pFallible = &fallible;
    m_pMeter = &meter;
    // A UTF-32 document takes four bytes per character: its tree may take as much as that of a
    // document of one byte per character, not four times that.
    int32_t nMark = 0;
    const bool bUtf32 = CXMLCharReader::DetectUtf32(pData, nSize, bGuessEncoding, &nMark) != -1;
    m_nTreeBudget = pBounds->TreeBudget(bUtf32 ? (int64_t(nSize) - nMark + 3) / 4 : nSize);
    int32_t nResult = ParseBounded(pData, nSize, bGuessEncoding, pTarget, pBounds);
    m_pFallible = nullptr;
    m_pMeter = nullptr;
    if (fallible.HasFailed()) {
        nResult = XRES_FAIL;  // something of the tree may be missing
        m_pszError = kXMLErrorNoMemory;
        pBounds->Refuse(EXMLBoundsRefusal::NoMemory);
    } else if (nResult >= 0) {
        // What the tree keeps once the parse has let go of its own tables.
        pBounds->ChargeTree(meter.Bytes());
    }
    return nResult;
}

int32_t CXMLParser::ParseBounded(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, IOrlimXMLTag* pTarget,
                                 CXMLDocumentBoundsScope* pBounds) noexcept {
    m_pBounds = pBounds;
    // The target counts as a node before any text is read (so no place is named past the bound).
    if (pBounds && !pBounds->ChargeNode()) {
        m_pszError = kXMLErrorTooManyNodes;
        return XRES_FAIL;
    }
    m_Reader.SetSource(pData, nSize, bGuessEncoding);
    ForgetNames();
    m_pTarget = pTarget;
    // Elements (184) and text nodes (182) are made as the class table binds them; while the rows
    // hold our own classes they are made directly, without the class factory's lookup.
    m_bOwnClasses[0] = FindClassConstructor(IID_OrlimXMLTag, 0) == &ConstructClass<COrlimXMLTag>;
    m_bOwnClasses[1] = FindClassConstructor(IID_OrlimXMLText, 0) == &ConstructClass<COrlimXMLText>;
    const int32_t nResult = pTarget ? Run(pTarget) : XRES_FAIL;
    m_pTarget = nullptr;
    m_pBounds = nullptr;
    ForgetNames();  // the tree keeps what it uses
    return nResult;
}

int32_t CXMLParser::Run(IOrlimXMLTag* pTarget) noexcept {
    m_pszError = kXMLErrorUnknown;
    if (!EnsureInstance(m_pConstructor)) return XRES_FAIL;
    // A document from outside means what XML says: its character references are characters.
    m_Tokenizer.DecodeCharacterReferences(m_pStrict != nullptr);
    m_Tokenizer.Start();
    // Without a declaration at the start the code page is settled now: a byte-order mark's, or
    // UTF-8.
    if (!AtDeclaration()) {
        if (m_Reader.GetCodePage() == -1) (void)m_Reader.SetCodePage(ECodePage_Utf8);  // cannot fail while unset
        m_Tokenizer.EnterBlockMode();
    }
    const int32_t nRoot = ParseElement(pTarget, 1, nullptr);
    if (nRoot == kElementForgiven) {
        // A root whose name no XML holds keeps what it holds, without the name.
        TRef<IWideString> pNoName;
        m_pConstructor->CreateWideZ(pNoName.Receive(), u"");
        if (!pNoName || pTarget->SetName(pNoName.Get()) < 0) return XRES_FAIL;
    } else if (nRoot != kStartTagEmpty) {
        return XRES_FAIL;
    }
    // What follows the root element is not parsed, only looked at.
    return CheckAfterRoot(pTarget) ? XRES_OK : XRES_FAIL;
}

bool CXMLParser::AtDeclaration() noexcept {
    // Only "<?xml" followed by white space or "?" is the declaration; "<?xml-stylesheet" and the
    // like are ordinary instructions.
    const char16_t chAfter = m_Tokenizer.Peek(5);
    return m_Tokenizer.LookingAt(u"<?xml") && (IsXMLWhiteSpace(chAfter) || chAfter == u'?');
}

int32_t CXMLParser::SkipInstruction() noexcept {
    const char16_t chTarget = m_Tokenizer.Peek(2);
    if (chTarget == 0 || chTarget == u'?' || IsXMLWhiteSpace(chTarget)) return XRES_FAIL;
    return m_Tokenizer.SkipInstruction() ? XRES_OK : XRES_FAIL;
}

bool CXMLParser::CheckAfterRoot(IOrlimXMLTag* pRoot) noexcept {
    for (;;) {
        m_Tokenizer.SkipWhitespace();  // comments read as white space
        if (m_Tokenizer.AtEnd()) return true;
        const CXMLTokenizer::SPosition at = m_Tokenizer.Position();
        // A processing instruction is skipped up to its "?>"; one that never ends is no
        // instruction but text.
        if (m_Tokenizer.Current() == u'<' && m_Tokenizer.Peek(1) == u'?' && SkipInstruction() == XRES_OK) continue;
        return NoteDrop(EXMLDrop::TextAfterRoot, at, pRoot);
    }
}

bool CXMLParser::CheckEncoding(const uint8_t* pData, int32_t nSize, bool bGuessEncoding,
                               CXMLDocumentBoundsScope* pBounds) noexcept {
    int32_t nMark = 0;
    if (CXMLCharReader::DetectByteOrderMark(pData, nSize, &nMark) == -1 && !bGuessEncoding) {
        // UCS-4 in an unusual octet order: XML names it, but nothing writes it and the agent does
        // not read it.
        const int32_t nUnmarked = CXMLCharReader::DetectUnmarkedUtf32(pData, nSize);
        if (nUnmarked == ECodePage_Ucs4_2143 || nUnmarked == ECodePage_Ucs4_3412) {
            const bool b2143 = nUnmarked == ECodePage_Ucs4_2143;
            RefuseEncoding(kXMLErrorUnsupported, EXMLFault::Unsupported,
                           std::u16string(u"the first bytes ") + (b2143 ? u"00 00 3C 00" : u"00 3C 00 00") +
                               u" give UCS-4 in the unusual octet order " + (b2143 ? u"2143" : u"3412") +
                               u", which the agent does not read (write the document in UTF-32LE, UTF-32BE or UTF-8)",
                           pBounds);
            return false;
        }
    }
    if (!m_pStrict) return true;  // the forgiving parse reads what encodes no character as U+FFFD
    // A strict parse takes UTF-32 only when every four bytes are a character: the well-formedness
    // check after the parse would say so too, but a fault after the root, or the bytes left over
    // by a cut, would make the parser refuse first in other words.
    const int32_t nUtf32 = CXMLCharReader::DetectUtf32(pData, nSize, bGuessEncoding, &nMark);
    if (nUtf32 == -1) return true;
    const uint8_t* p = pData + nMark;
    const int32_t n = nSize - nMark;
    // The bit position of each of the four bytes of a unit, in stream order.
    static constexpr uint8_t kShifts[4][4] = {{0, 8, 16, 24}, {24, 16, 8, 0}, {16, 24, 0, 8}, {8, 0, 24, 16}};
    const uint8_t* rgShifts = kShifts[nUtf32 == ECodePage_Utf32LE   ? 0
                                      : nUtf32 == ECodePage_Utf32BE ? 1
                                      : nUtf32 == ECodePage_Ucs4_2143 ? 2
                                                                      : 3];
    bool bBadUnit = false;
    for (int32_t i = 0; !bBadUnit && i + 3 < n; i += 4) {
        uint32_t c = 0;
        for (int32_t k = 0; k < 4; ++k) c |= uint32_t(p[i + k]) << rgShifts[k];
        bBadUnit = c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF);
    }
    if (!bBadUnit && n % 4 == 0) return true;
    // The check puts the first fault in words with its place.
    std::u16string sWords;
    try {
        kernel_memory::CFallibleAllocation fallible;
        (void)CheckXMLWellFormed(pData, nSize, &sWords);
        if (!bBadUnit) {
            // Bytes left over at the end, after whole characters.
            const std::u16string sLength = u"the document's " + XMLDecimalText(nSize) +
                                           u" bytes are no whole number of four-byte characters";
            sWords = sWords.empty() ? sLength : sWords + u": " + sLength;
        }
    } catch (...) {
        sWords.clear();  // without memory for the words the document is refused all the same
    }
    RefuseEncoding(kXMLErrorMalformed, EXMLFault::Malformed, sWords, pBounds);
    return false;
}

void CXMLParser::RefuseEncoding(const char16_t* pszError, EXMLFault eFault, const std::u16string& sWords,
                                CXMLDocumentBoundsScope* pBounds) noexcept {
    SetDetailedError(pszError, sWords);
    if (!m_pStrict) return;
    m_pStrict->Refuse(sWords, eFault);
    if (pBounds) pBounds->Refuse(EXMLBoundsRefusal::Malformed);
}

void CXMLParser::NoteFailure(const uint8_t* pData, int32_t nSize) noexcept {
    // A refusal says what and where itself; a bound's text stands for itself.
    const char16_t* const kParseErrors[] = {kXMLErrorUnknown, kXMLErrorExpectedCloseTag, kXMLErrorNamesNotEqual,
                                            kXMLErrorExpectedGreater, kXMLErrorScanText};
    bool bParseError = false;
    for (const char16_t* psz : kParseErrors) bParseError = bParseError || m_pszError == psz;
    if (!bParseError) return;
    const CXMLTokenizer::SPosition at = m_Tokenizer.Position();
    try {
        std::u16string sWords;
        {
            kernel_memory::CFallibleAllocation fallible;
            // The first fault of the text, as XML has it, says best what went wrong.
            if (CheckXMLWellFormed(pData, nSize, &sWords)) sWords.clear();
        }
        if (sWords.empty()) {
            std::u16string sText = m_pszError;
            if (sText.rfind(u"ERROR ", 0) == 0) sText.erase(0, 6);
            sWords = sText + u" at line " + XMLDecimalText(at.nLine) + u", column " + XMLDecimalText(at.nColumn);
        }
        m_pStrict->NoteFailure(sWords);
    } catch (...) {
        // Without memory for the words the parse fails with its bare text.
    }
}

bool CXMLParser::CheckWellFormed(const uint8_t* pData, int32_t nSize, CXMLDocumentBoundsScope* pBounds) noexcept {
    std::u16string sReason;
    bool bWellFormed = false;
    {
        // Outside input: memory the check cannot have fails the document, not the process.
        kernel_memory::CFallibleAllocation fallible;
        try {
            bWellFormed = CheckXMLWellFormed(pData, nSize, &sReason);
        } catch (...) {
            m_pszError = kXMLErrorNoMemory;
            if (pBounds) pBounds->Refuse(EXMLBoundsRefusal::NoMemory);
            return false;
        }
    }
    if (bWellFormed) return true;
    m_pszError = kXMLErrorMalformed;
    try {
        m_pStrict->Refuse(sReason);
        SetDetailedError(kXMLErrorMalformed, sReason);
    } catch (...) {
        m_pStrict->Refuse(u"");
    }
    if (pBounds) pBounds->Refuse(EXMLBoundsRefusal::Malformed);
    return false;
}

void CXMLParser::SetDetailedError(const char16_t* pszError, const std::u16string& sWords) noexcept {
    m_pszError = pszError;
    m_pDetailed = nullptr;
    m_pszDetailed = pszError;
    try {
        const std::u16string sError = std::u16string(pszError) + u": " + sWords;
        MakeWideStringFromChars(m_pDetailed, sError.data(), int32_t(sError.size()));
    } catch (...) {
        // Without memory for the words the parse fails with its bare text.
    }
}

int32_t CXMLParser::FailLimit(const char16_t* pszError, CXMLTokenizer::SPosition at) noexcept {
    m_pszError = pszError;
    if (!m_pStrict) return XRES_FAIL;
    try {
        const std::u16string sAt = u" at line " + XMLDecimalText(at.nLine) + u", column " + XMLDecimalText(at.nColumn);
        std::u16string sWords;
        if (pszError == kXMLErrorTooDeep) {
            sWords = u"an element" + sAt + u" lies deeper than the " + XMLDecimalText(kXMLParseMaxDepth) +
                     u" levels of elements the agent reads";
        } else if (pszError == kXMLErrorTooManyAttributes) {
            sWords = u"a start tag" + sAt + u" writes more than the " + XMLDecimalText(kXMLParseMaxAttributes) +
                     u" attributes the agent reads";
        } else if (pszError == kXMLErrorTooManyNodes) {
            sWords = u"the documents hold more than " + XMLDecimalText(m_pBounds->Bounds().nMaxNodes) +
                     u" elements and attributes: the bound is passed" + sAt;
        } else {
            sWords = u"the document's tree needs more than " + XMLDecimalText(m_nTreeBudget) +
                     u" bytes of memory: the bound is passed" + sAt;
        }
        m_pStrict->NoteFailure(sWords, EXMLFault::Limit);
        SetDetailedError(pszError, sWords);
    } catch (...) {
        // Without memory for the words the parse fails with its bare text.
    }
    return XRES_FAIL;
}

std::u16string CXMLParser::BadNameWords(bool bElement, CXMLTokenizer::SPosition at) const {
    const char16_t* pChars = m_Name.Chars();
    const int32_t nLength = m_Name.Length();
    const bool bWritable = IsWritableXMLName(pChars, nLength, bElement);
    // The first unit that makes the name unwritable: a lone surrogate, or one no name holds.
    int32_t nBad = 0;
    while (nBad < nLength) {
        const bool bPair = nBad + 1 < nLength && pChars[nBad] >= 0xD800 && pChars[nBad] <= 0xDBFF &&
                           pChars[nBad + 1] >= 0xDC00 && pChars[nBad + 1] <= 0xDFFF;
        const int32_t nUnits = bPair ? 2 : 1;
        if (!IsWritableXMLName(pChars + nBad, nUnits, false)) break;
        nBad += nUnits;
    }
    if (nBad == nLength) nBad = 0;  // "!" first in an element name
    constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    const char16_t ch = nBad < nLength ? pChars[nBad] : 0;
    std::u16string sCode = u"U+";
    for (int32_t nShift = 12; nShift >= 0; nShift -= 4) sCode += kDigits[(ch >> nShift) & 15];
    // The name as the writers would show it: each character no XML holds in visible form.
    constexpr int32_t kMaxShown = 100;
    std::u16string sShown;
    (void)CleanXMLRawText(pChars, std::min(nLength, kMaxShown),
                          [&](const char16_t* p, int32_t n) { sShown.append(p, size_t(n)); });
    if (nLength > kMaxShown) sShown += u"...";
    const std::u16string sWhere = (bElement ? u"the element name <" : u"the attribute name \"") + sShown +
                                  (bElement ? u">" : u"\"") + u" at line " + XMLDecimalText(at.nLine) + u", column " +
                                  XMLDecimalText(at.nColumn);
    // A name the writers could put back, but that is no XML name (a digit first, two ':').
    if (bWritable) return sWhere + u" is no name XML processors read";
    return sWhere + u" holds " + sCode + u", which no XML name holds";
}

bool CXMLParser::ForgiveName(bool bElement, bool bRoot, CXMLTokenizer::SPosition at) noexcept {
    if (m_pStrict || !m_pForgiving) return false;
    try {
        const char16_t* pszOutcome = !bElement ? u": the attribute is left out"
                                     : bRoot   ? u": the root element is read without its name"
                                               : u": the element is left out with what it holds";
        m_pForgiving->NoteSkipped(BadNameWords(bElement, at) + pszOutcome);
    } catch (...) {
        m_pForgiving->NoteSkipped(u"");  // counted without words
    }
    return true;
}

int32_t CXMLParser::RefuseName(bool bElement, CXMLTokenizer::SPosition at) noexcept {
    m_pszError = kXMLErrorBadName;
    try {
        const std::u16string sWords = BadNameWords(bElement, at);
        SetDetailedError(kXMLErrorBadName, sWords);
        if (m_pStrict) m_pStrict->Refuse(sWords);
    } catch (...) {
        // Without memory for the words the document is refused all the same, with the bare text.
        if (m_pStrict) m_pStrict->Refuse(u"");
    }
    // A strict parse refuses a malformed document, which its bounds scope records too; a forgiving
    // one fails as for any other malformed input.
    if (m_pStrict && m_pBounds) m_pBounds->Refuse(EXMLBoundsRefusal::Malformed);
    return XRES_FAIL;
}

bool CXMLParser::NoteDrop(EXMLDrop eWhat, CXMLTokenizer::SPosition at, IOrlimXMLTag* pTag) noexcept {
    if (m_Drop.eWhat == EXMLDrop::None) {
        m_Drop.eWhat = eWhat;
        m_Drop.nLine = at.nLine;
        m_Drop.nColumn = at.nColumn;
        m_Drop.pTag = nullptr;
        if (pTag) pTag->GetName(m_Drop.pTag.Receive());
    }
    if (!m_pStrict) return true;  // forgiven: the parse goes on without it
    const EXMLFault eFault = XMLDropFault(m_Drop.eWhat);
    const char16_t* pszError = eFault == EXMLFault::Unsupported ? kXMLErrorUnsupported : kXMLErrorMalformed;
    m_pszError = pszError;
    try {
        const std::u16string sWhat = DescribeXMLDrop(m_Drop);
        m_pStrict->Refuse(sWhat, eFault);
        SetDetailedError(pszError, sWhat);
    } catch (...) {
        // Without memory for the words the document is refused all the same, with the bare text.
        m_pStrict->Refuse(u"", eFault);
    }
    if (m_pBounds) m_pBounds->Refuse(EXMLBoundsRefusal::Malformed);
    return false;
}

int32_t CXMLParser::ParseStartTag(IOrlimXMLTag* pTarget, IOrlimXMLTag* pParent) noexcept {
    // Markup declarations and processing instructions before the tag are handled in this loop
    // rather than by calling ourselves, so a long run of them cannot run the stack out.
    for (;;) {
        m_Tokenizer.SkipWhitespace();
        if (m_Tokenizer.AtEnd() || m_Tokenizer.Current() != u'<') return XRES_FAIL;
        const CXMLTokenizer::SPosition at = m_Tokenizer.Position();
        // A processing instruction other than the declaration is skipped whole, whatever it holds.
        if (m_Tokenizer.Peek(1) == u'?' && !AtDeclaration()) {
            if (SkipInstruction() < 0) return XRES_FAIL;
            continue;
        }
        m_Tokenizer.Advance();

        if (m_Tokenizer.Current() == u'!') {
            // A markup declaration (or a comment at the very start of the text) is skipped whole.
            // One that never ends is an error. Inside an element (a CDATA section, say) what it
            // holds is left out; before the root a document type's declarations are not applied.
            if (pParent) {
                const EXMLDrop eWhat = m_Tokenizer.LookingAt(u"![CDATA[") ? EXMLDrop::CDataSection : EXMLDrop::MarkupInElement;
                if (!NoteDrop(eWhat, at, pParent)) return XRES_FAIL;
            } else if (m_Tokenizer.LookingAt(u"!DOCTYPE") && !NoteDrop(EXMLDrop::DocumentType, at, nullptr)) {
                return XRES_FAIL;
            }
            if (!SkipMarkupDeclaration()) return XRES_FAIL;
            continue;
        }

        // The declaration is read into an element of its own, with its content as attributes.
        TRef<IOrlimXMLTag> pInstruction;
        IOrlimXMLTag* pElement = pTarget;
        if (m_Tokenizer.Current() == u'?') {
            m_Tokenizer.Advance();
            pInstruction = NewElement();
            if (!pInstruction) return XRES_FAIL;
            pElement = pInstruction.Get();
        }

        bool bFailed = false;
        m_Tokenizer.SkipWhitespace();
        const CXMLTokenizer::SPosition atName = m_Tokenizer.Position();
        if (!m_Tokenizer.ReadName(&m_Name, &bFailed)) return XRES_FAIL;
        // "< !x" would be read as an element named "!x", which no writer can put back: written out
        // it starts a markup declaration. Such a tag is malformed.
        if (!pInstruction && m_Name.Chars()[0] == u'!') return XRES_FAIL;
        // What is read, the writers write back: a name holding a character no XML name holds is
        // refused here, where it is read, and not when the tree is saved.
        // Where names are forgiven (a store of the agent's own) the element is read as usual and
        // left out afterwards by the caller: its end tag must still match its name.
        // A store of the agent's own also leaves out a name other XML processors refuse ("1x",
        // "a:b:c"), so that what it writes back is XML that every processor reads.
        if (!pInstruction && (!IsWritableXMLName(m_Name.Chars(), m_Name.Length(), true) ||
                              (m_pForgiving && !IsPortableXMLName(m_Name.Chars(), m_Name.Length())))) {
            if (!ForgiveName(true, pParent == nullptr, atName)) return RefuseName(true, atName);
            m_bForgiveElement = true;
        }
        TRef<IWideString> pName = SharedName(m_Name);
        if (!pName) return XRES_FAIL;
        int32_t nResult = pElement->SetName(pName.Get());
        IXMLAttributeWriter* pWriter = pElement->AttributeWriter();
        if (!pWriter) return XRES_FAIL;

        const bool bOwnElement = pElement != m_pTarget && m_bOwnClasses[0];
        bool bNextTag = false;
        int32_t nAttributes = 0;
        while (nResult >= 0) {
            m_Tokenizer.SkipWhitespace();
            const CXMLTokenizer::SPosition atAttribute = m_Tokenizer.Position();
            if (m_Tokenizer.ReadName(&m_Name, &bFailed)) {
                bool bSkipAttribute = false;
                if (!pInstruction && (!IsWritableXMLName(m_Name.Chars(), m_Name.Length(), false) ||
                                      (m_pForgiving && !IsPortableXMLName(m_Name.Chars(), m_Name.Length())))) {
                    if (!ForgiveName(false, false, atAttribute)) return RefuseName(false, atAttribute);
                    bSkipAttribute = true;  // its value is read past, and the tag goes on
                }
                if (++nAttributes > kXMLParseMaxAttributes) return FailLimit(kXMLErrorTooManyAttributes, at);
                // An element's attribute costs about what an element does: it counts as a node
                // (an instruction's go with it, the instruction counting as one).
                if (!pInstruction && !CountNode()) return XRES_FAIL;
                // name = "value" or name = 'value'
                m_Tokenizer.SkipWhitespace();
                if (m_Tokenizer.AtEnd() || m_Tokenizer.Current() != u'=') return XRES_FAIL;
                m_Tokenizer.Advance();
                m_Tokenizer.SkipWhitespace();
                const char16_t chQuote = m_Tokenizer.AtEnd() ? 0 : m_Tokenizer.Current();
                if (chQuote != u'"' && chQuote != u'\'') return XRES_FAIL;
                TRef<IWideString> pAttributeName = SharedName(m_Name);
                if (!pAttributeName || !m_Tokenizer.ReadValue(&m_Value, chQuote)) return XRES_FAIL;
                if (bSkipAttribute) continue;
                TRef<IWideString> pValue = SharedValue(m_Value);
                if (!pValue) return XRES_FAIL;
                // An element of this parse is nobody else's yet: its attributes go in without the lock.
                nResult = bOwnElement ? static_cast<COrlimXMLTag*>(pElement)->AppendNewAttribute(pAttributeName.Get(), pValue.Get())
                                      : pWriter->SetAttribute(pAttributeName.Get(), pValue.Get());
                continue;
            }
            if (bFailed) return XRES_FAIL;
            m_Tokenizer.SkipWhitespace();
            if (pInstruction) {
                if (m_Tokenizer.Current() != u'?' || m_Tokenizer.Peek(1) != u'>') break;
                // Stop on the '>' while the declaration settles the code page, so that what follows
                // it is decoded in the new one.
                m_Tokenizer.Advance();
                const int32_t nDeclaration = ProcessDeclaration(pInstruction.Get());
                pInstruction = nullptr;
                if (nDeclaration < 0) return XRES_FAIL;
                m_Tokenizer.Advance();
                bNextTag = true;
                break;
            }
            if (m_Tokenizer.Current() == u'/' && m_Tokenizer.Peek(1) == u'>') {
                m_Tokenizer.Advance();
                m_Tokenizer.Advance();
                return kStartTagEmpty;
            }
            if (m_Tokenizer.Current() == u'>') {
                m_Tokenizer.Advance();
                return kStartTagOpen;
            }
            break;
        }
        if (!bNextTag) return nResult;
        // The declaration is done: the next start tag is the real one.
    }
}

bool CXMLParser::SkipMarkupDeclaration() noexcept {
    m_Tokenizer.Advance();  // past the '!'
    if (m_Tokenizer.Current() == u'-' && m_Tokenizer.Peek(1) == u'-') {
        // A comment at the very start of the text (later ones are folded by the tokenizer): it ends
        // at the first "-->" after "<!--", whatever '>' it holds.
        m_Tokenizer.Advance();
        m_Tokenizer.Advance();
        while (!m_Tokenizer.AtEnd()) {
            if (m_Tokenizer.Current() == u'-' && m_Tokenizer.Peek(1) == u'-' && m_Tokenizer.Peek(2) == u'>') {
                m_Tokenizer.Advance();
                m_Tokenizer.Advance();
                m_Tokenizer.Advance();
                return true;
            }
            m_Tokenizer.Advance();
        }
        return false;
    }
    if (m_Tokenizer.Current() == u'[') {
        // "<![CDATA[" and the like: sections are not understood here and end at the first '>', as
        // they always have; their content is free text, where quotes and brackets mean nothing.
        while (!m_Tokenizer.AtEnd() && m_Tokenizer.Current() != u'>') m_Tokenizer.Advance();
        if (m_Tokenizer.AtEnd()) return false;
        m_Tokenizer.Advance();
        return true;
    }
    // A declaration such as a document type ends at the first '>' outside quoted literals and
    // outside its internal subset ("[" ... "]"), whose own declarations hold '>' and quotes of
    // their own. Comments inside the subset are folded to a SPACE as everywhere else.
    char16_t chQuote = 0;
    int32_t nSubsetDepth = 0;
    while (!m_Tokenizer.AtEnd()) {
        const char16_t ch = m_Tokenizer.Current();
        if (chQuote) {
            if (ch == chQuote) chQuote = 0;
        } else if (ch == u'"' || ch == u'\'') {
            chQuote = ch;
        } else if (ch == u'[') {
            ++nSubsetDepth;
        } else if (ch == u']') {
            if (nSubsetDepth > 0) --nSubsetDepth;
        } else if (ch == u'>' && nSubsetDepth == 0) {
            m_Tokenizer.Advance();
            return true;
        }
        m_Tokenizer.Advance();
    }
    return false;
}

int32_t CXMLParser::ParseElement(IOrlimXMLTag* pElement, int32_t nDepth, IOrlimXMLTag* pParent) noexcept {
    if (nDepth > kXMLParseMaxDepth) return FailLimit(kXMLErrorTooDeep, m_Tokenizer.Position());
    m_bForgiveElement = false;
    const int32_t nStart = ParseStartTag(pElement, pParent);
    const bool bForgiven = m_bForgiveElement;
    m_bForgiveElement = false;
    if (nStart == kStartTagEmpty && bForgiven) return kElementForgiven;
    if (nStart != kStartTagOpen) return nStart;

    for (;;) {
        m_Tokenizer.SkipWhitespace();
        m_pszError = kXMLErrorExpectedCloseTag;
        if (m_Tokenizer.AtEnd()) return XRES_FAIL;

        if (m_Tokenizer.Current() == u'<' && m_Tokenizer.Peek(1) == u'/') {
            m_Tokenizer.Advance();
            m_Tokenizer.Advance();
            bool bFailed = false;
            const bool bName = m_Tokenizer.ReadName(&m_Name, &bFailed);
            // Names match unit by unit, whatever the element's case mode.
            m_pszError = kXMLErrorNamesNotEqual;
            if (!bName || !NameEquals(pElement, m_Name)) return XRES_FAIL;
            m_Tokenizer.SkipWhitespace();
            m_pszError = kXMLErrorExpectedGreater;
            if (m_Tokenizer.AtEnd() || m_Tokenizer.Current() != u'>') return XRES_FAIL;
            m_Tokenizer.Advance();
            m_pszError = u"";
            return bForgiven ? kElementForgiven : kStartTagEmpty;
        }

        if (m_Tokenizer.Current() == u'<' && m_Tokenizer.Peek(1) == u'?') {
            // A processing instruction among the children: skipped whole, whatever it holds. One
            // that never ends leaves the element without its end tag.
            if (SkipInstruction() < 0) return XRES_FAIL;
            m_pszError = u"";
            continue;
        }

        if (m_Tokenizer.Current() == u'<') {
            const CXMLTokenizer::SPosition at = m_Tokenizer.Position();
            TRef<IOrlimXMLTag> pChild = NewElement();
            if (!pChild) {
                // A bound or a failed allocation says so itself; else the element could not be made.
                if (m_pszError != kXMLErrorTooManyNodes && m_pszError != kXMLErrorTooMuchMemory &&
                    m_pszError != kXMLErrorNoMemory) {
                    m_pszError = kXMLErrorAdd;
                }
                return XRES_FAIL;
            }
            const int32_t nChild = ParseElement(pChild.Get(), nDepth + 1, pElement);
            if (nChild < 0) return XRES_FAIL;  // the failing step's text stays
            if (nChild == kElementForgiven) {
                m_pszError = u"";
                continue;  // a name no XML holds: left out with what it holds, as noted
            }
            // A child whose start tag ended neither with ">" nor with "/>" is dropped, and parsing
            // goes on with what follows it. A tag cut short by the end of the text is no drop: the
            // element around fails for it.
            if (nChild != kStartTagEmpty && !m_Tokenizer.AtEnd()) {
                if (!NoteDrop(EXMLDrop::UnclosedStartTag, at, pChild.Get())) return XRES_FAIL;
            }
            const int32_t nAdd = nChild == kStartTagEmpty ? AddChild(pElement, pChild.Get()) : XRES_OK;
            m_pszError = kXMLErrorAdd;
            if (nAdd < 0) return XRES_FAIL;
            m_pszError = u"";
            continue;
        }

        bool bText = m_Tokenizer.ReadValue(&m_Value, 0);
        // An instruction inside a text is no part of it: the text goes on after it as if the
        // instruction were not there.
        while (bText && m_Tokenizer.Current() == u'<' && m_Tokenizer.Peek(1) == u'?') {
            m_pszError = kXMLErrorExpectedCloseTag;
            if (SkipInstruction() < 0) return XRES_FAIL;
            bText = m_Tokenizer.ReadMoreText(&m_Value);
        }
        m_pszError = kXMLErrorScanText;
        if (!bText) return XRES_FAIL;
        // In the agent's own files the layout the writers put after a text (tabs before the next
        // tag) is no part of it: the text reads back as it was saved. Elsewhere it stays a SPACE.
        if (m_pForgiving && m_Value.Length() > 0 && m_Tokenizer.TextEndsInLayout()) m_Value.Truncate(m_Value.Length() - 1);
        if (AddTextNode(pElement) < 0) return XRES_FAIL;
    }
}

int32_t CXMLParser::AddTextNode(IOrlimXMLTag* pElement) noexcept {
    if (!CountNode()) return XRES_FAIL;
    TRef<IOrlimXMLText> pNode;
    if (m_bOwnClasses[1]) {
        pNode = TRef<IOrlimXMLText>(new (std::nothrow) COrlimXMLText());
    } else {
        CreateInstanceById(pNode);
    }
    TRef<IWideString> pText = SharedValue(m_Value);
    const int32_t nSet = pNode && pText ? pNode->SetText(pText.Get()) : XRES_FAIL;
    m_pszError = kXMLErrorSetText;
    if (nSet < 0) return XRES_FAIL;
    const int32_t nAdd = AddChild(pElement, pNode.Get());
    m_pszError = kXMLErrorAddText;
    if (nAdd < 0) return XRES_FAIL;
    m_pszError = u"";
    return XRES_OK;
}

int32_t CXMLParser::ProcessDeclaration(IOrlimXMLTag* pInstruction) noexcept {
    TRef<IWideString> pName;
    pInstruction->GetName(pName.Receive());
    if (!pName || CompareWideStrings(pName->m_pChars, pName->m_nLength, u"xml", 3) != 0) {
        return XRES_OK;  // another instruction: skipped
    }
    IXMLAttributeReader* pReader = pInstruction->AttributeReader();
    TRef<IWideString> pKey;
    TRef<IWideString> pVersion;
    TRef<IWideString> pEncoding;
    if (!pReader) return XRES_FAIL;
    m_pConstructor->CreateWideZ(pKey.Receive(), u"version");
    if (pKey) pReader->GetAttribute(pVersion.Receive(), pKey.Get());
    if (!pVersion) return XRES_FAIL;  // its value is not looked at
    m_pConstructor->CreateWideZ(pKey.Receive(), u"encoding");
    if (pKey) pReader->GetAttribute(pEncoding.Receive(), pKey.Get());

    const int32_t nCurrent = m_Reader.GetCodePage();
    if (!pEncoding) {
        const int32_t nResult = nCurrent == -1 ? m_Reader.SetCodePage(ECodePage_Utf8) : XRES_OK;
        m_Tokenizer.EnterBlockMode();
        return nResult;
    }
    if (!EnsureInstance(m_pCodePages)) return XRES_FAIL;
    int32_t nNamed = m_pCodePages->GetCodePageByName(pEncoding->m_pChars);
    if (nNamed == -1) nNamed = CXMLCharReader::Utf32CodePageByName(pEncoding->m_pChars, nCurrent);
    if (nNamed == -1) return XRES_FAIL;  // a name neither the table nor UTF-32 has
    const bool bBothUtf16 = (nCurrent == ECodePage_Utf16LE || nCurrent == ECodePage_Utf16BE) &&
                            (nNamed == ECodePage_Utf16LE || nNamed == ECodePage_Utf16BE);
    if (nCurrent == -1) {
        // A declaration read a byte at a time was not written in UTF-32, whatever it says: UTF-32
        // is read only when the first bytes told so.
        if (nNamed == ECodePage_Utf32LE || nNamed == ECodePage_Utf32BE) return XRES_FAIL;
        if (m_Reader.SetCodePage(nNamed) < 0) return XRES_FAIL;
    } else if (nCurrent != nNamed && !bBothUtf16) {
        return XRES_FAIL;  // the declaration contradicts the byte-order mark
    }
    m_Tokenizer.EnterBlockMode();
    return XRES_OK;
}

TRef<IWideString> CXMLParser::MakeString(const CXMLTextBuffer& text) noexcept {
    TRef<IWideString> pString;
    m_pConstructor->CreateWide(pString.Receive(), text.Chars(), text.Length());
    return pString;
}

TRef<IWideString> CXMLParser::SharedName(const CXMLTextBuffer& name) noexcept {
    const int32_t nLength = name.Length();
    if (nLength > kMaxSharedNameLength) return MakeString(name);
    const char16_t* pChars = name.Chars();
    uint32_t nHash = 2166136261u;  // FNV-1a over the UTF-16 units
    for (int32_t i = 0; i < nLength; ++i) nHash = (nHash ^ pChars[i]) * 16777619u;
    for (uint32_t i = nHash & (kNameSlots - 1);; i = (i + 1) & (kNameSlots - 1)) {
        SNameSlot& rSlot = m_rgNames[i];
        if (!rSlot.pName) {
            TRef<IWideString> pName = MakeString(name);
            if (pName && m_nNames < kNameSlots / 4 * 3) {
                rSlot.nHash = nHash;
                rSlot.pName = pName;
                ++m_nNames;
            }
            return pName;
        }
        IWideString* pStored = rSlot.pName.Get();
        if (rSlot.nHash == nHash &&
            CompareWideStrings(pStored->m_pChars, pStored->m_nLength, pChars, nLength) == 0) {
            return rSlot.pName;
        }
    }
}

TRef<IWideString> CXMLParser::SharedValue(const CXMLTextBuffer& value) noexcept {
    const int32_t nLength = value.Length();
    if (nLength > kMaxSharedValueLength) return MakeString(value);
    const char16_t* pChars = value.Chars();
    uint32_t nHash = 2166136261u;  // FNV-1a over the UTF-16 units
    for (int32_t i = 0; i < nLength; ++i) nHash = (nHash ^ pChars[i]) * 16777619u;
    TRef<IWideString>& rSlot = m_rgValues[nHash & (kValueSlots - 1)];
    if (IWideString* pStored = rSlot.Get()) {
        if (pStored->m_nLength == nLength && std::memcmp(pStored->m_pChars, pChars, size_t(nLength) * sizeof(char16_t)) == 0) {
            return rSlot;
        }
    }
    TRef<IWideString> pValue = MakeString(value);
    if (pValue) rSlot = pValue;  // the newest text of the slot's hash takes the slot
    return pValue;
}

void CXMLParser::ForgetNames() noexcept {
    for (TRef<IWideString>& rSlot : m_rgValues) rSlot = nullptr;
    if (m_nNames == 0) return;
    for (SNameSlot& rSlot : m_rgNames) rSlot.pName = nullptr;
    m_nNames = 0;
}

bool CXMLParser::CountNode() noexcept {
    if (!m_pBounds) return true;
    if (!m_pBounds->ChargeNode()) {
        (void)FailLimit(kXMLErrorTooManyNodes, m_Tokenizer.Position());
        return false;
    }
    // An allocation that failed may have left a part out (an attribute index, say, without which
    // every further attribute is found by a scan): the parse stops here.
    if (m_pFallible && m_pFallible->HasFailed()) {
        m_pszError = kXMLErrorNoMemory;
        return false;
    }
    if (m_pMeter && m_pMeter->Bytes() > m_nTreeBudget) {
        m_pBounds->RefuseTree(m_nTreeBudget);
        (void)FailLimit(kXMLErrorTooMuchMemory, m_Tokenizer.Position());
        return false;
    }
    return true;
}

TRef<IOrlimXMLTag> CXMLParser::NewElement() noexcept {
    if (!CountNode()) return nullptr;
    if (m_bOwnClasses[0]) return TRef<IOrlimXMLTag>(new (std::nothrow) COrlimXMLTag());
    TRef<IOrlimXMLTag> pElement;
    CreateInstanceById(pElement);
    return pElement;
}

int32_t CXMLParser::AddChild(IOrlimXMLTag* pElement, IObject* pNode) noexcept {
    // Elements this parse made of our own class are nobody else's yet: their children go in
    // without the lock.
    if (pElement != m_pTarget && m_bOwnClasses[0]) return static_cast<COrlimXMLTag*>(pElement)->AppendNewChild(pNode);
    return pElement->Add(pNode);
}

bool CXMLParser::NameEquals(IOrlimXMLTag* pElement, const CXMLTextBuffer& name) noexcept {
    TRef<IWideString> pName;
    pElement->GetName(pName.Receive());
    return pName && CompareWideStrings(pName->m_pChars, pName->m_nLength, name.Chars(), name.Length()) == 0;
}

namespace {

// Reads pSource to its end (or to one byte past nMaxBytes when nMaxBytes >= 0, which the parser
// then refuses) and parses the bytes into pTarget. The result; the error text in *ppszError.
int32_t ReadAndParse(IOrlimXMLTag* pTarget, ISourceStream* pSource, int64_t nMaxBytes,
                     const char16_t** ppszError, TRef<IWideString>* ppDetailed) noexcept {
    *ppszError = kXMLErrorUnknown;
    // The whole source is read first, so the parser works on bytes in memory.
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return XRES_FAIL;
    const int32_t nReadLimit = nMaxBytes < 0 || nMaxBytes >= INT32_MAX ? -1 : int32_t(nMaxBytes + 1);
    // The result does not matter: after a read error the part read so far is parsed.
    (void)pBuffer->FillFromStream(TRef<ISourceStream>(pSource), -1, nReadLimit);
    // The parser holds a window of decoded text; keep it off small thread stacks.
    CXMLParser* pParser = new (std::nothrow) CXMLParser();
    if (!pParser) return XRES_FAIL;
    SConstByteSpan span{};
    pBuffer->GetConstSpan(&span);
    const int32_t nResult = pParser->ParseBytes(span.pData, span.nSize, false, pTarget, nullptr);
    *ppszError = pParser->GetErrorText();  // a static text
    if (nResult < 0) *ppDetailed = pParser->GetDetailedError();
    delete pParser;
    return nResult;
}

}  // namespace

int32_t LoadXMLTag(IOrlimXMLTag* pTarget, ISourceStream* pSource, IWideString** ppError) noexcept {
    if (!pSource) {
        HandOutError(ppError, kXMLErrorNullSource);
        return XRES_FAIL;
    }
    const char16_t* pszError = kXMLErrorUnknown;
    TRef<IWideString> pDetailed;  // the error text with the fault in words
    int32_t nResult;
    if (CXMLDocumentBoundsScope* pBounds = CXMLDocumentBoundsScope::Current()) {
        // Outside input: reading it, too, fails for want of memory without failing the process.
        kernel_memory::CFallibleAllocation fallible;
        nResult = ReadAndParse(pTarget, pSource, pBounds->Bounds().nMaxBytes, &pszError, &pDetailed);
        if (fallible.HasFailed()) {
            nResult = XRES_FAIL;
            pszError = kXMLErrorNoMemory;
            pBounds->Refuse(EXMLBoundsRefusal::NoMemory);
        }
    } else {
        nResult = ReadAndParse(pTarget, pSource, -1, &pszError, &pDetailed);
    }
    if (nResult < 0) {
        // The text is made after the fallible scope: it is small, and the caller needs it.
        if (pDetailed && pszError != kXMLErrorNoMemory) {  // memory that ran out afterwards says so
            if (ppError) *ppError = pDetailed.Detach();
        } else {
            HandOutError(ppError, pszError);
        }
        return XRES_FAIL;
    }
    if (ppError) *ppError = nullptr;
    return XRES_OK;
}
