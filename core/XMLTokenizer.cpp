// XMLTokenizer.cpp: CXMLCharReader (encoding detection and decoding), CXMLTextBuffer and CXMLTokenizer.
#include "core/XMLTokenizer.h"

#include <cstring>

#include "kernel/Allocation.h"
#include "platform/CodePages.h"

namespace {

// Bytes decoded per run in block mode. Every decoder gives at most one unit per byte, so a run
// never needs more pending room than it has bytes (plus one for half a UTF-16 unit at the end).
constexpr int32_t kChunkBytes = 8192;

// The largest UTF-16 character count a text buffer may hold: its byte size must stay a valid
// block size.
constexpr int32_t kMaxTextUnits = 0x3FFFFFF0;

constexpr char16_t kReplacement = 0xFFFD;

struct SPattern {
    uint8_t rgBytes[4];
    int32_t nLength;
    int32_t nCodePage;
};

// What the first bytes of an XML text look like in each encoding when it starts with '<' (or "<?xm").
constexpr SPattern kGuessPatterns[] = {
    {{0x00, 0x00, 0x00, 0x3C}, 4, ECodePage_Utf32BE},
    {{0x3C, 0x00, 0x00, 0x00}, 4, ECodePage_Utf32LE},
    {{0x00, 0x00, 0x3C, 0x00}, 4, ECodePage_Ucs4_2143},
    {{0x00, 0x3C, 0x00, 0x00}, 4, ECodePage_Ucs4_3412},
    {{0x3C, 0x3F, 0x78, 0x6D}, 4, ECodePage_Utf8},
    {{0x00, 0x3C, 0x00, 0x3F}, 4, ECodePage_Utf16BE},
    {{0x3C, 0x00, 0x3F, 0x00}, 4, ECodePage_Utf16LE},
    {{0x00, 0x3C}, 2, ECodePage_Utf16BE},
    {{0x3C, 0x00}, 2, ECodePage_Utf16LE},
};

// Byte-order marks in the order they are tried: the four-byte marks first, since FF FE 00 00 also
// starts with the UTF-16 mark FF FE.
constexpr SPattern kByteOrderMarks[] = {
    {{0x00, 0x00, 0xFE, 0xFF}, 4, ECodePage_Utf32BE},
    {{0xFF, 0xFE, 0x00, 0x00}, 4, ECodePage_Utf32LE},
    {{0x00, 0x00, 0xFF, 0xFE}, 4, ECodePage_Ucs4_2143},
    {{0xFE, 0xFF, 0x00, 0x00}, 4, ECodePage_Ucs4_3412},
    {{0xEF, 0xBB, 0xBF}, 3, ECodePage_Utf8},
    {{0xFE, 0xFF}, 2, ECodePage_Utf16BE},
    {{0xFF, 0xFE}, 2, ECodePage_Utf16LE},
};

template <size_t N>
int32_t MatchPattern(const SPattern (&rgPatterns)[N], const uint8_t* pData, int32_t nSize,
                     int32_t* pnLength) noexcept {
    if (!pData) return -1;
    for (const SPattern& pattern : rgPatterns) {
        if (pattern.nLength <= nSize && std::memcmp(pattern.rgBytes, pData, size_t(pattern.nLength)) == 0) {
            if (pnLength) *pnLength = pattern.nLength;
            return pattern.nCodePage;
        }
    }
    return -1;
}

bool IsUtf16(int32_t nResolved) noexcept {
    return nResolved == ECodePage_Utf16LE || nResolved == ECodePage_Utf16BE;
}

bool IsUtf32(int32_t nResolved) noexcept {
    return nResolved == ECodePage_Utf32LE || nResolved == ECodePage_Utf32BE || nResolved == ECodePage_Ucs4_2143 ||
           nResolved == ECodePage_Ucs4_3412;
}

bool IsUtf8Continuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

// The length a UTF-8 lead byte announces; 1 for bytes that cannot lead a longer sequence.
int32_t Utf8SequenceLength(uint8_t b) noexcept {
    if (b >= 0xC0 && b < 0xE0) return 2;
    if (b >= 0xE0 && b < 0xF0) return 3;
    if (b >= 0xF0 && b < 0xF8) return 4;
    return 1;
}

// Raw UTF-16 units: each complete pair of bytes is one unit, surrogates included (a pair split
// between two reads stays whole this way); half a unit at the end becomes U+FFFD.
int32_t DecodeUtf16Units(const uint8_t* p, int32_t nBytes, bool bBigEndian, char16_t* pDst) noexcept {
    int32_t n = 0;
    int32_t i = 0;
    for (; i + 1 < nBytes; i += 2) {
        pDst[n++] = bBigEndian ? char16_t((p[i] << 8) | p[i + 1]) : char16_t(p[i] | (p[i + 1] << 8));
    }
    if (i < nBytes) pDst[n++] = kReplacement;
    return n;
}

struct SEntity {
    const char16_t* pszName;  // after the '&', with its ';'
    int32_t nLength;
    char16_t ch;
};

// The references the parser decodes; any other '&' stays in the text as written. "&#160;" and
// "&nbsp;" give an ordinary SPACE: that is how the writer protects runs of spaces from folding.
constexpr SEntity kEntities[] = {
    {u"lt;", 3, u'<'},     {u"gt;", 3, u'>'},     {u"quot;", 5, u'"'}, {u"apos;", 5, u'\''},
    {u"amp;", 4, u'&'},    {u"#160;", 5, u' '},   {u"nbsp;", 5, u' '}, {u"#13;", 4, u'\r'},
    {u"#10;", 4, u'\n'},   {u"#9;", 3, u'\t'},
};

// Characters that end a name.
inline bool IsNameChar(char16_t ch) noexcept {
    switch (ch) {
        case 0:
        case u'"':
        case u'\'':
        case u'/':
        case u'<':
        case u'=':
        case u'>':
        case u'?':
            return false;
        default:
            return !IsXMLWhiteSpace(ch);
    }
}

// Characters a text or value takes as they are, one after another, without a look at folding,
// comments, entities or its end.
inline bool IsPlainValueChar(char16_t ch, char16_t chQuote) noexcept {
    return ch != 0 && ch != u'<' && ch != u'&' && ch != chQuote && !IsXMLWhiteSpace(ch);
}

}  // namespace

