// XMLParser.h: CXMLParser, which builds an element tree from XML text, and LoadXMLTag (IOrlimXMLTag::Load).
#pragma once
#include <cstdint>
#include <string>

#include "core/XMLDocumentBounds.h"
#include "core/XMLTokenizer.h"
#include "kernel/IObject.h"

class CXMLDocumentBoundsScope;
class CXMLStrictParseScope;
class CXMLNameForgivingScope;
namespace kernel_memory {
class CFallibleAllocation;
class CThreadMemoryMeter;
}  // namespace kernel_memory
class IOrlimXMLTag;
class IOrlimCodePageInfo;
class IOrlimStringConstructor;
class ISourceStream;
class IWideString;

// How deeply elements may nest, the root counting as the first level. A deeper document fails
// with kXMLErrorTooDeep instead of running the stack out; real documents stay far below it.
inline constexpr int32_t kXMLParseMaxDepth = 256;

// How many attributes one start tag (or processing instruction) may write, repeated names
// counted each time. A tag with more fails with kXMLErrorTooManyAttributes, so that one element
// cannot hold the parse for long; real documents stay far below it.
inline constexpr int32_t kXMLParseMaxAttributes = 100000;

/// @name Error texts the parser hands out
/// @{
inline constexpr const char16_t* kXMLErrorNullSource = u"Source is NULL";
inline constexpr const char16_t* kXMLErrorUnknown = u"Unknown XML parse error";
inline constexpr const char16_t* kXMLErrorExpectedCloseTag = u"ERROR Expected close tag";
inline constexpr const char16_t* kXMLErrorNamesNotEqual = u"ERROR name are not equal";
inline constexpr const char16_t* kXMLErrorExpectedGreater = u"Expected >";
inline constexpr const char16_t* kXMLErrorAdd = u"Error while add";
inline constexpr const char16_t* kXMLErrorScanText = u"while scan text error";
inline constexpr const char16_t* kXMLErrorSetText = u"setText error";
inline constexpr const char16_t* kXMLErrorAddText = u"pReading -> add error";
inline constexpr const char16_t* kXMLErrorTooDeep = u"ERROR Elements nested too deeply";
inline constexpr const char16_t* kXMLErrorTooManyAttributes = u"ERROR Too many attributes";
// An element or attribute name holding a character no XML name holds (a control, U+FFFE, U+FFFF, a
// lone surrogate, U+0085, U+2028, U+2029): the writers could not write the tree back. Followed by
// ": " and the name, the character and the place in words.
inline constexpr const char16_t* kXMLErrorBadName = u"ERROR Invalid name";
// Under a CXMLDocumentBoundsScope (core/XMLDocumentBounds.h):
inline constexpr const char16_t* kXMLErrorTooLarge = u"ERROR Document too large";
inline constexpr const char16_t* kXMLErrorTooManyNodes = u"ERROR Too many elements";
inline constexpr const char16_t* kXMLErrorNoMemory = u"ERROR Out of memory";
inline constexpr const char16_t* kXMLErrorTooMuchMemory = u"ERROR Document needs too much memory";
// Under a CXMLStrictParseScope, followed by ": " and the part left out in words (DescribeXMLDrop):
inline constexpr const char16_t* kXMLErrorMalformed = u"ERROR Malformed XML";
// Under a CXMLStrictParseScope, for a well-formed document that holds what the parser does not
// read (EXMLFault::Unsupported), followed by ": " and the construct in words (DescribeXMLDrop).
inline constexpr const char16_t* kXMLErrorUnsupported = u"ERROR Unsupported XML";
// Under a CXMLStrictParseScope kXMLErrorTooDeep and kXMLErrorTooManyAttributes are followed by
// ": " and the place in words too.
/// @}

/// What the parser leaves out of a document it forgives.
enum class EXMLDrop : int32_t {
    None = 0,
    // A child whose start tag ends neither with ">" nor with "/>": the child is dropped, parsing
    // goes on after it.
    UnclosedStartTag,
    // A markup declaration (other than a comment) inside an element: skipped up to its end.
    MarkupInElement,
    // Something other than white space, comments and processing instructions after the root
    // element's end: not read.
    TextAfterRoot,
    // A document type declaration before the root: skipped whole, so the entities and attribute
    // defaults it declares are not applied. Well-formed XML, but not read (EXMLFault::Unsupported).
    DocumentType,
    // A CDATA section inside an element: skipped up to its first '>', its text left out.
    // Well-formed XML, but not read (EXMLFault::Unsupported).
    CDataSection,
};

