// XMLDocumentBounds.cpp: the thread's chain of document-bounds scopes.
#include "core/XMLDocumentBounds.h"

#include <algorithm>
#include <cstdint>

#include "platform/XResult.h"

namespace {

thread_local CXMLDocumentBoundsScope* t_pInnermost = nullptr;
thread_local CXMLStrictParseScope* t_pInnermostStrict = nullptr;
thread_local CXMLNameForgivingScope* t_pInnermostForgiving = nullptr;

}  // namespace

CXMLDocumentBoundsScope::CXMLDocumentBoundsScope(const SXMLDocumentBounds& bounds) noexcept
    : m_Bounds(bounds), m_pOuter(t_pInnermost) {
    if (m_pOuter) {
        // A nested scope never loosens what the scopes around it allow.
        const SXMLDocumentBounds& outer = m_pOuter->m_Bounds;
        m_Bounds.nMaxBytes = std::min(m_Bounds.nMaxBytes, outer.nMaxBytes);
        m_Bounds.nMaxNodes = std::min(m_Bounds.nMaxNodes, outer.nMaxNodes);
        m_Bounds.nMaxTotalBytes = std::min(m_Bounds.nMaxTotalBytes, outer.nMaxTotalBytes);
        m_Bounds.nMaxTreeBytes = std::min(m_Bounds.nMaxTreeBytes, outer.nMaxTreeBytes - m_pOuter->m_nTreeBytes);
        m_Bounds.nTreeBytesPerByte = std::min(m_Bounds.nTreeBytesPerByte, outer.nTreeBytesPerByte);
    }
    t_pInnermost = this;
}

CXMLDocumentBoundsScope::~CXMLDocumentBoundsScope() { t_pInnermost = m_pOuter; }

CXMLDocumentBoundsScope* CXMLDocumentBoundsScope::Current() noexcept { return t_pInnermost; }

bool CXMLDocumentBoundsScope::ChargeBytes(int64_t nBytes) noexcept {
    if (nBytes > m_Bounds.nMaxTotalBytes - m_nTotalBytes) {
        Refuse(EXMLBoundsRefusal::TooManyTotalBytes);
        return false;
    }
    m_nTotalBytes += nBytes;
    return true;
}

int64_t CXMLDocumentBoundsScope::TreeBudget(int64_t nDocumentBytes) const noexcept {
    const int64_t nLeft = std::max<int64_t>(m_Bounds.nMaxTreeBytes - m_nTreeBytes, 0);
    // No overflow: both factors are kept within 31 bits.
    const int64_t nPerByte = std::clamp<int64_t>(m_Bounds.nTreeBytesPerByte, 0, INT32_MAX);
    const int64_t nOwn = std::max(std::clamp<int64_t>(nDocumentBytes, 0, INT32_MAX) * nPerByte, kXMLTreeBytesFloor);
    return std::min(nOwn, nLeft);
}

void CXMLDocumentBoundsScope::ChargeTree(int64_t nTreeBytes) noexcept {
    if (nTreeBytes <= 0) return;
    for (CXMLDocumentBoundsScope* p = this; p; p = p->m_pOuter) p->m_nTreeBytes += nTreeBytes;
}

void CXMLDocumentBoundsScope::RefuseTree(int64_t nBudget) noexcept {
    for (CXMLDocumentBoundsScope* p = this; p; p = p->m_pOuter) {
        if (p->m_eRefusal != EXMLBoundsRefusal::None) continue;
        p->m_eRefusal = EXMLBoundsRefusal::TooMuchMemory;
        p->m_nRefusalBound = nBudget;
    }
}

void CXMLDocumentBoundsScope::Refuse(EXMLBoundsRefusal eRefusal) noexcept {
    const int64_t nBound = eRefusal == EXMLBoundsRefusal::TooManyBytes        ? m_Bounds.nMaxBytes
                           : eRefusal == EXMLBoundsRefusal::TooManyNodes      ? m_Bounds.nMaxNodes
                           : eRefusal == EXMLBoundsRefusal::TooManyTotalBytes ? m_Bounds.nMaxTotalBytes
                                                                              : 0;
    for (CXMLDocumentBoundsScope* p = this; p; p = p->m_pOuter) {
        if (p->m_eRefusal != EXMLBoundsRefusal::None) continue;
        p->m_eRefusal = eRefusal;
        p->m_nRefusalBound = nBound;
    }
}

