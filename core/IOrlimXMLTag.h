// IOrlimXMLTag.h: the XML element (184) with its attribute writer (1414) and reader (1415), the
// text node (182) and the streaming XML writer (1305).
#pragma once
#include "core/IOrlimSmartList.h"

class IWideString;
class INarrowString;
class IDestStream;
class ISourceStream;
class IStringToStream;
class IEnumerator;
class IOrlimSmartArray;

// Results of SetAttribute besides the failures.
enum : int32_t {
    XMLATTR_REPLACED = 4,  // the name was there; its value was replaced (the stored name is kept)
    XMLATTR_ADDED = 5,     // the name was new; name and value were appended
};

// The mode argument of Save and Write; any other value behaves as Normal.
enum : int32_t {
    EXMLWriteMode_Normal = 0,   // text nodes escaped, long attribute lists wrapped
    EXMLWriteMode_RawText = 1,  // text nodes unescaped (but for what XML cannot hold); attribute values escaped
    EXMLWriteMode_NoWrap = 2,   // as Normal, but the attributes of an element stay on one line
};

// Sets attributes by name. Answered by the element and by the streaming XML writer, so code that
// produces attributes works with either.
class IXMLAttributeWriter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_XMLAttributeWriter;

    // Slot 2: sets attribute pName to pValue (both kept with a reference). XMLATTR_REPLACED or
    // XMLATTR_ADDED; for a null value the attribute is removed and RemoveAttribute's result is
    // returned; XRES_INVALIDARG for a null name. The streaming writer appends the attribute
    // instead and returns XRES_OK (see IXMLSAX).
    [[nodiscard]] virtual int32_t SetAttribute(IWideString* pName, IWideString* pValue) = 0;
    // Slot 3: sets the attribute to the decimal text of nValue, through SetAttribute.
    virtual int32_t SetAttributeInt(IWideString* pName, int32_t nValue) = 0;
    // Slot 4: sets the attribute to the decimal text of nValue, through SetAttribute.
    virtual int32_t SetAttributeInt64(IWideString* pName, int64_t nValue) = 0;
};

class IXMLAttributeReader : public IObject {
public:
    static constexpr InterfaceId kIid = IID_XMLAttributeReader;

    // Slot 2: the value of attribute pName with a reference added; null when it is missing.
    virtual void GetAttribute(IWideString** ppValue, IWideString* pName) = 0;
};

// An element: a name, attributes in insertion order, and a list of child nodes (elements and text
// nodes mixed, in document order). The element is at the same time the list of its children: the
// list facets inherited from IOrlimSmartList act on the children (Add of a null node returns
// XRES_INVALIDARG; GetEnumerator walks every child, text nodes included). A child has no link to
// its parents.
//
// Attribute names and FindChildTag compare names case-sensitively until SetCaseSensitive(false).
// The element takes no lock of its own: each list operation is atomic, but compound changes
// (SetAttribute, SetText, the attribute series) must not run on two threads at once. Reading a tree
// that no thread changes is safe. The element answers its own id, the XML node id (183), the list
// id, ICloneable (25) and IObject (1) with this interface.
class IOrlimXMLTag : public IOrlimSmartList {
public:
    static constexpr InterfaceId kIid = IID_OrlimXMLTag;

    // Slot 2 (inherited): Clone: a deep copy with the same name, case mode and attributes and a
    // clone of every child element; text children are not copied. Null when memory runs out, and
    // for elements nested more than 256 levels deep (this one counting as the first) or a cycle.

