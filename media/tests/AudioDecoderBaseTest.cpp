// AudioDecoderBaseTest.cpp: types, codec lifetime, chunked timed delivery and status of the audio
// decoder base, with a fake codec that turns each input byte into two 16-bit samples.
#include "media/AudioDecoderBase.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

// Wave subtypes carry their tag in the first word of this base GUID.
GUID WaveSubtype(uint16_t nTag) {
    return GUID{nTag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

TRef<IObject> AudioType(uint32_t nRate, uint16_t nChannels, const GUID& subtype, const GUID& major = MEDIATYPE_Audio,
                        const GUID& format = FORMAT_WaveFormatEx, size_t nBlockBytes = sizeof(WAVEFORMATEX)) {
    WAVEFORMATEX wf{};
    wf.wFormatTag = uint16_t(subtype.Data1);
    wf.nChannels = nChannels;
    wf.nSamplesPerSec = nRate;
    wf.nBlockAlign = uint16_t(nChannels * 2);
    wf.wBitsPerSample = 16;
    std::vector<uint8_t> block(nBlockBytes, 0);
    std::memcpy(block.data(), &wf, std::min(nBlockBytes, sizeof(wf)));
    return TRef<IObject>(static_cast<IMediaTypeObject*>(new CFakeAmType(major, subtype, format, block.data(), block.size())));
}

class CFakeAudioDecoder final : public CAudioDecoderBase {
public:
    std::vector<std::string> m_Log;
    int32_t m_nOpenResult = XRES_OK;
    int32_t m_nConfigureResult = XRES_OK;
    int32_t m_nReinitResult = XRES_NOTIMPL;
    bool m_bFailDecode = false;
    int m_nDecodes = 0;
    using CAudioDecoderBase::GetMaxOutputBytes;

protected:
    int32_t OpenCodec(const AudioFormat& r, int32_t nTag) override {
        m_Log.push_back("open " + std::to_string(nTag));
        return m_nOpenResult;
    }
    void CloseCodec() override { m_Log.push_back("close"); }
    int32_t ReinitCodec(const AudioFormat&) override {
        m_Log.push_back("reinit");
        return m_nReinitResult;
    }
    int32_t ConfigureOutput(const AudioFormat&) override { return m_nConfigureResult; }
    // Each input byte becomes two samples (4 bytes) of that byte's value.
    int32_t Decode(const uint8_t* pIn, int32_t* pnIn, uint8_t* pOut, int32_t* pnSamples, bool) override {
        ++m_nDecodes;
        if (m_bFailDecode) return XRES_FAIL;
        const int32_t n = std::min(*pnIn, *pnSamples / 2);
        for (int32_t i = 0; i < n; ++i) std::memset(pOut + 4 * i, pIn[i], 4);
        *pnIn = n;
        *pnSamples = n * 2;
        return XRES_OK;
    }
};
using DecoderHold = THold<CFakeAudioDecoder, IMediaFilter>;

class AudioDecoderTest : public MediaTest {
protected:
    void SetUp() override {
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(m_Decoder.Iface())->SetDownstream(m_Sink.Iface()), XRES_OK);
    }
    IMediaFilter* Filter() { return m_Decoder.Iface(); }
    DecoderHold m_Decoder{new CFakeAudioDecoder};
    THold<CRecordingSink, IMediaFilter> m_Sink = MakeSink();
};

TEST_F(AudioDecoderTest, MaxOutputBytesByRateAndChannels) {
    struct SCase {
        uint32_t nRate;
        uint16_t nChannels;
        int32_t nBytes;
    };
    const SCase kCases[] = {
        {44100, 2, 3675 * 4},  // 14,700
        {8000, 1, 1024 * 2},   // 2,048: at least 1,024 sample frames
        {48000, 6, 4000 * 12},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nRate);
        ASSERT_EQ(Filter()->SetInputType(AudioType(c.nRate, c.nChannels, WaveSubtype(85)).Get()), XRES_OK);
        EXPECT_EQ(m_Decoder->GetMaxOutputBytes(), c.nBytes);
        AudioFormat f = m_Decoder->GetOutputFormat();
        EXPECT_EQ(f.nBitsPerSample, 16);
        EXPECT_EQ(f.nBlockAlign, c.nChannels * 2);
    }
}