int32_t CXMLDocumentBoundsScope::RefusalResult() const noexcept {
    switch (m_eRefusal) {
        case EXMLBoundsRefusal::None:
            return XRES_OK;
        case EXMLBoundsRefusal::NoMemory:
            return XRES_FAIL;
        case EXMLBoundsRefusal::Malformed:
            return XRES_BADFORMAT;
        default:
            return XRES_TOOLARGE;
    }
}

std::u16string CXMLDocumentBoundsScope::RefusalText() const {
    // The bound named is that of the scope the refusal was recorded in, which may be a nested one.
    switch (m_eRefusal) {
        case EXMLBoundsRefusal::None:
            return u"";
        case EXMLBoundsRefusal::TooManyBytes:
            return u"a document is larger than " + XMLDecimalText(m_nRefusalBound) + u" bytes";
        case EXMLBoundsRefusal::TooManyNodes:
            return u"the documents hold more than " + XMLDecimalText(m_nRefusalBound) + u" elements and attributes";
        case EXMLBoundsRefusal::TooMuchMemory:
            return u"a document needs more than " + XMLDecimalText(m_nRefusalBound) + u" bytes of memory";
        case EXMLBoundsRefusal::TooManyTotalBytes:
            return u"the documents together are larger than " + XMLDecimalText(m_nRefusalBound) + u" bytes";
        case EXMLBoundsRefusal::NoMemory:
            return u"the memory to read it could not be had";
        case EXMLBoundsRefusal::Malformed:
            return u"a document is malformed";  // the strict scope has the words and the place
    }
    return u"";
}

CXMLStrictParseScope::CXMLStrictParseScope() noexcept : m_pOuter(t_pInnermostStrict) { t_pInnermostStrict = this; }

CXMLStrictParseScope::~CXMLStrictParseScope() { t_pInnermostStrict = m_pOuter; }

CXMLStrictParseScope* CXMLStrictParseScope::Current() noexcept { return t_pInnermostStrict; }

void CXMLStrictParseScope::Refuse(std::u16string_view sWhat, EXMLFault eFault) noexcept {
    for (CXMLStrictParseScope* p = this; p; p = p->m_pOuter) {
        if (p->m_bRefused) continue;
        p->m_bRefused = true;
        p->m_eRefusal = eFault;
        try {
            p->m_sRefusal.assign(sWhat);
        } catch (...) {
            // Without memory for the words the refusal stands all the same.
        }
    }
}

void CXMLStrictParseScope::NoteFailure(std::u16string_view sWhat, EXMLFault eFault) noexcept {
    for (CXMLStrictParseScope* p = this; p; p = p->m_pOuter) {
        if (p->m_bFailed) continue;
        p->m_bFailed = true;
        p->m_eFailure = eFault;
        try {
            p->m_sFailure.assign(sWhat);
        } catch (...) {
            // Without memory for the words the failure stays unexplained.
        }
    }
}

std::u16string XMLFaultReason(EXMLFault eFault, std::u16string_view sWords) {
    const char16_t* pszWhat = eFault == EXMLFault::Unsupported ? u"its XML holds what the agent does not read"
                              : eFault == EXMLFault::Limit     ? u"its XML goes past what the agent reads"
                                                               : u"its XML is malformed";
    std::u16string s = pszWhat;
    if (!sWords.empty()) s.append(u": ").append(sWords);
    return s;
}

std::u16string XMLDecimalText(int64_t n) {
    std::u16string s;
    do {
        s.insert(s.begin(), char16_t(u'0' + n % 10));
        n /= 10;
    } while (n > 0);
    return s;
}

CXMLNameForgivingScope::CXMLNameForgivingScope() noexcept : m_pOuter(t_pInnermostForgiving) {
    t_pInnermostForgiving = this;
}

CXMLNameForgivingScope::~CXMLNameForgivingScope() { t_pInnermostForgiving = m_pOuter; }

CXMLNameForgivingScope* CXMLNameForgivingScope::Current() noexcept { return t_pInnermostForgiving; }

void CXMLNameForgivingScope::NoteSkipped(std::u16string_view sWhat) noexcept {
    ++m_nSkipped;
    if (m_Skipped.size() >= kMaxKept) return;
    try {
        m_Skipped.emplace_back(sWhat);
    } catch (...) {
        // Without memory for the words the part is counted all the same.
    }
}
