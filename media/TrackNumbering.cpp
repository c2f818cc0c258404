// TrackNumbering.cpp: numbering media tracks within their groups.
#include "media/TrackNumbering.h"

#include <map>
#include <vector>

#include "core/IEnumerator.h"
#include "kernel/IOrlimServices.h"
#include "kernel/MemoryBlock.h"
#include "system/IMediaTypeFormatter.h"

int32_t NumberTracksByGroup(IEnumerator* pTracks, CMemoryBlock& rOut) noexcept {
    if (!pTracks) return XRES_INVALIDARG;
    TRef<IMediaTypeFormatter> pFormatter;
    if (!CreateInstanceById(pFormatter)) return XRES_NOTIMPL;
    try {
        std::vector<STrackNumber> records;
        std::map<int32_t, int32_t> counts;  // group -> tracks of it seen so far
        (void)pTracks->Reset();
        while (pTracks->MoveNext()) {
            STrackNumber record{};
            const int32_t nResult = pFormatter->GetTrackGroup(pTracks->Current(), &record.nGroup, &record.nValue);
            if (nResult < 0) return nResult;
            record.nIndex = counts[record.nGroup]++;
            records.push_back(record);
        }
        const int64_t nBytes = int64_t(records.size()) * int64_t(sizeof(STrackNumber));
        if (nBytes > INT32_MAX - int64_t(rOut.m_nLength)) return XRES_FAIL;
        if (!records.empty() && !rOut.Append(records.data(), int32_t(nBytes))) return XRES_FAIL;
    } catch (...) {
        // The records and the group counts are allocated as the tracks are read.
        return XRES_FAIL;
    }
    return XRES_OK;
}
