// TrackNumberingTest.cpp: tracks numbered within their groups through the fake formatter, and the
// failures without a formatter or with a track of no group.
#include <vector>

#include "core/IEnumerator.h"
#include "kernel/MemoryBlock.h"
#include "media/TrackNumbering.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

// Walks a fixed list of tracks.
class CTrackList final : public TObject<IEnumerator> {
public:
    explicit CTrackList(std::vector<TRef<IObject>> tracks) : m_Tracks(std::move(tracks)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_Enumerator ? Iface<IEnumerator>() : nullptr;
    }
    void GetCurrent(IObject** ppOut) override {
        *ppOut = m_nAt >= 0 && m_nAt < int32_t(m_Tracks.size()) ? m_Tracks[size_t(m_nAt)].Get() : nullptr;
    }
    bool MoveNext() override {
        if (++m_nAt < int32_t(m_Tracks.size())) return true;
        m_nAt = -1;
        return false;
    }
    int32_t MovePrev() override { return XRES_NOTIMPL; }
    int32_t Reset() override {
        m_nAt = -1;
        return XRES_OK;
    }

private:
    std::vector<TRef<IObject>> m_Tracks;
    int32_t m_nAt = -1;
};

TRef<IEnumerator> Tracks(std::initializer_list<std::pair<int32_t, int32_t>> groupsAndValues) {
    std::vector<TRef<IObject>> tracks;
    for (const auto& [nGroup, nValue] : groupsAndValues) tracks.emplace_back(new CFakeTrack(nGroup, nValue));
    return TRef<IEnumerator>(new CTrackList(std::move(tracks)));
}

std::vector<STrackNumber> Records(const CMemoryBlock& block) {
    const auto* p = reinterpret_cast<const STrackNumber*>(block.m_pData);
    return std::vector<STrackNumber>(p, p + block.m_nLength / int32_t(sizeof(STrackNumber)));
}

class TrackNumberingTest : public MediaTest {};

}  // namespace

TEST_F(TrackNumberingTest, EachTrackIsNumberedAmongTheEarlierTracksOfItsGroup) {
    TRef<IEnumerator> pTracks = Tracks({{2, 10}, {1, 11}, {2, 12}, {2, 13}, {1, 14}, {4, 15}});
    CMemoryBlock out;
    const STrackNumber kBefore{7, 7, 7};
    ASSERT_TRUE(out.Append(&kBefore, sizeof(kBefore)));
    ASSERT_EQ(XRES_OK, NumberTracksByGroup(pTracks.Get(), out));
    const std::vector<STrackNumber> records = Records(out);
    ASSERT_EQ(7u, records.size());  // appended after what the block held
    const int32_t kExpected[7][3] = {{7, 7, 7}, {2, 0, 10}, {1, 0, 11}, {2, 1, 12}, {2, 2, 13}, {1, 1, 14}, {4, 0, 15}};
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kExpected[i][0], records[i].nGroup);
        EXPECT_EQ(kExpected[i][1], records[i].nIndex);
        EXPECT_EQ(kExpected[i][2], records[i].nValue);
    }
    EXPECT_EQ(1, m_Kernel.Created(IID_MediaTypeFormatter));
    // The enumerator is walked from its start, so a second call numbers the same tracks again.
    CMemoryBlock again;
    ASSERT_EQ(XRES_OK, NumberTracksByGroup(pTracks.Get(), again));
    EXPECT_EQ(6u, Records(again).size());
}

TEST_F(TrackNumberingTest, NoTracksAppendNothing) {
    CMemoryBlock out;
    EXPECT_EQ(XRES_OK, NumberTracksByGroup(Tracks({}).Get(), out));
    EXPECT_EQ(0, out.m_nLength);
    EXPECT_EQ(XRES_INVALIDARG, NumberTracksByGroup(nullptr, out));
}

TEST_F(TrackNumberingTest, ATrackOfNoGroupFailsAndLeavesTheBlockAsItWas) {
    CMemoryBlock out;
    EXPECT_EQ(XRES_NOTFOUND, NumberTracksByGroup(Tracks({{1, 1}, {-1, 2}, {1, 3}}).Get(), out));
    EXPECT_EQ(0, out.m_nLength);
}

// A kernel without a formatter, as the program runs: a clear failure, nothing appended.
TEST(TrackNumberingWithoutFormatterTest, NoFormatterIsAClearFailure) {
    CMediaKernelScope kernel;
    CMemoryBlock out;
    EXPECT_EQ(XRES_NOTIMPL, NumberTracksByGroup(Tracks({{1, 1}}).Get(), out));
    EXPECT_EQ(0, out.m_nLength);
}
