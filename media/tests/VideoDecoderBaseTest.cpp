// VideoDecoderBaseTest.cpp: output layout, display-order delivery, end of stream, discontinuities
// and frame dropping of the video decoder base, with a fake codec whose samples say what they
// decode to.
#include "media/VideoDecoderBase.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

TRef<IObject> VideoType(int32_t nWidth, int32_t nHeight, uint32_t nCompression = 0x34363248) {
    PictureInfo info{nWidth, nHeight, nCompression, 0, 0, 0};
    return TRef<IObject>(static_cast<IMediaTypeObject*>(new CFakeAmType(MEDIATYPE_Video, GUID_NULL, GUID_NULL, &info, sizeof info)));
}

// A sample is {label, decode code}; the picture is filled with its label.
class CFakeVideoDecoder final : public CVideoDecoderBase {
public:
    int32_t m_nBorder = 16;
    int32_t m_nCanResize = -1;
    std::vector<std::string> m_Log;
    std::vector<std::pair<int, int>> m_Refs;  // labels of the references each picture was given

protected:
    int32_t OpenCodec(int32_t w, int32_t h, int32_t nCodec) override {
        m_Log.push_back("open " + std::to_string(w) + "x" + std::to_string(h));
        return XRES_OK;
    }
    void CloseCodec() override { m_Log.push_back("close"); }
    int32_t Decode(const uint8_t* p, int32_t n) override { return n >= 2 ? p[1] : 0; }
    int32_t OutputPicture(const uint8_t* p, int32_t, uint8_t* pDst, const uint8_t* pRef1, const uint8_t* pRef2) override {
        const int32_t nOffset = (GetOutputFormat().nLumaStride + 1) * m_nBorder;
        m_Refs.emplace_back(pRef1 ? pRef1[nOffset] : -1, pRef2 ? pRef2[nOffset] : -1);
        std::memset(pDst, p[0], size_t(GetFrameBytes()));
        return 0;
    }
    int32_t GetBorder() override { return m_nBorder; }
    int32_t CanResize(int32_t, int32_t) override { return m_nCanResize; }
};
using DecoderHold = THold<CFakeVideoDecoder, IMediaFilter>;

class CFakeDropper final : public TObject<IMediaFrameDropper> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_MediaFrameDropper ? Iface<IMediaFrameDropper>() : nullptr;
    }
    int32_t GetDropCount() override { return m_nCount; }
    int32_t DropFrame() override {
        --m_nCount;
        ++m_nDropped;
        return XRES_OK;
    }
    int32_t m_nCount = 0;
    int m_nDropped = 0;
};

class VideoDecoderTest : public MediaTest {
protected:
    void SetUp() override {
        m_Sink->m_bOfferBuffers = true;
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(Filter())->SetDownstream(m_Sink.Iface()), XRES_OK);
    }
    IMediaFilter* Filter() { return m_Decoder.Iface(); }
    int32_t Send(uint8_t nLabel, uint8_t nCode, Time100ns t, int32_t nFlags = 0) {
        const uint8_t ab[2] = {nLabel, nCode};
        return Filter()->Receive(ab, 2, t, nFlags);
    }
    // Labels of the pictures delivered so far (end markers as 255).
    std::vector<int> Labels() {
        std::vector<int> v;
        for (const SCall& c : m_Sink->Samples()) v.push_back(c.pData ? c.data[0] : 255);
        return v;
    }
    DecoderHold m_Decoder{new CFakeVideoDecoder};
    THold<CRecordingSink, IMediaFilter> m_Sink = MakeSink();
};

TEST_F(VideoDecoderTest, OutputLayoutIsPaddedAndCountsFromTheVisiblePicture) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(720, 576).Get()), XRES_OK);
    EXPECT_EQ(g_LastVideoSize.nFirst, 752);
    EXPECT_EQ(g_LastVideoSize.nSecond, 608);
    VideoFormat f = m_Decoder->GetOutputFormat();
    EXPECT_EQ(f.nWidth, 720);
    EXPECT_EQ(f.nHeight, 576);
    EXPECT_EQ(f.nLumaStride, 752);
    // The fake's first chroma plane starts at 752 x 608; the visible one 8 rows and 8 bytes in,
    // counted from the first visible luma byte (16 rows and 16 bytes in).
    EXPECT_EQ(f.nChromaOffset1, 752 * 608 + 8 * 376 + 8 - (16 * 752 + 16));
    EXPECT_EQ(m_Decoder->m_Log, std::vector<std::string>({"open 720x576"}));
    // The downstream got the output type, a picture of that layout.
    ASSERT_NE(m_Sink->m_pType, nullptr);
    const VideoFormat* pOut = FormatOf<VideoFormat>(QueryAs<IMediaTypeObject>(m_Sink->m_pType.Get()));
    ASSERT_NE(pOut, nullptr);
    EXPECT_EQ(pOut->nWidth, 720);
    EXPECT_EQ(QueryAs<IMediaOutputTypes>(Filter())->CheckOutputType(m_Sink->m_pType.Get()), XRES_OK);
    VideoFormat other = *pOut;
    other.nLumaStride += 16;
    EXPECT_EQ(QueryAs<IMediaOutputTypes>(Filter())->CheckOutputType(CFakeMediaType::Make(other).Get()), XRES_MEDIA_TYPEREFUSED);
}