// ---- CXMLCharReader -----------------------------------------------------------------------------

CXMLCharReader::~CXMLCharReader() { KernelFree(m_pPending); }

void CXMLCharReader::SetSource(const uint8_t* pData, int32_t nSize, bool bGuessEncoding) noexcept {
    m_pData = pData;
    m_nSize = pData && nSize > 0 ? nSize : 0;
    m_nPos = 0;
    m_nCodePage = -1;
    m_bGuess = bGuessEncoding;
    m_bDetected = false;
    m_nPendingStart = m_nPendingEnd = 0;
}

int32_t CXMLCharReader::GuessCodePage(const uint8_t* pData, int32_t nSize) noexcept {
    return MatchPattern(kGuessPatterns, pData, nSize < 4 ? nSize : 4, nullptr);
}

int32_t CXMLCharReader::DetectByteOrderMark(const uint8_t* pData, int32_t nSize, int32_t* pnMarkBytes) noexcept {
    int32_t nLength = 0;
    const int32_t nCodePage = MatchPattern(kByteOrderMarks, pData, nSize < 4 ? nSize : 4, &nLength);
    if (pnMarkBytes) *pnMarkBytes = nCodePage == -1 ? 0 : nLength;
    return nCodePage;
}

int32_t CXMLCharReader::DetectUnmarkedUtf32(const uint8_t* pData, int32_t nSize) noexcept {
    const int32_t nCodePage = GuessCodePage(pData, nSize);
    return IsUtf32(nCodePage) ? nCodePage : -1;
}