/// The first part a parse left out of its document.
struct SXMLDrop {
    EXMLDrop eWhat = EXMLDrop::None;
    // Where it starts (its '<', or its first character after the root): line from 1 (a line ends
    // after each LF) and column from 1, in UTF-16 units of the decoded text.
    int64_t nLine = 0;
    int64_t nColumn = 0;
    // The tag concerned: the dropped child, the element holding the markup or section, the root
    // element. Null when it has no name (and for a document type declaration).
    TRef<IWideString> pTag;
};

/// The drop in words with its place, for an operator: for example
/// `the start tag <forward> at line 1, column 14 ends neither with ">" nor with "/>"`. "" for none.
std::u16string DescribeXMLDrop(const SXMLDrop& drop);
/// What a strict parse makes of the drop: the document is malformed, or holds what is not read.
EXMLFault XMLDropFault(EXMLDrop eWhat) noexcept;

// The body of IOrlimXMLTag::Load: reads pSource to its end into a data buffer (a read error ends
// the text early and what was read is parsed) and parses it into pTarget without clearing it
// first: the root's name replaces pTarget's name, its attributes are added to or replace
// pTarget's, and its children are appended after pTarget's own. XRES_OK; -1 on failure, with the
// message in *ppError when ppError is not null ("Source is NULL" for a null source). On failure
// pTarget keeps what was set before the failure. *ppError is set to null on success.
//
// Under a CXMLDocumentBoundsScope the source is read only up to the scope's byte bound: a longer
// one fails with "ERROR Document too large" without being parsed. The parse then keeps to the
// scope's node bound and to its tree's memory bound (for a UTF-32 document, that of one byte per
// character), and memory that cannot be had fails it with
// "ERROR Out of memory"; each refusal is recorded in the scope. Under a CXMLStrictParseScope a
// document the parser would take only in part fails (see CXMLParser).
[[nodiscard]] int32_t LoadXMLTag(IOrlimXMLTag* pTarget, ISourceStream* pSource, IWideString** ppError) noexcept;

// One parse of one XML document into an element (one instance per document; not registered in the
// class factory). The parser is small and forgiving: it knows elements, attributes in single or
// double quotes, text, the ten entity references of the tokenizer, comments, the XML declaration
// and other processing instructions (skipped wherever XML allows them, whatever they hold; inside
// a text they leave no trace), and skips markup declarations; it has no DTD, no CDATA sections and
// no namespaces, and it folds white space as it reads (see CXMLTokenizer).
//
// The encoding: a byte-order mark decides it; without one, UTF-32 is known by where the NULs of
// its first '<' stand (3C 00 00 00 little-endian, 00 00 00 3C big-endian); otherwise the
// declaration's "encoding" (looked up in the code-page table, 131) does; otherwise UTF-8. A
// declaration that contradicts the mark or the first bytes fails (both UTF-16 forms are accepted
// for one another). The table holds no UTF-32 names: a document whose mark or first bytes say
// UTF-32 reads "utf-32" in either byte order and "utf-32le" or "utf-32be" in its own; a
// declaration read byte by byte that names UTF-32 fails. UCS-4 in the unusual octet orders (00 00
// 3C 00, 00 3C 00 00) without a mark is refused ("ERROR Unsupported XML: " and the order in words)
// unless the encoding is guessed, which reads it. A UTF-32 document is read whatever its values
// (what is no character reads as U+FFFD) except under a CXMLStrictParseScope (see CheckEncoding).
//
// Elements (184) and text nodes (182) are the classes the class table binds to those ids; while
// they are our own, they are made directly and filled without their locks (nobody else holds them
// until the parse is over). The parse runs on the calling thread; the target must not be used by
// other threads meanwhile.
//
// Under a CXMLDocumentBoundsScope (core/XMLDocumentBounds.h) a text longer than the scope's byte
// bound fails at once ("ERROR Document too large"); the nodes made (elements, processing
// instructions, text nodes and the attributes of elements; the target counts as one) are counted in the scope while
// parsing and the one past its node bound fails the parse ("ERROR Too many elements"); the memory
// the parse holds (CThreadMemoryMeter: the tree and what the parse keeps meanwhile) is measured at
// every node, and a parse past the scope's memory bound for a tree of its size (a UTF-32
// document's size taken as one byte per character) fails ("ERROR
// Document needs too much memory"; CXMLDocumentBoundsScope::TreeBudget), otherwise the tree's
// memory is counted in the scope; and the parse's allocations are fallible: memory that cannot be
// had fails the parse ("ERROR Out of memory") instead of the process, at the next node. Each
// refusal is recorded in the scope.
//
// What the parser forgives by leaving it out (EXMLDrop) is noted: the first such part of each
// parse, with its place, is FirstDrop. Under a CXMLStrictParseScope the first such part fails the
// parse instead, with "ERROR Malformed XML: " and the part in words (DescribeXMLDrop) as the
// error text; the refusal is recorded in that scope, and in the bounds scope when there is one
// (EXMLBoundsRefusal::Malformed). What XML has but the parser does not read (a document type
// declaration, a CDATA section: EXMLFault::Unsupported) fails a strict parse the same way, with
// "ERROR Unsupported XML: " and the construct in words. A strict parse decodes every character
// reference as XML does (CXMLTokenizer::DecodeCharacterReferences), and a limit of the parser
// (depth, attributes) fails it with the place in words (EXMLFault::Limit, recorded as a failure).
// A strict parse that took the whole document then checks that its bytes are well-formed XML
// (CheckXMLWellFormed) and fails the same way, with the fault in words, when they are not. Text
// after the root is read only as far as it takes to tell whether something other than white
// space, comments and instructions stands there.
class CXMLParser {
public:
    CXMLParser() noexcept;
    ~CXMLParser();
    CXMLParser(const CXMLParser&) = delete;
    CXMLParser& operator=(const CXMLParser&) = delete;

