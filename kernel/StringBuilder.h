// StringBuilder.h: CStringBuilder, the mutable UTF-16 text buffer with the program's formatter, and EFormatFlags.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "kernel/MemoryBlock.h"
#include "kernel/Types.h"

class IObject;
class IWideString;
class INarrowString;

// Flags of every integer-to-text conversion and of the formatter's directives (a bit set).
enum EFormatFlags : int32_t {
    EFormatFlags_ZeroPad = 1,     // pad numbers with '0' after the sign instead of spaces before it
    EFormatFlags_Plus = 2,        // write '+' before a number that is not negative
    EFormatFlags_Space = 4,       // write ' ' before a number that is not negative (Plus wins)
    EFormatFlags_LowerCase = 8,   // hexadecimal digits a-f instead of A-F
    EFormatFlags_Left = 16,       // left-align in the field: padding spaces go after the text
};

// A UTF-16 text buffer used by value, on the stack or as a member; not a counted object. It appends
// and inserts text, numbers and string objects, and runs the formatter (AppendFormatV) through which
// every formatted text of the program goes.
//
// Two storage modes:
// - growable (every constructor): the characters live in the embedded memory block and the capacity
//   grows in steps of 128 characters;
// - fixed (Init with a caller buffer): the builder never allocates and never grows; it holds at most
//   capacity - 1 characters and silently cuts what does not fit. The caller owns the buffer and
//   keeps it alive while the builder uses it.
// After every operation that wrote characters, m_pChars[m_nLength] is NUL. Lengths passed as -1
// mean "up to the NUL". No operation reports an error.
//
// Not thread-safe: a builder belongs to one thread at a time and takes no lock.
class CStringBuilder {
public:
    /// @name Construction
    /// @{
    // Growable and empty; the character pointer stays null until the first insert.
    CStringBuilder() noexcept;
    // Growable, holding a copy of nLength units of pText (-1: up to the NUL).
    CStringBuilder(const char16_t* pText, int32_t nLength) noexcept;
    // Growable, holding a copy of other's characters.
    CStringBuilder(const CStringBuilder& other) noexcept;
    // Growable, empty, with storage for nReserve characters allocated at once.
    explicit CStringBuilder(int32_t nReserve) noexcept;
    // Frees the embedded block's storage (a fixed caller buffer is the caller's).
    ~CStringBuilder();

    // The characters of other replace ours.
    CStringBuilder& operator=(const CStringBuilder& other) noexcept;
    // The NUL-terminated text replaces ours (null empties the builder).
    CStringBuilder& operator=(const char16_t* pszText) noexcept;

    // Sets the storage: pStorage the block that holds the characters of a growable builder, or a
    // fixed buffer pBuffer of nCapacity characters (the NUL included). The length becomes 0. With a
    // fixed buffer the builder is not growable; with only a storage block it is; with neither the
    // growable flag is left as it was.
    void Init(CMemoryBlock* pStorage, char16_t* pBuffer, int32_t nCapacity) noexcept;
    /// @}

    /// @name Editing
    /// @{
    // Inserts nLength units of pText (-1: up to the NUL) at nPos. Nothing happens when nPos is
    // outside [0, length] or pText is null. A fixed builder keeps the first capacity - 1 units of the
    // result; a growable one whose block cannot grow keeps what fits, the same way.
    void Insert(int32_t nPos, const char16_t* pText, int32_t nLength) noexcept;
    // Empties the builder, then inserts the text at 0.
    void Assign(const char16_t* pText, int32_t nLength) noexcept;
    // Appends nLength units of pText (-1: up to the NUL).
    void Append(const char16_t* pText, int32_t nLength = -1) noexcept;
    // Appends one UTF-16 unit.
    void AppendChar(char16_t ch) noexcept;
    // Appends one byte widened as a signed 8-bit value (0x80-0xFF become U+FF80-U+FFFF, not Latin-1).
    void AppendNarrowChar(char ch) noexcept;
    // Appends n spaces (nothing for n <= 0).
    void AppendSpaces(int32_t n) noexcept;
    // Appends the text padded with spaces to nWidth: before it, or after it with EFormatFlags_Left.
    // Zero padding is never used for text. A null text counts as empty.
    void AppendPadded(const char16_t* pText, int32_t nLength, int32_t nWidth, int32_t nFlags) noexcept;
    // Appends narrow text decoded from the ANSI code page (code page 0, UTF-8). Null counts as empty.
    void AppendNarrow(const char* pText, int32_t nLength = -1) noexcept;
    // AppendNarrow's decoding, then AppendPadded.
    void AppendNarrowPadded(const char* pText, int32_t nLength, int32_t nWidth, int32_t nFlags) noexcept;
    // Appends nLength characters of the wide string object from nStart (-1: to its end; a length
    // past its end is limited to it). A null object appends nothing.
    void AppendString(IWideString* pString, int32_t nStart = 0, int32_t nLength = -1) noexcept;
    // Inserts those characters at nPos instead.
    void InsertString(int32_t nPos, IWideString* pString, int32_t nStart = 0, int32_t nLength = -1) noexcept;
    // Appends nLength bytes of the narrow string object from nStart (0 or less: to its end), decoded
    // from the ANSI code page. A null object appends nothing.
    void AppendNarrowString(INarrowString* pString, int32_t nStart = 0, int32_t nLength = 0) noexcept;
    // Appends nLength characters of another builder from nStart (-1: to its end).
    void AppendBuilder(const CStringBuilder& other, int32_t nStart = 0, int32_t nLength = -1) noexcept;
    // Empties the builder (the storage is kept).
    void Clear() noexcept;
    /// @}