int32_t CXMLCharReader::DetectUtf32(const uint8_t* pData, int32_t nSize, bool bGuessEncoding,
                                    int32_t* pnMarkBytes) noexcept {
    int32_t nMark = 0;
    int32_t nCodePage = DetectByteOrderMark(pData, nSize, &nMark);
    if (nCodePage == -1) {
        nCodePage = DetectUnmarkedUtf32(pData, nSize);
        // Without the guess only the two usual orders are read.
        if (!bGuessEncoding && nCodePage != ECodePage_Utf32LE && nCodePage != ECodePage_Utf32BE) nCodePage = -1;
    }
    if (!IsUtf32(nCodePage)) nCodePage = -1;
    if (pnMarkBytes) *pnMarkBytes = nCodePage == -1 ? 0 : nMark;
    return nCodePage;
}

int32_t CXMLCharReader::Utf32CodePageByName(const char16_t* pszName, int32_t nDocumentCodePage) noexcept {
    if (!pszName) return -1;
    // "utf-32", then "le", "be" or nothing; letters compared without their case.
    const auto lower = [](char16_t ch) { return ch >= u'A' && ch <= u'Z' ? char16_t(ch + (u'a' - u'A')) : ch; };
    const char16_t* const pszStem = u"utf-32";
    int32_t i = 0;
    for (; pszStem[i]; ++i) {
        if (lower(pszName[i]) != pszStem[i]) return -1;
    }
    if (pszName[i] == 0) {
        const bool bUtf32 = nDocumentCodePage == ECodePage_Utf32LE || nDocumentCodePage == ECodePage_Utf32BE;
        return bUtf32 ? nDocumentCodePage : ECodePage_Utf32LE;
    }
    if (pszName[i + 1] != u'e' && pszName[i + 1] != u'E') return -1;
    if (pszName[i + 2] != 0) return -1;
    const char16_t chOrder = lower(pszName[i]);
    return chOrder == u'l' ? ECodePage_Utf32LE : chOrder == u'b' ? ECodePage_Utf32BE : -1;
}

void CXMLCharReader::Detect() noexcept {
    if (m_bGuess) {
        // The guess only looks: the bytes stay to be decoded.
        m_bGuess = false;
        if (m_nCodePage == -1) {
            const int32_t nGuess = GuessCodePage(m_pData + m_nPos, m_nSize - m_nPos);
            if (nGuess != -1) m_nCodePage = nGuess;
        }
    }
    if (m_bDetected) return;
    m_bDetected = true;
    int32_t nMark = 0;
    const int32_t nCodePage = DetectByteOrderMark(m_pData + m_nPos, m_nSize - m_nPos, &nMark);
    if (nCodePage != -1) {
        m_nCodePage = nCodePage;  // the mark wins over a code page set before
        m_nPos += nMark;
        return;
    }
    // UTF-32 without a mark tells its byte order by where the NULs of its first '<' stand (the
    // unusual octet orders are read only when guessed).
    if (m_nCodePage == -1) {
        const int32_t nUtf32 = DetectUnmarkedUtf32(m_pData + m_nPos, m_nSize - m_nPos);
        if (nUtf32 == ECodePage_Utf32LE || nUtf32 == ECodePage_Utf32BE) m_nCodePage = nUtf32;
    }
}

int32_t CXMLCharReader::SetCodePage(int32_t nCodePage) noexcept {
    if (m_bGuess) {
        // A guess still to run comes first, as at any other first call.
        m_bGuess = false;
        if (m_nCodePage == -1) {
            const int32_t nGuess = GuessCodePage(m_pData + m_nPos, m_nSize - m_nPos);
            if (nGuess != -1) m_nCodePage = nGuess;
        }
    }
    if (m_nCodePage == -1) {
        m_nCodePage = nCodePage;
        return 0;
    }
    return m_nCodePage == nCodePage ? 0 : -1;
}

int32_t CXMLCharReader::GetCodePage() noexcept {
    Detect();
    return m_nCodePage;
}

void CXMLCharReader::SetBytePosition(int32_t nPos) noexcept {
    m_nPos = nPos < 0 ? 0 : (nPos > m_nSize ? m_nSize : nPos);
    m_nPendingStart = m_nPendingEnd = 0;
}

