// TrackGroups.cpp: track groups: the group object, the group-list parser and the record conversions.
#include "kernel/TrackGroups.h"

#include <cstring>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "kernel/NumberText.h"
#include "kernel/ObjectBase.h"

namespace {

class CTrackGroup final : public TObject<ITrackGroup> {
public:
    explicit CTrackGroup(int32_t nKind) noexcept : m_nKind(nKind), m_Tracks(0, EMemoryBlockFlags_PowerOfTwoOnGrow) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object ? Iface<ITrackGroup>() : nullptr;
    }
    int32_t GetKind() override { return m_nKind; }
    const int32_t* GetTracks(int32_t* pnCount) override {
        if (pnCount) *pnCount = m_Tracks.m_nLength / 4;
        return reinterpret_cast<const int32_t*>(m_Tracks.m_pData);
    }

    // Appends nCount track numbers; false when memory ran out (nothing appended).
    bool Append(const int32_t* pTracks, int32_t nCount) noexcept {
        if (nCount < 0 || int64_t(nCount) * 4 > INT32_MAX - m_Tracks.m_nLength) return false;
        return m_Tracks.Append(pTracks, nCount * 4);
    }
    // Appends nCount numbers from nFirst on; false when memory ran out.
    bool AppendRun(int32_t nFirst, int32_t nCount) noexcept {
        const int32_t nOld = m_Tracks.m_nLength;
        if (nCount < 0 || int64_t(nCount) * 4 > INT32_MAX - nOld) return false;
        if (!m_Tracks.Append(nullptr, nCount * 4)) return false;
        int32_t* p = reinterpret_cast<int32_t*>(m_Tracks.m_pData + nOld);
        for (int32_t i = 0; i < nCount; ++i) p[i] = nFirst + i;
        return true;
    }
    bool SameAs(ITrackGroup* pOther) noexcept {
        int32_t nOther = 0;
        const int32_t* pOtherTracks = pOther->GetTracks(&nOther);
        return pOther->GetKind() == m_nKind && nOther * 4 == m_Tracks.m_nLength &&
               (nOther == 0 || std::memcmp(pOtherTracks, m_Tracks.m_pData, size_t(nOther) * 4) == 0);
    }

private:
    int32_t m_nKind;
    CMemoryBlock m_Tracks;  // int32 track numbers
};

TRef<CTrackGroup> NewGroup(int32_t nKind) noexcept {
    return TRef<CTrackGroup>(new (std::nothrow) CTrackGroup(nKind));
}

// Adds pGroup unless pGroups holds a group of the same kind with the same tracks. False when the
// array refused it.
bool AddUniqueGroup(IOrlimSmartArray* pGroups, CTrackGroup* pGroup) noexcept {
    const int32_t nCount = pGroups->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem = pGroups->At(i);
        if (ITrackGroup* pOther = AsTrackGroup(pItem.Get())) {
            if (pGroup->SameAs(pOther)) return true;
        }
    }
    return pGroups->Add(static_cast<ITrackGroup*>(pGroup)) >= 0;
}

bool TextEquals(const char16_t* p, int32_t n, const char16_t* sz) noexcept {
    return CompareWideStrings(p, n, sz, -1) == 0;
}

// The characters [nStart, nEnd) of pText parsed as one int32; false unless the whole span is the
// number.
bool ParseSpanInt(const char16_t* pText, int32_t nStart, int32_t nEnd, int32_t* pnValue) noexcept {
    int32_t nStatus = -1, nConsumed = 0;
    const int32_t n = nEnd - nStart;
    if (n <= 0) return false;
    *pnValue = TextToInt(pText + nStart, n, &nStatus, &nConsumed);
    return nStatus == 0 && nConsumed == n;
}

CWideStringRef UnknownGroup(const char16_t* pItem, int32_t nLength) noexcept {
    CWideStringRef sItem, sError;
    MakeWideStringFromChars(sItem, pItem, nLength);
    FormatWideString(sError, u"unknown group \"%ls\" in", sItem ? sItem->m_pChars : u"");
    return sError;
}

}  // namespace

ITrackGroup* AsTrackGroup(IObject* pItem) noexcept {
    return dynamic_cast<CTrackGroup*>(pItem);
}

TRef<ITrackGroup> MakeTrackGroup(int32_t nKind, const int32_t* pTracks, int32_t nCount) noexcept {
    if (nCount < 0 || (nCount > 0 && !pTracks)) return nullptr;
    TRef<CTrackGroup> pGroup = NewGroup(nKind);
    if (!pGroup || !pGroup->Append(pTracks, nCount)) return nullptr;
    return TRef<ITrackGroup>(static_cast<ITrackGroup*>(pGroup.Get()));
}

