// URLParsers.cpp: the generic-scheme and native path parsers.
#include "files/URLParsers.h"

#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {
bool IsSeparator(char16_t ch) noexcept { return ch == u'/' || ch == u'\\'; }

// Index of the first "::" at or after nFrom before nEnd, or -1.
int32_t FindDoubleColon(const char16_t* p, int32_t nFrom, int32_t nEnd) noexcept {
    for (int32_t i = nFrom; i + 1 < nEnd; ++i) {
        if (p[i] == u':' && p[i + 1] == u':') return i;
    }
    return -1;
}

bool ContainsDoubleColon(IWideString* p) noexcept { return p && FindDoubleColon(p->m_pChars, 0, p->m_nLength) >= 0; }

bool AppendSegment(IOrlimSmartArray* pSegments, const char16_t* p, int32_t nLength) noexcept {
    CWideStringRef s;
    s.Assign(p, nLength);
    if (!s) return false;
    return pSegments->Add(s.Get()) >= 0;
}

TRef<IOrlimSmartArray> NewSegments() noexcept {
    TRef<IOrlimSmartArray> p;
    CreateInstanceById(p);
    return p;
}

// The segment at nIndex (borrowed through the array's reference in the returned TRef).
CWideStringRef SegmentAt(IOrlimSmartArray* pSegments, int32_t nIndex) noexcept {
    IObject* p = nullptr;
    pSegments->GetAt(&p, nIndex);
    TRef<IObject> pItem = TRef<IObject>::Adopt(p);
    return CWideStringRef(QueryAs<IWideString>(pItem.Get()));
}

void HandOut(IWideString** ppOut, CWideStringRef s) noexcept { *ppOut = s.Detach(); }

// A growing UTF-16 text for the path writers.
class CPathText {
public:
    bool Append(const char16_t* p, int32_t n) noexcept {
        try {
            m_s.append(p, size_t(n));
        } catch (...) {
            return false;
        }
        return true;
    }
    bool Append(char16_t ch) noexcept { return Append(&ch, 1); }
    bool EndsWith(char16_t ch) const noexcept { return !m_s.empty() && m_s.back() == ch; }
    // True when the text ends with "::" and that "::" is its first one.
    bool EndsWithFirstDoubleColon() const noexcept {
        const size_t n = m_s.size();
        if (n < 2 || m_s[n - 1] != u':' || m_s[n - 2] != u':') return false;
        return m_s.find(u"::") == n - 2;
    }
    bool IsEmpty() const noexcept { return m_s.empty(); }
    CWideStringRef ToString() const noexcept {
        CWideStringRef s;
        s.Assign(m_s.data(), int32_t(m_s.size()));
        return s;
    }
    std::u16string m_s;
};
}  // namespace