bool CXMLCharReader::EnsurePending(int32_t nUnits) noexcept {
    if (nUnits <= m_nPendingCapacity) return true;
    if (nUnits > kMaxTextUnits) return false;
    int32_t nCapacity = m_nPendingCapacity ? m_nPendingCapacity : 16;
    while (nCapacity < nUnits) nCapacity = nCapacity > kMaxTextUnits / 2 ? kMaxTextUnits : nCapacity * 2;
    // Pending units are always handed out before a new decode, so nothing needs to be kept.
    char16_t* pNew = static_cast<char16_t*>(KernelAlloc(nCapacity * int32_t(sizeof(char16_t))));
    if (!pNew) return false;
    KernelFree(m_pPending);
    m_pPending = pNew;
    m_nPendingCapacity = nCapacity;
    return true;
}

char16_t CXMLCharReader::ReadChar() noexcept {
    Detect();
    if (m_nPendingStart < m_nPendingEnd) return m_pPending[m_nPendingStart++];
    if (m_nPos >= m_nSize) return 0;
    if (m_nCodePage == -1) return char16_t(m_pData[m_nPos++]);  // no code page yet: a byte is a character

    const int32_t nResolved = CCodePages::Resolve(m_nCodePage);
    const int32_t nAvailable = m_nSize - m_nPos;
    const uint8_t* p = m_pData + m_nPos;
    if (IsUtf16(nResolved)) {
        char16_t ch = 0;
        const int32_t nBytes = nAvailable < 2 ? nAvailable : 2;
        (void)DecodeUtf16Units(p, nBytes, nResolved == ECodePage_Utf16BE, &ch);
        m_nPos += nBytes;
        return ch;
    }

    // The bytes of one character.
    int32_t nBytes = 1;
    if (IsUtf32(nResolved)) {
        nBytes = nAvailable < 4 ? nAvailable : 4;
    } else if (nResolved == ECodePage_Utf8) {
        // A lead byte takes the continuation bytes after it (at most seven are looked at); a stray
        // continuation byte is a character of its own (U+FFFD).
        if (!IsUtf8Continuation(p[0])) {
            while (nBytes < nAvailable && nBytes < 8 && IsUtf8Continuation(p[nBytes])) ++nBytes;
        }
    } else if (CCodePages::IsDbcsLeadByte(nResolved, p[0]) && nAvailable >= 2) {
        nBytes = 2;
    }
    char16_t rgUnits[8];
    const int32_t nUnits = CCodePages::ToUtf16(m_nCodePage, reinterpret_cast<const char*>(p), nBytes, rgUnits, 8);
    m_nPos += nBytes;
    if (nUnits <= 0) return 0;
    if (nUnits > 1 && EnsurePending(nUnits - 1)) {
        // The second unit of a pair (or what else the bytes held) comes with the next calls.
        std::memcpy(m_pPending, rgUnits + 1, size_t(nUnits - 1) * sizeof(char16_t));
        m_nPendingStart = 0;
        m_nPendingEnd = nUnits - 1;
    }
    return rgUnits[0];
}

int32_t CXMLCharReader::ChunkBytes(int32_t nResolved, int32_t nWanted, int32_t nAvailable) const noexcept {
    if (nAvailable <= nWanted) return nAvailable;  // the rest; a cut character in it is ill-formed
    const uint8_t* p = m_pData + m_nPos;
    if (IsUtf16(nResolved)) return nWanted & ~1;
    if (IsUtf32(nResolved)) return nWanted & ~3;
    if (nResolved == ECodePage_Utf8) {
        // Step back over a sequence the cut would split, so both halves do not become U+FFFD.
        int32_t i = nWanted - 1;
        int32_t nBack = 0;
        while (i > 0 && nBack < 3 && IsUtf8Continuation(p[i])) {
            --i;
            ++nBack;
        }
        if (i > 0 && i + Utf8SequenceLength(p[i]) > nWanted) return i;
        return nWanted;
    }
    if (nResolved == ECodePage_Utf7) {
        // Base64 runs carry bits across bytes: decode the whole rest at once.
        return nAvailable;
    }
    if (CCodePages::MaxBytesPerUnit(nResolved) < 2) return nWanted;  // single-byte pages
    // Double-byte pages: walk the characters from the start, which is a character boundary.
    int32_t i = 0;
    while (i < nWanted) i += CCodePages::IsDbcsLeadByte(nResolved, p[i]) ? 2 : 1;
    return i < nAvailable ? i : nAvailable;
}