    // Parses the bytes pSource delivers from its read position to its end into pTarget. A data
    // buffer is read in place; any other source is read into one first, and when it answers the
    // back-buffer adapter (193) the encoding may also be guessed from its first bytes. XRES_OK;
    // -1 with the message in *ppError (when not null) on failure; *ppError null on success.
    [[nodiscard]] int32_t Parse(ISourceStream* pSource, IOrlimXMLTag* pTarget, IWideString** ppError) noexcept;
    // Parses nSize bytes at pData (borrowed for the call) into pTarget. Results as Parse.
    [[nodiscard]] int32_t ParseBytes(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, IOrlimXMLTag* pTarget,
                                     IWideString** ppError) noexcept;

    // The message of the last parse ("" after a success), without the words of a fault.
    const char16_t* GetErrorText() const noexcept { return m_pszError; }
    // The message of the last parse as handed out: GetErrorText, or under a CXMLStrictParseScope,
    // for a fault the parse puts in words, that text followed by ": " and the words. Null when
    // memory ran out.
    TRef<IWideString> GetErrorString() const noexcept;
    // The message of the last parse with the fault in words, as GetErrorString hands it out; null
    // when the parse put its last fault in no words.
    TRef<IWideString> GetDetailedError() const noexcept;
    // The first part the last parse left out (eWhat None when it took the whole document).
    const SXMLDrop& FirstDrop() const noexcept { return m_Drop; }

private:
    // ParseBytes once its byte bound is checked; the nodes are counted in pBounds (null: no
    // bounds). XRES_OK or -1, the error text in m_pszError.
    int32_t ParseBounded(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, IOrlimXMLTag* pTarget,
                         CXMLDocumentBoundsScope* pBounds) noexcept;
    // ParseBytes under a bounds scope: fallible allocations, the node and memory bounds.
    int32_t ParseUnderBounds(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, IOrlimXMLTag* pTarget,
                             CXMLDocumentBoundsScope* pBounds) noexcept;
    int32_t Run(IOrlimXMLTag* pTarget) noexcept;
    // The start tag at the current character into pTarget (markup declarations and processing
    // instructions before it are handled on the way): 8 for an empty-element tag ("/>"), 7 for a
    // start tag (">"), -1 on an error, or the result of the last SetName/SetAttribute when the tag
    // ended otherwise.
    // pParent: the element whose child the tag starts, null for the root.
    int32_t ParseStartTag(IOrlimXMLTag* pTarget, IOrlimXMLTag* pParent) noexcept;
    // The current character is the '!' after '<': skips the comment or markup declaration it
    // starts (a document type with its internal subset included) and the '>' that ends it. False
    // when the input ends first.
    bool SkipMarkupDeclaration() noexcept;
    // True when the text at the current character ('<') starts the XML declaration: "<?xml" and
    // white space or "?".
    bool AtDeclaration() noexcept;
    // The current character is the '<' of "<?", which starts an instruction other than the
    // declaration: skips it through its "?>". XRES_OK; XRES_FAIL when it has no name (white
    // space or "?" right after "<?") or the text ends first.
    int32_t SkipInstruction() noexcept;
    // A limit of the parser (pszError: kXMLErrorTooDeep, kXMLErrorTooManyAttributes) or a bound of
    // the bounds scope (kXMLErrorTooManyNodes, kXMLErrorTooMuchMemory) stops the parse at the place
    // given. Under a strict scope the failure is noted (EXMLFault::Limit), and handed out, with the
    // limit and the place in words. XRES_FAIL.
    int32_t FailLimit(const char16_t* pszError, CXMLTokenizer::SPosition at) noexcept;
    // The name just read (m_Name) of an element (bElement) or attribute, which starts at the place
    // given, holds a character the writers refuse in a name (IsWritableXMLName): the parse fails
    // with kXMLErrorBadName and the name, the character and the place in words; under a strict
    // scope noted there and in the bounds scope as a malformed document. XRES_FAIL.
    int32_t RefuseName(bool bElement, CXMLTokenizer::SPosition at) noexcept;
    // The name just read (m_Name), which no XML holds, in words with its place.
    std::u16string BadNameWords(bool bElement, CXMLTokenizer::SPosition at) const;
    // Under a CXMLNameForgivingScope (and no strict one): notes the name just read as left out
    // (bRoot: the root element's, which keeps its content) and returns true; false otherwise.
    bool ForgiveName(bool bElement, bool bRoot, CXMLTokenizer::SPosition at) noexcept;
    // The error text pszError followed by ": " and sWords, as the parse hands it out.
    void SetDetailedError(const char16_t* pszError, const std::u16string& sWords) noexcept;
    // An element with its content and end tag, nDepth levels deep (the root is 1, its pParent
    // null): 8 on success, -1 on an error (the error text says which), or a start-tag result
    // other than 7 and 8.
    int32_t ParseElement(IOrlimXMLTag* pElement, int32_t nDepth, IOrlimXMLTag* pParent) noexcept;
    // Handles a processing instruction that has been read into pInstruction: the XML declaration
    // settles the code page and starts block mode; other instructions are skipped. 0 or -1.
    int32_t ProcessDeclaration(IOrlimXMLTag* pInstruction) noexcept;
    // A text content node holding the collected text, appended to pElement. 0 or -1.
    int32_t AddTextNode(IOrlimXMLTag* pElement) noexcept;
    // A new string of the buffer's text (null when memory ran out).
    TRef<IWideString> MakeString(const CXMLTextBuffer& text) noexcept;
    // The string of an element or attribute name: the one made earlier in this parse for the same
    // text when there is one, so that the many elements and attributes of one name share one
    // string object (strings are never changed once made). Null when memory ran out.
    TRef<IWideString> SharedName(const CXMLTextBuffer& name) noexcept;
    // The string of an attribute value or a text: for a short text, the one made last in this parse
    // for the same text in its slot of a small table (values such as "0", "1" or "true" repeat all
    // over settings documents), else a new one. Null when memory ran out.
    TRef<IWideString> SharedValue(const CXMLTextBuffer& value) noexcept;
    // Lets go of the shared names and values (at the start and the end of a parse).
    void ForgetNames() noexcept;
    // A new element (184), null when it cannot be made or the node bound is reached.
    TRef<IOrlimXMLTag> NewElement() noexcept;
    // Counts one more node against the node bound and looks at the memory the parse holds; false
    // (the error text set and the refusal recorded) past a bound or once an allocation failed.
    bool CountNode() noexcept;
    // Appends pNode (a reference added) to pElement's children: through Add for the target, and
    // directly for an element of this parse (see COrlimXMLTag::AppendNewChild). XRES_OK or a failure.
    int32_t AddChild(IOrlimXMLTag* pElement, IObject* pNode) noexcept;
    // The element's name as a string compares equal, unit by unit, with the buffer's text.
    static bool NameEquals(IOrlimXMLTag* pElement, const CXMLTextBuffer& name) noexcept;
    // Notes a part left out (the first of the parse is kept). True when the parse may go on
    // without it; false under a strict scope, with the error text set and the refusal recorded.
    bool NoteDrop(EXMLDrop eWhat, CXMLTokenizer::SPosition at, IOrlimXMLTag* pTag) noexcept;
    // Under a strict scope, after a parse that took the whole document: false (the error text set
    // and the refusal recorded, in the bounds scope too) when the bytes are not well-formed XML.
    bool CheckWellFormed(const uint8_t* pData, int32_t nSize, CXMLDocumentBoundsScope* pBounds) noexcept;
    // Before the parse: a document whose first bytes are UCS-4 in an unusual octet order (without
    // a mark, and without the guess that reads them) fails with "ERROR Unsupported XML: " and the
    // order in words; under a strict scope, a UTF-32 document with four bytes that are no
    // character (a surrogate, a value past U+10FFFF, or bytes left over at the end) fails with
    // "ERROR Malformed XML: " and the place in words. Each refusal is recorded in the strict scope
    // and in the bounds scope (pBounds, may be null). False when the document is refused.
    bool CheckEncoding(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, CXMLDocumentBoundsScope* pBounds) noexcept;
    // Fails the parse with pszError followed by ": " and sWords, noted in the strict scope (as an
    // eFault refusal) and the bounds scope when there are.
    void RefuseEncoding(const char16_t* pszError, EXMLFault eFault, const std::u16string& sWords,
                        CXMLDocumentBoundsScope* pBounds) noexcept;
    // Under a strict scope, after a parse that failed with a parse error: notes in the scope what
    // is wrong with the text and where (CXMLStrictParseScope::NoteFailure).
    void NoteFailure(const uint8_t* pData, int32_t nSize) noexcept;
    // After the root element: white space, comments and processing instructions may follow, and
    // nothing else. False when a strict parse must fail for what follows.
    bool CheckAfterRoot(IOrlimXMLTag* pRoot) noexcept;