bool CutPathSegments(const char16_t* pText, int32_t nStart, int32_t nEnd, IOrlimSmartArray* pSegments) noexcept {
    int32_t c = nStart;
    for (;;) {
        int32_t f = -1;
        for (int32_t i = c; i < nEnd; ++i) {
            if (IsSeparator(pText[i])) {
                f = i;
                break;
            }
        }
        const int32_t l = FindDoubleColon(pText, c, nEnd);
        if (f < 0 && l < 0) break;
        int32_t nPieceEnd;
        int32_t nNext;
        if (f >= 0 && (l < 0 || f < l)) {
            nPieceEnd = f;
            nNext = f + 1;
        } else {
            nPieceEnd = l + 2;
            nNext = l + 2;
        }
        if (nPieceEnd > c && !AppendSegment(pSegments, pText + c, nPieceEnd - c)) return false;
        c = nNext;
    }
    if (nEnd > c && !AppendSegment(pSegments, pText + c, nEnd - c)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// CGenericURL
// ---------------------------------------------------------------------------------------------

IObject* CGenericURL::QueryInterface(InterfaceId nId) {
    if (nId == IID_InetURL || nId == IID_Object) return Iface<IInetURL>();
    if (nId == IID_ClassPriority) return Iface<IClassPriority>();
    return ClassInfoFor(nId);
}

int32_t CGenericURL::Parse(IWideString* pText) {
    m_sScheme = nullptr;
    m_pSegments = nullptr;
    m_bFolder = false;
    m_bLeadingSeparator = false;
    if (!pText || pText->m_nLength == 0) return XRES_INVALIDARG;
    const char16_t* p = pText->m_pChars;
    const int32_t n = pText->m_nLength;
    const int32_t s = FindInWideString(p, n, u"://", 0, 3);
    if (s < 0) return XRES_BADURL;
    m_sScheme.Assign(p, s);
    static const char16_t* const kInternetSchemes[] = {u"http", u"https", u"ftp", u"ftps"};
    if (s == 0) return XRES_BADURL;
    for (const char16_t* pszScheme : kInternetSchemes) {
        if (WideStringEqualsChars(m_sScheme, pszScheme)) return XRES_BADURL;
    }
    m_pSegments = NewSegments();
    if (!m_pSegments) return XRES_FAIL;
    int32_t c = s + 3;
    if (c == n) {
        m_bFolder = true;
        return XRES_OK;
    }
    if (IsSeparator(p[c])) {
        m_bLeadingSeparator = true;
        ++c;
    }
    if (!CutPathSegments(p, c, n, m_pSegments.Get())) return XRES_FAIL;
    const char16_t chLast = p[n - 1];
    m_bFolder = IsSeparator(chLast) || chLast == u':';
    return XRES_OK;
}

void CGenericURL::ToText(IWideString** ppOut) {
    if (!m_sScheme) {
        CWideStringRef s(u"");
        HandOut(ppOut, s);
        return;
    }
    CWideStringRef sPath;
    GetPathText(sPath.Receive());
    CWideStringRef sHead;
    m_sScheme.ConcatCStr(sHead, u"://");
    CWideStringRef sText;
    sHead.Concat(sText, sPath);
    HandOut(ppOut, sText);
}

void CGenericURL::GetScheme(IWideString** ppOut) { *ppOut = CWideStringRef(m_sScheme).Detach(); }

void CGenericURL::GetFileName(IWideString** ppOut) {
    *ppOut = nullptr;
    if (!m_pSegments) return;
    const int32_t n = m_pSegments->Count();
    if (n > 0) HandOut(ppOut, SegmentAt(m_pSegments.Get(), n - 1));
}

void CGenericURL::GetPathText(IWideString** ppOut) {
    *ppOut = nullptr;
    CPathText text;
    bool bAfterArchive = false;
    const int32_t n = m_pSegments ? m_pSegments->Count() : 0;
    for (int32_t i = 0; i < n; ++i) {
        const CWideStringRef s = SegmentAt(m_pSegments.Get(), i);
        if (!(i == 0 && !m_bLeadingSeparator) && !bAfterArchive && !text.Append(u'/')) return;
        if (!text.Append(s.Chars(), s.Length())) return;
        bAfterArchive = ContainsDoubleColon(s.Get());
    }
    if (m_bFolder && !text.Append(u'/')) return;
    if (text.IsEmpty()) return;
    HandOut(ppOut, text.ToString());
}

void CGenericURL::GetPathSegments(IOrlimSmartArray** ppOut) { *ppOut = TRef<IOrlimSmartArray>(m_pSegments).Detach(); }

int32_t CGenericURL::AppendPath(IWideString* pText) {
    if (!pText || pText->m_nLength == 0) return XRES_INVALIDARG;
    if (!m_bFolder) return XRES_FAIL;
    if (!m_pSegments && !(m_pSegments = NewSegments())) return XRES_FAIL;
    return m_pSegments->Add(pText) >= 0 ? XRES_OK : XRES_FAIL;
}

int32_t CGenericURL::AppendFileName(IWideString* pText) {
    if (!pText || pText->m_nLength == 0) return XRES_INVALIDARG;
    if (!m_pSegments) return XRES_NOTREADY;
    if (!m_bFolder) return XRES_FAIL;
    if (m_pSegments->Add(pText) < 0) return XRES_FAIL;
    m_bFolder = false;
    return XRES_OK;
}

int32_t CGenericURL::RemoveFileName() {
    if (m_bFolder || !m_pSegments) return XRES_FAIL;
    const int32_t n = m_pSegments->Count();
    if (n > 0) (void)m_pSegments->RemoveAt(n - 1);  // the index is in range
    m_bFolder = true;
    return XRES_OK;
}

int32_t CGenericURL::RemoveLastFolder() {
    if (!m_bFolder || !m_pSegments) return XRES_FAIL;
    const int32_t n = m_pSegments->Count();
    if (n > 0) (void)m_pSegments->RemoveAt(n - 1);  // the index is in range
    return XRES_OK;
}

// ---------------------------------------------------------------------------------------------
// COrlimURLW32
// ---------------------------------------------------------------------------------------------

IObject* COrlimURLW32::QueryInterface(InterfaceId nId) {
    if (nId == IID_InetURL || nId == IID_Object) return Iface<IInetURL>();
    if (nId == IID_ClassPriority) return Iface<IClassPriority>();
    return ClassInfoFor(nId);
}

int32_t COrlimURLW32::Parse(IWideString* pText) {
    if (!pText || pText->m_nLength == 0) return XRES_INVALIDARG;
    TRef<IOrlimSmartArray> pNew = NewSegments();
    TRef<IOrlimSmartArray> pOld;
    int32_t nResult = XRES_OK;
    {
        CAutoLock lock(ObjectLock());
        m_bDoubleLeading = m_bLeadingSeparator = m_bFolder = false;
        const char16_t* p = pText->m_pChars;
        const int32_t n = pText->m_nLength;
        int32_t c = 0;
        if (n > 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
            m_bDoubleLeading = true;
            c = 2;
        } else if (n >= 2 && IsSeparator(p[0])) {
            m_bLeadingSeparator = true;
            c = 1;
        }
        pOld = std::move(m_pSegments);  // released after the lock
        m_pSegments = pNew;
        if (!m_pSegments || !CutPathSegments(p, c, n, m_pSegments.Get())) nResult = XRES_FAIL;
        const int32_t l = FindDoubleColon(p, 0, n);
        m_bFolder = IsSeparator(p[n - 1]) || (l >= 0 && l == n - 2);
    }
    return nResult;
}

void COrlimURLW32::BuildText(IWideString** ppOut, bool bToText) noexcept {
    CPathText text;
    const int32_t n = m_pSegments ? m_pSegments->Count() : 0;
    if (bToText) {
        if (m_bDoubleLeading) (void)text.Append(u"//", 2);
        else if (m_bLeadingSeparator) (void)text.Append(kSeparator);
        for (int32_t i = 0; i < n; ++i) {
            const CWideStringRef s = SegmentAt(m_pSegments.Get(), i);
            if (!text.IsEmpty() && !text.EndsWith(kSeparator) && !text.EndsWithFirstDoubleColon())
                (void)text.Append(kSeparator);
            (void)text.Append(s.Chars(), s.Length());
        }
        if (m_bFolder && !text.EndsWithFirstDoubleColon() && !(m_bLeadingSeparator && n == 0))
            (void)text.Append(kSeparator);
    } else {
        for (int32_t i = 0; i < n; ++i) {
            const CWideStringRef s = SegmentAt(m_pSegments.Get(), i);
            if (i > 0 && !text.EndsWithFirstDoubleColon()) (void)text.Append(kSeparator);
            (void)text.Append(s.Chars(), s.Length());
        }
        if (m_bFolder && !text.EndsWithFirstDoubleColon()) (void)text.Append(kSeparator);
        if (m_bDoubleLeading || m_bLeadingSeparator) {
            try {
                text.m_s.insert(0, m_bDoubleLeading ? u"//" : u"/");
            } catch (...) {
                text.m_s.clear();
            }
        }
    }
    HandOut(ppOut, text.ToString());
}

void COrlimURLW32::ToText(IWideString** ppOut) {
    // Reads without the lock, as the callers of a native URL expect; a concurrent Parse may show.
    BuildText(ppOut, true);
}

void COrlimURLW32::GetScheme(IWideString** ppOut) { *ppOut = nullptr; }

void COrlimURLW32::GetFileName(IWideString** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_bFolder || !m_pSegments) return;
    const int32_t n = m_pSegments->Count();
    if (n > 0) HandOut(ppOut, SegmentAt(m_pSegments.Get(), n - 1));
}

void COrlimURLW32::GetPathText(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    BuildText(ppOut, false);
}

void COrlimURLW32::GetPathSegments(IOrlimSmartArray** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IOrlimSmartArray>(m_pSegments).Detach();
}

bool COrlimURLW32::IsFolder() {
    CAutoLock lock(ObjectLock());
    return m_bFolder;
}

int32_t COrlimURLW32::AppendPath(IWideString* pText) {
    if (!pText || pText->m_nLength == 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_bFolder) return XRES_FAIL;
    if (!m_pSegments && !(m_pSegments = NewSegments())) return XRES_FAIL;
    if (!CutPathSegments(pText->m_pChars, 0, pText->m_nLength, m_pSegments.Get())) return XRES_FAIL;
    m_bFolder = true;
    return XRES_OK;
}

int32_t COrlimURLW32::AppendFileName(IWideString* pText) {
    if (!pText || pText->m_nLength == 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_bFolder) return XRES_FAIL;
    if (!m_pSegments && !(m_pSegments = NewSegments())) return XRES_FAIL;
    if (m_pSegments->Add(pText) < 0) return XRES_FAIL;
    m_bFolder = false;
    return XRES_OK;
}

int32_t COrlimURLW32::RemoveFileName() {
    CAutoLock lock(ObjectLock());
    if (m_bFolder) return XRES_FAIL;
    m_bFolder = true;
    const int32_t n = m_pSegments ? m_pSegments->Count() : 0;
    if (n == 0) return XRES_NOTFOUND;
    (void)m_pSegments->RemoveAt(n - 1);  // the index is in range
    return XRES_OK;
}

int32_t COrlimURLW32::RemoveLastFolder() {
    CAutoLock lock(ObjectLock());
    if (!m_bFolder) return XRES_FAIL;
    const int32_t n = m_pSegments ? m_pSegments->Count() : 0;
    if (n == 0) return XRES_NOTFOUND;
    (void)m_pSegments->RemoveAt(n - 1);  // the index is in range
    return XRES_OK;
}

void RegisterURLParserClasses() noexcept {
    BindRegisteredClass(IID_InetURL, 1, ConstructClass<CGenericURL>);
    BindRegisteredClass(IID_InetURL, 2, ConstructClass<COrlimURLW32>);
}