    /// @name Numbers
    /// Each converts into a 128-unit local buffer (base 2 to 16, digits 0-9A-F, EFormatFlags for the
    /// sign, padding and case) and appends the result.
    /// @{
    void AppendInt(int32_t nValue, int32_t nWidth = 0, int32_t nFlags = 0) noexcept;
    void AppendInt64(int64_t nValue, int32_t nWidth = 0, int32_t nFlags = 0) noexcept;
    void AppendUInt(uint32_t nValue, int32_t nBase = 10, int32_t nWidth = 0, int32_t nFlags = 0) noexcept;
    void AppendUInt64(uint64_t nValue, int32_t nBase = 10, int32_t nWidth = 0, int32_t nFlags = 0) noexcept;
    // Appends a duration by the first rule that holds: below 60 s "<n> ms"; below 600 s "<n> secs";
    // below 10 h "<n> mins"; otherwise "<n> hours" (whole units, truncated).
    void AppendDuration(Time100ns tDuration) noexcept;
    // Appends the text of a wide or narrow string object, "(unknown)" for any other object and
    // "L(null)" for null (the formatter's "%$").
    void AppendObjectText(IObject* pObject) noexcept;
    /// @}

    /// @name Formatting
    /// Directives: '%' [flags 0 - + space] [width 1-9 then digits, at most 10] [h hh l ll t]
    /// conversion: d i u o b x X c s S f $ %. "l" selects the wide forms of c, s and S (%ls takes
    /// const char16_t*, %lS an IWideString*); "ll" the 64-bit integer forms. Unknown directives are
    /// dropped. The formatting calls return the number of directives done.
    /// @{
    int32_t Format(const char16_t* pszFormat, ...) noexcept;
    int32_t FormatV(const char16_t* pszFormat, va_list args) noexcept;
    CStringBuilder& AppendFormat(const char16_t* pszFormat, ...) noexcept;
    int32_t AppendFormatV(const char16_t* pszFormat, va_list args) noexcept;
    // Appends pszSeparator first when the builder is not empty, then formats at the end.
    CStringBuilder& AppendFormatSeparated(const char16_t* pszSeparator, const char16_t* pszFormat, ...) noexcept;
    /// @}

    /// @name Results
    /// @{
    // A new wide string object with the characters, through the string constructor. Writes one
    // reference owned by the caller into *ppOut (an old value is overwritten, not released), null
    // when no string constructor is available; returns ppOut.
    IWideString** ToString(IWideString** ppOut) const noexcept;
    // Makes sure the NUL is present and returns the characters (an empty growable builder that
    // never allocated returns a static empty text).
    const char16_t* GetCString() noexcept;
    int32_t GetLength() const noexcept { return m_nLength; }
    int32_t GetCapacity() const noexcept { return m_nCapacity; }
    bool IsGrowable() const noexcept { return m_bGrowable; }
    // The characters (may be null for an empty builder that never allocated).
    const char16_t* GetChars() const noexcept { return m_pChars; }
    /// @}

    // Fields, in this order; read them through the accessors above.
    CMemoryBlock* m_pStorage = nullptr;  // holds the characters of a growable builder; null for a fixed one
    char16_t* m_pChars = nullptr;        // the characters; m_pChars[m_nLength] is NUL after each write
    int32_t m_nLength = 0;               // characters held
    int32_t m_nCapacity = 0;             // characters that fit, the NUL included
    bool m_bGrowable = true;             // false for a builder over a fixed buffer
    CMemoryBlock m_Block;                // the storage block of every constructor (flags 8)

private:
    // Grows a growable builder to hold nNeeded characters plus the NUL; false when it cannot.
    [[nodiscard]] bool Grow(int32_t nNeeded) noexcept;
};
