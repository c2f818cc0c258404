// XMLWellFormed.h: CheckXMLWellFormed, which tells whether the bytes of a document are well-formed
// XML 1.0, and where the first fault stands when they are not.
#pragma once
#include <cstdint>
#include <string>

/// Checks that the nSize bytes at pData are a well-formed XML 1.0 document (fifth edition), as a
/// processor that reads no external entity sees it: every character legal and every byte decoded
/// (a UTF-8 document holds only UTF-8), the declaration, document type, comments, instructions and
/// CDATA sections written as the grammar has them, names that start as names do, attributes with
/// white space between them and each written once per tag, '<' never in an attribute value, every
/// '&' starting a reference to a character or to an entity that is declared (or predefined), the
/// replacement text of each internal entity that is used well-formed where it is used, end tags
/// that match, and nothing but comments, instructions and white space after the root element.
///
/// The encoding is the byte-order mark's, else the declaration's (looked up in the code-page
/// table; "utf-32", "utf-32le" and "utf-32be" are read for a document whose first bytes are
/// UTF-32's), else UTF-8. As the parser does, a NUL character ends the text, and "&nbsp;" counts as a
/// declared entity (the parser decodes it, and the platform's documents use it).
///
/// True when the document is well-formed; otherwise false with the first fault in words, with its
/// line and column (UTF-16 units of the decoded text, from 1; a line ends after each LF), in
/// *psReason. Elements nested deeper than the parser takes are not looked into (the parser refuses
/// them itself). Throws std::bad_alloc when memory runs out.
bool CheckXMLWellFormed(const uint8_t* pData, int32_t nSize, std::u16string* psReason);

/// True when the nLength units at pName are a name every XML processor reads, namespaces or not:
/// an XML 1.0 Name (a NameStartChar, then NameChars; so no digit, '-' or '.' first, and nothing
/// from U+007F to U+009F) holding at most one ':', neither first nor last and followed by a
/// NameStartChar (a QName's shape). What the forgiving read of the agent's own stores leaves out
/// otherwise, so that what the store writes back stays XML that libxml2 and expat read.
bool IsPortableXMLName(const char16_t* pName, int32_t nLength) noexcept;