    // Slot 3: replaces the name (null allowed). XRES_OK.
    virtual int32_t SetName(IWideString* pName) = 0;
    // Slot 4: the name with a reference added, or null.
    virtual void GetName(IWideString** ppOut) = 0;
    // Slot 5: sets the text of the first text child, creating and appending one when there is
    // none; a null text removes that child. The result of the step taken; -1 when a new text node
    // could not be made or appended.
    [[nodiscard]] virtual int32_t SetText(IWideString* pText) = 0;
    // Slot 6: the text of the first text child with a reference added, or null.
    virtual void GetText(IWideString** ppOut) = 0;
    // Slot 7: writes a numbered attribute series: the values of pValues go to pName, then pName
    // followed by nFirstIndex, nFirstIndex + 1 and so on; existing members after the last value are
    // removed up to the first missing one. A null name does nothing; a null array removes the whole
    // series. XRES_OK.
    virtual int32_t SetAttributeArray(IWideString* pName, IOrlimSmartArray* pValues,
                                      int32_t nFirstIndex) = 0;
    // Slot 8: reads such a series into a new array, stopping at the first missing member (an empty
    // array when pName itself is missing or null).
    virtual void GetAttributeArray(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nFirstIndex) = 0;
    // Slot 9: the attribute parsed as a signed 32-bit number (0x prefix hexadecimal, leading 0
    // octal); -1 when the attribute is missing.
    [[nodiscard]] virtual int32_t GetAttributeIntByString(IWideString* pName) = 0;
    // Slot 10: the same for a NUL-terminated name.
    virtual int32_t GetAttributeInt(const char16_t* szName) = 0;
    // Slot 11: the attribute parsed as a signed 64-bit number; -1 when it is missing.
    [[nodiscard]] virtual int64_t GetAttributeInt64ByString(IWideString* pName) = 0;
    // Slot 12: the same for a NUL-terminated name.
    virtual int64_t GetAttributeInt64(const char16_t* szName) = 0;
    // Slot 13: removes the attribute. XRES_OK; XRES_INVALIDARG for a null or absent name.
    [[nodiscard]] virtual int32_t RemoveAttribute(IWideString* pName) = 0;
    // Slot 14: the element's own array of attribute names (not a copy) with a reference added;
    // callers must not change it.
    virtual void GetAttributeNames(IOrlimSmartArray** ppOut) = 0;
    // Slot 15: the first child element whose name equals pName under this element's case mode,
    // with a reference added; null for a null or empty name or when there is none.
    virtual void FindChildTag(IOrlimXMLTag** ppOut, IWideString* pName) = 0;
    // Slot 16: an enumerator over the child elements only, skipping text nodes.
    virtual void GetChildTagEnumerator(IEnumerator** ppOut) = 0;
    // Slot 17: parses XML text from pSource into this element (without clearing it first). XRES_OK;
    // -1 on a parse failure, with the message in *ppError when ppError is not null.
    [[nodiscard]] virtual int32_t Load(ISourceStream* pSource, IWideString** ppError) = 0;
    // Slot 18: writes an XML declaration and this element with its attributes and children into
    // pDest as text in nCodePage (-1 means 1200, UTF-16 little-endian; 65001 is UTF-8), preceded by
    // the code page's byte-order mark. 0 or more on success; a negative code on failure: a code
    // page without a name in the code-page table, and every failure Write reports.
    [[nodiscard]] virtual int32_t Save(IDestStream* pDest, int32_t nCodePage, int32_t nMode) = 0;
    // Slot 19: writes this element without a declaration through a text writer, indented by
    // nIndent TABs; one line per element (CR LF), children one TAB deeper, an element without
    // children as one tag closed by "/>", attribute values (and text unless nMode is RawText)
    // escaped. A character that XML cannot hold (a control other than TAB, LF and CR, U+FFFE,
    // U+FFFF, a lone surrogate) is written as a visible replacement that names it ("\x01",
    // "\uFFFE", "\uD800"; see EscapeXMLText), in raw text too, so every document written is
    // well-formed. An element without a name is left out with everything below it. XRES_OK;
    // XRES_INVALIDARG for a null writer or for an element or attribute name that could not be read
    // back (empty, or holding white space, such a character or " ' / < = > ?, or an element name
    // starting with "!"); XRES_TOOLARGE for elements nested more than 256 levels deep (this one counting as the
    // first) or a cycle; otherwise the first failure of the writer. Nothing is written after a
    // failure.
    [[nodiscard]] virtual int32_t Write(IStringToStream* pWriter, int32_t nIndent, int32_t nMode) = 0;
    // Slot 20: true compares names case-sensitively, false ignores the case of a-z and of the
    // Cyrillic letters. Affects this element only. XRES_OK.
    [[nodiscard]] virtual int32_t SetCaseSensitive(bool bCaseSensitive) = 0;

