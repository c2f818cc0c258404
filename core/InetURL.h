// InetURL.h: CInetURL (107, "InetURL") and CInetURL2 (158, "InetURL2"), the internet URL object.
#pragma once
#include <atomic>

#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IOrlimStringConstructor.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimStringConverter.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

class CByteBuilder;
class CStringBuilder;

// One internet URL in parsed form: scheme, user, password, host, port, path segments with a folder
// flag, and ordered query arguments. Parse takes a text apart, ToText writes it back; the parts can
// be read and changed one by one in between.
//
// Parse(text), after trimming blanks:
//   scheme "://" [user [":" password] "@"] host [":" port] ["/" path] ["?" query]
// The authority ends at the first '/', '\' or '?'. A host in brackets ("[::1]") keeps its colons;
// otherwise the last ':' of the host starts the port, which must be a number from 0 to 65535, and
// no other colon may stand in the host. The host must not be empty. The path is unescaped, then
// cut at every '/' and '\'. The query is read as name=value pairs joined by '&', each name and
// value unescaped. The schemes "temp" and "assets" are refused: other parsers of the URL manager
// serve them. Whatever Parse accepts, ToText writes so that Parse reads the same parts back (the
// raw query aside): port 0 is written, and a path that starts with an empty segment gets the extra
// separator that Parse skips.
//
// Ownership: strings are immutable and shared by reference; the segment array, the name array and
// the name-to-value bank belong to the object (GetPathSegments hands out the array itself). The
// object's lock (re-entrant) guards every member except the code page, which Escape and Unescape
// read without it (hence atomic); the containers take their own locks inside ours.
//
// The two registered classes share everything but their class information: TInetURL holds the
// code and is instantiated for each.
template <class TInfo>
class TInetURL : public TLockableObject<IInetURL2, ICloneable, IClassPriority, TInfo> {
public:
    TInetURL() noexcept;

    // Answers 158, 107 and 1 with IInetURL2, 25 ICloneable, 20 IClassPriority, 19 class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // ICloneable: a new "InetURL" (also for an "InetURL2") whose containers are clones of ours.
    void Clone(IObject** ppOut) override;
    // IClassPriority: 8000.
    int32_t GetPriority() override { return 8000; }

    // IInetURL
    char16_t GetSeparator() override { return u'/'; }
    int32_t Parse(IWideString* pText) override;
    void ToText(IWideString** ppOut) override;
    void GetScheme(IWideString** ppOut) override;
    void GetFileName(IWideString** ppOut) override;
    void GetPathText(IWideString** ppOut) override;
    void GetPathSegments(IOrlimSmartArray** ppOut) override;
    bool IsFolder() override;
    int32_t AppendPath(IWideString* pText) override;
    int32_t AppendFileName(IWideString* pText) override { return AppendPath(pText); }
    int32_t RemoveFileName() override;
    int32_t RemoveLastFolder() override;

    // IInetURL2
    void GetHost(IWideString** ppOut) override;
    int32_t GetPort() override;
    void GetUser(IWideString** ppOut) override;
    void GetPassword(IWideString** ppOut) override;
    void GetArgument(IWideString** ppOut, IWideString* pName) override;
    void GetArgumentNames(IEnumerator** ppOut) override;
    void GetArguments(IOrlimSmartHashBank** ppOut) override;
    int32_t SetArguments(IOrlimSmartBank2* pBank) override;
    void GetRawQuery(IWideString** ppOut) override;
    int32_t GetCodePage() override { return m_nCodePage.load(std::memory_order_relaxed); }
    void GetPathAndQuery(IWideString** ppOut) override;
    void GetQueryText(IWideString** ppOut) override;
    int32_t SetScheme(IWideString* pScheme) override;
    int32_t SetHost(IWideString* pHost) override;
    int32_t SetPort(int32_t nPort) override;
    int32_t SetUser(IWideString* pUser) override;
    int32_t SetPassword(IWideString* pPassword) override;
    int32_t AddArgument(IWideString* pName, IWideString* pValue) override;
    int32_t SetArgument(IWideString* pName, IWideString* pValue) override;
    int32_t SetCodePage(int32_t nCodePage) override;
    int32_t RemoveArgument(IWideString* pName) override;
    void Escape(IWideString** ppOut, IWideString* pText) override;
    void Unescape(IWideString** ppOut, IWideString* pText) override;

private:
    template <class TOther>
    friend class TInetURL;

