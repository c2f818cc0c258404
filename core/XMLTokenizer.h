// XMLTokenizer.h: the XML parser's character reader (encodings, decoding) and tokenizer (window, folding, names, values).
#pragma once
#include <cstdint>

// The characters the parser folds as white space: TAB, LF, CR and SPACE, XML's white space. U+0085,
// U+2028 and U+2029 are ordinary characters in XML 1.0 (only XML 1.1 reads the first two as line
// ends): a value or text holding one reads back as written, and a name holding one is refused.
inline constexpr bool IsXMLWhiteSpace(char16_t ch) noexcept {
    return ch == u' ' || ch == u'\t' || ch == u'\n' || ch == u'\r';
}

// Decodes the bytes of one XML document into UTF-16 for the tokenizer. The whole document is in
// memory (Load reads its source to the end first), so the reader works on a borrowed byte run and
// never reads outside it.
//
// The code page (-1 until known) comes from, in this order: the encoding guess from the first four
// bytes (only when enabled, for sources that can be stepped back; the guess consumes nothing), the
// byte-order mark (which is consumed and replaces a code page set before), the first four bytes of a
// UTF-32 text without a mark ("<\0\0\0" little-endian, "\0\0\0<" big-endian; only while no code
// page is set, consuming nothing), SetCodePage. Detection runs once, at the first ReadChar,
// ReadBlock or GetCodePage.
//
// ReadChar decodes one character at a time, so a declaration read with it can still change the
// code page; ReadBlock decodes runs for the fast path. Both give every UTF-16 unit of a character
// (a character outside the basic plane comes as two calls of ReadChar). Without a code page ReadChar
// gives each byte as its own value (0-255) and ReadBlock gives nothing. Ill-formed bytes decode to
// U+FFFD; a code page this platform cannot convert gives nothing, which reads as the end.
//
// Not thread-safe: one parse, one thread.
class CXMLCharReader {
public:
    CXMLCharReader() noexcept = default;
    ~CXMLCharReader();
    CXMLCharReader(const CXMLCharReader&) = delete;
    CXMLCharReader& operator=(const CXMLCharReader&) = delete;

    // Reads the nSize bytes at pData from now on (borrowed: they must outlive the reader's use).
    // The code page becomes -1 and detection starts afresh; bGuessEncoding enables the guess from
    // the first bytes ("<?xm", "<\0?\0", ...).
    void SetSource(const uint8_t* pData, int32_t nSize, bool bGuessEncoding) noexcept;

    // The next UTF-16 unit; 0 at the end of the bytes (and for a NUL character).
    char16_t ReadChar() noexcept;
    // Decodes up to nCapacity units into pDst; the number written, 0 at the end (or without a
    // code page). Never splits a character between two calls.
    int32_t ReadBlock(char16_t* pDst, int32_t nCapacity) noexcept;
    // Stores the code page while none is set (0); afterwards 0 when it equals the stored one and
    // -1 when it differs. A later byte-order mark still replaces it.
    int32_t SetCodePage(int32_t nCodePage) noexcept;
    // The code page after detection; -1 while unknown.
    int32_t GetCodePage() noexcept;

    // The read position in bytes from the start of the run, for rereading look-ahead that was
    // decoded before the code page was settled. SetBytePosition drops undelivered decoded units.
    int32_t GetBytePosition() const noexcept { return m_nPos; }
    void SetBytePosition(int32_t nPos) noexcept;

    // The code page announced by the first bytes of an XML text ("<?xm" is UTF-8, "<\0?\0" UTF-16
    // little-endian, ...), or -1; nSize is the number of bytes available (at most 4 are looked at).
    static int32_t GuessCodePage(const uint8_t* pData, int32_t nSize) noexcept;
    // The code page of the byte-order mark at pData and the mark's length in *pnMarkBytes, or -1
    // when the bytes start with no mark.
    static int32_t DetectByteOrderMark(const uint8_t* pData, int32_t nSize, int32_t* pnMarkBytes) noexcept;
    // The UTF-32 form that the first four bytes of an XML text without a mark give, its first
    // character being '<': 12000 for 3C 00 00 00, 12001 for 00 00 00 3C, and for the two unusual
    // octet orders 65500 (00 00 3C 00) and 65501 (00 3C 00 00); -1 for any other start.
    static int32_t DetectUnmarkedUtf32(const uint8_t* pData, int32_t nSize) noexcept;
    // The UTF-32 form of a whole text as the reader would take it (a UTF-32 mark, or the first
    // bytes of a text without a mark; with bGuessEncoding the unusual octet orders too) and the
    // bytes of its mark in *pnMarkBytes; -1 for a text of another encoding.
    static int32_t DetectUtf32(const uint8_t* pData, int32_t nSize, bool bGuessEncoding, int32_t* pnMarkBytes) noexcept;
    // The UTF-32 code page an XML declaration's encoding name gives, for the names the code-page
    // table does not hold: "utf-32le" 12000, "utf-32be" 12001, and "utf-32", which names no byte
    // order, the document's own when nDocumentCodePage is UTF-32 in either order (else 12000).
    // Letters A to Z in either case; -1 for any other name (and a null one).
    static int32_t Utf32CodePageByName(const char16_t* pszName, int32_t nDocumentCodePage) noexcept;

private:
    void Detect() noexcept;
    // Decodes the next run of bytes into the pending units; false at the end.
    bool DecodeChunk() noexcept;
    // How many of the nAvailable bytes from the read position form whole characters, at most about
    // nWanted bytes (more when one character or shift run needs it); 0 only when nAvailable is 0.
    int32_t ChunkBytes(int32_t nResolved, int32_t nWanted, int32_t nAvailable) const noexcept;
    bool EnsurePending(int32_t nUnits) noexcept;

