// MediaInPlaceBaseTest.cpp: in-place processing, copies of read-only samples, bypass and
// disconnection of the in-place base.
#include "media/MediaInPlaceBase.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

// Inverts the bytes where they lie; remembers where that was.
class CInPlaceInverter final : public CMediaInPlaceBase {
public:
    std::vector<const uint8_t*> m_Processed;
    int32_t m_nResult = XRES_OK;

protected:
    int32_t ProcessInPlace(uint8_t* p, int32_t n, Time100ns, int32_t) override {
        m_Processed.push_back(p);
        for (int32_t i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
        return m_nResult;
    }
};
using InPlaceHold = THold<CInPlaceInverter, IMediaFilter>;

class MediaInPlaceTest : public MediaTest {
protected:
    void SetUp() override {
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(Filter())->SetDownstream(m_Sink.Iface()), XRES_OK);
        ASSERT_EQ(Filter()->SetInputType(CFakeMediaType::Make(int32_t(5)).Get()), XRES_OK);
    }
    IMediaFilter* Filter() { return m_Filter.Iface(); }
    IMediaBypassFilter* Main() { return QueryAs<IMediaBypassFilter>(Filter()); }
    InPlaceHold m_Filter{new CInPlaceInverter};
    THold<CRecordingSink, IMediaFilter> m_Sink = MakeSink();
};

TEST_F(MediaInPlaceTest, WritableSampleIsProcessedInItsOwnMemory) {
    uint8_t ab[3] = {1, 2, 3};
    EXPECT_EQ(Filter()->Receive(ab, 3, 7, 0), XRES_OK);
    ASSERT_EQ(m_Filter->m_Processed.size(), 1u);
    EXPECT_EQ(m_Filter->m_Processed[0], ab);
    EXPECT_EQ(ab[0], 0xFE);
    ASSERT_EQ(m_Sink->Samples().size(), 1u);
    EXPECT_EQ(m_Sink->Samples()[0].pData, ab);
}