bool CXMLCharReader::DecodeChunk() noexcept {
    m_nPendingStart = m_nPendingEnd = 0;
    while (m_nPos < m_nSize && m_nCodePage != -1) {
        const int32_t nResolved = CCodePages::Resolve(m_nCodePage);
        const int32_t nBytes = ChunkBytes(nResolved, kChunkBytes, m_nSize - m_nPos);
        if (!EnsurePending(nBytes + 1)) return false;
        const uint8_t* p = m_pData + m_nPos;
        int32_t nUnits;
        if (IsUtf16(nResolved)) {
            nUnits = DecodeUtf16Units(p, nBytes, nResolved == ECodePage_Utf16BE, m_pPending);
        } else {
            nUnits = CCodePages::ToUtf16(m_nCodePage, reinterpret_cast<const char*>(p), nBytes, m_pPending,
                                         m_nPendingCapacity);
        }
        m_nPos += nBytes;
        if (nUnits < 0) {
            // A code page this platform cannot convert: nothing more can be read.
            m_nPos = m_nSize;
            return false;
        }
        if (nUnits > 0) {
            m_nPendingEnd = nUnits;
            return true;
        }
    }
    return false;
}

int32_t CXMLCharReader::ReadBlock(char16_t* pDst, int32_t nCapacity) noexcept {
    if (!pDst || nCapacity <= 0) return 0;
    Detect();
    int32_t n = 0;
    while (n < nCapacity) {
        if (m_nPendingStart >= m_nPendingEnd && !DecodeChunk()) break;
        int32_t nTake = m_nPendingEnd - m_nPendingStart;
        if (nTake > nCapacity - n) nTake = nCapacity - n;
        std::memcpy(pDst + n, m_pPending + m_nPendingStart, size_t(nTake) * sizeof(char16_t));
        m_nPendingStart += nTake;
        n += nTake;
    }
    return n;
}

// ---- CXMLTextBuffer -----------------------------------------------------------------------------

CXMLTextBuffer::~CXMLTextBuffer() { KernelFree(m_pChars); }

bool CXMLTextBuffer::Append(const char16_t* pText, int32_t nLength) noexcept {
    if (nLength <= 0) return true;
    if (nLength <= m_nCapacity - m_nLength) {
        std::memcpy(m_pChars + m_nLength, pText, size_t(nLength) * sizeof(char16_t));
        m_nLength += nLength;
        return true;
    }
    return AppendSlow(pText, nLength);
}

bool CXMLTextBuffer::AppendSlow(const char16_t* pText, int32_t nLength) noexcept {
    if (nLength > kMaxTextUnits - m_nLength) return false;
    const int32_t nNeeded = m_nLength + nLength;
    int32_t nCapacity = m_nCapacity ? m_nCapacity : 60;
    while (nCapacity < nNeeded) nCapacity = nCapacity > kMaxTextUnits / 2 ? kMaxTextUnits : nCapacity * 2;
    void* pNew = KernelRealloc(m_pChars, nCapacity * int32_t(sizeof(char16_t)));
    if (!pNew) return false;
    m_pChars = static_cast<char16_t*>(pNew);
    m_nCapacity = nCapacity;
    std::memcpy(m_pChars + m_nLength, pText, size_t(nLength) * sizeof(char16_t));
    m_nLength += nLength;
    return true;
}

bool CXMLTextBuffer::Equals(const char16_t* pszText) const noexcept {
    if (!pszText) return false;
    for (int32_t i = 0; i < m_nLength; ++i) {
        if (pszText[i] != m_pChars[i]) return false;  // also stops at pszText's NUL
    }
    return pszText[m_nLength] == 0;
}

// ---- CXMLTokenizer ------------------------------------------------------------------------------