TEST_F(AudioDecoderTest, RefusedTypes) {
    struct SCase {
        const char* szWhat;
        TRef<IObject> pType;
        int32_t nResult;
    };
    const SCase kCases[] = {
        {"video", AudioType(44100, 2, WaveSubtype(85), MEDIATYPE_Video), XRES_MEDIA_TYPEREFUSED},
        {"other format block", AudioType(44100, 2, WaveSubtype(85), MEDIATYPE_Audio, GUID_NULL), XRES_MEDIA_TYPEREFUSED},
        // A block shorter than the wave-format record is not read.
        {"short block", AudioType(44100, 2, WaveSubtype(85), MEDIATYPE_Audio, FORMAT_WaveFormatEx, 10), XRES_MEDIA_TYPEREFUSED},
        {"no channels", AudioType(44100, 0, WaveSubtype(85)), XRES_BADFORMAT},
        {"not a media type", TRef<IObject>(m_Sink.Iface()), XRES_FAIL},
        {"null", TRef<IObject>(), XRES_INVALIDARG},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(Filter()->SetInputType(c.pType.Get()), c.nResult);
        const uint8_t b = 1;
        EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    }
    EXPECT_TRUE(m_Decoder->m_Log.empty());
}

TEST_F(AudioDecoderTest, Mpeg2AudioOpensTheMpegCodec) {
    ASSERT_EQ(Filter()->SetInputType(AudioType(48000, 2, MEDIASUBTYPE_MPEG2_AUDIO).Get()), XRES_OK);
    EXPECT_EQ(m_Decoder->m_Log, std::vector<std::string>({"open 80"}));
}

TEST_F(AudioDecoderTest, DecodedBytesAreDeliveredInTimedChunks) {
    ASSERT_EQ(Filter()->SetInputType(AudioType(44100, 2, WaveSubtype(85)).Get()), XRES_OK);
    // 5,000 input bytes decode to 20,000 bytes; the room is 14,700.
    std::vector<uint8_t> in(5000, 7);
    ASSERT_EQ(Filter()->Receive(in.data(), 5000, 20000000, 0), XRES_OK);
    std::vector<SCall> v = m_Sink->Samples();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].nSize, 14700);
    EXPECT_EQ(v[1].nSize, 5300);
    EXPECT_EQ(v[0].tTime, 20000000);
    EXPECT_EQ(v[1].tTime, 20000000 + 833333);  // 14,700 bytes at 1,411,200 bit/s
    for (const SCall& c : v) {
        EXPECT_EQ(c.nFlags & EMediaSample_Decoded, EMediaSample_Decoded);
        EXPECT_EQ(c.nFlags & EMediaSample_TimeInvalid, 0);
        EXPECT_EQ(c.data[0], 7);
    }

    // A sample without a time leaves the clock's input alone; its chunk follows on.
    const uint8_t ab[10] = {};
    ASSERT_EQ(Filter()->Receive(ab, 10, 99999999, EMediaSample_TimeInvalid), XRES_OK);
    v = m_Sink->Samples();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2].nSize, 40);
    EXPECT_EQ(v[2].tTime, 20000000 + 1133786);  // 20,000 bytes after the run's start
}

TEST_F(AudioDecoderTest, FailingDecodeKeepsTheInputForTheNextSample) {
    ASSERT_EQ(Filter()->SetInputType(AudioType(8000, 1, WaveSubtype(85)).Get()), XRES_OK);
    m_Decoder->m_bFailDecode = true;
    const uint8_t ab[3] = {1, 2, 3};
    EXPECT_EQ(Filter()->Receive(ab, 3, 0, 0), XRES_OK);
    EXPECT_TRUE(m_Sink->Samples().empty());
    m_Decoder->m_bFailDecode = false;
    const uint8_t b = 4;
    EXPECT_EQ(Filter()->Receive(&b, 1, 10000, 0), XRES_OK);
    std::vector<SCall> v = m_Sink->Samples();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].nSize, 16);  // the three kept bytes and the new one
    EXPECT_EQ(v[0].data[0], 1);
    EXPECT_EQ(v[0].data[12], 4);
}

TEST_F(AudioDecoderTest, EndMarkerGoesDownstream) {
    ASSERT_EQ(Filter()->SetInputType(AudioType(8000, 1, WaveSubtype(85)).Get()), XRES_OK);
    EXPECT_EQ(Filter()->Receive(nullptr, 0, 5, EMediaSample_EndOfStream), XRES_OK);
    std::vector<SCall> v = m_Sink->Samples();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].pData, nullptr);
    EXPECT_EQ(v[0].nFlags, EMediaSample_EndOfStream);
}