    // The parts a Parse drops, moved out under the lock and released after it.
    struct SDropped {
        CWideStringRef sScheme, sUser, sPassword, sHost, sRawQuery;
        TRef<IOrlimSmartArray> pSegments, pArgNames;
        TRef<IOrlimSmartHashBank> pArgValues;
    };

    // The steps of Parse; the caller holds the lock. Each returns XRES_OK or the failure.
    int32_t ParseAuthority(const char16_t* pText, int32_t nStart, int32_t nEnd) noexcept;
    int32_t ParseHostAndPort(const char16_t* pText, int32_t nStart, int32_t nEnd) noexcept;
    int32_t ParseQuery(const char16_t* pText, int32_t nStart, int32_t nEnd) noexcept;

    // Copies every part of pSource into this new object (containers cloned). Takes pSource's lock.
    template <class TOther>
    void CopyFrom(TInetURL<TOther>& source) noexcept;

    // A new string of nLength units of pText (the empty string for nLength <= 0); null without a
    // string constructor.
    CWideStringRef MakeText(const char16_t* pText, int32_t nLength) noexcept;
    // The caller holds the lock. The containers are made when missing; false when they cannot be.
    bool EnsureArguments() noexcept;
    bool EnsureValueBank() noexcept;
    bool EnsureSegments() noexcept;
    // The caller holds the lock. Appends the escaped path (GetPathText) or query (GetQueryText).
    void AppendPathText(CStringBuilder& builder) noexcept;
    void AppendQueryText(CStringBuilder& builder) noexcept;
    // Appends Escape(pText) to the builder.
    void AppendEscaped(CStringBuilder& builder, IWideString* pText) noexcept;
    // Appends the bytes of the character(s) at pText (one unit, or a surrogate pair when
    // bPair) in nCodePage to rBytes.
    void AppendCodePageBytes(CByteBuilder& rBytes, const char16_t* pText, bool bPair,
                             int32_t nCodePage) noexcept;

    CWideStringRef m_sScheme;                 // none when absent
    CWideStringRef m_sUser;
    CWideStringRef m_sPassword;
    CWideStringRef m_sHost;
    int32_t m_nPort = -1;                     // -1: no port
    TRef<IOrlimSmartArray> m_pSegments;       // wide strings, unescaped; made when first needed
    TRef<IOrlimSmartArray> m_pArgNames;       // wide strings in insertion order; made when first needed
    TRef<IOrlimSmartHashBank> m_pArgValues;   // name -> value, case-sensitive; made with m_pArgNames
    CWideStringRef m_sRawQuery;               // the text after '?' of the last parsed text
    bool m_bFolder = false;                   // the path names a folder
    TRef<IOrlimStringConstructor> m_pStrings; // default instances taken at construction
    TRef<IOrlimStringConverter> m_pConverter;
    TRef<IKeyComparator> m_pComparator;       // the case-sensitive wide string comparator (689)
    std::atomic<int32_t> m_nCodePage{65001};  // read by Escape and Unescape without the lock
};

// The code of both classes is compiled once, in InetURL.cpp.
extern template class TInetURL<TClassInfo<IID_InetURL, 0, 1>>;
extern template class TInetURL<TClassInfo<IID_InetURL2, 0, 1111>>;

// "InetURL": created under 107, kind 0, implementation number 1; a new object per request.
class CInetURL final : public TInetURL<TClassInfo<IID_InetURL, 0, 1>> {};
// "InetURL2": created under 158, implementation number 1111; the same object otherwise.
class CInetURL2 final : public TInetURL<TClassInfo<IID_InetURL2, 0, 1111>> {};

// Binds CInetURL (107/0) and CInetURL2 (158/0) to the class table.
void RegisterInetURLClasses() noexcept;