void CXMLTokenizer::Start() noexcept {
    m_nPos = m_nEnd = 0;
    m_bEnd = m_bInputDone = m_bBlockMode = false;
    m_nBase = 0;
    m_nLine = 1;
    m_nLineStart = 0;
    for (;;) {
        const char16_t ch = m_pReader->ReadChar();
        if (ch == 0) {
            m_bInputDone = true;
            SetEnd();
            return;
        }
        if (!IsXMLWhiteSpace(ch)) {
            m_rgWindow[0] = ch;
            m_rgByteEnd[0] = m_pReader->GetBytePosition();
            m_nEnd = 1;
            m_chCurrent = ch;
            return;
        }
        // Skipped white space never enters the window; the position counts it all the same.
        if (ch == u'\n') NoteLineEnd(0);
        ++m_nBase;
    }
}

void CXMLTokenizer::EnterBlockMode() noexcept {
    if (m_bBlockMode) return;
    m_bBlockMode = true;
    if (m_bEnd || m_nPos >= m_nEnd) return;
    // Look-ahead read one character at a time may have been decoded under the old code page: drop
    // it and let the reader decode those bytes again.
    m_pReader->SetBytePosition(m_rgByteEnd[m_nPos]);
    m_nEnd = m_nPos + 1;
    m_bInputDone = false;
}

bool CXMLTokenizer::Refill() noexcept {
    if (m_bInputDone) return false;
    if (m_nPos > 0 && (m_nEnd >= kWindowUnits || m_bBlockMode)) {
        // Compact: the unread part moves to the front.
        const int32_t nKeep = m_nEnd > m_nPos ? m_nEnd - m_nPos : 0;
        if (nKeep > 0) {
            std::memmove(m_rgWindow, m_rgWindow + m_nPos, size_t(nKeep) * sizeof(char16_t));
            if (!m_bBlockMode) std::memmove(m_rgByteEnd, m_rgByteEnd + m_nPos, size_t(nKeep) * sizeof(int32_t));
        }
        m_nEnd = nKeep;
        m_nBase += m_nPos;
        m_nPos = 0;
    }
    if (m_nEnd >= kWindowUnits) return false;  // look-ahead never needs a whole window
    if (!m_bBlockMode) {
        const char16_t ch = m_pReader->ReadChar();
        m_rgWindow[m_nEnd] = ch;
        m_rgByteEnd[m_nEnd] = m_pReader->GetBytePosition();
        ++m_nEnd;
        // A 0 stays in the window: it is the end (or a NUL character, which ends the input too).
        if (ch == 0) m_bInputDone = true;
        return true;
    }
    const int32_t n = m_pReader->ReadBlock(m_rgWindow + m_nEnd, kWindowUnits - m_nEnd);
    if (n <= 0) {
        m_bInputDone = true;
        return false;
    }
    m_nEnd += n;
    return true;
}

bool CXMLTokenizer::Ensure(int32_t nUnits) noexcept {
    while (m_nEnd - m_nPos < nUnits) {
        if (!Refill()) return false;
    }
    return true;
}

char16_t CXMLTokenizer::Peek(int32_t nOffset) noexcept {
    if (m_nPos + nOffset >= m_nEnd && !Ensure(nOffset + 1)) return 0;
    return m_rgWindow[m_nPos + nOffset];
}

bool CXMLTokenizer::LookingAt(const char16_t* pszText) noexcept {
    if (m_bEnd) return false;
    for (int32_t i = 0; pszText[i]; ++i) {
        if (Peek(i) != pszText[i]) return false;
    }
    return true;
}

void CXMLTokenizer::Advance() noexcept {
    if (m_bEnd) return;
    const bool bPrevWhite = IsXMLWhiteSpace(m_chCurrent);
    ++m_nPos;
    if (m_nPos >= m_nEnd && !Ensure(1)) {
        SetEnd();
        return;
    }
    char16_t ch = m_rgWindow[m_nPos];
    if (IsXMLWhiteSpace(ch)) {
        // Every white-space unit is landed on here, once: lines are counted on the way.
        if (ch == u'\n') NoteLineEnd(m_nPos);
        if (!bPrevWhite) {
            m_chCurrent = u' ';
            return;
        }
        // A second white-space character: the whole run reads as the one SPACE already given.
        do {
            ++m_nPos;
            if (m_nPos >= m_nEnd && !Ensure(1)) {
                SetEnd();
                return;
            }
            ch = m_rgWindow[m_nPos];
            if (ch == u'\n') NoteLineEnd(m_nPos);
        } while (IsXMLWhiteSpace(ch));
    }
    if (ch == 0) {
        SetEnd();
        return;
    }
    m_chCurrent = ch;
    if (ch == u'<' && Peek(1) == u'!' && Peek(2) == u'-' && Peek(3) == u'-') SkipComment();
}