// A type with another wave tag, or one that fails, closes the open codec first.
TEST_F(AudioDecoderTest, CodecIsClosedBeforeAnotherOpensOrWhenTheTypeFails) {
    struct SStep {
        const char* szWhat;
        TRef<IObject> pType;
        int32_t nConfigure;
        int32_t nResult;
        std::vector<std::string> log;
        bool bOpen;
    };
    const std::vector<SStep> kSteps = {
        {"first type", AudioType(8000, 1, WaveSubtype(85)), 0, XRES_OK, {"open 85"}, true},
        {"same tag: reinit, refused, reopened", AudioType(16000, 1, WaveSubtype(85)), 0, XRES_OK,
         {"reinit", "close", "open 85"}, true},
        {"another tag", AudioType(8000, 2, WaveSubtype(255)), 0, XRES_OK, {"close", "open 255"}, true},
        {"wrong major type", AudioType(8000, 2, WaveSubtype(255), MEDIATYPE_Video), 0, XRES_MEDIA_TYPEREFUSED,
         {"close"}, false},
        {"reopened", AudioType(8000, 1, WaveSubtype(85)), 0, XRES_OK, {"open 85"}, true},
        {"output refused", AudioType(8000, 1, WaveSubtype(80)), -33, -33, {"close", "open 80", "close"}, false},
    };
    for (const SStep& s : kSteps) {
        SCOPED_TRACE(s.szWhat);
        m_Decoder->m_Log.clear();
        m_Decoder->m_nConfigureResult = s.nConfigure;
        EXPECT_EQ(Filter()->SetInputType(s.pType.Get()), s.nResult);
        EXPECT_EQ(m_Decoder->m_Log, s.log);
        const uint8_t b = 1;
        EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0) == XRES_NOTREADY, !s.bOpen);
    }
}

TEST_F(AudioDecoderTest, StopClosesTheCodecAndFlushEmptiesTheBuffers) {
    ASSERT_EQ(Filter()->SetInputType(AudioType(8000, 1, WaveSubtype(85)).Get()), XRES_OK);
    m_Decoder->m_bFailDecode = true;
    const uint8_t ab[3] = {1, 2, 3};
    EXPECT_EQ(Filter()->Receive(ab, 3, 0, 0), XRES_OK);  // kept undecoded
    EXPECT_EQ(FlushOf(Filter())->Flush(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("flush"), 1);
    m_Decoder->m_bFailDecode = false;
    const uint8_t b = 9;
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    ASSERT_EQ(m_Sink->Samples().size(), 1u);
    EXPECT_EQ(m_Sink->Samples()[0].nSize, 4);  // the flushed bytes are gone

    m_Decoder->m_Log.clear();
    EXPECT_EQ(Filter()->Stop(), XRES_OK);
    EXPECT_EQ(m_Decoder->m_Log, std::vector<std::string>({"close"}));
    EXPECT_EQ(m_Sink->Count("stop"), 1);
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
}

TEST_F(AudioDecoderTest, OutputTypesAndTheirCheck) {
    IMediaOutputTypes* pOut = QueryAs<IMediaOutputTypes>(Filter());
    ASSERT_EQ(Filter()->SetInputType(AudioType(44100, 2, WaveSubtype(85)).Get()), XRES_OK);
    TRef<IObject> pType;
    pOut->GetOutputType(pType.Receive());
    const AudioFormat* pFormat = FormatOf<AudioFormat>(QueryAs<IMediaTypeObject>(pType.Get()));
    ASSERT_NE(pFormat, nullptr);
    EXPECT_EQ(pFormat->nSamplesPerSec, 44100);
    EXPECT_EQ(pFormat->nBitsPerSample, 16);
    EXPECT_EQ(pOut->CheckOutputType(pType.Get()), XRES_OK);
    AudioFormat other = *pFormat;
    other.nChannels = 1;
    EXPECT_EQ(pOut->CheckOutputType(CFakeMediaType::Make(other).Get()), XRES_MEDIA_TYPEREFUSED);
    EXPECT_EQ(pOut->CheckOutputType(nullptr), XRES_INVALIDARG);
    TRef<IOrlimSmartArray> pTypes;
    pOut->GetOutputTypes(pTypes.Receive());
    ASSERT_NE(pTypes, nullptr);
    EXPECT_EQ(static_cast<ISmartArrayCount*>(pTypes.Get())->Count(), 1);
}

TEST_F(AudioDecoderTest, StatusShowsFormatAndJitter) {
    TRef<IWideString> pText;
    QueryAs<IStatusComment>(Filter())->GetStatusComment(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()), "");
    ASSERT_EQ(Filter()->SetInputType(AudioType(44100, 2, WaveSubtype(85)).Get()), XRES_OK);
    QueryAs<IStatusComment>(Filter())->GetStatusComment(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()), "44100x2, sj: 0 ms");
    // Two samples 200 ms apart with 1 s of audio in between: a resync.
    std::vector<uint8_t> in(44100, 1);  // 1 s of output
    ASSERT_EQ(Filter()->Receive(in.data(), int32_t(in.size()), 0, 0), XRES_OK);
    ASSERT_EQ(Filter()->Receive(in.data(), 1, 2000000, 0), XRES_OK);
    // Then one on time (4 bytes after the new run's start): the jitter spans both offsets.
    ASSERT_EQ(Filter()->Receive(in.data(), 1, 2000226, 0), XRES_OK);
    QueryAs<IStatusComment>(Filter())->GetStatusComment(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()).rfind("44100x2, resync: {1", 0), 0u) << Narrow(pText.Get());
    EXPECT_NE(Narrow(pText.Get()).find(", sj: 800 ms"), std::string::npos) << Narrow(pText.Get());
}

}  // namespace