    CXMLCharReader m_Reader;
    CXMLTokenizer m_Tokenizer;
    CXMLTextBuffer m_Name;    // the last name read
    CXMLTextBuffer m_Value;   // the last value or text read
    TRef<IOrlimStringConstructor> m_pConstructor;
    TRef<IOrlimCodePageInfo> m_pCodePages;
    const char16_t* m_pszError;  // a static text
    TRef<IWideString> m_pDetailed;   // an error text with the fault in words (strict parses), or null...
    const char16_t* m_pszDetailed = nullptr;  // ... made for this error text (a later fault replaces it)
    SXMLDrop m_Drop;                 // the first part the running (or last) parse left out
    CXMLStrictParseScope* m_pStrict = nullptr;  // the strict scope of the running parse, or null
    CXMLNameForgivingScope* m_pForgiving = nullptr;  // its name-forgiving scope (never with a strict one), or null
    bool m_bForgiveElement = false;  // the start tag just read names an element to leave out
    IOrlimXMLTag* m_pTarget = nullptr;  // the element of the running parse (borrowed); every other is ours
    bool m_bOwnClasses[2] = {};         // 184 and 182 are bound to COrlimXMLTag and COrlimXMLText
    CXMLDocumentBoundsScope* m_pBounds = nullptr;  // the bounds of the running parse, or null
    // Under bounds: the running parse's fallible scope and meter (borrowed), and its memory bound.
    const kernel_memory::CFallibleAllocation* m_pFallible = nullptr;
    const kernel_memory::CThreadMemoryMeter* m_pMeter = nullptr;
    int64_t m_nTreeBudget = 0;

    // The names of this parse, in an open-addressed table by hash of the text. A document with
    // more distinct names than fit at three quarters full gets new strings for the rest.
    static constexpr int32_t kNameSlots = 256;          // a power of two
    static constexpr int32_t kMaxSharedNameLength = 64; // longer names are not worth a lookup
    struct SNameSlot {
        uint32_t nHash = 0;
        TRef<IWideString> pName;  // null: a free slot
    };
    SNameSlot m_rgNames[kNameSlots];
    int32_t m_nNames = 0;

    // Short values and texts of this parse, one per slot by hash of the text; a new text of the
    // same slot replaces the one held.
    static constexpr int32_t kValueSlots = 512;          // a power of two
    static constexpr int32_t kMaxSharedValueLength = 16;
    TRef<IWideString> m_rgValues[kValueSlots];
};
