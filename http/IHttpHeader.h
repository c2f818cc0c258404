// IHttpHeader.h: the ordered list of HTTP header fields (151) that requests and responses carry.
#pragma once
#include "core/IEnumerator.h"

class IWideString;
class ISourceStream;
class IDestStream;
class IOrlimSmartArray;
class IOrlimSmartBank2;
class IOrlimHTTPCryptoManager;
class CStringBuilder;

// Entries are (name, value, plain flag) in insertion order; names may repeat. Lookups try the exact
// name first, then the name ignoring case. Text is UTF-16: a byte read from a stream becomes the
// one unit of the same value (0x80-0xFF become U+0080-U+00FF, and are written back as the same
// single byte), and GetParameter takes each unit's low 8 bits as a byte before it decodes UTF-8. Getters return a new reference through ppOut, null when there is nothing. Every
// slot that touches the entries holds the list's lock; ReadLine holds none. The list answers
// ICloneable (25) with this interface: Clone gives a new list's IHttpHeader interface.
class IHttpHeader : public ICloneable {
public:
    static constexpr InterfaceId kIid = IID_HttpHeader;

    // Slot 2 (ICloneable::Clone): a new list with the same entries and plain flags; the string
    // objects are shared, the sequences are not.
    // Slot 3: reads one line from pSource one byte per read: CR dropped, LF ends it. XRES_OK at LF;
    // a read of 0 bytes with a non-negative result ends the line with that result; a negative read
    // result is returned with *ppOut unchanged; XRES_FAIL (out unchanged) once the line passes
    // 65536 units.
    [[nodiscard]] virtual int32_t ReadLine(ISourceStream* pSource, IWideString** ppOut) = 0;
    // Slot 4: reads lines up to the empty one and adds each "name: value" line. XRES_OK at the
    // empty line; XRES_ENDOFSTREAM when the stream ends first (the lines read stay); any other
    // failure empties the list and is returned. Lines without ':' are skipped.
    [[nodiscard]] virtual int32_t ReadFrom(ISourceStream* pSource) = 0;
    // Slot 5: writes every entry as "name: value" CR LF with one write (UTF-8), whose result is
    // returned; no blank line. CR, LF and NUL inside names and values are left out, so no entry can
    // start a line of its own. XRES_INVALIDARG for a null stream.
    [[nodiscard]] virtual int32_t WriteTo(IDestStream* pDest) = 0;
    // Slot 6: appends the text WriteTo writes to rBuilder. XRES_OK.
    virtual int32_t AppendTo(CStringBuilder& rBuilder) = 0;
    // Slot 7: the value of the first entry named pName exactly, else of the first named so ignoring
    // case; null when none.
    virtual void Get(IWideString** ppOut, IWideString* pName) = 0;
    // Slot 8: the attribute pParameter ("pParameter=" found anywhere in the value of pHeaderName):
    // a quoted text up to the next quote, else up to the next space; its units taken as bytes and
    // decoded as UTF-8. Null when the header or the attribute is absent.
    virtual void GetParameter(IWideString** ppOut, IWideString* pHeaderName, IWideString* pParameter) = 0;
    // Slot 9: a new simple bank (702, exact name comparator) holding every (name, value) in order.
    virtual void ToBank(IOrlimSmartBank2** ppOut) = 0;
    // Slot 10: the names array itself (live: later changes show through it).
    virtual void GetNames(IOrlimSmartArray** ppOut) = 0;
    // Slot 11: the values array itself (live).
    virtual void GetValues(IOrlimSmartArray** ppOut) = 0;
    // Slot 12: appends an entry; a non-zero flag keeps the value readable on an encrypted session.
    // XRES_OK.
    virtual int32_t Add(IWideString* pName, IWideString* pValue, int32_t nPlain) = 0;
    // Slot 13: XRES_EXISTS when Get finds pName, else Set(pName, pValue, 0).
    [[nodiscard]] virtual int32_t AddIfAbsent(IWideString* pName, IWideString* pValue) = 0;
    // Slot 14: "Set-Cookie" (exact) is always appended; otherwise the entry Get finds gets the value
    // and flag (its stored name and place stay), or a new entry is appended. XRES_OK.
    virtual int32_t Set(IWideString* pName, IWideString* pValue, int32_t nPlain) = 0;
    // Slot 15: removes the first entry named pName ignoring case; nothing when absent. XRES_OK.
    virtual int32_t Remove(IWideString* pName) = 0;
    // Slot 16: removes every entry. XRES_OK.
    virtual int32_t Clear() = 0;
    // Slot 17: encodes the values for an encrypted session with pManager.
    [[nodiscard]] virtual int32_t EncodeValues(IOrlimHTTPCryptoManager* pManager) = 0;
    // Slot 18: decodes every value with pManager.
    [[nodiscard]] virtual int32_t DecodeValues(IOrlimHTTPCryptoManager* pManager) = 0;
    // Slot 19: packs the entries into one enciphered entry with pManager.
    [[nodiscard]] virtual int32_t Pack(IOrlimHTTPCryptoManager* pManager, int32_t nDataFlag) = 0;
    // Slot 20: restores packed entries with pManager; *pnDataFlag (when given) receives the flag.
    [[nodiscard]] virtual int32_t Unpack(IOrlimHTTPCryptoManager* pManager, int32_t* pnDataFlag) = 0;
};

// Splits one header line at its first ':': the name before it untouched, the value after it with
// leading and trailing white space removed. XRES_OK; XRES_FAIL for a null line or one without ':'
// (the outs are then left null).
int32_t ParseHttpHeaderLine(IWideString* pLine, IWideString** ppName, IWideString** ppValue);