TEST_F(VideoDecoderTest, CodecIsReopenedOnlyWhenItCannotResize) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(64, 48).Get()), XRES_OK);
    ASSERT_EQ(Filter()->SetInputType(VideoType(64, 48).Get()), XRES_OK);  // same codec and size
    ASSERT_EQ(Filter()->SetInputType(VideoType(128, 96).Get()), XRES_OK);  // cannot resize
    m_Decoder->m_nCanResize = 0;
    ASSERT_EQ(Filter()->SetInputType(VideoType(32, 32).Get()), XRES_OK);
    EXPECT_EQ(m_Decoder->m_Log, std::vector<std::string>({"open 64x48", "close", "open 128x96"}));
    // A compression no codec takes, and a type that is no picture, are refused.
    EXPECT_EQ(Filter()->SetInputType(VideoType(32, 32, 0).Get()), XRES_MEDIA_TYPEREFUSED);
    EXPECT_EQ(Send(1, EVideoDecode_Intra, 0), XRES_NOTREADY);
    EXPECT_EQ(Filter()->SetInputType(m_Sink.Iface()), XRES_FAIL);
}

struct SFrame {
    uint8_t nLabel;
    uint8_t nCode;
};

TEST_F(VideoDecoderTest, PicturesAreDeliveredInDisplayOrder) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(16, 16).Get()), XRES_OK);
    // Decode order I0 P3 B1 B2 P6, each sample stamped with its display time.
    const SFrame kFrames[] = {{0, EVideoDecode_Intra}, {3, EVideoDecode_Predicted}, {1, EVideoDecode_NonReference},
                              {2, EVideoDecode_NonReference}, {6, EVideoDecode_Predicted}};
    for (const SFrame& f : kFrames) ASSERT_EQ(Send(f.nLabel, f.nCode, f.nLabel * 400000), XRES_OK);
    EXPECT_EQ(Labels(), std::vector<int>({0, 1, 2, 3}));
    std::vector<SCall> v = m_Sink->Samples();
    // The first picture of the segment; references are delivered as kept (bit 8), B pictures not.
    EXPECT_EQ(v[0].nFlags, EMediaSample_ReadOnly | EMediaSample_SegmentStart);
    EXPECT_EQ(v[1].nFlags, 0);
    EXPECT_EQ(v[3].nFlags, EMediaSample_ReadOnly);
    // Display times: the B pictures lie between their references, so P3 keeps its own time.
    EXPECT_EQ(v[1].tTime, 400000);
    EXPECT_EQ(v[3].tTime, 3 * 400000);
    // Each B picture got both references; P3 and P6 the one before them.
    EXPECT_EQ(m_Decoder->m_Refs, (std::vector<std::pair<int, int>>({{0, 0}, {0, -1}, {3, 0}, {3, 0}, {3, -1}})));
    // The visible picture is delivered: frame bytes minus the border's leading rows.
    const VideoFormat f = m_Decoder->GetOutputFormat();
    EXPECT_EQ(v[0].nSize, f.nFrameBytes - (f.nLumaStride + 1) * 16);

    // End of stream: the held P6 comes out flagged, then the end marker.
    ASSERT_EQ(Filter()->Receive(nullptr, 0, TIME_UNSET, EMediaSample_EndOfStream), XRES_OK);
    EXPECT_EQ(Labels(), std::vector<int>({0, 1, 2, 3, 6, 255}));
    v = m_Sink->Samples();
    EXPECT_EQ(v[4].nFlags & EMediaSample_SegmentStart, EMediaSample_SegmentStart);
    EXPECT_EQ(v[4].tTime, 6 * 400000);
    EXPECT_EQ(v[5].nFlags, EMediaSample_EndOfStream);
}