void CXMLTokenizer::SkipComment() noexcept {
    // The search for "-->" starts after "<!--", so "<!-->" does not close itself.
    m_nPos += 3;
    for (;;) {
        ++m_nPos;
        if (!Ensure(3)) {
            // Fewer than three units left: no "-->" can follow, and the comment runs to the end.
            SetEnd();
            return;
        }
        const char16_t ch = m_rgWindow[m_nPos];
        if (ch == 0) {
            SetEnd();
            return;
        }
        if (ch == u'\n') NoteLineEnd(m_nPos);
        if (ch == u'-' && m_rgWindow[m_nPos + 1] == u'-' && m_rgWindow[m_nPos + 2] == u'>') {
            m_nPos += 2;  // on the '>': the comment stands there as one SPACE
            m_chCurrent = u' ';
            return;
        }
    }
}

int32_t CXMLTokenizer::MatchEntity(char16_t* pch) noexcept {
    for (const SEntity& entity : kEntities) {
        int32_t i = 0;
        while (i < entity.nLength && Peek(1 + i) == entity.pszName[i]) ++i;
        if (i == entity.nLength) {
            *pch = entity.ch;
            return 1 + entity.nLength;
        }
    }
    return 0;
}

bool CXMLTokenizer::ReadName(CXMLTextBuffer* pOut, bool* pbFailed) noexcept {
    *pbFailed = false;
    SkipWhitespace();
    pOut->Clear();
    while (!m_bEnd && IsNameChar(m_chCurrent)) {
        // The current character is the window's own here (only white space and comments are
        // folded), so the run of name characters from it is taken at once.
        int32_t nRun = 1;
        while (m_nPos + nRun < m_nEnd && IsNameChar(m_rgWindow[m_nPos + nRun])) ++nRun;
        if (!pOut->Append(m_rgWindow + m_nPos, nRun)) {
            *pbFailed = true;
            return false;
        }
        m_nPos += nRun - 1;
        m_chCurrent = m_rgWindow[m_nPos];
        Advance();
    }
    return pOut->Length() > 0;
}

bool CXMLTokenizer::ReadValue(CXMLTextBuffer* pOut, char16_t chQuote) noexcept {
    if (chQuote) Advance();  // past the opening quote
    SkipWhitespace();
    pOut->Clear();
    m_bLastFoldIsLayout = false;
    return CollectValue(pOut, chQuote);
}

bool CXMLTokenizer::ReadMoreText(CXMLTextBuffer* pOut) noexcept {
    const int32_t nLength = pOut->Length();
    if (nLength > 0 && pOut->Chars()[nLength - 1] == u' ' && !m_bEnd && IsXMLWhiteSpace(m_chCurrent)) Advance();
    return CollectValue(pOut, 0);
}

