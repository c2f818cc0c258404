// XMLDocumentBounds.h: the bounds of XML documents that come from outside the agent (a request's
// bytes: command documents, program packages, the settings packages of a command), the scope in
// which the parser and the settings store's load keep to them, and the scope in which documents
// must be parsed whole.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// @name What the element tree of an outside document may take of the kernel's memory
/// @{
// The tree of one document may take this many bytes per byte of the document...
inline constexpr int64_t kXMLTreeBytesPerDocumentByte = 32;
// ... and at least this many, whatever its size (a small document cannot cost much either way).
inline constexpr int64_t kXMLTreeBytesFloor = int64_t(1) << 20;
// The trees of all documents parsed under one scope take at most this many bytes together.
inline constexpr int64_t kXMLMaxTreeBytes = int64_t(128) << 20;
/// @}

/// The most one kind of outside document may cost.
struct SXMLDocumentBounds {
    int64_t nMaxBytes;       // bytes of one document, or of one member of a package as inflated
    int64_t nMaxNodes;       // elements, text nodes and attributes of all documents parsed under one scope
    int64_t nMaxTotalBytes;  // bytes of all documents and members read under one scope together
    // The memory the trees of all documents parsed under one scope take together, as the kernel's
    // memory manager counts it...
    int64_t nMaxTreeBytes = kXMLMaxTreeBytes;
    // ... and what each document's tree takes per byte of the document (but kXMLTreeBytesFloor
    // bytes in any case).
    int64_t nTreeBytesPerByte = kXMLTreeBytesPerDocumentByte;
};

/// @name The bounds of each kind of outside document, all in one place
/// @{
// A command document posted to the command page: the platform sends a few commands at a time.
inline constexpr SXMLDocumentBounds kXMLCommandDocumentBounds{16LL << 20, 1000000, 16LL << 20};
// A settings package (a settings store packed as a zip archive: the node program, or a service's
// program sent with a command): each member as inflated, the nodes of each parsed index, and
// everything the package inflates to together.
inline constexpr SXMLDocumentBounds kXMLSettingsPackageBounds{64LL << 20, 2000000, 256LL << 20};
// The answer of a routing server or a balancer to one query: a few kilobytes, and the server may
// be one that a peer named.
inline constexpr int32_t kXMLRemoteAnswerMaxBytes = 64 << 10;
inline constexpr SXMLDocumentBounds kXMLRemoteAnswerBounds{kXMLRemoteAnswerMaxBytes, 100000, kXMLRemoteAnswerMaxBytes};
/// @}

/// What made a bounded parse or load refuse its input.
enum class EXMLBoundsRefusal : int32_t {
    None = 0,
    TooManyBytes,       // one document or member is larger than nMaxBytes
    TooManyNodes,       // the documents parsed under the scope hold more than nMaxNodes nodes
    TooManyTotalBytes,  // the documents and members together are larger than nMaxTotalBytes
    NoMemory,           // the memory to parse or read it could not be had
    TooMuchMemory,      // a document's tree would take more memory than its bound (see TreeBudget)
    Malformed,          // a document could not be parsed whole under a CXMLStrictParseScope
};

/// While an instance lives on a thread, the XML documents that thread parses (IOrlimXMLTag::Load)
/// and the members the settings store reads from a package are held to the scope's bounds,
/// checked while they are read and parsed: a document past a bound fails its parse (with its own
/// error text) or its read, and the scope records the first refusal. Allocations of the parse and
/// of the reads are fallible meanwhile (kernel_memory::CFallibleAllocation): memory that cannot
/// be had fails the parse or the read, not the process, and is recorded as NoMemory.
///
/// Scopes nest: the innermost one applies, each of its bounds no looser than the scope around it
/// allows (so a caller may tighten the bounds of a load that opens its own scope). A refusal
/// recorded in a nested scope is also recorded in the scopes around it, so whoever opened the
/// outer scope learns why the work failed. Counts (nodes, total bytes) are kept per scope. A
/// scope belongs to the thread that made it.
class CXMLDocumentBoundsScope {
public:
    explicit CXMLDocumentBoundsScope(const SXMLDocumentBounds& bounds) noexcept;
    ~CXMLDocumentBoundsScope();
    CXMLDocumentBoundsScope(const CXMLDocumentBoundsScope&) = delete;
    CXMLDocumentBoundsScope& operator=(const CXMLDocumentBoundsScope&) = delete;

    /// The innermost scope of the calling thread, or null when its parses are not bounded.
    static CXMLDocumentBoundsScope* Current() noexcept;