    const uint8_t* m_pData = nullptr;  // borrowed
    int32_t m_nSize = 0;               // bytes at m_pData
    int32_t m_nPos = 0;                // next byte to decode
    int32_t m_nCodePage = -1;
    bool m_bGuess = false;             // the guess from the first bytes is still to run
    bool m_bDetected = false;          // byte-order-mark detection has run
    // Decoded units not yet handed out (ReadChar's second unit of a pair, the rest of a chunk).
    char16_t* m_pPending = nullptr;    // KernelAlloc'd, m_nPendingCapacity units
    int32_t m_nPendingCapacity = 0;
    int32_t m_nPendingStart = 0;
    int32_t m_nPendingEnd = 0;
};

// A growable UTF-16 buffer for names, values and texts: room for 60 units at first, doubled as
// needed. Growth that fails (memory, or more than the largest block) is reported, never cut short.
class CXMLTextBuffer {
public:
    CXMLTextBuffer() noexcept = default;
    ~CXMLTextBuffer();
    CXMLTextBuffer(const CXMLTextBuffer&) = delete;
    CXMLTextBuffer& operator=(const CXMLTextBuffer&) = delete;

    void Clear() noexcept { m_nLength = 0; }
    // Keeps the first nLength units (when it holds more).
    void Truncate(int32_t nLength) noexcept {
        if (nLength >= 0 && nLength < m_nLength) m_nLength = nLength;
    }
    // False when the buffer could not grow; the text is then unusable (Failed).
    bool Append(char16_t ch) noexcept {
        if (m_nLength < m_nCapacity) {
            m_pChars[m_nLength++] = ch;
            return true;
        }
        return AppendSlow(&ch, 1);
    }
    bool Append(const char16_t* pText, int32_t nLength) noexcept;

    const char16_t* Chars() const noexcept { return m_pChars ? m_pChars : u""; }
    int32_t Length() const noexcept { return m_nLength; }
    // True when the text equals the NUL-terminated pszText unit by unit.
    bool Equals(const char16_t* pszText) const noexcept;

private:
    bool AppendSlow(const char16_t* pText, int32_t nLength) noexcept;

    char16_t* m_pChars = nullptr;  // KernelAlloc'd
    int32_t m_nLength = 0;         // units
    int32_t m_nCapacity = 0;       // units
};

// Turns the decoded characters into the parser's units: the current character, names, quoted
// values and texts. It owns the look-ahead window (1014 units and a NUL) that is compacted rather
// than grown.
//
// Every move goes through Advance, which folds each run of white space into one SPACE and each
// comment ("<!--" to the next "-->") into one SPACE. The current character is 0 and AtEnd is true
// once the input is exhausted or a NUL character was reached; nothing moves past that point.
//
// Before block mode the window is filled one ReadChar at a time, so a declaration can still change
// the code page; EnterBlockMode drops the look-ahead decoded so far (the reader rereads those bytes)
// and from then on the window is filled in runs.
class CXMLTokenizer {
public:
    static constexpr int32_t kWindowUnits = 1014;

    // The tokenizer reads from pReader (borrowed for the tokenizer's life).
    explicit CXMLTokenizer(CXMLCharReader* pReader) noexcept : m_pReader(pReader) {}
    CXMLTokenizer(const CXMLTokenizer&) = delete;
    CXMLTokenizer& operator=(const CXMLTokenizer&) = delete;

    // Starts over on what the reader gives (out of block mode): reads characters one at a time,
    // skipping white space; the first other becomes current.
    void Start() noexcept;
    // Switches to filling the window in runs (once); see the class comment.
    void EnterBlockMode() noexcept;
    bool IsBlockMode() const noexcept { return m_bBlockMode; }

    char16_t Current() const noexcept { return m_chCurrent; }
    bool AtEnd() const noexcept { return m_bEnd; }
    // The unit nOffset places after the read position as it stands in the text (no folding); 0
    // beyond the end.
    char16_t Peek(int32_t nOffset) noexcept;
    // True when the text at the read position starts with the NUL-terminated pszText (as written,
    // no folding; the current character must not have been folded from white space or a comment).
    bool LookingAt(const char16_t* pszText) noexcept;

    // Moves to the next character (see the class comment).
    void Advance() noexcept;
    // Advances while the current character is white space.
    void SkipWhitespace() noexcept {
        while (!m_bEnd && IsXMLWhiteSpace(m_chCurrent)) Advance();
    }