CWideStringRef ParseTrackGroups(IWideString* pDescription, IWideString* pGroupList, IOrlimSmartArray* pGroups) noexcept {
    // The kind is named from the fourteenth character on; a shorter description names none.
    const char16_t* pDesc = pDescription ? pDescription->m_pChars : u"";
    const int32_t nDesc = pDescription ? pDescription->m_nLength : 0;
    const char16_t* pKind = nDesc > 13 ? pDesc + 13 : u"";
    const int32_t nKindLength = nDesc > 13 ? nDesc - 13 : 0;
    int32_t nKind = 0;
    if (TextEquals(pKind, nKindLength, u"audio")) nKind = 2;
    else if (TextEquals(pKind, nKindLength, u"video")) nKind = 1;
    if (nKind == 0) {
        CWideStringRef sDesc, sKind, sError;
        MakeWideStringFromChars(sDesc, pDesc, nDesc);
        MakeWideStringFromChars(sKind, pKind, nKindLength);
        FormatWideString(sError, u"\"%ls\" - unknown type \"%ls\" in", sDesc ? sDesc->m_pChars : u"",
                         sKind ? sKind->m_pChars : u"");
        return sError;
    }
    if (!pGroupList || pGroupList->m_nLength == 0) return nullptr;
    if (!pGroups) return UnknownGroup(pGroupList->m_pChars, pGroupList->m_nLength);

    const char16_t* pText = pGroupList->m_pChars;
    const int32_t nText = pGroupList->m_nLength;
    int32_t nCounter = 0;  // the next track of the counted items
    for (int32_t nStart = 0; nStart <= nText;) {
        int32_t nEnd = nStart;
        while (nEnd < nText && pText[nEnd] != u',') ++nEnd;
        const int32_t nItem = nEnd - nStart;
        TRef<CTrackGroup> pGroup = NewGroup(nKind);
        bool bOk = bool(pGroup);
        if (bOk && nItem >= 2 && pText[nStart] == u'{' && pText[nEnd - 1] == u'}') {
            // Track numbers between the braces, separated by ";".
            for (int32_t nPos = nStart + 1; bOk && nPos <= nEnd - 1;) {
                int32_t nStop = nPos;
                while (nStop < nEnd - 1 && pText[nStop] != u';') ++nStop;
                int32_t nTrack = 0;
                bOk = ParseSpanInt(pText, nPos, nStop, &nTrack) && pGroup->Append(&nTrack, 1);
                nPos = nStop + 1;
            }
        } else if (bOk) {
            int32_t nTracks = 0;
            bOk = ParseSpanInt(pText, nStart, nEnd, &nTracks) && nTracks >= 0 &&
                  int64_t(nCounter) + nTracks <= INT32_MAX && pGroup->AppendRun(nCounter, nTracks);
            if (bOk) nCounter += nTracks;
        }
        if (!bOk || !AddUniqueGroup(pGroups, pGroup.Get())) return UnknownGroup(pText + nStart, nItem);
        nStart = nEnd + 1;
    }
    return nullptr;
}

int32_t EnsureGroupKind4(IOrlimSmartArray* pGroups) noexcept {
    if (!pGroups) return XRES_INVALIDARG;
    const int32_t nCount = pGroups->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem = pGroups->At(i);
        ITrackGroup* pGroup = AsTrackGroup(pItem.Get());
        if (pGroup && pGroup->GetKind() == 4) return XRES_OK;
    }
    const int32_t nTrack = 0;
    TRef<ITrackGroup> pGroup = MakeTrackGroup(4, &nTrack, 1);
    if (!pGroup) return XRES_FAIL;
    return pGroups->Add(pGroup.Get()) < 0 ? XRES_FAIL : XRES_OK;
}

TRef<IOrlimSmartArray> GroupsFromRecords(const STrackGroupRecord* pRecords, int32_t nCount) noexcept {
    TRef<IOrlimSmartArray> pArray;
    if (nCount < 0 || (nCount > 0 && !pRecords) || !CreateInstanceById(pArray, 0)) return nullptr;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<ITrackGroup> pGroup = MakeTrackGroup(pRecords[i].nKind, pRecords[i].pTracks, pRecords[i].nCount);
        if (!pGroup || pArray->Add(pGroup.Get()) < 0) return nullptr;
    }
    return pArray;
}

int32_t GroupsToRecords(IOrlimSmartArray* pGroups, PfnTrackGroupConsumer pfnConsumer, void* pContext) noexcept {
    if (!pGroups || !pfnConsumer) return XRES_INVALIDARG;
    // The groups are held while the consumer runs, so that the borrowed track lists stay valid
    // even when another thread changes the array meanwhile.
    TRef<IOrlimSmartArray> pSnapshot = pGroups->CloneArray();
    if (!pSnapshot) return XRES_FAIL;
    const int32_t nCount = pSnapshot->Count();
    CMemoryBlock records(0, 0);
    if (!records.Resize(int32_t(std::min<int64_t>(int64_t(nCount) * int64_t(sizeof(STrackGroupRecord)), INT32_MAX)))) {
        return XRES_FAIL;
    }
    STrackGroupRecord* pRecords = reinterpret_cast<STrackGroupRecord*>(records.m_pData);
    int32_t nRecords = 0;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem = pSnapshot->At(i);
        ITrackGroup* pGroup = AsTrackGroup(pItem.Get());
        if (!pGroup) continue;
        STrackGroupRecord& r = pRecords[nRecords++];
        r.nKind = pGroup->GetKind();
        r.pTracks = pGroup->GetTracks(&r.nCount);
    }
    pfnConsumer(pContext, pRecords, nRecords);
    return XRES_OK;
}