TEST_F(MediaInPlaceTest, ReadOnlySampleIsCopiedFirst) {
    struct SCase {
        const char* szWhat;
        bool bSinkOffers;
        int32_t nSinkFlags;
        bool bIntoSinkBuffer;
    };
    const SCase kCases[] = {
        {"into the downstream's buffer", true, 0, true},
        // The downstream answers "do not fill": the filter's own buffer takes the copy.
        {"downstream refuses its buffer", true, EMediaSample_BufferRefused, false},
        {"downstream offers none", false, 0, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        m_Sink->m_bOfferBuffers = c.bSinkOffers;
        m_Sink->m_nBufferFlags = c.nSinkFlags;
        m_Sink->m_Buffers.clear();
        const uint8_t ab[3] = {1, 2, 3};
        EXPECT_EQ(Filter()->Receive(ab, 3, 7, EMediaSample_ReadOnly), XRES_OK);
        EXPECT_EQ(ab[0], 1);  // the read-only bytes stay as they were
        const SCall s = m_Sink->Samples().back();
        EXPECT_NE(s.pData, ab);
        EXPECT_EQ(s.data, std::vector<uint8_t>({0xFE, 0xFD, 0xFC}));
        EXPECT_EQ(s.nFlags & EMediaSample_ReadOnly, 0);
        EXPECT_EQ(m_Filter->m_Processed.back(), s.pData);
        const bool bInSink = !m_Sink->m_Buffers.empty() && m_Sink->m_Buffers.back()->GetData() == s.pData;
        EXPECT_EQ(bInSink, c.bIntoSinkBuffer);
    }
}

TEST_F(MediaInPlaceTest, SkipFlagEmptyAndFailedSamples) {
    uint8_t ab[2] = {1, 2};
    EXPECT_EQ(Filter()->Receive(ab, 2, 0, EMediaSample_SkipProcessing), XRES_OK);
    EXPECT_TRUE(m_Filter->m_Processed.empty());
    EXPECT_EQ(ab[0], 1);
    EXPECT_EQ(Filter()->Receive(ab, 0, 0, 0), XRES_OK);
    EXPECT_TRUE(m_Filter->m_Processed.empty());
    EXPECT_EQ(m_Sink->Samples().size(), 2u);
    // A failed processing keeps the sample back.
    m_Filter->m_nResult = -40;
    EXPECT_EQ(Filter()->Receive(ab, 2, 0, 0), -40);
    EXPECT_EQ(m_Sink->Samples().size(), 2u);
}

TEST_F(MediaInPlaceTest, BypassAndPendingBuffersPassSamplesUnchanged) {
    EXPECT_EQ(QueryAs<IMediaStateQuery>(Filter())->QueryState(), 1);
    Main()->SetBypass(true);
    EXPECT_EQ(QueryAs<IMediaStateQuery>(Filter())->QueryState(), 0);  // changed since the last sample
    EXPECT_EQ(QueryAs<IMediaCommand>(Filter())->HandleCommand(0, 0, nullptr), 1);
    uint8_t ab[2] = {1, 2};
    EXPECT_EQ(Filter()->Receive(ab, 2, 0, EMediaSample_ReadOnly), XRES_OK);
    EXPECT_TRUE(m_Filter->m_Processed.empty());
    EXPECT_EQ(m_Sink->Samples().back().pData, ab);
    EXPECT_EQ(QueryAs<IMediaStateQuery>(Filter())->QueryState(), 1);

    // A refused buffer is kept as pending in bypass; outside bypass it is refused here too.
    m_Sink->m_bOfferBuffers = true;
    m_Sink->m_nBufferFlags = EMediaSample_BufferRefused;
    TRef<IRawBuffer> pBuffer;
    int32_t nFlags = 0;
    EXPECT_EQ(Filter()->GetBuffer(pBuffer.Receive(), 4, nullptr, &nFlags), XRES_OK);
    EXPECT_NE(pBuffer, nullptr);
    EXPECT_EQ(nFlags, EMediaSample_BufferRefused);
    Main()->SetBypass(false);
    EXPECT_EQ(Filter()->Receive(ab, 2, 0, 0), XRES_OK);  // the pending buffer sends it past
    EXPECT_TRUE(m_Filter->m_Processed.empty());
    EXPECT_EQ(Filter()->GetBuffer(pBuffer.Receive(), 4, nullptr, &nFlags), XRES_NOTIMPL);
    EXPECT_EQ(pBuffer, nullptr);
    m_Sink->m_nBufferFlags = 0;
    nFlags = 0;
    EXPECT_EQ(Filter()->GetBuffer(pBuffer.Receive(), 4, nullptr, &nFlags), XRES_OK);
    EXPECT_NE(pBuffer, nullptr);
}

TEST_F(MediaInPlaceTest, StopFlushControlAndCommands) {
    EXPECT_EQ(Filter()->Control(1, nullptr), 5);
    EXPECT_EQ(QueryAs<IMediaInPlaceCommand>(Filter())->InPlaceCommand(1, nullptr), XRES_NOTIMPL);
    EXPECT_EQ(QueryAs<IMediaOutputTypes>(Filter())->CheckOutputType(nullptr), XRES_NOTIMPL);
    TRef<IObject> pOut;
    QueryAs<IMediaOutputTypes>(Filter())->GetOutputType(pOut.Receive());
    EXPECT_NE(pOut, nullptr);
    EXPECT_EQ(FlushOf(Filter())->Flush(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("flush"), 1);
    EXPECT_EQ(Filter()->Stop(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("stop"), 1);
    const uint8_t b = 1;
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(Filter()->Stop(), XRES_NOTREADY);
    EXPECT_EQ(FlushOf(Filter())->Flush(), XRES_NOTREADY);
}

TEST_F(MediaInPlaceTest, WithoutTheTypeFactoryNoTypeIsTaken) {
    CMediaKernelScope bare;
    InPlaceHold f(new CInPlaceInverter);
    EXPECT_EQ(f.Iface()->SetInputType(CFakeMediaType::Make(int32_t(1)).Get()), XRES_INVALIDARG);
}

}  // namespace
