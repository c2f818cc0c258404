// PreferredFilters.cpp: the candidate table and the preferred-filter scope.
#include "system/PreferredFilters.h"

#include "system/DShowHelper.h"
#include "system/GraphClasses.h"
#include "system/GraphWalk.h"

namespace {

// Class ids of the candidates: one family of our own, told apart by the first field. Machines
// bind the filters they have under these ids; a row whose id is not bound is passed over.
constexpr GUID Candidate(uint32_t nNumber) {
    return GUID{0x51A70000u + nNumber, 0x2C4E, 0x4F0B, {0x8D, 0x3A, 0x6E, 0x15, 0xB2, 0x90, 0xC7, 0x4D}};
}

}  // namespace

const std::vector<SPreferredFilterRow>& PreferredFilterRows() {
    // Some filters serve more than one group: the general video decoders also decode MPEG-4 and
    // MPEG-2 video, and the layer-3 decoder is both an audio decoder and the group of its own.
    static const std::vector<SPreferredFilterRow> s_Rows = {
        {0x1, Candidate(1), u"Preferred - Video Decoder", 0, false},
        {0x1, Candidate(2), u"Preferred - Video Decoder 2", 2, false},
        {0x2, Candidate(3), u"Preferred - MPEG Layer-3 Decoder", 0, false},
        {0x2, Candidate(4), u"Preferred - ACM Wrapper", 0, false},
        {0x4, Candidate(5), u"Preferred - DVD Video Decoder 1", 0, false},
        {0x4, Candidate(6), u"Preferred - DVD Video Decoder 2", 0, false},
        {0x4, Candidate(7), u"Preferred - DVD Video Decoder 3", 0, false},
        {0x4, Candidate(8), u"Preferred - DVD Video Decoder 4", 0, false},
        {0x4, Candidate(9), u"Preferred - DVD Video Decoder 5", 0, false},
        {0x4, Candidate(10), u"Preferred - DVD Video Decoder 6", 0, false},
        {0x4, Candidate(11), u"Preferred - DVD Video Decoder 7", 0, false},
        {0x4, Candidate(12), u"Preferred - DVD Video Decoder 8", 0, false},
        {0x4, Candidate(13), u"Preferred - MPEG-2 Video Decoder", 0, false},
        {0x4, Candidate(2), u"Preferred - Video Decoder 2", 0, false},
        {0x8, Candidate(14), u"Preferred - DVD Audio Decoder 1", 0, false},
        {0x8, Candidate(15), u"Preferred - DVD Audio Decoder 2", 0, false},
        {0x8, Candidate(16), u"Preferred - DVD Audio Decoder 3", 0, false},
        {0x8, Candidate(17), u"Preferred - DVD Audio Decoder 4", 0, false},
        {0x8, Candidate(18), u"Preferred - DVD Audio Decoder 5", 0, false},
        {0x8, Candidate(19), u"Preferred - AC-3 Decoder 1", 0, false},
        {0x8, Candidate(20), u"Preferred - AC-3 Decoder 2", 0, false},
        {0x8, Candidate(21), u"Preferred - AC-3 Decoder 3", 0, false},
        {0x10, Candidate(1), u"Preferred - Video Decoder", 0, false},
        {0x10, Candidate(22), u"Preferred - MPEG-4 Video Decoder 1", 0, false},
        {0x10, Candidate(23), u"Preferred - MPEG-4 Video Decoder 2", 0, false},
        {0x20, Candidate(3), u"Preferred - MPEG Layer-3 Decoder", 0, false},
        {0x100, Candidate(24), u"Preferred - Vorbis Decoder 1", 1, false},
        {0x100, Candidate(25), u"Preferred - Vorbis Decoder 2", 1, false},
        {0x100, Candidate(26), u"Preferred - Vorbis Decoder 3", 1, false},
        {0x40, Candidate(27), u"Preferred - Video Renderer", 0, true},
        {0x80, Candidate(28), u"Preferred - Sound Renderer", 0, false},
        {0x400, Candidate(29), u"Preferred - Vendor Audio Decoder", 0, false},
        {0x800, Candidate(30), u"Preferred - Vendor Video Renderer", 0, false},
    };
    return s_Rows;
}

void CPreferredFilterScope::Begin(uint32_t nMask) {
    if (!m_pGraph) return;
    const bool bExclusion = (nMask & EPreferred_ExclusionBits) != 0;
    const bool bKeep = (nMask & EPreferred_KeepUsed) != 0;
    uint32_t nGroupBit = 0;
    int32_t nRemembered = -1;  // group number of the row last added in this group
    for (const SPreferredFilterRow& row : PreferredFilterRows()) {
        if (row.nGroupBit != nGroupBit) {
            nGroupBit = row.nGroupBit;
            nRemembered = -1;
        }
        if (!(nMask & row.nGroupBit)) continue;
        if (bExclusion && m_Owner.IsExcludedFilter(row.clsid)) continue;
        if (row.nGroupNumber == nRemembered) continue;  // an alternative of a filter already added
        TRef<IBaseFilter> pFilter;
        if (row.bOwnRenderer && m_pfnFactory) {
            pFilter = TRef<IBaseFilter>::Adopt(m_pfnFactory());
        } else {
            (void)GraphCreateInstance(row.clsid, CLSCTX_INPROC_SERVER, pFilter);  // a missing class is passed over
        }
        if (!pFilter) continue;
        if (GraphFailed(m_pGraph->AddFilter(pFilter.Get(), row.pszName))) continue;
        try {
            m_Added.push_back({pFilter, bKeep, row.clsid});
        } catch (...) {
            (void)m_pGraph->RemoveFilter(pFilter.Get());  // unrecorded, it could never be taken out again
            continue;
        }
        nRemembered = row.nGroupNumber;
    }
}

void CPreferredFilterScope::End() {
    std::vector<SAdded> added;
    added.swap(m_Added);
    for (SAdded& entry : added) {
        bool bUsed = false;
        for (int32_t i = 0; !bUsed; ++i) {
            TRef<IPin> pPin;
            if (m_Owner.GetPin(entry.pFilter.Get(), PINDIR_INPUT, pPin.Receive(), i) != S_OK) break;
            bUsed = IsConnected(pPin.Get());
        }
        if (bUsed) {
            if (entry.bKeep) m_Owner.KeepFilter(entry.pFilter.Get(), entry.clsid);
        } else {
            (void)m_Owner.RemoveFilter(m_pGraph.Get(), entry.pFilter.Get(), 0);  // logged there
        }
    }
}