    // The attribute writer and reader are fixed parts of every element, so these never give null
    // on an element.
    IXMLAttributeWriter* AttributeWriter() noexcept { return QueryAs<IXMLAttributeWriter>(this); }
    IXMLAttributeReader* AttributeReader() noexcept { return QueryAs<IXMLAttributeReader>(this); }
};

// A text node: one text, no children, no attributes. It answers only its own id, IObject (1) and
// the class information; it is neither a list nor cloneable. No lock: a text node must not be
// changed from two threads at once.
class IOrlimXMLText : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimXMLText;

    // Slot 2: replaces the text (a reference is kept; null allowed). XRES_OK.
    virtual int32_t SetText(IWideString* pText) = 0;
    // Slot 3: the text with a reference added, or null.
    virtual void GetText(IWideString** ppOut) = 0;
};

// The streaming XML writer: builds XML text in memory from open-tag, attribute, text and
// close-tag calls, without a tree. Attribute values are escaped as the element's Save escapes
// them; names and WriteText's text are written as given, but for the characters XML cannot hold,
// which are replaced as Save replaces them. It answers IObject (1) and the attribute
// writer (1414) with this interface, whose first slots are the attribute writer's. One thread at a
// time uses an instance.
//
// Names (of elements and attributes) must be non-empty and free of white space, of characters XML
// cannot hold and of " ' / < = > ?, and an element name must not begin with "!": such a name could
// not be read back and is refused with XRES_INVALIDARG, appending nothing. Attribute slots called
// while no start tag is open (before the first OpenTag or after content) append nothing and
// return XRES_NOTREADY.
class IXMLSAX : public IXMLAttributeWriter {
public:
    static constexpr InterfaceId kIid = IID_XMLSAX;

    // Slots 2-4 (IXMLAttributeWriter): append the attribute; a null value object writes an empty
    // value. XRES_OK; XRES_INVALIDARG for a null or unusable name.
    // Slot 5: appends SPACE, the name, '=', '"', the escaped value and '"' (null: empty value).
    [[nodiscard]] virtual int32_t SetAttributeCStr(const char16_t* szName, IWideString* pValue) = 0;
    // Slot 6: the same with a NUL-terminated value (null: empty value).
    virtual int32_t SetAttributeCStrText(const char16_t* szName, const char16_t* szValue) = 0;
    // Slot 7: the value in decimal.
    virtual int32_t SetAttributeIntCStr(const char16_t* szName, int32_t nValue) = 0;
    // Slot 8: the value in decimal.
    virtual int32_t SetAttributeInt64CStr(const char16_t* szName, int64_t nValue) = 0;
    // Slot 9: closes a start tag still open with ">" CR LF, then starts element pName ("<" and the
    // name) and leaves its start tag open for attributes. XRES_OK; XRES_INVALIDARG for a null or
    // unusable name (nothing is appended and no element is opened); XRES_FAIL when memory runs out.
    [[nodiscard]] virtual int32_t OpenTag(IWideString* pName) = 0;
    // Slot 10: ends the innermost open element: "/>" CR LF when its start tag is still open, else
    // "</name>" CR LF. With no element open nothing is appended. XRES_OK.
    virtual int32_t CloseTag() = 0;
    // Slot 11: closes a start tag still open with ">" CR LF and appends pText unescaped (markup in
    // it stays markup; characters XML cannot hold are replaced). Null appends nothing. XRES_OK.
    virtual int32_t WriteText(IWideString* pText) = 0;
    // Slot 12: appends the UTF-8 declaration and remembers bMark for GetUtf8Text. Meant as the
    // first call. XRES_OK.
    virtual int32_t WriteUtf8Declaration(bool bMark) = 0;
    // Slot 13: appends U+FEFF when bMark, then the UTF-16 declaration. Meant as the first call.
    // XRES_OK.
    virtual int32_t WriteUtf16Declaration(bool bMark) = 0;
    // Slot 14: closes every open element and gives the whole text as a new string (one reference
    // for the caller; null when memory runs out). The text stays; later calls continue it.
    virtual void GetText(IWideString** ppOut) = 0;
    // Slot 15: GetText encoded in UTF-8, preceded by EF BB BF when WriteUtf8Declaration was given
    // true.
    virtual void GetUtf8Text(INarrowString** ppOut) = 0;
};
