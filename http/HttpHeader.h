// HttpHeader.h: CHttpHeader (151), the ordered header list of requests and responses.
#pragma once
#include <string>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/StringComparators.h"
#include "http/IHttpHeader.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The longest header line ReadLine accepts, in UTF-16 units (one unit per byte read).
inline constexpr int32_t kMaxHttpHeaderLine = 65536;

// The bytes of a request or response head as they go on the wire. A unit up to U+00FF is one byte
// of that value: a head read off the wire holds one unit per byte (0x80-0xFF as U+0080-U+00FF), so
// a header passed through goes out byte for byte as it came. Units above U+00FF (text a handler set)
// go out as UTF-8.
std::string HttpHeadBytes(const char16_t* pText, int32_t nLength);

// Registered as "HttpHeader" under 151, kind 0: every creation gives a new, empty list. Answers 151,
// 25 and 1 with IHttpHeader and 19 with its class information. The three sequences (names, values,
// plain flags) always have the same length and are guarded by the object's lock; the names and
// values arrays are handed out live by GetNames and GetValues.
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

private:
    ~CHttpHeader() override = default;

    // The index Get uses: exact name first, then ignoring case; -1 when none. Lock held.
    int32_t FindLocked(IWideString* pName);
    // The first index whose name equals pName, exactly or (bNoCase) ignoring case as the no-case
    // string comparator does; -1 when none. Lock held.
    template <bool bNoCase>
    int32_t FindWith(IWideString* pName);
    // Appends an entry. Lock held.
    void AddLocked(IWideString* pName, IWideString* pValue, int32_t nPlain);

    TRef<IOrlimUStringComparator> m_pExact;         // shared with clones; made by the first ToBank
    TRef<IOrlimSmartArray> m_pNames;                // IWideString per entry
    TRef<IOrlimSmartArray> m_pValues;               // IWideString per entry
    std::vector<uint8_t> m_rgPlain;                 // non-zero: value stays readable when encoded
};