TEST_F(VideoDecoderTest, DecodeOrderTimesAreReplacedBySampleTimes) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(16, 16).Get()), XRES_OK);
    // Times that rise in decode order: a B picture's time lies after both references', so the
    // references take the time of the sample that releases them.
    const SFrame kFrames[] = {{0, EVideoDecode_Intra}, {3, EVideoDecode_Predicted}, {1, EVideoDecode_NonReference},
                              {2, EVideoDecode_NonReference}, {6, EVideoDecode_Predicted}};
    Time100ns t = 0;
    for (const SFrame& f : kFrames) ASSERT_EQ(Send(f.nLabel, f.nCode, t += 400000), XRES_OK);
    std::vector<SCall> v = m_Sink->Samples();
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3].tTime, 5 * 400000);  // P3 leaves with P6's sample time
}

TEST_F(VideoDecoderTest, DiscontinuityDropsHeldFrames) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(16, 16).Get()), XRES_OK);
    ASSERT_EQ(Send(0, EVideoDecode_Intra, 0), XRES_OK);
    ASSERT_EQ(Send(3, EVideoDecode_Predicted, 1), XRES_OK);
    // A P picture after the break has nothing to predict from: nothing comes out.
    ASSERT_EQ(Send(4, EVideoDecode_Predicted, 2, EMediaSample_Discontinuity), XRES_OK);
    EXPECT_EQ(Labels(), std::vector<int>({0}));  // P3 was dropped, never delivered
    ASSERT_EQ(Send(9, EVideoDecode_Intra, 3), XRES_OK);
    EXPECT_EQ(Labels(), std::vector<int>({0, 9}));  // delivered at once: a new segment
    EXPECT_EQ(m_Sink->Samples().back().nFlags & EMediaSample_SegmentStart, EMediaSample_SegmentStart);
    // Other codes and empty samples produce nothing.
    ASSERT_EQ(Send(5, 99, 4), XRES_OK);
    const uint8_t b = 0;
    EXPECT_EQ(Filter()->Receive(&b, 0, 5, 0), XRES_OK);
    EXPECT_EQ(Labels().size(), 2u);
}

TEST_F(VideoDecoderTest, FlushStartsANewSegment) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(16, 16).Get()), XRES_OK);
    ASSERT_EQ(Send(0, EVideoDecode_Intra, 0), XRES_OK);
    ASSERT_EQ(Send(3, EVideoDecode_Predicted, 1), XRES_OK);
    EXPECT_EQ(FlushOf(Filter())->Flush(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("flush"), 1);
    ASSERT_EQ(Send(7, EVideoDecode_Intra, 2), XRES_OK);
    EXPECT_EQ(Labels(), std::vector<int>({0, 7}));
}

TEST_F(VideoDecoderTest, DropperDropsNonReferencePictures) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(16, 16).Get()), XRES_OK);
    CFakeDropper* pDropper = new CFakeDropper;
    TRef<IMediaFrameDropper> pHold(pDropper);
    ASSERT_EQ(QueryAs<IMediaFrameDropperLink>(Filter())->SetFrameDropper(pDropper), XRES_OK);
    EXPECT_EQ(QueryAs<IMediaDecoderMarker>(Filter())->QueryMarker(), 1);
    pDropper->m_nCount = 1;
    const SFrame kFrames[] = {{0, EVideoDecode_Intra}, {3, EVideoDecode_Predicted}, {1, EVideoDecode_NonReference},
                              {2, EVideoDecode_NonReference}};
    for (const SFrame& f : kFrames) ASSERT_EQ(Send(f.nLabel, f.nCode, f.nLabel), XRES_OK);
    EXPECT_EQ(pDropper->m_nDropped, 1);
    EXPECT_EQ(Labels(), std::vector<int>({0, 2}));
}

TEST_F(VideoDecoderTest, NoBufferDownstreamLosesThePictureQuietly) {
    ASSERT_EQ(Filter()->SetInputType(VideoType(16, 16).Get()), XRES_OK);
    m_Sink->m_bOfferBuffers = false;
    EXPECT_EQ(Send(0, EVideoDecode_Intra, 0), XRES_OK);
    EXPECT_TRUE(Labels().empty());
    EXPECT_EQ(Filter()->Stop(), XRES_OK);
    EXPECT_EQ(Send(0, EVideoDecode_Intra, 0), XRES_NOTREADY);
}

}  // namespace