bool CXMLTokenizer::CollectValue(CXMLTextBuffer* pOut, char16_t chQuote) noexcept {
    bool bOk = true;
    while (!m_bEnd && bOk) {
        const char16_t ch = m_chCurrent;
        if (ch == u'<' || (chQuote && ch == chQuote)) break;
        m_bLastFoldIsLayout = false;
        if (ch == u'&') {
            char16_t chEntity = 0;
            const int32_t nUnits = MatchEntity(&chEntity);
            if (nUnits > 0) {
                bOk = pOut->Append(chEntity);
                for (int32_t i = 0; i < nUnits; ++i) Advance();
            } else if (m_bCharacterReferences && Peek(1) == u'#') {
                bOk = ReadCharacterReference(pOut);
            } else {
                bOk = pOut->Append(u'&');  // not a known reference: the text stays as written
                Advance();
            }
            continue;
        }
        if (!IsPlainValueChar(ch, chQuote)) {
            bOk = pOut->Append(ch);  // a folded SPACE
            // The run it was folded from starts at the read position as written.
            m_bLastFoldIsLayout = ch == u' ' && m_nPos < m_nEnd && m_rgWindow[m_nPos] != u' ';
            Advance();
            continue;
        }
        int32_t nRun = 1;
        while (m_nPos + nRun < m_nEnd && IsPlainValueChar(m_rgWindow[m_nPos + nRun], chQuote)) ++nRun;
        bOk = pOut->Append(m_rgWindow + m_nPos, nRun);
        m_nPos += nRun - 1;
        m_chCurrent = m_rgWindow[m_nPos];
        Advance();
    }
    if (!bOk) return false;
    if (!chQuote) return true;
    if (m_bEnd || m_chCurrent != chQuote) return false;
    Advance();  // past the closing quote
    return true;
}

bool CXMLTokenizer::ReadCharacterReference(CXMLTextBuffer* pOut) noexcept {
    // "&#" is taken as written; the digits are read one by one (a reference may carry any number
    // of leading zeros, more than the window holds), and the value stops growing past U+10FFFF.
    const int32_t nStart = pOut->Length();
    bool bOk = pOut->Append(u'&') && pOut->Append(u'#');
    Advance();
    Advance();
    const bool bHex = !m_bEnd && m_chCurrent == u'x';
    if (bHex) {
        bOk = bOk && pOut->Append(u'x');
        Advance();
    }
    uint32_t nValue = 0;
    int32_t nDigits = 0;
    while (bOk && !m_bEnd) {
        const char16_t d = m_chCurrent;
        int32_t nDigit = -1;
        if (d >= u'0' && d <= u'9') {
            nDigit = d - u'0';
        } else if (bHex && d >= u'a' && d <= u'f') {
            nDigit = d - u'a' + 10;
        } else if (bHex && d >= u'A' && d <= u'F') {
            nDigit = d - u'A' + 10;
        }
        if (nDigit < 0) break;
        if (nValue <= 0x10FFFF) nValue = nValue * (bHex ? 16 : 10) + uint32_t(nDigit);
        ++nDigits;
        bOk = pOut->Append(d);
        Advance();
    }
    if (!bOk) return false;
    if (m_bEnd || m_chCurrent != u';' || nDigits == 0) return true;  // not well written: kept as read
    // The characters XML allows (Char of XML 1.0); any other stays as written.
    const bool bChar = nValue == 0x9 || nValue == 0xA || nValue == 0xD || (nValue >= 0x20 && nValue <= 0xD7FF) ||
                       (nValue >= 0xE000 && nValue <= 0xFFFD) || (nValue >= 0x10000 && nValue <= 0x10FFFF);
    if (!bChar) return true;
    Advance();  // past the ';'
    // The reference gives way to its character.
    pOut->Truncate(nStart);
    if (nValue < 0x10000) return pOut->Append(char16_t(nValue));
    return pOut->Append(char16_t(0xD800 + ((nValue - 0x10000) >> 10))) &&
           pOut->Append(char16_t(0xDC00 + ((nValue - 0x10000) & 0x3FF)));
}

bool CXMLTokenizer::SkipInstruction() noexcept {
    if (m_bEnd) return false;
    // On the '<'; the '?' after it is in the window (the caller looked at it).
    ++m_nPos;
    for (;;) {
        ++m_nPos;
        if (!Ensure(2)) {
            // Fewer than two units left: no "?>" can follow, and the instruction runs to the end.
            SetEnd();
            return false;
        }
        const char16_t ch = m_rgWindow[m_nPos];
        if (ch == 0) {
            SetEnd();
            return false;
        }
        if (ch == u'\n') NoteLineEnd(m_nPos);
        if (ch == u'?' && m_rgWindow[m_nPos + 1] == u'>') {
            ++m_nPos;  // on the '>', which Advance leaves
            m_chCurrent = u'>';
            Advance();
            return true;
        }
    }
}
