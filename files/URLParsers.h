// URLParsers.h: CGenericURL (107/1, "GenericURL") and COrlimURLW32 (107/2, "OrlimURLW32"), the two
// path parsers that the URL manager tries after the internet URL.
#pragma once
#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// A path is a list of segments and a folder flag. Both parsers cut a path at '/' and '\' and skip
// empty pieces; a "::" ends a segment and stays at its end, so the archive part of an archive
// member path ("a.zip::dir/f.txt") is one segment "a.zip::" followed by the member's segments.
//
// The segment array belongs to the object; GetPathSegments hands out the array itself.

// Texts of the form scheme "://" path for schemes other than the internet ones (temp://,
// registry://, resource://). Takes no lock: one thread at a time, which holds for a parser reached
// only through a URL manager. Separator '/'.
class CGenericURL final : public TObject<IInetURL, IClassPriority, TClassInfo<IID_InetURL, 1, 513>> {
public:
    CGenericURL() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetPriority() override { return 5000; }

    char16_t GetSeparator() override { return u'/'; }
    // XRES_OK; XRES_INVALIDARG for a null or empty text; XRES_BADURL without "://", for an empty
    // scheme and for http, https, ftp and ftps.
    int32_t Parse(IWideString* pText) override;
    // scheme "://" path text; the empty text without a scheme.
    void ToText(IWideString** ppOut) override;
    void GetScheme(IWideString** ppOut) override;
    // The last segment, also for a folder.
    void GetFileName(IWideString** ppOut) override;
    // The segments joined by '/', a leading '/' when the path had one, none directly after a
    // segment holding "::", and a closing '/' for a folder; none when empty.
    void GetPathText(IWideString** ppOut) override;
    void GetPathSegments(IOrlimSmartArray** ppOut) override;
    bool IsFolder() override { return m_bFolder; }
    // The whole text becomes one segment (the folder flag stays set). XRES_OK; XRES_INVALIDARG for
    // none or empty; -1 on a file path.
    int32_t AppendPath(IWideString* pText) override;
    // XRES_OK; XRES_INVALIDARG; XRES_NOTREADY before a Parse; -1 on a file path.
    int32_t AppendFileName(IWideString* pText) override;
    int32_t RemoveFileName() override;
    int32_t RemoveLastFolder() override;

private:
    CWideStringRef m_sScheme;
    TRef<IOrlimSmartArray> m_pSegments;  // none before a Parse and after a failed one
    bool m_bFolder = false;
    bool m_bLeadingSeparator = false;    // the path after "://" started with '/' or '\'
};

// Native paths; accepts any non-empty text. On this platform the paths are POSIX: '/' is the
// separator in every text it writes and a '\' read is taken as '/'. A text that starts with one
// separator is rooted ("/var/log/a.log"); one that starts with two is kept with both ("//host/x").
// Parse, GetPathText, GetFileName and the changing slots take the object's lock; ToText reads
// without it.
class COrlimURLW32 final : public TLockableObject<IInetURL, IClassPriority, TClassInfo<IID_InetURL, 2, 844>> {
public:
    static constexpr char16_t kSeparator = u'/';

    COrlimURLW32() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetPriority() override { return 1000; }

    char16_t GetSeparator() override { return kSeparator; }
    // XRES_OK; XRES_INVALIDARG for a null or empty text (nothing changes).
    int32_t Parse(IWideString* pText) override;
    // The path as written: prefix, segments joined by '/', a closing '/' for a folder.
    void ToText(IWideString** ppOut) override;
    // None: native paths have no scheme.
    void GetScheme(IWideString** ppOut) override;
    // The last segment of a file path; none for a folder.
    void GetFileName(IWideString** ppOut) override;
    void GetPathText(IWideString** ppOut) override;
    void GetPathSegments(IOrlimSmartArray** ppOut) override;
    bool IsFolder() override;
    // Cuts the text as Parse does and appends each piece; the folder flag is set. XRES_OK;
    // XRES_INVALIDARG for none or empty; -1 on a file path.
    int32_t AppendPath(IWideString* pText) override;
    int32_t AppendFileName(IWideString* pText) override;
    // XRES_OK; -1 on a folder; XRES_NOTFOUND without a segment.
    int32_t RemoveFileName() override;
    // XRES_OK; -1 on a file path; XRES_NOTFOUND without a segment.
    int32_t RemoveLastFolder() override;

private:
    // Writes the path text; the caller holds the lock (ToText's rules when bToText).
    void BuildText(IWideString** ppOut, bool bToText) noexcept;

    bool m_bDoubleLeading = false;       // the text started with two separators
    bool m_bLeadingSeparator = false;    // the text started with one separator
    bool m_bFolder = false;
    TRef<IOrlimSmartArray> m_pSegments;  // none before the first successful Parse
};

// Cuts [nStart, nEnd) of pText into segments appended to pSegments: pieces end at '/' or '\' or
// after "::"; empty pieces are skipped. False when a segment cannot be stored.
bool CutPathSegments(const char16_t* pText, int32_t nStart, int32_t nEnd, IOrlimSmartArray* pSegments) noexcept;

// Binds CGenericURL (107/1) and COrlimURLW32 (107/2).
void RegisterURLParserClasses() noexcept;