    const SXMLDocumentBounds& Bounds() const noexcept { return m_Bounds; }

    /// Counts one more node parsed under the scope. False (and the refusal recorded) past the
    /// node bound.
    bool ChargeNode() noexcept {
        if (m_nNodes < m_Bounds.nMaxNodes) {
            ++m_nNodes;
            return true;
        }
        Refuse(EXMLBoundsRefusal::TooManyNodes);
        return false;
    }
    /// Counts nBytes more read under the scope against the total. False (and the refusal
    /// recorded) when the total passes its bound.
    bool ChargeBytes(int64_t nBytes) noexcept;
    /// The memory the tree of a document of nDocumentBytes may take: nTreeBytesPerByte per byte
    /// (at least kXMLTreeBytesFloor), within what the scope's trees have left of nMaxTreeBytes.
    int64_t TreeBudget(int64_t nDocumentBytes) const noexcept;
    /// Counts the memory a parsed tree took against the scope's trees (and those around it).
    void ChargeTree(int64_t nTreeBytes) noexcept;
    /// Records a refusal here and in the scopes around it (the first one of each scope stays).
    void Refuse(EXMLBoundsRefusal eRefusal) noexcept;
    /// Records that a document's tree passed its memory bound nBudget (TreeBudget).
    void RefuseTree(int64_t nBudget) noexcept;

    /// The memory the trees parsed under the scope (and those nested in it) took.
    int64_t TreeBytes() const noexcept { return m_nTreeBytes; }

    /// The first refusal recorded in this scope (or in one nested in it), or None.
    EXMLBoundsRefusal Refusal() const noexcept { return m_eRefusal; }
    /// The result code that fits the first refusal: XRES_OK without one, XRES_TOOLARGE for a
    /// bound (the tree's memory bound included), XRES_FAIL when memory ran out, XRES_BADFORMAT
    /// for a malformed document.
    int32_t RefusalResult() const noexcept;
    /// The first refusal in words, with the bound that was passed ("" without one).
    std::u16string RefusalText() const;

private:
    SXMLDocumentBounds m_Bounds;
    int64_t m_nTotalBytes = 0;
    int64_t m_nNodes = 0;
    int64_t m_nTreeBytes = 0;  // the memory the trees parsed under the scope took
    EXMLBoundsRefusal m_eRefusal = EXMLBoundsRefusal::None;
    int64_t m_nRefusalBound = 0;        // the bound the first refusal passed
    CXMLDocumentBoundsScope* m_pOuter;  // the scope this one is nested in, or null
};

/// What a strict parse found wrong with a document (CXMLStrictParseScope).
enum class EXMLFault : int32_t {
    Malformed = 0,  // not well-formed XML 1.0
    // Well-formed, but holding what the agent does not read, so that it would take the document
    // other than XML says: a document type declaration (its entities and attribute defaults), a
    // CDATA section.
    Unsupported,
    // Well-formed, but past a limit of the parser (elements nested deeper than kXMLParseMaxDepth,
    // a tag with more than kXMLParseMaxAttributes attributes) or past a bound of the document's
    // bounds scope found while parsing (its nodes, its tree's memory).
    Limit,
};

/// The reason an answer gives for a document refused for eFault, with the fault in words (its
/// place included): "its XML is malformed: " and the words, and so on.
std::u16string XMLFaultReason(EXMLFault eFault, std::u16string_view sWords);

/// While an instance lives on a thread, the XML documents that thread parses must be taken whole:
/// where the parser would forgive a document by leaving part of it out (a child whose start tag
/// ends neither with ">" nor with "/>", a markup declaration or CDATA section inside an element,
/// anything but white space, comments and processing instructions after the root element), and
/// where the document is not well-formed XML 1.0 in any other way (a duplicate attribute, a raw
/// '&', an undeclared entity, bytes that are not of its encoding, ...; CheckXMLWellFormed), the
/// parse fails instead ("ERROR Malformed XML: " and the fault in words), the scope records that
/// first refusal, and a bounds scope around the parse records EXMLBoundsRefusal::Malformed (so
/// that the settings store's load of a package fails as a whole). So is a well-formed document that
/// holds what the agent does not read (a document type declaration, a CDATA section: see
/// EXMLFault::Unsupported), with "ERROR Unsupported XML: " and the construct in words; and in such
/// a document the parser decodes every character reference as XML does.
///
/// For the documents that come from outside and decide what the agent does: a program, commands.
/// Settings files and the replies of other servers are parsed without one and keep the parser's
/// forgiveness. Scopes nest; a refusal is recorded in the scopes around too. A scope belongs to
/// the thread that made it.
class CXMLStrictParseScope {
public:
    CXMLStrictParseScope() noexcept;
    ~CXMLStrictParseScope();
    CXMLStrictParseScope(const CXMLStrictParseScope&) = delete;
    CXMLStrictParseScope& operator=(const CXMLStrictParseScope&) = delete;