    // Where the current character stands in the text as decoded: its line (from 1; a line ends
    // after each LF, so CR LF ends one line) and its column on that line (from 1, in UTF-16 units,
    // every unit of a comment or of folded white space counted). Meant for reports: it costs a
    // subtraction.
    struct SPosition {
        int64_t nLine;
        int64_t nColumn;
    };
    SPosition Position() const noexcept { return SPosition{m_nLine, m_nBase + m_nPos - m_nLineStart + 1}; }

    // Skips white space, then collects the characters up to white space or one of NUL, '"', '\'',
    // '/', '<', '=', '>', '?'. True for a name of at least one character; false for none, or when
    // memory ran out (*pbFailed then true).
    bool ReadName(CXMLTextBuffer* pOut, bool* pbFailed) noexcept;
    // Reads a quoted value (chQuote '"' or '\'', the current character being the opening quote) or,
    // with chQuote 0, a text up to the next '<'. Leading white space is dropped and the entities of
    // the table are replaced (and every other character reference, when DecodeCharacterReferences
    // is on). True with the value in *pOut; false for a quoted value that did not end at its
    // closing quote (a '<' or the end came first) or when memory ran out.
    bool ReadValue(CXMLTextBuffer* pOut, char16_t chQuote) noexcept;
    // Reads more of a text (chQuote 0) after what *pOut holds, as if what stood between had not
    // been there: a SPACE at the start is dropped when *pOut ends with one (runs of white space
    // read as one SPACE), and leading white space is kept otherwise. Results as ReadValue.
    bool ReadMoreText(CXMLTextBuffer* pOut) noexcept;

    // On: ReadValue decodes every character reference ("&#" and decimal digits, or "&#x" and
    // hexadecimal digits, then ";") to the character it names, as XML does, besides the entities
    // of the table (which come first: "&#160;" stays a SPACE). A reference that names no character
    // XML allows, or is not well written, stays as written. Off (the start): only the table's.
    void DecodeCharacterReferences(bool bOn) noexcept { m_bCharacterReferences = bOn; }
    // True when the last character a text read (ReadValue, ReadMoreText) collected is a SPACE
    // folded from a run of white space that did not start with a SPACE (tabs and line breaks: the
    // layout the writers put between a text and the next tag), or from a comment.
    bool TextEndsInLayout() const noexcept { return m_bLastFoldIsLayout; }

    // The current character is the '<' of "<?": moves past the processing instruction's "?>",
    // unit by unit as the text has them (white space and "<!--" inside it mean nothing), and on
    // to the next character. The search for "?>" starts after "<?". False when the text ends
    // first (then AtEnd).
    bool SkipInstruction() noexcept;

private:
    // Makes at least nUnits units from the read position on available in the window, as far as the
    // input allows; true when they are.
    bool Ensure(int32_t nUnits) noexcept;
    // One refill step: moves the unread part to the front when needed and adds decoded units; false
    // when the input had nothing more.
    bool Refill() noexcept;
    // The read position is on "<!--": moves to the '>' of the next "-->" with a SPACE as the
    // current character, or to the end.
    void SkipComment() noexcept;
    void SetEnd() noexcept {
        m_bEnd = true;
        m_chCurrent = 0;
    }
    // The unit at window position nPos, an LF, has been passed: the next line starts after it.
    void NoteLineEnd(int32_t nPos) noexcept {
        ++m_nLine;
        m_nLineStart = m_nBase + nPos + 1;
    }
    // The entity reference at the read position ('&' current): its character and the units it takes
    // with the '&', or 0 when it is not one of the table.
    int32_t MatchEntity(char16_t* pch) noexcept;
    // The read position is on the '&' of "&#": reads the character reference, and appends the
    // character it names to pOut, or the units read as they stand when it names none XML allows
    // or is not well written. False when memory ran out.
    bool ReadCharacterReference(CXMLTextBuffer* pOut) noexcept;
    // ReadValue's and ReadMoreText's collection, after the leading white space.
    bool CollectValue(CXMLTextBuffer* pOut, char16_t chQuote) noexcept;

    CXMLCharReader* m_pReader;     // borrowed
    char16_t m_rgWindow[kWindowUnits + 1] = {};
    // Before block mode: the reader's byte position after each window unit, so EnterBlockMode can
    // hand undelivered look-ahead back to the reader.
    int32_t m_rgByteEnd[kWindowUnits + 1] = {};
    int32_t m_nPos = 0;            // the read position in the window (the current character's unit)
    int32_t m_nEnd = 0;            // units held in the window
    char16_t m_chCurrent = 0;
    bool m_bEnd = false;           // the current character is the end
    bool m_bInputDone = false;     // the reader had nothing more to give
    bool m_bBlockMode = false;
    bool m_bCharacterReferences = false;  // see DecodeCharacterReferences
    bool m_bLastFoldIsLayout = false;     // see TextEndsInLayout
    // Position: the units of the text that left the window before its first unit (compacted away,
    // or white space skipped before the first character), the current line, and the text's unit
    // at which that line starts.
    int64_t m_nBase = 0;
    int64_t m_nLine = 1;
    int64_t m_nLineStart = 0;
};
