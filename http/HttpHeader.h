// HttpHeader.h: CHttpHeader (151), the ordered header list of requests and responses.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/StringComparators.h"
#include "http/IHttpHeader.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The longest header line ReadLine accepts, in UTF-16 units (one unit per byte read).
inline constexpr int32_t kMaxHttpHeaderLine = 65536;
// The most bytes of head lines ReadFrom takes from a source (a response from a server that may be
// anybody's); more fails the read with XRES_TOOLARGE.
inline constexpr int32_t kMaxHttpHeadBytes = 256 * 1024;

// The bytes of a request or response head as they go on the wire. A unit up to U+00FF is one byte
// of that value: a head read off the wire holds one unit per byte (0x80-0xFF as U+0080-U+00FF), so
// a header passed through goes out byte for byte as it came. Units above U+00FF (text a handler set)
// go out as UTF-8.
std::string HttpHeadBytes(const char16_t* pText, int32_t nLength);

// Writes the n bytes at pBytes as n UTF-16 units at pUnits, one unit of the byte's value each
// (0x80-0xFF as U+0080-U+00FF): the units a head read off the wire is held in.
void HttpUnitsOfBytes(char16_t* pUnits, const char* pBytes, size_t n) noexcept;

// Registered as "HttpHeader" under 151, kind 0: every creation gives a new, empty list. Answers 151,
// 25 and 1 with IHttpHeader and 19 with its class information. Guarded by the object's lock.
//
// A list holds its entries in one of two forms. Until GetNames or GetValues is first asked (or a
// slot that works on whole arrays: ToBank, the crypto slots), entries live in m_rgEntries: a head
// read off the wire keeps its bytes in m_Head and each entry the offsets of its name and value
// there, and a UTF-16 text is made only when a caller asks for one (Get), then kept. From then
// on the names and values arrays (handed out live) are the list, with m_rgPlain beside them; the
// three always have the same length.
class CHttpHeader final : public TLockableObject<IHttpHeader, TClassInfo<IID_HttpHeader, 0, 392>> {
public:
    CHttpHeader() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void Clone(IObject** ppOut) override;
    int32_t ReadLine(ISourceStream* pSource, IWideString** ppOut) override;
    int32_t ReadFrom(ISourceStream* pSource) override;
    int32_t WriteTo(IDestStream* pDest) override;
    int32_t AppendTo(CStringBuilder& rBuilder) override;
    void Get(IWideString** ppOut, IWideString* pName) override;
    void GetParameter(IWideString** ppOut, IWideString* pHeaderName, IWideString* pParameter) override;
    void ToBank(IOrlimSmartBank2** ppOut) override;
    void GetNames(IOrlimSmartArray** ppOut) override;
    void GetValues(IOrlimSmartArray** ppOut) override;
    int32_t Add(IWideString* pName, IWideString* pValue, int32_t nPlain) override;
    int32_t AddIfAbsent(IWideString* pName, IWideString* pValue) override;
    int32_t Set(IWideString* pName, IWideString* pValue, int32_t nPlain) override;
    int32_t Remove(IWideString* pName) override;
    int32_t Clear() override;
    int32_t EncodeValues(IOrlimHTTPCryptoManager* pManager) override;
    int32_t DecodeValues(IOrlimHTTPCryptoManager* pManager) override;
    int32_t Pack(IOrlimHTTPCryptoManager* pManager, int32_t nDataFlag) override;
    int32_t Unpack(IOrlimHTTPCryptoManager* pManager, int32_t* pnDataFlag) override;

    // Appends what AppendTo writes, as the bytes HttpHeadBytes makes of it, without the text in
    // between.
    void AppendHeadBytes(std::string& rOut);

    // Empties the list (as Clear) and takes the bytes of a head (CR bytes already left out), adding
    // its field lines from nFrom up to the first empty line or the end: the name is what stands
    // before the first ':' (as it came), the value what follows it, trimmed; a line without ':'
    // is skipped.
    void AdoptHead(std::string&& head, size_t nFrom);

    // Appends every field as (name, value) texts, in order, the same texts Get and the arrays
    // give, without making the arrays or a counted text for fields read off the wire. Returns
    // what LinesWithoutColon returns, read under the same lock.
    int32_t CopyFields(std::vector<std::pair<std::u16string, std::u16string>>& rOut);

    // The field lines read off the wire (AdoptHead, ReadFrom) that had no ':' and so were left
    // out of the list, since the last Clear. A server refuses such a head: where it ends is
    // read differently by whoever stands in front.
    int32_t LinesWithoutColon();

private:
    ~CHttpHeader() override = default;

    // The index Get uses: exact name first, then ignoring case; -1 when none. Lock held.
    int32_t FindLocked(IWideString* pName);
    // The first index whose name equals pName, exactly or (bNoCase) ignoring case as the no-case
    // string comparator does; -1 when none. Lock held.
    template <bool bNoCase>
    int32_t FindWith(IWideString* pName);
    // What Clear does. Lock held.
    void ClearLocked();
    // Appends an entry. Lock held.
    void AddLocked(IWideString* pName, IWideString* pValue, int32_t nPlain);
    // Adds the field line m_Head[nAt, nAt + nLength) as AdoptHead describes. Lock held.
    void AddHeadLineLocked(size_t nAt, size_t nLength);
    // Moves the entries into the arrays (made here), for good; false when they cannot be made.
    // Lock held.
    bool UseArraysLocked();
    // The number of entries, in either form. Lock held.
    int32_t CountLocked() const noexcept;
    // The text of an entry's name or value, made on first ask in the first form. Lock held.
    TRef<IWideString> NameAtLocked(int32_t nIndex);
    TRef<IWideString> ValueAtLocked(int32_t nIndex);
    // Whether entry nIndex's name equals pName, exactly or (bNoCase) ignoring case. Lock held.
    template <bool bNoCase>
    bool NameIsLocked(int32_t nIndex, IWideString* pName);

    // An entry of the first form: a name or value is either the bytes m_Head[at, at + length), one
    // unit per byte, or (bOwn...) the text held, which a caller gave or a first ask made.
    struct SEntry {
        uint32_t nNameAt = 0;
        uint32_t nNameLength = 0;
        uint32_t nValueAt = 0;
        uint32_t nValueLength = 0;
        TRef<IWideString> pName;
        TRef<IWideString> pValue;
        bool bOwnName = false;
        bool bOwnValue = false;
        uint8_t nPlain = 0;  // non-zero: value stays readable when encoded
    };

    TRef<IOrlimUStringComparator> m_pExact;         // shared with clones; made by the first ToBank
    std::string m_Head;                             // bytes entries point into (first form)
    std::vector<SEntry> m_rgEntries;                // first form
    bool m_bArrays = false;                         // true: the arrays below are the list
    TRef<IOrlimSmartArray> m_pNames;                // IWideString per entry (second form)
    TRef<IOrlimSmartArray> m_pValues;               // IWideString per entry (second form)
    std::vector<uint8_t> m_rgPlain;                 // second form: non-zero: value stays readable
    int32_t m_nLinesWithoutColon = 0;               // field lines skipped for want of a ':'
};