    /// The innermost scope of the calling thread, or null when its parses may leave parts out.
    static CXMLStrictParseScope* Current() noexcept;

    /// Records a document refused for what would have been left out of it (or what the agent
    /// does not read: eFault), in words with its place; here and in the scopes around (the first
    /// refusal of each scope stays).
    void Refuse(std::u16string_view sWhat, EXMLFault eFault = EXMLFault::Malformed) noexcept;
    /// True once a document was refused under the scope (or one nested in it).
    bool HasRefused() const noexcept { return m_bRefused; }
    /// The first refusal in words, as recorded ("" without one; also when the memory for the
    /// words could not be had).
    const std::u16string& RefusalText() const noexcept { return m_sRefusal; }
    /// What kind of fault the first refusal was (Malformed without one).
    EXMLFault RefusalFault() const noexcept { return m_eRefusal; }

    /// Records a document that could not be parsed at all (a parse error, or a limit of the
    /// parser: eFault; not a bound of a bounds scope), in words with its place; here and in the
    /// scopes around (the first one of each scope stays). The document is not counted as refused
    /// for it (HasRefused): its parse failed anyway.
    void NoteFailure(std::u16string_view sWhat, EXMLFault eFault = EXMLFault::Malformed) noexcept;
    /// The words of the first parse that failed under the scope, "" without one.
    const std::u16string& FailureText() const noexcept { return m_sFailure; }
    /// What kind of fault the first failure was (Malformed without one).
    EXMLFault FailureFault() const noexcept { return m_eFailure; }

private:
    bool m_bRefused = false;
    std::u16string m_sRefusal;
    EXMLFault m_eRefusal = EXMLFault::Malformed;
    bool m_bFailed = false;
    std::u16string m_sFailure;
    EXMLFault m_eFailure = EXMLFault::Malformed;
    CXMLStrictParseScope* m_pOuter;  // the scope this one is nested in, or null
};

/// While an instance lives on a thread (and no CXMLStrictParseScope is nearer the parse), the
/// documents that thread parses are read around names no XML holds instead of being refused for
/// them: an attribute whose name holds such a character is left out, an element whose name holds
/// one is left out with everything in it, and a root element with such a name keeps what it holds
/// but no name. Each part left out is recorded in words with its place (`the element name <...>
/// at line 3, column 5 holds U+0001, which no XML name holds`). And the white space the writers
/// put between a text and the next tag for layout (a run of tabs and line breaks that does not
/// start with a SPACE) is not read as a SPACE at the text's end, so that a text after a child
/// element reads back as it was saved. For stores the agent wrote itself
/// (the settings store), where one damaged name must not cost the rest of the file; every other
/// parse keeps refusing such names. Scopes nest; a part left out is recorded in the innermost one.
/// A scope belongs to the thread that made it.
class CXMLNameForgivingScope {
public:
    CXMLNameForgivingScope() noexcept;
    ~CXMLNameForgivingScope();
    CXMLNameForgivingScope(const CXMLNameForgivingScope&) = delete;
    CXMLNameForgivingScope& operator=(const CXMLNameForgivingScope&) = delete;

    /// The innermost scope of the calling thread, or null.
    static CXMLNameForgivingScope* Current() noexcept;

    /// Records one part left out, in words with its place (kept up to a few dozen; the count goes on).
    void NoteSkipped(std::u16string_view sWhat) noexcept;
    /// The parts left out, in words, in the order met (at most kMaxKept).
    const std::vector<std::u16string>& Skipped() const noexcept { return m_Skipped; }
    /// How many parts were left out in all.
    int64_t SkippedCount() const noexcept { return m_nSkipped; }
    static constexpr size_t kMaxKept = 32;

private:
    std::vector<std::u16string> m_Skipped;
    int64_t m_nSkipped = 0;
    CXMLNameForgivingScope* m_pOuter;
};

/// The decimal digits of a count that is not negative (figures in the texts of refusals and drops).
std::u16string XMLDecimalText(int64_t n);
